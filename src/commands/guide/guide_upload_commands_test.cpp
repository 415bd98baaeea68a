// The guide file commands through the real command table: the begin's checks, a generated guide
// sent in chunks and previewed, the chunk and finish refusals, a source saved mid-upload, the
// raw-body preview with its headers, and the owner's close while an upload and a preview run.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "commands/guide/guide_command_test_support.h"
#include "commands/guide/guide_preview_test_support.h"
#include "commands/guide/guide_upload_commands.h"
#include "shell/await_in_test.h"

namespace zorvex::guide_commands {
namespace {

using namespace std::chrono_literals;
using shell::testing::RecordedCall;

class GuideUploadCommands : public testing::GuideCommandTest {
 protected:
  GuideUploadCommands() {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) VALUES"
        "('f','File','tv.xml','file',0,2,NULL),('u','Web','https://guide.test/tv.xml','url',0,1,NULL)");
  }
  static std::string begin_args(std::string_view source, std::string_view request, std::uint64_t total) {
    return R"({"sourceId":")" + std::string(source) + R"(","requestId":")" + std::string(request) +
           R"(","totalBytes":)" + std::to_string(total) + "}";
  }
  // The upload id of a begin that succeeded, else empty.
  std::string begin(std::string_view source, std::string_view request, std::uint64_t total) {
    const std::string reply = call("guide_file_begin", begin_args(source, request, total));
    const std::string prefix = R"(ok: {"uploadId":")";
    if (!reply.starts_with(prefix)) {
      ADD_FAILURE() << reply;
      return {};
    }
    EXPECT_EQ(reply.substr(prefix.size() + 32), R"(","chunkBytes":32768})");
    return reply.substr(prefix.size(), 32);
  }
  std::string append(const std::string& upload, std::uint64_t offset, std::string_view bytes) {
    std::string list;
    for (const char c : bytes) list += (list.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
    return call("guide_file_append", R"({"uploadId":")" + upload + R"(","offset":)" + std::to_string(offset) +
                                         R"(,"bytes":[)" + list + "]}");
  }
  std::string finish(const std::string& upload) {
    return call("guide_file_finish", R"({"uploadId":")" + upload + R"("})");
  }
  // Sends `file` in chunks of at most 32 KiB and answers the last append's reply.
  std::string send(const std::string& upload, std::string_view file) {
    std::string reply;
    for (std::size_t offset = 0; offset < file.size(); offset += 32768) {
      const auto chunk = file.substr(offset, 32768);
      reply = append(upload, offset, chunk);
      if (reply != R"(ok: {"receivedBytes":)" + std::to_string(offset + chunk.size()) + "}") return reply;
    }
    return reply;
  }
  std::unique_ptr<RecordedCall> raw_call(std::vector<std::pair<std::string, std::string>> headers,
                                         std::string_view body) {
    auto recorded = std::make_unique<RecordedCall>("main", "guide_preview_file");
    auto raw = std::make_shared<shell::RawRequest>();
    raw->headers = std::move(headers);
    raw->body.assign(body.begin(), body.end());
    recorded->call.raw = std::move(raw);
    return recorded;
  }
  std::string outcome(std::unique_ptr<RecordedCall> recorded) {
    dispatch_command(app, recorded->call);
    return zorvex::testing::outcome_of(*recorded);
  }
  std::size_t tickets() { return (*guides->state.lock())->tickets.size(); }
  std::size_t uploads() { return (*guides->state.lock())->uploads.size(); }
};

// The preview result with its ticket id dropped.
std::string summary_of(const std::string& reply) {
  const auto at = reply.find(R"("sourceId")");
  return at == std::string::npos ? reply : reply.substr(at);
}

