/*
 * Decides whether a trace record passes, by checking it against fixed lists and a compile-time
 * catalogue with one rule per value key. check_playback_trace_record looks at mode, event, number
 * of values and the start-up rule, then takes the values in turn: find_rule gets the key's rule,
 * in_scope tests the event, check_value tests the value. The first failure ends the check and
 * names a field and a reason. validate_playback_trace_record turns that into an Error through
 * log_trace_rejection, which also writes it to stderr except when loading. The tables are
 * constant, so nothing is carried from one record to the next.
 */
#include "platform/playback_trace_rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <span>
#include <string>

namespace zorvex::platform::playback_trace {
namespace {

using Texts = std::span<const std::string_view>;

// Modes and events are matched whole and by case, so "Free" is refused. The count asserted after
// each list stops the build when an entry is added or removed without changing the number with it.
constexpr std::string_view kModes[] = {"web", "free", "paid", "zorvtra", "application"};
static_assert(std::size(kModes) == 5);
constexpr std::string_view kEvents[] = {
    "state",      "error",         "recovery",      "warning",        "sample",
    "delivery",   "source-choice", "decoder-error", "relay-end",      "relay-error",
    "navigation", "geometry",      "web-geometry",  "native-geometry"};
static_assert(std::size(kEvents) == 14);

// The accepted strings of the enumerated text keys.
constexpr std::string_view kCodes[] = {
    "authority",     "network",          "dns",          "tls",          "timeout",
    "body-error",    "connection-reset", "read-timeout", "upstream-eof", "consumer-closed",
    "write-timeout", "write-error",      "decode",       "unsupported",  "missing",
    "access",        "policy",           "unknown",      "cancelled",    "inspection-unavailable"};
static_assert(std::size(kCodes) == 20);
constexpr std::string_view kEvidence[] = {
    "native", "http", "media", "opaque", "progress", "observed-progress", "unknown"};
static_assert(std::size(kEvidence) == 7);
constexpr std::string_view kEngines[] = {"webview", "media3", "web-page", "desktop", "unknown"};
static_assert(std::size(kEngines) == 5);
constexpr std::string_view kDetails[] = {"network-exception",
                                         "equivalence-unavailable",
                                         "source-selected",
                                         "http-status",
                                         "connect-timeout",
                                         "early-eof",
                                         "mse-error",
                                         "format-error",
                                         "unsupported-format",
                                         "unsupported-codec",
                                         "manifest-error",
                                         "manifest-timeout",
                                         "playlist-error",
                                         "playlist-timeout",
                                         "segment-error",
                                         "segment-timeout",
                                         "buffer-stalled",
                                         "buffer-gap",
                                         "buffer-nudge",
                                         "buffer-full",
                                         "segment-gap",
                                         "playlist-empty",
                                         "playlist-unchanged",
                                         "mse-no-progress",
                                         "allocation-error",
                                         "internal-exception",
                                         "attach-error",
                                         "mse-reset",
                                         "cancelled",
                                         "audio-track-error",
                                         "audio-track-timeout",
                                         "subtitle-track-error",
                                         "subtitle-track-timeout",
                                         "decrypt-error",
                                         "key-error",
                                         "key-timeout",
                                         "asset-error",
                                         "asset-timeout",
                                         "unknown"};
static_assert(std::size(kDetails) == 39);
constexpr std::string_view kStates[] = {
    "idle",  "connecting", "buffering", "playing", "reconnecting", "paused", "failed", "disposed",
    "ready", "ended",      "error",     "closed",  "open",         "hidden", "unknown"};
static_assert(std::size(kStates) == 15);
constexpr std::string_view kPhases[] = {
    "startup-progress", "buffering-progress", "decode", "capability", "connect", "headers", "body",
    "unknown"};
static_assert(std::size(kPhases) == 8);
constexpr std::string_view kInitiators[] = {"engine", "startup"};
static_assert(std::size(kInitiators) == 2);
constexpr std::string_view kContainers[] = {"hls", "media", "unknown"};
static_assert(std::size(kContainers) == 3);
constexpr std::string_view kTransports[] = {"mpegts", "hls", "html5"};
static_assert(std::size(kTransports) == 3);
constexpr std::string_view kAuthorityPhases[] = {
    "generation-before", "live-verify", "live-snapshot", "live-reference",
    "generation-after",  "vod-verify",  "callback",      "task"};
static_assert(std::size(kAuthorityPhases) == 8);
constexpr std::string_view kStartupPhases[] = {
    "release",       "guide",          "before-start", "allocate",    "bookmark",
    "resume-choice", "bookmark-reset", "decode",       "resume-seek", "unknown"};
static_assert(std::size(kStartupPhases) == 10);
constexpr std::string_view kAuthorityReasons[] = {
    "session-replaced",    "canceled",
    "application-closing", "storage-not-ready",
    "root-changed",        "storage-lock",
    "request-lock",        "storage-worker",
    "storage-busy",        "storage-admission-timeout",
    "storage-locked",      "storage-full",
    "storage-operation",   "account-storage",
    "media-storage",       "preferences-storage",
    "account-removed",     "account-sign-in",
    "account-origin",      "account-revision",
    "media-revision",      "media-reference",
    "account-snapshot",    "media-snapshot",
    "channel-removed",     "media-not-collected",
    "media-invalid",       "reference-invalid",
    "task-lost",           "unknown"};
static_assert(std::size(kAuthorityReasons) == 30);
constexpr std::string_view kLoaderKinds[] = {"fetch-stream", "xhr-range", "moz-chunked",
                                             "websocket", "unknown"};
static_assert(std::size(kLoaderKinds) == 5);
constexpr std::string_view kStartupReasons[] = {"destination",
                                                "path",
                                                "dns",
                                                "encoding",
                                                "format",
                                                "codec",
                                                "inspection",
                                                "configuration",
                                                "range",
                                                "access",
                                                "rate-limit",
                                                "network",
                                                "stale",
                                                "unavailable",
                                                "cleanup",
                                                "local-copy",
                                                "unknown",
                                                "cancelled",
                                                "archive-request-timeout",
                                                "archive-dns-unavailable",
                                                "archive-network-unavailable",
                                                "archive-rate-limited",
                                                "archive-server-unavailable",
                                                "archive-response-refused",
                                                "archive-response-limit",
                                                "archive-metadata-invalid",
                                                "storage-busy",
                                                "storage-locked",
                                                "storage-full",
                                                "storage-failed",
                                                "worker-failed",
                                                "bookmark-stale",
                                                "bookmark-unproven",
                                                "bookmark-failed",
                                                "bookmark-unavailable"};
static_assert(std::size(kStartupReasons) == 35);
constexpr std::string_view kExceptionKinds[] = {
    "fetch-failed",      "network-error",   "aborted", "timeout",    "arraybuffer-allocation",
    "typedarray-bounds", "dataview-bounds", "memory",  "type-error", "unknown"};
static_assert(std::size(kExceptionKinds) == 10);
constexpr std::string_view kLibraryErrorTypes[] = {"network", "media", "unknown"};
static_assert(std::size(kLibraryErrorTypes) == 3);

// Picks the test that check_value applies to a key. A new kind needs a case there too: without
// one, control falls to the function's last line, which refuses the value with "type".
enum class ValueKind {
  Number,           // null, or a finite number from -1000 to 2^53 - 1
  SmallInteger,     // an integer within the key's own bounds; null refused
  Boolean,          // true or false only
  Geometry,         // null, or 2 to 4 finite numbers of magnitude at most 16384
  Text,             // one of the key's strings
  BufferTarget,     // null, or 1 to 20 seconds; whole when the buffer is manual
  IncomingBitrate,  // null, or 0 to 10^12 bits per second
};

// Keys that only some events may carry.
enum class EventScope { Any, ErrorOnly, SampleOrNativeGeometry };

// What a key may hold and which events may carry it. `texts` is read for Text alone, `min` and
// `max` for SmallInteger alone; the other kinds get their limits in check_value and the functions
// it calls. The texts are views into the static lists above, so a rule copies no strings.
struct KeyRule {
  std::string_view key;
  ValueKind kind;
  EventScope scope = EventScope::Any;
  Texts texts = {};
  std::int64_t min = 0;  // SmallInteger bounds
  // Inclusive, and compared as unsigned in check_small_integer, so it must not be negative.
  std::int64_t max = 0;
};

// These helpers leave the members a kind does not use at their defaults; a scope that is not given
// is Any.
constexpr KeyRule number(std::string_view key) { return {key, ValueKind::Number}; }
constexpr KeyRule boolean(std::string_view key, EventScope scope = EventScope::Any) {
  return {key, ValueKind::Boolean, scope};
}
constexpr KeyRule geometry(std::string_view key) { return {key, ValueKind::Geometry}; }
// Sets the scope to ErrorOnly by itself, so a key made with it is refused outside an "error"
// event.
constexpr KeyRule small_integer(std::string_view key, std::int64_t min, std::int64_t max) {
  return {key, ValueKind::SmallInteger, EventScope::ErrorOnly, {}, min, max};
}
constexpr KeyRule text(std::string_view key, Texts texts, EventScope scope = EventScope::Any) {
  return {key, ValueKind::Text, scope, texts};
}

// The order of the lines does not affect the result, since find_rule searches by key and no key
// occurs twice. A key that is missing here is refused as unknown, so a new value must be added
// before a record can carry it. The two buffer values are spelled out because no helper sets their
// kinds.
constexpr auto kCatalogue = std::to_array<KeyRule>({
    number("channelSequence"),
    number("candidateCount"),
    number("videoWidth"),
    number("videoHeight"),
    number("totalFrames"),
    number("renderedFrames"),
    number("droppedFrames"),
    number("bufferedAheadMs"),
    number("positionMs"),
    number("streamMs"),
    number("streamBufferedMs"),
    number("windowDurationMs"),
    number("windowDefaultPositionMs"),
    number("windowStartMs"),
    number("targetLiveOffsetMs"),
    number("liveOffsetMs"),
    number("bandwidthEstimate"),
    number("ttfbEstimate"),
    number("dpr"),
    number("density"),
    number("webViewScale"),
    number("sdk"),
    number("httpStatus"),
    number("elapsedMs"),
    number("receivedBytes"),
    number("frameRate"),
    number("frontendDroppedEvents"),
    number("nativeErrorCode"),
    number("liveWindowRecoveries"),
    number("nativeSession"),
    number("mediaErrorCode"),
    number("mediaStartMs"),
    number("mediaDurationMs"),
    number("fragmentSequence"),
    number("nativeElapsedMs"),
    number("deliveryOverheadMs"),
    number("selectedLevel"),
    number("availableLevelCount"),
    number("renditionBitrate"),
    {"incomingMediaBitsPerSecond", ValueKind::IncomingBitrate, EventScope::SampleOrNativeGeometry},
    {"bufferTargetSeconds", ValueKind::BufferTarget, EventScope::SampleOrNativeGeometry},

    boolean("visible"),
    boolean("sourceChanged"),
    boolean("autoQuality"),
    boolean("playing"),
    boolean("paused"),
    boolean("fullscreen"),
    boolean("expanded"),
    boolean("native"),
    boolean("aligned"),
    boolean("surfaceContained"),
    boolean("surfaceAligned"),
    boolean("timeout"),
    boolean("bodyError"),
    boolean("connectError"),
    boolean("responseStarted"),
    boolean("separateProcess"),
    boolean("pixelPositionVerified"),
    boolean("mainFrame"),
    boolean("layoutPending"),
    boolean("manualBuffer", EventScope::SampleOrNativeGeometry),
    boolean("ownerAborted", EventScope::ErrorOnly),

    geometry("expectedCss"),
    geometry("actualCss"),
    geometry("viewport"),
    geometry("webViewNative"),
    geometry("expectedPlayerNative"),
    geometry("playerNative"),
    geometry("surfaceNative"),
    geometry("expectedSurfaceNative"),
    geometry("surfaceDeltaNative"),
    geometry("deltaNative"),
    geometry("displaySize"),

    small_integer("loaderCode", -1, 999),
    small_integer("readyState", 0, 4),
    small_integer("networkState", 0, 3),

    text("initiator", kInitiators, EventScope::ErrorOnly),
    text("loaderKind", kLoaderKinds, EventScope::ErrorOnly),
    text("exceptionKind", kExceptionKinds, EventScope::ErrorOnly),
    text("libraryErrorType", kLibraryErrorTypes, EventScope::ErrorOnly),
    text("startupPhase", kStartupPhases),
    text("startupReason", kStartupReasons),
    text("state", kStates),
    text("engine", kEngines),
    text("container", kContainers),
    text("transport", kTransports),
    text("detail", kDetails),
    text("code", kCodes),
    text("phase", kPhases),
    text("authorityPhase", kAuthorityPhases),
    text("authorityReason", kAuthorityReasons),
    text("evidence", kEvidence),
});

consteval std::size_t count_kind(ValueKind kind) {
  return static_cast<std::size_t>(std::count_if(kCatalogue.begin(), kCatalogue.end(),
                                                [&](const KeyRule& r) { return r.kind == kind; }));
}
// Compares each pair once by starting j after i. find_rule stops at its first match, so a second
// line for the same key would have no effect.
consteval bool keys_unique() {
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    for (std::size_t j = i + 1; j < kCatalogue.size(); ++j) {
      if (kCatalogue[i].key == kCatalogue[j].key) return false;
    }
  }
  return true;
}
static_assert(kCatalogue.size() == 92 && keys_unique());
// The three numeric kinds that accept null are counted together: 39 Number keys and one each of
// the other two give 41. With 21 booleans, 11 geometries, 3 small integers and 16 texts that makes
// the 92 above. A new key changes both its kind's count and the total.
static_assert(count_kind(ValueKind::Number) + count_kind(ValueKind::BufferTarget) +
                      count_kind(ValueKind::IncomingBitrate) ==
                  41 &&
              count_kind(ValueKind::Boolean) == 21 && count_kind(ValueKind::Geometry) == 11 &&
              count_kind(ValueKind::SmallInteger) == 3 && count_kind(ValueKind::Text) == 16);

constexpr double kNumberMin = -1000;
// A larger integer cannot slip in by rounding when as_number converts it: 2^53 + 1 becomes 2^53,
// which is still above this bound.
constexpr double kNumberMax = 9007199254740991.0;  // 2^53 - 1: exact as a double
constexpr double kGeometryMagnitude = 16384;

bool one_of(Texts texts, std::string_view candidate) {
  return std::find(texts.begin(), texts.end(), candidate) != texts.end();
}

// Gives null for a key that is not in the catalogue. The pointer leads into the constant table, so
// it stays valid while the program runs and the caller owns nothing.
const KeyRule* find_rule(std::string_view key) {
  const auto* rule = std::find_if(kCatalogue.begin(), kCatalogue.end(),
                                  [&](const KeyRule& r) { return r.key == key; });
  return rule == kCatalogue.end() ? nullptr : rule;
}

// Tells whether an event may carry a key of this scope. ErrorOnly means the one event "error":
// "decoder-error" and "relay-error" do not count.
bool in_scope(EventScope scope, std::string_view event) {
  switch (scope) {
    case EventScope::Any:
      return true;
    case EventScope::ErrorOnly:
      return event == "error";
    case EventScope::SampleOrNativeGeometry:
      return event == "sample" || event == "native-geometry";
  }
  return false;
}

// boost::json keeps a number as unsigned, signed or floating point, so all three forms are asked
// for in turn. Null, booleans, strings, arrays and objects give nothing.
std::optional<double> as_number(const boost::json::value& value) {
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_double()) return value.get_double();
  return std::nullopt;
}

