// The shell's contract with the core, driven through ShellCore with a fake backend: one reply
// per call, first registration wins, the capability check on shell commands, labels passed
// through, listener ids, the save-then-write grant, and the window events.
#include "shell/shell_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell/runtime.h"

namespace zorvex::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands in for the window shell: it records what the core asks for and queues posted tasks
// instead of running them, so a test decides when the main thread moves on by calling drain().
// Only the queue is locked, because post() may be called from the runtime's threads; the recording
// fields have no lock and count on being touched from the test's own thread.
class FakeBackend final : public Backend {
 public:
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  void send_to_page(std::uint64_t page, std::string message) override {
    sent.emplace_back(page, std::move(message));
  }
  void send_to_main_pages(std::string message) override { broadcast.push_back(std::move(message)); }
  // Answers inside the call itself with whatever next_save holds. An empty next_save plays a
  // cancelled dialog.
  void save_dialog(const SaveDialogRequest& request, SaveDialogDone done) override {
    last_save = request;
    done(next_save);
  }
  void present_window() override { ++presented; }
  void clear_browsing_data() override { ++cleared; }
  // The request is recorded even when has_window is false, so a test can tell "asked, but not
  // done" from "never asked".
  bool set_fullscreen(bool enabled) override {
    fullscreen.push_back(enabled);
    return has_window;
  }
  void quit() override { quit_called = true; }

  // Runs posted tasks until none is left; returns how many ran.
  int drain() {
    int ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers only taking a task off the queue. The task runs after it is released,
        // since a task that calls post() would otherwise deadlock on this non-recursive mutex.
        // Tasks posted during a drain run in the same drain.
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return ran;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
      ++ran;
    }
  }

  std::vector<std::pair<std::uint64_t, std::string>> sent;
  std::vector<std::string> broadcast;
  // Empty until a save dialog was asked for, which lets a test check that the request came at all.
  std::optional<SaveDialogRequest> last_save;
  std::optional<std::filesystem::path> next_save;
  bool quit_called = false;
  int presented = 0;
  int cleared = 0;
  std::vector<bool> fullscreen;
  bool has_window = true;

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// One invocation of the reply callback: the id it was given and what it was told.
struct Answer {
  std::uint64_t id;
  Reply reply;
};

// core_ is declared after the context, runtime and backend it is built from, so it is destroyed
// before them. Keep that order when adding members.
class ShellCoreTest : public ::testing::Test {
 protected:
  ShellCoreTest() : context_(build_application_context()) {}

  // Builds a fresh core over the same context, runtime and backend. A second call in one test
  // replaces the first core, so references obtained earlier dangle; the new core is constructed
  // before the old one is destroyed.
  ShellCore& core(ShellHooks hooks = {}) {
    core_ = std::make_unique<ShellCore>(context_, std::move(hooks), runtime_, backend_);
    return *core_;
  }

  // Sends one invoke from `page` and returns the answers it got once the loop is idle.
  std::vector<Answer> call(const PageRef& page, std::string_view cmd, std::string_view args = "{}") {
    // The callback captures this local by reference, so call() suits only commands that answer
    // before drain() returns. A command that finishes on a runtime thread would write into a dead
    // vector; use call_and_wait() for those.
    std::vector<Answer> answers;
    core_->handle_page_message(page, invoke_message(next_id_++, cmd, args),
                               [&answers](std::uint64_t id, Reply reply) {
                                 answers.push_back({id, std::move(reply)});
                               });
    backend_.drain();
    return answers;
  }

