// The blocking bodies of storage start-up, retry and directory choice against real directories.
#include <gtest/gtest.h>

#include <fstream>

#include "commands/storage/storage_location_jobs.h"
#include "commands/storage/storage_startup_job.h"
#include "database/test_support.h"
#include "lib/native_state.h"

namespace zorvex::storage_commands {
namespace {

namespace fs = std::filesystem;
using database::StorageLocation;
using database::testing::ScratchDirectory;

struct Fixture {
  ScratchDirectory scratch;
  NativeState state;
  StorageRootState root;

  Fixture() {
    root.bookmarks = database::storage_bookmark_digest(scratch.path() / "app", "/opt/zorvex/zorvex");
    select(scratch.path() / "data");
  }
  void select(const fs::path& directory) {
    StorageLocation location;
    location.directory = directory;
    location.mode = "application-data";
    **root.selection.lock() = location;
  }
  database::CellContents cell() { return **state.storage->read_lock(); }
  LocationJobContext context() {
    return {state, root, state.storage_choice->generation.load()};
  }
};

TEST(StorageStartup, InstallsThePreparedDirectoryOrItsFailure) {
  Fixture ready;
  storage_startup_blocking(*ready.state.storage, ready.root, *ready.state.closing);
  ASSERT_TRUE(ready.cell().state.is_ready()) << ready.cell().state.failure;
  EXPECT_FALSE(ready.cell().startup_pending);
  EXPECT_TRUE(fs::exists(ready.scratch.path() / "data" / "zorv.sqlite3"));
  EXPECT_TRUE((**ready.root.selection.lock()).database_present);

  Fixture failed;
  std::ofstream(failed.scratch.path() / "file") << "x";
  failed.select(failed.scratch.path() / "file" / "data");  // cannot be created under a file
  storage_startup_blocking(*failed.state.storage, failed.root, *failed.state.closing);
  EXPECT_EQ(failed.cell().state.failure, "storage-directory-unavailable");

  Fixture closing;
  closing.state.closing->store(true);
  storage_startup_blocking(*closing.state.storage, closing.root, *closing.state.closing);
  EXPECT_EQ(closing.cell().state.failure, "storage-initializing");
  EXPECT_FALSE(fs::exists(closing.scratch.path() / "data"));
}

TEST(StorageRetry, PreparesAgainAfterTheCauseWasFixed) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  ASSERT_EQ(f.cell().state.failure, "storage-directory-unavailable");
  // Still broken: the new failure is stored under a new generation.
  const auto generation = f.cell().generation;
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "storage-directory-unavailable");
  EXPECT_GT(f.cell().generation, generation);
  fs::remove(f.scratch.path() / "data");
  EXPECT_EQ(retry_storage_blocking(f.context()).value(), "application-data");
  EXPECT_TRUE(f.cell().state.is_ready());
  // A retry on working storage re-verifies it and changes nothing.
  EXPECT_EQ(retry_storage_blocking(f.context()).value(), "application-data");
}

TEST(StorageRetry, RefusalsLeaveTheStateAlone) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  const auto stale = f.context();
  f.state.storage_choice->generation.fetch_add(1);
  EXPECT_EQ(retry_storage_blocking(stale).error().code, "storage-choice-canceled");
  f.state.storage_ready->store(true);
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "storage-healthy-switch-refused");
  f.state.closing->store(true);
  EXPECT_EQ(retry_storage_blocking(f.context()).error().code, "application-closing");
  EXPECT_EQ(f.cell().state.failure, "storage-directory-unavailable");
}

TEST(StorageChoice, SwitchesAFailedStorageAndRemembersTheChoice) {
  Fixture f;
  std::ofstream(f.scratch.path() / "data") << "in the way";
  storage_startup_blocking(*f.state.storage, f.root, *f.state.closing);
  const fs::path chosen = f.scratch.path() / "chosen" / "dir";
  EXPECT_EQ(choose_storage_directory_blocking(f.context(), "relative").error().code,
            "storage-choice-invalid-location");
  ASSERT_TRUE(choose_storage_directory_blocking(f.context(), chosen.string()).has_value());
  EXPECT_TRUE(f.cell().state.is_ready());
  EXPECT_EQ(f.cell().state.ready->data_mode, "explicit-directory");
  EXPECT_EQ((**f.root.selection.lock()).directory, chosen);
  // The saved choice is what the next start finds.
  const database::LaunchFacts facts{std::nullopt, "/opt/zorvex/zorvex"};
  const auto located = database::locate_data_directory(f.scratch.path() / "app", f.root.bookmarks, facts);
  EXPECT_EQ(located.value().directory, chosen);
  // Working storage is never switched, and the saved choice stays.
  const fs::path other = f.scratch.path() / "other";
  EXPECT_EQ(choose_storage_directory_blocking(f.context(), other.string()).error().code,
            "storage-healthy-switch-refused");
  EXPECT_EQ(database::locate_data_directory(f.scratch.path() / "app", f.root.bookmarks, facts)->directory,
            chosen);
}

}  // namespace
}  // namespace zorvex::storage_commands
