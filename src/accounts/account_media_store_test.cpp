// The account media store against a scratch database and directory: the channel rules, pages
// filled in order within their bounds, and a replacement that checks its files and the vault
// row before it changes a row, so a failed or stale write leaves the previous catalog in force.
#include "accounts/account_media_store.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>

#include "accounts/account_catalog_test_support.h"
#include "database/query_helpers.h"
#include "database/test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;

namespace fs = std::filesystem;
namespace bj = boost::json;
using database::testing::count_of;
using database::testing::exec;

// Goes to the encoding and, through store(), to the replacement, so the two agree unless a test
// passes another value; kMediaGeneration + 1 below stands for storage that changed in between.
constexpr std::uint64_t kMediaGeneration = 3;
// Sits both in the vault row and in the account descriptor. The authority check compares the two,
// so they have to stay equal for a write to succeed.
const std::string kSecretRef(32, 'b');

// Left-pads the number with zeros to exactly 64 digits: 12 becomes 62 zeros and "12". The encoding
// refuses an id one digit short, with an upper-case letter or with another account in it.
std::string channel_id(std::size_t n) {
  std::string digits = std::to_string(n);
  return "account-" + kAccount + "-" + std::string(64 - digits.size(), '0') + digits;
}

// Builds a channel that passes the rules, with an epg id but no provider id; tests then break one
// field at a time. The addresses are moved over one by one because the plain strings have to
// become SensitiveString values.
MediaChannel channel(std::size_t n, std::vector<std::string> urls = {"https://cdn.test/live/1.ts"}) {
  MediaChannel made{channel_id(n), "Channel " + std::to_string(n), "News", {}, std::nullopt,
                    "epg." + std::to_string(n)};
  for (auto& url : urls) made.urls.emplace_back(std::move(url));
  return made;
}

// Numbering starts at 1, so list[i] carries channel_id(i + 1).
std::vector<MediaChannel> channels(std::size_t count) {
  std::vector<MediaChannel> made;
  for (std::size_t n = 1; n <= count; ++n) made.push_back(channel(n));
  return made;
}

// Each test starts with a scratch database holding one account at revision 1 and no catalog. The
// usual path is encode(), write(), store(), with the encoded catalog carrying the authority and
// base revision from the first step to the last.
class MediaStore : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.emplace(database::testing::open_raw(scratch_.database()));
    // Has to come before the tables are created: ensure_account_tables refuses a connection whose
    // foreign keys are off, and SQLite keeps this setting per connection.
    exec(db(), "PRAGMA foreign_keys=ON");
    ASSERT_TRUE(ensure_account_tables(db()).has_value());
    // The replacement needs both rows: an active version row and a vault row, at the same revision
    // and with the secret reference the catalog was encoded for.
    exec(db(), "INSERT INTO account_vault_versions_v1 VALUES('" + kAccount + "',1,1);"
               "INSERT INTO account_vault_meta_v1 VALUES('" + kAccount + "','P','playlist','https://p.test',0,1,'" +
               kSecretRef + "')");
    // Mirrors the vault row just inserted. The encoding builds its write authority from this
    // record, so a difference in id, secret reference or revision would make it refuse.
    account_.descriptor.id = kAccount;
    account_.descriptor.secret_ref = kSecretRef;
    account_.descriptor.revision = AccountRevision{1};
    account_.storage_generation = kMediaGeneration;
  }
  database::Connection& db() { return *connection_; }
  fs::path dir() const { return scratch_.path() / "vault"; }

  // Hands over an empty admission check, so a refusal seen through this helper comes from the
  // channel rules, the budgets or the authority.
  Result<EncodedMediaCatalog> encode(std::vector<MediaChannel> list) {
    return encode_media_pages(db(), account_, kMediaGeneration, std::move(list), {});
  }
  // Writes each page's plaintext as its "protected" file, as the refresh writes the sealed bytes.
  std::vector<WrittenMediaPage> write(const EncodedMediaCatalog& catalog) {
    // Filled in the order of catalog.pages, as the replacement expects. The recorded size is the
    // exact number of bytes written, which is later compared with the file on disk.
    std::vector<WrittenMediaPage> written;
    for (const auto& page : catalog.pages) {
      const auto text = page.plaintext.reveal();
      auto path = write_media_page_file(dir(), page.page_ref,
                                        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      EXPECT_TRUE(path.has_value());
      written.push_back({*path, text.size()});
    }
    return written;
  }
  Result<MediaCatalogReplaced> store(const EncodedMediaCatalog& catalog, const std::vector<WrittenMediaPage>& written) {
    return replace_media_catalog(db(), catalog, written, kMediaGeneration, {});
  }
  std::int64_t entries() { return count_of(db(), "SELECT count(*) FROM account_media_entry_v1"); }

  // Declared before the connection because members are destroyed in reverse order: the connection
  // goes first, then the directory that holds its database file.
  database::testing::ScratchDirectory scratch_;
  std::optional<database::Connection> connection_;
  SignedInAccount account_;
};

