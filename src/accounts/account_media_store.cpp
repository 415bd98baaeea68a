/*
 * Turns an account's channels into pages of secret addresses plus plain database rows, and swaps
 * the stored catalog for the new one in a single transaction. `encode_media_pages` builds
 * everything in memory and notes the account revision and catalog revision it started from. The
 * page files must then be written before `replace_media_catalog` runs, which checks the files and
 * both revisions again before it replaces any row. The old page references it returns can be
 * passed to `remove_replaced_media_pages` after the commit. An admission callback can stop the
 * long steps between rows.
 */
#include "accounts/account_media_store.h"

#include <openssl/crypto.h>

#include <limits>
#include <type_traits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "accounts/account_guide.h"
#include "accounts/account_media.h"
#include "accounts/account_media_pages.h"
#include "accounts/account_preferences.h"
#include "accounts/account_vault_secrets.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;
using database::Connection;
using database::Param;
using database::SqliteFailure;

// Deletions run down the foreign keys: removing the account row removes its catalog, and the
// catalog takes its pages and entries along. An entry also goes when its row in
// `account_vault_references_v1` goes, but not the other way round. The primary key on `account_id`
// allows one catalog per account.
constexpr std::string_view kMediaTables =
    "CREATE TABLE IF NOT EXISTS account_media_catalog_v1("
    "account_id TEXT PRIMARY KEY REFERENCES account_vault_meta_v1(id) ON DELETE CASCADE,"
    "account_revision INTEGER NOT NULL,secret_ref TEXT NOT NULL,batch_id TEXT NOT NULL,"
    "revision INTEGER NOT NULL CHECK(revision>0));"
    "CREATE TABLE IF NOT EXISTS account_media_page_v1("
    "page_ref TEXT PRIMARY KEY,"
    "account_id TEXT NOT NULL REFERENCES account_media_catalog_v1(account_id) ON DELETE CASCADE,"
    "batch_id TEXT NOT NULL,page_index INTEGER NOT NULL,cipher_bytes INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS account_media_entry_v1("
    "account_id TEXT NOT NULL REFERENCES account_media_catalog_v1(account_id) ON DELETE CASCADE,"
    "channel_id TEXT NOT NULL,name TEXT NOT NULL,category TEXT NOT NULL,provider_id TEXT,epg_id TEXT,"
    "stream_ref TEXT NOT NULL UNIQUE REFERENCES account_vault_references_v1(reference) ON DELETE CASCADE,"
    "page_ref TEXT NOT NULL REFERENCES account_media_page_v1(page_ref) ON DELETE CASCADE,"
    "PRIMARY KEY(account_id,channel_id));";

// The trailing `channel_id` gives equal names a fixed order. SQLite uses these indexes for
// comparing and sorting names only where the query asks for the same NOCASE collation.
constexpr std::string_view kMediaIndexes =
    "CREATE INDEX IF NOT EXISTS account_media_name_v1 ON account_media_entry_v1("
    "account_id,name COLLATE NOCASE,channel_id);"
    "CREATE INDEX IF NOT EXISTS account_media_category_v1 ON account_media_entry_v1("
    "account_id,category COLLATE NOCASE,name COLLATE NOCASE,channel_id);";

// A page file is protected only while a catalog bound to its account's current vault row
// names it: a catalog the account has outgrown no longer keeps its files.
constexpr std::string_view kPageInForce =
    "SELECT EXISTS(SELECT 1 FROM account_media_page_v1 p "
    "JOIN account_media_catalog_v1 cat ON cat.account_id=p.account_id "
    "JOIN account_vault_meta_v1 m ON m.id=cat.account_id AND m.revision=cat.account_revision "
    "AND m.secret_ref=cat.secret_ref WHERE p.page_ref=?1)";

std::unexpected<Error> media_error(const SqliteFailure& failure) {
  return std::unexpected(account_media_storage_error(failure));
}

