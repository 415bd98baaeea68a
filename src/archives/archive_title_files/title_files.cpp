/*
 * Lists a title's files, resolves single files for playback and download, and removes a file row
 * proved dead. Each listing or lookup is routed either to the provider callbacks or to the
 * Internet Archive tables, and the result keeps that distinction as a variant. The entry points
 * that take an expected revision check it inside their own transaction, so what they answer
 * belongs to that revision. Stored Internet Archive rows are validated again on resolution before
 * their names and servers are handed out. The removal is the one path that writes, and it repeats
 * its admission and proof checks until just before the commit.
 */
#include "archives/archive_title_files/title_files.h"

#include <boost/json/parse.hpp>

#include "archives/archive_value_rules/archive_value_rules.h"
#include "archives/archive_download_store/download_records.h"
#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::SqliteFailure;

constexpr std::string_view kDatabaseFailed = "archive-database-failed";
constexpr std::string_view kProviderStorageFailed = "public-archive-storage-failed";
// The UTF-8 form of the ellipsis takes three bytes, which count towards the length of a shortened
// text.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The fallback lets one helper serve both sides: provider listings pass their own storage code,
// the rest report the database code.
std::unexpected<Error> mapped(const SqliteFailure& failure, std::string_view fallback = kDatabaseFailed) {
  return std::unexpected(database::map_storage_error(failure, std::string(fallback)));
}

bool is_reference(std::string_view text) { return is_lower_hex(text, 64); }

// UTF-8 continuation bytes have the top bits 10: 0xA6 & 0xC0 is 0x80, so it is one, while the lead
// byte 0xE2 gives 0xC0 and is not.
bool utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scope must match the kind of reference: "file" goes with a file reference and "title" with a
// title reference. A failed query is an error and must not be taken for "not removed".
Result<bool> is_archive_removed(Connection& connection, std::string_view scope, std::string_view reference) {
  return database::map_sqlite_failed(
      database::query_value<bool>(
          connection, "SELECT EXISTS(SELECT 1 FROM archive_removal_v1 WHERE scope=?1 AND reference=?2)",
          {scope, reference}),
      kDatabaseFailed);
}

// An unsigned decimal with an optional "+", 1 to 2^36.
bool valid_row_size(std::string_view text) {
  // Only one sign is stripped, so "+5" passes, "++5" fails on its second sign, and "+" alone fails
  // as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit also prevents overflow: the value is at most 2^36 before the next
    // multiplication, so ten times it plus nine still fits in 64 bits, however long the text is.
    if (value > kArchiveFileSizeLimit) return false;
  }
  // Zero is refused here, while leading zeros are accepted: "007" counts as 7.
  return value >= 1;
}

// Allows ASCII letters, digits, ".", "_" and "-" only, on top of the general text rule and the
// length limit, so separators such as "/" never pass.
bool valid_item_identifier(std::string_view id) {
  if (!accept_archive_text(id, archive_download_store::kMaxItemIdBytes)) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "ia..." below the archive service's domain: 12 to 253 characters of a-z, 0-9, "." and "-".
bool valid_storage_server(std::string_view host) {
  // The leading dot makes the match fall on a label boundary: a host that merely ends in the same
  // letters as the main host does not pass.
  static const std::string suffix = "." + std::string(kIaMainHost);
  if (host.size() < 12 || host.size() > 253 || !host.starts_with("ia") || !host.ends_with(suffix)) return false;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  return true;
}

// One non-string element rejects the whole list. An empty array gives an empty list, which is
// distinct from the nullopt of malformed text and is accepted by the caller.
std::optional<std::vector<std::string>> parse_servers(std::string_view text) {
  boost::system::error_code error;
  const bj::value value = bj::parse(text, error);
  if (error || !value.is_array()) return std::nullopt;
  std::vector<std::string> servers;
  for (const bj::value& element : value.as_array()) {
    if (!element.is_string()) return std::nullopt;
    servers.emplace_back(element.as_string());
  }
  return servers;
}

// SQLite may hand back a whole number as an integer, so 90 becomes 90.0. Null, text, a blob or a
// failed read all give no value, so an odd duration leaves the field empty instead of failing the
// row.
std::optional<double> real_column(const database::Statement& statement, int index) {
  auto value = statement.column_value(index);
  if (!value) return std::nullopt;
  if (const double* real = std::get_if<double>(&*value)) return *real;
  if (const std::int64_t* integer = std::get_if<std::int64_t>(&*value)) return static_cast<double>(*integer);
  return std::nullopt;
}

// Turns a SQLite column result into the module's own error type, so that the columns of a row can
// be checked together.
template <class T>
Result<T> column(const database::SqlResult<T>& value) {
  if (!value) return mapped(value.error());
  return *value;
}

// The transaction is placed in the caller's optional so that it stays open after this returns. A
// deferred begin takes no lock until the first statement reads, which suits paths that only read.
Result<void> begin_read(std::optional<database::Transaction>& transaction, Connection& connection,
                        std::string_view fallback = kDatabaseFailed) {
  auto begun = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!begun) return mapped(begun.error(), fallback);
  transaction.emplace(std::move(*begun));
  return {};
}

