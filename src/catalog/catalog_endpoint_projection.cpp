/*
 * Derives a hash key for each channel from its source settings and its ordered URLs, and stores it
 * so that channels with equal keys can be grouped. Rebuild and update both drop the keys of
 * channels that are gone, then let one EndpointKeyer stream the joined rows, hash them and upsert
 * the result. The keyer relies on rows arriving grouped by channel and sorted by ordinal. The
 * reading side numbers the members of each group in SQL and takes position 1 as the
 * representative. Keys are written as each channel finishes, so an error midway leaves earlier
 * ones written unless the caller rolls back.
 */
#include "catalog/catalog_endpoint_projection.h"

#include <array>
#include <limits>
#include <set>
#include <vector>

#include "catalog/catalog_projection.h"
#include "catalog/catalog_query_sql.h"
#include "catalog/catalog_rows.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using database::Connection;
using database::Param;
using database::SqlResult;

namespace {

constexpr const char* kDatabaseFailed = "catalog-endpoint-database-failed";
constexpr std::size_t kIdBytes = 16384;
constexpr std::size_t kUrlBytes = 16384;
constexpr std::size_t kTypeBytes = 128;

template <class T>
Result<T> mapped(SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kDatabaseFailed);
}

// The LEFT JOIN keeps a channel without URLs as one row with null ordinal and url, so that finish
// can refuse it instead of the channel silently getting no key. The keyer reads these columns by
// position, 0 to 5, so their order must not change.
constexpr std::string_view kKeyColumns =
    "SELECT c.id,s.allow_http,s.content_kind,s.media_mime,u.ordinal,u.url FROM channel c JOIN source s ON "
    "s.id=c.source_id LEFT JOIN channel_url u ON u.channel_id=c.id ";

// The running key of one channel while its URL rows stream by.
struct ChannelKey {
  std::string id;
  Sha256 hash;
  // URLs hashed so far, which is also the ordinal the next URL row must carry.
  std::int64_t urls = 0;
};

// compute_endpoint_keys: the counters live as long as the keyer, so every channel keyed in one
// rebuild or update counts against the same limits.
class EndpointKeyer {
 public:
  static Result<EndpointKeyer> open(Connection& c) {
    // The WHERE on the upsert leaves an equal key untouched, so the change count stays 0 and
    // finish can tell a real change from a repeat.
    auto upsert = mapped(c.prepare(
        "INSERT INTO catalog_endpoint_projection_v1 VALUES(?1,?2) ON CONFLICT(channel_id) DO UPDATE SET "
        "endpoint_key=excluded.endpoint_key WHERE endpoint_key<>excluded.endpoint_key"));
    if (!upsert) return std::unexpected(upsert.error());
    return EndpointKeyer(c, std::move(*upsert));
  }

  // Keys every channel, or the one named; answers whether a stored key was added or changed.
  Result<bool> key(std::optional<std::string_view> id) {
    std::optional<database::Statement> all;
    // The statement of one channel is prepared once for every id the keyer is asked.
    auto& rows = id ? one_ : all;
    // A statement kept from an earlier id has already been stepped, and SQLite needs a reset
    // before it accepts new bindings.
    if (!rows) {
      // Sorting by channel id keeps the rows of one channel together; row notices a new channel
      // only by a change of id.
      const std::string sql = std::string(kKeyColumns) +
                              (id ? "WHERE c.id=?1 ORDER BY u.ordinal" : "ORDER BY c.id,u.ordinal");
      auto prepared = mapped(c_.prepare(sql));
      if (!prepared) return std::unexpected(prepared.error());
      rows.emplace(std::move(*prepared));
    } else if (auto reset = mapped(rows->reset()); !reset) {
      return std::unexpected(reset.error());
    }
    std::vector<Param> params;
    if (id) params.emplace_back(*id);
    if (auto bound = mapped(rows->bind_all(params)); !bound) return std::unexpected(bound.error());
    bool changed = false;
    while (true) {
      auto more = mapped(rows->step());
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto row = this->row(*rows, changed);
      if (!row) return std::unexpected(row.error());
    }
    // The last channel has no following row to close it, so it is closed here. If no row came at
    // all, this does nothing and the answer is false.
    if (auto finished = finish(changed); !finished) return std::unexpected(finished.error());
    return changed;
  }

