/*
 * Builds a source's next snapshot in the database before it is promoted. Begin checks the source
 * and its expected revision, drops the source's earlier stage and inserts an empty one; append
 * then adds pages in strict order. Between calls the state lives only in the stage row, so append
 * rereads it and compares revision and permission again before it writes. Entries are keyed by a
 * digest of their content: a repeat is stored once but still advances the index. The permission
 * and identity functions turn definitions and channels into digests that can be compared later.
 */
#include "sources/snapshot_staging.h"

#include <boost/json/array.hpp>

#include <limits>
#include <optional>

#include "catalog/checkpoint_revision.h"
#include "catalog/record_validation.h"
#include "catalog/text_folding.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/manifest_operations.h"
#include "scan/resume_registry.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::map_sqlite_failed;

// Counted in bytes, not characters; an id of exactly this size still passes.
constexpr std::size_t kEntryIdLimit = 16'384;
constexpr std::size_t kEntriesPerPage = 64;
// Compared with the number of other sources, so a source that already has a snapshot can begin
// again when the limit is reached.
constexpr std::int64_t kSnapshotSourceLimit = 100;

// Shared by malformed requests and by stored stage rows whose values are out of range.
std::unexpected<Error> snapshot_invalid() { return fail("source-snapshot-invalid"); }

// Only a JSON true grants HTTP; a missing flag, the number 1 or the text "true" count as no grant.
bool http_flag(const bj::value& object) {
  const bj::value flag = member_or_null(object, "allowHttp");
  return flag.is_bool() && flag.get_bool();
}

// The digest of a channel's `urls` and of its first element: what a check was made against.
std::pair<std::string, std::string> address_hashes(const bj::object& channel) {
  // Returns the digest of the whole list first and that of its first element second. Adding a
  // fallback address at the end changes the first digest and leaves the second alone. A missing
  // list, or one without elements, has null hashed as its first element instead of reading past
  // the end.
  const auto* urls = channel.if_contains("urls");
  const bj::value list = urls != nullptr ? *urls : bj::value(nullptr);
  bj::value first(nullptr);
  if (list.is_array() && !list.get_array().empty()) first = list.get_array().front();
  return {snapshot_digest(list), snapshot_digest(first)};
}

Result<void> check_entry_id(std::string_view entry_id) {
  if (entry_id.size() > kEntryIdLimit || catalog::has_control_character(entry_id)) return snapshot_invalid();
  return {};
}

// One appended entry: its normalised channel, hashes and identity, and the row it inserts. The
// stored text's size when a row was inserted; nothing when the same content was already staged.
Result<std::optional<std::size_t>> stage_entry(Connection& connection, const SnapshotStage& stage, std::int64_t ordinal,
                         const SnapshotEntry& entry) {
  if (auto checked = check_entry_id(entry.entry_id); !checked) return std::unexpected(checked.error());
  if (!entry.channel.is_object()) return snapshot_invalid();
  bj::object channel = entry.channel.get_object();
  if (const auto* source_id = channel.if_contains("sourceId");
      source_id != nullptr && (!source_id->is_string() || source_id->get_string() != stage.source_id)) {
    return snapshot_invalid();
  }
  // The hash must depend on content alone. `sourceId` is filled in first, so leaving it out or
  // stating it gives the same digest, and the caller's `id` is removed, so the same channel sent
  // under two ids is recognised as one.
  channel["sourceId"] = stage.source_id;
  channel.erase("id");
  const std::string content_hash = snapshot_digest(channel);
  const std::string entry_id = "source-stage-" + content_hash;
  // Set only after hashing, because the id is itself made from the hash. It has to be there before
  // validation and before the text is stored.
  channel["id"] = entry_id;
  // The catalog's channel rules, with the stage's source granted HTTP so that only the channel
  // itself is judged.
  bj::value granted = stage.definition;
  if (granted.is_object()) granted.get_object()["allowHttp"] = true;
  // The validator judges a whole catalog, so the channel is wrapped in a document with its one
  // source.
  const bj::value document =
      bj::object{{"schemaVersion", 1}, {"sources", bj::array{granted}}, {"channels", bj::array{channel}}};
  if (auto valid = catalog::validate_checkpoint_catalog(document); !valid) return std::unexpected(valid.error());
  const std::string text = canonical_text(channel);
  const auto [address_hash, endpoint_hash] = address_hashes(channel);
  auto identity = parse_snapshot_entry_identity(stage.source_id, channel);
  if (!identity) return std::unexpected(identity.error());
  // The conflict clause turns repeated content into zero inserted rows instead of an error, and
  // the first row keeps its ordinal. Channels A, B, A, C therefore leave ordinals 0, 1 and 3.
  auto inserted = map_sqlite_failed(database::execute_with_params(
      connection,
      "INSERT INTO source_snapshot_stage_entry VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) "
      "ON CONFLICT(snapshot_id,entry_id) DO NOTHING",
      {std::string_view(stage.id), std::string_view(entry_id), ordinal, std::string_view(content_hash),
       std::string_view(address_hash), std::string_view(endpoint_hash), std::string_view(identity->provider_key),
       std::string_view(identity->metadata_key), std::string_view(text)}));
  if (!inserted) return std::unexpected(inserted.error());
  if (*inserted != 1) return std::optional<std::size_t>();
  return std::optional<std::size_t>(text.size());
}

