// Test-only: the application of an archive command test on a ready data directory with the real
// archive library beside it, the library's primary file read whole to show it untouched, the
// route of the archive clients to a loopback server, and the fixture of the commands that reach
// the archive's services on a loopback server.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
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

// A command test against a loopback HTTPS server that plays the hosts named, reached through the
// test-only reroute hook, on a ready data directory with its archive library. Each request goes
// to `serve`.
class ArchiveLoopbackCommandTest : public ::testing::Test {
 protected:
  explicit ArchiveLoopbackCommandTest(const std::vector<std::string>& hosts)
      : identity_(discovery::testing::make_self_signed_identity(hosts)),
        server_([this](const discovery::testing::ReceivedRequest& request,
                       discovery::testing::Connection& connection) { serve(request, connection); },
                identity_) {}

  virtual void serve(const discovery::testing::ReceivedRequest& request, discovery::testing::Connection& connection) = 0;

  void SetUp() override {
    make_ready_archive_app(app, state, scratch.path(), library);
    if (HasFatalFailure()) return;
    route_.emplace(server_.port(), identity_.certificate_pem, scratch.path() / "archive-ca.pem");
  }
  void TearDown() override { route_.reset(); }

  std::string call(const std::string& name, const std::string& arguments) {
    return zorvex::testing::outcome_on(app, name, arguments);
  }
  // The reply of a call that must succeed.
  static boost::json::value body(const std::string& outcome) {
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
    return outcome.rfind("ok: ", 0) == 0 ? boost::json::parse(outcome.substr(4)) : boost::json::value();
  }
  std::string revision() { return std::to_string(archives::testing::catalog_revision(library)); }
  std::string primary() { return library_primary_bytes(scratch.path()); }

  discovery::testing::TlsIdentity identity_;
  discovery::testing::TestHttpServer server_;
  database::testing::ScratchDirectory scratch;
  std::optional<ArchiveLoopbackRoute> route_;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
};

// An archive playback start's "started" reply: its session generation, and the proxy's port and
// media path with the head of a request for it; none when the reply has another shape.
struct StartedPlayback {
  std::string generation;
  std::uint16_t port = 0;
  std::string path;
  std::string head() const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
};

// A fresh request id per call, as the page sends: an id is released only after its reply, so a
// reused one can still be held when the next call arrives.
inline std::string fresh_request_id(const std::string& prefix) {
  static int calls = 0;
  return prefix + "-" + std::to_string(++calls);
}

inline std::optional<StartedPlayback> read_started_playback(const std::string& reply) {
  static const std::regex shape(
      R"re(ok: \{"kind":"started","schemaVersion":1,"sessionGeneration":"(\d+)","mediaUrl":"http://127\.0\.0\.1:(\d+)(/archive/[0-9a-f]{64}/[0-9a-f]{64}\.mp4)","mimeType":"video/mp4","leaseMs":60000,"cleanupPending":false\})re");
  std::smatch parts;
  if (!std::regex_match(reply, parts, shape)) return std::nullopt;
  return StartedPlayback{parts[1], static_cast<std::uint16_t>(std::stoi(parts[2])), parts[3]};
}

}  // namespace zorvex::archive_commands::testing
