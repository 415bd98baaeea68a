/*
 * Keeps one projection row per channel, holding its search texts and sort keys, plus n-gram rows
 * under the same rowid, in step with the channel table. A rebuild or a scoped update reads source
 * rows, and ProjectionWriter skips those whose stamp still matches and writes the others, queueing
 * their n-grams until a flush. Endpoint keys follow, then the view revision if keys moved, then
 * the group states, and the query version is stored last. Only the two start-up refreshes open a
 * transaction here; the other writers leave a failed call's partial writes for their caller to
 * roll back.
 */
#include "catalog/catalog_projection.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_group_state.h"
#include "catalog/channel_search.h"
#include "catalog/embedded_documents.h"
#include "catalog/geography_labels.h"
#include "catalog/text_folding.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {

using database::Connection;
using database::Param;
using database::SqlResult;

namespace {

// Fallback code handed to the storage error mapping, for database failures that have no more
// specific code.
constexpr const char* kDatabaseFailed = "catalog-query-database-failed";
// Length of a SHA-256 digest; a stored stamp of another length counts as no stamp.
constexpr std::size_t kStampBytes = 32;

template <class T>
Result<T> mapped(SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kDatabaseFailed);
}

// A statement's outcome without its count of changed rows.
Result<void> executed(Connection& c, std::string_view sql, const std::vector<Param>& params) {
  auto changed = mapped(database::execute_with_params(c, sql, params));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// Writes the high half of each byte first, so 0x0A becomes "0a" and the 32 bytes of a digest
// become 64 digits.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

// Hashes the label documents and two policy tags into one text. It is part of each row's stamp, so
// a change to any of them makes the stored stamps differ and the next rebuild rewrites the rows.
std::string compute_query_version() {
  // The label tables come first: a defect in the documents stops the program here, as it would
  // on any other first use.
  (void)geography_label_tables();
  Sha256 hash;
  // A zero byte between the parts keeps their borders in the hash: without it, "ab" then "c" would
  // hash the same as "a" then "bc".
  constexpr std::uint8_t kZero = 0;
  hash.add(country_label_document_text());
  hash.add(&kZero, 1);
  hash.add(subdivision_label_document_text());
  hash.add(&kZero, 1);
  // Stamps cover a row's inputs, not the way its texts and keys are made from them. A change to
  // that derivation reaches rows already stored only if something hashed here changes as well.
  hash.add("original-category-v2");
  hash.add(&kZero, 1);
  hash.add(kEndpointPolicyTag);
  const auto digest = hash.finish();
  return "v1-" + hex(digest);
}

// --- The projection source select and its rows.

constexpr std::string_view kSourceHead = "SELECT c.id,c.source_id,c.provider_id,c.name,";
// The effective category expression goes between head and tail as column 4, so the tail starts at
// column 5. read_projection_source_row reads by these positions, and a column added or moved here
// must be moved there too. The LEFT JOIN keeps channels that have no projection row yet, with NULL
// for rowid and stamp.
constexpr std::string_view kSourceTail =
    ",c.ordinal,c.country,c.region,c.state,p.rowid,p.stamp,c.category FROM channel c LEFT JOIN catalog_projection p "
    "ON p.channel_id=c.id ";

Result<ProjectionSourceRow> read_projection_source_row(const database::Statement& s) {
  using database::ColumnReader;
  ProjectionSourceRow row;
  std::optional<database::SqliteFailure> failure;
  // Keeps the first failure and lets the remaining reads run, so the failure is checked once after
  // the last column; the half-filled row is then dropped.
  auto take = [&failure]<class T>(SqlResult<T> value, T& out) {
    if (value) {
      out = std::move(*value);
    } else if (!failure) {
      failure = value.error();
    }
  };
  take(s.column_text(0), row.channel_id);
  take(s.column_text(1), row.source_id);
  take(ColumnReader<std::optional<std::string>>::read(s, 2), row.provider_id);
  take(s.column_text(3), row.name);
  take(s.column_text(4), row.effective_category);
  take(s.column_int(5), row.ordinal);
  take(ColumnReader<std::optional<std::string>>::read(s, 6), row.country);
  take(ColumnReader<std::optional<std::string>>::read(s, 7), row.region);
  take(ColumnReader<std::optional<std::string>>::read(s, 8), row.state);
  take(ColumnReader<std::optional<std::int64_t>>::read(s, 9), row.projection_rowid);
  database::Value stamp;
  take(s.column_value(10), stamp);
  take(s.column_text(11), row.category);
  if (failure) return std::unexpected(database::map_storage_error(*failure, kDatabaseFailed));
  // The stamp is NULL for a channel without a projection row. Anything but a blob leaves row.stamp
  // empty, which makes write() treat the row as changed.
  if (auto* blob = std::get_if<database::Blob>(&stamp)) row.stamp = std::move(blob->bytes);
  return row;
}

// Every row of a prepared source select.
Result<std::vector<ProjectionSourceRow>> read_source_rows(database::Statement& select) {
  std::vector<ProjectionSourceRow> rows;
  // The statement is reset after its last row so that update_catalog_projection_scopes can bind
  // the next id to the same statement.
  while (true) {
    auto more = mapped(select.step());
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = read_projection_source_row(select);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  (void)select.reset();
  return rows;
}

// --- Texts, keys and stamp of one row.

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// Digest of everything write() derives a row from, with the query version standing for the label
// tables. The JSON form keeps neighbouring fields apart and tells a missing value (null) from an
// empty text (""). A new input to write() has to be added here, or a change in it alone would
// leave the old row in place.
std::vector<std::uint8_t> projection_stamp(const ProjectionSourceRow& row) {
  auto optional_value = [](const std::optional<std::string>& text) -> boost::json::value {
    return text ? boost::json::value(*text) : boost::json::value(nullptr);
  };
  const boost::json::array inputs{current_query_version(), row.channel_id,        row.source_id,
                                  optional_value(row.provider_id), row.name,     row.effective_category,
                                  row.category,           row.ordinal,           optional_value(row.country),
                                  optional_value(row.region),      optional_value(row.state)};
  const auto digest = sha256(boost::json::serialize(inputs));
  return {digest.begin(), digest.end()};
}

// Encodes a text so that comparing bytes compares its UTF-16 units, with a shorter text before its
// extensions. Each unit is 01 and its two bytes, and 00 ends the text: "A" gives 01 00 41 00 and
// "AB" gives 01 00 41 01 00 42 00, so "A" is smaller at the fourth byte. The marker also keeps a
// zero unit (01 00 00) distinct from the end.
void append_sort_key_text(std::vector<std::uint8_t>& key, std::string_view text) {
  const auto units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  for (std::int32_t i = 0; i < units.length(); ++i) {
    const auto unit = static_cast<std::uint16_t>(units.charAt(i));
    key.push_back(0x01);
    key.push_back(static_cast<std::uint8_t>(unit >> 8));
    key.push_back(static_cast<std::uint8_t>(unit & 0xFF));
  }
  key.push_back(0x00);
}

// With the high byte first, blobs compare like the numbers: 255 ends in 00 FF and 256 in 01 00.
// This holds only for values from 0 up, because -1 would become eight FF bytes and sort last;
// write() refuses negative ordinals for that reason.
std::vector<std::uint8_t> big_endian(std::int64_t value) {
  std::vector<std::uint8_t> bytes(8);
  const auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (7 - i)));
  return bytes;
}

