// The guide command tests' application: the real command table over a ready database in a
// scratch directory, with the guide owner managed.
#pragma once

#include <cstdlib>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "catalog/catalog_projection.h"

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/connections.h"
#include "database/test_support.h"
#include "guide/guide_replacement.h"
#include "guide/guide_test_support.h"
#include "guide/native_guide/native_guides.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::guide_commands::testing {

// Polls `done` every millisecond for up to `limit`.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class GuideCommandTest : public ::testing::Test {
 protected:
  GuideCommandTest() {
    // The reviewed crosswalk download goes to a closed loopback port, never to the internet.
    ::setenv("VYT_TEST_CROSSWALK_PORT", "1", 1);
    app.manage(state);
    app.manage(guides);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    database::testing::MemoryArchiveLibrary library(scratch.path());
    auto ready = database::testing::prepare_database_in(scratch.path(), library);
    EXPECT_TRUE(ready.has_value());
    sql("DELETE FROM guide_source; DELETE FROM guide_mapping;");  // the ready database's sample
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    state->storage_ready->store(true);
  }

  // On a connection of the engine, so the schema's cascades run.
  void sql(std::string_view statements) {
    auto connection = database::open_main_database(scratch.database(), false, 5);
    ASSERT_TRUE(connection.has_value());
    database::testing::exec(*connection, statements);
  }
  std::int64_t number(const std::string& query) {
    auto connection = database::testing::open_raw(scratch.database());
    return database::testing::count_of(connection, query);
  }
  // The catalog projection rebuilt, then `source`'s channels and programmes replaced as an
  // import does (the source's revision rises by one).
  void store_guide(std::string_view source, std::int64_t revision, const std::vector<guide::ParsedChannel>& channels,
                   const std::vector<guide::ParsedProgram>& programs, std::int64_t now_ms) {
    auto connection = database::open_main_database(scratch.database(), false, 5);
    ASSERT_TRUE(connection.has_value());
    ASSERT_EQ(guide::rebuild_projection(*connection), "ok");
    database::testing::exec(*connection, "BEGIN IMMEDIATE");
    const std::atomic<bool> go{false};
    ASSERT_TRUE(guide::replace_guide_source_data(*connection, source, revision, channels, programs, now_ms, go)
                    .has_value());
    database::testing::exec(*connection, "COMMIT");
  }
  // "ok: <reply>" or "error: <code>".
  std::string call(std::string_view name, const std::string& args) {
    return zorvex::testing::outcome_on(app, name, args);
  }

  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<guide::NativeGuides> guides = guide::new_native_guides();
  database::testing::ScratchDirectory scratch;
};

}  // namespace zorvex::guide_commands::testing
