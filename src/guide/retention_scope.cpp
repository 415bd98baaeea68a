/*
 * Collects what a cleanup decision for one guide source depends on into a scope value, so that a
 * later step can rebuild the scope and compare the two. A stored source reaches
 * build_retention_scope through require_guide_source and a proposed one through
 * propose_retention_scope; check_retention_scope repeats the same route and fails when any
 * compared part differs. retention_interest turns a scope and the schedule's channel ids into the
 * set of ids to keep, and guide_projection_state uses that set to judge whether the stored
 * projection row still describes the source. Only commit_guide_mapping_scope begins a transaction
 * itself, so elsewhere a consistent view across the several queries rests on the caller's
 * transaction.
 */
#include "guide/retention_scope.h"

#include <algorithm>
#include <limits>

#include "common/settings.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "guide/guide_keys.h"
#include "guide/guide_mappings.h"
#include "guide/guide_projection.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;

constexpr std::size_t kMaxReviewedProvidersBytes = 20'971'520;
// A longer text column in the projection row makes projection_digest fail; it is not cut short.
constexpr std::size_t kMaxProjectionTextBytes = 1024;

std::unexpected<Error> database_failure() { return fail(std::string(kGuideDatabaseFailed)); }

// Fills the buffer from its last byte, so the most significant byte comes first whatever the
// host's byte order: 258 is hashed as six zero bytes, then 1, then 2.
void add_be64(Sha256& digest, std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  digest.add(bytes, sizeof bytes);
}

// The digest of the source's projection row, column by column; absent without a row.
Result<std::optional<std::string>> projection_digest(Connection& connection, std::string_view source_id) {
  // Selecting every column means that a change anywhere in the row changes the digest, with no
  // column list to keep in step; a column added to the table changes it too.
  auto row = connection.prepare("SELECT * FROM guide_projection_v1 WHERE source_id=?1");
  if (!row) return std::unexpected(guide_db_error(row.error()));
  if (auto bound = row->bind_all({source_id}); !bound) return std::unexpected(guide_db_error(bound.error()));
  auto found = row->step();
  if (!found) return std::unexpected(guide_db_error(found.error()));
  // No row is a result of its own, not an error, so a projection that appears or vanishes between
  // two scopes makes them unequal.
  if (!*found) return std::nullopt;
  Sha256 digest;
  for (int column = 0; column < row->column_count(); ++column) {
    auto value = row->column_value(column);
    if (!value) return std::unexpected(guide_db_error(value.error()));
    if (const auto* integer = std::get_if<std::int64_t>(&*value)) {
      // A type byte before each value, and a length before each text, keep neighbouring columns
      // apart: "ab" then "c" hashes differently from "a" then "bc", and an integer cannot pass for
      // a text.
      digest.add("\x01", 1);
      add_be64(digest, static_cast<std::uint64_t>(*integer));
    } else if (const auto* text = std::get_if<std::string>(&*value); text && text->size() <= kMaxProjectionTextBytes) {
      digest.add("\x02", 1);
      add_be64(digest, text->size());
      digest.add(*text);
    } else {
      return database_failure();
    }
  }
  return to_lower_hex(digest.finish());
}

// Adds a row's texts to the shared byte count, refusing the 100,001st row or a count past the limit.
Result<void> admit_row(std::size_t rows, std::size_t& bytes, std::size_t row_bytes) {
  // Subtracting from the limit avoids an unsigned overflow in bytes + row_bytes; it needs bytes to
  // be within the limit already, which holds because bytes grows only after this test. A refused
  // row leaves the count unchanged.
  if (rows >= kMaxScopeRows || row_bytes > kMaxScopeTextBytes - bytes) return fail("guide-retention-catalog-limit");
  bytes += row_bytes;
  return {};
}