TEST_F(MediaStore, ChannelRules) {
  // Changes only the second of two channels. The first stays valid, which gives the duplicate id
  // row something to collide with and shows that one bad channel refuses the whole list.
  const auto with = [](auto change) {
    std::vector<MediaChannel> list = channels(2);
    change(list[1]);
    return list;
  };
  // The 16 and 17 address rows sit on either side of the limit; resize keeps the first address and
  // fills up with copies, so repeated addresses are accepted. In the row with another account's
  // id, position 8 is the first character after "account-", that is, the start of the account
  // part.
  const struct {
    const char* name;
    std::vector<MediaChannel> list;
    std::string code;
  } rows[] = {
      {"empty category", with([](MediaChannel& c) { c.category = ""; }), "<ok>"},
      {"16 addresses", with([](MediaChannel& c) { c.urls.resize(16, SensitiveString("https://cdn.test/2")); }), "<ok>"},
      {"17 addresses", with([](MediaChannel& c) { c.urls.resize(17, SensitiveString("https://cdn.test/2")); }),
       "account-media-invalid"},
      {"no address", with([](MediaChannel& c) { c.urls.clear(); }), "account-media-invalid"},
      {"duplicate id", with([](MediaChannel& c) { c.id = channel_id(1); }), "account-media-invalid"},
      {"upper-case id", with([](MediaChannel& c) { c.id.back() = 'A'; }), "account-media-invalid"},
      {"63 digits", with([](MediaChannel& c) { c.id.pop_back(); }), "account-media-invalid"},
      {"another account's id", with([](MediaChannel& c) { c.id.replace(8, 1, "c"); }), "account-media-invalid"},
      {"blank name", with([](MediaChannel& c) { c.name = " \t"; }), "account-media-invalid"},
      {"address in a name", with([](MediaChannel& c) { c.name = "See HTTPS://x"; }), "account-media-invalid"},
      {"address in an epg id", with([](MediaChannel& c) { c.epg_id = "a://b"; }), "account-media-invalid"},
      {"control character", with([](MediaChannel& c) { c.category = "a\x7f"; }), "account-media-invalid"},
      {"not a URL", with([](MediaChannel& c) { c.urls[0] = SensitiveString("no address"); }), "account-media-invalid"},
      {"http without permission", with([](MediaChannel& c) { c.urls[0] = SensitiveString("http://cdn.test/1"); }),
       "account-media-https-required"},
      {"login in the address", with([](MediaChannel& c) { c.urls[0] = SensitiveString("https://u:p@cdn.test/1"); }),
       "account-media-https-required"},
      {"fragment", with([](MediaChannel& c) { c.urls[0] = SensitiveString("https://cdn.test/1#x"); }),
       "account-media-https-required"},
      {"other scheme", with([](MediaChannel& c) { c.urls[0] = SensitiveString("rtmp://cdn.test/1"); }),
       "account-media-https-required"},
      {"no channel", {}, "account-media-invalid"},
  };
  for (const auto& row : rows) {
    // The table is const and encode() takes over its list, so each row is copied before it is
    // moved in.
    std::vector<MediaChannel> list;
    for (const auto& c : row.list) list.push_back(c);
    EXPECT_EQ(code_of(encode(std::move(list))), row.code) << row.name;
  }
  // Set only after the loop, since the row for http without permission needs it off. The same
  // address now passes, so the earlier refusal came from the scheme alone.
  account_.descriptor.allow_http = true;
  EXPECT_EQ(code_of(encode(with([](MediaChannel& c) { c.urls[0] = SensitiveString("http://cdn.test/1"); }))), "<ok>");
}

