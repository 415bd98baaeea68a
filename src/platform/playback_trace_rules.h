// The one rule set every playback trace record passes before it enters the trace: records from
// the front end, records from native recorders, and every record of the stored file at start-up.
// It fixes the vocabulary: five modes, fourteen events, a closed catalogue of 92 value keys with
// one value kind each, keys allowed only in some events, a combined rule for start-up failures
// and closed lists for the text values. A record that breaks a rule is refused whole; nothing is
// trimmed, rounded or rewritten. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "platform/playback_trace_report.h"

namespace zorvex::platform::playback_trace {

inline constexpr std::size_t kTraceValuesLimit = 48;

// Where a record is checked: it names the place in the rejection line. Loading is silent, since
// a stored file that fails is simply replaced by a fresh trace.
enum class TraceStage { Command, Save, Load };

// The first rule a record breaks: `field` is "mode", "event", "values", "initiator", a catalogue
// key, or "unknown" for a key outside the catalogue (never the key's own text); `reason` is
// "value", "count", "event", "type", "range" or "unknown-field".
struct TraceRejection {
  std::string_view field;
  std::string_view reason;
  friend bool operator==(const TraceRejection&, const TraceRejection&) = default;
};

// Checks in a fixed order: mode, event, the number of values, the start-up rule, then each key
// in ascending byte order (catalogue, event restriction, value kind). Nothing when it passes.
std::optional<TraceRejection> check_playback_trace_record(const Record& record);

// check_playback_trace_record, with the rejection line on a refusal. Errors:
// "playback-trace-invalid".
Result<void> validate_playback_trace_record(const Record& record, TraceStage stage);

// Writes "[Zorv playback-trace] rejected stage=<stage> field=<field> reason=<reason>" to
// standard error (nothing at the load stage) and yields "playback-trace-invalid".
Error log_trace_rejection(TraceStage stage, std::string_view field, std::string_view reason);

}  // namespace zorvex::platform::playback_trace