using Reason = std::optional<std::string_view>;  // nothing when the value passes

// null, or a finite number within [min, max]; `whole` asks for an integral number.
Reason check_nullable_number(const boost::json::value& value, double min, double max,
                             bool whole = false) {
  // null passes whatever the bounds are, even when a whole number is asked for.
  if (value.is_null()) return std::nullopt;
  const auto number = as_number(value);
  if (!number) return "type";
  // isfinite is needed for NaN, which compares false with both bounds and would otherwise pass.
  if (!std::isfinite(*number) || *number < min || *number > max) return "range";
  // trunc leaves a whole number unchanged, so 5.0 passes and 2.5 does not, whichever form the
  // number was stored in.
  if (whole && std::trunc(*number) != *number) return "range";
  return std::nullopt;
}

// Stricter than check_nullable_number: null gives "type", and a number stored as a double gives
// "range" even when it is whole, such as 3.0.
Reason check_small_integer(const boost::json::value& value, std::int64_t min, std::int64_t max) {
  if (value.is_double()) return "range";  // a fraction or exponent form is not an integer
  if (!value.is_uint64() && !value.is_int64()) return "type";
  // Has to come before the cast below: 18446744073709551615 turned into a signed integer would be
  // -1, which is within the bounds of loaderCode.
  if (value.is_uint64() && value.get_uint64() > static_cast<std::uint64_t>(max)) return "range";
  const std::int64_t n =
      value.is_int64() ? value.get_int64() : static_cast<std::int64_t>(value.get_uint64());
  return n < min || n > max ? Reason("range") : std::nullopt;
}

