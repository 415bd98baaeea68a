// The provider catalog's operations on a real library file, on the primary's writer connection:
// stores and their removals, checkpoints, favourites under the catalog revision, removals and
// the clear, the resolution of a stored file and its selection digest.
#include "archives/archive_provider_catalog/provider_catalog_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "archives/archive_library_store/archive_library_files.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using testing::code_of;
using testing::nasa_item;
using testing::nasa_variant;

// Gives each test its own ready library and one open connection to its primary file. The tests
// call the store functions directly on that connection and then check the tables with SQL, so both
// the returned value and the stored rows are covered.
class ProviderCatalogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_ready_library(ready);
    auto opened = open_archive_library_connection(ready.primary(), false, false);
    // Stops here when opening failed, because the next line dereferences the result.
    ASSERT_TRUE(opened.has_value());
    connection.emplace(std::move(*opened));
  }

  // Returns -1 after a failed query as well as recording the failure. No test expects -1, so a
  // broken query cannot pass as a count, a revision or a time.
  std::int64_t number(const std::string& sql) {
    auto value = database::query_value<std::int64_t>(*connection, sql);
    EXPECT_TRUE(value.has_value()) << sql;
    return value.value_or(-1);
  }
  // Returns void because ASSERT macros need that. A failure leaves this helper and marks the test
  // failed, but the calling test body runs on.
  void run(const std::string& sql) { ASSERT_TRUE(connection->execute_batch(sql).has_value()) << sql; }

  testing::ReadyLibrary ready;
  // Declared after the library so that it is destroyed first: the connection closes before the
  // library it reads goes away. It is optional because it can only be opened in SetUp, once the
  // library exists.
  std::optional<Connection> connection;
};

// The key comes from the provider and the item id alone, so an item stored again under a new title
// keeps its row.
std::string title_of(const ProviderItem& item) { return provider_item_document_key(item.provider, item.item_id); }
// A file's key needs the asset and variant ids on top of the title's parts, which is what keeps
// "orig" and "small" of one item apart.
std::string file_of(const ProviderItem& item, const ProviderVariant& variant) {
  return provider_file_document_key(item.provider, item.item_id, variant.asset_id, variant.variant_id);
}

TEST_F(ProviderCatalogStore, StoresReplaceDocumentsAndTimesButNeverDropAVariant) {
  auto item = nasa_item("KSC-1");
  item.variants.push_back(nasa_variant("KSC-1", "small"));
  ASSERT_EQ(code_of(upsert_provider_item(*connection, item, 1000)), "ok");
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_variant_v1"), 2);
  // The item document holds no variant.
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_item_v1 WHERE document LIKE '%\"variants\":[]%'"), 1);

  // The second store brings a new title, a later time and one variant fewer. The row of the
  // variant left out has to survive it.
  auto again = item;
  again.variants.pop_back();
  again.title = "Apollo 11 launch, restored";
  ASSERT_EQ(code_of(upsert_provider_item(*connection, again, 2000)), "ok");
  EXPECT_EQ(number("SELECT observed_ms FROM public_archive_item_v1"), 2000);
  EXPECT_EQ(number("SELECT observed_ms FROM public_archive_variant_v1 WHERE file_ref='" + file_of(item, item.variants[0]) + "'"), 2000);
  // "small" was not in the second store, so it keeps the time 1000 at which it was last seen,
  // while the item and "orig" move to 2000.
  EXPECT_EQ(number("SELECT observed_ms FROM public_archive_variant_v1 WHERE file_ref='" + file_of(item, item.variants[1]) + "'"), 1000);
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_item_v1 WHERE document LIKE '%restored%'"), 1);
}

TEST_F(ProviderCatalogStore, RemovedTitlesAndFilesAreNotStoredAgain) {
  auto item = nasa_item("KSC-1");
  item.variants.push_back(nasa_variant("KSC-1", "small"));
  // The row holds the kind, the removed reference and the title it belongs to. It is written
  // before any store, so the store meets a removal for a file it has not seen.
  run("INSERT INTO public_archive_removal_v1 VALUES('file','" + file_of(item, item.variants[1]) + "','" + title_of(item) + "')");
  auto stored = upsert_provider_item(*connection, item, 1000);
  // Two answers in one: the call succeeded, and the value true says that the item was stored. Of
  // its two variants only "orig" gets a row, as the count below shows.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_variant_v1"), 1);

  const auto other = nasa_item("KSC-2");
  // For a removed title the reference and the owning title are the same key, so it fills both
  // columns.
  run("INSERT INTO public_archive_removal_v1 VALUES('title','" + title_of(other) + "','" + title_of(other) + "')");
  stored = upsert_provider_item(*connection, other, 1000);
  ASSERT_TRUE(stored.has_value());
  // A removed title is a normal outcome and not an error: the call succeeds with false. The count
  // of 1 that follows is the row of KSC-1.
  EXPECT_FALSE(*stored);
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_item_v1"), 1);
}

