/*
 * Writes the result of a stream check onto the stored playlist entry it was made for. The plan
 * leads to a sealed manifest, and the manifest with the candidate's index to an activation row
 * naming the source, entry and revision. The check is then verified against the stored entry if
 * the source is still at that revision, or else against the plan and the candidate's own data.
 * Only the first case ends in an update; with nothing activated, or the entry replaced since, the
 * call succeeds without writing. It opens no transaction itself, so its reads and its update rely
 * on the caller's.
 */
#include "sources/snapshot_stamping.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "catalog/checkpoint_revision.h"
#include "catalog/health_document.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_fingerprint.h"
#include "sources/reconcile_counts.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Two refusals kept apart: invalid is for input that is missing, mistyped or unreadable, stale for
// well-formed evidence that doesn't match what it is compared with.
std::unexpected<Error> invalid() { return fail("source-snapshot-invalid"); }
std::unexpected<Error> stale() { return fail("source-snapshot-evidence-stale"); }

// A null or a value of another type simply compares as false, so an absent member fails
// verification and needs no check of its own.
bool is_text(const bj::value& value, std::string_view expected) {
  return value.is_string() && value.get_string() == expected;
}

// The one sealed manifest of the plan's job and review; none when there is none.
Result<std::optional<std::string>> reviewed_manifest(Connection& connection, const bj::value& plan) {
  const bj::value job_id = member_or_null(plan, "jobId");
  const bj::value review_digest = member_or_null(plan, "reviewDigest");
  if (!job_id.is_string() || !review_digest.is_string()) return invalid();
  // Two rows are enough to tell a single manifest from an ambiguous one, so the query stops there.
  auto statement =
      connection.prepare("SELECT m.id FROM scan_manifest m WHERE m.job_id=?1 AND m.review_digest=?2 AND m.state=1 LIMIT 2");
  // Database failures in this function come back as the invalid code; the queries in the stamping
  // routine pass through map_sqlite_failed instead.
  if (!statement) return invalid();
  if (!statement->bind_all({std::string_view(job_id.get_string()), std::string_view(review_digest.get_string())})) {
    return invalid();
  }
  std::vector<std::string> ids;
  while (true) {
    auto row = statement->step();
    if (!row) return invalid();
    if (!*row) break;
    auto id = statement->column_text(0);
    if (!id) return invalid();
    ids.push_back(std::move(*id));
  }
  // With two sealed manifests there is no telling which one the check belongs to, so neither is
  // picked.
  if (ids.size() > 1) return stale();
  if (ids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(ids.front());
}

// What the observation is verified against: the stored entry, or (for an entry since replaced)
// the plan's source and the candidate's own channel.
struct Material {
  bj::value source;
  bj::value channel;
  // Digest of the whole address list in its order; endpoint_hash covers the first address alone.
  std::string address_hash;
  std::string endpoint_hash;
};

// An empty or mistyped list gives null, so the endpoint digest is still defined and can be
// compared.
bj::value first_or_null(const bj::value& urls) {
  return urls.is_array() && !urls.get_array().empty() ? urls.get_array().front() : bj::value(nullptr);
}

}  // namespace

