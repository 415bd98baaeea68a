/*
 * Computes one SHA-256 digest over the archive tables of a database and can copy their rows to a
 * second database in the same pass. The walk takes the tables in the fixed order of
 * kArchiveDomainTables and feeds names, columns and rows ordered by primary key into one hash,
 * with running totals that stop it at the size limits. Validation runs in a fixed order: schema
 * fingerprint, then catalog measurements, then the walk. The walk can also run without the first
 * two steps, as a plain digest or as a copy. The digest is returned in hex; comparing it with an
 * expected value is left to the caller.
 */
#include "archives/archive_library_store/archive_library_domain.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "archives/archive_library_store/archive_bookmark_table.h"
#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "archives/archive_provider_catalog/provider_catalog_integrity.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "database/storage_timings.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using database::Statement;

// The bounds are inclusive. Rows and total bytes count across the whole walk, while the value and
// row limits start afresh for each value and row.
constexpr std::int64_t kRowLimit = 200'000;
constexpr std::int64_t kValueLimit = 1'048'576;
constexpr std::int64_t kRowBytesLimit = 1'048'576;
constexpr std::int64_t kTotalBytesLimit = 100'663'296;

std::unexpected<Error> limit(std::string context) { return fail("archive-library-limit", std::move(context)); }

// The length goes in as eight big-endian bytes, so "abc" feeds 00 00 00 00 00 00 00 03 61 62 63.
// The prefix keeps the neighbours "ab","c" apart from "a","bc", and the explicit byte order gives
// the same digest on every machine. Changing the framing changes every digest.
void update_length_prefixed(Sha256& hash, std::string_view bytes) {
  std::uint8_t length[8];
  const std::uint64_t size = bytes.size();
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  hash.add(length, sizeof length);
  hash.add(bytes);
}

// The tag keeps an integer apart from a REAL with the same bits. Integer -1 feeds 01 and eight FF
// bytes; REAL 1.0 feeds 02 3F F0 and six zero bytes.
void add_u64(Sha256& hash, std::uint8_t tag, std::uint64_t bits) {
  std::uint8_t bytes[9];
  bytes[0] = tag;
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  hash.add(bytes, sizeof bytes);
}

// Adds with the limit rule: an overflowing or passing sum is over the limit.
bool add_within(std::int64_t& sum, std::int64_t amount, std::int64_t bound) {
  // Comparing against the maximum less the amount avoids signed overflow, which holds only for an
  // amount that is not negative. When the bound is passed the sum has already been raised, so a
  // caller must stop rather than go on with it.
  if (sum > std::numeric_limits<std::int64_t>::max() - amount) return false;
  sum += amount;
  return sum <= bound;
}

// Measures from construction to the end of the scope, so early returns on failure are recorded as
// well as successes.
class DomainTimer {
 public:
  explicit DomainTimer(database::ArchivePhase phase) : phase_(phase), start_(std::chrono::steady_clock::now()) {}
  ~DomainTimer() {
    database::record_archive_timing(database::ArchiveOperation::Other, phase_,
                                    std::chrono::steady_clock::now() - start_);
  }
  // A copy would record the same span a second time from its own destructor.
  DomainTimer(const DomainTimer&) = delete;
  DomainTimer& operator=(const DomainTimer&) = delete;

 private:
  database::ArchivePhase phase_;
  std::chrono::steady_clock::time_point start_;
};

// Columns stand in declaration order, which is also the order of SELECT * and of the positional
// INSERT in walk_table.
struct TableInfo {
  std::vector<std::string> columns;
  std::vector<std::pair<std::int64_t, std::string>> key;  // (position in the key, column)
};

Result<TableInfo> table_info(Connection& connection, std::string_view table) {
  // Names come from the fixed domain list only.
  auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  // SQLite gives no rows, not an error, for a table that does not exist. The info then stays empty
  // and ordered_table_query turns it into an integrity failure.
  if (!statement) return library_failure(statement.error());
  TableInfo info;
  while (true) {
    auto row = statement->step();
    if (!row) return library_failure(row.error());
    if (!*row) break;
    auto name = statement->column_text(1);
    // Field 5 is 0 for a column outside the primary key, otherwise its position in the key counted
    // from 1.
    auto pk = statement->column_int(5);
    if (!name) return library_failure(name.error());
    if (!pk) return library_failure(pk.error());
    info.columns.push_back(*name);
    if (*pk != 0) info.key.emplace_back(*pk, *name);
  }
  // The key order can differ from the column order: for PRIMARY KEY(b,a) on columns a,b this
  // yields b,a.
  std::sort(info.key.begin(), info.key.end());
  return info;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// Runs before any row is read, so an oversized value is refused inside SQLite and is not loaded
// into memory first.
Result<void> refuse_large_values(Connection& connection, std::string_view table, const TableInfo& info) {
  std::vector<std::string> conditions;
  for (const auto& column : info.columns) {
    // The cast makes length() count bytes; on TEXT it would count characters and stop at the first
    // NUL. A NULL gives a NULL comparison, which does not count as a match.
    conditions.push_back("length(CAST(" + column + " AS BLOB))>" + std::to_string(kValueLimit));
  }
  if (conditions.empty()) return {};
  auto large = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM " + std::string(table) + " WHERE " + join(conditions, " OR ") + ")");
  if (!large) return library_failure(large.error());
  if (*large) return limit(std::string(table) + " holds a value above 1 MiB");
  return {};
}

