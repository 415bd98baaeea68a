// The application shell: the host that the core runs in.
//
// It gives the core what it expects of an application shell: managed state registered once per
// type, a setup hook, a window-event hook, one command handler with a one-shot resolver per call,
// events to the window "main", the shell's own plugin calls (checked against the capability list
// of the application context), a path resolver and exit with a code. Two backends sit behind it
// (desktop_window.cpp: GTK + WebKitGTK; bridge_server.cpp: loopback HTTP + WebSocket), chosen at
// start; nothing outside src/shell knows which one runs. Read this header first, then
// shell_core.h for how calls and events travel.
//
// Threads: hooks, the command handler and plugin calls run on the shell's main thread (the GTK
// loop, or the bridge's main loop). Resolvers, emit() and exit() may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace boost::json {
class object;
}

namespace zorvex::shell {

struct AppContext;
class Runtime;

// A reply to one call: a JSON value, raw bytes, or an error (sent to the page as a JSON string).
struct Reply {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Error;
  std::string text;                 // JSON text of the value, or the error string
  std::vector<std::uint8_t> bytes;  // Kind::Bytes only
};

// The one-shot channel of a call. Replying consumes the resolver (the methods are
// rvalue-qualified), so a second reply cannot be written by accident; one made through a
// moved-from resolver is dropped. A call that is never answered is answered
// "native-command-dropped" when its resolver is destroyed, so no page promise hangs forever.
class Resolver {
 public:
  using Sink = std::function<void(Reply)>;

  explicit Resolver(Sink sink);
  Resolver(Resolver&& other) noexcept;
  Resolver& operator=(Resolver&& other) noexcept;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver();

  void resolve_json(std::string json_text) &&;
  void resolve_bytes(std::vector<std::uint8_t> bytes) &&;
  void reject(std::string error) &&;

  // True until a reply has been sent through this resolver.
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(Reply reply);
  Sink sink_;
};

// Answers a call with a failure: its evidence document when it has one, else its code. A
// non-empty context is written to the log once, as one line with the code, except for the
// provider account codes ("account-…"), whose context names the provider's hosts.
void reject(Resolver&& resolver, const Error& error);

// Answers JSON null on success, else rejects with the error.
inline void resolve_null_or_error(Resolver&& resolver, const Result<void>& result) {
  if (result) {
    std::move(resolver).resolve_json("null");
  } else {
    reject(std::move(resolver), result.error());
  }
}

// The body of a call that carried raw bytes instead of a JSON object, with its request headers.
struct RawRequest {
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in the order sent
  // The first value of the header `name` (lower-case), or absent.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
};

// One call of a program command, as the command handler receives it.
struct CommandCall {
  std::string label;  // the calling webview's label; "main" for the application window
  std::string name;
  std::shared_ptr<const boost::json::object> args;  // the invoke object (camelCase keys); empty for a raw call
  Resolver resolver;
  std::shared_ptr<const RawRequest> raw;  // set only for a call with a raw body
};

// A window event, delivered to the window-event hook on the main thread.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused };

  WindowEvent(Kind kind, std::string label, bool focused = false)
      : kind_(kind), label_(std::move(label)), focused_(focused) {}
  // The close request of SIGTERM or SIGINT, which may come with no page there to answer it.
  static WindowEvent signal_close(std::string label) {
    WindowEvent event(Kind::CloseRequested, std::move(label));
    event.by_signal_ = true;
    return event;
  }

  Kind kind() const { return kind_; }
  const std::string& label() const { return label_; }
  bool focused() const { return focused_; }  // Kind::Focused only: gained (true) or lost
  // CloseRequested only: asked by a signal rather than the window.
  bool by_signal() const { return by_signal_; }

  // CloseRequested only: keep the window open; the hook then owns the close (App::exit).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  Kind kind_;
  std::string label_;
  bool focused_;
  bool by_signal_ = false;
  bool close_prevented_ = false;
};

// Directories of the path resolver.
struct AppPaths {
  std::filesystem::path app_data;        // roaming: $XDG_CONFIG_HOME/com.vyt.tv
  std::filesystem::path app_local_data;  // local: $XDG_DATA_HOME/com.vyt.tv
  std::filesystem::path downloads;       // the user's download folder
};

// What a background thread keeps of the application. Such a thread may outlive the event loop:
// once the application has ended, these calls do nothing. Thread-safe.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // As App::emit; false also once the application has ended.
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  // Brings the window "main" to the front (un-minimize, show, focus); best effort.
  virtual void present_main_window() = 0;
};

// The application handle handed to hooks and handlers. Lives until the shell's run returns.
class App {
 public:
  virtual ~App() = default;

  // Registers managed state. The first registration of a type wins: a later one is discarded
  // and false is returned.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::move(state));
  }
  // The registered state of type T, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
  }

  // Emits a core event to the window "main": its listeners receive {event, id, payload}.
  // Returns whether a page of the window listened for it (else nobody will see it).
  virtual bool emit(std::string_view event, std::string payload_json) = 0;
  // Dispatches a DOM event on the page's window object ("native-app-background", ...).
  virtual void dispatch_window_event(std::string_view name, std::string detail_json) = 0;
  // Ends the event loop; the shell's run returns `code`. The window receives Destroyed first.
  virtual void exit(int code) = 0;
  // Clears the window's service workers, disk cache, cookies and cache storage (local storage
  // stays), after setup has returned; nothing in the browser bridge, whose browser is the user's.
  virtual void clear_browsing_data() = 0;
  // Puts the window `label` into fullscreen (or out of it) and then calls `done` on the main
  // thread with whether the window shell did: false without such a window, as in the browser
  // bridge, whose tab owns its own fullscreen.
  virtual void set_fullscreen(std::string_view label, bool enabled, std::function<void(bool done)> done) = 0;

  virtual Runtime& runtime() = 0;
  virtual const AppContext& context() const = 0;
  virtual Result<AppPaths> paths() const = 0;
  // A handle that background threads may keep beyond the application's life.
  virtual std::shared_ptr<AppHandle> handle() = 0;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> find_erased(std::type_index type) const;

 private:
  mutable std::mutex states_mutex_;  // guards states_
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A shell plugin of the program: a name and a setup step run before the setup hook.
struct Plugin {
  std::string name;
  std::function<Result<void>(App&)> setup;
};

// Everything the core hands to the shell.
struct ShellHooks {
  std::vector<Plugin> plugins;                             // set up in this order
  std::function<Result<void>(App&)> setup;                 // after the window exists
  std::function<void(App&, WindowEvent&)> window_event;    // every event of every window
  std::function<bool(App&, CommandCall&)> command;         // false: "Command NAME not found"
};

struct LaunchOptions {
  enum class Backend { Desktop, Bridge };
  Backend backend = Backend::Desktop;
  std::uint16_t port = 0;  // bridge: 0 picks a free port
  // Bridge: receives the address to open (it carries the per-launch token).
  std::function<void(const std::string& address)> on_address;
};

// The bridge's fixed default port: a stable origin keeps the page's local storage between runs.
inline constexpr std::uint16_t kDefaultBridgePort = 17863;

// Runs the shell until App::exit or a fatal failure. Returns the exit code.
// Errors: "shell-backend-failed" (the window or server could not start), "shell-setup-failed"
// (a plugin or the setup hook failed; context holds its error).
Result<int> run_shell(const AppContext& context, ShellHooks hooks, const LaunchOptions& options);

}  // namespace zorvex::shell
