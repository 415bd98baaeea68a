// The account media store: an account's stored live channel catalog. The channels' plain
// metadata lives in rows of the main database; their stream addresses, which may carry the
// account's credentials, live only in protected page files in the vault directory, one file per
// page ("<page_ref>.zvam"), each a JSON array of {"reference": stream_ref, "urls": [...]}.
//
//   account_media_catalog_v1  one row per account with a catalog: the vault revision and
//                             secret_ref it was written for, its batch id, the media revision
//   account_media_page_v1     one row per page file: index and protected size
//   account_media_entry_v1    one row per channel, tied to its addresses by a stream reference
//                             registered in account_vault_references_v1 (purpose 'media')
//
// A catalog is written in two storage steps (encode, then replace), both under the storage
// writer lock, with the page protection and page file writes between them outside the lock;
// the replacement re-checks the vault row, the storage generation and the media revision, so a
// catalog never commits against an account that moved meanwhile. The replacement never deletes
// files: the replaced pages go afterwards (remove_unreferenced_page_file), leftovers of a failed
// write with the next sweep (account_media_pages.h).
//
// Every step is synchronous on a connection the caller opened; `admit` is asked at the points
// each comment names and its code ends the step (an open transaction rolls back). Media
// statement failures answer "sqlite-busy", "sqlite-locked", "sqlite-storage-full" or
// "account-media-storage-failed".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "common/sensitive_string.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::size_t kMediaChannelsMax = 100000;
inline constexpr std::size_t kMediaPagesMax = 64;
inline constexpr std::size_t kMediaAddressesMax = 16;
inline constexpr std::size_t kMediaTextBytes = 16384;
inline constexpr std::size_t kMediaAddressBytes = 16384;
inline constexpr std::size_t kMediaPageBytes = 1048576;        // a page's plaintext, brackets included
inline constexpr std::size_t kMediaEntryBytes = 1048574;       // one entry of a page
inline constexpr std::size_t kMediaProtectedPageBytes = 1064960;  // a page file
inline constexpr std::size_t kMediaCatalogBytes = 20971520;    // pages plus the channel list's JSON
// The first field of every page file's entropy. Stored pages open only under it: never change.
inline constexpr std::string_view kMediaPageLabel = "Zorvex:account-media1:";
static_assert(kMediaPageLabel.size() == 22);

// One channel handed to the store: an acquired channel with its addresses in one list.
struct MediaChannel {
  std::string id;
  std::string name;
  std::string category;
  std::vector<SensitiveString> urls;  // 1 to 16: the main address, then its alternates
  std::optional<std::string> provider_id;
  std::optional<std::string> epg_id;
};

// What a catalog write is bound to; built by the encoding, checked again by the replacement.
struct MediaWriteAuthority {
  std::string account_id;
  std::string secret_ref;
  std::int64_t account_revision = 0;
  std::uint64_t storage_generation = 0;
};

struct MediaEntryRow {
  std::string channel_id;
  std::string name;
  std::string category;
  std::string stream_ref;
  std::optional<std::string> provider_id;
  std::optional<std::string> epg_id;
  std::string page_ref;
};

struct EncodedMediaPage {
  std::string page_ref;
  SensitiveString plaintext;  // the page's JSON array
  std::size_t index = 0;
};

struct EncodedMediaCatalog {
  MediaWriteAuthority authority;
  std::string batch_id;
  std::vector<EncodedMediaPage> pages;
  std::vector<MediaEntryRow> rows;
  std::int64_t base_revision = 0;  // the media revision read by the encoding
};

// A protected page file as written, in page order.
struct WrittenMediaPage {
  std::filesystem::path path;
  std::uint64_t cipher_bytes = 0;
};

struct MediaCatalogReplaced {
  std::string media_revision;  // decimal
  std::vector<std::string> replaced_pages;
  std::uint64_t channels = 0;
};

// The media statements' map: busy "sqlite-busy", locked "sqlite-locked", full
// "sqlite-storage-full", every other failure "account-media-storage-failed".
Error account_media_storage_error(const database::SqliteFailure& failure);

// Creates the vault tables ("account-storage-failed") and the media tables when missing.
// Errors: "account-media-storage-policy" (foreign keys off; nothing created), media codes.
Result<void> ensure_account_tables(database::Connection& connection);

