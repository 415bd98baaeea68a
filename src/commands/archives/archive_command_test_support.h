// Test-only: the application of an archive command test on a ready data directory with the real
// archive library beside it, the route of the archive clients to a loopback server, and the
// library's primary file read whole to show it untouched.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "shell/fake_app.h"

namespace zorvex::archive_commands::testing {

// `state` managed by `app` with its storage ready on `data_directory`; `library` set to the handle.
inline void make_ready_archive_app(shell::testing::FakeApp& app, const std::shared_ptr<command_frame::NativeState>& state,
                                   const std::filesystem::path& data_directory,
                                   archives::ArchiveLibraryHandle& library) {
  app.manage(state);
  app.manage(std::make_shared<command_frame::StorageRootState>());
  auto ready = archives::testing::prepare_database_in(data_directory);
  ASSERT_TRUE(ready.has_value()) << ready.error().code;
  (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
  state->storage_ready->store(true);
  auto handle = archives::testing::library_handle(data_directory);
  ASSERT_TRUE(handle.has_value()) << handle.error().code;
  library = *handle;
}

// Sends the archive clients' connections to a loopback server through the test-only reroute hook,
// trusting the server's certificate (written to `authority`), until dropped.
class ArchiveLoopbackRoute {
 public:
  ArchiveLoopbackRoute(std::uint16_t port, const std::string& certificate_pem, const std::filesystem::path& authority) {
    std::ofstream(authority) << certificate_pem;
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(port).c_str(), 1);
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", authority.c_str(), 1);
  }
  ~ArchiveLoopbackRoute() {
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  }
  ArchiveLoopbackRoute(const ArchiveLoopbackRoute&) = delete;
  ArchiveLoopbackRoute& operator=(const ArchiveLoopbackRoute&) = delete;
};

inline std::string library_primary_bytes(const std::filesystem::path& data_directory) {
  return archives::testing::bytes_of(data_directory / archives::kArchiveLibraryDirectory /
                                     archives::kArchiveDatabaseName);
}

}  // namespace zorvex::archive_commands::testing
