/*
 * Routes traffic between pages, the program's hooks and the backend. Incoming messages are parsed,
 * then become focus events, plugin calls or commands; each call gets a resolver whose answer is
 * posted back to the main thread. Events go the other way: they are matched against the listener
 * table and sent to the listening pages. Closing, signals and exit() meet in one posted final
 * step, which delivers Destroyed before the loop is told to quit.
 */
#include "shell/shell_core.h"

#include <boost/json/object.hpp>

#include <cstdlib>
#include <iostream>
#include <mutex>

#include "shell/app_paths.h"

namespace zorvex::shell {

// Forwards to the core while it exists; the core detaches it when it is destroyed.
class ShellCore::Handle final : public AppHandle {
 public:
  explicit Handle(ShellCore* core) : core_(core) {}
  bool emit(std::string_view event, std::string payload_json) override {
    // The lock is held through the whole call, so detach() waits for an emit in progress and the
    // core cannot vanish halfway through it.
    std::lock_guard lock(mutex_);
    return core_ && core_->emit(event, std::move(payload_json));
  }
  void present_main_window() override {
    std::lock_guard lock(mutex_);
    if (core_) core_->backend_.post([core = core_] { core->backend_.present_window(); });
  }
  void detach() {
    std::lock_guard lock(mutex_);
    core_ = nullptr;
  }

 private:
  std::mutex mutex_;  // guards core_
  ShellCore* core_;
};

ShellCore::ShellCore(const AppContext& context, ShellHooks hooks, Runtime& runtime,
                     Backend& backend)
    : context_(context),
      hooks_(std::move(hooks)),
      runtime_(runtime),
      backend_(backend),
      handle_(std::make_shared<Handle>(this)) {}

// Others may hold the handle longer than the core lives, so it is detached here, while the core's
// members still exist.
ShellCore::~ShellCore() { handle_->detach(); }

std::shared_ptr<AppHandle> ShellCore::handle() { return handle_; }

// Stops at the first failure, leaving later plugins and the setup hook unrun; what earlier steps
// set up is not undone. A plugin without a setup step is skipped.
Result<void> ShellCore::setup() {
  for (Plugin& plugin : hooks_.plugins) {
    if (!plugin.setup) continue;
    if (auto done = plugin.setup(*this); !done) {
      return fail("shell-setup-failed", "plugin " + plugin.name + ": " + done.error().code);
    }
  }
  if (hooks_.setup) {
    if (auto done = hooks_.setup(*this); !done) {
      return fail("shell-setup-failed", done.error().code + " " + done.error().context);
    }
  }
  return {};
}

void ShellCore::handle_page_message(const PageRef& page, std::string_view text,
                                    std::function<void(std::uint64_t, Reply)> reply) {
  auto message = parse_page_message(text);
  if (!message) {
    // Without a readable id there is nobody to answer; the page's own time-outs apply.
    std::cerr << "[Zorv shell] event=message-refused page=" << page.id
              << " reason=" << message.error().context << '\n';
    return;
  }
  if (auto* focus = std::get_if<FocusMessage>(&*message)) {
    // Focus reports from pages with another label are ignored, since the event always names the
    // main window.
    if (page.label == context_.window.label) window_event(WindowEvent::Kind::Focused, focus->focused);
    return;
  }
  auto& invoke = std::get<InvokeMessage>(*message);
  // Copied out first because the message is moved into handle_invoke() below, while the resolver
  // still needs the number.
  const std::uint64_t id = invoke.id;
  // The resolver may be answered on any thread; posting brings `reply` back to the main thread, as
  // its contract requires.
  Resolver resolver([this, id, reply = std::move(reply)](Reply answer) {
    backend_.post([id, reply, answer = std::move(answer)]() mutable { reply(id, std::move(answer)); });
  });
  handle_invoke(page, std::move(invoke), std::move(resolver));
}

void ShellCore::handle_page_binary(const PageRef& page, std::vector<std::uint8_t> frame,
                                   std::function<void(std::uint64_t, Reply)> reply) {
  auto message = parse_page_binary(std::move(frame));
  if (!message) {
    std::cerr << "[Zorv shell] event=message-refused page=" << page.id << " reason=" << message.error().context
              << '\n';
    return;
  }
  const std::uint64_t id = message->id;
  Resolver resolver([this, id, reply = std::move(reply)](Reply answer) {
    backend_.post([id, reply, answer = std::move(answer)]() mutable { reply(id, std::move(answer)); });
  });
  auto raw = std::make_shared<RawRequest>();
  raw->headers = std::move(message->headers);
  raw->body = std::move(message->body);
  // Handlers get an empty argument object rather than a null pointer. A raw call goes straight to
  // the command hook, without the "plugin:" check that handle_invoke() makes.
  dispatch({page.label, std::move(message->cmd), std::make_shared<const boost::json::object>(), std::move(resolver),
            std::move(raw)});
}

void ShellCore::handle_invoke(const PageRef& page, InvokeMessage call, Resolver resolver) {
  if (call.cmd.starts_with("plugin:")) {
    handle_plugin_call(page, call, std::move(resolver));
    return;
  }
  dispatch({page.label, std::move(call.cmd), std::move(call.args), std::move(resolver)});
}

// The hook works on this function's own call object and must move the resolver out to answer
// later. If it returns true but leaves the resolver here, the call is answered
// "native-command-dropped" on return.
void ShellCore::dispatch(CommandCall command) {
  const bool handled = hooks_.command && hooks_.command(*this, command);
  // A hook that returns false after taking or using the resolver gets no second answer, because
  // the resolver is then no longer pending.
  if (!handled && command.resolver.pending()) {
    std::move(command.resolver).reject("Command " + command.name + " not found");
  }
}

void ShellCore::page_closed(std::uint64_t page) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [page](const auto& entry) { return entry.second.page == page; });
}

