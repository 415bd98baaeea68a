// The sports window of a list query (catalog page, guide programmes and listed channels,
// account channels and guide), as the commands that carry it read and write it: a record table
// (common/record.h). The name in its table is what the reader's messages quote ("struct Scope").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace zorvex::catalog {

// Where a record carries a scope it is optional: null reads as none.
struct Scope {
  std::optional<std::string> sport;   // written as null when absent
  std::optional<std::string> league;  // written as null when absent
  bool include_ppv = false;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::string vocabulary_version;
  friend bool operator==(const Scope&, const Scope&) = default;
};

}  // namespace zorvex::catalog

namespace zorvex::record {

template <>
struct RecordInfo<catalog::Scope> {
  using R = catalog::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto members = std::make_tuple(
      field("sport", &R::sport, Presence::OptionalDefaulted, Absent::Null),
      field("league", &R::league, Presence::OptionalDefaulted, Absent::Null),
      field("includePpv", &R::include_ppv, Presence::Defaulted), field("windowStartMs", &R::window_start_ms),
      field("windowEndMs", &R::window_end_ms), field("vocabularyVersion", &R::vocabulary_version));
};

}  // namespace zorvex::record
