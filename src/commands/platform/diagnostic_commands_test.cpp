// The event history, playback trace and VPN commands through the real command table, against
// stores in a scratch directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "platform/diagnostic_events_store.h"
#include "platform/playback_trace_store.h"
#include "shell/fake_app.h"

namespace zorvex::platform_commands {
namespace {

namespace fs = std::filesystem;
using shell::testing::FakeApp;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

class DiagnosticCommands : public ::testing::Test {
 protected:
  DiagnosticCommands() {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    app.manage(std::make_shared<platform::diagnostics::Store>(events_path));
    app.manage(platform::playback_trace::load_playback_trace_store(trace_path, "2.4.6"));
  }

  std::string call(std::string_view name, std::string_view args = "{}") {
    return zorvex::testing::outcome_on(app, name, args);
  }
  std::string append(std::string_view event) { return call("append_diagnostic_event", std::string(R"({"event":)") + std::string(event) + "}"); }
  std::string trace(std::string_view request) { return call("playback_trace", std::string(R"({"request":)") + std::string(request) + "}"); }

  database::testing::ScratchDirectory scratch;
  fs::path events_path = scratch.path() / "data" / platform::diagnostics::kDiagnosticEventsFile;
  fs::path trace_path = scratch.path() / "data" / platform::playback_trace::kTraceFile;
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
};

// The stored event as the reply writes it, with the time masked.
std::string masked(std::string reply) {
  const auto at = reply.find(R"("timestampMs":)");
  if (at == std::string::npos) return reply;
  const auto end = reply.find(',', at);
  return reply.replace(at, end - at, R"("timestampMs":T)");
}

TEST_F(DiagnosticCommands, AppendReadAndClearKeepTheNumbering) {
  EXPECT_EQ(call("read_diagnostic_events"), R"(ok: {"schemaVersion":1,"events":[]})");
  EXPECT_FALSE(fs::exists(events_path));  // a read never writes
  EXPECT_EQ(masked(append(R"({"operation":"playback","level":"error","code":"playback-failed"})")),
            R"(ok: {"id":"1","timestampMs":T,"operation":"playback","level":"error","code":"playback-failed"})");
  EXPECT_EQ(masked(append(R"({"operation":"scan","level":"info","code":"scan-completed","reason":"r2","checked":8,"total":10,"published":3})")),
            R"(ok: {"id":"2","timestampMs":T,"operation":"scan","level":"info","code":"scan-completed","reason":"r2","checked":8,"total":10,"published":3})");
  EXPECT_NE(read_file(events_path).find(R"("nextId":3)"), std::string::npos);
  const std::string listed = call("read_diagnostic_events");
  EXPECT_NE(listed.find(R"("id":"1")"), std::string::npos);
  EXPECT_LT(listed.find(R"("id":"1")"), listed.find(R"("id":"2")"));  // oldest first
  EXPECT_EQ(call("clear_diagnostic_events"), R"(ok: {"cleared":true})");
  EXPECT_EQ(call("read_diagnostic_events"), R"(ok: {"schemaVersion":1,"events":[]})");
  EXPECT_EQ(masked(append(R"({"operation":"storage","level":"error","code":"storage-failed"})")),
            R"(ok: {"id":"3","timestampMs":T,"operation":"storage","level":"error","code":"storage-failed"})");
}

// Only the closed vocabulary is stored: a code of another operation, counts off the rules, a
// reason outside its letters (so no address, credential or token can ride along) or a key the
// record does not know are refused, and the file stays as it was.
TEST_F(DiagnosticCommands, EventsOffTheRulesAreRefusedAndNothingIsWritten) {
  ASSERT_TRUE(append(R"({"operation":"guide","level":"info","code":"guide-failed"})").starts_with("ok: "));
  const std::string before = read_file(events_path);
  const struct {
    const char* event;
    const char* error_start;
  } cases[] = {
      {R"({"operation":"guide","level":"info","code":"scan-started"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"playback","level":"info","code":"scan-started"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"playback","level":"info","code":"playback-failed","checked":1})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-completed","checked":5,"total":4})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-completed","published":11,"total":10})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-completed","checked":100001})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"debug","code":"scan-started"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-exploded"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-failed","reason":"Upper"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-failed","reason":"a"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-failed","reason":"-late"})", "error: diagnostics-input-invalid"},
      {R"({"operation":"scan","level":"info","code":"scan-failed","reason":"x12345678901234567890123456789012345678901234567890123456789012345"})",
       "error: diagnostics-input-invalid"},
      {R"({"operation":"playback","level":"error","code":"playback-failed","reason":"https://user:secret@host/live?token=abc"})",
       "error: diagnostics-input-invalid"},
      {R"({"operation":"playback","level":"error","code":"playback-failed","url":"https://user:secret@host/"})",
       "error: invalid args `event`"},
      {R"({"operation":"playback","level":"error"})", "error: invalid args `event`"},
  };
  for (const auto& row : cases) {
    EXPECT_TRUE(append(row.event).starts_with(row.error_start)) << row.event << " -> " << append(row.event);
  }
  EXPECT_EQ(read_file(events_path), before);
  EXPECT_EQ(before.find("secret"), std::string::npos);
}