Result<void> commit(database::Transaction& transaction, std::string_view fallback = kDatabaseFailed) {
  if (auto done = transaction.commit(); !done) return mapped(done.error(), fallback);
  return {};
}

// Runs before the database is touched. The bounds on offset and page size also make their later
// casts to signed SQL integers harmless in range, and a page size of 0 is refused.
Result<void> check_files_query(const FilesQuery& query) {
  const bool valid = query.schema_version == 1 &&
                     accept_archive_text(query.request_id, 256) &&
                     query.offset <= kTitleFileOffsetLimit && query.page_size >= 1 &&
                     query.page_size <= kTitleFilePageLimit && is_reference(query.title_ref);
  if (!valid) return fail("archive-query-invalid");
  return {};
}

// The display title of an Internet Archive file row.
std::string file_row_title(const std::optional<std::string>& file_title, std::string_view file_name) {
  // A title that fails the text rule is replaced by the file name, not shortened; only the file
  // name is ever cut.
  if (file_title && accept_archive_text(*file_title, kFileRowTextBytes)) return *file_title;
  return archive_file_row_text(file_name);
}

// A title with no eligible files gives an empty page with a total of 0, not an error. The count
// and the row query both filter on eligible=1, so "more" must not be computed from a count that
// includes ineligible rows.
Result<ArchiveTitleFilesPage> list_internet_archive_files(Connection& connection, const FilesQuery& query,
                                                          std::int64_t revision, const LibraryCheck& admission) {
  auto count = database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM archive_file_v1 WHERE title_ref=?1 AND eligible=1",
      {std::string_view(query.title_ref)});
  if (!count) return mapped(count.error());
  if (*count > static_cast<std::int64_t>(kTitleFileLimit)) return fail("archive-file-limit");
  auto statement = connection.prepare(
      "SELECT f.file_ref,f.file_title,f.file_name,f.item_id,f.duration_seconds,f.size_bytes,f.observed_ms FROM "
      "archive_file_v1 f JOIN archive_title_v1 t ON t.title_ref=f.title_ref WHERE f.title_ref=?1 AND f.eligible=1 "
      "ORDER BY f.file_name LIMIT ?2 OFFSET ?3");
  if (!statement) return mapped(statement.error());
  if (auto bound = statement->bind_all({std::string_view(query.title_ref), static_cast<std::int64_t>(query.page_size),
                                        static_cast<std::int64_t>(query.offset)});
      !bound) {
    return mapped(bound.error());
  }
  ArchiveTitleFilesPage page;
  page.revision = std::to_string(revision);
  page.title_ref = query.title_ref;
  page.total_count = static_cast<std::uint64_t>(*count);
  page.offset = query.offset;
  while (true) {
    auto row = statement->step();
    if (!row) return mapped(row.error());
    if (!*row) break;
    // Checked for each row so that a withdrawn admission stops a long page early; the rows
    // gathered so far are dropped.
    if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
    ArchiveTitleFile file;
    auto file_ref = column(statement->column_text(0));
    auto file_title = column(database::ColumnReader<std::optional<std::string>>::read(*statement, 1));
    auto file_name = column(statement->column_text(2));
    auto item_id = column(statement->column_text(3));
    auto size = column(statement->column_text(5));
    auto observed = column(statement->column_int(6));
    // Reports the first failed column in column order, before any result is dereferenced below.
    // The duration is absent from this list because it is read leniently.
    for (const Error* failure : {file_ref ? nullptr : &file_ref.error(), file_title ? nullptr : &file_title.error(),
                                 file_name ? nullptr : &file_name.error(), item_id ? nullptr : &item_id.error(),
                                 size ? nullptr : &size.error(), observed ? nullptr : &observed.error()}) {
      if (failure) return std::unexpected(*failure);
    }
    file.file_ref = std::move(*file_ref);
    file.title = file_row_title(*file_title, *file_name);
    file.file_name = std::move(*file_name);
    file.item_id = std::move(*item_id);
    file.format = "h.264";
    file.duration_seconds = real_column(*statement, 4);
    file.size_bytes = std::move(*size);
    file.observed_ms = *observed;
    page.files.push_back(std::move(file));
  }
  // This last check also covers a page without rows, where the check inside the loop never ran.
  if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
  page.more = page.offset + page.files.size() < page.total_count;
  return page;
}

