/*
 * Reads one account's media listing from the database in pages. read_account_media_page checks the
 * request, opens one transaction, loads the vault and catalog rows that give the listing its
 * authority, and compares their revisions with those the caller expects. It then reads, validates
 * and trims the entries to a byte budget. The authority has to come first, because its account
 * revision selects the entries. Some readers take an error map or code, so that their caller
 * chooses how failures are named. Admission is asked again between steps and for each row, so a
 * long read can be stopped.
 */
#include "accounts/account_catalog_owner.h"

#include <unordered_set>

#include "accounts/account_media_store.h"
#include "accounts/account_records.h"
#include "accounts/account_revision_text.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;

// Both revisions are selected so that read_vault_authority_row can compare them. The inner join
// gives no row when either table lacks the account.
constexpr std::string_view kVaultRow =
    "SELECT m.revision,m.secret_ref,m.server_origin,m.allow_http,v.active,v.revision FROM account_vault_meta_v1 m "
    "JOIN account_vault_versions_v1 v ON v.id=m.id WHERE m.id=?1";

// The listing's rows: only entries of the catalog in force whose media reference is current.
constexpr std::string_view kMediaEntries =
    "SELECT e.channel_id,e.name,e.category,e.provider_id,e.epg_id,e.stream_ref FROM account_media_entry_v1 e "
    "JOIN account_media_catalog_v1 cat ON cat.account_id=e.account_id "
    "JOIN account_vault_meta_v1 m ON m.id=cat.account_id AND m.revision=cat.account_revision "
    "AND m.secret_ref=cat.secret_ref "
    "JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id "
    "AND r.account_revision=m.revision AND r.purpose='media' "
    "WHERE e.account_id=?1 AND m.revision=?2 AND e.channel_id>?3 ORDER BY e.channel_id LIMIT ?4";

// An empty text passes, so the caller has to fix the length, as is_account_channel_id does.
bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Steps the statement once. An empty optional means the rows have ended, which keeps the end of
// the listing apart from a storage error.
Result<std::optional<AccountMediaEntry>> read_entry(database::Statement& statement) {
  auto row = statement.step();
  if (!row) return std::unexpected(account_media_storage_error(row.error()));
  if (!*row) return std::optional<AccountMediaEntry>();
  AccountMediaEntry entry;
  auto id = statement.column_text(0);
  auto name = statement.column_text(1);
  auto category = statement.column_text(2);
  auto stream = statement.column_text(5);
  if (!id || !name || !category || !stream) return fail("account-media-storage-failed");
  entry.id = std::move(*id);
  entry.name = std::move(*name);
  entry.category = std::move(*category);
  entry.stream_reference = std::move(*stream);
  // The provider and guide ids may be NULL in the table. Such a column leaves its member as
  // constructed, while a column that has a value but cannot be read fails the whole read.
  for (const auto& [column, member] : {std::pair{3, &AccountMediaEntry::provider_id},
                                       std::pair{4, &AccountMediaEntry::epg_id}}) {
    if (statement.column_is_null(column)) continue;
    auto text = statement.column_text(column);
    if (!text) return fail("account-media-storage-failed");
    entry.*member = std::move(*text);
  }
  return std::optional<AccountMediaEntry>(std::move(entry));
}

