// The reconciliation of a resumed scan with the catalog: for one batch of 1 to 64 published
// observations it decides which catalog channel each candidate is (an existing channel's id is
// reused when the candidate matches it unambiguously, else an id is made), merges the
// candidate's geography with what the catalog knows, merges the candidate's source into the
// source list and writes one health record per observation. It reads no storage and changes
// none of its inputs; the resume commit applies what it answers, batch after batch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "scan/checkpoint_members.h"
#include "scan/resume_plan.h"
#include "common/sha256.h"

namespace zorvex::scan {

struct ReconcileEntry {
  const boost::json::value* candidate = nullptr;  // key, sourceId, sourceFingerprint, sessionRevision, channel
  const boost::json::value* observation = nullptr;
  std::uint64_t index = 0;
};

struct ReconcileRequest {
  const boost::json::value& catalog;  // {sources, channels}
  const boost::json::value& working;  // comes back with its sources replaced
  const boost::json::array& source_policies;  // {source, capturedFingerprint, definitionFingerprint}
  std::string_view session_revision;
  std::string_view platform;
  std::string_view observer_profile;
  std::span<const ReconcileEntry> entries;
  const ResumePlan& plan;  // its ambiguous identities
  // The batch's identity counts from the snapshot it was activated from (empty when none).
  const std::map<Sha256Digest, std::int64_t>& provider_counts;
  const std::map<Sha256Digest, std::int64_t>& entry_counts;
  const CancelCheck& step;
};

struct ReconcileResult {
  boost::json::array changed_sources;
  boost::json::array channel_upserts;
  boost::json::value record;
  boost::json::array health_records;
  std::uint32_t catalog_source_count = 0;
  std::uint32_t catalog_channel_count = 0;
  std::uint32_t source_count_after = 0;
  std::uint32_t channel_count_after = 0;
};

// The channels of one source's admissions (each a JSON object whose "channel" is an object), as
// deep copies whose "id" is "admission-0", "admission-1", ... in list order, unique within the
// call; the admissions are left as they are.
boost::json::array copy_admission_channels(std::span<const boost::json::value* const> admissions);

// Errors: "scan-resume-reconcile-invalid", "scan-checkpoint-invalid" (a source's candidates do
// not form a valid catalog record), the health codes, the step's.
Result<ReconcileResult> reconcile_resumed_scan(const ReconcileRequest& request);

// The keys by which channels are matched: the canonical JSON text of a tuple of the channel's
// members. Errors: "scan-resume-reconcile-invalid".
Result<std::string> channel_match_key(const boost::json::value& channel);
std::string channel_loose_key(const boost::json::value& channel);
Result<std::string> channel_entry_key(const boost::json::value& channel);
std::string provider_identity_key(const boost::json::value& channel);

// NFKC, trimmed of white space (not U+0085), full lower case.
std::string fold_text(std::string_view text);
// A "live events" channel whose name pairs two sides ("A vs B").
bool is_live_event_channel(const boost::json::value& channel);
// "%XX" for every byte but ASCII letters, digits and - _ . ! ~ * ' ( ).
std::string encode_uri_component(std::string_view text);
// The source with its `mediaMime` reduced to a plain lower-case type/subtype when it reads as one.
boost::json::value normalize_media_mime(boost::json::value source);
bool geography_compatible(const boost::json::value& candidate, const boost::json::value& channel);
boost::json::value merge_channel_geography(const boost::json::value& candidate, const boost::json::value* existing);

}  // namespace zorvex::scan