 private:
  EndpointKeyer(Connection& c, database::Statement upsert) : c_(c), upsert_(std::move(upsert)) {}

  // A new id closes the previous channel and opens the next. For rows a/0, a/1, b/0 the third one
  // writes the key of a, starts b and then hashes b's first URL.
  Result<void> row(const database::Statement& rows, bool& changed) {
    auto id = mapped(rows.column_text(0));
    if (!id) return std::unexpected(id.error());
    if (!current_ || current_->id != *id) {
      if (auto finished = finish(changed); !finished) return finished;
      if (auto started = start(rows, std::move(*id)); !started) return started;
    }
    return add_url(rows);
  }

  Result<void> start(const database::Statement& rows, std::string id) {
    // The count runs over the keyer's whole life: exactly kEndpointChannelLimit channels pass and
    // the next one fails. An empty or oversized id gets the same code.
    if (++channels_ > kEndpointChannelLimit || id.empty() || id.size() > kIdBytes) {
      return fail("catalog-endpoint-limit");
    }
    auto allow_http = mapped(rows.column_int(1));
    if (!allow_http) return std::unexpected(allow_http.error());
    // Null is allowed for kind and mime and is hashed differently from an empty text, hence the
    // optionals.
    auto kind = mapped(database::ColumnReader<std::optional<std::string>>::read(rows, 2));
    if (!kind) return std::unexpected(kind.error());
    auto mime = mapped(database::ColumnReader<std::optional<std::string>>::read(rows, 3));
    if (!mime) return std::unexpected(mime.error());
    if ((*allow_http != 0 && *allow_http != 1) || (*kind && (*kind)->size() > kTypeBytes) ||
        (*mime && (*mime)->size() > kTypeBytes)) {
      return fail("catalog-endpoint-invalid");
    }
    current_.emplace();
    current_->id = std::move(id);
    auto& hash = current_->hash;
    // The tag goes in first, so every key depends on it and changing it changes the keys.
    hash_optional_text(hash, kEndpointPolicyTag);
    const std::uint8_t http = *allow_http == 1 ? 1 : 0;
    hash.add(&http, 1);
    // A catalog source plays whatever its media type says: only the URLs tell endpoints apart.
    if (*kind && **kind == "catalog") {
      // These are the same two bytes that hash_optional_text adds for two absent values, so a
      // catalog source shares its key with a source whose kind and mime are both null, given equal
      // URLs and allow_http.
      constexpr std::array<std::uint8_t, 2> kBothAbsent{0, 0};
      hash.add(kBothAbsent.data(), kBothAbsent.size());
    } else {
      hash_optional_text(hash, *kind);
      hash_optional_text(hash, *mime);
    }
    return {};
  }

  Result<void> add_url(const database::Statement& rows) {
    auto url = mapped(database::ColumnReader<std::optional<std::string>>::read(rows, 5));
    if (!url) return std::unexpected(url.error());
    // A null url is what the LEFT JOIN gives for a channel without URLs; urls then stays 0 and
    // finish refuses the channel.
    if (!*url) return {};
    auto ordinal = mapped(database::ColumnReader<std::optional<std::int64_t>>::read(rows, 4));
    if (!ordinal) return std::unexpected(ordinal.error());
    // Ordinals must run 0, 1, 2 without gaps: with ordinals 0 and 2, the second row fails because
    // urls is 1. A null ordinal never equals the count, so it fails too.
    if (current_->urls >= kEndpointUrlsPerChannel || *ordinal != current_->urls || (*url)->empty() ||
        (*url)->size() > kUrlBytes) {
      return fail("catalog-endpoint-invalid");
    }
    // This sum covers all channels of the keyer, unlike the per-channel URL count.
    url_bytes_ += static_cast<std::int64_t>((*url)->size());
    if (url_bytes_ > kEndpointUrlByteLimit) return fail("catalog-endpoint-limit");
    hash_optional_text(current_->hash, **url);
    ++current_->urls;
    return {};
  }

