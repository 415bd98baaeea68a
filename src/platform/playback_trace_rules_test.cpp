/*
 * Checks the record rules from outside by feeding them JSON text and comparing the first broken
 * rule with an expected "field/reason" string. The text is parsed into a Record, the record goes
 * through the check, and the answer is flattened into one string, so a case is just a pair of
 * strings. The second test calls the validating wrapper instead and compares what reaches standard
 * error at the three stages. The cases share no state, so rows can be added or moved freely, but
 * the text of a row must parse as a Record.
 */
#include "platform/playback_trace_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::platform::playback_trace {
namespace {

// A parse failure is recorded without ending the test, and the empty Record lets the remaining
// cases run. Text that cannot become a Record at all therefore fails here and not in the rules, so
// a case must be well-formed JSON of the record's shape.
Record record_from(std::string_view text) {
  auto record = record::read_text<Record>(text);
  EXPECT_TRUE(record.has_value()) << text;
  return record ? *record : Record{};
}

// "pass", or "field/reason" of the first rule the record breaks.
std::string verdict(std::string_view text) {
  // The Record is a temporary that is gone after this statement, while the rejection is read
  // below. Its two views must therefore point at text that outlives the record, never into the
  // record's own keys or values.
  const auto rejection = check_playback_trace_record(record_from(text));
  if (!rejection) return "pass";
  return std::string(rejection->field) + "/" + std::string(rejection->reason);
}

// `count` distinct keys with the value 1: catalogue number keys where possible, else made up.
std::string values_with(std::size_t count, bool known) {
  // There are 39 names here, and each must accept the value 1 in a "free" "state" record. The
  // table below relies on the exact number: asking for 39 known keys has to give a record that
  // passes.
  static const std::vector<std::string> kNumbers = {"channelSequence",
                                                    "candidateCount",
                                                    "videoWidth",
                                                    "videoHeight",
                                                    "totalFrames",
                                                    "renderedFrames",
                                                    "droppedFrames",
                                                    "bufferedAheadMs",
                                                    "positionMs",
                                                    "streamMs",
                                                    "streamBufferedMs",
                                                    "windowDurationMs",
                                                    "windowDefaultPositionMs",
                                                    "windowStartMs",
                                                    "targetLiveOffsetMs",
                                                    "liveOffsetMs",
                                                    "bandwidthEstimate",
                                                    "ttfbEstimate",
                                                    "dpr",
                                                    "density",
                                                    "webViewScale",
                                                    "sdk",
                                                    "httpStatus",
                                                    "elapsedMs",
                                                    "receivedBytes",
                                                    "frameRate",
                                                    "frontendDroppedEvents",
                                                    "nativeErrorCode",
                                                    "liveWindowRecoveries",
                                                    "nativeSession",
                                                    "mediaErrorCode",
                                                    "mediaStartMs",
                                                    "mediaDurationMs",
                                                    "fragmentSequence",
                                                    "nativeElapsedMs",
                                                    "deliveryOverheadMs",
                                                    "selectedLevel",
                                                    "availableLevelCount",
                                                    "renditionBitrate"};
  std::string text = R"({"mode":"free","event":"state","values":{)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    // Past the end of the list the index makes the key, so keys stay distinct and the record
    // really holds `count` values. With count 48 and known set, indexes 0 to 38 give catalogue
    // names and 39 to 47 give "k39" to "k47".
    const std::string key = known && i < kNumbers.size() ? kNumbers[i] : "k" + std::to_string(i);
    text += "\"" + key + "\":1";
  }
  return text + "}}";
}

