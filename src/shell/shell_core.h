// Inside the shell: the part both backends share. ShellCore is the App that hooks and handlers
// see. A backend owns the window or the server, turns what pages send into
// handle_page_message() calls on the main thread, and carries messages back (Backend).
//
// Main thread only: everything of ShellCore except emit(), dispatch_window_event(), exit() and
// the managed-state registry, which post to the main thread or lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app_context.h"
#include "shell/protocol.h"
#include "shell/shell.h"

namespace zorvex::shell {

// One page that talks to the shell: the desktop window's current document, or one bridge
// connection. Its label decides what it may call.
struct PageRef {
  std::uint64_t id = 0;
  std::string label;
};

struct SaveFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct SaveDialogRequest {
  std::string title;
  std::string default_name;  // a file name only; any directory part has been removed
  std::vector<SaveFilter> filters;
};

// nullopt: the user chose nothing.
using SaveDialogDone = std::move_only_function<void(std::optional<std::filesystem::path>)>;

class Backend {
 public:
  virtual ~Backend() = default;
  // Runs `task` on the main thread. Thread-safe; tasks posted after quit() may be dropped.
  virtual void post(std::function<void()> task) = 0;
  virtual void send_to_page(std::uint64_t page, std::string message) = 0;
  // Sends `message` to every page labelled "main".
  virtual void send_to_main_pages(std::string message) = 0;
  virtual void save_dialog(const SaveDialogRequest& request, SaveDialogDone done) = 0;
  // Brings the window to the front; the bridge has no window and ignores it.
  virtual void present_window() = 0;
  // Clears the webview's cached data (see App::clear_browsing_data).
  virtual void clear_browsing_data() = 0;
  // Switches the window's fullscreen on the main thread; false when there is no window to switch.
  virtual bool set_fullscreen(bool enabled) = 0;
  // Ends the main loop; run() then returns.
  virtual void quit() = 0;
};

class ShellCore final : public App {
 public:
  ShellCore(const AppContext& context, ShellHooks hooks, Runtime& runtime, Backend& backend);
  ~ShellCore() override;

  // Runs the plugins' setup steps, then the setup hook.
  Result<void> setup();

  // A message from a page. `reply` carries this call's answer back to that page; it is called
  // on the main thread.
  void handle_page_message(const PageRef& page, std::string_view text,
                           std::function<void(std::uint64_t id, Reply)> reply);
  // A binary message from a page: a call with a raw body (protocol.h).
  void handle_page_binary(const PageRef& page, std::vector<std::uint8_t> frame,
                          std::function<void(std::uint64_t id, Reply)> reply);
  // The page is gone (navigated away, disconnected): its listeners go with it.
  void page_closed(std::uint64_t page);
  // A window event from the backend. CloseRequested that the hook does not prevent exits with 0.
  void window_event(WindowEvent::Kind kind, bool focused = false);

  // SIGTERM or SIGINT: the first asks to close like the window's close button, marked as a
  // signal's (WindowEvent::by_signal); a later one ends the process at once with 0 (the way out
  // when the close protocol stays blocked).
  void signal_received();

  int exit_code() const { return exit_code_.load(); }
  bool exiting() const { return exiting_.load(); }

  // App
  bool emit(std::string_view event, std::string payload_json) override;
  void dispatch_window_event(std::string_view name, std::string detail_json) override;
  void exit(int code) override;
  void clear_browsing_data() override {
    backend_.post([this] { backend_.clear_browsing_data(); });
  }
  void set_fullscreen(std::string_view label, bool enabled, std::function<void(bool)> done) override {
    backend_.post([this, own = label == context_.window.label, enabled, done = std::move(done)] {
      done(own && backend_.set_fullscreen(enabled));
    });
  }
  Runtime& runtime() override { return runtime_; }
  const AppContext& context() const override { return context_; }
  Result<AppPaths> paths() const override;
  std::shared_ptr<AppHandle> handle() override;

  // Shell plugin calls (plugin_calls.cpp).
  void handle_plugin_call(const PageRef& page, const InvokeMessage& call, Resolver resolver);

 private:
  struct Listener {
    std::uint64_t page;
    std::string page_label;
    std::string event;
    std::optional<std::string> target_label;  // nullopt: any label
    std::uint32_t handler;
  };

  void handle_invoke(const PageRef& page, InvokeMessage call, Resolver resolver);
  // Hands a call to the command hook; a call nobody takes is refused as not found.
  void dispatch(CommandCall command);
  void deliver_event(const std::string& event, const std::string& payload_json);
  void finish_exit(int code);
  void deliver_window_event(WindowEvent event);

  // Plugin commands (plugin_calls.cpp).
  void plugin_listen(const PageRef& page, const boost::json::object& args, Resolver resolver);
  void plugin_unlisten(const PageRef& page, const boost::json::object& args, Resolver resolver);
  void plugin_save(const boost::json::object& args, Resolver resolver);
  void plugin_write_text_file(const boost::json::object& args, Resolver resolver);

  const AppContext& context_;
  ShellHooks hooks_;
  Runtime& runtime_;
  Backend& backend_;

  bool has_main_listener(const std::string& event) const;

  // Written on the main thread only; read by emit() from any thread.
  mutable std::mutex listeners_mutex_;  // guards listeners_
  std::map<std::uint32_t, Listener> listeners_;  // by event id
  // Main thread only.
  std::uint32_t next_event_id_ = 1;
  std::set<std::string> save_grants_;  // paths the save dialog returned, each writable once
  bool destroyed_ = false;
  int signals_ = 0;

  class Handle;
  std::shared_ptr<Handle> handle_;

  std::atomic<bool> exiting_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace zorvex::shell