// Channels fill pages in order, each page a JSON array of at most 1,048,576 bytes; a catalog past
// its byte budget is refused.
TEST_F(MediaStore, PagesFollowTheChannelOrderWithinTheirBounds) {
  // 17 + 16,000 = 16,017 bytes, just under the 16,384 allowed for an address. Sixteen of them make
  // 256,272 bytes per channel: four channels take about 1,025,000 bytes and fit a page, while a
  // fifth would pass 1,048,576.
  const std::string long_url = "https://cdn.test/" + std::string(16000, 'x');
  std::vector<MediaChannel> list;
  for (std::size_t n = 1; n <= 20; ++n) list.push_back(channel(n, std::vector<std::string>(16, long_url)));
  auto catalog = encode(std::move(list));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().code;
  ASSERT_EQ(catalog->pages.size(), 5u);  // four channels of 16 long addresses per page
  ASSERT_EQ(catalog->rows.size(), 20u);
  for (std::size_t i = 0; i < catalog->pages.size(); ++i) {
    const auto& page = catalog->pages[i];
    EXPECT_EQ(page.index, i);
    EXPECT_LE(page.plaintext.size(), kMediaPageBytes);
    const bj::value parsed = bj::parse(page.plaintext.reveal());
    ASSERT_EQ(parsed.as_array().size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      // Rows run on across pages: page 2, entry 3 is row 2 * 4 + 3 = 11, which holds channel 12.
      const MediaEntryRow& row = catalog->rows[i * 4 + k];
      EXPECT_EQ(row.channel_id, channel_id(i * 4 + k + 1));
      EXPECT_EQ(row.page_ref, page.page_ref);
      // The stream reference is the only link between a metadata row and its addresses, so it must
      // be the same in the row and in the page's JSON.
      EXPECT_EQ(parsed.at(k).at("reference").as_string(), row.stream_ref);
      EXPECT_EQ(parsed.at(k).at("urls").as_array().size(), 16u);
    }
  }
  std::vector<MediaChannel> oversize;
  // 90 * 256,272 is about 23.1 million bytes, past the 20,971,520 budget. At four channels a page
  // that is only 23 pages, so the byte budget refuses it and not the limit of 64 pages.
  for (std::size_t n = 1; n <= 90; ++n) oversize.push_back(channel(n, std::vector<std::string>(16, long_url)));
  EXPECT_EQ(code_of(encode(std::move(oversize))), "account-media-too-large");
}

TEST_F(MediaStore, ReplacementSwapsTheWholeCatalog) {
  auto first = encode(channels(3));
  ASSERT_TRUE(first.has_value());
  auto stored = store(*first, write(*first));
  ASSERT_TRUE(stored.has_value()) << stored.error().code;
  EXPECT_EQ(stored->media_revision, "1");
  EXPECT_EQ(stored->replaced_pages, std::vector<std::string>{});
  EXPECT_EQ(stored->channels, 3u);
  EXPECT_EQ(count_of(db(), "SELECT count(*) FROM account_vault_references_v1 WHERE purpose='media'"), 3);

  // Two writes encoded from the same revision: the later replacement finds it moved.
  auto second = encode(channels(2));
  // Has to be encoded before the second catalog is stored. Both then carry base revision 1;
  // storing the second moves the account to 2, and this one no longer matches.
  auto racing = encode(channels(4));
  ASSERT_TRUE(second.has_value() && racing.has_value());
  stored = store(*second, write(*second));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->media_revision, "2");
  EXPECT_EQ(stored->replaced_pages, std::vector<std::string>{first->pages[0].page_ref});
  EXPECT_EQ(code_of(store(*racing, write(*racing))), "account-media-revision-conflict");
  // Two, not 3 + 2 and not 4: the first catalog's rows are gone and the refused one left none
  // behind.
  EXPECT_EQ(entries(), 2);

  // The replaced page file goes once nothing references it; a page in force stays.
  EXPECT_TRUE(remove_replaced_media_pages(db(), dir(), stored->replaced_pages).has_value());
  EXPECT_FALSE(fs::exists(dir() / (first->pages[0].page_ref + ".zvam")));
  EXPECT_TRUE(remove_replaced_media_pages(db(), dir(), stored->replaced_pages).has_value());  // already gone
  EXPECT_EQ(code_of(remove_unreferenced_page_file(db(), dir(), second->pages[0].page_ref)),
            "account-media-still-referenced");
}