// Runs one table of texts through the check, grouped by the kind of rule. Rows sit on both sides
// of a limit where there is one, so a bound that moves by one step changes a verdict.
TEST(PlaybackTraceRules, RecordsAgainstTheVocabulary) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Takes the inside of the values object as raw JSON, not as typed values, so a case can hold a
  // wrong type, a fraction or a number too large for 64 bits signed.
  const auto free_state = [](std::string_view values) {
    return R"({"mode":"free","event":"state","values":{)" + std::string(values) + "}}";
  };
  // The same for rules that depend on the mode or the event; both are pasted in unescaped, so they
  // must not hold quotes or backslashes.
  const auto with = [](std::string_view mode, std::string_view event, std::string_view values) {
    return R"({"mode":")" + std::string(mode) + R"(","event":")" + std::string(event) +
           R"(","values":{)" + std::string(values) + "}}";
  };
  // Some verdicts are easy to misread. A bad element inside an array is a "range" fault, as in
  // [1,"2"], while "type" means that the value as a whole has the wrong kind. 5.0 is refused for
  // loaderCode because JSON keeps it as a floating-point number. 18446744073709551615 must be out
  // of range and not wrap to -1. "paused" decides before "positionMs" because 'a' sorts before
  // 'o'. Of the last three rows, 48 values get past the count and fail on "k39", while 49 fail on
  // the count before a key is looked up.
  const std::vector<Case> cases = {
      // Modes and events are closed and case-sensitive.
      {free_state(""), "pass"},
      {R"({"mode":"free","event":"state"})", "pass"},
      {with("Free", "state", ""), "mode/value"},
      {with("application", "native-geometry", ""), "pass"},
      {with("free", "State", ""), "event/value"},
      {with("free", "relay-errors", ""), "event/value"},
      // Numbers: null or finite from -1000 to 2^53 - 1, integers and fractions alike.
      {free_state(R"("positionMs":null)"), "pass"},
      {free_state(R"("positionMs":-1000)"), "pass"},
      {free_state(R"("positionMs":-1001)"), "positionMs/range"},
      {free_state(R"("positionMs":1.5)"), "pass"},
      {free_state(R"("positionMs":9007199254740991)"), "pass"},
      {free_state(R"("positionMs":9007199254740992)"), "positionMs/range"},
      {free_state(R"("positionMs":1e300)"), "positionMs/range"},
      {free_state(R"("positionMs":"5")"), "positionMs/type"},
      {free_state(R"("positionMs":[1])"), "positionMs/type"},
      // Booleans: only true and false.
      {free_state(R"("paused":false)"), "pass"},
      {free_state(R"("paused":null)"), "paused/type"},
      {free_state(R"("paused":1)"), "paused/type"},
      // Geometry: null or 2 to 4 finite numbers of magnitude at most 16384.
      {free_state(R"("viewport":[1280,720])"), "pass"},
      {free_state(R"("viewport":[-16384,16384,0.5,1])"), "pass"},
      {free_state(R"("viewport":null)"), "pass"},
      {free_state(R"("viewport":[1280])"), "viewport/range"},
      {free_state(R"("viewport":[1,2,3,4,5])"), "viewport/range"},
      {free_state(R"("viewport":[1,20000])"), "viewport/range"},
      {free_state(R"("viewport":[1,"2"])"), "viewport/range"},
      {free_state(R"("viewport":"1280x720")"), "viewport/type"},
      // Small integers: integers within the key's bounds, in error events only.
      {with("free", "error", R"("loaderCode":-1)"), "pass"},
      {with("free", "error", R"("loaderCode":999)"), "pass"},
      {with("free", "error", R"("loaderCode":1000)"), "loaderCode/range"},
      {with("free", "error", R"("loaderCode":-2)"), "loaderCode/range"},
      {with("free", "error", R"("loaderCode":5.0)"), "loaderCode/range"},
      {with("free", "error", R"("loaderCode":null)"), "loaderCode/type"},
      {with("free", "error", R"("loaderCode":"5")"), "loaderCode/type"},
      {with("free", "warning", R"("loaderCode":5)"), "loaderCode/event"},
      {with("free", "error", R"("readyState":4,"networkState":3)"), "pass"},
      {with("free", "error", R"("readyState":5)"), "readyState/range"},
      {with("free", "error", R"("networkState":18446744073709551615)"), "networkState/range"},
      // Enumerated texts: exact strings of each key's list.
      {free_state(R"("code":"authority","state":"playing","engine":"media3")"), "pass"},
      {free_state(R"("code":"Authority")"), "code/value"},
      {free_state(R"("code":" authority")"), "code/value"},
      {free_state(R"("code":5)"), "code/type"},
      {free_state(R"("transport":"dash")"), "transport/value"},
      {with("free", "error", R"("initiator":"engine","loaderKind":"websocket")"), "pass"},
      {with("free", "state", R"("initiator":"engine")"), "initiator/event"},
      {with("free", "sample", R"("exceptionKind":"memory")"), "exceptionKind/event"},
      // The buffer target: 1 to 20 seconds, whole when the buffer is manual; sample and
      // native-geometry events only, like the manual flag and the incoming bitrate.
      {with("free", "sample", R"("bufferTargetSeconds":2.5)"), "pass"},
      {with("free", "sample", R"("bufferTargetSeconds":2.5,"manualBuffer":true)"),
       "bufferTargetSeconds/range"},
      {with("free", "sample", R"("bufferTargetSeconds":2.5,"manualBuffer":false)"), "pass"},
      {with("free", "native-geometry", R"("bufferTargetSeconds":3,"manualBuffer":true)"), "pass"},
      {with("free", "sample", R"("bufferTargetSeconds":0.5)"), "bufferTargetSeconds/range"},
      {with("free", "sample", R"("bufferTargetSeconds":21)"), "bufferTargetSeconds/range"},
      {with("free", "sample", R"("bufferTargetSeconds":null)"), "pass"},
      {with("free", "state", R"("bufferTargetSeconds":2)"), "bufferTargetSeconds/event"},
      {with("free", "state", R"("manualBuffer":true)"), "manualBuffer/event"},
      {with("free", "sample", R"("incomingMediaBitsPerSecond":1000000000000)"), "pass"},
      {with("free", "sample", R"("incomingMediaBitsPerSecond":1000000000001)"),
       "incomingMediaBitsPerSecond/range"},
      {with("free", "sample", R"("incomingMediaBitsPerSecond":-1)"),
       "incomingMediaBitsPerSecond/range"},
      // A start-up failure is a "zorvtra" error that names its initiator, phase and reason.
      {with("zorvtra", "error",
            R"("initiator":"startup","startupPhase":"decode","startupReason":"codec")"),
       "pass"},
      {with("free", "error",
            R"("initiator":"startup","startupPhase":"decode","startupReason":"codec")"),
       "initiator/event"},
      {with("zorvtra", "state", R"("startupPhase":"decode")"), "initiator/event"},
      {with("zorvtra", "error", R"("startupPhase":"decode","startupReason":"codec")"),
       "initiator/event"},
      {with("zorvtra", "error", R"("initiator":"startup","startupReason":"codec")"),
       "initiator/event"},
      {with("zorvtra", "error",
            R"("initiator":"startup","startupPhase":"Decode","startupReason":"codec")"),
       "startupPhase/value"},
      // Keys outside the catalogue are named "unknown", never by their own text.
      {free_state(R"("secretToken":"x")"), "unknown/unknown-field"},
      {free_state(R"("PositionMs":1)"), "unknown/unknown-field"},
      // With several bad keys the one that sorts first decides.
      {free_state(R"("positionMs":"x","paused":null)"), "paused/type"},
      {free_state(R"("zzz":1,"code":"nope")"), "code/value"},
      // At most 48 values, whatever they are.
      {values_with(48, true), "unknown/unknown-field"},
      {values_with(39, true), "pass"},
      {values_with(49, false), "values/count"},
  };
  // The text is printed with a mismatch, since the verdict alone would not tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