// The prepared statements of one rebuild or update, reused for every row. The n-gram rows are
// written in chunks, in rowid order, after their projection rows: FTS5 flushes its pending index
// to a new segment whenever another statement opens a savepoint (the upsert's RETURNING does)
// and whenever rowids stop ascending, so writing them row by row between upserts left one
// segment per channel and most of an apply's time went to merging them.
class ProjectionWriter {
 public:
  // Prepares all three statements up front, so the projection and n-gram tables must exist before
  // a writer is opened.
  static Result<ProjectionWriter> open(Connection& c) {
    auto upsert = mapped(c.prepare(
        "INSERT INTO catalog_projection(rowid,channel_id,search_text,alias_text,provider_key,category_key,source_key,"
        "name_key,geography_key,stamp) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(channel_id) DO UPDATE SET "
        "search_text=excluded.search_text,alias_text=excluded.alias_text,provider_key=excluded.provider_key,"
        "category_key=excluded.category_key,source_key=excluded.source_key,name_key=excluded.name_key,"
        "geography_key=excluded.geography_key,stamp=excluded.stamp RETURNING rowid"));
    if (!upsert) return std::unexpected(upsert.error());
    auto trigram = mapped(c.prepare("INSERT INTO catalog_trigram(rowid,text) VALUES(?1,?2)"));
    if (!trigram) return std::unexpected(trigram.error());
    auto shortgram = mapped(c.prepare("INSERT INTO catalog_shortgram(rowid,text) VALUES(?1,?2)"));
    if (!shortgram) return std::unexpected(shortgram.error());
    return ProjectionWriter(c, std::move(*upsert), std::move(*trigram), std::move(*shortgram));
  }