// Ordering by the primary key makes the digest independent of the order in which rows were
// inserted. Without a key there is no such order, so the table is refused.
Result<std::string> ordered_table_query(std::string_view table, const TableInfo& info) {
  if (info.key.empty()) return integrity_failed(std::string(table) + " has no primary key");
  std::vector<std::string> names;
  for (const auto& [position, name] : info.key) names.push_back(name);
  return "SELECT * FROM " + std::string(table) + " ORDER BY " + join(names, ",");
}

struct WalkTotals {
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};

// Feeds one value; a bad value fails before (REAL) or after (TEXT) its bytes are fed, as the
// framing rules say.
Result<void> feed_value(Sha256& hash, const database::Value& value, std::int64_t& row_bytes, WalkTotals& totals) {
  // NULL, integer and REAL each count as 8 bytes. A row with a TEXT of 1'048'576 bytes and one
  // integer therefore fails the row limit although the TEXT alone passes the value limit.
  std::int64_t size = 8;
  if (const auto* text = std::get_if<std::string>(&value)) size = static_cast<std::int64_t>(text->size());
  if (const auto* blob = std::get_if<database::Blob>(&value)) size = static_cast<std::int64_t>(blob->bytes.size());
  if (!add_within(row_bytes, size, kRowBytesLimit)) return limit("row above 1 MiB");
  if (!add_within(totals.bytes, size, kTotalBytesLimit)) return limit("rows above 96 MiB");
  if (std::holds_alternative<std::nullptr_t>(value)) {
    const std::uint8_t tag = 0x00;
    hash.add(&tag, 1);
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    add_u64(hash, 0x01, static_cast<std::uint64_t>(*integer));
  } else if (const auto* real = std::get_if<double>(&value)) {
    if (!std::isfinite(*real)) return integrity_failed("a REAL value is not finite");
    // The exact bits are hashed, so 0.0 and -0.0 give different digests.
    add_u64(hash, 0x02, std::bit_cast<std::uint64_t>(*real));
  } else if (const auto* text = std::get_if<std::string>(&value)) {
    const std::uint8_t tag = 0x03;
    hash.add(&tag, 1);
    update_length_prefixed(hash, *text);
    if (!database::is_valid_utf8(*text)) return integrity_failed("a TEXT value is not UTF-8");
  } else {
    const auto& blob = std::get<database::Blob>(value);
    const std::uint8_t tag = 0x04;
    hash.add(&tag, 1);
    update_length_prefixed(hash, std::string_view(reinterpret_cast<const char*>(blob.bytes.data()), blob.bytes.size()));
  }
  return {};
}

database::Param as_param(const database::Value& value) {
  return std::visit(
      [](const auto& v) -> database::Param {
        using V = std::decay_t<decltype(v)>;
        // The parameter only views the string, so the values must outlive the statement run that
        // uses the parameters.
        if constexpr (std::is_same_v<V, std::string>) {
          return std::string_view(v);
        } else {
          return v;
        }
      },
      value);
}

