// The candidate manifest as its commands reply with it, and the phase of a source snapshot's
// candidate preparation. Record tables (common/record.h): the writer gives compact JSON with the
// keys in the order declared here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "common/sensitive_string.h"

namespace zorvex::scan {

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

// One page entry: a candidate's index and its stream addresses (sensitive: wiped when released).
struct ManifestEntry {
  std::uint64_t candidate_index = 0;
  std::vector<SensitiveString> urls;
};

// The request records of the five manifest commands (the "request" argument).
struct ManifestBegin {
  std::uint8_t schema_version = 0;
  std::string checkpoint;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};
struct ManifestAppend {
  std::string manifest_id;
  std::string expected_manifest_revision;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
  std::vector<ManifestEntry> entries;
};
struct ManifestSeal {
  std::string manifest_id;
  std::string expected_manifest_revision;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};
struct ManifestFind {
  std::string job_id;
  std::string review_digest;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};
struct ManifestRead {
  std::string manifest_id;
  std::string job_id;
  std::string review_digest;
  std::uint64_t start_index = 0;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};

// The reply of read_scan_candidate_manifest_page.
struct ManifestPage {
  std::uint8_t schema_version = 1;
  std::string manifest_id;
  std::string job_id;
  std::string review_digest;
  record::DecimalU64 manifest_revision;
  std::uint64_t start_index = 0;
  std::uint64_t next_index = 0;
  std::vector<ManifestEntry> entries;
};

// A manifest command's arguments: its request record and the caller's request id.
template <class Request>
struct ManifestArguments {
  Request request;
  std::string request_id;
};

// The fixed text forms the manifest operations measure, hash and bind (compact JSON, members in
// declaration order; a generic value with object members in ascending byte order).
std::string serialize_page_entries(const std::vector<ManifestEntry>& entries);
std::string serialize_append_request(const ManifestAppend& append);
std::string serialize_manifest_page(const ManifestPage& page);
std::string serialize_manifest_state(const ManifestState& state);

// A page plaintext read back: a JSON array of entries (white space allowed after it, nothing
// else), at most `max_bytes` long. Errors: "scan-manifest-invalid".
Result<std::vector<ManifestEntry>> parse_page_entries(std::string_view plaintext);

// Phase of the candidate preparation progress of a source snapshot (written as a JSON string).
enum class CandidatePreparationPhase : std::uint8_t { Preparing, Sealing };

// How far a source snapshot activation got in preparing and sealing its scan candidates; the
// payload of the event "source-activation-progress" to the window "main".
struct SourceActivationProgress {
  std::uint8_t schema_version = 1;
  std::string request_id;  // of the activation call
  record::DecimalU64 root_generation;
  std::uint64_t prepared_candidates = 0;
  std::uint64_t total_candidates = 0;
  CandidatePreparationPhase phase = CandidatePreparationPhase::Preparing;
};

inline constexpr std::string_view kSourceActivationProgressEvent = "source-activation-progress";

// An event as it goes to the window: its name and its payload as compact JSON text.
struct ProgressEvent {
  std::string name;
  std::string payload;
};

ProgressEvent source_activation_progress(std::string_view event_name, const SourceActivationProgress& progress);

}  // namespace zorvex::scan

namespace zorvex::record {

template <>
struct RecordInfo<scan::ManifestState> {
  using R = scan::ManifestState;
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
struct RecordInfo<scan::ManifestEntry> {
  using R = scan::ManifestEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto members =
      std::make_tuple(field("candidateIndex", &R::candidate_index), field("urls", &R::urls));
};

template <>
struct RecordInfo<scan::ManifestBegin> {
  using R = scan::ManifestBegin;
  static constexpr std::string_view name = "Begin";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("checkpoint", &R::checkpoint),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan::ManifestAppend> {
  using R = scan::ManifestAppend;
  static constexpr std::string_view name = "Append";
  static constexpr auto members = std::make_tuple(
      field("manifestId", &R::manifest_id), field("expectedManifestRevision", &R::expected_manifest_revision),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision), field("entries", &R::entries));
};

template <>
struct RecordInfo<scan::ManifestSeal> {
  using R = scan::ManifestSeal;
  static constexpr std::string_view name = "Seal";
  static constexpr auto members = std::make_tuple(
      field("manifestId", &R::manifest_id), field("expectedManifestRevision", &R::expected_manifest_revision),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan::ManifestFind> {
  using R = scan::ManifestFind;
  static constexpr std::string_view name = "Find";
  static constexpr auto members = std::make_tuple(
      field("jobId", &R::job_id), field("reviewDigest", &R::review_digest),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan::ManifestRead> {
  using R = scan::ManifestRead;
  static constexpr std::string_view name = "Read";
  static constexpr auto members = std::make_tuple(
      field("manifestId", &R::manifest_id), field("jobId", &R::job_id), field("reviewDigest", &R::review_digest),
      field("startIndex", &R::start_index), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan::ManifestPage> {
  using R = scan::ManifestPage;
  static constexpr std::string_view name = "ManifestPage";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("manifestId", &R::manifest_id), field("jobId", &R::job_id),
      field("reviewDigest", &R::review_digest), field("manifestRevision", &R::manifest_revision),
      field("startIndex", &R::start_index), field("nextIndex", &R::next_index), field("entries", &R::entries));
};

template <class Request>
struct RecordInfo<scan::ManifestArguments<Request>> {
  using R = scan::ManifestArguments<Request>;
  static constexpr std::string_view name = "ManifestArguments";
  static constexpr auto members =
      std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<scan::SourceActivationProgress> {
  using R = scan::SourceActivationProgress;
  static constexpr std::string_view name = "SourceActivationProgress";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("rootGeneration", &R::root_generation), field("preparedCandidates", &R::prepared_candidates),
      field("totalCandidates", &R::total_candidates), field("phase", &R::phase));
};

template <>
struct EnumInfo<scan::CandidatePreparationPhase> {
  static constexpr std::array<std::pair<scan::CandidatePreparationPhase, std::string_view>, 2> spellings{{
      {scan::CandidatePreparationPhase::Preparing, "preparing"},
      {scan::CandidatePreparationPhase::Sealing, "sealing"},
  }};
};

}  // namespace zorvex::record