  // Derives and upserts one projection row, then queues its n-gram text under the rowid the upsert
  // returned. The n-gram tables lag behind the projection until flush() runs.
  Result<void> write(const ProjectionSourceRow& row) {
    auto stamp = projection_stamp(row);
    // Same inputs and same query version give the same texts and keys, so neither the row nor its
    // n-grams need writing. This is what keeps a rebuild over mostly unchanged channels cheap.
    if (row.projection_rowid && row.stamp && row.stamp->size() == kStampBytes && *row.stamp == stamp) return {};
    const std::string name = nfkc_normalize(row.name);
    const std::string category_key = nfkc_normalize(row.effective_category);
    // Holds both the channel's own category and the effective one, so a channel with an override
    // can be found under either name. Without an override the same category simply appears twice.
    const std::string search_text = name + ' ' + nfkc_normalize(row.category) + ' ' + category_key + ' ' +
                                    provider_network_word(view_of(row.provider_id)) + ' ' +
                                    geography_search_text(view_of(row.country), view_of(row.region), view_of(row.state));
    const std::string alias_text = category_alias_text(row.effective_category);
    if (row.ordinal < 0) return fail("catalog-query-invalid-ordinal");
    const std::string provider_key = row.provider_id ? nfkc_normalize(*row.provider_id) : std::string();
    auto name_key = catalog_sort_key(SortKeyKind::Name, row.name, row.source_id, row.channel_id);
    auto geography_key = catalog_sort_key(SortKeyKind::Geography, row.name, row.source_id, row.channel_id,
                                          view_of(row.country), view_of(row.region), view_of(row.state));
    // A known row keeps its rowid, which its n-gram rows share; NULL lets SQLite choose one for a
    // new row.
    const Param rowid = row.projection_rowid ? Param(*row.projection_rowid) : Param(nullptr);
    auto upserted = upsert_row({rowid, std::string_view(row.channel_id), std::string_view(search_text),
                                std::string_view(alias_text), std::string_view(provider_key),
                                std::string_view(category_key), database::Blob{big_endian(row.ordinal)},
                                database::Blob{std::move(name_key)}, database::Blob{std::move(geography_key)},
                                database::Blob{std::move(stamp)}});
    if (!upserted) return std::unexpected(upserted.error());
    // The newline separates the two texts, so the last character of one and the first of the other
    // do not form a pair. The flag records whether the row existed before this write, which
    // decides whether flush() has old n-grams to delete.
    pending_.push_back({*upserted, row.projection_rowid.has_value(), search_text + '\n' + alias_text});
    if (pending_.size() < kNgramChunk) return {};
    return flush();
  }

  // Writes the n-gram rows still pending; call once after the last row.
  Result<void> flush() {
    // Ascending rowids for the inserts below. All deletions come before the first insert for the
    // same reason: alternating them would break the ascending run that the chunking is meant to
    // give FTS5.
    std::ranges::sort(pending_, {}, &PendingNgrams::rowid);
    for (const auto& entry : pending_) {
      if (!entry.replaces) continue;
      if (auto removed = delete_ngrams(c_, entry.rowid); !removed) return removed;
    }
    for (const auto& entry : pending_) {
      if (auto inserted = mapped(database::run_prepared(trigram_, {entry.rowid, std::string_view(entry.trigram_text)}));
          !inserted) {
        return inserted;
      }
      // Built from the same text as the trigram row, so both indexes cover the same characters of
      // a channel.
      const std::string shortgrams = shortgram_text(entry.trigram_text);
      if (auto inserted = mapped(database::run_prepared(shortgram_, {entry.rowid, std::string_view(shortgrams)}));
          !inserted) {
        return inserted;
      }
    }
    pending_.clear();
    return {};
  }

