/*
 * Keeps the list of downloaded files and their local bookmarks in a small SQLite database,
 * together with a backup file. Every read decodes all rows, applies the record rules and compares
 * a digest over the whole content before anything is returned. Changes work on such a state in
 * memory: an operation edits it, raises the revision and hands it to write_download_records with
 * the revisions it started from. That function refuses if the store has moved on, writes the
 * backup, replaces the content in one transaction and writes the backup again. Caller-supplied
 * checks can stop a write until the commit.
 */
#include "archives/archive_download_store/download_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <system_error>

#include "archives/archive_download_store/snapshot/store_files.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/connections.h"
#include "database/query_helpers.h"

namespace zorvex::archives::archive_download_store {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using database::Connection;
using database::SqliteFailure;

// SQLite keeps these settings per connection, not in the file, so they have to be applied on every
// open. The page limit of 4096 pages of 4096 bytes caps the database at 16 MiB.
constexpr std::string_view kConnectionPragmas =
    "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA synchronous=EXTRA;PRAGMA cache_size=-2048;"
    "PRAGMA max_page_count=4096;";
// The page size comes first because it can only be chosen freely before the first table exists.
// The user version comes last, so a creation that stops halfway leaves version 0, which
// check_store_shape refuses. The record limits cast to BLOB because length() of a text counts
// characters, not bytes.
constexpr std::string_view kSchema =
    "PRAGMA page_size=4096;PRAGMA journal_mode=DELETE;CREATE TABLE download_meta(singleton INTEGER PRIMARY KEY "
    "CHECK(singleton=1),namespace TEXT NOT NULL,revision INTEGER NOT NULL,bookmark_revision INTEGER NOT NULL,digest "
    "TEXT NOT NULL);CREATE TABLE download_entry(identity TEXT PRIMARY KEY CHECK(length(identity)=64),record TEXT NOT "
    "NULL CHECK(length(CAST(record AS BLOB))<=8192));CREATE TABLE download_bookmark(identity TEXT PRIMARY KEY "
    "CHECK(length(identity)=64),record TEXT NOT NULL CHECK(length(CAST(record AS BLOB))<=2048));PRAGMA "
    "user_version=1;";

constexpr int kBusyTimeoutMs = 2000;
constexpr std::int64_t kPageSize = 4096;
constexpr std::int64_t kMaxPages = 4096;
// The two tables may hold 1 MiB and 4 MiB of record text, so 6 MiB leaves room for the header and
// the separators of the digest text.
constexpr std::size_t kMaxDigestText = 6'291'456;
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// SQLite's primary result codes (part of its stable C interface).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteNotADatabase = 26;

// The bounds for reading one table. The total can be reached before the row count: 256 entries of
// 8192 bytes would be 2 MiB, twice what the entry table may hold. The record size repeats the
// CHECK in the schema, because a file from elsewhere may lack that constraint.
struct RowLimits {
  std::string_view table;
  std::string_view identity_member;  // the record's member that repeats the row's identity
  std::size_t rows;
  std::size_t total_bytes;
  std::size_t record_bytes;
};
constexpr RowLimits kEntryRows{"download_entry", "download_ref", 256, 1'048'576, 8192};
constexpr RowLimits kBookmarkRows{"download_bookmark", "identity", 10'000, 4'194'304, 2048};

// The mapped overloads are the one place where SQLite failures turn into this store's error codes,
// so callers do not see raw SQLite errors.
std::unexpected<Error> mapped(const SqliteFailure& failure) {
  return std::unexpected(map_download_store_error(failure));
}

template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  if (result) return Result<T>(std::move(result).value());
  return mapped(result.error());
}
Result<void> mapped(database::SqlResult<void> result) {
  if (result) return {};
  return mapped(result.error());
}

// An empty check counts as passed. Calling an empty std::function would throw, so checks are run
// through here and not directly.
Result<void> run_check(const DownloadCheck& check) { return check ? check() : Result<void>{}; }

std::string revision_text(std::int64_t revision) { return std::to_string(revision); }

Result<void> check_column_names(Connection& connection, std::string_view table,
                                std::initializer_list<std::string_view> expected) {
  auto statement = connection.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!statement) return mapped(statement.error());
  auto name = expected.begin();
  while (true) {
    auto row = statement->step();
    if (!row) return mapped(row.error());
    if (!*row) break;
    // Column 1 of table_info is the column's name.
    auto column = statement->column_text(1);
    if (!column) return mapped(column.error());
    if (name == expected.end() || *column != *name) return fail("archive-download-metadata-invalid", *column);
    ++name;
  }
  if (name != expected.end()) return fail("archive-download-metadata-invalid", std::string(table));
  return {};
}

