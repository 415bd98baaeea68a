// Test-only: what the account command tests share. A ready main database in a scratch
// directory, the user's local application data and configuration (where the vault and the
// protection key live) under it too, commands called through the real command table with every
// reply kept, and the search of every file under the scratch directory for a planted text.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::account_commands::testing {

// The body of an "ok: " outcome as JSON.
inline boost::json::value body_of(const std::string& outcome) {
  EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
  return outcome.rfind("ok: ", 0) == 0 ? boost::json::parse(outcome.substr(4)) : boost::json::value();
}

class AccountCommandTest : public ::testing::Test {
 protected:
  AccountCommandTest() {
    ::setenv("XDG_DATA_HOME", (scratch.path() / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    database::testing::MemoryArchiveLibrary library(scratch.path());
    auto ready = database::testing::prepare_database_in(scratch.path(), library);
    EXPECT_TRUE(ready.has_value());
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    state->storage_ready->store(true);
  }

  std::string call(std::string_view name, const std::string& args) {
    std::string outcome = zorvex::testing::outcome_on(app, name, args);
    replies.push_back(outcome);
    return outcome;
  }

  std::filesystem::path vault() const { return scratch.path() / "local" / "com.vyt.tv" / "device-account-vault"; }

  // Files under the scratch directory (database, backup, vault, key) holding `needle`.
  std::vector<std::string> files_containing(std::string_view needle) const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.path())) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(needle) != std::string::npos) found.push_back(entry.path().string());
    }
    return found;
  }

  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  database::testing::ScratchDirectory scratch;
  std::vector<std::string> replies;
};

}  // namespace zorvex::account_commands::testing