  // Static because delete_projection_row needs it without a writer. A rowid with no n-gram rows is
  // not an error: the deletes then change nothing.
  static Result<void> delete_ngrams(Connection& c, std::int64_t rowid) {
    for (const char* sql :
         {"DELETE FROM catalog_trigram WHERE rowid=?1", "DELETE FROM catalog_shortgram WHERE rowid=?1"}) {
      if (auto removed = executed(c, sql, {rowid}); !removed) return removed;
    }
    return {};
  }

 private:
  // Bounds the texts held between flushes.
  static constexpr std::size_t kNgramChunk = 2048;

  // The work one write() leaves for the next flush. The short n-grams are derived only at flush
  // time, so a single text per channel is held meanwhile.
  struct PendingNgrams {
    std::int64_t rowid = 0;
    bool replaces = false;  // the rowid had n-gram rows before
    std::string trigram_text;
  };

  ProjectionWriter(Connection& c, database::Statement upsert, database::Statement trigram,
                   database::Statement shortgram)
      : c_(c), upsert_(std::move(upsert)), trigram_(std::move(trigram)), shortgram_(std::move(shortgram)) {}

  // The upsert answers the row's rowid (RETURNING), kept from now on.
  Result<std::int64_t> upsert_row(const std::vector<Param>& params) {
    if (auto bound = mapped(upsert_.bind_all(params)); !bound) return std::unexpected(bound.error());
    // One step is enough: SQLite makes all the changes of a statement with RETURNING before it
    // hands out the first row. The reset afterwards readies the statement for the next channel, on
    // failure too.
    auto returned = mapped(upsert_.step());
    Result<std::int64_t> rowid = returned ? mapped(upsert_.column_int(0)) : std::unexpected(returned.error());
    if (returned && !*returned) rowid = fail(kDatabaseFailed, "upsert returned no rowid");
    (void)upsert_.reset();
    return rowid;
  }

  // Borrowed, so the connection has to outlive the writer and its prepared statements.
  Connection& c_;
  database::Statement upsert_;
  database::Statement trigram_;
  database::Statement shortgram_;
  std::vector<PendingNgrams> pending_;
};

// Removes the n-grams along with the row. They are tied to the channel only by rowid, and a later
// channel given the same rowid would otherwise be found by the old one's text.
Result<void> delete_projection_row(Connection& c, std::int64_t rowid) {
  if (auto removed = ProjectionWriter::delete_ngrams(c, rowid); !removed) return removed;
  return executed(c, "DELETE FROM catalog_projection WHERE rowid=?1", {rowid});
}

// Collects all rowids before returning, so a caller can delete the rows without changing the table
// under a running select.
Result<std::vector<std::int64_t>> read_rowids(Connection& c, std::string_view sql) {
  auto select = mapped(c.prepare(sql));
  if (!select) return std::unexpected(select.error());
  std::vector<std::int64_t> rowids;
  while (true) {
    auto more = mapped(select->step());
    if (!more) return std::unexpected(more.error());
    if (!*more) return rowids;
    auto rowid = mapped(select->column_int(0));
    if (!rowid) return std::unexpected(rowid.error());
    rowids.push_back(*rowid);
  }
}

// Keys the endpoints in the same call when their table exists, and raises the view revision when
// a key moved: endpoint groups are visible in every list.
// The keying answers how many times the revision rises (once for each scope whose keys moved).
template <class Keying>
Result<void> follow_endpoints(Connection& c, Keying keying) {
  // Without the endpoint table there are no keys to move and no group states to fill, so the
  // projection stands alone and the call succeeds.
  auto exists = endpoint_projection_exists(c);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  auto changed = keying();
  if (!changed) return std::unexpected(changed.error());
  for (std::size_t raised = 0; raised < static_cast<std::size_t>(*changed); ++raised) {
    if (auto bumped = bump_catalog_view_revision(c, true); !bumped) return bumped;
  }
  // Has to come after the keying, since the states are read from the endpoint keys and the changes
  // just made may have set some back to unknown. It runs even when no key moved, because the
  // projection rows themselves may have changed.
  return refresh_group_state(c);
}

// Start-up: a database written before the group states existed, or under another rule, gets
// them in a transaction of its own.
Result<void> refresh_stale_group_state(Connection& c) {
  auto keyed = endpoint_projection_exists(c);
  if (!keyed) return std::unexpected(keyed.error());
  if (!*keyed) return {};
  // Checked before the transaction begins, so a start-up with current states takes no write lock.
  auto current = group_state_current(c);
  if (!current) return std::unexpected(current.error());
  if (*current) return {};
  auto transaction = database::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(database::map_storage_error(transaction.error(), kDatabaseFailed));
  if (auto refreshed = refresh_group_state(c); !refreshed) return refreshed;
  return mapped(transaction->commit());
}