// The rows after the authority: in id order, unique stream references, within the byte budget.
Result<std::vector<AccountMediaEntry>> take_rows(std::vector<AccountMediaEntry> rows, const ListRequest& request,
                                                 const AdmissionCheck& admit) {
  std::vector<AccountMediaEntry> taken;
  std::unordered_set<std::string> references;
  // The count starts at 512 to leave room for the page's own fields around the rows. It is an
  // estimate; read_account_media_page measures the finished page again.
  std::size_t budget = 512;
  // Starting from the caller's cursor means that the first row, too, must lie after it. With an
  // empty cursor any valid id does.
  std::string_view previous = request.after_id;
  for (AccountMediaEntry& row : rows) {
    if (auto ok = admit(); !ok) return std::unexpected(ok.error());
    // Ids must rise strictly, so a repeated id fails as well as one out of order. The insert comes
    // last in the chain and both records the stream reference and reports a duplicate. One bad row
    // fails the page instead of being skipped.
    if (!is_account_channel_id(row.id, request.account_id) || row.id <= previous ||
        !is_lower_hex_32(row.stream_reference) || !references.insert(row.stream_reference).second) {
      return fail("account-media-invalid");
    }
    // Each row is charged its serialised size and one byte more for a separator.
    budget += record::write_text(row).size() + 1;
    if (budget > kListPageBytes) {
      // A first row that is too large is an error, because an empty page would give the caller no
      // id to continue from. After at least one row the page just ends early, and the row left out
      // opens the next page.
      if (taken.empty()) return fail("account-catalog-page-too-large");
      break;
    }
    taken.push_back(std::move(row));
    // Set again after every push, because a growing vector moves the strings this view points
    // into.
    previous = taken.back().id;
  }
  return taken;
}

}  // namespace

// The form is "account-", the account id, "-" and 64 lower-case hexadecimal digits. For an account
// id of 32 characters the prefix is 8 + 32 + 1 = 41 and the whole id 105 characters. The size is
// compared first, so the later index and substr calls stay within the text.
bool is_account_channel_id(std::string_view id, std::string_view account_id) {
  constexpr std::string_view kPrefix = "account-";
  const std::size_t prefix = kPrefix.size() + account_id.size() + 1;
  return id.size() == prefix + 64 && id.starts_with(kPrefix) && id.substr(kPrefix.size(), account_id.size()) == account_id &&
         id[prefix - 1] == '-' && is_lower_hex(id.substr(prefix));
}

// The stored origin must already equal its canonical form; one that would merely normalise to an
// accepted origin is refused.
bool check_server_origin(std::string_view origin, bool allow_http) {
  auto canonical = check_secure_transport(origin, allow_http);
  return canonical && *canonical == origin;
}

Result<bool> catalog_table_exists(Connection& connection, std::string_view table, StorageErrorMap map) {
  auto exists = database::table_exists(connection, table);
  if (!exists) return std::unexpected(map(exists.error()));
  return *exists;
}

// A missing row is an ordinary answer here, an empty optional. Other SQL errors are returned
// unmapped, so the caller applies its own error map.
database::SqlResult<std::optional<MediaCatalogRow>> read_account_media_catalog_row(Connection& connection,
                                                                                   std::string_view account_id) {
  auto row = database::query_row<std::int64_t, std::string, std::string, std::int64_t>(
      connection, "SELECT account_revision,secret_ref,batch_id,revision FROM account_media_catalog_v1 WHERE account_id=?1",
      {Param(account_id)});
  if (!row && row.error().kind == SqliteFailure::Kind::NoRow) return std::optional<MediaCatalogRow>();
  if (!row) return std::unexpected(row.error());
  auto& [account_revision, secret_ref, batch_id, revision] = *row;
  return std::optional<MediaCatalogRow>(
      MediaCatalogRow{account_revision, std::move(secret_ref), std::move(batch_id), revision});
}

Result<VaultAuthorityRow> read_vault_authority_row(Connection& connection, std::string_view account_id,
                                                   StorageErrorMap map) {
  auto table = catalog_table_exists(connection, "account_vault_meta_v1", map);
  if (!table) return std::unexpected(table.error());
  // A missing vault table means that a sign-in is required, while a missing row in an existing
  // table is reported as a removed account.
  if (!*table) return fail("account-sign-in-required");
  auto row = database::query_row<std::int64_t, std::string, std::string, bool, bool, std::int64_t>(
      connection, kVaultRow, {Param(account_id)});
  if (!row && row.error().kind == SqliteFailure::Kind::NoRow) return fail("account-removed");
  if (!row) return std::unexpected(map(row.error()));
  auto& [revision, secret_ref, origin, allow_http, active, version] = *row;
  // The authority holds only when the vault's two tables agree. For example, a meta row at
  // revision 4 beside a version row at 3 asks for a new sign-in, as does an inactive version.
  if (revision < 1 || revision != version || !active || !is_lower_hex_32(secret_ref)) {
    return fail("account-sign-in-required");
  }
  if (!check_server_origin(origin, allow_http)) return fail("account-origin-refused");
  return VaultAuthorityRow{revision, std::move(secret_ref), std::move(origin)};
}