TEST_F(ProviderCatalogStore, StoresRefuseWhatPassesALimit) {
  auto broken = nasa_item("KSC-1");
  broken.title = " ";
  EXPECT_EQ(code_of(upsert_provider_item(*connection, broken, 1000)), "public-archive-metadata-invalid");

  // The bulk rows live in one transaction that is rolled back at the end. It also shows that the
  // store works inside a transaction its caller opened, since SQLite does not nest BEGIN.
  run("BEGIN IMMEDIATE");
  // Items bulk-0 to bulk-399 make 400 distinct titles with one file each, and all of them fit. The
  // next new one, bulk-400, is refused.
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(code_of(upsert_provider_item(*connection, nasa_item("bulk-" + std::to_string(i)), 1000)), "ok") << i;
  }
  EXPECT_EQ(code_of(upsert_provider_item(*connection, nasa_item("bulk-400"), 1000)), "public-archive-catalog-limit");
  run("ROLLBACK");
}

TEST_F(ProviderCatalogStore, CheckpointsAreFreshUntilSavedAndCheckedBothWays) {
  const std::string scope(64, 'a');
  // A scope with nothing saved reads as a default cursor, not as an error.
  auto fresh = read_provider_checkpoint(*connection, scope, ProviderId::nasa, false);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, Cursor{});

  Cursor cursor;
  cursor.cursor = "2";
  cursor.started = true;
  cursor.retry_after_ms = 5;
  SearchHit hit{"KSC-1", "Apollo", "https://images-api.nasa.gov/asset/KSC-1",
                "https://images-assets.nasa.gov/video/KSC-1/collection.json", boost::json::object{{"a", 1}}};
  cursor.pending = {hit};
  ASSERT_EQ(code_of(save_provider_checkpoint(*connection, scope, ProviderId::nasa, cursor)), "ok");
  // The fallbacks here and below are chosen to differ from the expected value, so a failed read
  // fails the comparison instead of matching it by accident.
  EXPECT_EQ(read_provider_checkpoint(*connection, scope, ProviderId::nasa, false).value_or(Cursor{}), cursor);
  // With the last argument true the saved progress is passed over and a default cursor comes back.
  // The next line shows that the provider is part of the key too: the same scope under loc has
  // nothing saved.
  EXPECT_EQ(read_provider_checkpoint(*connection, scope, ProviderId::nasa, true).value_or(cursor), Cursor{});
  EXPECT_EQ(read_provider_checkpoint(*connection, scope, ProviderId::loc, false).value_or(cursor), Cursor{});

  auto five = cursor;
  // Adds KSC-2 to KSC-5 to the one hit already there, which makes five. The ids differ, so the
  // refusal comes from the number of hits and not from a repeated one.
  for (int i = 2; i <= 5; ++i) {
    auto extra = hit;
    extra.item_id = "KSC-" + std::to_string(i);
    five.pending.push_back(extra);
  }
  EXPECT_EQ(code_of(save_provider_checkpoint(*connection, scope, ProviderId::nasa, five)), "public-archive-progress-invalid");
  // Two hits are within the count, so what is refused here is the same item appearing twice.
  auto twice = cursor;
  twice.pending.push_back(hit);
  EXPECT_EQ(code_of(save_provider_checkpoint(*connection, scope, ProviderId::nasa, twice)), "public-archive-progress-invalid");
  auto forged = cursor;
  // Only the host changes, the path still fits the item. Addresses have an error code of their
  // own, apart from the one for a malformed cursor.
  forged.pending[0].metadata_url = "https://evil.example/asset/KSC-1";
  EXPECT_EQ(code_of(save_provider_checkpoint(*connection, scope, ProviderId::nasa, forged)),
            "public-archive-metadata-url-refused");

  // A stored document that breaks the rules is refused on reading.
  run("UPDATE public_archive_checkpoint_v1 SET document='{\"pending\":[],\"started\":false,\"complete\":true}'");
  // The document claims to be complete without having started, a state that contradicts itself.
  EXPECT_EQ(code_of(read_provider_checkpoint(*connection, scope, ProviderId::nasa, false)), "public-archive-progress-invalid");
  // The object is acceptable this time, but text follows it. The whole document has to parse, not
  // just its beginning.
  run("UPDATE public_archive_checkpoint_v1 SET document='{\"pending\":[],\"started\":true,\"complete\":false} x'");
  EXPECT_EQ(code_of(read_provider_checkpoint(*connection, scope, ProviderId::nasa, false)), "public-archive-progress-invalid");
}