// The channel text's byte account after storing `text`, within the stage's limit.
Result<std::int64_t> grown_bytes(std::int64_t bytes, std::size_t text_size) {
  // One more than the text is charged per row: an account of 2 becomes 103 after a text of 100
  // bytes.
  const auto added = static_cast<std::int64_t>(text_size) + 1;
  // Subtracting from the maximum tests for overflow without causing one. The limit below is
  // inclusive.
  if (bytes > std::numeric_limits<std::int64_t>::max() - added) return snapshot_invalid();
  if (bytes + added > kSnapshotByteLimit) return fail("source-snapshot-too-large");
  return bytes + added;
}

}  // namespace

// Loads a stage and refuses a row whose numbers do not fit together, so callers can rely on 0 <=
// next_index <= total and on both limits.
Result<SnapshotStage> read_snapshot_stage(Connection& connection, std::string_view snapshot_id) {
  if (auto checked = check_snapshot_text(snapshot_id, 128); !checked) return std::unexpected(checked.error());
  auto row = database::query_row<std::string, std::int64_t, std::string, std::string, std::string, std::string,
                                  std::int64_t, std::int64_t, std::int64_t>(
      connection,
      "SELECT source_id,expected_revision,definition,permission,platform,profile,total,next_index,bytes "
      "FROM source_snapshot_stage WHERE id=?1",
      {snapshot_id});
  // A missing row is an ordinary answer with its own code; other database errors are passed on as
  // storage failures.
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("source-snapshot-stage-absent");
  if (!row) return database::storage_failure(row.error());
  auto& [source_id, expected, definition_text, permission, platform, profile, total, next_index, bytes] = *row;
  // The casts to unsigned also catch negative values: a total of -1 becomes 18446744073709551615
  // and exceeds the limit.
  if (expected < 0 || next_index < 0 || static_cast<std::uint64_t>(total) > kSnapshotEntryLimit ||
      next_index > total || static_cast<std::uint64_t>(bytes) > kSnapshotByteLimit) {
    return snapshot_invalid();
  }
  auto definition = record::read_text<bj::value>(definition_text);
  if (!definition) return snapshot_invalid();
  return SnapshotStage{std::string(snapshot_id), std::move(source_id), expected, std::move(*definition),
                       std::move(permission), std::move(platform), std::move(profile), total, next_index, bytes};
}