// The record texts of one table, in the order SQLite returns the rows, with the row and byte
// limits and the identity member checked on the way.
Result<std::vector<std::string>> read_download_rows(Connection& connection, const RowLimits& limits) {
  // The lengths are selected ahead of the texts so that an oversized record is refused before its
  // text is copied out of SQLite.
  auto statement =
      connection.prepare("SELECT length(CAST(identity AS BLOB)),length(CAST(record AS BLOB)),identity,record FROM " +
                         std::string(limits.table));
  if (!statement) return mapped(statement.error());
  std::vector<std::string> records;
  std::size_t total = 0;
  while (true) {
    auto row = statement->step();
    if (!row) return mapped(row.error());
    if (!*row) break;
    auto identity_bytes = statement->column_int(0);
    auto record_bytes = statement->column_int(1);
    if (!identity_bytes || !record_bytes) return fail("archive-download-metadata-invalid");
    // A negative length is raised to 0 before the cast, because as an unsigned number it would
    // become huge.
    const auto size = static_cast<std::size_t>(std::max<std::int64_t>(*record_bytes, 0));
    // The remaining budget is computed by subtraction, which cannot wrap because total never
    // passes total_bytes. With 1,048,000 bytes of entries read, 576 remain, so a record of 577
    // bytes is refused. The row test runs before the append, so exactly limits.rows records are
    // accepted.
    if (*identity_bytes != 64 || *record_bytes < 1 || size > limits.record_bytes || records.size() >= limits.rows ||
        size > limits.total_bytes - total) {
      return fail("archive-download-metadata-limit", std::string(limits.table));
    }
    auto identity = statement->column_text(2);
    auto record = statement->column_text(3);
    if (!identity || !record) return fail("archive-download-metadata-invalid", std::string(limits.table));
    std::error_code error;
    // The record is parsed here only to compare its identity with the row key. Without this, a row
    // could be filed under one key while its record describes another. The full reading with all
    // the member rules follows in decode_rows.
    const bj::value parsed = bj::parse(*record, error);
    const bj::object* object = error ? nullptr : parsed.if_object();
    const bj::value* member = object ? object->if_contains(limits.identity_member) : nullptr;
    if (!member || !member->is_string() || member->get_string() != *identity) {
      return fail("archive-download-metadata-invalid", std::string(limits.table) + " identity");
    }
    total += size;
    records.push_back(std::move(*record));
  }
  return records;
}

// Reads and checks one table's records through the two functions passed in, so entries and
// bookmarks share the same path. The first bad record fails the whole read, and no partial list is
// returned. The order of the texts is kept because the digest depends on it.
template <class T>
Result<std::vector<T>> decode_rows(const std::vector<std::string>& texts,
                                   std::expected<T, json::ReadError> (*read)(std::string_view),
                                   std::optional<std::string_view> (*fault)(const T&)) {
  std::vector<T> records;
  records.reserve(texts.size());
  for (const auto& text : texts) {
    auto decoded = read(text);
    if (!decoded) return fail("archive-download-metadata-invalid", decoded.error().text());
    if (const auto broken = fault(*decoded)) return fail("archive-download-metadata-invalid", std::string(*broken));
    records.push_back(std::move(*decoded));
  }
  return records;
}