TEST_F(ProviderCatalogStore, FavouritesFollowTheCatalogRevision) {
  const auto item = nasa_item("KSC-1");
  ASSERT_EQ(code_of(upsert_provider_item(*connection, item, 1000)), "ok");
  // Sets a known starting revision, so the expected values below can be written out as 7 and 8.
  run("UPDATE archive_catalog_meta_v1 SET revision=7");
  // Without a reference the request means the stored item. The revision is passed as text, which
  // lets the test send forms such as "08".
  const auto request = [&](bool value, std::string revision, std::string ref = {}) {
    return FavoriteRequest{1, "r", ref.empty() ? title_of(item) : ref, std::move(revision), value};
  };
  auto on = set_provider_title_favorite(*connection, request(true, "7"), {});
  ASSERT_TRUE(on) << on.error().code;
  EXPECT_EQ(on->revision, "8");
  // Setting a flag that is already set succeeds and leaves the revision at 8. Only a real change
  // moves it, as from 7 to 8 above.
  auto again = set_provider_title_favorite(*connection, request(true, "8"), {});
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_EQ(again->revision, "8");
  EXPECT_EQ(code_of(set_provider_title_favorite(*connection, request(false, "6"), {})), "archive-revision-stale");
  // "08" would equal the current revision as a number, yet it is refused as malformed and not
  // compared. Both refused requests ask for false, so the flag still being 1 below proves that
  // neither was applied.
  EXPECT_EQ(code_of(set_provider_title_favorite(*connection, request(false, "08"), {})), "archive-revision-invalid");
  EXPECT_EQ(number("SELECT favorite FROM public_archive_preference_v1"), 1);

  // A removed title (no item) cannot be made a favourite; clearing its flag changes nothing.
  ArchiveRemovalResult counts;
  ASSERT_EQ(code_of(remove_provider_references(*connection, {ArchiveRemovalScope::Title, title_of(item), {}}, counts)), "ok");
  // Revision "8" is still accepted as current after the removal, so remove_provider_references
  // does not advance the revision itself.
  EXPECT_EQ(code_of(set_provider_title_favorite(*connection, request(true, "8"), {})), "archive-title-unavailable");
  auto cleared = set_provider_title_favorite(*connection, request(false, "8"), {});
  ASSERT_TRUE(cleared) << cleared.error().code;
  EXPECT_EQ(cleared->revision, "8");
  // The same request succeeded just above, so the failing callback is the only reason for the
  // error, and its code comes back unchanged.
  EXPECT_EQ(code_of(set_provider_title_favorite(*connection, request(false, "8"), [] { return fail("canceled"); })), "canceled");
  EXPECT_EQ(number("SELECT revision FROM archive_catalog_meta_v1"), 8);
}