// Accepts null for the whole list but not inside it: [0, null] is refused. "type" means that the
// value is no array; a wrong length or a bad element, even a string, gives "range".
Reason check_geometry(const boost::json::value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array()) return "type";
  const auto& array = value.get_array();
  if (array.size() < 2 || array.size() > 4) return "range";
  for (const auto& element : array) {
    const auto number = as_number(element);
    // The test for an empty number must stay first, since the others dereference it.
    if (!number || !std::isfinite(*number) || std::fabs(*number) > kGeometryMagnitude)
      return "range";
  }
  return std::nullopt;
}

// Gives nothing when the value passes. The record is handed in for BufferTarget alone, whose test
// depends on a second key; the other kinds are judged by rule and value.
Reason check_value(const KeyRule& rule, const boost::json::value& value, const Record& record) {
  switch (rule.kind) {
    case ValueKind::Number:
      return check_nullable_number(value, kNumberMin, kNumberMax);
    case ValueKind::SmallInteger:
      return check_small_integer(value, rule.min, rule.max);
    case ValueKind::Boolean:
      return value.is_bool() ? std::nullopt : Reason("type");
    case ValueKind::Geometry:
      return check_geometry(value);
    case ValueKind::Text:
      if (!value.is_string()) return "type";
      return one_of(rule.texts, value.get_string()) ? std::nullopt : Reason("value");
    case ValueKind::BufferTarget: {
      // A manual buffer is set in whole seconds.
      const auto manual = record.values.find("manualBuffer");
      // An absent, false or non-boolean manualBuffer leaves fractions allowed: 2.5 passes alone
      // and is refused next to a true one. A non-boolean manualBuffer still fails the record, when
      // its own key is checked.
      const bool whole =
          manual != record.values.end() && manual->second.is_bool() && manual->second.get_bool();
      return check_nullable_number(value, 1, 20, whole);
    }
    case ValueKind::IncomingBitrate:
      return check_nullable_number(value, 0, 1e12);
  }
  return "type";
}

