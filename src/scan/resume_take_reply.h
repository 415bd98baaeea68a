// What the bounded resume hands the front end per take, and the key under which it remembers a
// probe outcome: the take reply record (its member order is the reply's byte order), the probe
// memo key (SHA-256 over length-prefixed fields, stable across restarts), and the clock reading
// that stamps reserved rows. Free of shared state; nothing here fails.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"
#include "common/sha256.h"

namespace zorvex::scan {

enum class TakeWork { Probe, Publish };

struct TakeRow {
  std::uint64_t candidate_index = 0;
  boost::json::value candidate;                   // key, sourceId, sourceFingerprint, sessionRevision, channel
  TakeWork work = TakeWork::Probe;
  std::optional<boost::json::value> observation;  // only on "publish" rows
  std::string origin_token;                       // 64 lower-case hexadecimal digits
  std::string reservation_id;                     // 64 lower-case hexadecimal digits
};

struct TakeReply {
  std::uint8_t schema_version = 1;
  std::string plan_id;
  std::vector<TakeRow> rows;
  bool exhausted = false;
  std::optional<bool> capacity_blocked;             // written only when set (as true)
  std::optional<std::uint64_t> cooling_delay_ms;    // written only when set (1 to 60,000)
};

// Appends the reply's compact JSON text to `out`.
void write_take_reply(const TakeReply& reply, std::string& out);

// The 32-byte key of a remembered probe outcome. `address_hash` is the SHA-256 of the first
// stream address written as a JSON string (the first `urlHashes` entry, read back).
Sha256Digest probe_memo_key(const Sha256Digest& address_hash, bool allow_http,
                            std::string_view platform, std::string_view observer_profile,
                            std::uint64_t budget_ms);

// Milliseconds since the Unix epoch; 0 when the clock reads a time before it.
std::uint64_t resume_now_ms();

}  // namespace zorvex::scan

template <>
struct zorvex::record::EnumInfo<zorvex::scan::TakeWork> {
  static constexpr std::array<std::pair<zorvex::scan::TakeWork, std::string_view>, 2> spellings{{
      {zorvex::scan::TakeWork::Probe, "probe"},
      {zorvex::scan::TakeWork::Publish, "publish"},
  }};
};

template <>
struct zorvex::record::RecordInfo<zorvex::scan::TakeRow> {
  using R = zorvex::scan::TakeRow;
  static constexpr std::string_view name = "TakeRow";
  static constexpr auto members = std::make_tuple(
      field("candidateIndex", &R::candidate_index), field("candidate", &R::candidate),
      field("work", &R::work), field("observation", &R::observation, Presence::Optional),
      field("originToken", &R::origin_token), field("reservationId", &R::reservation_id));
};

template <>
struct zorvex::record::RecordInfo<zorvex::scan::TakeReply> {
  using R = zorvex::scan::TakeReply;
  static constexpr std::string_view name = "TakeReply";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("rows", &R::rows), field("exhausted", &R::exhausted),
      field("capacityBlocked", &R::capacity_blocked, Presence::Optional),
      field("coolingDelayMs", &R::cooling_delay_ms, Presence::Optional));
};