  // Waits for work that finishes on the runtime's threads.
  std::vector<Answer> call_and_wait(const PageRef& page, std::string_view cmd, std::string_view args) {
    // Shared with the callback, so that a reply arriving after the deadline still has a live
    // vector to go to.
    auto answers = std::make_shared<std::vector<Answer>>();
    core_->handle_page_message(page, invoke_message(next_id_++, cmd, args),
                               [answers](std::uint64_t id, Reply reply) {
                                 answers->push_back({id, std::move(reply)});
                               });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Drains on every round because tasks posted from the runtime's threads run only when this
    // thread takes them. The loop ends at the first answer; after ten seconds without one the
    // result is empty, which error_of() and value_of() turn into their placeholder text.
    while (answers->empty() && std::chrono::steady_clock::now() < deadline) {
      backend_.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return *answers;
  }

  // Yields the text only for exactly one answer that is an error. No answer, two answers or a
  // value give the placeholder, so a single comparison checks count, kind and text together.
  static std::string error_of(const std::vector<Answer>& answers) {
    return answers.size() == 1 && answers[0].reply.kind == Reply::Kind::Error ? answers[0].reply.text
                                                                             : "<no single error>";
  }
  // The same for a JSON value. The text is the serialized form, so a string keeps its quotes.
  static std::string value_of(const std::vector<Answer>& answers) {
    return answers.size() == 1 && answers[0].reply.kind == Reply::Kind::Json ? answers[0].reply.text
                                                                            : "<no single value>";
  }

  // The number identifies the page and the string is its label. Several pages may share a label,
  // as the listener test shows with page 3.
  const PageRef main_{1, "main"};
  const PageRef other_{2, "browser-2"};
  AppContext context_;
  Runtime runtime_{Runtime::Options{1, 1}};
  FakeBackend backend_;
  std::unique_ptr<ShellCore> core_;
  // Taken and advanced by each call, so no two calls in a test share an id unless the test sets it
  // back.
  std::uint64_t next_id_ = 1;
};

TEST_F(ShellCoreTest, OneReplyPerCallEvenWhenAHandlerTriesTwice) {
  core({.command = [](App&, CommandCall& call) {
    // The second name refers to the same object, not to a copy. Both answers therefore go through
    // one resolver, which the first has already used up.
    Resolver resolver = std::move(call.resolver);
    Resolver& again = resolver;
    std::move(resolver).resolve_json("1");
    std::move(again).resolve_json("2");  // through the spent resolver: dropped
    return true;
  }});
  const auto answers = call(main_, "read_record");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].reply.text, "1");
}

TEST_F(ShellCoreTest, ABinaryMessageIsACallWithItsRawBodyAndHeaders) {
  core({.command = [](App&, CommandCall& call) {
    // The reply text spells out what arrived, so one string comparison covers the name, the body
    // size and the header. The header is sent as X-Zorv-Guide-Source and looked up in lower case,
    // so the lookup has to bridge the difference.
    const std::string seen = call.raw ? std::to_string(call.raw->body.size()) + " bytes, source " +
                                            std::string(call.raw->header("x-zorv-guide-source").value_or("-"))
                                      : "no raw body";
    std::move(call.resolver).resolve_json(json_string(call.name + ": " + seen));
    return true;
  }});
  std::vector<Answer> answers;
  core_->handle_page_binary(main_, raw_invoke_frame(7, "guide_preview_file", {{"X-Zorv-Guide-Source", "g1"}}, {1, 2, 3}),
                            [&answers](std::uint64_t id, Reply reply) { answers.push_back({id, std::move(reply)}); });
  // Three bytes hold no call id, so there is nothing to address a reply to. The callback would add
  // a second answer if the core made one up, and the size check below would fail.
  core_->handle_page_binary(main_, {1, 2, 3}, [&answers](std::uint64_t id, Reply reply) {
    answers.push_back({id, std::move(reply)});  // not a frame: nobody to answer
  });
  backend_.drain();
  // One answer from two messages: the valid frame's.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 7u);
  EXPECT_EQ(answers[0].reply.text, R"("guide_preview_file: 3 bytes, source g1")");
  // The same handler reached through a text message finds no raw body, so a handler can tell the
  // two forms apart.
  EXPECT_EQ(value_of(call(main_, "read_record")), R"("read_record: no raw body")");
}

TEST_F(ShellCoreTest, AnUnansweredCallIsAnsweredWhenItsResolverIsDropped) {
  core({.command = [](App&, CommandCall& call) {
    // The resolver dies with this local when the handler returns. Returning true claims the
    // command, so the reply has to come from the resolver's end and not from the not-found path.
    Resolver dropped = std::move(call.resolver);
    return true;
  }});
  EXPECT_EQ(error_of(call(main_, "read_record")), "native-command-dropped");
}