TEST_F(ProviderCatalogStore, RemovalsCountWhatTheyRemoveAndKeepAnsweringForIt) {
  auto item = nasa_item("KSC-1");
  item.variants.push_back(nasa_variant("KSC-1", "small"));
  ASSERT_EQ(code_of(upsert_provider_item(*connection, item, 1000)), "ok");
  run("INSERT INTO public_archive_preference_v1 VALUES('" + title_of(item) + "',1)");
  const auto file = file_of(item, item.variants[1]);

  ArchiveRemovalResult counts;
  // Removing a file needs the title it belongs to. A title that does not match and a missing one
  // are both refused, and the file stays for the removal that follows.
  EXPECT_EQ(code_of(remove_provider_references(*connection, {ArchiveRemovalScope::File, file, std::string(64, 'e')}, counts)),
            "archive-removal-scope-invalid");
  EXPECT_EQ(code_of(remove_provider_references(*connection, {ArchiveRemovalScope::File, file, {}}, counts)),
            "archive-removal-scope-invalid");
  auto removed = remove_provider_references(*connection, {ArchiveRemovalScope::File, file, title_of(item)}, counts);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(counts.removed_files, 1u);
  EXPECT_EQ(code_of(resolve_provider_file(*connection, file)), "archive-file-unavailable");
  // The file no longer resolves but is still known, because its removal was recorded. That record
  // is what keeps a later store from bringing it back.
  EXPECT_TRUE(provider_file_known(*connection, file).value_or(false));

  // The counts are reset before each removal, so that the numbers checked belong to that call
  // alone.
  counts = {};
  removed = remove_provider_references(*connection, {ArchiveRemovalScope::Title, title_of(item), {}}, counts);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(counts.removed_titles, 1u);
  // One file and not two: "small" went in the step before, so only "orig" was left under the
  // title.
  EXPECT_EQ(counts.removed_files, 1u);
  EXPECT_EQ(counts.removed_favorites, 1u);
  counts = {};
  removed = remove_provider_references(*connection, {ArchiveRemovalScope::Title, title_of(item), {}}, counts);
  // Removing the title again is still answered with true, as a reference this catalog knows, but
  // there is nothing left to count.
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(counts.removed_titles, 0u);
  EXPECT_TRUE(provider_title_known(*connection, title_of(item)).value_or(false));
  // Not a provider reference: not handled here.
  removed = remove_provider_references(*connection, {ArchiveRemovalScope::Title, std::string(64, 'f'), {}}, counts);
  ASSERT_TRUE(removed.has_value());
  // False tells the caller that the reference does not belong to this catalog. It is not an error,
  // so success and the value are checked separately.
  EXPECT_FALSE(*removed);

  counts = {};
  // A default request clears the whole catalog. The counts stay at zero because the title, its
  // files and its favourite were already gone.
  removed = remove_provider_references(*connection, {}, counts);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(counts.removed_titles + counts.removed_files + counts.removed_favorites + counts.cleared_progress, 0u);
  EXPECT_EQ(number("SELECT count(*) FROM public_archive_removal_v1"), 0);  // the clear forgets removals
  EXPECT_FALSE(provider_title_known(*connection, title_of(item)).value_or(true));
}