// Looks for a removal of the file, reads the eligible row, looks for a removal of its title, then
// validates the stored values. "archive-file-unavailable" means there is nothing to offer;
// "archive-file-invalid" means a row exists but breaks a rule. The reads are separate statements,
// so they share one state only within a caller's transaction.
Result<ArchiveFileRecord> read_internet_archive_file(Connection& connection, std::string_view file_ref) {
  if (auto removed = is_archive_removed(connection, "file", file_ref); !removed || *removed) {
    if (!removed) return std::unexpected(removed.error());
    return fail("archive-file-unavailable", "file removed");
  }
  auto row = database::query_row<std::string, std::string, std::string, std::optional<std::string>, std::string,
                                 database::Value, std::optional<std::int64_t>>(
      connection,
      "SELECT item_id,file_name,size_bytes,sha1,servers,duration_seconds,provider_index FROM archive_file_v1 WHERE "
      "file_ref=?1 AND eligible=1 AND format='h.264'",
      {file_ref});
  if (!row) {
    if (row.error().kind == SqliteFailure::Kind::NoRow) return fail("archive-file-unavailable");
    return mapped(row.error());
  }
  auto& [item_id, file_name, size_bytes, sha1, servers_text, duration, provider_index] = *row;
  // The title reference is derived from the item id, which is known only once the row has been
  // read; hence this check cannot join the first one.
  if (auto removed = is_archive_removed(connection, "title", archive_download_store::archive_title_reference(item_id));
      !removed || *removed) {
    if (!removed) return std::unexpected(removed.error());
    return fail("archive-file-unavailable", "title removed");
  }
  auto servers = parse_servers(servers_text);
  if (!servers) return fail("archive-file-invalid", "servers");
  if (!valid_item_identifier(item_id)) return fail("archive-file-invalid", "item_id");
  if (!accept_item_file_name(file_name)) return fail("archive-file-invalid", "file_name");
  // The reference is recomputed from the stored item id and file name, so a row whose names no
  // longer belong to its reference is refused instead of resolving to another file.
  if (archive_file_ref(item_id, file_name) != file_ref) return fail("archive-file-invalid", "file_ref");
  if (!valid_row_size(size_bytes)) return fail("archive-file-invalid", "size_bytes");
  if (servers->size() > kArchiveFileServerLimit) return fail("archive-file-invalid", "servers");
  for (const std::string& server : *servers) {
    if (!valid_storage_server(server)) return fail("archive-file-invalid", "server");
  }
  // The strings are moved out of the row here, so checks on them must stay above this line.
  ArchiveFileRecord file{std::move(item_id), std::move(file_name), std::move(size_bytes), std::move(sha1),
                         std::move(*servers), std::nullopt, std::nullopt};
  if (const double* real = std::get_if<double>(&duration)) file.duration_seconds = *real;
  if (const std::int64_t* whole = std::get_if<std::int64_t>(&duration)) file.duration_seconds = double(*whole);
  // An index outside the unsigned 32-bit range is treated as absent, not as an error: 4294967295
  // is kept, while -1 and 4294967296 are dropped before the cast could wrap them.
  if (provider_index && *provider_index >= 0 && *provider_index <= 0xFFFFFFFF) {
    file.provider_index = static_cast<std::uint32_t>(*provider_index);
  }
  return file;
}

