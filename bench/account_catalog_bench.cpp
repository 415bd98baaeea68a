// The two readers of an account's live catalog at their largest input, 100,000 channels: the M3U
// reader on the test provider's playlist against a bare pass over the same bytes (UTF-8 check,
// line split and trim, nothing kept), and the stream reader on the provider's stream reply against
// a bare Boost.JSON parse of it, paired per iteration. The ratio shows what the rules cost over
// merely reading the input; both readers are one pass (plus the playlist's final pass), so the
// ratio stays flat as the input grows.
#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

#include "accounts/account_m3u.h"
#include "accounts/provider_live.h"
#include "accounts/testing/test_provider.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "discovery/text_scan.h"

namespace {

using namespace zorvex;
using namespace std::chrono_literals;

constexpr int kFullChannels = 100000;

accounts::testing::TestProvider& provider() {
  static accounts::testing::TestProvider instance([] {
    accounts::testing::TestProviderSettings settings;
    settings.streams = static_cast<std::size_t>(bench::bench_size(kFullChannels));
    return settings;
  }());
  return instance;
}

std::size_t bare_line_pass(std::string_view text) {
  if (!discovery::is_valid_utf8(text)) throw std::runtime_error("not UTF-8");
  std::size_t seen = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    seen += discovery::trim_white_space(text.substr(0, end)).size();
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return seen;
}

void BM_ReadAccountPlaylist(benchmark::State& state) {
  const std::string body = provider().playlist_reply();
  const auto fragments = accounts::split_url_components(accounts::Playlist{SensitiveString(provider().playlist_url())});
  auto request = accounts::testing::make_test_request_context();
  std::size_t channels = 0;
  bench::run_paired(
      state,
      [&] {
        return bench::milliseconds_of([&] {
          auto read = accounts::parse_m3u_playlist(
              accounts::PlaylistInput{body, accounts::testing::kTestAccountId, provider().origin(), fragments},
              *request.context, accounts::AccountClock::now() + 60s);
          if (!read) throw std::runtime_error(read.error().code);
          channels = read->channels.size();
        });
      },
      [&] {
        std::size_t seen = 0;
        const double elapsed = bench::milliseconds_of([&] { seen = bare_line_pass(body); });
        benchmark::DoNotOptimize(seen);
        return elapsed;
      });
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["channels"] = static_cast<double>(channels);
}

void BM_ReadPanelStreams(benchmark::State& state) {
  const std::string body = provider().streams_reply();
  const auto& settings = provider().settings();
  const accounts::Xtream login{SensitiveString(provider().server_url()), SensitiveString(settings.username),
                               SensitiveString(settings.password)};
  const auto fragments = accounts::split_url_components(login);
  const std::vector<std::string> formats{"ts", "m3u8"};
  const accounts::CategoryMap categories{{"1", "News"}};
  const std::string origin = provider().origin();
  const std::string base = provider().server_url();
  const accounts::XtreamLiveContext live{accounts::testing::kTestAccountId, origin, base, settings.username,
                                         settings.password, formats, categories, fragments};
  auto request = accounts::testing::make_test_request_context();
  std::size_t channels = 0;
  bench::run_paired(
      state,
      [&] {
        return bench::milliseconds_of([&] {
          auto read = accounts::parse_xtream_streams(live, body, *request.context, accounts::AccountClock::now() + 60s);
          if (!read) throw std::runtime_error(read.error().code);
          channels = read->channels.size();
        });
      },
      [&] {
        return bench::milliseconds_of([&] {
          auto value = boost::json::parse(body);
          benchmark::DoNotOptimize(value);
        });
      });
  state.counters["body_mib"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
  state.counters["channels"] = static_cast<double>(channels);
}

}  // namespace

BENCHMARK(BM_ReadAccountPlaylist)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_ReadPanelStreams)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK_MAIN();
