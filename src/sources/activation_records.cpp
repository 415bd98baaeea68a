/*
 * Checks an activation request before it is used, and decides from the database whether a
 * manifest's activation rows can still be relied on. Table and index definitions are compared as
 * normalised text, both by the guard, which refuses a mismatch, and by the revision check, which
 * only takes a slower route. The guard also creates the revision index that the walk over a
 * manifest's sources needs, so the fast route opens once the guard has run. Apart from that index
 * nothing is written here. Database failures are turned into the manifest storage codes, which
 * keeps them apart from a refused request or schema.
 */
#include "sources/activation_records.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "catalog/text_folding.h"
#include "database/query_helpers.h"
#include "scan/manifest_store.h"

namespace zorvex::sources {
namespace {

using database::Connection;
using database::query_value;

constexpr std::size_t kSourceLimit = 100;
// Counted in UTF-8 bytes, not characters, so a query of two-byte letters may have 128 of them.
constexpr std::size_t kQueryBytes = 256;
constexpr std::size_t kAliasLimit = 5'000;
constexpr std::size_t kDemotedLimit = 50'000;
constexpr std::size_t kProviderIdBytes = 256;

// The definitions the guard accepts, as SQLite stores them.
constexpr std::string_view kStoredRowTableSql =
    "CREATE TABLE source_activation_row(manifest_id TEXT NOT NULL REFERENCES scan_manifest(id) ON DELETE CASCADE,"
    "ordinal INTEGER NOT NULL,source_id TEXT NOT NULL,entry_id TEXT NOT NULL,source_revision TEXT NOT NULL,PRIMARY "
    "KEY(manifest_id,ordinal))";
constexpr std::string_view kStoredSnapshotSourceSql =
    "CREATE TABLE source_snapshot_source(source_id TEXT PRIMARY KEY,revision INTEGER NOT NULL,definition TEXT NOT "
    "NULL,permission TEXT NOT NULL,platform TEXT NOT NULL,profile TEXT NOT NULL,refreshed_ms INTEGER NOT NULL)";
constexpr std::string_view kGuardIndex = "source_activation_revision_guard_v1";
// The column order carries the walk: with manifest_id fixed, the next source_id is one seek away,
// and with both fixed, so are the lowest and highest source_revision. Changing this text makes the
// guard refuse databases that hold the earlier index.
constexpr std::string_view kGuardIndexSql =
    "CREATE INDEX source_activation_revision_guard_v1 ON source_activation_row(manifest_id,source_id,source_revision)";
// The revision walk answers from the index for this many sources, then from the join.
constexpr int kIndexedSourceLimit = 100;

Error schema_invalid() { return Error{"source-activation-schema-invalid"}; }

bool valid_budget(std::uint64_t budget) { return budget == 20'000 || budget == 45'000 || budget == 60'000; }

bool valid_provider_id(std::string_view id) {
  return !id.empty() && id.size() <= kProviderIdBytes && id.find('@') == std::string_view::npos &&
         !catalog::has_control_character(id);
}

// Brings two spellings of one definition to the same text: "CREATE TABLE IF NOT EXISTS t(a TEXT);"
// and "create table t (a text)" both become "createtablet(atext)". The result is only for
// comparing and is no longer valid SQL. White space goes first, because the search below looks for
// the three words run together.
std::string normalize_schema_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (const char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == ';') continue;
    kept.push_back(c);
  }
  std::string lowered = unicode_lower(kept);
  constexpr std::string_view kIfNotExists = "ifnotexists";
  // Erasing pulls the following text to the same position, so the search goes on from there
  // without a step forward.
  for (auto at = lowered.find(kIfNotExists); at != std::string::npos; at = lowered.find(kIfNotExists, at)) {
    lowered.erase(at, kIfNotExists.size());
  }
  return lowered;
}

// Puts a failed query under the manifest storage codes. A query that finds no row is a failure
// too, so callers use EXISTS or an aggregate, which yield one row in any case, unless a missing
// row should be an error.
template <class T>
Result<T> guard_query(Connection& connection, std::string_view sql, const std::vector<database::Param>& params = {}) {
  auto value = query_value<T>(connection, sql, params);
  if (!value) return scan::manifest_storage_failure(value);
  return std::move(*value);
}

// A difference is answered with false, not with an error, because the caller can still use the
// join. The index must be confirmed here: SQLite refuses a statement whose INDEXED BY names an
// index that does not exist.
Result<bool> expected_schema(Connection& connection) {
  for (const auto& [type, name, sql] :
       {std::tuple{"table", "source_activation_row", kStoredRowTableSql},
        std::tuple{"table", "source_snapshot_source", kStoredSnapshotSourceSql},
        std::tuple{"index", kGuardIndex.data(), kGuardIndexSql}}) {
    auto matches = stored_sql_matches(connection, type, name, sql);
    if (!matches || !*matches) return matches;
  }
  return true;
}

// The left join keeps rows whose source has no snapshot; their revision is NULL and counts as
// stale. Revisions are compared as text, so a stored "07" differs from the number 7.
Result<bool> stale_by_join(Connection& connection, std::string_view manifest_id) {
  return guard_query<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM source_activation_row a LEFT JOIN source_snapshot_source s ON "
      "s.source_id=a.source_id WHERE a.manifest_id=?1 AND (s.revision IS NULL OR CAST(s.revision AS TEXT)<>"
      "a.source_revision))",
      {manifest_id});
}