void ShellCore::window_event(WindowEvent::Kind kind, bool focused) {
  deliver_window_event(WindowEvent(kind, context_.window.label, focused));
}

void ShellCore::deliver_window_event(WindowEvent event) {
  // Destroyed is the last event the hook sees; whatever the backend still reports afterwards is
  // dropped.
  if (destroyed_) return;
  if (hooks_.window_event) hooks_.window_event(*this, event);
  // The hook received the event by reference, so a prevent_close() made there is visible here.
  if (event.kind() == WindowEvent::Kind::CloseRequested && !event.close_prevented()) exit(0);
}

void ShellCore::signal_received() {
  if (++signals_ == 1) {
    deliver_window_event(WindowEvent::signal_close(context_.window.label));
  } else {
    exit(0);
  }
}

// The result reflects the listeners at the time of the call. Delivery looks them up again on the
// main thread, so one added or removed in between can make the two differ.
bool ShellCore::emit(std::string_view event, std::string payload_json) {
  std::string name(event);
  const bool listened = has_main_listener(name);
  backend_.post([this, event = std::move(name), payload = std::move(payload_json)] {
    deliver_event(event, payload);
  });
  return listened;
}

namespace {

// The page itself must be a main page, and its listener must name no target or name main. A main
// page listening with the target "other" therefore gets nothing.
bool listens_on_main(const auto& listener, const std::string& event, const std::string& main) {
  return listener.event == event && listener.page_label == main &&
         (!listener.target_label || *listener.target_label == main);
}

}  // namespace

bool ShellCore::has_main_listener(const std::string& event) const {
  std::lock_guard lock(listeners_mutex_);
  for (const auto& [event_id, listener] : listeners_) {
    if (listens_on_main(listener, event, context_.window.label)) return true;
  }
  return false;
}

void ShellCore::deliver_event(const std::string& event, const std::string& payload_json) {
  // Messages are collected under the lock and sent after it is released, so the backend is never
  // called with the listener table locked.
  std::vector<std::pair<std::uint64_t, std::string>> messages;
  {
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [event_id, listener] : listeners_) {
      if (!listens_on_main(listener, event, context_.window.label)) continue;
      messages.emplace_back(listener.page, event_message(listener.handler, event, event_id, payload_json));
    }
  }
  for (auto& [page, message] : messages) backend_.send_to_page(page, std::move(message));
}

void ShellCore::dispatch_window_event(std::string_view name, std::string detail_json) {
  // The message is built before posting because `name` is only a view and may not outlive this
  // call.
  backend_.post([this, message = window_event_message(name, detail_json)]() mutable {
    backend_.send_to_main_pages(std::move(message));
  });
}

void ShellCore::exit(int code) {
  // Only the first call counts: after exit(3), a later exit(0) changes neither the code nor the
  // shutdown under way.
  if (exiting_.exchange(true)) return;
  exit_code_.store(code);
  backend_.post([this, code] { finish_exit(code); });
}

void ShellCore::finish_exit(int /*code*/) {
  if (!destroyed_) {
    WindowEvent destroyed(WindowEvent::Kind::Destroyed, context_.window.label);
    if (hooks_.window_event) hooks_.window_event(*this, destroyed);
    // Set after the hook has run, and checked above, so Destroyed is delivered at most once.
    destroyed_ = true;
  }
  backend_.quit();
}

Result<AppPaths> ShellCore::paths() const {
  return resolve_app_paths(context_.package.identifier, [](const char* name) { return std::getenv(name); });
}

}  // namespace zorvex::shell