Result<MediaCatalogRow> read_catalog_in_force(Connection& connection, std::string_view account_id,
                                              const VaultAuthorityRow& vault, StorageErrorMap map,
                                              std::string_view invalid_code) {
  auto table = catalog_table_exists(connection, "account_media_catalog_v1", map);
  if (!table) return std::unexpected(table.error());
  if (!*table) return fail("account-media-not-collected");
  auto row = read_account_media_catalog_row(connection, account_id);
  if (!row) return std::unexpected(map(row.error()));
  if (!*row) return fail("account-media-not-collected");
  MediaCatalogRow& catalog = **row;
  // A catalog is in force only for the vault revision and secret reference it was stored with. One
  // collected at revision 3 counts as revoked once the vault stands at 4, even though its rows are
  // still there.
  if (catalog.account_revision != vault.revision || catalog.secret_ref != vault.secret_ref) {
    return fail("account-media-reference-revoked");
  }
  // Reached only when the catalog matches the vault, so the caller's code reports a malformed
  // catalog row and not an outdated one.
  if (catalog.revision < 1 || !is_lower_hex_32(catalog.batch_id)) return fail(std::string(invalid_code));
  return std::move(catalog);
}

Result<AccountMediaAuthority> load_account_media_authority(Connection& connection, std::string_view account_id) {
  // The vault row is read before the catalog because the catalog is judged against it, so a
  // sign-in or removal error takes precedence over a missing catalog.
  auto vault = read_vault_authority_row(connection, account_id, account_catalog_storage_error);
  if (!vault) return std::unexpected(vault.error());
  auto catalog =
      read_catalog_in_force(connection, account_id, *vault, account_catalog_storage_error, "account-media-invalid");
  if (!catalog) return std::unexpected(catalog.error());
  return AccountMediaAuthority{std::move(catalog->secret_ref), std::move(catalog->batch_id),
                               std::move(vault->server_origin), vault->revision, catalog->revision};
}

// Success means that there is no conflict. A revision text that does not parse returns the
// parser's own error, which keeps a malformed request apart from an outdated one.
Result<void> media_revision_conflict(const AccountMediaAuthority& authority, std::string_view expected_account,
                                     std::optional<std::string_view> expected_media) {
  auto account = parse_account_revision(expected_account);
  if (!account) return std::unexpected(account.error());
  if (*account != authority.account_revision) return fail("account-revision-conflict");
  // Without an expected media revision, as a first page may be asked for, the account revision
  // alone decides.
  if (!expected_media) return {};
  auto media = parse_account_revision(*expected_media);
  if (!media) return std::unexpected(media.error());
  if (*media != authority.media_revision) return fail("account-media-revision-conflict");
  return {};
}

Result<void> check_list_request(const ListRequest& request) {
  if (request.schema_version != 1 || !is_lower_hex_32(request.account_id) || request.limit < 1 ||
      request.limit > kListPageLimit) {
    return fail("account-catalog-request-invalid");
  }
  // A request that continues a listing must name the media revision it began with. If the catalog
  // is replaced between two pages, the caller then gets a conflict instead of a listing mixed from
  // two catalogs.
  if (!request.after_id.empty() &&
      (!is_account_channel_id(request.after_id, request.account_id) || !request.expected_media_revision)) {
    return fail("account-catalog-request-invalid");
  }
  if (auto account = parse_account_revision(request.expected_account_revision); !account) {
    return std::unexpected(account.error());
  }
  if (request.expected_media_revision) {
    if (auto media = parse_account_revision(*request.expected_media_revision); !media) {
      return std::unexpected(media.error());
    }
  }
  return {};
}