// Runs before any row is read, so later queries can rely on the tables and columns. The version is
// tested first because the other expectations apply only to version 1. The deep form adds SQLite's
// own scan of the file, which costs more and is used before a write.
Result<void> check_store_shape(Connection& connection, bool deep) {
  auto version = database::read_user_version(connection);
  if (!version) return mapped(version.error());
  if (*version != 1) return fail("archive-download-schema-unsupported", std::to_string(*version));
  if (deep) {
    auto quick = database::read_quick_check(connection);
    if (!quick) return mapped(quick.error());
    if (*quick != "ok") return fail("archive-download-integrity-failed", *quick);
    auto violations = database::count_foreign_key_violations(connection);
    if (!violations) return mapped(violations.error());
    if (*violations != 0) return fail("archive-download-integrity-failed", "foreign keys");
  }
  auto tables = database::query_value<std::int64_t>(connection,
                                                    "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN "
                                                    "('download_meta','download_entry','download_bookmark')");
  if (!tables) return mapped(tables.error());
  if (*tables != 3) return fail("archive-download-integrity-failed", "tables");
  if (auto checked = check_column_names(connection, "download_meta",
                                        {"singleton", "namespace", "revision", "bookmark_revision", "digest"});
      !checked) {
    return checked;
  }
  if (auto checked = check_column_names(connection, "download_entry", {"identity", "record"}); !checked) return checked;
  if (auto checked = check_column_names(connection, "download_bookmark", {"identity", "record"}); !checked) {
    return checked;
  }
  auto page_size = database::read_page_size(connection);
  if (!page_size) return mapped(page_size.error());
  auto page_count = database::read_page_count(connection);
  if (!page_count) return mapped(page_count.error());
  if (*page_size != kPageSize || *page_count > kMaxPages) return fail("archive-download-metadata-limit", "pages");
  return {};
}

// The column check does not cover constraints, so the values are tested here and the rows are
// counted again without the WHERE clause. A second row would otherwise go unnoticed. The entries
// and bookmarks of the returned state are still empty.
Result<DownloadStoreState> read_meta(Connection& connection) {
  auto meta = database::query_row<std::string, std::int64_t, std::int64_t, std::string>(
      connection, "SELECT namespace,revision,bookmark_revision,digest FROM download_meta WHERE singleton=1");
  if (!meta) return mapped(meta.error());
  DownloadStoreState state;
  std::tie(state.store_namespace, state.revision, state.bookmark_revision, state.digest) = std::move(*meta);
  if (!is_lower_hex(state.store_namespace, 64) || state.revision < 0 || state.bookmark_revision < 0 ||
      !is_lower_hex(state.digest, 64)) {
    return fail("archive-download-metadata-invalid", "meta row");
  }
  auto rows = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM download_meta");
  if (!rows) return mapped(rows.error());
  if (*rows != 1) return fail("archive-download-metadata-invalid", "meta rows");
  return state;
}

// The checks of a read, run inside the caller's transaction.
Result<DownloadStoreState> validate_download_store(Connection& connection, bool deep) {
  if (auto shaped = check_store_shape(connection, deep); !shaped) return std::unexpected(shaped.error());
  auto state = read_meta(connection);
  if (!state) return state;
  auto entry_texts = read_download_rows(connection, kEntryRows);
  if (!entry_texts) return std::unexpected(entry_texts.error());
  auto entries = decode_rows<Saved>(*entry_texts, &read_saved, &saved_entry_fault);
  if (!entries) return std::unexpected(entries.error());
  auto bookmark_texts = read_download_rows(connection, kBookmarkRows);
  if (!bookmark_texts) return std::unexpected(bookmark_texts.error());
  auto bookmarks = decode_rows<LocalBookmark>(*bookmark_texts, &read_local_bookmark, &local_bookmark_fault);
  if (!bookmarks) return std::unexpected(bookmarks.error());
  state->entries = std::move(*entries);
  state->bookmarks = std::move(*bookmarks);
  auto digest = compute_download_digest(*state);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != state->digest) return fail("archive-download-integrity-failed", "digest");
  return state;
}

// Creates an empty file for a store opened with creation (SQLite then opens it read-write).
Result<void> create_empty_file(const fs::path& path) {
  // The file is readable and writable by its owner only, and O_NOFOLLOW makes the call fail if the
  // last part of the path is a symbolic link. Nothing is written, since SQLite accepts an empty
  // file as a new database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("archive-download-storage-failed", "create " + path.string());
  ::close(fd);
  return {};
}

// Inserts each record under its identity, in list order.
template <class T>
Result<void> insert_records(Connection& connection, std::string_view table, const std::vector<T>& records,
                            std::string T::*identity, std::string (*write)(const T&)) {
  auto insert = connection.prepare("INSERT INTO " + std::string(table) + " VALUES(?1,?2)");
  if (!insert) return mapped(insert.error());
  for (const auto& record : records) {
    // The text is held in a local variable because the parameters passed below are only views and
    // must stay valid while the statement runs.
    const std::string text = write(record);
    if (auto inserted = database::run_prepared(*insert, {std::string_view(record.*identity), std::string_view(text)});
        !inserted) {
      return mapped(inserted.error());
    }
  }
  return {};
}