  Result<void> finish(bool& changed) {
    if (!current_) return {};
    if (current_->urls == 0) return fail("catalog-endpoint-invalid");
    const auto key = current_->hash.finish();
    auto written = mapped(database::run_prepared(
        upsert_, {std::string_view(current_->id), database::Blob{{key.begin(), key.end()}}}));
    if (!written) return written;
    // The change count belongs to the latest write on the connection, so it must be read before
    // another statement writes.
    changed = changed || c_.changes() != 0;
    // Clearing the channel makes a second finish a no-op, which lets both row and key call it
    // freely.
    current_.reset();
    return {};
  }

  Connection& c_;
  database::Statement upsert_;
  std::optional<database::Statement> one_;
  std::optional<ChannelKey> current_;
  std::int64_t channels_ = 0;
  std::int64_t url_bytes_ = 0;
};

Result<std::int64_t> execute(Connection& c, std::string_view sql, const std::vector<Param>& params = {}) {
  return mapped(database::execute_with_params(c, sql, params));
}

}  // namespace

// The set holds views into ids, so no text is copied. An empty list is valid; a, b, a is not,
// because the second a fails to insert.
bool valid_projection_scope(std::span<const std::string> ids) {
  if (ids.size() > kCompactScopeIds) return false;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kIdBytes || !seen.insert(id).second) return false;
  }
  return true;
}

// The presence byte keeps null apart from empty text, and the length keeps neighbouring fields
// apart: without it, "ab" then "c" would hash like "a" then "bc".
void hash_optional_text(Sha256& hash, std::optional<std::string_view> text) {
  const std::uint8_t present = text ? 1 : 0;
  hash.add(&present, 1);
  if (!text) return;
  std::array<std::uint8_t, 8> length{};
  const auto size = static_cast<std::uint64_t>(text->size());
  // Most significant byte first, whatever the machine's byte order: a size of 300 ends in the
  // bytes 1 and 44.
  for (std::size_t i = 0; i < length.size(); ++i) length[i] = static_cast<std::uint8_t>(size >> (8 * (7 - i)));
  hash.add(length.data(), length.size());
  hash.add(*text);
}

Result<void> create_endpoint_projection_table(Connection& c) {
  if (auto made = mapped(c.execute_batch(database::schema::kEndpointProjectionVersion12)); !made) return made;
  // The table must exist before it can be filled. Whether any key changed is ignored here, so the
  // revision call below is made either way.
  if (auto rebuilt = rebuild_endpoint_projection(c); !rebuilt) return std::unexpected(rebuilt.error());
  return bump_catalog_view_revision(c, true);
}

Result<bool> endpoint_projection_exists(Connection& c) {
  return mapped(database::table_exists(c, "catalog_endpoint_projection_v1"));
}

Result<bool> rebuild_endpoint_projection(Connection& c) {
  // The keyer visits only rows of channel, so keys left behind by deleted channels have to be
  // removed separately.
  auto removed = execute(c, "DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id NOT IN(SELECT id FROM channel)");
  if (!removed) return std::unexpected(removed.error());
  auto keyer = EndpointKeyer::open(c);
  if (!keyer) return std::unexpected(keyer.error());
  auto changed = keyer->key(std::nullopt);
  if (!changed) return changed;
  return *removed > 0 || *changed;
}