// Duration and provider index are left out, so a change in those alone does not count as a changed
// file. The server list is compared in order, so the same servers in another order do count.
bool same_archive_file(const ArchiveFileRecord& a, const ArchiveFileRecord& b) {
  return a.item_id == b.item_id && a.file_name == b.file_name && a.size_bytes == b.size_bytes && a.sha1 == b.sha1 &&
         a.servers == b.servers;
}

}  // namespace

std::string archive_file_ref(std::string_view item_id, std::string_view file_name) {
  return archive_download_store::archive_file_reference(item_id, file_name);
}

std::string archive_file_row_text(std::string_view text) {
  if (text.size() <= kFileRowTextBytes) return std::string(text);
  // text[head] is the first byte left out. If it is a continuation byte, the cut lies inside a
  // character and moves back to that character's start: for a three-byte character starting at
  // 383, head becomes 383 and the character is left out whole. This read needs the row limit to be
  // at least 384.
  std::size_t head = 384;
  while (head > 0 && utf8_continuation(static_cast<unsigned char>(text[head]))) --head;
  // The tail moves the other way, forward to the next character start, so it holds at most 125
  // bytes. With 384 for the head and 3 for the ellipsis, a shortened text is at most 512 bytes.
  // Keeping the end preserves a file name's extension.
  std::size_t tail = text.size() - 125;
  while (tail < text.size() && utf8_continuation(static_cast<unsigned char>(text[tail]))) ++tail;
  std::string shortened(text.substr(0, head));
  shortened += kEllipsis;
  shortened += text.substr(tail);
  return shortened;
}

Result<ArchiveTitleFilesPage> list_archive_title_files(Connection& connection, const FilesQuery& query,
                                                       const LibraryCheck& admission,
                                                       const ProviderFileCatalog& providers) {
  if (auto valid = check_files_query(query); !valid) return std::unexpected(valid.error());
  // The answer picks both the listing function and the storage code, so it is needed before the
  // transaction begins.
  auto provider = provider_title_known(connection, query.title_ref);
  if (!provider) return std::unexpected(provider.error());
  const std::string_view fallback = *provider ? kProviderStorageFailed : kDatabaseFailed;
  if (*provider && !providers.list_title) return fail(std::string(kProviderStorageFailed), "no provider catalog");
  std::optional<database::Transaction> transaction;
  if (auto begun = begin_read(transaction, connection, fallback); !begun) return std::unexpected(begun.error());
  // Read inside the transaction, so the revision written on the page and the rows below come from
  // the same state.
  auto revision = check_archive_revision(connection, query.expected_revision);
  if (!revision) return std::unexpected(revision.error());
  auto page = *provider ? providers.list_title(connection, query, *revision, admission)
                        : list_internet_archive_files(connection, query, *revision, admission);
  if (!page) return page;
  if (auto done = commit(*transaction, fallback); !done) return std::unexpected(done.error());
  return page;
}

// The provider side is asked first, and the Internet Archive table is read only if it does not
// know the reference. Without file_known every reference is read as an Internet Archive one. A
// catalog that sets file_known must also set resolve_file, which is called here without a test.
Result<ResolvedArchiveFile> read_archive_file(Connection& connection, std::string_view file_ref,
                                              const ProviderFileCatalog& providers) {
  if (providers.file_known) {
    auto known = providers.file_known(connection, file_ref);
    if (!known) return std::unexpected(known.error());
    if (*known) {
      auto resolved = providers.resolve_file(connection, file_ref);
      if (!resolved) return std::unexpected(resolved.error());
      return ResolvedArchiveFile(std::move(*resolved));
    }
  }
  auto file = read_internet_archive_file(connection, file_ref);
  if (!file) return std::unexpected(file.error());
  return ResolvedArchiveFile(std::move(*file));
}

