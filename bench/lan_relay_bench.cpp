// The LAN share server's relay under load: a 20 Mbit/s HLS channel (three 2-second segments of
// 5,000,000 bytes of transport stream each) fetched by 8 paired viewers at once over TLS, against
// the same segments fetched by 8 clients at once straight from the upstream, with the HTTP client
// the relay uses upstream, in the same run. The
// upstream is an independent server in its own process (Python's http.server over the channel's
// files on loopback), which the relay reaches as a public host through the test route, so the
// resident memory measured is the share server's (and its clients', which keep no body).
//
// Reported: bytes_per_second of each (the relay's ratio to the direct fetch is the goal, at least
// 0.8), realtime_factor (how many times faster than the channel plays each of the 8 got its
// segments: at least 1 for a viewer to keep up), and for the relay rss_mib and peak_rss_mib (VmRSS after the run, VmHWM during
// it: the server streams, so neither grows with the segment size beyond its pieces).
//
// Size: ZORVEX_BENCH_SIZE transport stream packets per segment (bench_size.h), else 26,596.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_memory.h"
#include "bench_size.h"
#include "discovery/test_http_server.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_sharing.h"
#include "sharing/lan/relay_fetch.h"

namespace {

using namespace zorvex;
using namespace zorvex::sharing::lan;
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

constexpr int kViewers = 8;
constexpr int kSegments = 3;
constexpr double kChannelBitsPerSecond = 20e6;

std::size_t segment_packets() { return static_cast<std::size_t>(bench::bench_size(26596)); }

// The body after the head of a reply read to its close; counts it without keeping it.
struct Fetched {
  int status = 0;
  std::size_t body_bytes = 0;
  std::string text;  // the whole reply, only when kept
};

template <class Stream>
Fetched read_reply(Stream& stream, bool keep) {
  Fetched fetched;
  std::string head;
  std::array<char, 65536> buffer{};
  boost::system::error_code error;
  bool in_body = false;
  while (true) {
    const auto got = stream.read_some(asio::buffer(buffer), error);
    if (keep) fetched.text.append(buffer.data(), got);
    if (in_body) {
      fetched.body_bytes += got;
    } else {
      head.append(buffer.data(), got);
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        in_body = true;
        fetched.body_bytes = head.size() - end - 4;
        fetched.status = head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
      }
    }
    if (error) break;
  }
  return fetched;
}

