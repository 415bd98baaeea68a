// The update commands through the command table (check, download, install), the release feed
// and the download hosts reached on a loopback HTTPS server through the program's own test
// reroute (VYT_TEST_UPDATE_PORT, VYT_TEST_UPDATE_CA, VYT_TEST_UPDATE_REPOSITORY), as the
// end-to-end tests reach them; and open_donation with a recording xdg-open on PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <thread>

#include "commands/frame/native_state.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "platform/update_owner.h"

namespace zorvex::platform_commands {
namespace {

namespace dt = discovery::testing;
using shell::testing::FakeApp;
using zorvex::testing::outcome_on;
using namespace std::chrono_literals;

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
      : identity_(dt::make_self_signed_identity({"api.github.com", "github.com", "objects.githubusercontent.com", "elsewhere.example"})),
        server_(
            [this](const dt::ReceivedRequest& request, dt::Connection& connection) {
              std::lock_guard lock(mutex_);
              if (request.target == "/repos/o/r/releases/latest") return void(connection.send(response_));
              if (files_) return files_(request, connection);
              connection.send(dt::TestHttpServer::response(404, ""));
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
  // The answers of every other path, when set; guarded by mutex_.
  std::function<void(const dt::ReceivedRequest&, dt::Connection&)> files_;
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

// The release of `file`, as the feed states it: its real size and digest.
std::string release_of(std::string_view file) {
  return R"({"tag_name":"v0.1.34","name":"Better","assets":[{"name":")" + std::string(kAsset) +
         R"(","size":)" + std::to_string(file.size()) + R"(,"digest":"sha256:)" + lower_hex(sha256(file)) +
         R"(","browser_download_url":")" + kDownload + "\"}]}";
}

// Check, download and install in the order the page calls them; the updates directory is under
// the per-user local data ($XDG_DATA_HOME).
class UpdateDownloadCommand : public UpdateCheckCommand {
 protected:
  UpdateDownloadCommand() {
    std::filesystem::remove_all(data_home_);
    ::setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
    reroute();
    std::lock_guard lock(mutex_);
    files_ = [this](const dt::ReceivedRequest& request, dt::Connection& connection) {
      if (request.target == "/file") return void(connection.send(dt::TestHttpServer::response(200, served_)));
      connection.send(dt::TestHttpServer::response(
          302, "", "Location: https://objects.githubusercontent.com/file\r\n"));
    };
  }
  ~UpdateDownloadCommand() override {
    ::unsetenv("XDG_DATA_HOME");
    std::filesystem::remove_all(data_home_);
  }
  // The feed answers the release of `file`; its address redirects to the object host, which
  // answers with `served`.
  void publish(const std::string& file, const std::string& served) {
    std::lock_guard lock(mutex_);
    response_ = dt::TestHttpServer::response(200, release_of(file));
    served_ = served;
  }
  std::vector<std::string> updates() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(updates_, ignored)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  std::filesystem::path data_home_ = ::testing::TempDir() + "update_data_" + std::to_string(::getpid());
  std::filesystem::path updates_ = data_home_ / "com.vyt.tv" / "updates";
  std::string served_;  // guarded by mutex_
};

TEST_F(UpdateDownloadCommand, ACheckedReleaseIsDownloadedWithProgressAndVerified) {
  const std::string file(300000, 'z');
  publish(file, file);
  EXPECT_EQ(outcome_on(app_, "update_download", R"({"version":"0.1.34"})"), "error: update-not-checked");
  ASSERT_TRUE(check(dt::TestHttpServer::response(200, release_of(file))).starts_with("ok: "));
  EXPECT_EQ(outcome_on(app_, "update_download", R"({"version":"0.1.35"})"), "error: update-not-checked");
  EXPECT_EQ(outcome_on(app_, "update_install", R"({"version":"0.1.34"})"), "error: update-not-downloaded");
  EXPECT_EQ(outcome_on(app_, "update_download", R"({"version":"0.1.34"})"),
            R"(ok: {"version":"0.1.34","bytes":300000,"verified":true})");
  EXPECT_EQ(updates(), std::vector<std::string>{std::string(kAsset)});
  const auto events = app_.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"update-progress", R"({"received":300000,"total":300000})"}));
  EXPECT_FALSE(owner_->busy.load());

  // This test program is not the installed program file: the install refuses before touching
  // its folder, but only after the downloaded file's digest was taken again.
  EXPECT_EQ(outcome_on(app_, "update_install", R"({"version":"0.1.33"})"), "error: update-not-downloaded");
  EXPECT_EQ(outcome_on(app_, "update_install", R"({"version":"0.1.34"})"), "error: update-development-build");
  std::ofstream(updates_ / kAsset, std::ios::binary | std::ios::in) << "tampered";
  EXPECT_EQ(outcome_on(app_, "update_install", R"({"version":"0.1.34"})"), "error: update-digest-mismatch");

