// Update download throughput over loopback TLS: the release file fetched by the update download
// (streamed to disk, hashed, flushed and renamed) against the same file fetched by the `curl`
// program from the same server into the same directory, in the same run. Compare the
// bytes_per_second columns (goal: the download at least 0.8 of curl). The download's counter
// rss_growth_mib is how far the peak resident memory rose during it: bounded, not the file's
// size. The size is ZORVEX_BENCH_SIZE in KiB (100 MiB in a full run).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "bench_size.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/test_http_server.h"
#include "discovery/test_reroute.h"
#include "platform/update_download.h"

namespace {

namespace dt = zorvex::discovery::testing;
namespace fs = std::filesystem;
using namespace zorvex::platform;

constexpr std::string_view kAsset = "Zorvex-0.1.34-Linux-x86_64";

// One server and one release file for the whole program.
struct Fixture {
  Fixture()
      : identity(dt::make_self_signed_identity({"github.com"})),
        file(static_cast<std::size_t>(zorvex::bench::bench_size(102400)) * 1024, '\0'),
        response(),
        server(
            [this](const dt::ReceivedRequest&, dt::Connection& connection) {
              connection.send(response);
            },
            identity) {
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 2654435761u) >> 24);
    response = dt::TestHttpServer::response(200, file, "Content-Type: application/octet-stream\r\n");
    fs::create_directories(directory);
    std::ofstream(authority) << identity.certificate_pem;
    release = {std::string(kAsset), "https://github.com/o/r/releases/download/v0.1.34/" + std::string(kAsset),
               zorvex::lower_hex(zorvex::sha256(file)), {0, 1, 34}, file.size()};
  }
  ~Fixture() { fs::remove_all(directory); }

  UpdateFeed feed() const {
    UpdateFeed feed;
    feed.repository_web = "https://github.com/o/r";
    feed.redirect_hosts = {"github.com"};
    feed.access = zorvex::discovery::TestReroute{server.port(), identity.certificate_pem}.access();
    feed.user_agent = "Zorvex/0.1.33";
    feed.total_timeout = kUpdateDownloadTimeout;
    return feed;
  }

  dt::TlsIdentity identity;
  std::string file;
  std::string response;
  fs::path directory = fs::temp_directory_path() / ("zorvex-update-bench-" + std::to_string(::getpid()));
  fs::path authority = directory / "ca.pem";
  CheckedRelease release;
  dt::TestHttpServer server;
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void BM_UpdateDownload(benchmark::State& state) {
  Fixture& f = fixture();
  const UpdateFeed feed = f.feed();
  double growth = 0;
  for (auto _ : state) {
    clear_update_directory(f.directory / "updates");
    fs::create_directories(f.directory / "updates");
    const double before = zorvex::bench::status_mib("VmRSS");
    zorvex::bench::reset_peak();
    const auto done = download_update(feed, f.release, f.directory / "updates", {});
    growth = std::max(growth, zorvex::bench::status_mib("VmHWM") - before);
    if (!done) state.SkipWithError(("download failed: " + done.error().code).c_str());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.file.size()));
  state.counters["rss_growth_mib"] = growth;
  state.counters["file_mib"] = static_cast<double>(f.file.size()) / 1048576.0;
}
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The `curl` program: TLS with the same certificate, the host pinned to the loopback server, the
// body written to a file beside the download's.
void BM_CurlProgram(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string target = (f.directory / "curl-copy").string();
  std::vector<std::string> arguments = {
      "curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--cacert", f.authority.string(),
      "--resolve", "github.com:" + std::to_string(f.server.port()) + ":127.0.0.1", "--output", target,
      "https://github.com:" + std::to_string(f.server.port()) + "/o/r/releases/download/v0.1.34/" + std::string(kAsset)};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t child = 0;
    if (::posix_spawnp(&child, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl cannot be started");
      break;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(target) != f.file.size()) {
      state.SkipWithError("curl failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.file.size()));
}
BENCHMARK(BM_CurlProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