// Carries a database result over to the module's own error codes. The void case is separate
// because there is no value to move out.
template <class T>
Result<T> media(database::SqlResult<T> result) {
  if (!result) return media_error(result.error());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The length is fixed first, so exactly 64 lower-case hex characters follow the prefix. The prefix
// holds the account id, which keeps a channel of another account out.
bool valid_channel_id(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 64 || !id.starts_with(prefix)) return false;
  for (const char c : id.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// An absent text is valid, but a present one must not be blank: "" is refused.
bool valid_optional_text(const std::optional<std::string>& text) {
  return !text || check_media_text(*text, kMediaTextBytes, false);
}

// Only the category may be blank. A channel needs at least one address, since its page entry is
// made of them.
bool valid_channel_fields(const MediaChannel& channel) {
  return check_media_text(channel.name, kMediaTextBytes, false) &&
         check_media_text(channel.category, kMediaTextBytes, true) && valid_optional_text(channel.provider_id) &&
         valid_optional_text(channel.epg_id) && !channel.urls.empty() && channel.urls.size() <= kMediaAddressesMax;
}

// One page entry, {"reference":...,"urls":[...]}, written into a buffer reserved for its exact
// size so no copy of an address is left behind by growth.
template <class Sink>
void write_secret_entry(Sink& sink, std::string_view stream_ref, const std::vector<SensitiveString>& urls) {
  sink.raw("{\"reference\":");
  sink.string(stream_ref);
  sink.raw(",\"urls\":[");
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) sink.raw(',');
    sink.string(urls[i].reveal());
  }
  sink.raw("]}");
}

// The same function runs twice, first into a counter and then into a writer of that size, so both
// passes must produce identical output. For a 32-character reference and the single address "u"
// the parts are 13 + 34 + 9 + 3 + 2 = 61 bytes.
SensitiveString secret_entry_text(std::string_view stream_ref, const std::vector<SensitiveString>& urls) {
  json::SizeCounter counter(std::numeric_limits<std::size_t>::max());
  write_secret_entry(counter, stream_ref, urls);
  json::Writer writer(counter.size());
  write_secret_entry(writer, stream_ref, urls);
  return SensitiveString(writer.take());
}

// The size of the channel's entry as the channel list will answer it.
std::size_t listed_entry_size(const MediaChannel& channel, std::string_view stream_ref) {
  // Builds the record exactly as it is listed, without addresses or page reference, because this
  // text counts towards the catalog's size limit as well.
  const AccountMediaEntry entry{channel.id, channel.name, channel.category, channel.provider_id, channel.epg_id,
                                std::string(stream_ref)};
  return record::write_text(entry).size();
}

// Pages filled in channel order: each entry's text is kept until its page closes, then the page
// is joined into one buffer of its exact size.
class PageBuilder {
 public:
  // The builder appends to the caller's vector, which must outlive it. The vector's size also
  // serves as the count of closed pages and as the next page index.
  explicit PageBuilder(std::vector<EncodedMediaPage>& pages) : pages_(pages) {}

  // Every page gets a new random reference, and its length starts at 1 for the opening bracket.
  // `open` must come before the first `add`.
  Result<void> open() {
    auto page_ref = new_media_identifier();
    if (!page_ref) return std::unexpected(page_ref.error());
    page_ref_ = std::move(*page_ref);
    length_ = 1;  // "["
    entries_.clear();
    return {};
  }
  const std::string& page_ref() const { return page_ref_; }
  std::size_t closed_pages() const { return pages_.size(); }
  std::size_t closed_bytes() const { return closed_bytes_; }
  std::size_t length() const { return length_; }
  // Counts the comma that any entry but the first needs, and the closing bracket that `length_`
  // leaves out. At a length of 62 an entry of 61 bytes needs 62 + 61 + 1 + 1 = 125 bytes.
  bool fits(std::size_t entry) const { return length_ + entry + (entries_.empty() ? 0 : 1) + 1 <= kMediaPageBytes; }
  void add(SensitiveString entry) {
    length_ += entry.size() + (entries_.empty() ? 0 : 1);
    entries_.push_back(std::move(entry));
  }
  bool empty() const { return entries_.empty(); }
  void close() {
    std::string text;
    // `length_` lacks only the closing bracket, so this reserves the exact size: two entries of 61
    // bytes give 1 + 61 + 1 + 61 = 124, plus 1. Growing the string instead would leave copies of
    // the addresses in freed memory.
    text.reserve(length_ + 1);
    text.push_back('[');
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i > 0) text.push_back(',');
      text.append(entries_[i].reveal());
    }
    text.push_back(']');
    entries_.clear();
    closed_bytes_ += text.size();
    // The size is read before the new page is appended, so indexes start at 0 and follow the order
    // of closing.
    pages_.push_back(EncodedMediaPage{page_ref_, SensitiveString(std::move(text)), pages_.size()});
  }

 private:
  std::vector<EncodedMediaPage>& pages_;
  std::vector<SensitiveString> entries_;
  std::string page_ref_;
  std::size_t length_ = 0;
  std::size_t closed_bytes_ = 0;
};

