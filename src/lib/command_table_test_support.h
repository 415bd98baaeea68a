// The command tests of every area drive their handlers through the real command table; this is
// the one way they call a command that answers at once.
#pragma once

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

}  // namespace zorvex::testing
