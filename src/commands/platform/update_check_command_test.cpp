// update_check through the command table, the release feed reached on a loopback HTTPS server
// through the program's own test reroute (VYT_TEST_UPDATE_PORT, VYT_TEST_UPDATE_CA,
// VYT_TEST_UPDATE_REPOSITORY), as the end-to-end tests reach it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "commands/frame/native_state.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "platform/update_owner.h"

namespace zorvex::platform_commands {
namespace {

namespace dt = discovery::testing;
using shell::testing::FakeApp;
using zorvex::testing::outcome_on;

constexpr std::string_view kAsset = "Zorvex-0.1.34-Linux-x86_64";
const std::string kDownload = "https://github.com/o/r/releases/download/v0.1.34/" + std::string(kAsset);

std::string release(std::string_view tag, std::string_view asset_extra = R"(,"browser_download_url":")") {
  return R"({"tag_name":")" + std::string(tag) + R"(","name":"Better","html_url":"https://github.com/o/r/releases/tag/)" +
         std::string(tag) + R"(","assets":[{"name":")" + std::string(kAsset) + R"(","size":1234,"digest":"sha256:)" +
         std::string(64, 'C') + "\"" + std::string(asset_extra) +
         (asset_extra.empty() ? "" : kDownload + "\"") + "}]}";
}

class UpdateCheckCommand : public ::testing::Test {
 protected:
  UpdateCheckCommand()
      : identity_(dt::make_self_signed_identity({"api.github.com", "github.com", "elsewhere.example"})),
        server_(
            [this](const dt::ReceivedRequest& request, dt::Connection& connection) {
              std::lock_guard lock(mutex_);
              connection.send(request.target == "/repos/o/r/releases/latest" ? response_
                                                                               : dt::TestHttpServer::response(404, ""));
            },
            identity_) {
    app_.manage(std::make_shared<command_frame::NativeState>());
    app_.manage(owner_);
    std::ofstream(authority_) << identity_.certificate_pem;
  }
  ~UpdateCheckCommand() override {
    for (const char* name : {"VYT_TEST_UPDATE_PORT", "VYT_TEST_UPDATE_CA", "VYT_TEST_UPDATE_REPOSITORY"}) {
      ::unsetenv(name);
    }
    std::filesystem::remove(authority_);
  }

  void reroute() {
    ::setenv("VYT_TEST_UPDATE_PORT", std::to_string(server_.port()).c_str(), 1);
    ::setenv("VYT_TEST_UPDATE_CA", authority_.c_str(), 1);
    ::setenv("VYT_TEST_UPDATE_REPOSITORY", "o/r", 1);
  }
  std::string check(std::string response) {
    {
      std::lock_guard lock(mutex_);
      response_ = std::move(response);
    }
    return outcome_on(app_, "update_check");
  }
  std::optional<platform::CheckedRelease> checked() { return **owner_->checked.lock(); }

  FakeApp app_;
  std::shared_ptr<platform::UpdateOwner> owner_ = std::make_shared<platform::UpdateOwner>();
  dt::TlsIdentity identity_;
  // One file per test process: ctest runs the tests of this fixture side by side.
  std::string authority_ = ::testing::TempDir() + "update_check_ca_" + std::to_string(::getpid()) + ".pem";
  std::mutex mutex_;
  std::string response_;  // guarded by mutex_
  dt::TestHttpServer server_;
};

// This build names no repository: the check answers at once, without a request.
TEST_F(UpdateCheckCommand, WithoutARepositoryTheFeedIsUnavailable) {
  EXPECT_EQ(check(dt::TestHttpServer::response(200, release("v0.1.34"))), "error: update-unavailable");
  ::setenv("VYT_TEST_UPDATE_PORT", std::to_string(server_.port()).c_str(), 1);
  EXPECT_EQ(check(dt::TestHttpServer::response(200, release("v0.1.34"))), "error: update-unavailable");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateCheckCommand, ANewerReleaseIsKeptForTheDownloadUntilTheNextCheck) {
  reroute();
  EXPECT_EQ(check(dt::TestHttpServer::response(200, release("v0.1.34"))),
            R"(ok: {"installed":"0.1.33","latest":{"version":"0.1.34","title":"Better","notes":"","published":null,)"
            R"("releasePage":"https://github.com/o/r/releases/tag/v0.1.34","bytes":1234},"newer":true})");
  ASSERT_TRUE(checked().has_value());
  EXPECT_EQ(checked()->download_url, kDownload);
  EXPECT_EQ(checked()->sha256, std::string(64, 'c'));
  EXPECT_EQ(checked()->size, 1234u);

  // Failed checks leave the earlier result; each code is the check's own.
  const std::pair<std::string, std::string> failures[] = {
      {dt::TestHttpServer::response(200, release("v0.1.34", "")), "error: update-release-invalid"},
      {dt::TestHttpServer::response(200, std::string(1048577, ' ')), "error: update-release-invalid"},
      {dt::TestHttpServer::response(302, "", "Location: https://elsewhere.example/feed\r\n"), "error: update-unavailable"},
      {dt::TestHttpServer::response(301, "", "Location: http://api.github.com/feed\r\n"), "error: update-unavailable"},
      {dt::TestHttpServer::response(200, release("v0.1.35")), "error: update-asset-missing"},
      {dt::TestHttpServer::response(429, ""), "error: update-rate-limited"},
      {dt::TestHttpServer::response(404, ""), "error: update-no-release"},
  };
  for (const auto& [response, expected] : failures) EXPECT_EQ(check(response), expected) << response.substr(0, 60);
  EXPECT_TRUE(checked().has_value());
  for (const auto& request : server_.requests()) EXPECT_EQ(request.headers.at("host"), "api.github.com");

  // A release that is not newer forgets the earlier one.
  EXPECT_EQ(check(dt::TestHttpServer::response(200, release("0.1.33"))),
            R"(ok: {"installed":"0.1.33","latest":{"version":"0.1.33","title":"Better","notes":"","published":null,)"
            R"("releasePage":"https://github.com/o/r/releases/tag/0.1.33","bytes":0},"newer":false})");
  EXPECT_FALSE(checked().has_value());
}

TEST_F(UpdateCheckCommand, AClosingApplicationChecksNothing) {
  reroute();
  app_.try_state<command_frame::NativeState>()->closing->store(true);
  EXPECT_EQ(check(dt::TestHttpServer::response(200, release("v0.1.34"))), "error: application-closing");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace zorvex::platform_commands