// Confirms that the world the stage was begun in still holds. The revision is compared first, so a
// source promoted meanwhile is reported as such even if its permission changed too. A refusal
// leaves the stage in place, and it becomes usable again if the old state returns.
Result<void> check_stage_freshness(Connection& connection, const SnapshotStage& stage) {
  auto revision = read_snapshot_revision(connection, stage.source_id);
  if (!revision) return std::unexpected(revision.error());
  if (*revision != stage.expected_revision) return fail("source-snapshot-revision-stale");
  // Decided anew from the stage's own definition and the present catalog and preferences. A source
  // that has since left the catalog is refused here, before the stored permission is compared.
  auto permission = resolve_source_permission(connection, stage.definition, stage.platform, stage.profile);
  if (!permission) return std::unexpected(permission.error());
  if (*permission != stage.permission) return fail("source-snapshot-permission-stale");
  return {};
}

// Validates its input and then reads preferences and catalog through the caller's connection, so
// that the decision belongs to the same transaction as the caller's write.
Result<std::string> resolve_source_permission(Connection& connection, const bj::value& definition,
                                              std::string_view platform, std::string_view profile) {
  if (auto valid = catalog::validate_record_source(definition); !valid) return std::unexpected(valid.error());
  if (auto checked = check_snapshot_text(platform, 256); !checked) return std::unexpected(checked.error());
  if (auto checked = check_snapshot_text(profile, 256); !checked) return std::unexpected(checked.error());
  auto authority = scan::read_manifest_authority(connection);
  if (!authority) return std::unexpected(authority.error());
  return snapshot_source_definition(definition, platform, profile, authority->preferences, authority->catalog);
}

// Decides without touching the database. The definition must have the same fingerprint as a
// catalog source or match a reviewed provider; then the answer is the permission fingerprint, not
// the definition.
Result<std::string> snapshot_source_definition(const bj::value& definition, std::string_view platform,
                                               std::string_view profile, const bj::value& preferences,
                                               const bj::value& catalog) {
  const std::string fingerprint = scan::source_fingerprint(definition);
  bool permitted = false;
  if (const bj::value sources = member_or_null(catalog, "sources"); sources.is_array()) {
    for (const auto& source : sources.get_array()) {
      if (scan::source_fingerprint(source) == fingerprint) permitted = true;
    }
  }
  if (!permitted && !reviewed_provider_permits(definition, preferences)) return fail("source-snapshot-source-refused");
  return network_permission_fingerprint(definition, platform, profile);
}

// A reviewed channel provider at the same address with the same HTTP grant.
bool reviewed_provider_permits(const bj::value& definition, const bj::value& preferences) {
  const bj::value kind = member_or_null(definition, "kind");
  if (!kind.is_string() || kind.get_string() != "url") return false;
  const bj::value providers = member_or_null(preferences, "reviewedChannelProviders");
  if (!providers.is_array()) return false;
  const bj::value location = member_or_null(definition, "location");
  for (const auto& provider : providers.get_array()) {
    // Without this skip, a provider that has no location would compare as null and match a
    // definition that has none either.
    if (!provider.is_object() || provider.get_object().if_contains("location") == nullptr) continue;
    // The grants must be equal, not merely sufficient: a provider reviewed with HTTP does not
    // cover a definition without it.
    if (member_or_null(provider, "location") == location && http_flag(provider) == http_flag(definition)) return true;
  }
  return false;
}

// The order and number of the array's elements are part of the digest, so changing them makes it
// differ from the permissions already stored in stages and entries. A missing `allowHttp` hashes
// like false.
std::string network_permission_fingerprint(const bj::value& definition, std::string_view platform,
                                           std::string_view profile) {
  return snapshot_digest(bj::array{"network-permission-v1", member_or_null(definition, "id"),
                                     member_or_null(definition, "kind"), member_or_null(definition, "location"),
                                     http_flag(definition), platform, profile});
}

