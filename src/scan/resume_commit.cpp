#include "scan/resume_commit.h"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "catalog/checkpoint_revision.h"
#include "common/hex.h"
#include "database/runners.h"

namespace zorvex::scan {

using catalog::parse_checkpoint_revision;

namespace {

// Member `key` of `value` when it is an object holding it, else null.
const boost::json::value& member_or_null(const boost::json::value& value, std::string_view key) {
  static const boost::json::value kNull;
  const auto* object = value.if_object();
  const auto* member = object == nullptr ? nullptr : object->if_contains(key);
  return member == nullptr ? kNull : *member;
}

}  // namespace

Result<boost::json::array> pair_source_fingerprints(const boost::json::array& source_entries,
                                                    const boost::json::array& captured_entries) {
  boost::json::array records;
  records.reserve(source_entries.size());
  for (const auto& entry : source_entries) {
    const auto& source = member_or_null(entry, "source");
    const auto& source_id = member_or_null(source, "id");
    const auto captured = std::find_if(
        captured_entries.begin(), captured_entries.end(),
        [&](const boost::json::value& c) { return member_or_null(c, "sourceId") == source_id; });
    if (captured == captured_entries.end()) return fail("scan-resume-commit-invalid");
    records.push_back(boost::json::object{
        {"source", source},
        {"definitionFingerprint", member_or_null(entry, "definitionFingerprint")},
        {"capturedFingerprint", member_or_null(*captured, "fingerprint")}});
  }
  return records;
}

namespace scan_commit {

namespace {

constexpr std::size_t kMaxPatchSources = 100;
constexpr std::size_t kMaxPatchChannels = 64;
constexpr std::size_t kMaxAuthorizedSources = 100;
constexpr std::size_t kMaxIncomingHealth = 64;
constexpr std::uint32_t kMaxSources = 100;
constexpr std::uint32_t kMaxChannels = 100000;

bool has_valid_shape(const Batch& batch) {
  const Patch& patch = batch.catalog_patch;
  return batch.schema_version == 1 && patch.schema_version == 1 &&
         patch.sources.size() <= kMaxPatchSources && patch.channels.size() <= kMaxPatchChannels &&
         batch.authorized_sources.size() <= kMaxAuthorizedSources &&
         batch.incoming_health.size() <= kMaxIncomingHealth &&
         patch.base_source_count <= kMaxSources && patch.final_source_count <= kMaxSources &&
         patch.base_channel_count <= kMaxChannels &&
         patch.final_channel_count >= patch.base_channel_count &&
         patch.final_source_count >= patch.base_source_count &&
         patch.final_channel_count <= kMaxChannels &&
         batch.scan_checkpoint.has_value() == batch.expected_checkpoint_revision.has_value();
}

// Writes `key` and the separator of an object member.
void member(zorvex::json::SizeCounter& sink, std::string_view key, bool first) {
  if (!first) sink.raw(',');
  sink.string(key);
  sink.raw(':');
}

void count_array(zorvex::json::SizeCounter& sink, const boost::json::array& elements) {
  sink.raw('[');
  for (std::size_t i = 0; i < elements.size() && !sink.exceeded(); ++i) {
    if (i > 0) sink.raw(',');
    zorvex::json::write_value(sink, elements[i]);
  }
  sink.raw(']');
}

bool patch_within_budget(const Patch& patch) {
  zorvex::json::SizeCounter sink(kSizeBudget);
  sink.raw('{');
  member(sink, "schemaVersion", true);
  sink.integer(patch.schema_version);
  const std::array<std::pair<std::string_view, std::uint32_t>, 4> counts{{
      {"baseSourceCount", patch.base_source_count},
      {"baseChannelCount", patch.base_channel_count},
      {"finalSourceCount", patch.final_source_count},
      {"finalChannelCount", patch.final_channel_count},
  }};
  for (const auto& [key, count] : counts) {
    member(sink, key, false);
    sink.integer(std::uint64_t{count});
  }
  member(sink, "sources", false);
  count_array(sink, patch.sources);
  member(sink, "channels", false);
  count_array(sink, patch.channels);
  sink.raw('}');
  return !sink.exceeded();
}

bool array_within_budget(const boost::json::array& elements) {
  zorvex::json::SizeCounter sink(kSizeBudget);
  count_array(sink, elements);
  return !sink.exceeded();
}

bool advance_within_budget(const AdvanceCheckpoint& advance) {
  zorvex::json::SizeCounter sink(kSizeBudget);
  sink.raw('{');
  member(sink, "kind", true);
  sink.string("advance");
  member(sink, "jobId", false);
  sink.string(advance.job_id);
  member(sink, "reviewDigest", false);
  sink.string(advance.review_digest);
  member(sink, "observations", false);
  zorvex::json::write_value(sink, advance.observations);
  member(sink, "publishedKeys", false);
  zorvex::json::write_value(sink, advance.published_keys);
  sink.raw('}');
  return !sink.exceeded();
}

Result<void> check_checkpoint_size(const Mutation& mutation) {
  if (const auto* save = std::get_if<SaveCheckpoint>(&mutation)) {
    if (save->checkpoint.size() > kSizeBudget) return fail("scan-checkpoint-too-large");
  } else if (const auto* advance = std::get_if<AdvanceCheckpoint>(&mutation)) {
    if (!advance_within_budget(*advance)) return fail("scan-batch-too-large");
  }
  return {};
}

boost::json::array select_by_id(const boost::json::array& rows, const IdTextSet& ids,
                                bool drop_false_http_grant) {
  boost::json::array selected;
  for (const auto& row : rows) {
    const auto* object = row.if_object();
    const auto* id = object == nullptr ? nullptr : object->if_contains("id");
    if (id == nullptr || !id->is_string() || !ids.contains(std::string_view(id->get_string()))) {
      continue;
    }
    boost::json::object copy = *object;
    if (drop_false_http_grant) {
      const auto* grant = copy.if_contains("allowHttp");
      if (grant != nullptr && grant->is_bool() && !grant->get_bool()) copy.erase("allowHttp");
    }
    selected.push_back(std::move(copy));
  }
  return selected;
}

}  // namespace

Result<ExpectedBatchRevisions> check_batch_checkpoint(const Batch& batch) {
  if (!has_valid_shape(batch)) return fail("scan-batch-invalid");
  if (!patch_within_budget(batch.catalog_patch) || !array_within_budget(batch.authorized_sources) ||
      !zorvex::json::encodes_within(batch.next_preferences, kSizeBudget) ||
      !array_within_budget(batch.incoming_health)) {
    return fail("scan-batch-too-large");
  }
  if (batch.scan_checkpoint) {
    if (auto sized = check_checkpoint_size(*batch.scan_checkpoint); !sized) {
      return std::unexpected(sized.error());
    }
  }
  if (batch.expected_checkpoint_revision) {
    if (auto parsed = parse_checkpoint_revision(*batch.expected_checkpoint_revision); !parsed) {
      return std::unexpected(parsed.error());
    }
  }
  auto catalog = parse_checkpoint_revision(batch.expected_catalog_revision);
  if (!catalog) return std::unexpected(catalog.error());
  auto health = parse_checkpoint_revision(batch.expected_health_revision);
  if (!health) return std::unexpected(health.error());
  return ExpectedBatchRevisions{*catalog, *health};
}

Result<void> check_commit_revisions_size(const CommitRevisions& revisions) {
  zorvex::json::SizeCounter counter(kSizeBudget);
  serialize_commit_revisions(revisions, counter);
  if (counter.exceeded()) return fail("scan-resume-commit-too-large");
  return {};
}

Result<std::string_view> read_resume_commit_field(const boost::json::object& object,
                                                  std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return fail("scan-resume-commit-invalid");
  return std::string_view(value->get_string());
}

boost::json::array select_rows_by_id(const boost::json::array& rows, const IdTextSet& ids) {
  return select_by_id(rows, ids, false);
}

boost::json::array select_sources_by_id(const boost::json::array& sources, const IdTextSet& ids) {
  return select_by_id(sources, ids, true);
}

std::vector<std::pair<boost::json::value, std::string>> select_marked_rows(
    std::span<const MarkedCandidate> candidates, std::span<const boost::json::value> companions) {
  std::vector<std::pair<boost::json::value, std::string>> rows;
  const std::size_t count = std::min(candidates.size(), companions.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (candidates[i].publish) rows.emplace_back(companions[i], candidates[i].key);
  }
  return rows;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  const std::string hex = lower_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace scan_commit

}  // namespace zorvex::scan