TEST_F(GuideUploadCommands, BeginChecksItsArgumentsTheSourceAndTheSlot) {
  const std::string long_id(129, 'a');
  struct Case {
    std::string args;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {begin_args("f", "", 10), "error: guide-file-header-invalid"},
           {begin_args("f", long_id, 10), "error: guide-file-header-invalid"},
           {begin_args("f", "a.b", 10), "error: guide-file-header-invalid"},
           {begin_args("f", "a b", 10), "error: guide-file-header-invalid"},
           {begin_args("", "r", 10), "error: guide-file-header-invalid"},
           {begin_args("f", "r", 0), "error: guide-input-too-large"},
           {begin_args("f", "r", 20'971'521), "error: guide-input-too-large"},
           {begin_args("u", "r", 10), "error: guide-input-kind-mismatch"},
           {begin_args("gone", "r", 10), "error: guide-source-missing"},
       }) {
    EXPECT_EQ(call("guide_file_begin", c.args), c.expected) << c.args;
  }
  EXPECT_EQ(uploads(), 0u);
  const std::string at_limit = begin("f", std::string(128, 'R'), 20'971'520);
  EXPECT_FALSE(at_limit.empty());
  EXPECT_EQ(call("guide_file_begin", begin_args("f", "other", 10)), "error: guide-upload-busy");
  EXPECT_EQ(call("guide_file_discard", R"({"uploadId":")" + at_limit + R"("})"), "ok: null");
  EXPECT_EQ(call("guide_file_discard", R"({"uploadId":"nothing"})"), "ok: null");
  EXPECT_EQ(uploads(), 0u);

  const std::string upload = begin("f", "r", 3);
  EXPECT_NE(call("guide_file_append", R"({"uploadId":")" + upload + R"(","offset":0,"bytes":[256]})")
                .find("invalid args `bytes`"),
            std::string::npos);
  EXPECT_EQ(append(upload, 0, "ab"), R"(ok: {"receivedBytes":2})");
  mark_closing(*state);
  EXPECT_EQ(append(upload, 2, "c"), "error: application-closing");
  EXPECT_EQ(finish(upload), "error: application-closing");
  EXPECT_EQ(call("guide_file_begin", begin_args("f", "r2", 3)), "error: application-closing");
  EXPECT_EQ(call("guide_file_discard", R"({"uploadId":")" + upload + R"("})"), "ok: null");  // no closing check
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(GuideUploadCommands, AGuideSentInChunksIsPreviewedUnderItsUpload) {
  store_guide("f", 2, {{"old", {"Old"}}}, {{"old", 0, 3'600'000, "Kept", std::nullopt, {}}}, 0);  // revision 3
  const std::int64_t stored = number("SELECT count(*) FROM guide_program");
  const std::string file = testing::gzip_text(testing::xmltv_guide({.channels = 300, .programs_per_channel = 40}));
  ASSERT_GT(file.size(), 2u * 32768);
  const std::string upload = begin("f", "up-1", file.size());
  EXPECT_EQ(send(upload, file), R"(ok: {"receivedBytes":)" + std::to_string(file.size()) + "}");
  EXPECT_EQ(summary_of(finish(upload)),
            R"("sourceId":"f","sourceRevision":3,"channels":300,"programs":12000,"firstStartMs":1797638400000,)"
            R"("lastStartMs":1797778800000,"lastKnownStopMs":1797782400000})");
  EXPECT_EQ(tickets(), 1u);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(finish(upload), "error: guide-upload-expired");
  EXPECT_EQ(number("SELECT count(*) FROM guide_program"), stored);
}