// Rewrites both tables in full instead of working out differences, so the rows follow the order of
// the lists that the digest was taken over. The namespace is not updated, which is why
// write_download_records first makes sure that it is the same. It must run inside a transaction,
// as it starts by deleting everything.
Result<void> replace_content(Connection& connection, const DownloadStoreState& next) {
  if (auto deleted = mapped(connection.execute_batch("DELETE FROM download_entry;DELETE FROM download_bookmark;"));
      !deleted) {
    return deleted;
  }
  if (auto inserted =
          insert_records(connection, "download_entry", next.entries, &Saved::download_ref, &write_saved_json);
      !inserted) {
    return inserted;
  }
  if (auto inserted = insert_records(connection, "download_bookmark", next.bookmarks, &LocalBookmark::identity,
                                     &write_local_bookmark_json);
      !inserted) {
    return inserted;
  }
  auto updated = database::execute_with_params(
      connection, "UPDATE download_meta SET revision=?1,bookmark_revision=?2,digest=?3 WHERE singleton=1",
      {next.revision, next.bookmark_revision, std::string_view(next.digest)});
  if (!updated) return mapped(updated.error());
  return {};
}

// The transaction of a write on the primary: the meta row re-read under the write lock, the new
// content, its check, the commit. Rolled back on every failure.
Result<void> commit_content(Connection& connection, DownloadStoreState& next, const DownloadStoreState& before,
                            const DownloadCheck& check) {
  // BEGIN IMMEDIATE takes the write lock at once. With a deferred start, another writer could
  // still commit between the comparison below and the first change.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return mapped(transaction.error());
  auto meta = database::query_row<std::int64_t, std::int64_t, std::string>(
      connection, "SELECT revision,bookmark_revision,digest FROM download_meta WHERE singleton=1");
  if (!meta) return mapped(meta.error());
  // The earlier read ended its transaction before the backup was written, so another process may
  // have committed since. Comparing the digest along with the revisions also notices content that
  // changed under an unchanged revision.
  if (*meta != std::tuple(before.revision, before.bookmark_revision, before.digest)) {
    return fail("archive-download-revision-stale", "changed under the write");
  }
  auto digest = compute_download_digest(next);
  if (!digest) return std::unexpected(digest.error());
  // The digest covers the new revisions, so it is taken after the caller has raised them. It is
  // stored into next by reference, which gives the state that write_download_records returns its
  // matching digest.
  next.digest = std::move(*digest);
  if (auto replaced = replace_content(connection, next); !replaced) return replaced;
  // The new rows are read back inside the transaction and pass the same limits, rules and digest
  // comparison as a normal read. A change that would make the store unreadable, such as a 257th
  // entry, fails here and not at the next open.
  if (auto valid = validate_download_store(connection, false); !valid) return std::unexpected(valid.error());
  // The last point at which the caller can stop the write. It comes after the slow steps, so a
  // deadline that passed during them still prevents the commit.
  if (auto checked = run_check(check); !checked) return checked;
  return mapped(transaction->commit());
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  const auto status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

bool managed_file_present(const fs::path& directory, const Saved& entry) {
  return file_exists(directory / entry.managed_name);
}

// Compares sizes as text, which is enough because canonical decimal text has one spelling per
// number. An absent SHA-1 matches only another absent one. Titles are left out, so a renamed title
// does not make it a different file.
bool same_file(const Saved& entry, const DownloadSource& source) {
  return entry.file_ref == source.file_ref && entry.size_bytes == source.size_bytes &&
         entry.provider_sha1 == source.provider_sha1;
}

}  // namespace