// Reads the file again and compares it with what the caller resolved earlier, so work begun on an
// older answer can stop. It opens no transaction and checks no catalog revision: a newer revision
// is fine as long as this file is unchanged.
Result<void> resolve_archive_file(Connection& connection, std::string_view file_ref,
                                  const ResolvedArchiveFile& expected, const ProviderFileCatalog& providers) {
  if (!is_reference(file_ref)) return fail("archive-file-invalid", "reference");
  if (const auto* archive_file = std::get_if<ArchiveFileRecord>(&expected)) {
    auto fresh = read_archive_file(connection, file_ref, providers);
    if (!fresh) return std::unexpected(fresh.error());
    // The pointer is null when the reference now resolves to a provider file, which counts as
    // changed too.
    const auto* now = std::get_if<ArchiveFileRecord>(&*fresh);
    if (!now || !same_archive_file(*now, *archive_file)) return fail("archive-file-changed");
    return {};
  }
  const auto& provider_file = std::get<ProviderFileRecord>(expected);
  if (!providers.resolve_file) return fail(std::string(kProviderStorageFailed), "no provider catalog");
  auto fresh = providers.resolve_file(connection, file_ref);
  if (!fresh) return std::unexpected(fresh.error());
  // For provider files the selection digest alone decides; the title reference is not compared.
  if (fresh->selection_digest != provider_file.selection_digest) return fail("archive-file-changed");
  return {};
}

