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
// Size: ZORVEX_BENCH_SIZE programmes (bench_size.h), else 480,000.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <memory>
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

void BM_GuideUploadPreview(benchmark::State& state) {
  const int programs = bench::bench_size(480'000);
  const int channels = std::max(1, programs / 1'200);
  const std::string text = guide_commands::testing::xmltv_guide(
      {.channels = channels, .programs_per_channel = std::max(1, programs / channels), .title_padding = "xxxxxx"});
  const std::string file = guide_commands::testing::gzip_text(text);

  for (auto _ : state) {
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
      if (!ready) {
        state.SkipWithError("storage");
        return;
      }
      (*native->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
      native->storage_ready->store(true);
      auto connection = database::open_main_database(scratch.database(), false, 5);
      database::testing::exec(*connection,
                              "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) "
                              "VALUES('file','File','tv.xml','file',0,1,NULL)");
    }
    malloc_trim(0);
    const double idle = status_mib("VmRSS");
    reset_peak();
    const std::string begun = answer(app, "guide_file_begin",
                                     R"({"sourceId":"file","requestId":"up","totalBytes":)" +
                                         std::to_string(file.size()) + "}");
    const std::string key = R"({"uploadId":")";
    if (!begun.starts_with(key)) {
      state.SkipWithError(("begin: " + begun).c_str());
      return;
    }
    const std::string upload = begun.substr(key.size(), 32);
    for (std::size_t offset = 0; offset < file.size(); offset += guide::kGuideChunkBytes) {
      const auto chunk = std::string_view(file).substr(offset, guide::kGuideChunkBytes);
      const std::string appended = answer(app, "guide_file_append", chunk_args(upload, offset, chunk));
      if (appended.starts_with("error")) {
        state.SkipWithError(("append: " + appended).c_str());
        return;
      }
    }
    const std::string previewed = answer(app, "guide_file_finish", R"({"uploadId":")" + upload + R"("})");
    const double peak = status_mib("VmHWM");
    if (!previewed.starts_with(R"({"ticket":")")) {
      state.SkipWithError(("finish: " + previewed).c_str());
      return;
    }
    malloc_trim(0);
    const double with_ticket = status_mib("VmRSS");
    const std::string ticket = previewed.substr(11, 32);
    if (!guide::take_guide_ticket(*guides, ticket)) {
      state.SkipWithError("discard");
      return;
    }
    malloc_trim(0);
    const double released = status_mib("VmRSS");
    const double text_mb = static_cast<double>(text.size()) / 1048576.0;
    state.counters["text_mb"] = text_mb;
    state.counters["upload_mb"] = static_cast<double>(file.size()) / 1048576.0;
    state.counters["idle_rss_mb"] = idle;
    state.counters["peak_rss_mb"] = peak;
    state.counters["peak_over_text"] = (peak - idle) / text_mb;
    state.counters["ticket_rss_mb"] = with_ticket;
    state.counters["released_rss_mb"] = released;
  }
}

BENCHMARK(BM_GuideUploadPreview)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