// The size comes from the finished download and not from the source, which lets
// complete_download_entry compare the two. Nothing is checked here, so the caller has to run
// saved_entry_fault on the result.
Saved make_download_entry(const DownloadSource& source, const FinishedDownload& finished) {
  return Saved{
      .download_ref = finished.download_ref,
      .file_ref = source.file_ref,
      .title_ref = source.title_ref,
      .title = source.title,
      .file_title = source.file_title,
      .item_id = source.item_id,
      .file_name = source.file_name,
      .size_bytes = finished.size_bytes,
      .provider_sha1 = source.provider_sha1,
      .local_sha256 = finished.local_sha256,
      .provider_sha1_verified = finished.provider_sha1_verified,
      .completed_ms = finished.completed_ms,
      .managed_name = finished.managed_name,
      .tombstoned = false,
  };
}

// The second check is not run when the first fails, so the first failure is the one reported.
// Either may be empty. Both are moved into the returned check, which owns them.
DownloadCheck chain_checks(DownloadCheck first, DownloadCheck second) {
  return [first = std::move(first), second = std::move(second)]() -> Result<void> {
    if (auto passed = run_check(first); !passed) return passed;
    return run_check(second);
  };
}

namespace {

// The caller's check goes first, so its failure is reported in preference to the timeout when both
// apply. The steady clock is not affected by changes to the system time. Reaching the deadline
// exactly already counts as too late.
DownloadCheck with_deadline(DownloadCheck caller, std::chrono::steady_clock::time_point deadline, std::string code) {
  return [caller = std::move(caller), deadline, code = std::move(code)]() -> Result<void> {
    if (auto passed = run_check(caller); !passed) return passed;
    if (std::chrono::steady_clock::now() >= deadline) return fail(code);
    return {};
  };
}

}  // namespace

DownloadCheck bookmark_write_check(DownloadCheck caller, std::chrono::steady_clock::time_point deadline) {
  return with_deadline(std::move(caller), deadline, "archive-bookmark-save-deadline");
}

DownloadCheck local_file_verification_check(DownloadCheck caller, const std::atomic<std::uint64_t>& playback_generation,
                                            std::chrono::steady_clock::time_point deadline) {
  // The generation is taken when the check is made, not when it first runs. If it was 7 then and a
  // new playback has raised it to 8, every later run fails. The counter is captured by reference
  // and must outlive the returned check.
  const std::uint64_t taken = playback_generation.load();
  DownloadCheck same_playback = [&playback_generation, taken]() -> Result<void> {
    if (playback_generation.load() != taken) return fail("archive-playback-replaced");
    return {};
  };
  // The order of the tests is the caller's check, then the playback, then the deadline.
  return with_deadline(chain_checks(std::move(caller), std::move(same_playback)), deadline,
                       "archive-download-verification-timeout");
}

Error map_download_store_error(const SqliteFailure& failure) {
  switch (failure.kind) {
    case SqliteFailure::Kind::Storage:
      // The low byte of an extended SQLite result code is its primary code, so the variants fall
      // under the same case. For example 517, a busy snapshot, is 2 * 256 + 5 and is treated as
      // busy.
      switch (failure.sqlite_code & 0xFF) {
        case kSqliteBusy:
        case kSqliteLocked:
          return Error{"archive-download-storage-busy", failure.message};
        case kSqliteCorrupt:
        case kSqliteNotADatabase:
          return Error{"archive-download-integrity-failed", failure.message};
        case kSqliteFull:
          return Error{"archive-download-disk-full", failure.message};
        default:
          return Error{"archive-download-storage-failed", failure.message};
      }
    // These kinds mean that the database answered but a row or value was not of the expected form,
    // so they are reported as bad metadata and not as a storage failure.
    case SqliteFailure::Kind::NoRow:
    case SqliteFailure::Kind::InvalidColumnType:
    case SqliteFailure::Kind::InvalidUtf8:
      return Error{"archive-download-metadata-invalid", failure.message};
    default:
      return Error{"archive-download-storage-failed", failure.message};
  }
}

// Hashes a JSON array of a format number, the namespace, both revisions, the entries and the
// bookmarks. A new store gives [1,"<namespace>",0,0,[],[]]. The state's own digest member is not
// included, so it may be stale or empty here. Any change to this text makes existing stores fail
// their digest comparison.
Result<std::string> compute_download_digest(const DownloadStoreState& state) {
  json::Writer writer;
  writer.raw("[1,");
  writer.string(state.store_namespace);
  writer.raw(',');
  writer.integer(state.revision);
  writer.raw(',');
  writer.integer(state.bookmark_revision);
  writer.raw(',');
  record::write(writer, state.entries);
  writer.raw(',');
  record::write(writer, state.bookmarks);
  writer.raw(']');
  if (writer.text().size() > kMaxDigestText) return fail("archive-download-metadata-limit", "digest text");
  return lower_hex(sha256(writer.text()));
}