TEST_F(GuideUploadCommands, ABadChunkAnEarlyFinishOrASaveOfTheSourceEndsTheUpload) {
  std::string upload = begin("f", "r", 20);
  EXPECT_EQ(append(upload, 0, "0123456789"), R"(ok: {"receivedBytes":10})");
  EXPECT_EQ(append(upload, 0, "0123456789"), "error: guide-upload-chunk-invalid");
  EXPECT_EQ(finish(upload), "error: guide-upload-expired");

  upload = begin("f", "r", 20);
  EXPECT_EQ(append(upload, 0, "0123456789"), R"(ok: {"receivedBytes":10})");
  EXPECT_EQ(finish(upload), "error: guide-upload-incomplete");
  EXPECT_EQ(finish(upload), "error: guide-upload-expired");

  upload = begin("f", "r", 4);
  EXPECT_EQ(append(upload, 0, "<tv>"), R"(ok: {"receivedBytes":4})");
  EXPECT_EQ(call("guide_save_source",
                 R"({"source":{"id":"f","name":"Renamed","location":"tv.xml","kind":"file","revision":2},)"
                 R"("expectedRevision":2})")
                .substr(0, 3),
            "ok:");
  EXPECT_EQ(finish(upload), "error: guide-upload-expired");
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(GuideUploadCommands, ARawBodyIsPreviewedWithItsTwoHeaders) {
  const std::string file = testing::xmltv_guide({.channels = 1, .programs_per_channel = 2, .stops = false});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers both = {{"x-zorv-guide-source", "f"}, {"x-zorv-guide-request", "raw-1"}};
  EXPECT_EQ(outcome(raw_call({{"x-zorv-guide-source", "f"}}, file)), "error: guide-file-header-invalid");
  EXPECT_EQ(outcome(raw_call({{"x-zorv-guide-source", "f"}, {"x-zorv-guide-request", "a\x01"}}, file)),
            "error: guide-file-header-invalid");
  EXPECT_EQ(outcome(raw_call({{"x-zorv-guide-source", "u"}, {"x-zorv-guide-request", "raw-1"}}, file)),
            "error: guide-input-kind-mismatch");
  EXPECT_EQ(outcome(raw_call(both, std::string(20'971'521, ' '))), "error: guide-input-too-large");
  // A JSON call carries no raw body (nor headers, in this channel).
  EXPECT_EQ(call("guide_preview_file", R"({"sourceId":"f","requestId":"raw-1"})"), "error: guide-file-body-invalid");

  EXPECT_EQ(summary_of(outcome(raw_call(both, file))),
            R"("sourceId":"f","sourceRevision":2,"channels":1,"programs":2,"firstStartMs":1797638400000,)"
            R"("lastStartMs":1797642000000,"lastKnownStopMs":null})");
  // A raw preview supersedes the source: an upload in progress and the earlier ticket go.
  const std::string upload = begin("f", "r", 10);
  EXPECT_EQ(tickets(), 0u);  // the begin superseded the raw preview's ticket
  EXPECT_EQ(summary_of(outcome(raw_call(both, file))).substr(0, 15), R"("sourceId":"f",)");
  EXPECT_EQ(finish(upload), "error: guide-upload-expired");
}

TEST_F(GuideUploadCommands, TheOwnersCloseEndsARunningUploadAndPreviewAndSettles) {
  // A preview of a url source stalled on its fetch, and an upload of the file source.
  testing::GuideFileServer stalled(testing::xmltv_guide({}), 20s);
  sql("UPDATE guide_source SET location='" + stalled.url() + "',allow_http=1 WHERE id='u'");
  RecordedCall preview("main", "guide_preview", R"({"sourceId":"u","requestId":"p"})");
  dispatch_command(app, preview.call);
  ASSERT_TRUE(testing::eventually([&] { return stalled.requests() == 1; }));
  const std::string upload = begin("f", "r", 10);
  ASSERT_EQ(uploads(), 1u);

  auto closed =
      std::async(std::launch::async, [&] { return zorvex::testing::await_in_test(guide::close_guide_owner(guides)); });
  EXPECT_EQ(closed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(closed.get(), std::nullopt);
  EXPECT_EQ(zorvex::testing::outcome_of(preview), "error: canceled");
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(append(upload, 0, "0123456789"), "error: application-closing");
  EXPECT_EQ(call("guide_file_discard", R"({"uploadId":")" + upload + R"("})"), "ok: null");
}

}  // namespace
}  // namespace zorvex::guide_commands