class RelayRun {
 public:
  RelayRun() {
    make_identity();
    const auto segment = discovery::testing::ts_packets(segment_packets(), false);
    segment_bytes_ = segment.size();
    std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
    for (int i = 0; i < kSegments; ++i) {
      playlist += "#EXTINF:2.0,\nseg" + std::to_string(i) + ".ts\n";
      std::ofstream(dir_ / "live" / ("seg" + std::to_string(i) + ".ts"), std::ios::binary) << segment;
    }
    std::ofstream(dir_ / "live" / "index.m3u8", std::ios::binary) << playlist;
    start_upstream();
    using discovery::testing::ip;
    manager_->upstream_network = discovery::NetworkAccess{
        .resolver = std::make_shared<discovery::testing::TableResolver>(
            std::map<std::string, std::vector<discovery::IpAddress>>{{"stream.test", {ip("93.184.216.34")}}}),
        .route = discovery::testing::loopback_route(upstream_port_)};
    LanStartArguments arguments{"127.0.0.1", 0, (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), true, {}};
    auto started = run(start_lan_server(manager_, arguments,
                                        LanExecutors{io_.get_executor(), blocking_.get_executor(), network_.get_executor()}, {}));
    if (!started) throw std::runtime_error("start: " + started.error().code);
    origin_ = started->address;
    port_ = static_cast<std::uint16_t>(std::stoi(origin_.substr(origin_.rfind(':') + 1)));
    std::string code = started->pairing_secret;
    for (int i = 0; i < kViewers; ++i) {
      if (i > 0) code = *run(lan_invite(manager_, std::nullopt));
      cookies_.push_back(pair(code));
    }
    auto published = run(lan_publish(manager_, "http://stream.test/live/index.m3u8", std::nullopt));
    if (!published) throw std::runtime_error("publish: " + published.error().code);
    media_path_ = "/media/" + std::to_string(published->revision) + "/" + published->media_id;
  }
  ~RelayRun() {
    run(stop_lan_server(manager_));
    io_.join();
    blocking_.join();
    network_.join();
    if (upstream_pid_ > 0) {
      ::kill(upstream_pid_, SIGTERM);
      ::waitpid(upstream_pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  std::size_t segment_bytes() const { return segment_bytes_; }

  // One viewer's round: a state poll, the playlist, then every segment it names, in order.
  std::size_t relay_round(int viewer) {
    const auto& cookie = cookies_[static_cast<std::size_t>(viewer)];
    const std::string as_viewer = "Cookie: vyt_viewer=" + cookie + "\r\n";
    const std::string body = R"({"paused":false})";
    tls_exchange("POST /state HTTP/1.1\r\nOrigin: " + origin_ + "\r\n" + as_viewer +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                 true);
    const auto playlist = tls_exchange("GET " + media_path_ + " HTTP/1.1\r\n" + as_viewer + "\r\n", true);
    std::size_t bytes = 0;
    static const std::regex segment_path("/media/\\d+/[0-9a-f]{64}");
    for (std::sregex_iterator it(playlist.text.begin(), playlist.text.end(), segment_path), end; it != end; ++it) {
      const auto segment = tls_exchange("GET " + it->str() + " HTTP/1.1\r\n" + as_viewer + "\r\n", false);
      if (segment.status == 200) bytes += segment.body_bytes;
    }
    return bytes;
  }

  // The same segments straight from the upstream, with the HTTP client the relay itself uses
  // upstream (read piece by piece, nothing kept).
  std::size_t direct_round() const {
    std::size_t bytes = 0;
    for (int i = 0; i < kSegments; ++i) {
      auto client = std::make_shared<const discovery::HttpClient>(make_relay_client(true, false, manager_->upstream_network));
      const auto url = discovery::parse_url("http://stream.test/live/seg" + std::to_string(i) + ".ts");
      auto response = fetch_relay_response(client, *url, std::nullopt, std::chrono::steady_clock::now() + kRelayFetchBudget, {});
      if (!response || response->status != 200) continue;
      while (true) {
        auto piece = read_relay_body(*response, {});
        if (!piece || !*piece) break;
        bytes += (*piece)->size();
      }
    }
    return bytes;
  }

 private:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  // python3 -m http.server on a free loopback port, serving the channel under "/live/".
  void start_upstream() {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    upstream_pid_ = ::fork();
    if (upstream_pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDERR_FILENO);  // its request log
      ::close(out[0]);
      ::close(out[1]);
      const std::string root = dir_.string();
      ::execl("/usr/bin/python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root.c_str(),
              "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::smatch match;
    if (!std::regex_search(line, match, std::regex(" port (\\d+)"))) throw std::runtime_error("upstream did not start: " + line);
    upstream_port_ = static_cast<std::uint16_t>(std::stoi(match[1].str()));
  }

  void make_identity() {
    dir_ = fs::temp_directory_path() / ("lan-relay-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "live");
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                                (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() +
                                " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }

  Fetched tls_exchange(const std::string& request, bool keep) const {
    asio::io_context client;
    ssl::context tls(ssl::context::tls_client);
    tls.load_verify_file((dir_ / "cert.pem").string());
    tls.set_verify_mode(ssl::verify_peer);
    ssl::stream<tcp::socket> stream(client, tls);
    stream.lowest_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    stream.handshake(ssl::stream_base::client);
    asio::write(stream, asio::buffer(request));
    return read_reply(stream, keep);
  }

  std::string pair(const std::string& code) {
    const std::string body = R"({"secret":")" + code + R"("})";
    const auto reply = tls_exchange("POST /pair HTTP/1.1\r\nOrigin: " + origin_ + "\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body,
                                    true);
    std::smatch match;
    if (!std::regex_search(reply.text, match, std::regex("vyt_viewer=([0-9a-f]{64})"))) {
      throw std::runtime_error("pairing failed");
    }
    return match[1].str();
  }

  // The application's own pool sizes.
  asio::thread_pool io_{2};
  asio::thread_pool blocking_{4};
  asio::thread_pool network_{28};
  std::shared_ptr<LanManager> manager_ = std::make_shared<LanManager>();
  pid_t upstream_pid_ = -1;
  std::uint16_t upstream_port_ = 0;
  fs::path dir_;
  std::string origin_;
  std::uint16_t port_ = 0;
  std::string media_path_;
  std::vector<std::string> cookies_;
  std::size_t segment_bytes_ = 0;
};

RelayRun& relay() {
  static RelayRun run;
  return run;
}

// 8 workers at once, each running `round(worker)`; the bytes all of them received.
template <class Round>
std::size_t eight_at_once(Round round) {
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kViewers; ++i) workers.emplace_back([&, i] { total += round(i); });
  for (auto& worker : workers) worker.join();
  return total.load();
}

void report(benchmark::State& state, std::size_t bytes, std::size_t expected) {
  if (bytes != expected) state.SkipWithError("a fetch came back short");
  // The seconds of channel each viewer (or client) received per round, at the channel's rate.
  const double seconds_of_channel =
      kSegments * static_cast<double>(relay().segment_bytes()) * 8.0 / kChannelBitsPerSecond;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["realtime_factor"] =
      benchmark::Counter(seconds_of_channel * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DirectFetchEightClients(benchmark::State& state) {
  auto& run = relay();
  const auto expected = static_cast<std::size_t>(kViewers * kSegments) * run.segment_bytes();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = eight_at_once([&run](int) { return run.direct_round(); });
  report(state, bytes, expected);
}
BENCHMARK(BM_DirectFetchEightClients)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayEightViewers(benchmark::State& state) {
  auto& run = relay();
  const auto expected = static_cast<std::size_t>(kViewers * kSegments) * run.segment_bytes();
  std::size_t bytes = 0;
  bench::reset_peak();
  for (auto _ : state) bytes = eight_at_once([&run](int viewer) { return run.relay_round(viewer); });
  report(state, bytes, expected);
  state.counters["rss_mib"] = bench::status_mib("VmRSS");
  state.counters["peak_rss_mib"] = bench::status_mib("VmHWM");
}
BENCHMARK(BM_RelayEightViewers)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