// Validates one channel, puts its addresses into the open page and its other fields into a row. It
// consumes the channel: the addresses are wiped and the texts moved out, even though a later
// failure may still refuse the whole catalog.
Result<void> encode_channel(MediaChannel& channel, bool allow_http, std::string_view prefix,
                            std::unordered_set<std::string>& seen, PageBuilder& builder, std::size_t& listed_bytes,
                            std::vector<MediaEntryRow>& rows) {
  // The insertion stands last so that an id is recorded only after the other checks pass. It fails
  // for an id already seen, which makes a duplicate channel an error and not a merge.
  if (!valid_channel_id(channel.id, prefix) || !valid_channel_fields(channel) || !seen.insert(channel.id).second) {
    return fail("account-media-invalid");
  }
  for (const SensitiveString& url : channel.urls) {
    if (auto ok = check_stream_url(url.reveal(), allow_http); !ok) return ok;
  }
  auto stream_ref = new_media_identifier();
  if (!stream_ref) return std::unexpected(stream_ref.error());
  // Must run before the fields are moved into the row below, or the size of emptied texts would be
  // counted.
  listed_bytes += listed_entry_size(channel, *stream_ref);
  SensitiveString entry = secret_entry_text(*stream_ref, channel.urls);
  // From here on the addresses live only in the entry text, so the originals are cleared at once,
  // before the size check can return.
  for (SensitiveString& url : channel.urls) url.wipe();
  if (entry.size() > kMediaEntryBytes) return fail("account-media-page-too-large");
  // An entry is never split between pages. When it does not fit, the open page is closed and the
  // entry starts the next one.
  if (!builder.fits(entry.size())) {
    builder.close();
    if (auto opened = builder.open(); !opened) return opened;
  }
  builder.add(std::move(entry));
  // The open page is not yet among the closed ones, so reaching the maximum of closed pages
  // already means one page too many. Checking after each channel stops an oversized catalog early.
  // The open page's closing bracket is still missing from this sum.
  if (builder.closed_bytes() + builder.length() + listed_bytes > kMediaCatalogBytes ||
      builder.closed_pages() >= kMediaPagesMax) {
    return fail("account-media-too-large");
  }
  // The page reference is read after a possible change of page, so the row names the page that
  // really holds the entry.
  rows.push_back(MediaEntryRow{std::move(channel.id), std::move(channel.name), std::move(channel.category),
                               std::move(*stream_ref), std::move(channel.provider_id), std::move(channel.epg_id),
                               builder.page_ref()});
  return {};
}

// The page references of the account's current catalog, at most 65 (one more than a catalog holds).
Result<std::vector<std::string>> catalog_page_refs(Connection& connection, std::string_view account) {
  // The extra row lets the caller tell a full catalog from one with too many pages without reading
  // them all.
  auto statement = media(connection.prepare("SELECT page_ref FROM account_media_page_v1 WHERE account_id=?1 LIMIT 65"));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = media(statement->bind_all({Param(account)})); !bound) return std::unexpected(bound.error());
  std::vector<std::string> refs;
  for (;;) {
    auto row = media(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return refs;
    auto page_ref = media(statement->column_text(0));
    if (!page_ref) return std::unexpected(page_ref.error());
    refs.push_back(std::move(*page_ref));
  }
}

// Confirms that the files are in place before any row refers to them. It compares the number of
// pages and each file's recorded size, but not which page a file belongs to.
Result<void> check_written_pages(const EncodedMediaCatalog& catalog, std::span<const WrittenMediaPage> written) {
  if (written.size() != catalog.pages.size()) return fail("account-media-invalid");
  for (const WrittenMediaPage& page : written) {
    if (!database::ensure_no_storage_links(page.path)) return fail("account-vault-path-invalid");
    std::error_code error;
    // Looks at the path itself without following a link, so a link is not taken for a regular
    // file.
    const auto status = fs::symlink_status(page.path, error);
    if (error || !fs::is_regular_file(status)) return fail("account-vault-unavailable");
    const auto size = fs::file_size(page.path, error);
    if (error || size != page.cipher_bytes || size < 1 || size > kMediaProtectedPageBytes) {
      return fail("account-vault-unavailable");
    }
  }
  return {};
}