// The final flush writes the last, partly filled chunk; without it up to 2047 channels would keep
// missing or outdated n-grams.
Result<void> write_rows(Connection& c, const std::vector<ProjectionSourceRow>& rows) {
  auto writer = ProjectionWriter::open(c);
  if (!writer) return std::unexpected(writer.error());
  for (const auto& row : rows) {
    if (auto written = writer->write(row); !written) return written;
  }
  return writer->flush();
}

// The tail is a WHERE or ORDER BY clause that may use c for the channel and p for its projection
// row. The expression is looked up at each call because it depends on which tables the database
// has.
Result<database::Statement> prepare_source_select(Connection& c, std::string_view tail) {
  auto effective = effective_category_expression(c);
  if (!effective) return std::unexpected(effective.error());
  return mapped(c.prepare(std::string(kSourceHead) + *effective + std::string(kSourceTail) + std::string(tail)));
}

// The projection rowid of a channel id, or none.
Result<std::optional<std::int64_t>> projection_rowid_of(database::Statement& lookup, std::string_view id) {
  if (auto bound = mapped(lookup.bind_all({id})); !bound) return std::unexpected(bound.error());
  auto found = mapped(lookup.step());
  Result<std::optional<std::int64_t>> rowid = std::optional<std::int64_t>();
  // The outcome is kept in a variable rather than returned at once, so that the shared lookup is
  // reset on every path after the step and can be bound to the next id.
  if (!found) {
    rowid = std::unexpected(found.error());
  } else if (*found) {
    auto value = mapped(lookup.column_int(0));
    rowid = value ? Result<std::optional<std::int64_t>>(*value) : std::unexpected(value.error());
  }
  (void)lookup.reset();
  return rowid;
}

}  // namespace

// Computed on first use and kept for the life of the process, so the returned reference and views
// of it stay valid.
const std::string& current_query_version() {
  static const std::string version = compute_query_version();
  return version;
}

// Answers the SQL for a channel's category, to be used where the channel table is named c. With
// the override table it is the override, or the channel's own category when there is none. Without
// the table, a schema version of 9 gives plain c.category, while 10 or above is an error, because
// the table belongs to those versions.
Result<std::string> effective_category_expression(Connection& c) {
  auto found = mapped(database::query_row<bool, std::int64_t>(
      c,
      "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type='table' AND name='channel_category_override'),"
      "(SELECT user_version FROM pragma_user_version)"));
  if (!found) return std::unexpected(found.error());
  const auto [table, version] = *found;
  if (table) return std::string("COALESCE((SELECT o.category FROM channel_category_override o WHERE o.channel_id=c.id),c.category)");
  if (version < 10) return std::string("c.category");
  return fail(kDatabaseFailed, "channel_category_override missing");
}

// The new tables hold no rows, so the rebuild finds no stamps and writes every channel.
Result<void> create_catalog_projection_tables(Connection& c) {
  if (auto made = mapped(c.execute_batch(database::schema::kCatalogProjectionVersion9)); !made) return made;
  return rebuild_catalog_projection(c);
}

// A full rebuild writes every projection row and the whole n-gram index in one transaction:
// with the connection's usual page cache the dirty pages spill to the log and are read back
// many times over. The rebuild runs with a larger cache and puts the usual one back after.
class RebuildPageCache {
 public:
  explicit RebuildPageCache(Connection& c) : c_(c) {
    auto current = database::query_value<std::int64_t>(c, "PRAGMA cache_size");
    // A negative cache_size counts KiB, so this is 128 MiB. The old value is remembered only when
    // both statements worked; otherwise the rebuild runs with the cache as it is and the
    // destructor restores nothing.
    if (current && c.execute_batch("PRAGMA cache_size=-131072")) previous_ = *current;
  }
  RebuildPageCache(const RebuildPageCache&) = delete;
  RebuildPageCache& operator=(const RebuildPageCache&) = delete;
  ~RebuildPageCache() {
    if (previous_) (void)c_.execute_batch("PRAGMA cache_size=" + std::to_string(*previous_));
  }