TEST_F(ShellCoreTest, RepliesCarryTheCallsOwnId) {
  core({.command = [](App&, CommandCall& call) {
    std::move(call.resolver).resolve_json("true");
    return true;
  }});
  // An id far from the fixture's starting value, so that a core numbering its replies from 1 would
  // not pass by chance.
  next_id_ = 41;
  const auto answers = call(main_, "read_record");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 41u);
}

TEST_F(ShellCoreTest, FirstRegistrationOfATypeWins) {
  ShellCore& app = core();
  auto first = std::make_shared<std::string>("first");
  // Registration is keyed by type: the second string is turned away although its content differs.
  // The pointer comparison below shows that the very object registered first comes back, and a
  // type never registered gives null.
  EXPECT_TRUE(app.manage(first));
  EXPECT_FALSE(app.manage(std::make_shared<std::string>("second")));
  EXPECT_EQ(app.try_state<std::string>(), first);
  EXPECT_EQ(app.try_state<int>(), nullptr);
}

TEST_F(ShellCoreTest, ACallFromAnotherLabelArrivesWithThatLabel) {
  std::vector<std::string> labels;
  core({.command = [&labels](App&, CommandCall& call) {
    labels.push_back(call.label);
    std::move(call.resolver).resolve_json("null");
    return true;
  }});
  // Application commands are not refused by label in the core. The call from browser-2 reaches the
  // handler, which has to look at call.label itself if it cares who is asking.
  call(other_, "query_catalog_page");
  call(main_, "query_catalog_page");
  EXPECT_THAT(labels, ElementsAre("browser-2", "main"));
}

TEST_F(ShellCoreTest, ArgumentsReachTheHandlerAsTheInvokeObject) {
  std::string seen;
  core({.command = [&seen](App&, CommandCall& call) {
    // The object keeps its keys in the order they were parsed and serializes without spaces, so
    // comparing it with the literal sent is exact.
    seen = boost::json::serialize(*call.args);
    std::move(call.resolver).resolve_json("null");
    return true;
  }});
  call(main_, "read_record", R"({"name":"catalog","requestId":"r-1"})");
  EXPECT_EQ(seen, R"({"name":"catalog","requestId":"r-1"})");
}

TEST_F(ShellCoreTest, AnUnhandledNameGetsTheShellsNotFoundReply) {
  // Returning false means the handler does not know the name, and the core then answers in its
  // place.
  core({.command = [](App&, CommandCall&) { return false; }});
  EXPECT_EQ(error_of(call(main_, "no_such_command")), "Command no_such_command not found");
  // With an empty hook the core must not call it; the name gets the same not-found reply.
  core();  // no command handler at all
  EXPECT_EQ(error_of(call(main_, "read_record")), "Command read_record not found");
}

TEST_F(ShellCoreTest, ShellCommandsAreCheckedAgainstTheCapabilityList) {
  core();
  struct Case {
    const PageRef* page;
    std::string_view command;
    std::string expected_error;  // empty: answered with a value
  };
  // The cases fix the order of the checks. The capability list comes first, so an unlisted name is
  // refused whether or not it exists, and only a listed name without an implementation is reported
  // as not found. Names are compared with case, so Version does not pass for version.
  const std::vector<Case> cases = {
      {&main_, "plugin:app|version", ""},
      {&other_, "plugin:app|version", "shell-command-refused"},
      {&main_, "plugin:window|set_position", "shell-command-refused"},  // not in the list
      {&main_, "plugin:shell|open", "shell-command-refused"},
      {&main_, "plugin:menu|new", "Command plugin:menu|new not found"},  // listed, not exposed
      {&main_, "plugin:app|Version", "shell-command-refused"},
  };
  for (const Case& c : cases) {
    const auto answers = call(*c.page, c.command);
    if (c.expected_error.empty()) {
      // The value is a JSON string, hence the inner quotes. This literal has to change together
      // with the version the core reports.
      EXPECT_EQ(value_of(answers), "\"0.1.33\"") << c.command;
    } else {
      EXPECT_EQ(error_of(answers), c.expected_error) << c.page->label << " " << c.command;
    }
  }
}