Result<Connection> open_download_store(const fs::path& path, bool create) {
  // Links are refused before the path is looked at or created, so the steps below act on the
  // location that was asked for.
  if (auto checked = database::ensure_no_storage_links(path); !checked) return std::unexpected(checked.error());
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  const bool exists = !error && status.type() != fs::file_type::not_found;
  if (exists) {
    // Type and size are tested before SQLite opens the file, so a directory, a device or an
    // oversized file is turned away without being read as a database.
    if (status.type() != fs::file_type::regular) return fail("archive-download-storage-failed", "not a file");
    const auto size = fs::file_size(path, error);
    if (error) return fail("archive-download-storage-failed", error.message());
    if (size > kMaxStoreFileBytes) return fail("archive-download-metadata-limit", "file size");
  } else if (create) {
    if (auto made = create_empty_file(path); !made) return std::unexpected(made.error());
  }
  auto connection = Connection::open(path, Connection::Mode::ReadWrite);
  if (!connection) return mapped(connection.error());
  if (auto set = mapped(connection->set_busy_timeout_ms(kBusyTimeoutMs)); !set) return std::unexpected(set.error());
  if (auto set = mapped(connection->execute_batch(kConnectionPragmas)); !set) return std::unexpected(set.error());
  return std::move(*connection);
}

// Expects a connection to an empty database, because the CREATE TABLE statements fail if the
// tables exist. The new store starts with both revisions at 0 and no records.
Result<void> create_download_store(Connection& connection) {
  if (auto created = mapped(connection.execute_batch(kSchema)); !created) return created;
  // read_meta accepts only a namespace of 64 lower-case hex digits, which is two digits for each
  // of 32 bytes.
  auto store_namespace = random_lower_hex(32);
  if (!store_namespace) return fail("archive-download-storage-failed", "random source");
  // The digest is computed from a state whose revisions and lists keep their defaults, which must
  // agree with the zeros in the INSERT below. Otherwise the first read would fail its digest
  // comparison.
  DownloadStoreState state{.store_namespace = std::move(*store_namespace)};
  auto digest = compute_download_digest(state);
  if (!digest) return std::unexpected(digest.error());
  auto inserted = database::execute_with_params(connection, "INSERT INTO download_meta VALUES(1,?1,0,0,?2)",
                                                {std::string_view(state.store_namespace), std::string_view(*digest)});
  if (!inserted) return mapped(inserted.error());
  return {};
}

// The read runs several queries, and the transaction makes them all see the same content. Without
// it, a commit between the meta row and the records would look like a digest mismatch. A deferred
// start does not block other readers.
Result<DownloadStoreState> read_download_store(Connection& connection, bool deep) {
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return mapped(transaction.error());
  auto state = validate_download_store(connection, deep);
  if (!state) return state;
  if (auto committed = mapped(transaction->commit()); !committed) return std::unexpected(committed.error());
  return state;
}

// Returns a checked copy of the state and closes the connection again. No lock is held afterwards,
// so a caller that wants to change the store must pass the revisions it saw to
// write_download_records, which detects changes made in between.
Result<DownloadStoreState> with_download_store(const fs::path& directory) {
  auto connection = open_download_store(directory / kDownloadStoreFile, false);
  if (!connection) return std::unexpected(connection.error());
  return read_download_store(*connection, false);
}