TEST_F(ProviderCatalogStore, ResolvesOnlyPlayableStoredFiles) {
  // Every case keeps an .mp4 address. The quicktime case therefore shows that a listed media type
  // outweighs the file name, which decides only when no type is listed.
  const struct {
    const char* name;
    std::optional<std::string> mime_type;
    bool restricted;
    std::string code;
  } cases[] = {
      {"listed MP4 in another case with a parameter", "Video/MP4; codecs=avc1", false, "ok"},
      {"listed WebM", "video/webm", false, "ok"},
      {"no media type, an .mp4 address", std::nullopt, false, "ok"},
      {"another video type", "video/quicktime", false, "public-archive-format-unsupported"},
      {"restricted item", "video/mp4", true, "public-archive-format-unsupported"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case stores its own item, KSC-1 to KSC-5, so no case sees the row of another.
    auto item = nasa_item("KSC-" + std::to_string(++n));
    item.variants[0].mime_type = c.mime_type;
    if (c.restricted) item.access_restricted = true;
    // Items that cannot be played are stored all the same. Playability is judged when the file is
    // resolved.
    ASSERT_EQ(code_of(upsert_provider_item(*connection, item, 1000)), "ok") << c.name;
    auto resolved = resolve_provider_file(*connection, file_of(item, item.variants[0]));
    EXPECT_EQ(code_of(resolved), c.code) << c.name;
    if (resolved) {
      EXPECT_EQ(resolved->item_id, item.item_id);
      EXPECT_EQ(resolved->file_name, item.variants[0].file_name);
      EXPECT_EQ(resolved->title_ref, title_of(item));
    }
  }
  EXPECT_EQ(code_of(resolve_provider_file(*connection, std::string(64, '0'))), "archive-file-unavailable");
}

// Builds a loc item with one .mp4 file and no media type. The id is part of the title, so the
// expected lists can name items by it.
ProviderItem loc_item(const std::string& id, std::optional<std::int64_t> year, std::vector<std::string> languages = {}) {
  ProviderItem item;
  item.provider = ProviderId::loc;
  item.item_id = id;
  item.title = "Apollo " + id;
  item.source_url = "https://www.loc.gov/item/" + id + "/";
  item.metadata_url = "https://www.loc.gov/item/" + id + "/?fo=json";
  item.release_year = year;
  item.languages = std::move(languages);
  ProviderVariant variant;
  variant.asset_id = "a";
  variant.variant_id = "v";
  variant.file_name = id + ".mp4";
  variant.target_url = "https://tile.loc.gov/storage-services/service/mbrs/" + id + ".mp4";
  item.variants.push_back(variant);
  return item;
}

TEST_F(ProviderCatalogStore, ListsTheTitlesThatPassTheBrowseFilters) {
  const std::vector<ProviderItem> stored = {
      loc_item("a1950", 1950, {"English"}), loc_item("b1959", 1959), loc_item("c1960", 1960, {"fr"}),
      loc_item("d2100", 2100), nasa_item("KSC-1969")};
  for (const auto& item : stored) ASSERT_EQ(code_of(upsert_provider_item(*connection, item, 1000)), "ok");
  const auto no_variants = loc_item("e1951", 1951);
  ASSERT_EQ(code_of(upsert_provider_item(*connection, no_variants, 1000)), "ok");
  // Takes the only file from a stored title. The title stays in the item table, and no list below
  // may contain it.
  run("DELETE FROM public_archive_variant_v1 WHERE title_ref='" + title_of(no_variants) + "'");
  run("INSERT INTO public_archive_preference_v1 VALUES('" + title_of(stored[1]) + "',1)");

  const auto listed = [&](auto change) {
    DiscoveryFilters filters;
    change(filters);
    auto rows = list_provider_titles(*connection, filters, {});
    EXPECT_TRUE(rows.has_value()) << rows.error().code;
    std::vector<std::string> titles;
    for (const auto& row : rows.value_or(std::vector<ArchiveTitleRecord>{})) titles.push_back(row.title);
    // Sorted so that the comparisons check which titles pass and do not depend on the order of the
    // listing.
    std::sort(titles.begin(), titles.end());
    return titles;
  };
  using F = DiscoveryFilters;
  using Titles = std::vector<std::string>;
  EXPECT_EQ(listed([](F&) {}),
            (Titles{"Apollo 11 launch", "Apollo a1950", "Apollo b1959", "Apollo c1960", "Apollo d2100"}));
  // The stored years sit on the edges: 1950 and 1959 are in the decade, 1960 is out. The NASA item
  // has no year and drops out as well.
  EXPECT_EQ(listed([](F& f) { f.decade = 1950; }), (Titles{"Apollo a1950", "Apollo b1959"}));
  // The year 2100 is listed under 2020, so this decade also takes in later years.
  EXPECT_EQ(listed([](F& f) { f.decade = 2020; }), (Titles{"Apollo d2100"}));
  EXPECT_EQ(listed([](F& f) { f.language_mode = LanguageMode::english; }), (Titles{"Apollo a1950"}));
  // Unlisted means that the item names no language. The title with "fr" is in neither language
  // list.
  EXPECT_EQ(listed([](F& f) { f.language_mode = LanguageMode::unlisted; }),
            (Titles{"Apollo 11 launch", "Apollo b1959", "Apollo d2100"}));
  EXPECT_EQ(listed([](F& f) { f.favorites_only = true; }), (Titles{"Apollo b1959"}));
  EXPECT_EQ(listed([](F& f) { f.curated_only = true; }), Titles{});
  EXPECT_EQ(listed([](F& f) { f.query = "gemini"; }), Titles{});
  EXPECT_EQ(listed([](F& f) { f.content_type = ContentType::movie; }), Titles{});

  // The lower-case query finds titles that begin with "Apollo", so case does not matter.
  auto rows = list_provider_titles(*connection, {"apollo"}, {});
  ASSERT_TRUE(rows.has_value());
  for (const auto& row : *rows) {
    // Compares two truth values: a row has no release year exactly when it comes from NASA. This
    // covers both kinds of row in one check.
    EXPECT_EQ(row.provider_id == "nasa", !row.release_year.has_value()) << row.title;
    EXPECT_EQ(row.match_basis, "title");
    EXPECT_EQ(row.quality, "metadata-listed");
    EXPECT_EQ(row.file_count, 1);
  }
  EXPECT_EQ(code_of(list_provider_titles(*connection, {}, [] { return Result<void>(fail("canceled")); })), "canceled");
  // One damaged document fails the whole listing.
  run("UPDATE public_archive_item_v1 SET document='{}' WHERE title_ref='" + title_of(stored[2]) + "'");
  // "{}" is valid JSON but not a valid item, and the listing reports it instead of leaving the
  // title out.
  EXPECT_EQ(code_of(list_provider_titles(*connection, {}, {})), "public-archive-metadata-invalid");
}

TEST(ProviderFileDetails, SaysWhyAFileCannotPlay) {
  auto item = nasa_item("KSC-1");
  item.license_url = "http://creativecommons.org/licenses/by/4.0/";
  item.variants[0].mime_type = "video/quicktime";
  // Compares the whole text, so the order of the fields and the explicit nulls count too. The http
  // licence link given above comes out as https.
  EXPECT_EQ(record::write_text(provider_file_details(item, item.variants[0])),
            R"({"providerId":"nasa","sourceUrl":"https://images-assets.nasa.gov/video/KSC-1/collection.json",)"
            R"("dateClaims":null,"mimeType":"video/quicktime","videoCodec":null,"audioCodec":null,"width":null,)"
            R"("height":null,"representationRole":null,"contentRole":null,"rights":null,)"
            R"("licenseUrl":"https://creativecommons.org/licenses/by/4.0/","attribution":null,"downloadAllowed":null,)"
            R"("accessRestricted":null,"playbackCandidate":false,"downloadSupported":false,)"
            R"("unsupportedReason":"This representation is listed for information; this player does not support its format."})");
  item.access_restricted = true;
  // The media type is still unsupported here, so this also shows that the restriction is the
  // reason given first.
  EXPECT_EQ(provider_file_details(item, item.variants[0]).unsupported_reason, "Provider access is restricted.");
  item.access_restricted.reset();
  item.variants[0].mime_type = "video/mp4";
  item.license_url = "http://example.org/licence";  // not HTTPS, and not a licence page to upgrade
  const auto playable = provider_file_details(item, item.variants[0]);
  EXPECT_TRUE(playable.playback_candidate);
  EXPECT_FALSE(playable.unsupported_reason);
  EXPECT_FALSE(playable.license_url);  // a refused licence link is not shown
}

TEST(ProviderSelectionDigest, NasaIgnoresOnlyTheYearAndDateClaims) {
  auto item = nasa_item("KSC-1");
  // The digest is taken from the item document as it is stored, and that one holds no variants.
  item.variants.clear();
  const auto variant = write_provider_variant_json(nasa_variant("KSC-1"));
  const auto base = provider_selection_digest(write_provider_item_json(item), variant);
  ASSERT_TRUE(base.has_value());
  auto dated = item;
  dated.release_year = 1969;
  dated.date_claims = ProviderDateClaims{1, {"date_created", "1969-07-16T13:32:00Z", "provider-item"}};
  // A year and date claims are added and the digest stays the same, so a selection survives a
  // change in how NASA items are dated.
  EXPECT_EQ(provider_selection_digest(write_provider_item_json(dated), variant).value_or(""), *base);
  auto retitled = item;
  retitled.title = "Another";
  // Falls back to the base digest, so a failed call would fail the check instead of looking like a
  // different digest.
  EXPECT_NE(provider_selection_digest(write_provider_item_json(retitled), variant).value_or(*base), *base);

  // Any other provider: every byte of the stored document counts.
  const std::string loc = R"({"provider":"loc","release_year":1950})";
  // Here the year alone changes the digest, unlike for NASA. If both calls failed, both sides
  // would be empty and the check would fail.
  EXPECT_NE(provider_selection_digest(loc, variant).value_or(""),
            provider_selection_digest(R"({"provider":"loc","release_year":1951})", variant).value_or(""));
  EXPECT_EQ(code_of(provider_selection_digest("[1]", variant)), "public-archive-metadata-invalid");
}

}  // namespace
}  // namespace zorvex::archives