TEST_F(ShellCoreTest, ListenersGetIncreasingIdsAndReceiveMainEventsUntilUnlistened) {
  ShellCore& app = core();
  // Has the label of main_ but another page number, so the test can tell delivery by label from
  // ownership by page.
  const PageRef main_again{3, "main"};
  // The reply is the listener id the core assigned, while "handler" is the page's own number for
  // its callback. The two are independent: here id 1 goes with handler 7.
  EXPECT_EQ(value_of(call(main_, "plugin:event|listen",
                          R"({"event":"incoming-link","target":{"kind":"Any"},"handler":7})")),
            "1");
  EXPECT_EQ(value_of(call(main_again, "plugin:event|listen",
                          R"({"event":"incoming-link","target":{"kind":"AnyLabel","label":"main"},"handler":9})")),
            "2");
  // Another label may not listen at all; and not delivered: a target naming another label,
  // another event.
  EXPECT_EQ(error_of(call(other_, "plugin:event|listen",
                          R"({"event":"incoming-link","target":{"kind":"Any"},"handler":1})")),
            "shell-command-refused");
  // This listener and the next one register without trouble, but the emit below must skip them:
  // the first is aimed at another label, the second waits for another event.
  call(main_, "plugin:event|listen",
       R"({"event":"incoming-link","target":{"kind":"AnyLabel","label":"station"},"handler":2})");
  call(main_, "plugin:event|listen", R"({"event":"update-progress","target":{"kind":"Any"},"handler":3})");

  // The result is known at once, yet the messages reach the backend only through the drain below.
  EXPECT_TRUE(app.emit("incoming-link", R"({"url":"zorv://watch?c=1"})"));
  EXPECT_FALSE(app.emit("nobody-listens", "null"));  // reports that no page heard it
  backend_.drain();
  // One message for each matching listener, in order of registration, addressed by page number.
  // The payload is embedded as JSON and not as a quoted string, and "id" repeats the listener id.
  EXPECT_THAT(backend_.sent,
              ElementsAre(std::pair<std::uint64_t, std::string>(
                              1, R"({"kind":"event","handler":7,"message":{"event":"incoming-link","id":1,"payload":{"url":"zorv://watch?c=1"}}})"),
                          std::pair<std::uint64_t, std::string>(
                              3, R"({"kind":"event","handler":9,"message":{"event":"incoming-link","id":2,"payload":{"url":"zorv://watch?c=1"}}})")));

  backend_.sent.clear();
  // A page cannot remove another page's listener; its own goes.
  EXPECT_EQ(value_of(call(main_again, "plugin:event|unlisten", R"({"event":"incoming-link","eventId":1})")), "null");
  // Unlisten answers null in both cases, also for the id that belongs to the other page. The
  // replies prove nothing by themselves; what was removed shows only in the next emit.
  EXPECT_EQ(value_of(call(main_again, "plugin:event|unlisten", R"({"event":"incoming-link","eventId":2})")), "null");
  app.emit("incoming-link", "null");
  backend_.drain();
  // Page 1 still hears the event, so page 3's attempt on listener 1 had no effect, while page 3's
  // own listener is gone.
  ASSERT_EQ(backend_.sent.size(), 1u);
  EXPECT_EQ(backend_.sent[0].first, 1u);

  backend_.sent.clear();
  // Drops listeners by page number. Page 3 has none left by now, so nothing at all may be sent.
  app.page_closed(1);  // the page reloaded: its listeners are gone
  app.emit("incoming-link", "null");
  backend_.drain();
  EXPECT_TRUE(backend_.sent.empty());
}

TEST_F(ShellCoreTest, ListenRefusesMalformedArguments) {
  core();
  // Each entry has one fault: a space in the event name, an empty name, an unknown target kind, a
  // label target without its label, a negative handler, and no handler. The target and the name
  // are otherwise acceptable, so each refusal can be traced to that one fault.
  for (const char* args : {R"({"event":"a b","target":{"kind":"Any"},"handler":1})",
                           R"({"event":"","target":{"kind":"Any"},"handler":1})",
                           R"({"event":"x","target":{"kind":"Window"},"handler":1})",
                           R"({"event":"x","target":{"kind":"AnyLabel"},"handler":1})",
                           R"({"event":"x","target":{"kind":"Any"},"handler":-1})",
                           R"({"event":"x","target":{"kind":"Any"}})"}) {
    EXPECT_EQ(error_of(call(main_, "plugin:event|listen", args)), "shell-invalid-arguments") << args;
  }
}

TEST_F(ShellCoreTest, WriteTextFileWritesOnlyThePathTheSaveDialogReturnedAndOnlyOnce) {
  core();
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("zorvex-shell-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto chosen = directory / "zorv-channels.m3u";
  // The path goes through json_string() so that characters special to JSON are escaped. In the raw
  // literal, \n is the JSON escape, which reaches the file as one real newline.
  const std::string write_args =
      R"({"path":)" + json_string(chosen.string()) + R"(,"contents":"#EXTM3U\n"})";

  // No dialog has been shown yet, so the path carries no grant even though it is the one chosen
  // later.
  EXPECT_EQ(error_of(call_and_wait(main_, "plugin:fs|write_text_file", write_args)),
            "shell-write-path-refused");

  // From here the fake dialog returns this path, and returning it is what grants the write.
  backend_.next_save = chosen;
  // The suggested name tries to climb out of the directory. Only its last component may reach the
  // dialog, which is checked below.
  EXPECT_EQ(value_of(call(main_, "plugin:dialog|save",
                          R"({"title":"Export channels","defaultPath":"../../etc/zorv-channels.m3u",)"
                          R"("filters":[{"name":"M3U channel list","extensions":["m3u"]}]})")),
            json_string(chosen.string()));
  ASSERT_TRUE(backend_.last_save.has_value());
  EXPECT_EQ(backend_.last_save->default_name, "zorv-channels.m3u");  // the directory is dropped
  EXPECT_EQ(backend_.last_save->filters.at(0).extensions, std::vector<std::string>{"m3u"});

  // The write finishes on a runtime thread, so this has to wait instead of draining once.
  EXPECT_EQ(value_of(call_and_wait(main_, "plugin:fs|write_text_file", write_args)), "null");
  std::ifstream written(chosen);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "#EXTM3U\n");
  // The successful write used up the grant: the same arguments are refused until another dialog
  // returns the path.
  EXPECT_EQ(error_of(call_and_wait(main_, "plugin:fs|write_text_file", write_args)),
            "shell-write-path-refused");

  // A cancelled dialog is not an error; the page gets null in place of a path.
  backend_.next_save.reset();  // the user cancelled
  EXPECT_EQ(value_of(call(main_, "plugin:dialog|save", R"({"title":"Export"})")), "null");
  std::filesystem::remove_all(directory);
}

TEST_F(ShellCoreTest, CloseRequestExitsUnlessTheHookHoldsItBack) {
  std::vector<WindowEvent::Kind> seen;
  // Captured by reference, so changing it below alters what the installed hook does.
  bool hold = true;
  ShellCore& app = core({.window_event = [&](App&, WindowEvent& event) {
    seen.push_back(event.kind());
    if (event.kind() == WindowEvent::Kind::CloseRequested && hold) event.prevent_close();
  }});
  // The hook calls prevent_close() while the event is being handled, so even after a drain no exit
  // has begun.
  app.window_event(WindowEvent::Kind::CloseRequested);
  backend_.drain();
  EXPECT_FALSE(backend_.quit_called);
  EXPECT_FALSE(app.exiting());

  hold = false;
  app.window_event(WindowEvent::Kind::CloseRequested);
  backend_.drain();
  EXPECT_TRUE(backend_.quit_called);
  EXPECT_EQ(app.exit_code(), 0);
  // The held request leaves a single event. The one let through is followed by Destroyed, giving
  // three in all.
  EXPECT_THAT(seen, ElementsAre(WindowEvent::Kind::CloseRequested, WindowEvent::Kind::CloseRequested,
                                WindowEvent::Kind::Destroyed));
}

TEST_F(ShellCoreTest, TheFirstSignalAsksToCloseMarkedAsASignalsAndTheSecondExits) {
  std::vector<std::pair<WindowEvent::Kind, bool>> seen;  // kind, by_signal
  ShellCore& app = core({.window_event = [&](App&, WindowEvent& event) {
    seen.emplace_back(event.kind(), event.by_signal());
    // This hook holds back every request, so any exit in this test must come from the second
    // signal.
    if (event.kind() == WindowEvent::Kind::CloseRequested) event.prevent_close();
  }});
  // A close by the window itself comes first, to show that it does not count as the first signal.
  app.window_event(WindowEvent::Kind::CloseRequested);
  app.signal_received();
  backend_.drain();
  EXPECT_FALSE(app.exiting());
  // The second signal does not ask again: no further CloseRequested is recorded, and the hook has
  // no chance to hold the exit back.
  app.signal_received();
  backend_.drain();
  EXPECT_TRUE(backend_.quit_called);
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_THAT(seen, ElementsAre(std::pair(WindowEvent::Kind::CloseRequested, false),
                                std::pair(WindowEvent::Kind::CloseRequested, true),
                                std::pair(WindowEvent::Kind::Destroyed, false)));
}

TEST_F(ShellCoreTest, ExitSendsDestroyedOnceAndKeepsTheFirstCode) {
  int destroyed = 0;
  ShellCore& app = core({.window_event = [&](App&, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::Destroyed) ++destroyed;
  }});
  // Both calls come before the drain, so the second meets an exit already requested but not yet
  // carried out. The code stays 3 and Destroyed is sent once.
  app.exit(3);
  app.exit(7);
  backend_.drain();
  app.window_event(WindowEvent::Kind::Focused, false);  // after destruction: ignored
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(app.exit_code(), 3);
  EXPECT_TRUE(backend_.quit_called);
}

TEST_F(ShellCoreTest, AHandleKeptByAThreadStopsActingOnceTheCoreIsGone) {
  ShellCore& app = core();
  call(main_, "plugin:event|listen", R"({"event":"incoming-link","target":{"kind":"Any"},"handler":4})");
  // The handle is shared and may outlive the core; it must notice by itself that the core has
  // gone.
  const std::shared_ptr<AppHandle> handle = app.handle();
  handle->emit("incoming-link", "null");
  handle->present_main_window();
  // The first round proves that the handle works while the core lives. Without it, the silence
  // after the reset would show nothing.
  backend_.drain();
  EXPECT_EQ(backend_.sent.size(), 1u);
  EXPECT_EQ(backend_.presented, 1);
  core_.reset();
  handle->emit("incoming-link", "null");  // no core: nothing happens, nothing crashes
  handle->present_main_window();
  // Zero tasks ran, so the handle did not even post anything after the core was destroyed.
  EXPECT_EQ(backend_.drain(), 0);
}

TEST_F(ShellCoreTest, FocusMessagesOfTheMainPageBecomeFocusEvents) {
  std::vector<bool> focus;
  core({.window_event = [&](App&, WindowEvent& event) {
    if (event.kind() == WindowEvent::Kind::Focused) focus.push_back(event.focused());
  }});
  // Focus messages carry no call id and expect no reply.
  const auto ignore = [](std::uint64_t, Reply) {};
  core_->handle_page_message(main_, R"({"kind":"focus","focused":false})", ignore);
  // Another page's focus says nothing about the main window, so this one must leave no entry
  // between the false and the true.
  core_->handle_page_message(other_, R"({"kind":"focus","focused":true})", ignore);
  core_->handle_page_message(main_, R"({"kind":"focus","focused":true})", ignore);
  // No drain is needed: the hook runs within handle_page_message().
  EXPECT_THAT(focus, ElementsAre(false, true));
}

TEST_F(ShellCoreTest, WindowEventsGoToTheMainPagesAsDomEvents) {
  ShellCore& app = core();
  // The detail is JSON text and is embedded as an object, not quoted as a string, in the
  // broadcast.
  app.dispatch_window_event("native-app-background", R"({"schemaVersion":1,"sequence":4,"foreground":false})");
  backend_.drain();
  EXPECT_THAT(backend_.broadcast,
              ElementsAre(R"({"kind":"window-event","name":"native-app-background","detail":{"schemaVersion":1,"sequence":4,"foreground":false}})"));
}

// Fullscreen switches only the application's own window, on the main thread, and says whether
// the window shell did.
TEST_F(ShellCoreTest, FullscreenSwitchesTheMainWindowOnTheMainThread) {
  ShellCore& app = core();
  std::vector<bool> done;
  const auto record = [&done](bool did) { done.push_back(did); };
  app.set_fullscreen("main", true, record);
  EXPECT_TRUE(backend_.fullscreen.empty());  // nothing before the main thread runs it
  backend_.drain();
  // A label other than the main window's is answered with false without asking the backend.
  app.set_fullscreen("other", true, record);
  backend_.drain();
  // Here the backend is asked and says no, and that answer is what the callback receives.
  backend_.has_window = false;
  app.set_fullscreen("main", false, record);
  backend_.drain();
  // Two entries for three requests: the one for "other" never got this far, although all three
  // callbacks ran.
  EXPECT_THAT(backend_.fullscreen, ElementsAre(true, false));
  EXPECT_THAT(done, ElementsAre(true, false, false));
}

TEST_F(ShellCoreTest, SetupRunsPluginsInOrderThenTheHookAndStopsAtTheFirstFailure) {
  std::vector<std::string> order;
  core({.plugins = {{"app-update", [&](App&) -> Result<void> { order.push_back("app-update"); return {}; }},
                    {"viewing", [&](App&) -> Result<void> { order.push_back("viewing"); return {}; }}},
        .setup = [&](App&) -> Result<void> { order.push_back("setup"); return {}; }});
  // Called directly, without a drain: the plugins and the hook have all run when setup() returns.
  EXPECT_TRUE(core_->setup().has_value());
  EXPECT_THAT(order, ElementsAre("app-update", "viewing", "setup"));

  order.clear();
  // A new core replaces the first. Its setup hook would add to order, so an empty vector at the
  // end proves that the failing plugin stopped the sequence.
  core({.plugins = {{"broken", [&](App&) -> Result<void> { return fail("plugin-broke"); }}},
        .setup = [&](App&) -> Result<void> { order.push_back("setup"); return {}; }});
  const auto result = core_->setup();
  // An ASSERT, because reading error() from a result that holds a value is undefined.
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "shell-setup-failed");
  // The plugin's own code moves into the context, and callers see one common code for any setup
  // failure.
  EXPECT_THAT(result.error().context, HasSubstr("plugin-broke"));
  EXPECT_TRUE(order.empty());
}

// A failure answers with its evidence when it has one, else its code; its context reaches the log
// as exactly one line, and only when there is one.
TEST(ShellReject, AnswersEvidenceOrCodeAndLogsTheContextOnce) {
  // log is the complete expected stderr output, so an empty string demands that nothing is
  // written.
  struct Case {
    const char* name;
    Error error;
    std::string reply;
    std::string log;
  };
  // The cases pair each kind of reply with each kind of log. The newline inside a context becomes
  // a space, which keeps the entry on one line. In the last case the context is withheld from the
  // log, since it would put an account's address there.
  const Case cases[] = {
      {"code alone", Error{"storage-not-ready"}, "storage-not-ready", ""},
      {"code and context", Error{"http-404", "https://a.example/x"}, "http-404",
       "[Zorv shell] event=call-rejected code=http-404 context=https://a.example/x\n"},
      {"evidence", Error{"timeout", "Timeout was reached", R"({"category":"timeout","phase":"connect"})"},
       R"({"category":"timeout","phase":"connect"})",
       "[Zorv shell] event=call-rejected code=timeout context=Timeout was reached\n"},
      {"evidence without context", Error{"timeout", "", R"({"category":"timeout","phase":"body"})"},
       R"({"category":"timeout","phase":"body"})", ""},
      {"context on two lines", Error{"sqlite-busy", "first\nsecond"}, "sqlite-busy",
       "[Zorv shell] event=call-rejected code=sqlite-busy context=first second\n"},
      {"an account's host and address", Error{"account-destination-refused", "10.0.0.7"},
       "account-destination-refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reply> replies;
    // The capture has to start before reject() and be collected right after it, in every round,
    // since only one capture may be active at a time.
    testing::internal::CaptureStderr();
    // The resolver is built straight from a callback, so no core or backend is involved and the
    // reply arrives before reject() returns.
    reject(Resolver([&](Reply reply) { replies.push_back(std::move(reply)); }), c.error);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, Reply::Kind::Error);
    EXPECT_EQ(replies[0].text, c.reply);
  }
}

}  // namespace
}  // namespace zorvex::shell
