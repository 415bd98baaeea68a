// A large guide file sent the way the Android page sends it: guide_file_begin, chunks of 32 KiB
// through guide_file_append (JSON arrays of byte values), guide_file_finish, which previews it.
// The file is the gzip form of about 60 MiB of XMLTV text (480,000 programmes, near the parser's
// 64 MiB and 500,000-programme limits), through the real command table on a ready database.
//
// Reported (counters, one run): text_mb (the decoded guide), upload_mb (the gzip file sent),
// idle_rss_mb (before the begin), peak_rss_mb (VmHWM from the begin to the preview's answer),
// peak_over_text (goal: the peak stays within a small multiple of the text: the upload buffer, the
// decoded text and the parsed guide once, never a copy of any), ticket_rss_mb (VmRSS while the
// ticket holds the parsed guide, the text and the upload gone) and released_rss_mb (after the
// ticket is discarded).
//
// Also the page's upload of a hostile guide: one start tag with 200,000 distinct attributes,
// reported as upload_to_preview_ms (from the begin to the preview's answer).
//
// Size: ZORVEX_BENCH_SIZE programmes (bench_size.h), else 480,000 (and as many attributes, else
// 200,000).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bench_memory.h"
#include "bench_size.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "commands/guide/guide_preview_test_support.h"
#include "database/test_support.h"
#include "guide/native_guide/native_guides.h"
#include "lib/command_table.h"
#include "shell/fake_app.h"

namespace {

using namespace zorvex;

using bench::reset_peak;
using bench::status_mib;

// One call through the command table, waited for.
std::string answer(shell::testing::FakeApp& app, std::string_view name, const std::string& args) {
  shell::testing::RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  if (!recorded.wait_for_reply(std::chrono::minutes(2))) return "no reply";
  const shell::Reply& reply = recorded.replies->front();
  return (reply.kind == shell::Reply::Kind::Error ? "error: " : "") + reply.text;
}

std::string chunk_args(const std::string& upload, std::size_t offset, std::string_view chunk) {
  std::string args = R"({"uploadId":")" + upload + R"(","offset":)" + std::to_string(offset) + R"(,"bytes":[)";
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i) args += ',';
    args += std::to_string(static_cast<unsigned char>(chunk[i]));
  }
  return args + "]}";
}

struct UploadFigures {
  double idle_mib = 0, peak_mib = 0, ticket_mib = 0, released_mib = 0;
  double elapsed_ms = 0;  // from the begin to the preview's answer
};

// One upload of `file` on a fresh profile: begin, the chunks, finish (the preview), then the
// ticket discarded. The failure, or nothing.
std::optional<std::string> upload_once(const std::string& file, UploadFigures& figures) {
  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  auto native = std::make_shared<command_frame::NativeState>();
  auto guides = guide::new_native_guides();
  app.manage(native);
  app.manage(guides);
  app.manage(std::make_shared<command_frame::StorageRootState>());
  {
    database::testing::MemoryArchiveLibrary library(scratch.path());
    auto ready = database::testing::prepare_database_in(scratch.path(), library);
    if (!ready) return "storage";
    (*native->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    native->storage_ready->store(true);
    auto connection = database::open_main_database(scratch.database(), false, 5);
    database::testing::exec(*connection,
                            "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) "
                            "VALUES('file','File','tv.xml','file',0,1,NULL)");
  }
  malloc_trim(0);
  figures.idle_mib = status_mib("VmRSS");
  reset_peak();
  const auto began = std::chrono::steady_clock::now();
  const std::string begun = answer(app, "guide_file_begin",
                                   R"({"sourceId":"file","requestId":"up","totalBytes":)" +
                                       std::to_string(file.size()) + "}");
  const std::string key = R"({"uploadId":")";
  if (!begun.starts_with(key)) return "begin: " + begun;
  const std::string upload = begun.substr(key.size(), 32);
  for (std::size_t offset = 0; offset < file.size(); offset += guide::kGuideChunkBytes) {
    const auto chunk = std::string_view(file).substr(offset, guide::kGuideChunkBytes);
    const std::string appended = answer(app, "guide_file_append", chunk_args(upload, offset, chunk));
    if (appended.starts_with("error")) return "append: " + appended;
  }
  const std::string previewed = answer(app, "guide_file_finish", R"({"uploadId":")" + upload + R"("})");
  figures.elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  figures.peak_mib = status_mib("VmHWM");
  if (!previewed.starts_with(R"({"ticket":")")) return "finish: " + previewed;
  malloc_trim(0);
  figures.ticket_mib = status_mib("VmRSS");
  const std::string ticket = previewed.substr(11, 32);
  if (!guide::take_guide_ticket(*guides, ticket)) return "discard";
  malloc_trim(0);
  figures.released_mib = status_mib("VmRSS");
  return std::nullopt;
}

void BM_GuideUploadPreview(benchmark::State& state) {
  const int programs = bench::bench_size(480'000);
  const int channels = std::max(1, programs / 1'200);
  const std::string text = guide_commands::testing::xmltv_guide(
      {.channels = channels, .programs_per_channel = std::max(1, programs / channels), .title_padding = "xxxxxx"});
  const std::string file = guide_commands::testing::gzip_text(text);

  for (auto _ : state) {
    UploadFigures figures;
    if (const auto failed = upload_once(file, figures)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    const double text_mb = static_cast<double>(text.size()) / 1048576.0;
    state.counters["text_mb"] = text_mb;
    state.counters["upload_mb"] = static_cast<double>(file.size()) / 1048576.0;
    state.counters["idle_rss_mb"] = figures.idle_mib;
    state.counters["peak_rss_mb"] = figures.peak_mib;
    state.counters["peak_over_text"] = (figures.peak_mib - figures.idle_mib) / text_mb;
    state.counters["ticket_rss_mb"] = figures.ticket_mib;
    state.counters["released_rss_mb"] = figures.released_mib;
  }
}

// A hostile file as the page sends it: a guide whose one start tag carries 200,000 distinct
// attributes (2.3 MB, plain text), previewed in time linear in its size (72 s when the XML
// library under the reader compared every pair of attributes).
void BM_GuideUploadOneTagOfManyAttributes(benchmark::State& state) {
  const int count = bench::bench_size(200'000);
  std::string file = "<tv";
  for (int i = 0; i < count; ++i) file += " a" + std::to_string(i) + "=\"\"";
  file += "><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  for (auto _ : state) {
    UploadFigures figures;
    if (const auto failed = upload_once(file, figures)) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.counters["attributes"] = count;
    state.counters["upload_mb"] = static_cast<double>(file.size()) / 1048576.0;
    state.counters["upload_to_preview_ms"] = figures.elapsed_ms;
  }
}

BENCHMARK(BM_GuideUploadPreview)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuideUploadOneTagOfManyAttributes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