// The fixed order matters: same_lists compares the lists element by element, so the same catalog
// read in another order would look like a stale scope.
Result<std::vector<ScopeChannel>> live_channels(Connection& connection, std::size_t& bytes) {
  std::vector<ScopeChannel> channels;
  auto read = for_each_guide_row(
      connection,
      "SELECT source_id,id,provider_id FROM channel WHERE NOT EXISTS(SELECT 1 FROM removed r WHERE "
      "r.id=channel.id) ORDER BY source_id,id",
      {}, [&](const database::Statement& row) -> Result<void> {
        auto source_id = row.column_text(0);
        auto id = row.column_text(1);
        // A NULL provider id is accepted and kept as an empty optional, which retention_interest
        // later skips when it looks for candidates.
        auto provider = database::ColumnReader<std::optional<std::string>>::read(row, 2);
        if (!source_id || !id || !provider) return database_failure();
        const std::size_t row_bytes = source_id->size() + id->size() + (*provider ? (*provider)->size() : 0);
        if (auto admitted = admit_row(channels.size(), bytes, row_bytes); !admitted) return admitted;
        channels.push_back({std::move(*source_id), std::move(*id), std::move(*provider)});
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return channels;
}

// Takes the mappings of all guide sources, so a mapping changed for another source also makes a
// scope stale. The row limit starts again from zero here, while bytes carries on from the
// channels.
Result<std::vector<GuideMapping>> all_mappings(Connection& connection, std::size_t& bytes) {
  std::vector<GuideMapping> mappings;
  auto read = for_each_guide_mapping(connection, [&](GuideMapping&& mapping) -> Result<void> {
    const std::size_t row_bytes = mapping.catalog_source_id.size() + mapping.app_channel_id.size() +
                                  mapping.guide_source_id.size() + mapping.xmltv_channel_id.size();
    if (auto admitted = admit_row(mappings.size(), bytes, row_bytes); !admitted) return admitted;
    mappings.push_back(std::move(mapping));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return mappings;
}

}  // namespace

// Gives an empty set for a source with no stored channels. The limit is tested before each
// insertion and fails the whole read, so a caller never works with a partial set.
Result<std::unordered_set<std::string>> source_channel_ids(Connection& connection, std::string_view source_id) {
  std::unordered_set<std::string> ids;
  auto read = for_each_guide_row(connection, "SELECT id FROM guide_channel WHERE guide_source_id=?1", {source_id},
                                 [&](const database::Statement& row) -> Result<void> {
                                   if (ids.size() >= kMaxScopeRows) return fail("guide-record-limit");
                                   auto id = row.column_text(0);
                                   if (!id) return std::unexpected(guide_db_error(id.error()));
                                   ids.insert(std::move(*id));
                                   return {};
                                 });
  if (!read) return std::unexpected(read.error());
  return ids;
}

namespace {

// Two scopes holding the same list object compare equal without walking it. Otherwise both lists
// must be present and equal in content; one null list against a present one is a difference.
bool same_lists(const RetentionScope& a, const RetentionScope& b) {
  const auto equal = [](const auto& x, const auto& y) { return x == y || (x && y && *x == *y); };
  return equal(a.channels, b.channels) && equal(a.mappings, b.mappings);
}

// The candidates of one provider id that the schedule at hand carries.
void add_provider_candidates(const RetentionScope& scope, const std::string& provider,
                             const std::unordered_set<std::string>& channel_ids, const CrosswalkIdentities* identities,
                             std::vector<std::string>& out) {
  // The three lookups add to each other, so one provider id can keep several channels. The same id
  // may be pushed twice; the set in retention_interest drops the repeat.
  if (channel_ids.contains(provider)) out.push_back(provider);
  const auto location =
      scope.source.kind == "url" ? std::optional<std::string_view>(scope.source.location) : std::nullopt;
  for (auto& candidate : find_catalog_feed(location, provider)) {
    if (channel_ids.contains(candidate)) out.push_back(std::move(candidate));
  }
  if (identities != nullptr && is_builtin_default_source(scope.source)) {
    if (auto canonical = crosswalk_canonical_id(*identities, provider); canonical && channel_ids.contains(*canonical)) {
      out.push_back(std::move(*canonical));
    }
  }
}

// Names the identity data and feed catalog that the interest was computed with.
// guide_projection_state compares it with the stored stamp, so a change in either part makes the
// stored projection count as out of date.
std::string authority_stamp(const GuideSource& source, const CrosswalkIdentities* identities) {
  const std::string status = !is_builtin_default_source(source) ? "not-required"
                             : identities != nullptr             ? std::string(settings::kCrosswalkProvenanceSha256)
                                                                 : "unavailable";
  return status + "+pack:" + std::string(embedded_feed_catalog_digest().substr(0, 16));
}

}  // namespace

// The lists are compared last because they can be long; a difference in any of the smaller fields
// ends the comparison before them.
bool same_scope(const RetentionScope& a, const RetentionScope& b) {
  return a.proposed == b.proposed && a.instant == b.instant && a.guide_revision == b.guide_revision &&
         a.source == b.source && a.published_revision == b.published_revision &&
         a.automatic_guide_updates == b.automatic_guide_updates && a.catalog_revision == b.catalog_revision &&
         a.reviewed_providers_digest == b.reviewed_providers_digest && a.projection_digest == b.projection_digest &&
         same_lists(a, b);
}

// Runs several queries in turn, so the caller should hold a transaction if they are to describe
// one state of the database. A proposed scope carries the digest of the reviewed providers, and a
// stored one carries the published revision; neither fills in the other's field.
Result<RetentionScope> build_retention_scope(Connection& connection, const GuideSource& source, std::int64_t instant,
                                             bool proposed) {
  RetentionScope scope;
  scope.source = source;
  scope.proposed = proposed;
  scope.instant = instant;
  if (proposed) {
    // The outer SELECT always yields one row, so a missing preference row arrives as NULL, just
    // like a NULL column, and goes to the digest as an empty optional.
    auto reviewed = guide_db_result(database::query_value<std::optional<std::string>>(
        connection, "SELECT (SELECT reviewed_guide_providers FROM preference WHERE singleton=1)"));
    if (!reviewed) return std::unexpected(reviewed.error());
    if (*reviewed && (*reviewed)->size() > kMaxReviewedProvidersBytes) return fail("guide-proposed-permission-limit");
    auto digest = reviewed_providers_digest(*reviewed);
    if (!digest) return std::unexpected(digest.error());
    scope.reviewed_providers_digest = std::move(*digest);
  }
  if (auto valid = validate_guide_instant(instant); !valid) return std::unexpected(valid.error());
  // Must come before projection_digest, whose query cannot be prepared while the table does not
  // exist.
  if (auto table = ensure_guide_projection_table(connection); !table) return std::unexpected(table.error());
  auto projection = projection_digest(connection, source.id);
  if (!projection) return std::unexpected(projection.error());
  scope.projection_digest = std::move(*projection);
  // Reading both revisions in one statement ties them to the same state of the database.
  auto revisions = guide_db_result(database::query_row<std::int64_t, std::int64_t, std::optional<std::int64_t>>(
      connection,
      "SELECT m.catalog_revision,g.revision,m.automatic_guide_updates FROM metadata m,guide_meta g WHERE "
      "m.singleton=1 AND g.singleton=1"));
  if (!revisions) return std::unexpected(revisions.error());
  scope.catalog_revision = std::to_string(std::get<0>(*revisions));
  scope.guide_revision = std::get<1>(*revisions);
  scope.automatic_guide_updates = std::get<2>(*revisions);
  if (!proposed) {
    auto published = guide_db_result(database::query_value<std::optional<std::int64_t>>(
        connection, "SELECT published_revision FROM guide_source WHERE id=?1", {source.id}));
    if (!published) return std::unexpected(published.error());
    scope.published_revision = *published;
  }
  // One count for both lists: text admitted for the channels leaves less room for the mappings.
  std::size_t bytes = 0;
  auto channels = live_channels(connection, bytes);
  if (!channels) return std::unexpected(channels.error());
  auto mappings = all_mappings(connection, bytes);
  if (!mappings) return std::unexpected(mappings.error());
  scope.channels = std::make_shared<const std::vector<ScopeChannel>>(std::move(*channels));
  scope.mappings = std::make_shared<const std::vector<GuideMapping>>(std::move(*mappings));
  return scope;
}

// Takes the source as stored now, not as the caller remembers it; that is how
// check_retention_scope notices an edited source.
Result<RetentionScope> require_guide_source(Connection& connection, std::string_view source_id, std::int64_t instant) {
  auto sources = list_guide_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  const auto found = std::find_if(sources->begin(), sources->end(),
                                  [&](const GuideSource& source) { return source.id == source_id; });
  if (found == sources->end()) return fail("guide-source-missing");
  return build_retention_scope(connection, *found, instant, false);
}

// The proposal must pass propose_guide_source first, and check_retention_scope passes through here
// again, so a proposal that has since become unacceptable fails there with that error.
Result<RetentionScope> propose_retention_scope(Connection& connection, const GuideSource& proposal,
                                               std::int64_t instant) {
  if (auto accepted = propose_guide_source(connection, proposal); !accepted) return std::unexpected(accepted.error());
  return build_retention_scope(connection, proposal, instant, true);
}

Result<RetentionScope> commit_guide_mapping_scope(Connection& connection, std::string_view source_id,
                                                  std::int64_t instant) {
  // A plain BEGIN is deferred in SQLite: the reads below share one snapshot, taken at the first of
  // them. The scope is handed out only once the commit has succeeded.
  auto transaction = database::Transaction::begin(connection, "BEGIN");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  auto scope = require_guide_source(connection, source_id, instant);
  if (!scope) return scope;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(guide_db_error(committed.error()));
  return scope;
}

// Rebuilds with the scope's own instant, not the current time, so the passing of time alone never
// makes a scope stale. A source deleted meanwhile reports "guide-source-missing" instead of the
// stale code.
Result<void> check_retention_scope(Connection& connection, const RetentionScope& scope) {
  auto again = scope.proposed ? propose_retention_scope(connection, scope.source, scope.instant)
                              : require_guide_source(connection, scope.source.id, scope.instant);
  if (!again) return std::unexpected(again.error());
  if (!same_scope(scope, *again)) return fail("guide-retention-scope-stale");
  return {};
}

Result<void> charge_plan_budget(PlanBudget& budget, std::size_t bytes) {
  // Written without adding first, so a huge size cannot wrap around. With a limit of 100 and 90
  // used, 10 more bytes pass and bring the total to 100, while 11 fail and leave it at 90.
  if (bytes > budget.limit || budget.used > budget.limit - bytes) return fail("guide-retention-cleanup-plan-limit");
  budget.used += bytes;
  return {};
}

// Gathers ids from explicit mappings, then provider ids, then aliases; a null aliases skips the
// last step and a null budget charges nothing. Both lists of the scope must be present, since they
// are dereferenced unchecked.
Result<RetentionInterest> retention_interest(const RetentionScope& scope,
                                             const std::unordered_set<std::string>& channel_ids,
                                             const CrosswalkIdentities* identities, const ReviewedAliases* aliases,
                                             const std::atomic<bool>& cancel, PlanBudget* budget) {
  RetentionInterest result;
  const auto add = [&](std::string id) -> Result<void> {
    // An id already held costs nothing, so the charge does not depend on how many routes lead to
    // it. A new id of 20 bytes is charged 172.
    if (result.interest.contains(id)) return {};
    if (budget != nullptr) {
      if (auto charged = charge_plan_budget(*budget, id.size() + 152); !charged) return charged;
    }
    result.interest.insert(std::move(id));
    return {};
  };
  // The views point into the strings of scope.channels, so that list must outlive this set.
  std::set<std::pair<std::string_view, std::string_view>> live;
  for (const auto& channel : *scope.channels) live.emplace(channel.source_id, channel.id);
  for (const auto& mapping : *scope.mappings) {
    if (mapping.guide_source_id != scope.source.id || !live.contains({mapping.catalog_source_id, mapping.app_channel_id})) {
      continue;
    }
    // A mapped id is kept even when channel_ids lacks it, unlike the provider candidates below.
    if (auto added = add(mapping.xmltv_channel_id); !added) return std::unexpected(added.error());
  }
  for (const auto& channel : *scope.channels) {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return std::unexpected(cancelled.error());
    if (!channel.provider_id || channel_ids.empty()) continue;
    std::vector<std::string> candidates;
    add_provider_candidates(scope, *channel.provider_id, channel_ids, identities, candidates);
    for (auto& candidate : candidates) {
      if (auto added = add(std::move(candidate)); !added) return std::unexpected(added.error());
    }
  }
  if (aliases != nullptr) {
    // The live catalog channels the pairs name, each with whether a mapping holds it already.
    std::set<std::pair<std::string_view, std::string_view>> named;
    for (const auto& pair : aliases->pairs) named.emplace(pair.catalog_source_id, pair.app_channel_id);
    std::set<std::pair<std::string_view, std::string_view>> mapped;
    // Mappings to any guide source count here, while the loop above takes only those to this
    // scope's source.
    for (const auto& mapping : *scope.mappings) mapped.emplace(mapping.catalog_source_id, mapping.app_channel_id);
    std::vector<AliasTarget> targets;
    for (const auto& channel : *scope.channels) {
      const std::pair<std::string_view, std::string_view> key{channel.source_id, channel.id};
      if (named.contains(key)) {
        targets.push_back({channel.source_id, channel.id, channel.provider_id, mapped.contains(key)});
      }
    }
    const std::set<std::string, std::less<>> existing(channel_ids.begin(), channel_ids.end());
    auto resolved = encode_guide_alias_document(*aliases, scope.source.location, targets, existing, cancel);
    if (!resolved) return std::unexpected(resolved.error());
    for (const auto& [target, id] : *resolved) {
      if (auto added = add(id); !added) return std::unexpected(added.error());
    }
  }
  result.authority_stamp = authority_stamp(scope.source, identities);
  // False only for the built-in default source without identities: its crosswalk lookups were
  // skipped, so the interest may lack ids.
  result.identity_complete = !is_builtin_default_source(scope.source) || identities != nullptr;
  return result;
}

// True means that the stored projection still fits the scope. A missing row or any mismatch is a
// plain false, while an unknown policy version or a failed read is an error.
Result<bool> guide_projection_state(Connection& connection, const RetentionScope& scope,
                                    const CrosswalkIdentities* identities) {
  auto summary = read_guide_projection_summary(connection, scope.source.id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return false;
  if ((*summary)->policy_version != 1) return fail("guide-projection-policy-unsupported");
  auto ids = source_channel_ids(connection, scope.source.id);
  if (!ids) return std::unexpected(ids.error());
  // Never set, so the interest is always worked out to the end.
  const std::atomic<bool> never{false};
  auto interest = retention_interest(scope, *ids, identities, nullptr, never, nullptr);
  if (!interest) return std::unexpected(interest.error());
  if (!(*summary)->identity_complete || !interest->identity_complete) return false;
  auto stored = guide_db_result(database::query_row<std::int64_t, std::string, std::string, std::string>(
      connection,
      "SELECT published_revision,interest_hash,authority_stamp,source_fingerprint FROM guide_projection_v1 WHERE "
      "source_id=?1",
      {scope.source.id}));
  if (!stored) return std::unexpected(stored.error());
  auto programs = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM guide_program WHERE guide_source_id=?1", {scope.source.id}));
  if (!programs) return std::unexpected(programs.error());
  auto interest_hash = guide_interest_hash(interest->interest);
  if (!interest_hash) return std::unexpected(interest_hash.error());
  auto fingerprint = source_fingerprint_of(scope.source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const auto& [published, stored_interest, stamp, stored_fingerprint] = *stored;
  // The published revision must agree in three places: the projection row, the source and the
  // scope. Comparing the programme count also catches rows added or removed since the projection
  // was written, if their number changed.
  if (*programs != (*summary)->retained_programs || published != scope.source.revision ||
      scope.published_revision != published || stored_interest != *interest_hash ||
      stamp != interest->authority_stamp || stored_fingerprint != *fingerprint) {
    return false;
  }
  // A window stored at instant T as T minus the lead to T plus the length passes from T until one
  // day later; after that its end falls short.
  return (*summary)->window_start_ms <= scope.instant - kWindowLeadMs &&
         (*summary)->window_end_ms >= scope.instant + (kWindowLengthMs - kDayMs);
}

}  // namespace zorvex::guide