Result<std::vector<AccountMediaEntry>> read_media_entries(Connection& connection, std::string_view account_id,
                                                          std::int64_t account_revision, std::string_view after_id,
                                                          std::size_t limit) {
  // The arguments are checked again because this reader can be called without check_list_request.
  // The 128 bytes leave room for a full channel id of 105.
  if (after_id.size() > 128 || limit < 1 || limit > kListPageLimit || account_revision < 1 ||
      !is_lower_hex_32(account_id)) {
    return fail("account-media-invalid");
  }
  auto statement = connection.prepare(kMediaEntries);
  if (!statement) return std::unexpected(account_media_storage_error(statement.error()));
  if (auto bound = statement->bind_all({Param(account_id), Param(account_revision), Param(after_id),
                                        Param(static_cast<std::int64_t>(limit))});
      !bound) {
    return std::unexpected(account_media_storage_error(bound.error()));
  }
  std::vector<AccountMediaEntry> entries;
  // Ends when read_entry reports the end of the rows or fails; the query's LIMIT bounds the number
  // of rounds.
  for (;;) {
    auto entry = read_entry(*statement);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return entries;
    entries.push_back(std::move(**entry));
  }
}

Result<AccountMediaPage> read_account_media_page(Connection& connection, const ListRequest& request,
                                                 const AdmissionCheck& admit) {
  if (auto checked = check_list_request(request); !checked) return std::unexpected(checked.error());
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  // One transaction covers the authority, the rows and the look ahead, so they all see the same
  // state of the database even if a refresh commits in between.
  auto snapshot = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(account_catalog_storage_error(snapshot.error()));
  auto authority = load_account_media_authority(connection, request.account_id);
  if (!authority) return std::unexpected(authority.error());
  // A view into the request's own text, which outlives this call's use of it.
  const std::optional<std::string_view> expected_media =
      request.expected_media_revision ? std::optional<std::string_view>(*request.expected_media_revision)
                                      : std::nullopt;
  if (auto conflict = media_revision_conflict(*authority, request.expected_account_revision, expected_media);
      !conflict) {
    return std::unexpected(conflict.error());
  }
  auto rows = read_media_entries(connection, request.account_id, authority->account_revision, request.after_id,
                                 request.limit);
  if (!rows) return std::unexpected(rows.error());
  auto taken = take_rows(std::move(*rows), request, admit);
  if (!taken) return std::unexpected(taken.error());
  AccountMediaPage page{1, request.account_id, std::to_string(authority->account_revision),
                        std::to_string(authority->media_revision), std::move(*taken), std::nullopt};
  if (!page.channels.empty()) {
    // Looks for one row after the last one kept, so rows cut by the byte budget count as well as
    // rows beyond the limit. If 50 rows were read and 30 kept, the 31st is found and the 30th id
    // becomes the cursor. Without a further row the cursor stays empty, which ends the listing.
    auto more = read_media_entries(connection, request.account_id, authority->account_revision,
                                   page.channels.back().id, 1);
    if (!more) return std::unexpected(more.error());
    if (!more->empty()) page.next_after_id = page.channels.back().id;
  }
  // Admission is asked again because it may have been withdrawn during the reads, and once more
  // after the commit and the size check, just before the page is handed out.
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(account_catalog_storage_error(committed.error()));
  }
  // Measures the real page, since the row budget allowed only a fixed amount for the other fields
  // and the cursor.
  if (record::write_text(page).size() > kListPageBytes) return fail("account-catalog-page-too-large");
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  return page;
}

}  // namespace zorvex::accounts
