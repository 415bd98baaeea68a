// The fixture of the source command tests: a ready main database whose catalog holds one source,
// installed as the storage of a fake application, and the command called through the real
// command table.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/json/writer.h"
#include "lib/command_table.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::sources::testing {

struct CommandFixture {
  source_snapshots::testing::SnapshotFixture storage;
  shell::testing::FakeApp app;
  std::shared_ptr<NativeState> state = std::make_shared<NativeState>();
  std::atomic<bool> not_closing{false};

  CommandFixture() {
    app.manage(state);
    app.manage(std::make_shared<storage_commands::StorageRootState>());
    EXPECT_TRUE(database::install_storage_state(*state->storage, 1, database::StorageState::with(storage.storage()),
                                                not_closing));
    state->storage_ready->store(true);
  }
  // The reply text: the result's JSON or the error code.
  std::string call(std::string_view name, const boost::json::value& request, std::string_view request_id = "r") {
    using namespace std::chrono_literals;
    const boost::json::value args = boost::json::object{{"request", request}, {"requestId", request_id}};
    shell::testing::RecordedCall recorded("main", std::string(name), zorvex::json::json_value_to_text(args));
    dispatch_command(app, recorded.call);
    if (!recorded.wait_for_reply(60s)) return "no reply";
    return recorded.replies->front().text;
  }
  boost::json::value value(std::string_view name, const boost::json::value& request) {
    const std::string reply = call(name, request);
    auto parsed = boost::json::parse(reply);
    EXPECT_TRUE(parsed.is_object()) << name << ": " << reply;
    return parsed;
  }
};

}  // namespace zorvex::sources::testing