// `next` must already carry its new revision, while the expected values are those the caller read
// before editing. An operation that saw revision 7 passes 7 here and a state with 8. The check is
// run first so that a cancelled request does not even open the store.
Result<DownloadStoreState> write_download_records(const fs::path& directory, DownloadStoreState next,
                                                  std::int64_t expected_revision,
                                                  std::int64_t expected_bookmark_revision, const DownloadCheck& check) {
  if (auto checked = run_check(check); !checked) return std::unexpected(checked.error());
  auto connection = open_download_store(directory / kDownloadStoreFile, false);
  if (!connection) return std::unexpected(connection.error());
  // The deep check is used because this content is about to go into the backup, and damage must
  // not be copied there.
  auto before = read_download_store(*connection, true);
  if (!before) return before;
  if (before->revision != expected_revision || before->bookmark_revision != expected_bookmark_revision ||
      before->store_namespace != next.store_namespace) {
    return fail("archive-download-revision-stale");
  }
  const fs::path backup = directory / kDownloadBackupFile;
  // The backup is written before the primary is touched, so a failure here leaves the primary as
  // it was.
  if (auto saved = write_download_store_file(*connection, backup, check); !saved) return saved;
  if (auto committed = commit_content(*connection, next, *before, check); !committed) {
    return std::unexpected(committed.error());
  }
  // The primary holds the new state from here on; a backup that cannot follow leaves the pair
  // for the next open to repair.
  if (auto saved = write_download_store_file(*connection, backup, {}); !saved) {
    return fail("archive-download-repair-required", "backup after commit: " + saved.error().code);
  }
  return next;
}

// Compares type and length only and does not read the content, which keeps it cheap enough to run
// for each listed entry. A missing file and a changed one have different codes so that callers can
// tell them apart.
Result<std::uintmax_t> check_download_file_unchanged(const fs::path& path, std::uint64_t size) {
  if (auto checked = database::ensure_no_storage_links(path); !checked) return std::unexpected(checked.error());
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return fail("archive-download-file-missing");
  if (status.type() != fs::file_type::regular) return fail("archive-download-file-changed", "not a file");
  const auto length = fs::file_size(path, error);
  if (error) return fail("archive-download-file-missing", error.message());
  if (length != size) return fail("archive-download-file-changed", "size");
  return length;
}

DownloadEntryView download_entry_row(const fs::path& directory, const Saved& entry) {
  // For a tombstone the flag means that its file is still there to clean up, so mere presence is
  // enough. A live entry must also have its recorded size to be available.
  if (entry.tombstoned) return download_entry_view(entry, managed_file_present(directory, entry));
  const auto size = parse_download_size(entry.size_bytes);
  const bool available = size && check_download_file_unchanged(directory / entry.managed_name, *size).has_value();
  return download_entry_view(entry, available);
}

// Reads the store and builds the list in stored order. A live entry whose file is missing stays in
// the list as unavailable.
Result<DownloadList> open_download_store_for_read(const fs::path& directory) {
  auto state = with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  DownloadList list{.revision = revision_text(state->revision)};
  for (const auto& entry : state->entries) {
    // A tombstone whose file is gone has nothing left to show or clean up, so it is skipped. Its
    // row stays in the store until a later completion drops it.
    if (entry.tombstoned && !managed_file_present(directory, entry)) continue;
    list.entries.push_back(download_entry_row(directory, entry));
  }
  return list;
}

// Despite its name this writes nothing. It is a test made ahead of a download, and its answer
// holds only for the moment of the read, because no lock is kept.
Result<void> save_download_entry(const fs::path& directory, const DownloadSource& source) {
  auto state = with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  std::size_t counted = 0;
  for (const auto& entry : state->entries) {
    const bool present = managed_file_present(directory, entry);
    if (!entry.tombstoned && same_file(entry, source)) {
      const auto size = parse_download_size(entry.size_bytes);
      // A live entry blocks a repeated download only while its file is intact. If the file was
      // deleted or has another size, the same source may be downloaded again.
      if (size && check_download_file_unchanged(directory / entry.managed_name, *size)) {
        return fail("archive-download-already-saved");
      }
    }
    // A live entry is counted even when its file is missing, and a tombstone only while its file
    // still takes up space.
    if (!entry.tombstoned || present) ++counted;
  }
  if (counted > kMaxLiveEntries) return fail("archive-download-limit");
  return {};
}

