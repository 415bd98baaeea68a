// The command tests of every area drive their handlers through the real command table; this is
// the one way they call a command that answers at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/command_table.h"
#include "shell/fake_app.h"

namespace zorvex::testing {

// Dispatches `name` with `args` on `app` and returns the text of its single reply, or
// "<no single reply>" when it answered none or more than one.
inline std::string answer_on(shell::testing::FakeApp& app, std::string_view name, std::string_view args = "{}") {
  shell::testing::RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  return recorded.replies->size() == 1 ? recorded.replies->at(0).text : "<no single reply>";
}

// Waits up to `limit` for the call's first reply: "ok: " or "error: " followed by the reply's
// text, or "no reply".
inline std::string outcome_of(shell::testing::RecordedCall& recorded,
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  if (!recorded.wait_for_reply(limit)) return "no reply";
  const shell::Reply& reply = recorded.replies->front();
  return (reply.kind == shell::Reply::Kind::Error ? "error: " : "ok: ") + reply.text;
}

// Dispatches `name` with `args` and answers its outcome_of.
inline std::string outcome_on(shell::testing::FakeApp& app, std::string_view name, std::string_view args = "{}",
                              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  shell::testing::RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  return outcome_of(recorded, limit);
}

}  // namespace zorvex::testing