// Derives two keys by which a channel can be recognised across revisions: one from the provider's
// own id, if it has one, and one from its descriptive fields. The source id goes into both, so
// equal channels of two sources stay apart.
Result<EntryIdentity> parse_snapshot_entry_identity(std::string_view source_id, const bj::object& channel) {
  EntryIdentity identity;
  if (const auto* provider = channel.if_contains("providerId"); provider != nullptr) {
    if (!provider->is_string()) return snapshot_invalid();
    // A blank provider id yields no key; hashing it would give all such channels of a source the
    // same one.
    if (!provider->get_string().empty()) {
      identity.provider_key = snapshot_digest(bj::array{"source-provider-v1", source_id, *provider});
    }
  }
  const auto* name = channel.if_contains("name");
  if (name == nullptr || !name->is_string()) return snapshot_invalid();
  // Names that differ only in compatibility forms, letter case or surrounding white space are
  // one identity.
  const std::string folded = catalog::nfkc_normalize(name->get_string());
  // Trimming follows normalisation because NFKC can produce plain spaces, for example from a
  // no-break space.
  const std::string normalised(catalog::trim_white_space(folded));
  // A missing geography or language hashes like an explicit null.
  const bj::value geography = channel.contains("geography") ? channel.at("geography") : bj::value(nullptr);
  const bj::value language = channel.contains("language") ? channel.at("language") : bj::value(nullptr);
  // Addresses and category are left out, so a channel keeps this key when its address changes, and
  // several channels may share one key. It is therefore no unique id.
  identity.metadata_key =
      snapshot_digest(bj::array{"source-metadata-v1", source_id, normalised, geography, language});
  return identity;
}

// Reports the revision the stage expects as its source revision. The casts keep their values
// because read_snapshot_stage lets no negative number through.
SourceSnapshotState snapshot_state_from_stage(const SnapshotStage& stage) {
  return SourceSnapshotState{1,
                             stage.id,
                             stage.source_id,
                             std::to_string(stage.expected_revision),
                             static_cast<std::uint64_t>(stage.next_index),
                             static_cast<std::uint64_t>(stage.total)};
}

Result<SourceSnapshotState> begin_source_snapshot_stage(const database::ReadyStorage& storage,
                                                        const SnapshotBegin& request,
                                                        const database::InterruptCheck& check) {
  // Request errors are settled before the database is involved.
  if (request.entry_count > static_cast<std::uint64_t>(kSnapshotEntryLimit)) return snapshot_invalid();
  if (auto valid = catalog::validate_record_source(request.source); !valid) return std::unexpected(valid.error());
  auto source_id = catalog::require_record_field(request.source, "id", 256, false);
  if (!source_id) return std::unexpected(source_id.error());
  auto expected = catalog::parse_checkpoint_revision(request.expected_source_revision);
  if (!expected) return std::unexpected(expected.error());
  const std::string id_of_source(*source_id);
  return database::run_gated_write<SourceSnapshotState>(
      storage, check, database::kLongBusySeconds, [&](Connection& connection) -> Result<SourceSnapshotState> {
        if (auto ensured = ensure_snapshot_namespace(connection); !ensured) return std::unexpected(ensured.error());
        auto revision = read_snapshot_revision(connection, id_of_source);
        if (!revision) return std::unexpected(revision.error());
        // Stops a caller that worked from an older revision before its stage replaces the present
        // one.
        if (*revision != *expected) return fail("source-snapshot-revision-stale");
        auto permission =
            resolve_source_permission(connection, request.source, request.platform, request.observer_profile);
        if (!permission) return std::unexpected(permission.error());
        auto others = map_sqlite_failed(database::count_other_snapshot_sources(connection, id_of_source));
        if (!others) return std::unexpected(others.error());
        if (*others >= kSnapshotSourceLimit) return fail("source-snapshot-source-limit");
        // Keeps a source to one stage. Whoever still holds the earlier snapshot id is told that
        // the stage is absent on the next append.
        if (auto deleted = map_sqlite_failed(database::execute_with_params(
                connection, "DELETE FROM source_snapshot_stage WHERE source_id=?1", {std::string_view(id_of_source)}));
            !deleted) {
          return std::unexpected(deleted.error());
        }
        auto id = scan::random_hex_token();
        if (!id) return std::unexpected(id.error());
        const std::string definition = canonical_text(request.source);
        // There is no column list, so the values must follow the table's column order. The stage
        // starts with next_index 0 and a byte account of 2.
        if (auto inserted = map_sqlite_failed(database::execute_with_params(
                connection, "INSERT INTO source_snapshot_stage VALUES(?1,?2,?3,?4,?5,?6,?7,?8,0,2)",
                {std::string_view(*id), std::string_view(id_of_source), *expected, std::string_view(definition),
                 std::string_view(*permission), std::string_view(request.platform),
                 std::string_view(request.observer_profile), static_cast<std::int64_t>(request.entry_count)}));
            !inserted) {
          return std::unexpected(inserted.error());
        }
        // Reading the row back puts it through the same range checks a later append applies, and
        // the answer shows what was stored.
        auto stage = read_snapshot_stage(connection, *id);
        if (!stage) return std::unexpected(stage.error());
        return snapshot_state_from_stage(*stage);
      });
}