// Reads each row once and both hashes and inserts it, so the digest covers exactly the values
// handed to the target. No transaction is opened here: after a failure, rows inserted earlier stay
// unless the caller rolls them back.
Result<void> walk_table(Connection& source, Connection* target, std::string_view table, Sha256& hash,
                        WalkTotals& totals, const LibraryCheck& check) {
  if (auto go_on = run_check(check); !go_on) return go_on;
  update_length_prefixed(hash, table);
  auto info = table_info(source, table);
  if (!info) return std::unexpected(info.error());
  if (auto refused = refuse_large_values(source, table, *info); !refused) return refused;
  for (const auto& column : info->columns) update_length_prefixed(hash, column);
  auto query = ordered_table_query(table, *info);
  if (!query) return std::unexpected(query.error());
  auto rows = source.prepare(*query);
  if (!rows) return library_failure(rows.error());
  std::optional<Statement> insert;
  if (target) {
    std::vector<std::string> placeholders;
    for (std::size_t i = 1; i <= info->columns.size(); ++i) placeholders.push_back("?" + std::to_string(i));
    // No column names are given, so the target table must already exist with the same columns in
    // the same order as the source.
    auto prepared = target->prepare("INSERT INTO " + std::string(table) + " VALUES(" + join(placeholders, ",") + ")");
    if (!prepared) return library_failure(prepared.error());
    insert.emplace(std::move(*prepared));
  }
  const int columns = rows->column_count();
  while (true) {
    auto row = rows->step();
    if (!row) return library_failure(row.error());
    if (!*row) break;
    // Asked again before each row, so a long table can be stopped part-way.
    if (auto go_on = run_check(check); !go_on) return go_on;
    // The 200'000th row still passes and the next one fails, counted over all tables together.
    if (++totals.rows > kRowLimit) return limit("more than 200000 rows");
    // Opens each row. The length prefix of a following table name starts with 00, so the end of
    // one table's rows cannot be taken for another row.
    const std::uint8_t marker = 0xFF;
    hash.add(&marker, 1);
    std::int64_t row_bytes = 0;
    std::vector<database::Value> values;
    for (int i = 0; i < columns; ++i) {
      auto value = rows->column_value(i);
      if (!value) return library_failure(value.error());
      if (auto fed = feed_value(hash, *value, row_bytes, totals); !fed) return fed;
      values.push_back(std::move(*value));
    }
    if (insert) {
      std::vector<database::Param> params;
      for (const auto& value : values) params.push_back(as_param(value));
      if (auto ran = database::run_prepared(*insert, params); !ran) return library_failure(ran.error());
    }
  }
  return {};
}

// The label fed first ties the digest to this framing. The order of kArchiveDomainTables is part
// of the result too, so reordering the list changes the digest even for the same data.
Result<std::string> domain_walk(Connection& source, Connection* target, const LibraryCheck& check) {
  DomainTimer timer(database::ArchivePhase::DomainWalk);
  Sha256 hash;
  update_length_prefixed(hash, "archive-library-domain-v1");
  WalkTotals totals;
  for (auto table : kArchiveDomainTables) {
    if (auto walked = walk_table(source, target, table, hash, totals, check); !walked) {
      return std::unexpected(walked.error());
    }
  }
  return lower_hex(hash.finish());
}

// The fingerprint of a fresh version-1 schema, or the failure computing it gave: once per process.
const Result<std::vector<SchemaRow>>& reference_fingerprint() {
  // The whole schema is kept, and in_scope cuts a copy down for each comparison that covers the
  // domain tables only. A stored failure is returned to every later caller until the process ends.
  static const Result<std::vector<SchemaRow>> reference = []() -> Result<std::vector<SchemaRow>> {
    auto connection = Connection::open(":memory:", Connection::Mode::Create);
    if (!connection) return library_failure(connection.error());
    if (auto made = create_archive_library_schema(*connection); !made) return std::unexpected(made.error());
    return archive_schema_fingerprint(*connection, true);
  }();
  return reference;
}

std::vector<SchemaRow> in_scope(std::vector<SchemaRow> rows, bool whole) {
  if (whole) return rows;
  // tbl_name is the owning table for indexes and triggers, so an extra trigger on a domain table
  // is still noticed while unrelated tables are ignored.
  std::erase_if(rows, [](const SchemaRow& row) { return !is_archive_domain_table(row.tbl_name); });
  return rows;
}

}  // namespace

// Sorting by type and name makes two schemas comparable whatever order their objects were created
// in. Indexes that SQLite makes itself for key and unique constraints are kept in spite of their
// sqlite_ names.
Result<std::vector<SchemaRow>> archive_schema_fingerprint(Connection& connection, bool whole) {
  auto statement = connection.prepare(
      "SELECT type,name,tbl_name,sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' OR type='index' ORDER BY "
      "type,name");
  if (!statement) return library_failure(statement.error());
  std::vector<SchemaRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return library_failure(row.error());
    if (!*row) break;
    auto type = statement->column_text(0);
    auto name = statement->column_text(1);
    auto table = statement->column_text(2);
    // The SQL is NULL for indexes SQLite creates on its own, so it is read as optional.
    auto sql = database::ColumnReader<std::optional<std::string>>::read(*statement, 3);
    if (!type || !name || !table || !sql) return fail("archive-library-storage-failed", "schema row");
    rows.push_back(SchemaRow{*type, *name, *table, *sql});
  }
  return in_scope(std::move(rows), whole);
}