// `original_index` picks the activation row, and `metadata`, `urls` and `observation` describe the
// candidate and its result. They are checked against each other and against the plan before the
// single update at the end.
Result<void> stamp_snapshot_entry_checks(Connection& connection, const bj::value& plan, std::uint64_t original_index,
                                         const bj::value& metadata, const std::vector<std::string>& urls,
                                         const bj::value& observation) {
  // Looks in the schema first, since a query on a table that doesn't exist would fail. A database
  // without activations has nothing to stamp, and that is a success.
  auto activation = map_sqlite_failed(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='source_activation_row')"));
  if (!activation) return std::unexpected(activation.error());
  if (!*activation) return {};
  auto manifest = reviewed_manifest(connection, plan);
  if (!manifest) return std::unexpected(manifest.error());
  if (!*manifest) return {};
  // Views the string held by `manifest`, which has to stay alive and unchanged while the view is
  // bound below.
  const std::string_view manifest_id = **manifest;
  // Asked apart from the row lookup below, so that a manifest with no activation rows at all ends
  // quietly as a success.
  auto activated = map_sqlite_failed(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM source_activation_row WHERE manifest_id=?1)", {manifest_id}));
  if (!activated) return std::unexpected(activated.error());
  if (!*activated) return {};
  auto row = map_sqlite_failed(database::query_row<std::string, std::string, std::string>(
      connection, "SELECT source_id,entry_id,source_revision FROM source_activation_row WHERE manifest_id=?1 AND ordinal=?2",
      {manifest_id, static_cast<std::int64_t>(original_index)}));
  if (!row) return std::unexpected(row.error());
  const auto& [source_id, entry_id, revision_text] = *row;
  // Has to come before the revision and entry reads, which use the snapshot tables. Up to here a
  // call with nothing to stamp hasn't created them.
  if (auto ensured = ensure_snapshot_namespace(connection); !ensured) return ensured;
  auto activated_at = catalog::parse_checkpoint_revision(revision_text);
  if (!activated_at) return std::unexpected(activated_at.error());
  auto current = read_snapshot_revision(connection, source_id);
  if (!current) return std::unexpected(current.error());

  const bj::value definitions = member_or_null(plan, "sourceDefinitions");
  if (!definitions.is_array()) return invalid();
  const bj::value* plan_definition = nullptr;
  for (const auto& element : definitions.get_array()) {
    if (is_text(member_or_null(member_or_null(element, "source"), "id"), source_id)) {
      plan_definition = &element;
      break;
    }
  }
  if (plan_definition == nullptr) return invalid();
  const bj::value plan_source = member_or_null(*plan_definition, "source");

  bj::array url_list;
  for (const auto& url : urls) url_list.emplace_back(url);
  Material material;
  // At an unchanged revision the stored entry is the reference, and only while it is still
  // available.
  if (*current == *activated_at) {
    auto stored = map_sqlite_failed(database::query_row<std::string, std::string, std::string, std::string>(
        connection,
        "SELECT s.definition,e.channel,e.address_hash,e.endpoint_hash FROM source_snapshot_source s JOIN "
        "source_snapshot_entry e ON e.source_id=s.source_id WHERE s.source_id=?1 AND e.entry_id=?2 AND e.available=1",
        {std::string_view(source_id), std::string_view(entry_id)}));
    if (!stored) return std::unexpected(stored.error());
    auto definition = record::read_text<bj::value>(std::get<0>(*stored));
    auto channel = record::read_text<bj::value>(std::get<1>(*stored));
    if (!definition || !channel) return invalid();
    material = {std::move(*definition), std::move(*channel), std::get<2>(*stored), std::get<3>(*stored)};
  } else {
    // The source has moved on. The check is accepted only if the activation relies on coverage;
    // otherwise its revision is simply out of date.
    auto uses = activation_uses_coverage(connection, manifest_id, source_id, *activated_at);
    if (!uses) return std::unexpected(uses.error());
    if (!*uses) return fail("source-snapshot-revision-stale");
    bj::value channel = member_or_null(metadata, "channel");
    // Gives the two assignments below an object to write into. The result has no sourceId, so
    // verification then refuses it as stale.
    if (!channel.is_object()) channel = bj::object{};
    channel.get_object()["urls"] = url_list;
    channel.get_object()["id"] = entry_id;
    // The id, addresses and hashes come from the candidate here, so their comparisons below hold
    // by construction. The source ids, revision fingerprint, key, channelId and platform can still
    // fail.
    material = {plan_source, channel, snapshot_digest(url_list), snapshot_digest(first_or_null(url_list))};
  }

  const std::string fingerprint = scan::source_fingerprint(material.source);
  // Binds the check to the source at one revision: the same source activated at 3 and at 4 gives
  // two different fingerprints.
  const std::string revision_fingerprint =
      snapshot_digest(bj::array{"source-index-revision-v1", fingerprint, revision_text});
  const std::string candidate_key = snapshot_digest(bj::array{"source-index-candidate-v1", source_id, entry_id});
  const bj::value& channel = material.channel;
  const bj::value channel_urls = member_or_null(channel, "urls");
  const bj::value metadata_channel = member_or_null(metadata, "channel");
  // The candidate, the result and the reference material must name the same source, revision and
  // entry. The observation's channelId carries the candidate key, not the entry id. Address lists
  // are compared in order, so [u1, u2] against [u2, u1] fails.
  const bool verified =
      is_text(member_or_null(metadata, "sourceId"), source_id) &&
      is_text(member_or_null(observation, "sourceId"), source_id) &&
      is_text(member_or_null(metadata, "sourceFingerprint"), revision_fingerprint) &&
      is_text(member_or_null(observation, "fingerprint"), revision_fingerprint) &&
      is_text(member_or_null(metadata, "key"), candidate_key) &&
      member_or_null(observation, "channelId") == member_or_null(metadata, "key") &&
      member_or_null(observation, "platform") == member_or_null(plan, "platform") &&
      scan::source_fingerprint(plan_source) == fingerprint && is_text(member_or_null(channel, "id"), entry_id) &&
      is_text(member_or_null(channel, "sourceId"), source_id) && channel_urls == bj::value(url_list) &&
      snapshot_digest(channel_urls) == material.address_hash &&
      snapshot_digest(first_or_null(channel_urls)) == material.endpoint_hash &&
      std::ranges::all_of(std::array<std::string_view, 5>{"name", "category", "providerId", "geography",
                                                          "geographyProvenance"},
                          [&](std::string_view field) {
                            // A field missing on both sides is null on both and counts as equal;
                            // one missing on a single side does not.
                            return member_or_null(channel, field) == member_or_null(metadata_channel, field);
                          });
  if (!verified) return stale();

  const bj::value platform = member_or_null(plan, "platform");
  const bj::value profile = member_or_null(plan, "observerProfile");
  if (!platform.is_string() || !profile.is_string()) return invalid();
  // Resolved against the catalog and preferences as they are now, not as they were at activation.
  // It comes before the exit for replaced entries, so a source that is no longer permitted is
  // reported there too.
  auto permission = resolve_source_permission(connection, material.source, platform.get_string(), profile.get_string());
  if (!permission) return std::unexpected(permission.error());
  // The entry was replaced since activation: the candidate was verified against the plan and the
  // kept counts, but there is no current entry to stamp.
  if (*current != *activated_at) return {};

  auto target = catalog::health_target_fingerprint(material.source, channel, 0);
  if (!target) return std::unexpected(target.error());
  const bj::value observed_at = member_or_null(observation, "observedAt");
  const bj::value verdict = member_or_null(observation, "verdict");
  catalog::HealthRecord health;
  health.channel_id = entry_id;
  health.source_id = source_id;
  health.target_fingerprint = *target;
  health.platform = platform.get_string();
  health.observer_profile = profile.get_string();
  // The parsed number may be held as signed or unsigned. A negative or non-numeric time leaves the
  // field unset here and is refused by the type check below, before anything is encoded.
  if (const auto* at = observed_at.if_uint64()) health.observed_at = *at;
  else if (const auto* at_signed = observed_at.if_int64(); at_signed != nullptr && *at_signed >= 0) {
    health.observed_at = static_cast<std::uint64_t>(*at_signed);
  }
  health.verdict = verdict.is_string() ? std::string(verdict.get_string()) : std::string();
  health.evidence = member_or_null(observation, "evidence");
  health.origin = "local";
  const bool well_typed = (observed_at.is_uint64() || (observed_at.is_int64() && observed_at.get_int64() >= 0)) &&
                          verdict.is_string();
  if (!well_typed) return invalid();
  auto evidence = catalog::encode_health_document(std::span<const catalog::HealthRecord>(&health, 1));
  if (!evidence) return std::unexpected(evidence.error());
  // The address and content hashes are copied from the row itself in the same statement, so the
  // stamp records exactly the content it was made on.
  auto changed = map_sqlite_failed(database::execute_with_params(
      connection,
      "UPDATE source_snapshot_entry SET check_ms=?3,check_verdict=?4,check_permission=?5,check_address=address_hash,"
      "checked_content_hash=content_hash,evidence=?6 WHERE source_id=?1 AND entry_id=?2 AND available=1",
      {std::string_view(source_id), std::string_view(entry_id), static_cast<std::int64_t>(health.observed_at),
       std::string_view(health.verdict), std::string_view(*permission), std::string_view(*evidence)}));
  if (!changed) return std::unexpected(changed.error());
  // No row changed means the entry is gone or no longer available, so the evidence has nothing to
  // attach to.
  if (*changed != 1) return stale();
  return {};
}

// Hands the scan code the count check and the stamping routine as plain function pointers; their
// order has to match the fields of ResumeSnapshotSteps.
scan::ResumeSnapshotSteps resume_snapshot_steps() {
  return {&check_snapshot_reconcile_counts, &stamp_snapshot_entry_checks};
}

}  // namespace zorvex::sources
