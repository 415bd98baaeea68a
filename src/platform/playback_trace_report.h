// The playback trace document, "playback-diagnostics.json": the `Report` with its queue of
// `Entry` records, each holding one trace `Record`. This file gives only their JSON form (the
// record framework's writer and reader); what the store accepts of a report it has read is
// playback_trace_store.h's, what a record may say is playback_trace_rules.h's.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "common/record.h"

namespace zorvex::platform::playback_trace {

// One traced happening. `values` is held sorted by key, so it is written in ascending key
// order whatever order it was read in; numbers keep their form (unsigned, signed or float).
struct Record {
  std::string mode;
  std::string event;
  std::map<std::string, boost::json::value> values;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Entry {
  std::uint64_t timestamp_ms = 0;  // Unix-epoch milliseconds when appended
  std::uint64_t elapsed_ms = 0;    // timestamp_ms - started_at_ms, 0 when that would be negative
  Record record;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Stored on disk: the member order below is the file's key order and the positional form's
// element order; don't reorder.
struct Report {
  std::uint8_t schema_version = 1;
  std::string version;      // the program's version text when last started or cleared
  std::uint64_t build = 0;  // that version as one number (trace_build_number)
  std::string platform;     // "linux" on this build
  bool active = false;      // recording
  std::uint64_t started_at_ms = 0;
  std::uint64_t until_ms = 0;        // end of the recording window; 0 after a stop or clear
  std::uint64_t dropped_events = 0;  // oldest entries discarded since the last start or clear
  std::deque<Entry> records;         // oldest first
  friend bool operator==(const Report&, const Report&) = default;
};

// The compact text of the file: the nine members in declaration order. Never fails.
std::string write_trace_report_json(const Report& report);

// The same text, with the oldest entries dropped (and counted in dropped_events) until it is at
// most `limit` bytes or no entry is left. Each entry is written once, however many give way.
std::string write_trace_report_json_within(Report& report, std::size_t limit);

// Reads the whole file text (object or positional form at the top; unknown keys refused in the
// report, its entries and their records). Errors: the reading error, with its position.
std::expected<Report, json::ReadError> parse_trace_report(std::string_view text);

}  // namespace zorvex::platform::playback_trace

namespace zorvex::record {

template <>
struct RecordInfo<platform::playback_trace::Record> {
  using R = platform::playback_trace::Record;
  static constexpr std::string_view name = "Record";
  static constexpr auto members =
      std::make_tuple(field("mode", &R::mode), field("event", &R::event),
                      field("values", &R::values, Presence::Defaulted));
};

template <>
struct RecordInfo<platform::playback_trace::Entry> {
  using E = platform::playback_trace::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto members =
      std::make_tuple(field("timestampMs", &E::timestamp_ms), field("elapsedMs", &E::elapsed_ms),
                      field("record", &E::record));
};

template <>
struct RecordInfo<platform::playback_trace::Report> {
  using R = platform::playback_trace::Report;
  static constexpr std::string_view name = "Report";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("version", &R::version),
      field("build", &R::build), field("platform", &R::platform), field("active", &R::active),
      field("startedAtMs", &R::started_at_ms), field("untilMs", &R::until_ms),
      field("droppedEvents", &R::dropped_events), field("records", &R::records));
};

}  // namespace zorvex::record
