// Nearby download throughput: the program file served by a real nearby share (its listener, serve
// loop and HTTP handler) against Debian's lighttpd serving the same file on the same link, both
// downloaded with libcurl in the same run; "ratio" is nearby over lighttpd (goal: at least 0.8).
// The share answers only private peers, so the program first moves into a network namespace of its
// own (it must run as root) with a veth pair whose one end is 10.231.0.1; nothing leaves that namespace.
// The file is ZORVEX_BENCH_SIZE KiB (full size: 262144, 256 MiB).
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_size.h"
#include "sharing/nearby_download/nearby_share.h"
#include "shell/runtime.h"

extern char** environ;

namespace {

namespace nearby = zorvex::sharing::nearby_download;
constexpr const char* kAddress = "10.231.0.1";
constexpr int kStaticPort = 18231;

void enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) throw std::runtime_error("unshare(CLONE_NEWNET) failed: run as root");
  for (const char* command : {"ip link set lo up", "ip link add zb0 type veth peer name zb1", "ip addr add 10.231.0.1/24 dev zb0", "ip link set zb1 up",
                              "ip link set zb0 up"}) {
    if (std::system(command) != 0) throw std::runtime_error(std::string("failed: ") + command);
  }
}

std::size_t discard(char*, std::size_t size, std::size_t count, void* total) {
  *static_cast<std::uint64_t*>(total) += size * count;
  return size * count;
}

// Downloads `url` once; the bytes received.
std::uint64_t download(CURL* curl, const std::string& url) {
  std::uint64_t received = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (curl_easy_perform(curl) != CURLE_OK) throw std::runtime_error("download failed: " + url);
  return received;
}

struct Fixture {
  std::filesystem::path directory = std::filesystem::temp_directory_path() / ("nearby_bench_" + std::to_string(getpid()));
  std::uint64_t size = 0;
  pid_t lighttpd = 0;
  zorvex::shell::Runtime runtime;
  std::shared_ptr<nearby::NearbyOwner> owner = std::make_shared<nearby::NearbyOwner>();
  std::string nearby_url;
  std::string static_url;

  Fixture() {
    std::filesystem::create_directories(directory);
    size = static_cast<std::uint64_t>(zorvex::bench::bench_size(262144)) * 1024;
    {
      std::ofstream out(directory / "zorvex", std::ios::binary);
      std::mt19937_64 random(7);
      std::vector<std::uint64_t> block(8192);
      for (std::uint64_t written = 0; written < size; written += block.size() * 8) {
        for (auto& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size() * 8, size - written)));
      }
    }
    std::ofstream(directory / "lighttpd.conf") << "server.document-root = \"" << directory.string() << "\"\n"
                                               << "server.bind = \"" << kAddress << "\"\nserver.port = " << kStaticPort
                                               << "\nmimetype.assign = ( \"\" => \"application/octet-stream\" )\n"
                                               << "server.errorlog = \"" << (directory / "error.log").string() << "\"\n";
    std::string conf = (directory / "lighttpd.conf").string();
    std::vector<char*> argv{const_cast<char*>("lighttpd"), const_cast<char*>("-D"), const_cast<char*>("-f"), conf.data(),
                            nullptr};
    if (posix_spawnp(&lighttpd, "lighttpd", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("lighttpd could not start (Debian package lighttpd)");
    }
    auto file = std::make_shared<const nearby::ServedFile>(nearby::desktop_served_file(directory / "zorvex", std::string(64, '0'), size));
    auto opened = nearby::open_nearby_share({.runtime = runtime, .owner = owner, .file = file,
                                             .closing = std::make_shared<std::atomic<bool>>(false), .changed = {}});
    if (!opened || !opened->url) throw std::runtime_error("the nearby share did not open");
    nearby_url = *opened->url + "/zorvex";
    static_url = "http://" + std::string(kAddress) + ":" + std::to_string(kStaticPort) + "/zorvex";
    // lighttpd takes a moment to listen.
    CURL* probe = curl_easy_init();
    for (int i = 0; i < 100; ++i) {
      curl_easy_setopt(probe, CURLOPT_URL, static_url.c_str());
      curl_easy_setopt(probe, CURLOPT_NOBODY, 1L);
      if (curl_easy_perform(probe) == CURLE_OK) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    curl_easy_cleanup(probe);
  }

  ~Fixture() {
    nearby::stop_nearby_share(*owner);
    if (lighttpd > 0) {
      kill(lighttpd, SIGTERM);
      int ignored = 0;
      waitpid(lighttpd, &ignored, 0);
    }
    runtime.stop();
    std::filesystem::remove_all(directory);
  }
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

// Each iteration downloads the file once from each server, in turn, so both see the same
// machine load; the manual time is the nearby share's.
void BM_NearbyAgainstLighttpd(benchmark::State& state) {
  auto& f = fixture();
  CURL* curl = curl_easy_init();
  double nearby_seconds = 0;
  double static_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (download(curl, f.static_url) != f.size) state.SkipWithError("lighttpd sent a different size");
    static_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    if (download(curl, f.nearby_url) != f.size) state.SkipWithError("the nearby share sent a different size");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    nearby_seconds += took;
    state.SetIterationTime(took);
  }
  curl_easy_cleanup(curl);
  const double megabytes = static_cast<double>(f.size) * static_cast<double>(state.iterations()) / 1048576.0;
  state.counters["nearby_MiBps"] = megabytes / nearby_seconds;
  state.counters["lighttpd_MiBps"] = megabytes / static_seconds;
  state.counters["ratio"] = static_seconds / nearby_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(f.size) * state.iterations());
}
BENCHMARK(BM_NearbyAgainstLighttpd)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  enter_private_network();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