// Runs one refused and one accepted record through the wrapper at each stage. The stage may change
// only what is printed: the result and its error code have to be the same for all three.
TEST(PlaybackTraceRules, RejectionLineNamesStageFieldAndReasonExceptWhenLoading) {
  // The key outside the catalogue is the only fault, and its text must not show up in the line,
  // which says "unknown" in its place.
  const Record bad = record_from(R"({"mode":"free","event":"state","values":{"secretToken":1}})");
  const Record good = record_from(R"({"mode":"free","event":"state","values":{}})");
  struct Case {
    TraceStage stage;
    // The whole expected output with its line end; empty means that nothing may be written.
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {TraceStage::Command,
            "[Zorv playback-trace] rejected stage=command field=unknown reason=unknown-field\n"},
           {TraceStage::Save,
            "[Zorv playback-trace] rejected stage=save field=unknown reason=unknown-field\n"},
           {TraceStage::Load, ""}}) {
    // Capturing spans both calls, so the exact comparison below also proves that the accepted
    // record prints nothing and that the refused one prints its line once.
    testing::internal::CaptureStderr();
    const auto refused = validate_playback_trace_record(bad, c.stage);
    const auto passed = validate_playback_trace_record(good, c.stage);
    // Reading the output also ends the capture. It comes before the ASSERT below, which can leave
    // the function, because GoogleTest allows only one capture of standard error at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    // Ends the test if the record was accepted, since the next line reads the error, which exists
    // only in a refused result.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "playback-trace-invalid");
    EXPECT_TRUE(passed.has_value());
  }
}

}  // namespace
}  // namespace zorvex::platform::playback_trace
