// A disk that fills up under a gated write: the write fails with "sqlite-storage-full" and both
// the database and its backup stay intact. The disk is a 3 MiB tmpfs mounted in a child process
// of its own mount namespace; where mounting is not permitted the test is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "database/migrations.h"
#include "database/runners.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;

constexpr int kMountRefused = 77;

bool sound(const fs::path& path) {
  auto connection = Connection::open(path, Connection::Mode::ReadOnly);
  return connection && check_database_integrity(*connection).has_value();
}

// Returns 0 when every expectation held; otherwise says why on standard error.
int fill_until_full(const fs::path& directory) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", directory.c_str(), "tmpfs", 0, "size=3m") != 0) {
    return kMountRefused;
  }
  testing::MemoryArchiveLibrary library(directory);
  auto ready = testing::prepare_database_in(directory, library);
  if (!ready) {
    std::fprintf(stderr, "prepare: %s\n", ready.error().code.c_str());
    return 1;
  }
  const std::string filler(60'000, 'x');
  int committed = 0;
  Result<int> written = 0;
  for (; committed < 1000; ++committed) {
    written = run_gated_write<int>(*ready, {}, kBusySeconds, [&](Connection& c) -> Result<int> {
      auto inserted = execute_with_params(c, "INSERT INTO favorite VALUES(?1,?2)",
                                          {std::string_view(std::to_string(committed) + filler),
                                           std::int64_t{committed}});
      if (!inserted) return storage_failure(inserted.error());
      return 1;
    });
    if (!written) break;
  }
  if (written || written.error().code != "sqlite-storage-full") {
    std::fprintf(stderr, "fill ended with %s after %d writes\n",
                 written ? "success" : written.error().code.c_str(), committed);
    return 2;
  }
  if (!sound(ready->root.database()) || !sound(ready->root.backup())) {
    std::fprintf(stderr, "database or backup damaged\n");
    return 3;
  }
  auto connection = Connection::open(ready->root.database(), Connection::Mode::ReadOnly);
  auto stored = query_value<std::int64_t>(*connection, "SELECT count(*) FROM favorite");
  if (!stored || *stored != committed + 1) {  // the fixture's own favourite, plus each write
    std::fprintf(stderr, "%lld rows for %d committed writes\n",
                 static_cast<long long>(stored.value_or(-1)), committed);
    return 4;
  }
  return 0;
}

TEST(FullDisk, AFullFileSystemGivesStorageFullAndKeepsDatabaseAndBackup) {
  testing::ScratchDirectory directory;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(fill_until_full(directory.path()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kMountRefused) {
    GTEST_SKIP() << "mounting a tmpfs in a private mount namespace is not permitted here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's message above";
}

}  // namespace
}  // namespace zorvex::database
