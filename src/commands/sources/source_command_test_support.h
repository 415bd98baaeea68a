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
#include <utility>

#include <boost/json/parse.hpp>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/json/writer.h"
#include "lib/command_table.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"
#include "sources/snapshot_test_support.h"

namespace zorvex::source_commands::testing {

// `Storage` is the database fixture (the cleanup tests bring their own).
template <class Storage = sources::testing::SnapshotFixture>
struct BasicCommandFixture {
  Storage storage;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::atomic<bool> not_closing{false};

  template <class... Args>
  explicit BasicCommandFixture(Args&&... args) : storage(std::forward<Args>(args)...) {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    EXPECT_TRUE(database::install_storage_state(*state->storage, 1, database::StorageState::with(storage.storage()),
                                                not_closing));
    state->storage_ready->store(true);
  }
  // A dispatched call; its reply is awaited with `reply`.
  std::unique_ptr<shell::testing::RecordedCall> start(std::string_view name, const boost::json::value& request,
                                                      std::string_view request_id = "r") {
    const boost::json::value args = boost::json::object{{"request", request}, {"requestId", request_id}};
    auto recorded = std::make_unique<shell::testing::RecordedCall>("main", std::string(name),
                                                                   zorvex::json::json_value_to_text(args));
    dispatch_command(app, recorded->call);
    return recorded;
  }
  static std::string reply(shell::testing::RecordedCall& recorded) {
    using namespace std::chrono_literals;
    if (!recorded.wait_for_reply(60s)) return "no reply";
    return recorded.replies->front().text;
  }
  // The reply text: the result's JSON or the error code.
  std::string call(std::string_view name, const boost::json::value& request, std::string_view request_id = "r") {
    return reply(*start(name, request, request_id));
  }
  boost::json::value value(std::string_view name, const boost::json::value& request) {
    const std::string reply = call(name, request);
    auto parsed = boost::json::parse(reply);
    EXPECT_TRUE(parsed.is_object()) << name << ": " << reply;
    return parsed;
  }
};

using CommandFixture = BasicCommandFixture<>;

}  // namespace zorvex::source_commands::testing