// False when the key is absent or holds something other than a string, so callers need not look
// first. The key is copied into a std::string because the map's default ordering offers no lookup
// by string_view.
bool is_string(const Record& record, std::string_view key, std::string_view text) {
  const auto it = record.values.find(std::string(key));
  return it != record.values.end() && it->second.is_string() && it->second.get_string() == text;
}

// A start-up failure is only ever an archive playback error, and it names both its phase and its
// reason.
bool startup_rule_holds(const Record& record) {
  // Presence alone counts here: a null startupPhase also brings the rule into force, and
  // check_value would refuse the null later.
  const bool phase = record.values.contains("startupPhase");
  const bool reason = record.values.contains("startupReason");
  const bool startup = is_string(record, "initiator", "startup");
  // One of the three signs is enough to demand everything below. A record with initiator "engine"
  // and no start-up key is left alone; with startupReason added it fails, as its initiator is not
  // "startup".
  if (!startup && !phase && !reason) return true;
  return record.mode == "zorvtra" && record.event == "error" && startup && phase && reason;
}

std::string_view stage_name(TraceStage stage) {
  switch (stage) {
    case TraceStage::Command:
      return "command";
    case TraceStage::Save:
      return "save";
    case TraceStage::Load:
      return "load";
  }
  // Covers a value outside the enumerators, for which the switch has no case.
  return "load";
}

}  // namespace

