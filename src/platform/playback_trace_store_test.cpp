/*
 * Exercises the trace store against real files in throw-away directories. The loading tests put
 * something at the trace path, load a store from it and compare both the resulting report and the
 * directory with what they were before. The action tests drive one store with made-up clock
 * values, so windows and elapsed times are exact and no test has to wait. Helpers build reports,
 * records and directory snapshots for the two groups. The process-wide slot is the one piece of
 * state that outlives a test.
 */
#include "platform/playback_trace_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvex::platform::playback_trace {
namespace {

namespace fs = std::filesystem;

// Gives build 1033 and differs from the versions put into stored reports, so a test can tell the
// program's version from one that came with a report.
constexpr std::string_view kProgramVersion = "0.1.33";

// A fresh directory that is deleted with its contents when the object goes out of scope, including
// when an ASSERT returns early. Stores made from it must not be written to after that.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
    // holds the real name only after the call.
    std::string pattern = (fs::temp_directory_path() / "zorvex-trace-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    // The error_code form keeps a failed clean-up from throwing out of the destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes can be read back as soon as the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Everything a load could change in a directory: names, kinds, link targets, bytes and
// modification times.
std::map<std::string, std::string> snapshot(const fs::path& directory) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    // lstat describes a symbolic link itself and not its target, so replacing a link with a file
    // would show.
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::ostringstream state;
    // The modification time with its nanoseconds is included so that a rewrite with the very same
    // bytes can be noticed too.
    state << info.st_mode << ' ' << info.st_mtim.tv_sec << '.' << info.st_mtim.tv_nsec << ' ';
    // Links are tested first because is_regular_file follows them. A FIFO matches neither branch
    // and is never opened, which would block.
    if (entry.is_symlink()) {
      state << "-> " << fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      state << read_file(entry.path());
    }
    entries[entry.path().string()] = state.str();
  }
  return entries;
}

// The position must stay within the range the rules allow, else the report built from it is
// refused on loading.
Record sample_record(std::uint64_t position) {
  return {"free", "sample", {{"positionMs", boost::json::value(position)}}};
}

// A report that the store accepts, unlike the one it would make itself (another version,
// recording).
Report stored_report(std::size_t records) {
  Report report = new_trace_report("0.0.9", 9);
  report.active = true;
  report.started_at_ms = 1'700'000'000'000;
  report.until_ms = report.started_at_ms + 900'000;
  report.dropped_events = 3;
  for (std::size_t i = 0; i < records; ++i) {
    // Entry i lies i milliseconds after the start, with its own position, so a lost or reordered
    // entry breaks the comparison.
    report.records.push_back({report.started_at_ms + i, i, sample_record(i)});
  }
  return report;
}

std::string padded(std::string text, std::size_t size) {
  // resize also cuts, so the size must not be below the length of the text, or the document would
  // be damaged and not padded.
  text.resize(size, ' ');  // white space after the document is allowed
  return text;
}

Report fresh_report() {
  return new_trace_report(std::string(kProgramVersion), trace_build_number(kProgramVersion));
}

// Copies the report under the lock and lets go of it on return, so callers can compare without
// holding it. A failed lock marks the test as failed and yields an empty report.
Report report_of(Store& store) {
  auto guard = store.lock();
  EXPECT_TRUE(guard.has_value());
  return guard ? **guard : Report{};
}