Result<bool> update_endpoint_projection(Connection& c, std::span<const std::string> ids) {
  // With a single scope the count below is 0 or 1, which gives the yes or no answer.
  const std::span<const std::string> scopes[] = {ids};
  auto changed = update_endpoint_projection_scopes(c, scopes);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Result<std::size_t> update_endpoint_projection_scopes(Connection& c,
                                                      std::span<const std::span<const std::string>> scopes) {
  // Every scope is checked before the first write, so an invalid one leaves the table as it was.
  for (const auto ids : scopes) {
    if (!valid_projection_scope(ids)) return fail("catalog-endpoint-invalid-scope");
  }
  auto keyer = EndpointKeyer::open(c);
  if (!keyer) return std::unexpected(keyer.error());
  auto remove = mapped(c.prepare(
      "DELETE FROM catalog_endpoint_projection_v1 WHERE channel_id=?1 AND NOT "
      "EXISTS(SELECT 1 FROM channel WHERE id=?1)"));
  if (!remove) return std::unexpected(remove.error());
  // Shared by all scopes: an id named twice is keyed once and counts for the first scope that
  // names it. For scopes {a, b} and {b} where only b changed, the answer is 1. The views point
  // into the caller's ids.
  std::set<std::string_view> keyed;
  std::size_t changed_scopes = 0;
  for (const auto ids : scopes) {
    bool changed = false;
    for (const auto& id : ids) {
      if (!keyed.insert(id).second) continue;
      if (auto removed = mapped(database::run_prepared(*remove, {std::string_view(id)})); !removed) {
        return std::unexpected(removed.error());
      }
      // Read before the keyer runs, since its upsert would replace the count. For a deleted
      // channel the keyer finds no rows and answers false, so this flag alone reports the change.
      const bool removed = c.changes() > 0;
      auto key = keyer->key(id);
      if (!key) return std::unexpected(key.error());
      changed = changed || removed || *key;
    }
    if (changed) ++changed_scopes;
  }
  return changed_scopes;
}

const std::string& endpoint_members_cte() {
  static const std::string sql = [] {
    const std::string favorite = "EXISTS(SELECT 1 FROM favorite f WHERE f.id=c.id)";
    const std::string override_category = "(SELECT o.category FROM channel_category_override o WHERE o.channel_id=c.id)";
    const std::string guide_source =
        "(SELECT m.guide_source_id FROM guide_mapping m WHERE m.app_channel_id=c.id AND m.catalog_source_id=c.source_id)";
    const std::string guide_channel =
        "(SELECT m.xmltv_channel_id FROM guide_mapping m WHERE m.app_channel_id=c.id AND "
        "m.catalog_source_id=c.source_id)";
    // Channels share a group only if key, favorite state, custom category and guide mapping all
    // match; nulls fall together in PARTITION BY. Removed channels are filtered out before
    // numbering, so if ordinals 3 and 7 share a group and 3 is removed, 7 takes position 1.
    return "WITH endpoint_members AS MATERIALIZED(SELECT e.channel_id,e.endpoint_key,c.ordinal," + favorite +
           " AS preferred," + override_category + " AS custom_category," + guide_source + " AS guide_source," +
           guide_channel + " AS guide_channel,ROW_NUMBER() OVER(PARTITION BY e.endpoint_key," + favorite + "," +
           override_category + "," + guide_source + "," + guide_channel +
           " ORDER BY c.ordinal,c.id) AS position FROM catalog_endpoint_projection_v1 e JOIN channel c ON "
           "c.id=e.channel_id WHERE NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id)) ";
  }();
  return sql;
}

Result<std::optional<std::string>> group_representative_of(Connection& c, std::string_view channel_id) {
  if (channel_id.empty() || channel_id.size() > kIdBytes) return fail("catalog-endpoint-invalid-scope");
  // Only the channels of its endpoint key are numbered: every group the key splits into is whole
  // among them, so the first member is the one the whole catalog's numbering names, at the cost of
  // the key's channels instead of the catalog's.
  static const std::string sql =
      endpoint_members_sql(
          "e.endpoint_key=(SELECT k.endpoint_key FROM catalog_endpoint_projection_v1 k WHERE k.channel_id=?1)") +
      " SELECT em.channel_id FROM endpoint_members am JOIN endpoint_members em ON " + std::string(kEndpointGroupJoin) +
      " WHERE am.channel_id=?1 AND em.position=1";
  auto found = database::query_value<std::string>(c, sql, {channel_id});
  // No row is an ordinary answer here, not an error. It has to be tested before mapped, while the
  // error still carries its SQLite kind.
  if (!found && found.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<std::string>{};
  auto id = mapped(std::move(found));
  if (!id) return std::unexpected(id.error());
  return std::optional<std::string>(std::move(*id));
}

}  // namespace zorvex::catalog
