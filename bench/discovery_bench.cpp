// Speed of the discovery parsers on real inputs: URL reading (every probed address and every
// playlist URI goes through it) and the HLS playlist reader on the largest real media playlist.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "discovery/hls_playlist_reader.h"
#include "discovery/url.h"

namespace {

using zorvex::discovery::parse_hls_manifest;
using zorvex::discovery::parse_url;

std::string read_fixture(const std::string& relative) {
  std::ifstream in(std::string(ZORVEX_SHARED_DATA_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_ParseStreamAddress(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_url("https://CDN.Example.com:443/live/channel/index.m3u8?token=abc#x"));
  }
}
BENCHMARK(BM_ParseStreamAddress);

void BM_ResolveSegmentReference(benchmark::State& state) {
  const auto base = *parse_url("https://cdn.example.com/live/channel/index.m3u8");
  for (auto _ : state) benchmark::DoNotOptimize(parse_url("../seg/000123.ts?x=1", base));
}
BENCHMARK(BM_ResolveSegmentReference);

void BM_ReadLargeMediaPlaylist(benchmark::State& state) {
  const std::string text = read_fixture("hls/grafov-m3u8/media-playlist-large.m3u8");
  const auto base = *parse_url("https://cdn.example.com/live/index.m3u8");
  for (auto _ : state) {
    auto playlist = parse_hls_manifest(text, base);
    if (!playlist) state.SkipWithError("the fixture did not parse");
    benchmark::DoNotOptimize(playlist);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadLargeMediaPlaylist)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