// Gives the smallest source id above `after`, or the smallest of all without it. MIN over no rows
// yields NULL, and the empty optional made from it ends the walk.
Result<std::optional<std::string>> next_source(Connection& connection, std::string_view manifest_id,
                                               const std::optional<std::string>& after) {
  if (!after) {
    return guard_query<std::optional<std::string>>(
        connection,
        "SELECT MIN(source_id) FROM source_activation_row INDEXED BY source_activation_revision_guard_v1 WHERE "
        "manifest_id=?1",
        {manifest_id});
  }
  return guard_query<std::optional<std::string>>(
      connection,
      "SELECT MIN(source_id) FROM source_activation_row INDEXED BY source_activation_revision_guard_v1 WHERE "
      "manifest_id=?1 AND source_id>?2",
      {manifest_id, std::string_view(*after)});
}

// Compares only the two ends of a source's revisions. If lowest and highest both equal the current
// revision, every row between them does too, whatever the text order ("10" sorts before "9"). With
// rows '1' and '2' and current revision 1, the highest differs and the source is stale.
Result<bool> source_stale(Connection& connection, std::string_view manifest_id, std::string_view source_id) {
  auto lowest = guard_query<std::optional<std::string>>(
      connection,
      "SELECT MIN(source_revision) FROM source_activation_row INDEXED BY source_activation_revision_guard_v1 WHERE "
      "manifest_id=?1 AND source_id=?2",
      {manifest_id, source_id});
  if (!lowest) return std::unexpected(lowest.error());
  auto highest = guard_query<std::optional<std::string>>(
      connection,
      "SELECT MAX(source_revision) FROM source_activation_row INDEXED BY source_activation_revision_guard_v1 WHERE "
      "manifest_id=?1 AND source_id=?2",
      {manifest_id, source_id});
  if (!highest) return std::unexpected(highest.error());
  std::vector<database::Param> params{source_id, nullptr, nullptr};
  if (*lowest) params[1] = std::string_view(**lowest);
  if (*highest) params[2] = std::string_view(**highest);
  // The first test is needed for a source without a snapshot: the second finds no row there and
  // would pass it as current.
  return guard_query<bool>(
      connection,
      "SELECT NOT EXISTS(SELECT 1 FROM source_snapshot_source WHERE source_id=?1) OR EXISTS(SELECT 1 FROM "
      "source_snapshot_source WHERE source_id=?1 AND (revision IS NULL OR CAST(revision AS TEXT)<>?2 OR "
      "CAST(revision AS TEXT)<>?3))",
      params);
}

}  // namespace

// The root locale keeps the result the same on every machine. Under Turkish rules the "I" of
// "INTEGER" would become a dotless letter and schema comparisons would fail.
std::string unicode_lower(std::string_view text) {
  std::string lowered;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(lowered);
  return lowered;
}