Result<SourceSnapshotState> append_source_snapshot_entries(const database::ReadyStorage& storage,
                                                           const SnapshotAppend& request,
                                                           const database::InterruptCheck& check) {
  if (request.entries.empty() || request.entries.size() > kEntriesPerPage) return snapshot_invalid();
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  auto connection = database::open_main_database(storage.root.database(), false, database::kLongBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  // One transaction covers the page: if the third entry is refused, the first two are not kept and
  // the caller can send the page again with the same index.
  return database::run_write_transaction<SourceSnapshotState>(
      *connection, check, [&](Connection& c) -> Result<SourceSnapshotState> {
        if (auto present = read_snapshot_namespace(c); !present) return std::unexpected(present.error());
        auto stage = read_snapshot_stage(c, request.snapshot_id);
        if (!stage) return std::unexpected(stage.error());
        if (auto fresh = check_stage_freshness(c, *stage); !fresh) return std::unexpected(fresh.error());
        const auto next = static_cast<std::uint64_t>(stage->next_index);
        // If entries 0 and 1 are stored and their page arrives again expecting 0, the index is
        // already 2 and the page is refused. The sum cannot overflow, as the index is bounded by
        // the stage's total and the page by 64.
        if (request.expected_next_index != next || next + request.entries.size() > static_cast<std::uint64_t>(stage->total)) {
          return fail("source-snapshot-order-stale");
        }
        for (const auto& entry : request.entries) {
          // Asked before each entry, so that a long page can be interrupted between channels.
          if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
          auto stored = stage_entry(c, *stage, stage->next_index, entry);
          if (!stored) return std::unexpected(stored.error());
          // Only a newly inserted row adds to the byte account. `stage` serves as the running copy
          // of the row until the update below.
          if (*stored) {
            auto bytes = grown_bytes(stage->bytes, **stored);
            if (!bytes) return std::unexpected(bytes.error());
            stage->bytes = *bytes;
          }
          // Outside the condition on purpose: repeats advance the index as well, otherwise a
          // playlist with a repeated channel would never reach its announced total.
          ++stage->next_index;
        }
        // Written once after the whole page. The rows and this index must change together, or the
        // next page would be checked against an old position.
        if (auto updated = map_sqlite_failed(database::execute_with_params(
                c, "UPDATE source_snapshot_stage SET next_index=?2,bytes=?3 WHERE id=?1",
                {std::string_view(stage->id), stage->next_index, stage->bytes}));
            !updated) {
          return std::unexpected(updated.error());
        }
        return snapshot_state_from_stage(*stage);
      });
}

}  // namespace zorvex::sources