namespace {

// Steps shared by the playback and the download resolution: the reference, the transaction, the
// revision and the file.
Result<ResolvedArchiveFile> read_file_at_revision(Connection& connection, std::optional<database::Transaction>& open,
                                                  std::string_view file_ref, std::string_view expected_revision,
                                                  const ProviderFileCatalog& providers) {
  if (!is_reference(file_ref)) return fail("archive-file-invalid", "reference");
  // The caller owns the transaction and must commit it after success, which leaves it free to read
  // more from the same state first.
  if (auto begun = begin_read(open, connection); !begun) return std::unexpected(begun.error());
  if (auto revision = check_archive_revision(connection, expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  return read_archive_file(connection, file_ref, providers);
}

}  // namespace

Result<ResolvedArchiveFile> check_archive_file_revision(Connection& connection, std::string_view file_ref,
                                                        std::string_view expected_revision,
                                                        const ProviderFileCatalog& providers) {
  std::optional<database::Transaction> transaction;
  auto file = read_file_at_revision(connection, transaction, file_ref, expected_revision, providers);
  if (!file) return file;
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  return file;
}

// Only Internet Archive files have a download source; a provider file resolves but is then refused
// with its own code. The title is read before the commit so that it matches the file's state.
Result<ArchiveDownloadSource> resolve_download_source(Connection& connection, std::string_view file_ref,
                                                      std::string_view expected_revision,
                                                      const ProviderFileCatalog& providers) {
  std::optional<database::Transaction> transaction;
  auto file = read_file_at_revision(connection, transaction, file_ref, expected_revision, providers);
  if (!file) return std::unexpected(file.error());
  auto* archive_file = std::get_if<ArchiveFileRecord>(&*file);
  if (!archive_file) return fail("public-archive-download-unsupported");
  // A null file title falls back to the file name in SQL. Neither is shortened here, unlike the
  // text of a listed row.
  auto title = database::query_row<std::string, std::string, std::string>(
      connection,
      "SELECT t.title_ref,t.title,COALESCE(f.file_title,f.file_name) FROM archive_file_v1 f JOIN archive_title_v1 t ON "
      "t.title_ref=f.title_ref WHERE f.file_ref=?1",
      {file_ref});
  if (!title) return mapped(title.error());
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  auto& [title_ref, title_text, file_title] = *title;
  return ArchiveDownloadSource{std::move(*archive_file), std::string(file_ref), std::move(title_ref),
                               std::move(title_text), std::move(file_title)};
}

namespace {

// A null clock means the catalog's own. A clock that fails is passed on as no time, and the error
// detail then says "clock" instead of "stale".
Result<void> fresh_proof(const DeadFileProof& proof, const ArchiveClock& clock) {
  auto now = clock ? clock() : archive_catalog_clock_ms();
  if (!dead_proof_is_fresh(proof, now ? std::optional<std::int64_t>(*now) : std::nullopt)) {
    return fail("archive-dead-proof-invalid", now ? "stale" : "clock");
  }
  return {};
}

// Deletes the row and every title left without an eligible file; answers the rows removed.
Result<std::uint64_t> delete_dead_file(Connection& connection, std::string_view file_ref, const DeadFileProof& proof) {
  auto row = database::query_row<std::string, std::string>(
      connection, "SELECT item_id,file_name FROM archive_file_v1 WHERE file_ref=?1", {file_ref});
  if (!row) {
    // A row that is already gone counts as zero removed, so repeating a removal succeeds without
    // raising the revision.
    if (row.error().kind == SqliteFailure::Kind::NoRow) return std::uint64_t{0};
    return mapped(row.error());
  }
  // The proof names the file it was made for; without this comparison a proof for one file could
  // delete another's row.
  if (std::get<0>(*row) != proof.item_id || std::get<1>(*row) != proof.file_name) {
    return fail("archive-dead-proof-invalid", "another file");
  }
  auto deleted = database::execute_with_params(connection, "DELETE FROM archive_file_v1 WHERE file_ref=?1", {file_ref});
  if (!deleted) return mapped(deleted.error());
  if (*deleted == 0) return std::uint64_t{0};
  // Runs only after a row was deleted. The title cleanup is not limited to this file's title, and
  // the revision rises by exactly one, which the caller relies on when it reports the new
  // revision.
  if (auto titles = connection.execute_batch(
          "DELETE FROM archive_title_v1 WHERE NOT EXISTS(SELECT 1 FROM archive_file_v1 f WHERE "
          "f.title_ref=archive_title_v1.title_ref AND f.eligible=1);"
          "UPDATE archive_catalog_meta_v1 SET revision=revision+1 WHERE singleton=1;");
      !titles) {
    return mapped(titles.error());
  }
  return static_cast<std::uint64_t>(*deleted);
}

}  // namespace

Result<DeadFileRemoval> remove_dead_archive_file(Connection& connection, std::string_view file_ref,
                                                 std::string_view expected_revision, const DeadFileProof& proof,
                                                 const LibraryCheck& admission, const ArchiveClock& clock) {
  if (!is_reference(file_ref)) return fail("archive-dead-proof-invalid", "reference");
  if (auto fresh = fresh_proof(proof, clock); !fresh) return std::unexpected(fresh.error());
  if (auto admitted = run_check(admission); !admitted) return std::unexpected(admitted.error());
  // An immediate transaction takes the write lock at the start, so no other writer can change the
  // catalog between the revision check and the delete.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return mapped(transaction.error());
  auto revision = check_archive_revision(connection, expected_revision);
  if (!revision) return std::unexpected(revision.error());
  // The last revision cannot be raised, so the removal is refused before anything is deleted, even
  // if the row turns out to be missing.
  if (*revision == kLastArchiveRevision) return fail("archive-revision-exhausted");
  auto removed = delete_dead_file(connection, file_ref, proof);
  if (!removed) return std::unexpected(removed.error());
  // Counted after the delete, so titles dropped with the file are no longer included.
  auto titles = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_title_v1");
  if (!titles) return mapped(titles.error());
  // Time passes while waiting for the lock and writing, so both the admission and the proof's age
  // are tested again; a proof that was fresh on entry may have expired by now.
  const LibraryCheck before_commit = [&]() -> Result<void> {
    if (auto admitted = run_check(admission); !admitted) return admitted;
    return fresh_proof(proof, clock);
  };
  if (auto checked = before_commit(); !checked) return std::unexpected(checked.error());
  // This also runs when no row was removed. It shares the transaction, so a failure here returns
  // without committing the delete.
  if (auto advanced = advance_archive_namespace(connection, false, admission); !advanced) {
    return std::unexpected(advanced.error());
  }
  // Repeated because the step above takes time as well; nothing but the commit may come after this
  // check.
  if (auto checked = before_commit(); !checked) return std::unexpected(checked.error());
  if (auto done = transaction->commit(); !done) return mapped(done.error());
  DeadFileRemoval removal;
  // Computed instead of read back: from revision 41, one removed row gives "42" and none gives
  // "41", matching the single increment made with the delete.
  removal.revision = std::to_string(*revision + (*removed > 0 ? 1 : 0));
  removal.confirmed_dead = *removed;
  removal.title_count = static_cast<std::uint64_t>(*titles);
  return removal;
}

std::string write_archive_title_files_json(const ArchiveTitleFilesPage& page) { return record::write_text(page); }
std::string write_dead_file_removal_json(const DeadFileRemoval& removal) { return record::write_text(removal); }

}  // namespace zorvex::archives
