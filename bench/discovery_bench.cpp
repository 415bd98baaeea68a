// Speed of the discovery layer on real inputs and on the loopback network:
// - URL reading (every probed address and every playlist URI goes through it);
// - the HLS playlist reader, in MB/s, on the largest real media playlist and on every real
//   playlist of the shared HLS data (all files read one after another);
// - playlist download throughput from a loopback server: the `fetch_playlist` command's whole
//   path (dispatch, request id, network pool, download, JSON reply) and its download alone,
//   against the same file fetched by a plain libcurl loop in this program. Compare the
//   bytes_per_second columns (goal: the command at least 0.8 of plain libcurl).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/discovery_fetch.h"
#include "discovery/hls_playlist_reader.h"
#include "discovery/test_http_server.h"
#include "discovery/url.h"
#include "lib/command_table.h"
#include "commands/frame/native_state.h"
#include "shell/fake_app.h"

namespace {

using zorvex::discovery::parse_hls_manifest;
using zorvex::discovery::parse_url;
using zorvex::discovery::testing::Connection;
using zorvex::discovery::testing::ReceivedRequest;
using zorvex::discovery::testing::TestHttpServer;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_fixture(const std::string& relative) {
  return read_file(std::string(ZORVEX_SHARED_DATA_DIR) + "/" + relative);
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

// Every real playlist, refusals included (a refusal is a result of the reader too).
void BM_ReadAllRealPlaylists(benchmark::State& state) {
  std::vector<std::string> texts;
  std::int64_t bytes = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(ZORVEX_SHARED_DATA_DIR) + "/hls")) {
    if (!entry.is_regular_file()) continue;
    texts.push_back(read_file(entry.path()));
    bytes += static_cast<std::int64_t>(texts.back().size());
  }
  const auto base = *parse_url("https://cdn.example.com/live/index.m3u8");
  for (auto _ : state) {
    for (const auto& text : texts) benchmark::DoNotOptimize(parse_hls_manifest(text, base));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["files"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_ReadAllRealPlaylists)->Unit(benchmark::kMillisecond);

// An M3U channel list of about 8 MiB on a loopback server.
struct PlaylistServer {
  std::string body;
  TestHttpServer server;
  PlaylistServer()
      : body(make_body()),
        server([this](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(200, body)); }) {}
  static std::string make_body() {
    std::string text = "#EXTM3U\n";
    for (int i = 0; text.size() < 8 * 1024 * 1024; ++i) {
      text += "#EXTINF:-1 tvg-id=\"channel" + std::to_string(i) + ".example\" group-title=\"News\",Channel " +
              std::to_string(i) + "\nhttps://streams.example.com/live/channel" + std::to_string(i) + "/index.m3u8\n";
    }
    return text;
  }
};

PlaylistServer& playlist_server() {
  static PlaylistServer server;
  return server;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The plain loop; with the argument 1 its buffer is reserved for the known size beforehand (the
// best a plain loop can do).
void BM_PlaylistPlainLibcurl(benchmark::State& state) {
  auto& source = playlist_server();
  const std::string url = source.server.url("/list.m3u");
  for (auto _ : state) {
    std::string body;
    if (state.range(0) == 1) body.reserve(source.body.size());
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != source.body.size()) state.SkipWithError("download failed");
    curl_easy_cleanup(easy);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.body.size()));
}
BENCHMARK(BM_PlaylistPlainLibcurl)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlaylistDownload(benchmark::State& state) {
  auto& source = playlist_server();
  const std::string url = source.server.url("/list.m3u");
  for (auto _ : state) {
    auto text = zorvex::discovery::fetch_playlist_text(url, true);
    if (!text || text->size() != source.body.size()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.body.size()));
}
BENCHMARK(BM_PlaylistDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JSON string reply of the command, alone.
void BM_PlaylistReplyJson(benchmark::State& state) {
  const auto& body = playlist_server().body;
  for (auto _ : state) benchmark::DoNotOptimize(zorvex::record::write_text(body));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_PlaylistReplyJson)->Unit(benchmark::kMillisecond);

void BM_PlaylistCommand(benchmark::State& state) {
  auto& source = playlist_server();
  zorvex::shell::testing::FakeApp app;
  app.manage(std::make_shared<zorvex::command_frame::NativeState>());
  const std::string args = R"({"url":")" + source.server.url("/list.m3u") + R"(","allowHttp":true,"requestId":"bench"})";
  for (auto _ : state) {
    std::promise<zorvex::shell::Reply> replied;
    auto reply = replied.get_future();
    zorvex::shell::CommandCall call{
        "main", "fetch_playlist",
        std::make_shared<const boost::json::object>(
            zorvex::record::read_text<boost::json::value>(args).value().as_object()),
        zorvex::shell::Resolver([&replied](zorvex::shell::Reply r) { replied.set_value(std::move(r)); })};
    zorvex::dispatch_command(app, call);
    const auto answer = reply.get();
    if (answer.kind != zorvex::shell::Reply::Kind::Json || answer.text.size() < source.body.size()) {
      state.SkipWithError("command failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.body.size()));
}
BENCHMARK(BM_PlaylistCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
