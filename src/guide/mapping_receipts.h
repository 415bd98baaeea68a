// Mapping receipts: a mapping saved together with the state it was saved against (the storage
// root generation, the catalog revision, the guide revision, the guide source's revision and
// the fingerprint of the source's identity). The page keeps the receipt and hands it back
// unchanged; a later step checks that what the receipt binds still holds before it relies on
// the mapping. The strict check (before a preview) also binds the guide revision, so any later
// guide write ends the receipt's use there; the relaxed check (the schedule status) survives
// guide writes that leave the mapping, its targets, the catalog and the source as they were.
//
// Database failures: "sqlite-busy", "sqlite-storage-full", otherwise
// "guide-database-operation-failed".
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "common/record.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::int64_t kScheduleHorizonMs = 604'800'000;

// The receipt's own rules: a canonical non-zero unsigned 64-bit root generation, schema version
// 1, guide revision 0 or more, source revision 1 or more, a canonical catalog revision from 0 to
// the signed 64-bit maximum, and 64 lowercase hexadecimal digits of fingerprint. The mapping's
// texts are not looked at. Answers the root generation. Errors: "guide-mapping-receipt-invalid".
Result<std::uint64_t> validate_mapping_receipt(const Receipt& receipt);

// Errors: "scan-manifest-root-changed" unless the two generations are equal.
Result<void> check_root_generation(std::uint64_t expected, std::uint64_t actual);

// The stored source with exactly this id. Errors: "guide-source-missing", mapped database codes.
Result<GuideSource> find_guide_source(database::Connection& connection, std::string_view source_id);

// Stores the mapping (a catalog channel that exists and is not removed, a guide channel that
// exists), raises the guide revision and answers the receipt of the write, in one
// "BEGIN IMMEDIATE" transaction; `admission` is asked before anything and again right before
// the commit. Nothing is committed when the receipt would not pass its own check.
// Errors: the admission's, "guide-invalid-field", "guide-mapping-target-missing",
// "guide-source-missing", "guide-mapping-receipt-invalid", "guide-invalid-query", mapped
// database codes.
Result<Receipt> save_guide_mapping_with_receipt(database::Connection& connection, const GuideMapping& mapping,
                                                std::uint64_t root_generation,
                                                const database::InterruptCheck& admission);

// Whether the receipt's mapping scope still holds, read inside the caller's open transaction:
// the catalog revision, the guide revision (only when `strict`), the mapping row with a live
// catalog channel and an existing guide channel, the source's revision (against
// `expected_source_revision`) and its fingerprint. Answers the mapped source.
// Errors: "guide-mapping-receipt-invalid", "guide-mapping-scope-changed", "guide-source-missing",
// "guide-invalid-query", mapped database codes.
Result<GuideSource> check_mapping_scope(database::Connection& connection, const Receipt& receipt,
                                        std::int64_t expected_source_revision, bool strict);

// What guide_mapped_schedule_status answers: the mapped source's kind, and whether the source is
// published at the expected revision with a programme of the mapped channel in the seven days
// from now.
struct MappedScheduleStatus {
  std::string kind;
  bool listed = false;
  friend bool operator==(const MappedScheduleStatus&, const MappedScheduleStatus&) = default;
};

// In one read transaction: the relaxed scope check, then the published revision and the
// programmes of the next seven days. Errors: "guide-invalid-instant" (now, or now plus seven
// days, outside the guide instant range), those of check_mapping_scope.
Result<MappedScheduleStatus> read_mapped_schedule_status(database::Connection& connection, const Receipt& receipt,
                                                         std::int64_t expected_source_revision, std::int64_t now_ms);

}  // namespace zorvex::guide

namespace zorvex::record {

template <>
struct RecordInfo<guide::MappedScheduleStatus> {
  using R = guide::MappedScheduleStatus;
  static constexpr std::string_view name = "MappedScheduleStatus";
  static constexpr auto members = std::make_tuple(field("kind", &R::kind), field("listed", &R::listed));
};

}  // namespace zorvex::record