  // A failed download forgets the earlier one and leaves nothing; the check stays for a retry.
  publish(file, file.substr(1) + "!");
  EXPECT_EQ(outcome_on(app_, "update_download", R"({"version":"0.1.34"})"), "error: update-digest-mismatch");
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(outcome_on(app_, "update_install", R"({"version":"0.1.34"})"), "error: update-not-downloaded");
  EXPECT_TRUE(checked().has_value());
}

// One download at a time; update_cancel or the close ends the running one, which leaves no file,
// and a cancel sent while none runs does not stop the next.
TEST_F(UpdateDownloadCommand, OneDownloadAtATimeAndCancel) {
  const std::string file(200000, 'q');
  publish(file, file);
  ASSERT_TRUE(check(dt::TestHttpServer::response(200, release_of(file))).starts_with("ok: "));
  EXPECT_EQ(outcome_on(app_, "update_cancel"), "ok: null");
  EXPECT_TRUE(outcome_on(app_, "update_download", R"({"version":"0.1.34"})").starts_with("ok: "));

  std::atomic<bool> stalled{false};
  app_.on_emit = [&](std::string_view, const std::string&) { stalled.store(true); };
  dt::TestHttpServer slow(
      [&](const dt::ReceivedRequest&, dt::Connection& connection) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + file.substr(0, 50000));
        connection.hold(3s);
      },
      identity_);
  ::setenv("VYT_TEST_UPDATE_PORT", std::to_string(slow.port()).c_str(), 1);
  shell::testing::RecordedCall first("main", "update_download", R"({"version":"0.1.34"})");
  dispatch_command(app_, first.call);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stalled.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stalled.load());
  EXPECT_EQ(outcome_on(app_, "update_download", R"({"version":"0.1.34"})"), "error: update-busy");
  EXPECT_EQ(outcome_on(app_, "update_cancel"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(first, 2s), "error: update-canceled");
  EXPECT_TRUE(updates().empty());
  EXPECT_FALSE(owner_->busy.load());

  // The application closing ends a running download the same way.
  stalled.store(false);
  shell::testing::RecordedCall closed("main", "update_download", R"({"version":"0.1.34"})");
  dispatch_command(app_, closed.call);
  const auto again = std::chrono::steady_clock::now() + 5s;
  while (!stalled.load() && std::chrono::steady_clock::now() < again) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stalled.load());
  app_.try_state<command_frame::NativeState>()->closing->store(true);
  EXPECT_EQ(zorvex::testing::outcome_of(closed, 2s), "error: update-canceled");
  EXPECT_TRUE(updates().empty());
}

// A stand-in xdg-open on PATH records the address it was asked to open and answers as told.
class DonationCommand : public ::testing::Test {
 protected:
  DonationCommand() {
    std::filesystem::create_directories(bin_);
    {
      std::ofstream launcher(bin_ / "xdg-open");
      launcher << "#!/bin/sh\necho \"$@\" >> " << record_.string() << "\nexit ${ZORVEX_TEST_OPEN_STATUS:-0}\n";
    }
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms(0755));
    ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
    app_.manage(state_);
  }
  ~DonationCommand() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("ZORVEX_TEST_OPEN_STATUS");
    std::filesystem::remove_all(bin_);
  }
  std::string opened() const {
    std::ifstream file(record_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::string path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::filesystem::path bin_ = ::testing::TempDir() + "donation_bin_" + std::to_string(::getpid());
  std::filesystem::path record_ = bin_ / "opened";
  FakeApp app_;
  std::shared_ptr<command_frame::NativeState> state_ = std::make_shared<command_frame::NativeState>();
};

TEST_F(DonationCommand, OnlyTheFourTargetsOpenTheirSettingsPage) {
  EXPECT_EQ(outcome_on(app_, "open_donation", R"({"target":"github"})"), R"(ok: {"opened":true,"target":"github"})");
  EXPECT_EQ(outcome_on(app_, "open_donation", R"({"target":"coffee"})"), R"(ok: {"opened":true,"target":"coffee"})");
  EXPECT_EQ(opened(), "https://github.com/sponsors\nhttps://www.buymeacoffee.com\n");
  for (const char* refused : {R"({"target":"GitHub"})", R"({"target":""})", R"({"target":"https://evil.example"})"}) {
    EXPECT_EQ(outcome_on(app_, "open_donation", refused), "error: donation-target-refused") << refused;
  }
  ::setenv("ZORVEX_TEST_OPEN_STATUS", "3", 1);  // no browser registered
  EXPECT_EQ(outcome_on(app_, "open_donation", R"({"target":"author"})"), "error: donation-browser-unavailable");
  ::unsetenv("ZORVEX_TEST_OPEN_STATUS");
  state_->closing->store(true);
  EXPECT_EQ(outcome_on(app_, "open_donation", R"({"target":"opencollective"})"), "error: application-closing");
  EXPECT_EQ(opened(), "https://github.com/sponsors\nhttps://www.buymeacoffee.com\nhttps://github.com\n");
}

}  // namespace
}  // namespace zorvex::platform_commands