TEST_F(DiagnosticCommands, TheHistoryKeepsTheLatest300Events) {
  for (int i = 0; i < 301; ++i) {
    ASSERT_TRUE(append(R"({"operation":"scan","level":"info","code":"scan-started"})").starts_with("ok: ")) << i;
  }
  const std::string listed = call("read_diagnostic_events");
  EXPECT_EQ(listed.find(R"("id":"1",)"), std::string::npos);  // the oldest went
  EXPECT_NE(listed.find(R"("id":"2",)"), std::string::npos);
  EXPECT_NE(listed.find(R"("id":"301",)"), std::string::npos);
  std::size_t count = 0;
  for (auto at = listed.find(R"("id":)"); at != std::string::npos; at = listed.find(R"("id":)", at + 1)) ++count;
  EXPECT_EQ(count, 300u);
  EXPECT_LE(fs::file_size(events_path), platform::diagnostics::kFileLimit);
}

TEST_F(DiagnosticCommands, AFileOffTheRulesIsReportedByEveryCommandAndKept) {
  constexpr std::string_view kEvent = R"("timestampMs":1,"operation":"scan","level":"info","code":"scan-started")";
  const std::string cases[] = {
      R"({"schemaVersion":1,"nextId":0,"events":[]})",
      R"({"schemaVersion":2,"nextId":1,"events":[]})",
      R"({"schemaVersion":1,"nextId":5,"events":[{"id":"01",)" + std::string(kEvent) + "}]}",
      R"({"schemaVersion":1,"nextId":5,"events":[{"id":"2",)" + std::string(kEvent) + R"(},{"id":"2",)" + std::string(kEvent) + "}]}",
      R"({"schemaVersion":1,"nextId":2,"events":[{"id":"2",)" + std::string(kEvent) + "}]}",
      R"({"schemaVersion":1,"nextId":1,"events":[],"extra":true})",
      R"({"schemaVersion":1,"nextId":1)",
  };
  fs::create_directories(events_path.parent_path());
  for (const std::string& text : cases) {
    std::ofstream(events_path, std::ios::trunc) << text;
    EXPECT_EQ(call("read_diagnostic_events"), "error: diagnostics-file-invalid") << text;
    EXPECT_EQ(call("clear_diagnostic_events"), "error: diagnostics-file-invalid") << text;
    EXPECT_EQ(append(R"({"operation":"scan","level":"info","code":"scan-started"})"), "error: diagnostics-file-invalid");
    EXPECT_EQ(read_file(events_path), text);
  }
  fs::remove(events_path);
  fs::create_directory(events_path);
  EXPECT_EQ(call("read_diagnostic_events"), "error: diagnostics-file-invalid");
  fs::remove(events_path);
  std::ofstream(scratch.path() / "elsewhere.json") << R"({"schemaVersion":1,"nextId":1,"events":[]})";
  fs::create_symlink(scratch.path() / "elsewhere.json", events_path);
  EXPECT_EQ(call("read_diagnostic_events"), "error: diagnostics-file-invalid");
}