 private:
  Connection& c_;
  std::optional<std::int64_t> previous_;
};

// Brings the whole projection in line with the channel table: rows of vanished channels go first,
// then the changed rows are written, then the endpoint keys. Rows with a matching stamp are left
// alone, so a repeated call mostly reads. New rows are written in ordinal order.
Result<void> rebuild_catalog_projection(Connection& c) {
  const RebuildPageCache cache(c);
  auto vanished = read_rowids(
      c, "SELECT p.rowid FROM catalog_projection p WHERE NOT EXISTS(SELECT 1 FROM channel c WHERE c.id=p.channel_id)");
  if (!vanished) return std::unexpected(vanished.error());
  for (auto rowid : *vanished) {
    if (auto removed = delete_projection_row(c, rowid); !removed) return removed;
  }
  // Read in full before writing: the select joins the table being written.
  auto select = prepare_source_select(c, "ORDER BY c.ordinal");
  if (!select) return std::unexpected(select.error());
  auto rows = read_source_rows(*select);
  if (!rows) return std::unexpected(rows.error());
  if (auto written = write_rows(c, *rows); !written) return written;
  const auto keying = [&]() -> Result<std::size_t> {
    auto changed = rebuild_endpoint_projection(c);
    if (!changed) return std::unexpected(changed.error());
    // The endpoint rebuild only tells whether anything moved, so it raises the view revision at
    // most once.
    return *changed ? 1 : 0;
  };
  if (auto keyed = follow_endpoints(c, keying); !keyed) return keyed;
  // Stored last, so the new version is recorded only after every step before it has succeeded.
  return store_current_query_version(c);
}

Result<void> update_catalog_projection(Connection& c, std::span<const std::string> ids) {
  const std::span<const std::string> scopes[] = {ids};
  return update_catalog_projection_scopes(c, scopes);
}

// Applies several id lists in one call, with the row order and revision steps of applying them in
// turn. An id whose channel is gone loses its projection row; one with neither channel nor row is
// passed over.
Result<void> update_catalog_projection_scopes(Connection& c, std::span<const std::span<const std::string>> scopes) {
  // All scopes are checked before the first write, so an invalid one leaves the database
  // untouched.
  for (const auto ids : scopes) {
    if (!valid_projection_scope(ids)) return fail("catalog-projection-invalid-scope");
  }
  auto current = mapped(catalog_projection_current(c));
  if (!current) return std::unexpected(current.error());
  // Rows made under another query version cannot be mended by id, so the whole catalog is rebuilt
  // and the ids play no further part.
  if (!*current) return rebuild_catalog_projection(c);
  // Both statements are prepared once for all the ids.
  auto select = prepare_source_select(c, "WHERE c.id=?1");
  if (!select) return std::unexpected(select.error());
  auto lookup = mapped(c.prepare("SELECT rowid FROM catalog_projection WHERE channel_id=?1"));
  if (!lookup) return std::unexpected(lookup.error());
  auto writer = ProjectionWriter::open(c);
  if (!writer) return std::unexpected(writer.error());
  // An id of an earlier scope is already written: its stamp would match.
  std::set<std::string_view> taken;
  for (const auto ids : scopes) {
    // Each scope's vanished rows go and its rows are written in ordinal order after the earlier
    // scopes' writes, so that new rows get the rowids the scopes one by one would give them.
    std::vector<ProjectionSourceRow> rows;
    std::vector<std::int64_t> vanished;
    for (const auto& id : ids) {
      // With the scopes {a,b} and {b,c}, b is read and written with the first and skipped in the
      // second. The set holds views into the caller's ids, which therefore have to stay unchanged
      // during the call.
      if (!taken.insert(id).second) continue;
      if (auto bound = mapped(select->bind_all({std::string_view(id)})); !bound) return std::unexpected(bound.error());
      auto found = read_source_rows(*select);
      if (!found) return std::unexpected(found.error());
      if (!found->empty()) {
        rows.push_back(std::move(found->front()));
        continue;
      }
      auto rowid = projection_rowid_of(*lookup, id);
      if (!rowid) return std::unexpected(rowid.error());
      if (*rowid) vanished.push_back(**rowid);
    }
    for (auto rowid : vanished) {
      if (auto removed = delete_projection_row(c, rowid); !removed) return removed;
    }
    // Stable, so channels with equal ordinals keep the order of the ids in their scope.
    std::ranges::stable_sort(rows, {}, &ProjectionSourceRow::ordinal);
    for (const auto& row : rows) {
      if (auto written = writer->write(row); !written) return written;
    }
  }
  if (auto flushed = writer->flush(); !flushed) return flushed;
  // The endpoint keying gets the full scopes, repeated ids included, because it counts a revision
  // step for each scope whose keys moved.
  if (auto keyed = follow_endpoints(c, [&] { return update_endpoint_projection_scopes(c, scopes); }); !keyed) {
    return keyed;
  }
  return store_current_query_version(c);
}

