// The application of the scan command tests: a FakeApp with the native state and a storage root,
// whose ready database holds the source the sample checkpoints were reviewed from, at catalog
// revision 0.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands::testing {

struct ScanApp {
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();

  ScanApp() {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
  }

  void make_ready(bool allow_http = false) {
    auto ready = archives::testing::prepare_database_in(scratch.path());
    ASSERT_TRUE(ready.has_value()) << ready.error().code;
    auto connection = database::testing::open_raw(scratch.database());
    database::testing::exec(connection,
                            "UPDATE metadata SET preferences_present=1,catalog_revision=0;"
                            "INSERT OR IGNORE INTO preference(singleton,volume,muted,panel_width) VALUES(1,1,0,300);"
                            "INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
                            "VALUES('src-1','Lists','https://lists.example/tv.m3u','url'," +
                                std::string(allow_http ? "1" : "0") + ",0)");
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    state->storage_ready->store(true);
  }
};

}  // namespace zorvex::scan_commands::testing