// Creates the entry table's name and category indexes. Errors: "account-media-not-collected"
// (no entry table), map_storage_error with "account-catalog-query-storage-failed".
Result<void> ensure_account_media_indexes(database::Connection& connection);

// 16 random bytes as 32 lower-case hexadecimal digits. Errors: "account-media-random-unavailable".
Result<std::string> new_media_identifier();

// The account's media revision; 0 without a catalog row.
Result<std::int64_t> read_media_revision(database::Connection& connection, std::string_view account_id);

// A metadata text: at most `limit` bytes, not blank unless allowed, no control character and no
// "://" (so no row ever carries an address).
bool check_media_text(std::string_view text, std::size_t limit, bool blank_allowed);

// A stream address: at most 16,384 bytes, no control character, an absolute URL
// ("account-media-invalid"); https, or http when allowed, with a host and without user name,
// password or fragment ("account-media-https-required").
Result<void> check_stream_url(std::string_view address, bool allow_http);

// The vault row still matches: same storage generation ("account-storage-changed"), the row
// ("account-removed") at the same revision and secret_ref with an active version row at that
// revision ("account-revision-conflict").
Result<void> verify_media_authority(database::Connection& connection, const MediaWriteAuthority& authority,
                                    std::uint64_t current_generation);

// Splits the channels into pages of a new catalog; writes nothing but missing tables. In order:
// admission; the account record and the count (1 to 100,000, "account-media-invalid"); the
// tables; the authority; the media revision ("account-media-revision-exhausted" at the
// maximum); a batch id; then per channel: admission, its rules ("account-media-invalid"),
// check_stream_url on each address, a stream reference, the size budget ("account-media-too-large"
// past 20,971,520 bytes or 64 pages, "account-media-page-too-large" for one entry over
// 1,048,574 bytes); admission.
Result<EncodedMediaCatalog> encode_media_pages(database::Connection& connection, const SignedInAccount& account,
                                               std::uint64_t storage_generation, std::vector<MediaChannel> channels,
                                               const AdmissionCheck& admit);

// The entropy of one page file: the store's label, then the account id, the account revision,
// the secret reference, the batch id, the page reference and the page index, ":"-separated.
std::string media_page_entropy(const MediaWriteAuthority& authority, std::string_view batch_id,
                               std::string_view page_ref, std::size_t page_index);

// Swaps the account's stored catalog for the encoded one in one BEGIN IMMEDIATE transaction,
// after checking every written page file (link-free path, "account-vault-path-invalid"; a
// regular file of exactly its recorded size, 1 to 1,064,960 bytes, "account-vault-unavailable")
// and, inside, the authority (before the first write and before COMMIT) and the media revision
// ("account-media-revision-conflict"). Errors also: "account-media-invalid" (page counts),
// admission codes, media codes.
Result<MediaCatalogReplaced> replace_media_catalog(database::Connection& connection,
                                                   const EncodedMediaCatalog& catalog,
                                                   std::span<const WrittenMediaPage> written,
                                                   std::uint64_t storage_generation, const AdmissionCheck& admit);

// `directory` / (`page_ref` + ".zvam"), both link-free. Errors: "account-vault-path-invalid".
Result<std::filesystem::path> media_page_path(const std::filesystem::path& directory, std::string_view page_ref);

// Writes a protected page as a new file through a ".zvam-pending-" file, never replacing.
// Errors: "account-vault-path-invalid", "account-vault-unavailable".
Result<std::filesystem::path> write_media_page_file(const std::filesystem::path& directory,
                                                    std::string_view page_ref,
                                                    std::span<const std::uint8_t> protected_bytes);

// Deletes a page file no catalog in force references; a file already gone is fine.
// Errors: "account-media-still-referenced", media codes, "account-vault-path-invalid",
// "account-vault-cleanup-failed".
Result<void> remove_unreferenced_page_file(database::Connection& connection, const std::filesystem::path& directory,
                                           std::string_view page_ref);

// remove_unreferenced_page_file for each replaced page, stopping at the first failure.
Result<void> remove_replaced_media_pages(database::Connection& connection, const std::filesystem::path& directory,
                                         std::span<const std::string> page_refs);

}  // namespace zorvex::accounts