Result<void> bump_catalog_view_revision(Connection& c, bool changed) {
  if (!changed) return {};
  // The condition stops at the largest 64-bit integer, where SQLite would otherwise turn the sum
  // into a floating-point number. The update then changes no row, which is reported as exhaustion
  // below; the step up to the maximum itself still succeeds.
  auto bumped = mapped(database::execute_with_params(
      c, "UPDATE catalog_projection_meta SET view_revision=view_revision+1 WHERE singleton=1 AND "
         "view_revision<9223372036854775807",
      {}));
  if (!bumped) return std::unexpected(bumped.error());
  if (*bumped != 1) return fail("catalog-view-revision-exhausted");
  return {};
}

SqlResult<bool> catalog_projection_current(Connection& c) {
  return database::query_value<bool>(c, "SELECT query_version=?1 FROM catalog_projection_meta WHERE singleton=1",
                                     {std::string_view(current_query_version())});
}

Result<void> store_current_query_version(Connection& c) {
  // IS NOT also matches a NULL version, which <> would not, and leaves the row unwritten when the
  // version is already right.
  return executed(c, "UPDATE catalog_projection_meta SET query_version=?1 WHERE singleton=1 AND query_version IS NOT ?1",
                  {std::string_view(current_query_version())});
}

// Reads all values in one statement, so they belong to the same state of the database. The stored
// query version is handed out only when it differs from this program's; an empty
// stale_query_version thus means the projection is current.
Result<ProjectionSnapshot> read_projection_snapshot(Connection& c) {
  auto read = mapped(database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string>(
      c,
      "SELECT m.revision,m.catalog_revision,p.view_revision,(SELECT user_version FROM pragma_user_version),"
      "p.query_version FROM metadata m CROSS JOIN catalog_projection_meta p WHERE m.singleton=1 AND p.singleton=1"));
  if (!read) return std::unexpected(read.error());
  auto& [revision, catalog_revision, view_revision, user_version, stored] = *read;
  if (revision < 0 || catalog_revision < 0 || view_revision < 0) return fail("storage-revision-invalid");
  ProjectionSnapshot snapshot{revision, catalog_revision, view_revision, user_version, std::nullopt};
  if (stored != current_query_version()) snapshot.stale_query_version = std::move(stored);
  return snapshot;
}