// The order follows the foreign keys: catalog, then pages, then for each channel its reference and
// its entry. Any other order would be refused by the constraints. It runs inside the caller's
// transaction and commits nothing itself.
Result<void> insert_catalog_rows(Connection& connection, const EncodedMediaCatalog& catalog,
                                 std::span<const WrittenMediaPage> written, const AdmissionCheck& admit) {
  const MediaWriteAuthority& authority = catalog.authority;
  const std::string_view account = authority.account_id;
  auto inserted = media(database::execute_with_params(
      connection, "INSERT INTO account_media_catalog_v1 VALUES(?1,?2,?3,?4,?5)",
      {Param(account), Param(authority.account_revision), Param(std::string_view(authority.secret_ref)),
       Param(std::string_view(catalog.batch_id)), Param(catalog.base_revision + 1)}));
  if (!inserted) return std::unexpected(inserted.error());
  for (std::size_t i = 0; i < catalog.pages.size(); ++i) {
    if (auto ok = admitted(admit); !ok) return ok;
    // Files and pages are paired by position, so `written` must be in the order of
    // `catalog.pages`, or a page row would record the size of another file.
    const EncodedMediaPage& page = catalog.pages[i];
    auto row = media(database::execute_with_params(
        connection, "INSERT INTO account_media_page_v1 VALUES(?1,?2,?3,?4,?5)",
        {Param(std::string_view(page.page_ref)), Param(account), Param(std::string_view(catalog.batch_id)),
         Param(static_cast<std::int64_t>(page.index)), Param(static_cast<std::int64_t>(written[i].cipher_bytes))}));
    if (!row) return std::unexpected(row.error());
  }
  // Both statements are prepared once and run again for each channel.
  auto reference = media(connection.prepare("INSERT INTO account_vault_references_v1 VALUES(?1,?2,?3,'media')"));
  if (!reference) return std::unexpected(reference.error());
  auto entry = media(connection.prepare("INSERT INTO account_media_entry_v1 VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  if (!entry) return std::unexpected(entry.error());
  // An absent id is stored as NULL, which keeps it apart from an empty text.
  const auto optional_text = [](const std::optional<std::string>& text) {
    return text ? Param(std::string_view(*text)) : Param(nullptr);
  };
  for (const MediaEntryRow& row : catalog.rows) {
    // Asked for each channel, so that a large catalog can be stopped midway. The early return
    // happens before the commit.
    if (auto ok = admitted(admit); !ok) return ok;
    auto registered = media(database::run_prepared(
        *reference, {Param(std::string_view(row.stream_ref)), Param(account), Param(authority.account_revision)}));
    if (!registered) return std::unexpected(registered.error());
    auto stored = media(database::run_prepared(
        *entry, {Param(account), Param(std::string_view(row.channel_id)), Param(std::string_view(row.name)),
                 Param(std::string_view(row.category)), optional_text(row.provider_id), optional_text(row.epg_id),
                 Param(std::string_view(row.stream_ref)), Param(std::string_view(row.page_ref))}));
    if (!stored) return std::unexpected(stored.error());
  }
  return {};
}

}  // namespace

Error account_media_storage_error(const SqliteFailure& failure) {
  if (failure.kind == SqliteFailure::Kind::Storage) {
    // SQLite's extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, so it is reported as busy too. Codes without a case of their own get
    // the general storage error below.
    switch (failure.sqlite_code & 0xff) {
      case 5: return Error{"sqlite-busy", failure.message};    // SQLITE_BUSY
      case 6: return Error{"sqlite-locked", failure.message};  // SQLITE_LOCKED
      case 13: return Error{"sqlite-storage-full", failure.message};  // SQLITE_FULL
      default: break;
    }
  }
  return Error{"account-media-storage-failed", failure.message};
}

Result<void> ensure_account_tables(Connection& connection) {
  // SQLite enforces foreign keys per connection. With them off, the cascades that clear pages and
  // entries would silently not happen, so such a connection is refused before any table is made.
  auto keys = media(database::query_value<bool>(connection, "PRAGMA foreign_keys"));
  if (!keys) return std::unexpected(keys.error());
  if (!*keys) return fail("account-media-storage-policy");
  // The vault tables come first because the media tables refer to them.
  if (auto vault = create_vault_tables(connection); !vault) return vault;
  if (auto preferences = ensure_account_preferences_tables(connection); !preferences) return preferences;
  if (auto tables = media(connection.execute_batch(kMediaTables)); !tables) return tables;
  return ensure_account_guide_tables(connection);
}

// Needs the entry table and does not create it: without it the answer is
// "account-media-not-collected". Other failures are mapped to the query's own fallback code
// instead of the media storage code.
Result<void> ensure_account_media_indexes(Connection& connection) {
  auto table = database::table_exists(connection, "account_media_entry_v1");
  constexpr std::string_view kFallback = "account-catalog-query-storage-failed";
  if (!table) return std::unexpected(database::map_storage_error(table.error(), std::string(kFallback)));
  if (!*table) return fail("account-media-not-collected");
  if (auto made = connection.execute_batch(kMediaIndexes); !made) {
    return std::unexpected(database::map_storage_error(made.error(), std::string(kFallback)));
  }
  return {};
}

// 16 random bytes give 32 lower-case hex characters, the form that page file names require.
Result<std::string> new_media_identifier() {
  auto id = random_lower_hex(16);
  if (!id) return fail("account-media-random-unavailable");
  return std::move(*id);
}

Result<std::int64_t> read_media_revision(Connection& connection, std::string_view account_id) {
  // The inner query stands as a value, so the statement returns one row even without a catalog,
  // holding NULL. That becomes revision 0, and the first catalog stored is revision 1.
  auto revision = media(database::query_value<std::optional<std::int64_t>>(
      connection, "SELECT (SELECT revision FROM account_media_catalog_v1 WHERE account_id=?1)", {account_id}));
  if (!revision) return std::unexpected(revision.error());
  return revision->value_or(0);
}

bool check_media_text(std::string_view text, std::size_t limit, bool blank_allowed) {
  if (text.size() > limit || has_control_character(text)) return false;
  if (!blank_allowed && discovery::trim_white_space(text).empty()) return false;
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const bool has_scheme_mark = lowered.find("://") != std::string::npos;
  // The working copy may hold something secret, so it is overwritten before it is freed. The
  // search result must therefore be taken beforehand.
  OPENSSL_cleanse(lowered.data(), lowered.size());
  return !has_scheme_mark;
}

// Text that cannot be read as an address gives "account-media-invalid". An address that parses but
// is not acceptable gives "account-media-https-required", and that covers more than the scheme: a
// missing host, a user name or password before the host, and a fragment are refused with the same
// code. Plain http passes only when the account allows it.
Result<void> check_stream_url(std::string_view address, bool allow_http) {
  if (address.size() > kMediaAddressBytes || has_control_character(address)) return fail("account-media-invalid");
  const auto url = discovery::parse_url(address);
  if (!url) return fail("account-media-invalid");
  const bool scheme = url->scheme == "https" || (allow_http && url->scheme == "http");
  if (!scheme || !url->host || !url->username.empty() || !url->password.empty() || url->fragment) {
    return fail("account-media-https-required");
  }
  return {};
}

// Decides whether work begun for an account may still be stored. The storage generation, the
// revision and the secret reference must all be those the work started with, and the account must
// be active. It only reads, so the answer holds just as long as nobody else can write.
Result<void> verify_media_authority(Connection& connection, const MediaWriteAuthority& authority,
                                    std::uint64_t current_generation) {
  if (current_generation != authority.storage_generation) return fail("account-storage-changed");
  auto row = database::query_row<std::int64_t, std::string, std::int64_t, std::int64_t>(
      connection,
      "SELECT m.revision,m.secret_ref,v.active,v.revision FROM account_vault_meta_v1 m "
      "JOIN account_vault_versions_v1 v ON v.id=m.id WHERE m.id=?1",
      {Param(std::string_view(authority.account_id))});
  // No row means that the account is gone, which is told apart from a failing query.
  if (!row && row.error().kind == SqliteFailure::Kind::NoRow) return fail("account-removed");
  if (!row) return media_error(row.error());
  const auto& [revision, secret_ref, active, version] = *row;
  // The version row must carry the same revision as the vault row. If the two disagree, that
  // counts as a conflict even when the vault row alone matches.
  if (revision != authority.account_revision || secret_ref != authority.secret_ref || version != revision ||
      active == 0) {
    return fail("account-revision-conflict");
  }
  return {};
}

// Prepares a complete catalog without storing any of it, though it may create missing tables. The
// channels are taken by value because encoding empties them as it goes.
Result<EncodedMediaCatalog> encode_media_pages(Connection& connection, const SignedInAccount& account,
                                               std::uint64_t storage_generation, std::vector<MediaChannel> channels,
                                               const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  const AccountDescriptor& row = account.descriptor;
  if (!is_lower_hex_32(row.id) || !is_lower_hex_32(row.secret_ref) || row.revision.value < 1 ||
      row.revision.value > kMaxExpectedRevision || channels.empty() || channels.size() > kMediaChannelsMax) {
    return fail("account-media-invalid");
  }
  if (auto tables = ensure_account_tables(connection); !tables) return std::unexpected(tables.error());
  // The authority records the generation the account was signed in under, and the check below
  // compares it with the current one. The trailing 0 is replaced once the base revision has been
  // read.
  EncodedMediaCatalog catalog{{row.id, row.secret_ref, row.revision.value, account.storage_generation}, {}, {}, {}, 0};
  if (auto current = verify_media_authority(connection, catalog.authority, storage_generation); !current) {
    return std::unexpected(current.error());
  }
  // Remembered so that `replace_media_catalog` can notice a catalog stored in the meantime.
  auto base = read_media_revision(connection, row.id);
  if (!base) return std::unexpected(base.error());
  if (*base == std::numeric_limits<std::int64_t>::max()) return fail("account-media-revision-exhausted");
  catalog.base_revision = *base;
  auto batch = new_media_identifier();
  if (!batch) return std::unexpected(batch.error());
  catalog.batch_id = std::move(*batch);

  PageBuilder builder(catalog.pages);
  if (auto opened = builder.open(); !opened) return std::unexpected(opened.error());
  const std::string prefix = "account-" + row.id + "-";
  std::unordered_set<std::string> seen;
  seen.reserve(channels.size());
  catalog.rows.reserve(channels.size());
  std::size_t listed_bytes = 0;
  for (MediaChannel& channel : channels) {
    if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
    if (auto encoded = encode_channel(channel, row.allow_http, prefix, seen, builder, listed_bytes, catalog.rows);
        !encoded) {
      return std::unexpected(encoded.error());
    }
  }
  // The last page is still open after the loop. It cannot be empty, because an empty channel list
  // was refused above and a new page is opened only for an entry that follows at once.
  builder.close();
  // The sum in `encode_channel` lacked the last page's closing bracket, so a catalog that met the
  // limit exactly there is one byte over it here.
  if (builder.closed_bytes() + listed_bytes > kMediaCatalogBytes) return fail("account-media-too-large");
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  return catalog;
}

// Joins the values that identify one page, so account A at revision 2 with secret S, batch B, page
// P and index 0 gives the label followed by "A:2:S:B:P:0". The text depends only on the arguments,
// so it can be rebuilt for a stored page. A change to the order or the separators would alter it
// for pages already written.
std::string media_page_entropy(const MediaWriteAuthority& authority, std::string_view batch_id,
                               std::string_view page_ref, std::size_t page_index) {
  std::string entropy(kMediaPageLabel);
  entropy.append(authority.account_id).append(":").append(std::to_string(authority.account_revision)).append(":");
  entropy.append(authority.secret_ref).append(":").append(batch_id).append(":").append(page_ref).append(":");
  entropy.append(std::to_string(page_index));
  return entropy;
}

// Swaps the catalog in one transaction. All checks of account and revision are made inside it, and
// every failure before the commit returns without committing.
Result<MediaCatalogReplaced> replace_media_catalog(Connection& connection, const EncodedMediaCatalog& catalog,
                                                   std::span<const WrittenMediaPage> written,
                                                   std::uint64_t storage_generation, const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (auto tables = ensure_account_tables(connection); !tables) return std::unexpected(tables.error());
  // File checks stay outside the transaction, so the write lock is not held while the disk is
  // examined.
  if (auto files = check_written_pages(catalog, written); !files) return std::unexpected(files.error());
  // BEGIN IMMEDIATE takes the write lock at the start. A plain BEGIN would take it only at the
  // first write, and another connection could change the account or catalog after the checks.
  auto transaction = media(database::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  if (!transaction) return std::unexpected(transaction.error());
  const MediaWriteAuthority& authority = catalog.authority;
  const std::string_view account = authority.account_id;
  if (auto current = verify_media_authority(connection, authority, storage_generation); !current) {
    return std::unexpected(current.error());
  }
  auto revision = read_media_revision(connection, account);
  if (!revision) return std::unexpected(revision.error());
  // If encoding started from revision 4 and another refresh has since stored 5, this catalog is
  // refused and the newer one stays.
  if (*revision != catalog.base_revision) return fail("account-media-revision-conflict");
  // Must be read before the deletions, since the cascade removes the page rows that name the old
  // files.
  auto replaced = catalog_page_refs(connection, account);
  if (!replaced) return std::unexpected(replaced.error());
  if (replaced->size() > kMediaPagesMax) return fail("account-media-invalid");
  // Both deletions are needed. Removing the references takes the entries with them and removing
  // the catalog takes the pages, but no cascade leads from the catalog to the references, which
  // would otherwise be left behind.
  for (const std::string_view sql : {"DELETE FROM account_vault_references_v1 WHERE account_id=?1 AND purpose='media'",
                                     "DELETE FROM account_media_catalog_v1 WHERE account_id=?1"}) {
    if (auto deleted = media(database::execute_with_params(connection, sql, {account})); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  if (auto rows = insert_catalog_rows(connection, catalog, written, admit); !rows) {
    return std::unexpected(rows.error());
  }
  if (auto current = verify_media_authority(connection, authority, storage_generation); !current) {
    return std::unexpected(current.error());
  }
  // The last point at which the caller can stop the change.
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (auto committed = media(transaction->commit()); !committed) return std::unexpected(committed.error());
  // The old references are handed back only after the commit. Deleting those files earlier would
  // leave the old catalog without its pages if the commit failed.
  return MediaCatalogReplaced{std::to_string(catalog.base_revision + 1), std::move(*replaced),
                              static_cast<std::uint64_t>(catalog.rows.size())};
}

Result<fs::path> media_page_path(const fs::path& directory, std::string_view page_ref) {
  return vault_file_path(directory, page_ref, kMediaPageSuffix);
}

// The bytes must be protected already, as they are passed on unchanged. The pending prefix goes
// along for the name used while writing, which is how `cleanup_media_pages` recognises leftovers.
Result<fs::path> write_media_page_file(const fs::path& directory, std::string_view page_ref,
                                       std::span<const std::uint8_t> protected_bytes) {
  auto target = media_page_path(directory, page_ref);
  if (!target) return target;
  if (auto written = write_new_vault_file(directory, *target, kPendingMediaPagePrefix, protected_bytes); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

// Deletes one page file unless a catalog in force names it. A row alone does not save the file:
// the catalog must match the account's current revision and secret.
Result<void> remove_unreferenced_page_file(Connection& connection, const fs::path& directory,
                                           std::string_view page_ref) {
  auto table = media(database::table_exists(connection, "account_media_catalog_v1"));
  if (!table) return std::unexpected(table.error());
  // Without the catalog table no page can be in force, so the query, which would fail on the
  // missing table, is left out.
  if (*table) {
    auto in_force = media(database::query_value<bool>(connection, kPageInForce, {page_ref}));
    if (!in_force) return std::unexpected(in_force.error());
    if (*in_force) return fail("account-media-still-referenced");
  }
  auto path = media_page_path(directory, page_ref);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  fs::remove(*path, error);
  // A file that is already gone counts as removed, so the call can be repeated.
  if (error && error != std::errc::no_such_file_or_directory) return fail("account-vault-cleanup-failed");
  return {};
}

// Stops at the first failure, and here a page still in use is one, unlike in the sweep. Files
// removed before that stay removed, and a second call passes over them.
Result<void> remove_replaced_media_pages(Connection& connection, const fs::path& directory,
                                         std::span<const std::string> page_refs) {
  for (const std::string& page_ref : page_refs) {
    if (auto removed = remove_unreferenced_page_file(connection, directory, page_ref); !removed) return removed;
  }
  return {};
}

}  // namespace zorvex::accounts
