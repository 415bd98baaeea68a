// The candidate manifest as its commands reply with it, and the phase of a source snapshot's
// candidate preparation. Record tables (common/record.h): the writer gives compact JSON with the
// keys in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/record.h"

namespace zorvex {

// A candidate manifest as its commands reply with it: the stored manifest's state.
struct ManifestState {
  std::uint8_t schema_version = 1;
  std::string manifest_id;
  record::DecimalU64 manifest_revision;  // decimal text on the wire
  std::string job_id;
  std::string review_digest;
  std::uint64_t candidate_count = 0;
  std::uint64_t next_index = 0;
};

// Reply of find_scan_candidate_manifest: {"schemaVersion":1,"status":"absent"} when no sealed
// manifest was found, else the manifest's seven keys and "status":"sealed", all in ascending
// byte order of the keys.
std::string write_manifest_lookup(const std::optional<ManifestState>& sealed);

// Phase of the candidate preparation progress of a source snapshot (written as a JSON string).
enum class CandidatePreparationPhase : std::uint8_t { Preparing, Sealing };

}  // namespace zorvex

namespace zorvex::record {

template <>
struct RecordInfo<ManifestState> {
  using R = ManifestState;
  static constexpr std::string_view name = "ManifestState";
  // Ascending byte order of the keys: the manifest commands write their replies that way, and
  // "status" then falls last on its own.
  static constexpr auto members = std::make_tuple(
      field("candidateCount", &R::candidate_count), field("jobId", &R::job_id),
      field("manifestId", &R::manifest_id), field("manifestRevision", &R::manifest_revision),
      field("nextIndex", &R::next_index), field("reviewDigest", &R::review_digest),
      field("schemaVersion", &R::schema_version));
};

template <>
struct EnumInfo<CandidatePreparationPhase> {
  static constexpr std::array<std::pair<CandidatePreparationPhase, std::string_view>, 2> spellings{{
      {CandidatePreparationPhase::Preparing, "preparing"},
      {CandidatePreparationPhase::Sealing, "sealing"},
  }};
};

}  // namespace zorvex::record