// Covers missing, empty, malformed and oversized parts. "v1.2.3" gives 0 + 2 × 1,000 + 3 = 2003
// because "v1" is not a number, and "1.2.3-beta" loses its third part for the same reason.
// "0.1000.0" shows that parts are not limited to 999: it equals version 1.0.0.
TEST(PlaybackTraceStore, BuildNumberFromTheVersionText) {
  struct Case {
    std::string_view version;
    std::uint64_t build;
  };
  const std::vector<Case> cases = {
      {"0.1.33", 1033},
      {"2", 2'000'000},
      {"1.2", 1'002'000},
      {"1.2.3", 1'002'003},
      {"1.2.3.4", 1'002'003},
      {"", 0},
      {"1.", 1'000'000},
      {"1..3", 1'000'003},
      {"1.x.3", 1'000'003},
      {"1.2.3-beta", 1'002'000},
      {"v1.2.3", 2'003},
      {"0.1000.0", 1'000'000},
      {"99999999999999999999.0.1", 1},  // a part beyond 64 bits counts as 0
      {"18446744073709551615.0.0", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(trace_build_number(c.version), c.build) << c.version;
}

// The defaults are compared with a report built directly, and the empty directory shows that
// loading creates no file.
TEST(PlaybackTraceStore, MissingFileStartsAnEmptyTraceAndCreatesNothing) {
  TemporaryDirectory directory;
  const fs::path path = directory.path() / kTraceFile;
  const auto store = load_playback_trace_store(path, std::string(kProgramVersion));
  EXPECT_EQ(store->path(), path);
  EXPECT_EQ(store->version(), kProgramVersion);
  EXPECT_EQ(store->build(), 1033u);
  EXPECT_EQ(store->platform(), "linux");
  const Report report = report_of(*store);
  EXPECT_EQ(report, fresh_report());
  EXPECT_EQ(report.platform, "linux");
  EXPECT_FALSE(report.active);
  EXPECT_TRUE(fs::is_empty(directory.path()));
}

// Loads reports at the limits and in both accepted notations, and expects their contents
// unchanged.
TEST(PlaybackTraceStore, AcceptedFilesAreUsedAsTheyStand) {
  struct Case {
    std::string name;
    std::string text;
    Report expected;
  };
  const Report one = stored_report(1);
  const Report full = stored_report(kTraceRecordLimit);
  const std::string one_text = write_trace_report_json(one);
  // The positional form lists schema version, version, build, platform, active flag, start, end,
  // dropped count and entries, in that order. Its platform "windows" is kept, since loading does
  // not compare it with this build's platform. The 800 records and the padded text sit exactly on
  // the two limits, one step below the refused cases in the next test.
  const std::vector<Case> cases = {
      {"object form", one_text, one},
      {"positional form",
       R"([1,"0.0.9",9,"windows",false,5,0,1,[[7,2,["paid","state",{"playing":true}]]]])",
       [] {
         Report r = new_trace_report("0.0.9", 9);
         r.platform = "windows";
         r.started_at_ms = 5;
         r.dropped_events = 1;
         r.records.push_back({7, 2, {"paid", "state", {{"playing", true}}}});
         return r;
       }()},
      {"800 records", write_trace_report_json(full), full},
      {"exactly 1048576 bytes", padded(one_text, kTraceFileLimit), one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const fs::path path = directory.path() / kTraceFile;
    write_file(path, c.text);
    // Taken before the load, so the comparison at the end of the loop covers whatever loading
    // might touch in the directory.
    const auto before = snapshot(directory.path());
    const auto store = load_playback_trace_store(path, std::string(kProgramVersion));
    EXPECT_EQ(report_of(*store), c.expected);
    // The stored report keeps its own version; the store keeps the program's for resets.
    EXPECT_EQ(store->version(), kProgramVersion);
    EXPECT_EQ(store->build(), 1033u);
    EXPECT_EQ(snapshot(directory.path()), before);
  }
}

// Gives the loader one fault at a time and expects a fresh report, silence and an unchanged
// directory for each of them.
TEST(PlaybackTraceStore, RejectedFilesStartAnEmptyTraceAndStayUntouched) {
  struct Case {
    std::string name;
    // A function and not a text, because some cases need a directory, a link or a FIFO at the
    // path.
    std::function<void(const fs::path& path)> make;
  };
  const std::string valid = write_trace_report_json(stored_report(2));
  const auto file = [](std::string text) {
    // The closure owns its text, since it runs only later, when the case's directory exists.
    return [text = std::move(text)](const fs::path& path) { write_file(path, text); };
  };
  const auto with_report = [](const std::function<void(Report&)>& change) {
    // Starts from a report that would be accepted, so the change is the only reason for refusal.
    Report report = stored_report(2);
    change(report);
    return write_trace_report_json(report);
  };
  // A load that simply opened the FIFO would hang, as nothing writes to it, so that case also
  // shows that the kind of file is checked first. The cases with a wrong record put the fault in
  // the first or in the second entry, which shows that the check goes past the first one.
  const std::vector<Case> cases = {
      {"1048577 bytes", file(padded(valid, kTraceFileLimit + 1))},
      {"a directory", [](const fs::path& path) { fs::create_directory(path); }},
      {"a symbolic link to a valid file",
       [&valid](const fs::path& path) {
         // The target is itself a valid trace, so only the link can be the cause of the refusal.
         write_file(path.parent_path() / "elsewhere.json", valid);
         fs::create_symlink("elsewhere.json", path);
       }},
      {"a FIFO", [](const fs::path& path) { ::mkfifo(path.c_str(), 0600); }},
      {"empty", file("")},
      {"not JSON", file("{\"schemaVersion\":1,")},
      {"trailing characters", file(valid + "x")},
      {"a JSON array of the wrong length", file("[1,2,3]")},
      {"schema version 2", file(with_report([](Report& r) { r.schema_version = 2; }))},
      {"schema version 0", file(with_report([](Report& r) { r.schema_version = 0; }))},
      {"801 records", file(write_trace_report_json(stored_report(kTraceRecordLimit + 1)))},
      {"an unknown report key", file(valid.substr(0, valid.size() - 1) + R"(,"note":1})")},
      {"an unknown entry key",
       file(R"([1,"0.1.33",1033,"linux",false,0,0,0,[{"timestampMs":1,"elapsedMs":0,"x":1,)"
            R"("record":{"mode":"free","event":"state"}}]])")},
      {"an unknown record key",
       file(
           R"([1,"0.1.33",1033,"linux",false,0,0,0,[[1,0,{"mode":"free","event":"state","x":1}]]])")},
      {"values null",
       file(R"([1,"0.1.33",1033,"linux",false,0,0,0,[[1,0,["free","state",null]]]])")},
      {"an unknown mode", file(with_report([](Report& r) { r.records[1].record.mode = "Free"; }))},
      {"a value out of range",
       file(with_report([](Report& r) { r.records[0].record.values["positionMs"] = -1001; }))},
      {"a value key outside the catalogue",
       file(with_report([](Report& r) { r.records[1].record.values["secret"] = "x"; }))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory directory;
    const fs::path path = directory.path() / kTraceFile;
    c.make(path);
    const auto before = snapshot(directory.path());
    testing::internal::CaptureStderr();
    const auto store = load_playback_trace_store(path, std::string(kProgramVersion));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // loading reports nothing
    EXPECT_EQ(report_of(*store), fresh_report());
    EXPECT_EQ(snapshot(directory.path()), before);
  }
}

// An exception thrown while the guard is held poisons the lock for good, because the report may be
// half changed. Here the flag is set and the holder then fails.
TEST(PlaybackTraceStore, PoisonedLockAnswersItsCode) {
  TemporaryDirectory directory;
  const auto store = load_playback_trace_store(directory.path() / kTraceFile, "1.0.0");
  try {
    // Must live inside the try block: it is the unwinding through the guard that poisons the lock.
    auto guard = store->lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->active = true;
    throw std::runtime_error("a holder fails half-way");
  } catch (const std::runtime_error&) {
  }
  const auto again = store->lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "playback-trace-lock");
}

// The slot cannot be emptied again, so this test needs it unfilled at the start and leaves the
// first store in it for the rest of the process. No other test in the same program may publish
// before it.
TEST(PlaybackTraceStore, SlotKeepsTheFirstStore) {
  TemporaryDirectory directory;
  const auto first = load_playback_trace_store(directory.path() / kTraceFile, "1.0.0");
  const auto second = load_playback_trace_store(directory.path() / kTraceFile, "2.0.0");
  // Tried first to show that a null store does not use up the single chance to fill the slot.
  EXPECT_FALSE(publish_playback_trace_store(nullptr));  // fills nothing
  EXPECT_TRUE(publish_playback_trace_store(first));
  EXPECT_FALSE(publish_playback_trace_store(second));
  EXPECT_EQ(playback_trace_slot(), first);
}

// The sequence number tells otherwise equal records apart, so a test can see which of them are
// still kept.
Record state_record(int sequence) {
  return Record{.mode = "free", .event = "state",
                .values = {{"state", "playing"}, {"channelSequence", sequence}, {"frontendDroppedEvents", 0}}};
}

// Follows one capture from its start past its end. The limit of 800 records and the closing of the
// window are both hit, and then memory is compared with the file.
TEST(PlaybackTraceActions, TheWindowEndsTheCaptureAndTheOldestRecordsGiveWay) {
  TemporaryDirectory directory;
  // Begins with a foreign version so that the check after the start proves the reset to the
  // program's own.
  Store store(directory.path() / kTraceFile, std::string(kProgramVersion), new_trace_report("0.0.1", 1));
  constexpr std::int64_t kStart = 1'000'000;
  const auto started = run_playback_trace_action(store, TraceAction::Start, kStart);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->version, kProgramVersion);
  EXPECT_EQ(started->until_ms, kStart + kTraceWindowMs);
  // Records 0 to 800 are one more than the limit, each a millisecond after the last. Record 0
  // gives way, so record 1 is in front and the last has an elapsed time of 800.
  for (int i = 0; i < 801; ++i) ASSERT_TRUE(write_playback_trace(store, state_record(i), TraceStage::Save, kStart + i).has_value());
  auto read = run_playback_trace_action(store, TraceAction::Read, kStart + 900);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->records.size(), kTraceRecordLimit);
  EXPECT_EQ(read->dropped_events, 1u);
  EXPECT_EQ(read->records.front().record, state_record(1));
  EXPECT_EQ(read->records.back().elapsed_ms, 800u);

  // The window is 1,000,000 to 1,900,000 with its end excluded, so 1,899,999 still records and
  // 1,900,000 does not.
  const std::int64_t after = kStart + static_cast<std::int64_t>(kTraceWindowMs);
  EXPECT_TRUE(playback_trace_active(store, after - 1));
  EXPECT_FALSE(playback_trace_active(store, after));
  ASSERT_TRUE(write_playback_trace(store, state_record(900), TraceStage::Save, after).has_value());  // dropped quietly
  read = run_playback_trace_action(store, TraceAction::Read, after);
  EXPECT_FALSE(read->active);
  EXPECT_EQ(read->records.back().record, state_record(800));
  // A read saves nothing: the file still holds the capture as the last record left it.
  auto saved = parse_trace_report(read_file(directory.path() / kTraceFile)).value();
  EXPECT_TRUE(saved.active);
  // The late write cleared the flag in memory without saving. That must be the only difference, so
  // clearing it in the copy has to make the two reports equal.
  saved.active = false;
  EXPECT_EQ(saved, *read);
}

// Fills a capture with records so large that the byte limit is reached before the record limit,
// then checks that as few as possible were dropped.
TEST(PlaybackTraceActions, AnOversizedReportIsSavedWithoutItsOldestRecords) {
  TemporaryDirectory directory;
  Store store(directory.path() / kTraceFile, std::string(kProgramVersion), new_trace_report("0.0.1", 1));
  ASSERT_TRUE(run_playback_trace_action(store, TraceAction::Start, 5).has_value());
  // The record ends up with 33 values: this one, 11 arrays of four numbers and 21 long numbers.
  // That stays below the limit of 48, while the many digits make the text large. For 800 records
  // to overflow 1,048,576 bytes, each must take more than about 1,310 bytes.
  Record wide{.mode = "free", .event = "sample", .values = {{"frontendDroppedEvents", 0}}};
  for (const char* key : {"expectedCss", "actualCss", "viewport", "webViewNative", "expectedPlayerNative", "playerNative",
                          "surfaceNative", "expectedSurfaceNative", "surfaceDeltaNative", "deltaNative", "displaySize"}) {
    wide.values[key] = boost::json::array{-1234.56789012345, -1234.56789012345, -1234.56789012345, -1234.56789012345};
  }
  for (const char* key : {"channelSequence", "candidateCount", "videoWidth", "videoHeight", "totalFrames", "renderedFrames",
                          "droppedFrames", "bufferedAheadMs", "positionMs", "streamMs", "streamBufferedMs",
                          "windowDurationMs", "windowDefaultPositionMs", "windowStartMs", "targetLiveOffsetMs",
                          "liveOffsetMs", "bandwidthEstimate", "ttfbEstimate", "dpr", "density", "webViewScale"}) {
    wide.values[key] = 123456789.123456789;
  }
  // Exactly 800 records, so the record limit never drops one and the count below comes from the
  // size alone. The times 10 to 809 all lie in the window that began at 5.
  for (int i = 0; i < 800; ++i) ASSERT_TRUE(write_playback_trace(store, wide, TraceStage::Save, 10 + i).has_value());
  const auto size = fs::file_size(directory.path() / kTraceFile);
  EXPECT_LE(size, kTraceFileLimit);
  const auto text = read_file(directory.path() / kTraceFile);
  const auto report = parse_trace_report(text).value();
  EXPECT_LT(report.records.size(), 800u);
  // Kept and dropped records must add up to the 800 written, so none may vanish uncounted.
  EXPECT_EQ(report.dropped_events, 800u - report.records.size());
  // The file is the report as its writer writes it, and only as many records gave way as had to:
  // the last one dropped back in front would not fit.
  EXPECT_EQ(text, write_trace_report_json(report));
  ASSERT_FALSE(report.records.empty());
  auto one_more = report;
  one_more.records.push_front(one_more.records.front());
  // Rebuilds the entry that was dropped last. All records are alike and one millisecond apart, so
  // the front entry moved back by one is exactly its predecessor.
  one_more.records.front().timestamp_ms -= 1;
  one_more.records.front().elapsed_ms -= 1;
  // Putting the entry back also takes one off the count, so the text is the one that would have
  // been saved had that entry been kept.
  --one_more.dropped_events;
  EXPECT_GT(write_trace_report_json(one_more).size(), kTraceFileLimit);
}

}  // namespace
}  // namespace zorvex::platform::playback_trace