// Marks an entry as removed but does not delete its file. The result carries the managed name and
// the directory, which identify the file to clean up. A caller holding an outdated revision is
// refused before the entry is looked up.
Result<RemovalResult> update_download_request(const fs::path& directory, std::string_view download_ref,
                                              std::string_view expected_revision, const DownloadCheck& check) {
  if (!is_lower_hex(download_ref, 64)) return fail("archive-download-request-invalid");
  auto state = with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  auto expected = check_download_revision(expected_revision);
  if (!expected) return std::unexpected(expected.error());
  if (*expected != state->revision) return fail("archive-download-revision-stale");
  auto entry = std::ranges::find(state->entries, download_ref, &Saved::download_ref);
  if (entry == state->entries.end()) return fail("archive-download-unavailable");
  // The names are copied out now because `entry` points into the state, which is moved away by the
  // write below.
  RemovalResult result{.revision = revision_text(state->revision),
                       .download_ref = entry->download_ref,
                       .managed_name = entry->managed_name,
                       .directory = directory};
  // Removing an already removed entry succeeds without a write and keeps the revision, so a caller
  // can repeat the request to get the file's name again.
  if (entry->tombstoned) {
    if (auto checked = run_check(check); !checked) return std::unexpected(checked.error());
    return result;
  }
  // Adding 1 to the largest signed value would overflow, which is undefined behaviour in C++, so
  // this has to come before the increment.
  if (state->revision == kMaxRevision) return fail("archive-download-revision-exhausted");
  entry->tombstoned = true;
  // Both revisions are saved before the increment and the move, since they are what the write
  // compares with the store. Only the entry revision rises, as the bookmarks are unchanged.
  const auto revision = state->revision;
  const auto bookmark_revision = state->bookmark_revision;
  state->revision += 1;
  auto written = write_download_records(directory, std::move(*state), revision, bookmark_revision, check);
  if (!written) return std::unexpected(written.error());
  result.revision = revision_text(written->revision);
  result.changed = true;
  return result;
}

// Adds the entry for a file that already lies in the directory under its managed name. Repeating
// the call with the same data is harmless: the entry is found and returned with `changed` false,
// and the revision stays the same.
Result<CompletionResult> complete_download_entry(const fs::path& directory, const DownloadSource& source,
                                                 const FinishedDownload& finished, const DownloadCheck& check) {
  if (auto checked = run_check(check); !checked) return std::unexpected(checked.error());
  auto state = with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  Saved entry = make_download_entry(source, finished);
  if (const auto broken = saved_entry_fault(entry)) {
    return fail("archive-download-completion-invalid", std::string(*broken));
  }
  if (entry.size_bytes != source.size_bytes) return fail("archive-download-completion-invalid", "size_bytes");
  // Dereferencing the parsed size relies on the saved_entry_fault call above having refused a
  // size_bytes that does not parse. The file is examined before the store is changed, so no entry
  // is added for a missing or truncated file.
  if (auto file = check_download_file_unchanged(directory / entry.managed_name, *parse_download_size(entry.size_bytes));
      !file) {
    return std::unexpected(file.error());
  }
  const auto existing = std::ranges::find(state->entries, entry.download_ref, &Saved::download_ref);
  if (existing != state->entries.end()) {
    // The whole record is compared. A tombstone under the same reference differs in its
    // `tombstoned` member, so a removed download cannot be brought back this way and gives a
    // conflict.
    if (*existing != entry) return fail("archive-download-conflict");
    if (auto checked = run_check(check); !checked) return std::unexpected(checked.error());
    return CompletionResult{
        .revision = revision_text(state->revision), .entry = download_entry_row(directory, entry), .changed = false};
  }
  // Tombstones whose files are gone are dropped here, which frees rows under the limit of 256.
  // Those with a file remaining are kept, since they still record what has to be cleaned up. This
  // invalidates `existing`, which is not used after this point.
  std::erase_if(state->entries,
                [&](const Saved& kept) { return kept.tombstoned && !managed_file_present(directory, kept); });
  state->entries.push_back(entry);
  // Sorting by reference makes the stored order independent of the order in which downloads
  // finished. The list shown to the user and the digest both follow this order.
  std::ranges::sort(state->entries, {}, &Saved::download_ref);
  if (state->revision == kMaxRevision) return fail("archive-download-revision-exhausted");
  const auto revision = state->revision;
  const auto bookmark_revision = state->bookmark_revision;
  state->revision += 1;
  auto written = write_download_records(directory, std::move(*state), revision, bookmark_revision, check);
  if (!written) return std::unexpected(written.error());
  // The row is built from the local copy of the entry, as the state was moved into the write.
  // Availability is determined afresh, so a file that vanished during the write shows as
  // unavailable.
  return CompletionResult{
      .revision = revision_text(written->revision), .entry = download_entry_row(directory, entry), .changed = true};
}

}  // namespace zorvex::archives::archive_download_store