Result<void> check_archive_schema_fingerprint(Connection& connection, bool whole) {
  const auto& reference = reference_fingerprint();
  if (!reference) return std::unexpected(reference.error());
  auto actual = archive_schema_fingerprint(connection, whole);
  if (!actual) return std::unexpected(actual.error());
  // Both sides go through the same scope, so a missing, extra or differing entry fails in either
  // mode.
  if (*actual != in_scope(*reference, whole)) return integrity_failed("schema differs from version 1");
  return {};
}

Result<void> measure_archive_library(Connection& connection) {
  DomainTimer timer(database::ArchivePhase::DomainValidation);
  // One statement takes all the figures, so they describe the same state of the database. Sizes
  // are estimates: text bytes plus a fixed amount per row, so a preference with texts of 10, 20
  // and 30 bytes counts 60+128=188. COALESCE turns the NULL sum of an empty table into 0.
  auto figures = database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                     std::int64_t, std::int64_t>(
      connection,
      "SELECT (SELECT count(*) FROM archive_title_v1),(SELECT count(*) FROM archive_preferences_v1),(SELECT "
      "COALESCE(sum(length(CAST(title_ref AS BLOB))+length(CAST(item_id AS BLOB))+length(CAST(title AS "
      "BLOB))+128),0) FROM archive_preferences_v1),(SELECT COALESCE(sum(length(CAST(title AS "
      "BLOB))+length(CAST(item_id AS BLOB))+COALESCE(length(CAST(rights AS BLOB)),0)+length(CAST(search_text AS "
      "BLOB))+256),0) FROM archive_title_v1)+(SELECT COALESCE(sum(length(CAST(file_name AS "
      "BLOB))+length(CAST(item_id AS BLOB))+length(CAST(servers AS BLOB))+COALESCE(length(CAST(original_identity "
      "AS BLOB)),0)+COALESCE(length(CAST(file_title AS BLOB)),0)+256),0) FROM archive_file_v1),(SELECT "
      "count(*)*256 FROM archive_item_progress_v1),(SELECT count(*) FROM archive_removal_v1),(SELECT "
      "COALESCE(sum(length(CAST(reference AS BLOB))+length(CAST(item_id AS BLOB))+length(CAST(title_ref AS "
      "BLOB))+length(CAST(display_name AS BLOB))+COALESCE(length(CAST(file_name AS BLOB)),0)+128),0) FROM "
      "archive_removal_v1)");
  if (!figures) return library_failure(figures.error());
  const auto [titles, preferences, preference_bytes, title_bytes, progress_bytes, removals, removal_bytes] = *figures;
  // The separate caps come first; 4'194'304 bytes is 4 MiB, and a figure equal to its cap passes.
  if (titles > 1400 || preferences > 10'000 || preference_bytes > 4'194'304 || removals > 10'000 ||
      removal_bytes > 4'194'304) {
    return limit("catalog limits");
  }
  std::int64_t sum = 0;
  // title_bytes already includes the file rows. With preferences and removals both at 4 MiB,
  // titles, files and progress share the remaining 12 MiB.
  for (auto part : {preference_bytes, title_bytes, progress_bytes, removal_bytes}) {
    if (!add_within(sum, part, 20'971'520)) return limit("catalog above 20 MiB");
  }
  if (auto bookmarks = read_archive_bookmarks(connection); !bookmarks) return bookmarks;
  if (auto providers = check_provider_catalog(connection); !providers) return providers;
  auto revisions = read_bookmark_meta_revision(connection);
  if (!revisions) return std::unexpected(revisions.error());
  if (revisions->first < 0 || revisions->second < 0) return integrity_failed("negative revision");
  return {};
}

// The schema comes first because the later steps name tables and columns in their SQL. Only domain
// tables are compared, so the database may hold other tables as well.
Result<std::string> validate_archive_library_domain(Connection& connection, const LibraryCheck& check) {
  if (auto schema = check_archive_schema_fingerprint(connection, false); !schema) {
    return std::unexpected(schema.error());
  }
  if (auto measured = measure_archive_library(connection); !measured) return std::unexpected(measured.error());
  return domain_walk(connection, nullptr, check);
}

// Skips the schema and catalog checks, but the walk still enforces its row and byte limits, finite
// REALs and UTF-8 text.
Result<std::string> digest_archive_library_domain(Connection& connection, const LibraryCheck& check) {
  return domain_walk(connection, nullptr, check);
}

// The digest comes from the values read from the source, not from the target. Proving what the
// target holds takes a separate walk over it.
Result<std::string> copy_archive_library_domain(Connection& source, Connection& target, const LibraryCheck& check) {
  return domain_walk(source, &target, check);
}

}  // namespace zorvex::archives