// Gives the first failure in a fixed order, or nothing when the record passes; it neither logs nor
// changes the record. Field and reason come from literals and the catalogue, so the text of a
// refused key or value is not in the answer. Values are optional: an "error" event in mode "web"
// without them passes.
std::optional<TraceRejection> check_playback_trace_record(const Record& record) {
  if (!one_of(kModes, record.mode)) return TraceRejection{"mode", "value"};
  if (!one_of(kEvents, record.event)) return TraceRejection{"event", "value"};
  // Stands before the lookups, so a record with too many values is refused without its keys being
  // examined. Exactly kTraceValuesLimit values still pass.
  if (record.values.size() > kTraceValuesLimit) return TraceRejection{"values", "count"};
  // Runs before the single keys, so a broken start-up rule is reported under "initiator" even when
  // the record has no such key.
  if (!startup_rule_holds(record)) return TraceRejection{"initiator", "event"};
  // Of several bad values the one with the lowest key is reported, "actualCss" before "dpr",
  // whatever order they were added in.
  for (const auto& [key, value] : record.values) {  // the map is in ascending byte order
    const KeyRule* rule = find_rule(key);
    if (!rule) return TraceRejection{"unknown", "unknown-field"};
    // The scope is tested before the value: manualBuffer in a "state" event is refused with
    // "event" even when it holds a proper boolean.
    if (!in_scope(rule->scope, record.event)) return TraceRejection{rule->key, "event"};
    if (const Reason reason = check_value(*rule, value, record))
      return TraceRejection{rule->key, *reason};
  }
  return std::nullopt;
}

// Runs the same check for callers that want an Error: a rejection is logged for the given stage
// and returned as the failure, and the empty braces stand for success.
Result<void> validate_playback_trace_record(const Record& record, TraceStage stage) {
  const auto rejection = check_playback_trace_record(record);
  if (!rejection) return {};
  return std::unexpected(log_trace_rejection(stage, rejection->field, rejection->reason));
}

// Builds the error from a field and a reason, whatever the stage; only the line on stderr is left
// out for Load. Each rejection has the same code and differs in its text, for example "dpr:
// range". The arguments are not checked here, so what a caller passes appears as it is in both
// texts.
Error log_trace_rejection(TraceStage stage, std::string_view field, std::string_view reason) {
  if (stage != TraceStage::Load) {
    // One write, so that lines of concurrent rejections do not interleave.
    std::cerr << ("[Zorv playback-trace] rejected stage=" + std::string(stage_name(stage)) +
                  " field=" + std::string(field) + " reason=" + std::string(reason) + "\n");
  }
  return Error{"playback-trace-invalid", std::string(field) + ": " + std::string(reason)};
}

}  // namespace zorvex::platform::playback_trace