TEST_F(DiagnosticCommands, ExhaustedIdentifiersRefuseTheAppend) {
  fs::create_directories(events_path.parent_path());
  const std::string text = R"({"schemaVersion":1,"nextId":9007199254740991,"events":[]})";
  std::ofstream(events_path) << text;
  EXPECT_EQ(append(R"({"operation":"scan","level":"info","code":"scan-started"})"), "error: diagnostics-id-exhausted");
  EXPECT_EQ(read_file(events_path), text);
}

TEST_F(DiagnosticCommands, NothingRunsOnceTheApplicationCloses) {
  mark_closing(*state);
  EXPECT_EQ(call("read_diagnostic_events"), "error: application-closing");
  EXPECT_EQ(append(R"({"operation":"scan","level":"info","code":"scan-started"})"), "error: application-closing");
  EXPECT_EQ(trace(R"({"action":"start"})"), "error: application-closing");
  EXPECT_FALSE(fs::exists(events_path));
}

constexpr std::string_view kStateRecord =
    R"({"mode":"free","event":"state","values":{"state":"playing","channelSequence":1,"frontendDroppedEvents":0}})";

TEST_F(DiagnosticCommands, ATraceRecordsBetweenStartAndStop) {
  EXPECT_EQ(trace(R"({"action":"record","record":)" + std::string(kStateRecord) + "}"),
            R"(ok: {"active":false,"recorded":true})");  // not recording: dropped, no failure
  const std::string started = trace(R"({"action":"start"})");
  ASSERT_TRUE(started.starts_with(R"(ok: {"schemaVersion":1,"version":"2.4.6","build":2004006,"platform":"linux","active":true,)"))
      << started;
  EXPECT_EQ(trace(R"({"action":"record","record":)" + std::string(kStateRecord) + "}"),
            R"(ok: {"active":true,"recorded":true})");
  const std::string read = trace(R"({"action":"read"})");
  EXPECT_NE(read.find(R"("record":{"mode":"free","event":"state","values":{"channelSequence":1,"frontendDroppedEvents":0,"state":"playing"}})"),
            std::string::npos)
      << read;
  const std::string stopped = trace(R"({"action":"stop"})");
  EXPECT_NE(stopped.find(R"("active":false)"), std::string::npos);
  EXPECT_NE(stopped.find(R"("untilMs":0)"), std::string::npos);
  EXPECT_NE(stopped.find(R"("event":"state")"), std::string::npos);  // the records stay
  EXPECT_EQ(read_file(trace_path), stopped.substr(4));
  EXPECT_EQ(call("export_playback_trace"), "error: playback-trace-export-unsupported");
  const std::string cleared = trace(R"({"action":"clear"})");
  EXPECT_NE(cleared.find(R"("startedAtMs":0,"untilMs":0,"droppedEvents":0,"records":[])"), std::string::npos) << cleared;
}

TEST_F(DiagnosticCommands, TraceRequestsOffTheirShapeAreRefused) {
  ASSERT_TRUE(trace(R"({"action":"start"})").starts_with("ok: "));
  const std::string cases[] = {
      R"({"action":"record"})",
      R"({"action":"start","record":)" + std::string(kStateRecord) + "}",
      R"({"action":"pause"})",
      R"({"action":"read","extra":1})",
      // an address is no value the trace knows
      R"({"action":"record","record":{"mode":"free","event":"state","values":{"url":"https://user:pw@host/"}}})",
      R"({"action":"record","record":{"mode":"free","event":"state","values":{"state":"https://host/"}}})",
      R"({"action":"record","record":{"mode":"tv","event":"state","values":{}}})",
  };
  for (const std::string& request : cases) EXPECT_EQ(trace(request), "error: playback-trace-invalid") << request;
  EXPECT_EQ(read_file(trace_path).find("https"), std::string::npos);
  EXPECT_NE(trace(R"({"action":"read"})").find(R"("records":[])"), std::string::npos);
}

}  // namespace
}  // namespace zorvex::platform_commands