// Every refusal has the same code, so the order of the checks does not show. List sizes are tested
// before the ids are read, which bounds the loop at 55,000 ids. For the sources only their number
// is checked, not their ids or revision texts.
Result<void> validate_activation_request(const ActivationRequest& request) {
  if (request.schema_version != 1 || request.sources.empty() || request.sources.size() > kSourceLimit) {
    return std::unexpected(activation_invalid());
  }
  if (request.query.size() > kQueryBytes || catalog::has_control_character(request.query)) {
    return std::unexpected(activation_invalid());
  }
  // Slow mode needs 45,000 or 60,000 ms; the other two modes may use all three budgets.
  if (!valid_budget(request.budget_ms) ||
      (request.budget_ms == 20'000 && request.mode == ActivationMode::Slow)) {
    return std::unexpected(activation_invalid());
  }
  if (request.alias_provider_ids.size() > kAliasLimit || request.demoted_provider_ids.size() > kDemotedLimit) {
    return std::unexpected(activation_invalid());
  }
  for (const auto* ids : {&request.alias_provider_ids, &request.demoted_provider_ids}) {
    for (const auto& id : *ids) {
      if (!valid_provider_id(id)) return std::unexpected(activation_invalid());
    }
  }
  // Alias ids need a query with more than white space; a blank query is fine as long as there are
  // none.
  if (!request.alias_provider_ids.empty() && catalog::trim_white_space(request.query).empty()) {
    return std::unexpected(activation_invalid());
  }
  return {};
}

Result<bool> stored_sql_matches(Connection& connection, std::string_view type, std::string_view name,
                                std::string_view expected) {
  auto stored = query_value<std::optional<std::string>>(
      connection, "SELECT sql FROM sqlite_master WHERE type=?1 AND name=?2", {type, name});
  if (!stored) {
    if (stored.error().kind == database::SqliteFailure::Kind::NoRow) return false;
    return scan::manifest_storage_failure(stored);
  }
  // SQLite keeps a NULL definition for the indexes it makes itself, so an object can exist and
  // still have no text to compare.
  if (!*stored) return false;
  return normalize_schema_text(**stored) == normalize_schema_text(expected);
}

// The definitions are checked before the index is created, so the index is only ever built on the
// known columns. A missing namespace row is reported as a storage failure, a wrong version as an
// invalid schema.
Result<void> guard_activation_schema(Connection& connection) {
  for (const auto& [name, sql] : {std::pair{"source_activation_row", kStoredRowTableSql},
                                  std::pair{"source_snapshot_source", kStoredSnapshotSourceSql}}) {
    auto matches = stored_sql_matches(connection, "table", name, sql);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(schema_invalid());
  }
  auto manifest_version =
      guard_query<std::int64_t>(connection, "SELECT schema_version FROM scan_manifest_namespace WHERE singleton=1");
  if (!manifest_version) return std::unexpected(manifest_version.error());
  auto snapshot_version =
      guard_query<std::int64_t>(connection, "SELECT schema_version FROM source_snapshot_namespace WHERE singleton=1");
  if (!snapshot_version) return std::unexpected(snapshot_version.error());
  if (*manifest_version != 1 || (*snapshot_version != 1 && *snapshot_version != 2)) {
    return std::unexpected(schema_invalid());
  }
  // Looks for the name under any object type. A table with this name is then refused by the
  // "index" comparison below, rather than making the creation fail.
  auto indexed = guard_query<bool>(connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name=?1)",
                                   {kGuardIndex});
  if (!indexed) return std::unexpected(indexed.error());
  if (*indexed) {
    auto matches = stored_sql_matches(connection, "index", kGuardIndex, kGuardIndexSql);
    if (!matches) return std::unexpected(matches.error());
    if (!*matches) return std::unexpected(schema_invalid());
    return {};
  }
  if (auto created = connection.execute_batch(kGuardIndexSql); !created) {
    return scan::manifest_storage_failure(created);
  }
  return {};
}

Result<bool> activation_revisions_stale(Connection& connection, std::string_view manifest_id) {
  auto expected = expected_schema(connection);
  if (!expected) return expected;
  if (!*expected) return stale_by_join(connection, manifest_id);
  auto source = next_source(connection, manifest_id, std::nullopt);
  for (int walked = 0; source && *source; ++walked) {
    // Reached only when a 101st source exists; exactly 100 sources finish within the walk. The
    // join then checks the whole manifest again, including the sources already walked.
    if (walked == kIndexedSourceLimit) return stale_by_join(connection, manifest_id);
    auto stale = source_stale(connection, manifest_id, **source);
    if (!stale || *stale) return stale;
    source = next_source(connection, manifest_id, *source);
  }
  // The loop ends on a failed query as well as after the last source, and only the latter means
  // that nothing is stale.
  if (!source) return std::unexpected(source.error());
  return false;
}

}  // namespace zorvex::sources