// Start-up check that rebuilds a projection made under another query version. A caller's snapshot
// is used only if it says the projection is stale; otherwise the state is read afresh, and a
// current projection needs at most its group states renewed.
Result<void> refresh_stale_projection(Connection& c, std::optional<ProjectionSnapshot> snapshot) {
  if (!snapshot || !snapshot->stale_query_version) {
    auto read = read_projection_snapshot(c);
    if (!read) return std::unexpected(read.error());
    if (!read->stale_query_version) return refresh_stale_group_state(c);
    snapshot = std::move(*read);
  }
  auto transaction = database::Transaction::begin(c, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(database::map_storage_error(transaction.error(), kDatabaseFailed));
  // Read again under the write lock: another connection may have written or rebuilt between the
  // first read and BEGIN IMMEDIATE. Any difference fails the call instead of rebuilding on an
  // outdated view.
  auto again = read_projection_snapshot(c);
  if (!again) return std::unexpected(again.error());
  if (*again != *snapshot) return fail("catalog-query-projection-stale");
  if (auto rebuilt = rebuild_catalog_projection(c); !rebuilt) return rebuilt;
  auto view = mapped(database::query_value<std::int64_t>(
      c, "SELECT view_revision FROM catalog_projection_meta WHERE singleton=1"));
  if (!view) return std::unexpected(view.error());
  // Makes the view revision rise at least once for a rebuild. If it was 7 and the endpoint keys
  // already took it to 8, nothing is added; if it is still 7, it becomes 8 here.
  if (auto bumped = bump_catalog_view_revision(c, *view == snapshot->view_revision); !bumped) return bumped;
  return mapped(transaction->commit());
}

// Builds a key whose byte order is the list order: geography first when asked for, then the folded
// name, the exact name, the source and the channel id. The later parts settle ties, and the
// channel id at the end keeps keys of different channels apart. The geography arguments have no
// effect on a Name key.
std::vector<std::uint8_t> catalog_sort_key(SortKeyKind kind, std::string_view name, std::string_view source_id,
                                           std::string_view channel_id, std::optional<std::string_view> country,
                                           std::optional<std::string_view> region,
                                           std::optional<std::string_view> state) {
  std::vector<std::uint8_t> key;
  if (kind == SortKeyKind::Geography) {
    for (const auto& [label_kind, value] : {std::pair{std::string_view("country"), country},
                                            std::pair{std::string_view("region"), region},
                                            std::pair{std::string_view("state"), state}}) {
      // A present value starts with 00 and a missing one is a single 01, so channels without a
      // country follow all those with one, and likewise for region and state within it.
      if (!value) {
        key.push_back(0x01);
        continue;
      }
      key.push_back(0x00);
      append_sort_key_text(key, fold_for_sort(geography_label(label_kind, *value)));
      // The raw code after the folded label keeps two places apart when their labels fold to the
      // same text.
      append_sort_key_text(key, *value);
    }
  }
  append_sort_key_text(key, fold_for_sort(name));
  append_sort_key_text(key, name);
  append_sort_key_text(key, source_id);
  append_sort_key_text(key, channel_id);
  return key;
}

namespace {

// Six digits hold 24 bits, enough for the highest code point, 10FFFF. The fixed width lets two
// code points be joined without a separator.
void append_hex6(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 20; shift >= 0; shift -= 4) out.push_back(kDigits[(c >> shift) & 0xF]);
}

}  // namespace

// The letter "a" gives "u000061". shortgram_text spells its tokens inline, so a change of format
// has to be made in both places.
std::string shortgram_token(char32_t c) {
  std::string token = "u";
  append_hex6(token, c);
  return token;
}

// The pair "ab" gives "b000061000062"; the order of the two characters matters.
std::string shortgram_token(char32_t first, char32_t second) {
  std::string token = "b";
  append_hex6(token, first);
  append_hex6(token, second);
  return token;
}

// Lists each distinct character and each distinct adjacent pair of a text once, as tokens parted
// by spaces. For "aba" that is "b000061000062 b000062000061 u000061 u000062". An empty text gives
// an empty result, and a single character gives no pair.
std::string shortgram_text(std::string_view text) {
  std::vector<char32_t> singles;
  std::vector<std::uint64_t> pairs;
  const auto units = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Steps by code point, so a character stored as two UTF-16 units counts as one.
  for (std::int32_t i = 0; i < units.length(); i = units.moveIndex32(i, 1)) {
    const auto point = static_cast<char32_t>(units.char32At(i));
    // Packs the previous and the current code point into one number, previous in the high half.
    // This relies on singles still being in text order, so the sorting waits until the loop is
    // done.
    if (!singles.empty()) pairs.push_back(std::uint64_t{singles.back()} << 32 | point);
    singles.push_back(point);
  }
  // Tokens are compared as numbers, not as texts: fixed-width lower-case hex sorts as its value,
  // and every "b" token sorts before every "u" token.
  std::ranges::sort(singles);
  singles.erase(std::ranges::unique(singles).begin(), singles.end());
  std::ranges::sort(pairs);
  pairs.erase(std::ranges::unique(pairs).begin(), pairs.end());
  std::string joined;
  // A pair token is 13 characters and a single one 7, each with one more for the space.
  joined.reserve(pairs.size() * 14 + singles.size() * 8);
  for (const auto pair : pairs) {
    if (!joined.empty()) joined.push_back(' ');
    joined.push_back('b');
    append_hex6(joined, static_cast<char32_t>(pair >> 32));
    append_hex6(joined, static_cast<char32_t>(pair & 0xFFFFFFFF));
  }
  for (const auto single : singles) {
    if (!joined.empty()) joined.push_back(' ');
    joined.push_back('u');
    append_hex6(joined, single);
  }
  return joined;
}

}  // namespace zorvex::catalog