// Each fault is found before any row changes: the stored catalog stays as it was.
TEST_F(MediaStore, AStaleOrBrokenWriteKeepsThePreviousCatalog) {
  auto first = encode(channels(3));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(store(*first, write(*first)).has_value());
  // Packs the row count and the media revision into one number: 3 entries at revision 1 give 3001,
  // while a stored replacement of two channels would give 2002.
  const auto snapshot = [this] {
    return count_of(db(), "SELECT count(*) FROM account_media_entry_v1") * 1000 +
           count_of(db(), "SELECT revision FROM account_media_catalog_v1");
  };
  const std::int64_t before = snapshot();

  // Encoded once and reused to the end of the test. That works only because no refused attempt
  // moves the media revision it was based on.
  auto next = encode(channels(2));
  ASSERT_TRUE(next.has_value());
  std::vector<WrittenMediaPage> written = write(*next);
  {
    // Opening with trunc empties the file, and the block closes it before the check. The recorded
    // size still names the old length, so the sizes differ.
    std::ofstream truncate(written[0].path, std::ios::binary | std::ios::trunc);
  }
  EXPECT_EQ(code_of(store(*next, written)), "account-vault-unavailable");
  // Puts a directory at the page's path: something exists there, but it is not a regular file.
  fs::remove(written[0].path);
  fs::create_directory(written[0].path);
  EXPECT_EQ(code_of(store(*next, written)), "account-vault-unavailable");
  EXPECT_EQ(code_of(store(*next, {})), "account-media-invalid");
  // The path must be free again, since write_media_page_file never replaces. With intact files
  // back in place, the refusals that follow can only come from the authority or the admission
  // check.
  fs::remove(written[0].path);
  written = write(*next);

  EXPECT_EQ(code_of(replace_media_catalog(db(), *next, written, kMediaGeneration + 1, {})), "account-storage-changed");
  // Moves both rows together, so the vault agrees with itself and only the encoded catalog, bound
  // to revision 1, is out of date.
  exec(db(), "UPDATE account_vault_meta_v1 SET revision=2; UPDATE account_vault_versions_v1 SET revision=2");
  EXPECT_EQ(code_of(store(*next, written)), "account-revision-conflict");
  // The revision matches again, but its version row is inactive, which counts as a conflict too.
  exec(db(), "UPDATE account_vault_meta_v1 SET revision=1; UPDATE account_vault_versions_v1 SET revision=1,active=0");
  EXPECT_EQ(code_of(store(*next, written)), "account-revision-conflict");
  exec(db(), "UPDATE account_vault_versions_v1 SET active=1");
  // Fails whenever it is asked; its own code must reach the caller unchanged.
  const AdmissionCheck closing = [] { return Result<void>(fail("application-closing")); };
  EXPECT_EQ(code_of(replace_media_catalog(db(), *next, written, kMediaGeneration, closing)), "application-closing");
  // Still 3001 after seven refused attempts.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(store(*next, written).has_value());  // the same write, once everything matches again
}

TEST_F(MediaStore, TablesNeedForeignKeys) {
  // Needs its own empty database, because the fixture's already has the tables.
  database::testing::ScratchDirectory other;
  auto plain = database::testing::open_raw(other.database());
  exec(plain, "PRAGMA foreign_keys=OFF");
  EXPECT_EQ(code_of(ensure_account_tables(plain)), "account-media-storage-policy");
  // Not even the vault tables exist, so the foreign key check comes before the first CREATE.
  EXPECT_EQ(count_of(plain, "SELECT count(*) FROM sqlite_master"), 0);
  EXPECT_EQ(code_of(ensure_account_media_indexes(plain)), "account-media-not-collected");
  EXPECT_TRUE(ensure_account_tables(db()).has_value());  // a second run changes nothing
  EXPECT_EQ(*read_media_revision(db(), kAccount), 0);
}

// The bootstrap creates the whole account area, each table after those it references.
TEST_F(MediaStore, TablesOfTheWholeAreaInTheirFixedOrder) {
  database::testing::ScratchDirectory other;
  auto fresh = database::testing::open_raw(other.database());
  exec(fresh, "PRAGMA foreign_keys=ON");
  ASSERT_TRUE(ensure_account_tables(fresh).has_value());
  // In a fresh database sqlite_master gains its rows as objects are created, so rowid order is
  // creation order. The type filter leaves indexes out of the list.
  const auto order = database::query_value<std::string>(
      fresh, "SELECT group_concat(name,',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid)");
  ASSERT_TRUE(order);
  EXPECT_EQ(*order,
            "account_vault_versions_v1,account_vault_meta_v1,account_vault_references_v1,"
            "account_preferences_meta_v1,account_channel_preferences_v1,"
            "account_media_catalog_v1,account_media_page_v1,account_media_entry_v1,"
            "account_guide_v1,account_guide_program_v1,account_guide_replay_v1");
}

}  // namespace
}  // namespace zorvex::accounts
