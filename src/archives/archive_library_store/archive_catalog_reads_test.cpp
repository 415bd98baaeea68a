/*
 * Builds small catalogs in a database and runs the catalog's read queries on them: the browse, its
 * pages, the titles with unfinished file listings, the position of one listing, the artwork of a
 * title and the English class of languages. Most tests share one fixture whose titles differ in
 * year, downloads, language and document, so an expected list of item ids shows both the filter
 * and the order. Requests are usually a valid base with one field changed, which ties each error
 * code to a single cause.
 */
#include "archives/archive_library_store/archive_browse_query.h"
#include "archives/archive_library_store/archive_title_queries.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_catalog_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"

namespace zorvex::archives {
namespace {

using archive_download_store::archive_file_reference;
using archive_download_store::archive_title_reference;
using testing::catalog_database;
using testing::run_sql;
using testing::search_text_of;
using testing::store_title;
using testing::StoredTitle;

// Takes any result type, so browse, page, progress and artwork calls can share it.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

SearchMetadata document(std::string subjects, std::vector<std::string> languages, std::string collections = "",
                        std::string provider_type = "") {
  return SearchMetadata{.subjects = std::move(subjects),
                        .collections = std::move(collections),
                        .languages = std::move(languages),
                        .provider_type = std::move(provider_type)};
}

// Seven titles: a movie, an unknown drama, an animated short, a favourite tv series, a favourite
// without eligible files, a title of 2087 without metadata, and one that matches "train" only
// through a file name.
void store_fixture(database::Connection& db) {
  // The outer spaces of the series are there to be trimmed, while the double space inside the
  // description has to survive. The artwork names the title's own item, which the artwork test
  // relies on.
  SearchMetadata robbery = document("Feature Film", {"English"});
  robbery.series = "  Westerns  ";
  robbery.description = "A  train is robbed.";
  robbery.artwork = Artwork{.item_id = "robbery", .file_name = "__ia_thumb.jpg", .size_bytes = "900",
                            .mime_type = "image/jpeg"};
  // Several rows are built to disagree with themselves. "tales" is stored as a movie although its
  // collection makes it tv, "hidden" is a favourite whose only file is not eligible, and "harbor"
  // has "Train" in a file title but not in its own title.
  for (const StoredTitle& title : std::vector<StoredTitle>{
           {.item_id = "robbery", .title = "The Great Train Robbery", .year = 1903, .downloads = 500,
            .search_text = search_text_of(robbery), .files = {{.name = "robbery.mp4", .duration = 600}}},
           {.item_id = "expectations", .title = "Great Expectations", .year = 1946, .downloads = 900,
            .search_text = search_text_of(document("Drama", {"fr"}))},
           {.item_id = "cartoon", .title = "Cartoon Hour", .year = 1965, .downloads = 300,
            .search_text = search_text_of(document("Animation", {}, "classic_cartoons", "short film")),
            .curated = true},
           {.item_id = "tales", .title = "Train Tales", .year = 1987, .downloads = 50,
            .search_text = search_text_of(document("", {"en-GB"}, "classic_tv")),
            .files = {{"e1.mp4"}, {"e2.mp4"}}, .curated = true, .favorite = true, .kind = "movie"},
           {.item_id = "hidden", .title = "Hidden Train", .year = 1990, .downloads = 10, .search_text = "",
            .files = {{.name = "h.mp4", .eligible = false}}, .favorite = true},
           {.item_id = "future", .title = "Future Film", .year = 2087, .downloads = 5, .search_text = ""},
           {.item_id = "harbor", .title = "Harbor Lights", .year = 1995, .downloads = 70,
            .search_text = search_text_of(document("Documentary", {"de"})),
            .files = {{.name = "station.mp4", .file_title = "Train station"}}},
       }) {
    store_title(db, title);
  }
}

// Turns records into a readable list of item ids. A record whose reference is not in the title
// table, such as a provider title, appears under its title instead.
std::string item_ids(database::Connection& db, const std::vector<ArchiveTitleRecord>& records) {
  std::string out;
  for (const auto& record : records) {
    auto id = database::query_value<std::string>(db, "SELECT item_id FROM archive_title_v1 WHERE title_ref=?1",
                                                 {std::string_view(record.title_ref)});
    out += (out.empty() ? "" : " ") + id.value_or(record.title);
  }
  return out;
}

// Without a query the favourite "tales" comes first despite its year 1987, and the rest follow by
// year: 1903, 1946, 1965, 1995, 2087. "hidden" appears in no list, since it has no eligible file.
TEST(ArchiveBrowse, FiltersRankingAndOrder) {
  auto db = catalog_database();
  store_fixture(db);
  struct Case {
    std::string name;
    BrowseRequest request;
    std::string expected;
  };
  using L = LanguageMode;
  using C = ContentType;
  // English first without words sorts by favourite and then by language class: "robbery" is
  // English, "cartoon" and "future" list no language, "expectations" and "harbor" list others, and
  // years decide within a class. For "great" the title that begins with the word beats the older
  // one that has it in the middle. For "train" the favourite leads, then the title match, then the
  // match through a file.
  const std::vector<Case> cases = {
      {"everything: favourites, then by year and downloads", {}, "tales robbery expectations cartoon harbor future"},
      {"decade 2020 runs to 2100", {.decade = 2020}, "future"},
      {"decade 1990 is 1990 to 1999", {.decade = 1990}, "harbor"},
      {"decade 1980", {.decade = 1980}, "tales"},
      {"curated only", {.curated_only = true}, "tales cartoon"},
      {"favourites only, never without an eligible file", {.favorites_only = true}, "tales"},
      {"content type tv", {.content_type = C::tv}, "tales"},
      {"content type short", {.content_type = C::short_film}, "cartoon"},
      {"content type unknown: no document or unclassified", {.content_type = C::unknown},
       "expectations harbor future"},
      {"english", {.language_mode = L::english}, "tales robbery"},
      {"unlisted", {.language_mode = L::unlisted}, "cartoon future"},
      {"english first without words", {.language_mode = L::english_first},
       "tales robbery cartoon future expectations harbor"},
      {"a word: favourite, then title rank, then file", {.query = "train"}, "tales robbery harbor"},
      {"rank 1 before rank 2", {.query = "great"}, "expectations robbery"},
      {"an exact title first", {.query = "the great train robbery"}, "robbery"},
      {"animation intent", {.query = "cartoon"}, "cartoon"},
      {"punctuation only matches nothing", {.query = "!!!"}, ""},
      {"all spaces is browse", {.query = "   ", .curated_only = true}, "tales cartoon"},
      {"a word and a filter", {.query = "train", .content_type = C::unknown}, "harbor"},
  };
  for (const Case& c : cases) {
    // The empty check lets the browse run without being interrupted, and with no lister given only
    // catalog titles appear.
    auto records = browse_archive_titles(db, c.request, {});
    ASSERT_TRUE(records) << c.name << ": " << records.error().code;
    EXPECT_EQ(item_ids(db, *records), c.expected) << c.name;
  }
}

TEST(ArchiveBrowse, ACatalogTitleCarriesItsDocumentDateAndFiles) {
  auto db = catalog_database();
  store_fixture(db);
  auto records = browse_archive_titles(db, {.query = "robbery"}, {});
  ASSERT_TRUE(records) << records.error().code;
  ASSERT_EQ(records->size(), 1u);
  const ArchiveTitleRecord& r = records->front();
  EXPECT_EQ(r.match_basis, "title");
  EXPECT_EQ(r.provider_series, "Westerns");
  ASSERT_TRUE(r.artwork);
  // The last part is empty because the fixture's artwork has no checksum; the reference still
  // covers six parts.
  const std::array<std::string_view, 6> parts{"archive-artwork-v1", "robbery", "__ia_thumb.jpg", "900", "image/jpeg",
                                              ""};
  EXPECT_EQ(r.artwork->artwork_ref, reference_digest(parts));
  // Compares the whole text, so the order of the fields and the explicit nulls are fixed too. The
  // duration is present because the title has one eligible file, and the rank is 1 as the only
  // selected title of 1903.
  EXPECT_EQ(write_archive_title_json(r),
            R"({"titleRef":")" + archive_title_reference("robbery") +
                R"(","title":"The Great Train Robbery","kind":"movie","contentType":"movie",)"
                R"("contentTypeProvenance":"provider-item","providerSeries":"Westerns","artwork":{"schemaVersion":1,)"
                R"("artworkRef":")" + r.artwork->artwork_ref +
                R"(","itemId":"robbery","fileName":"__ia_thumb.jpg","sizeBytes":"900","mimeType":"image/jpeg",)"
                R"("provenance":"provider-item"},"releaseYear":1903,"dateAssessment":{"version":1,)"
                R"("providerListedYear":1903,"originalReleaseYear":null,"status":"unverified-item-date",)"
                R"("provenance":"legacy-item-year","field":"unknown"},"curated":false,"favorite":false,)"
                R"("titleProvenance":"provider-item","providerLanguages":["English"],)"
                R"("providerSubjects":["Feature Film"],"providerDescription":"A  train is robbed.",)"
                R"("languageProvenance":"provider-item","matchBasis":"title","fileCount":1,"durationSeconds":600.0,)"
                R"("rights":null,"rank":1,"quality":"metadata-h264","observedMs":1000})");

  // A title without a document: its type and languages are reported as unknown, and without a
  // query the match basis is "browse".
  auto future = browse_archive_titles(db, {.decade = 2020}, {});
  ASSERT_TRUE(future);
  ASSERT_EQ(future->size(), 1u);
  EXPECT_EQ(future->front().content_type, ContentType::unknown);
  EXPECT_EQ(future->front().content_type_provenance, "unknown");
  EXPECT_EQ(future->front().language_provenance, "unknown");
  EXPECT_EQ(future->front().match_basis, "browse");
  EXPECT_FALSE(future->front().artwork);
}

TEST(ArchiveBrowse, SubjectsAndDescriptionKeepOnlyUsableText) {
  auto db = catalog_database();
  std::string subjects;
  // Each subject starts with a space that has to be trimmed, and a blank line follows the second
  // one. If that line took one of the sixteen places, the last subject kept would be number 14 and
  // not 15.
  for (int i = 0; i < 20; ++i) subjects += " Subject " + std::to_string(i) + (i == 1 ? "\n\n" : "\n");
  SearchMetadata metadata = document(subjects, {});
  // The link makes the whole description unusable, not just the part with the address.
  metadata.description = "See https://example.org";
  // One byte over the limit for a series, which is dropped and not shortened.
  metadata.series = std::string(513, 's');
  store_title(db, {.item_id = "docs", .title = "Docs", .year = 1950, .search_text = search_text_of(metadata)});
  auto records = browse_archive_titles(db, {}, {});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  ASSERT_EQ(records->front().provider_subjects.size(), 16u);
  EXPECT_EQ(records->front().provider_subjects.front(), "Subject 0");
  EXPECT_EQ(records->front().provider_subjects.back(), "Subject 15");
  EXPECT_FALSE(records->front().provider_description);
  EXPECT_FALSE(records->front().provider_series);
}

TEST(ArchiveBrowse, TiesGoByNormalizedTitleThenReference) {
  auto db = catalog_database();
  // The first two titles differ from the query only in case and in a double space, so both
  // normalize to the same text as the query. The third has a further word and ranks behind them.
  for (const char* id : {"n1", "n2", "n3"}) {
    store_title(db, {.item_id = id, .title = std::string(id) == "n3" ? "Night Train Again" : "NIGHT  train",
                     .year = 1950, .search_text = ""});
  }
  auto records = browse_archive_titles(db, {.query = "night train"}, {});
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  // The reference is a digest, so its order need not follow the item ids; the test compares the
  // references themselves.
  EXPECT_LT((*records)[0].title_ref, (*records)[1].title_ref);  // same class, same normalized title
  EXPECT_EQ((*records)[2].title, "Night Train Again");          // rank 1 after the exact titles
}

// Rows that match only after folding, through a JSON escape or as a plural are never dropped
// before the full match.
TEST(ArchiveBrowse, EveryMatchSurvivesTheQuickTest) {
  auto db = catalog_database();
  // The title is written in full-width letters, which equal "train" only after folding, so the
  // quick test has to let a non-ASCII row through.
  store_title(db, {.item_id = "wide", .title = "\xEF\xBC\xB4\xEF\xBC\xB2\xEF\xBC\xA1\xEF\xBC\xA9\xEF\xBC\xAE ride",
                   .year = 1950, .search_text = ""});
  // The escape stands for the letter T. The stored text therefore never contains "trains" as it is
  // read, although the decoded subject does.
  store_title(db, {.item_id = "escaped", .title = "Harbor", .year = 1951,
                   .search_text = R"(@zorv-search-v3:{"title":"","series":"","subjects":"\u0054rains",)"
                                  R"("collections":"","description":"","languages":[]})"});
  store_title(db, {.item_id = "plural", .title = "Tales of the Trains", .year = 1952, .search_text = ""});
  // The control row: it contains no form of the word and must be missing from every result.
  store_title(db, {.item_id = "other", .title = "Harbor Lights", .year = 1953, .search_text = ""});
  for (const char* query : {"train", "trains", "TRAIN"}) {
    auto records = browse_archive_titles(db, {.query = query}, {});
    ASSERT_TRUE(records) << records.error().code;
    std::string bases;
    // Three bytes are enough to tell the titles apart, and for the first one they are exactly one
    // full-width letter. The subject match comes last because its class sorts behind title
    // matches.
    for (const auto& r : *records) bases += r.title.substr(0, 3) + ":" + r.match_basis + " ";
    EXPECT_EQ(bases, "\xEF\xBC\xB4:title Tal:title Har:subject ") << query;
  }
  // The other direction of the plural rule: a singular query word finds the plural in the title.
  auto tale = browse_archive_titles(db, {.query = "tale"}, {});
  ASSERT_TRUE(tale);
  ASSERT_EQ(tale->size(), 1u);
  EXPECT_EQ(tale->front().title, "Tales of the Trains");
}

TEST(ArchiveBrowse, ProviderTitlesFollowTheCatalogAndJoinTheRelevanceOrder) {
  auto db = catalog_database();
  store_fixture(db);
  int listed = 0;
  const ProviderTitleLister lister = [&](database::Connection&, const BrowseRequest&, const LibraryCheck&)
      -> Result<std::vector<ArchiveTitleRecord>> {
    // Counting the calls shows later that the curated browse never reached the lister.
    ++listed;
    ArchiveTitleRecord title;
    // This reference is in no table, so item_ids shows the title "Train".
    title.title_ref = std::string(64, 'e');
    title.title = "Train";
    // The relevance order reads the match basis from the record, so the lister has to set it.
    title.match_basis = "title";
    title.provider_id = "loc";
    return std::vector<ArchiveTitleRecord>{title};
  };
  auto browse = browse_archive_titles(db, {}, {}, lister);
  ASSERT_TRUE(browse);
  EXPECT_EQ(item_ids(db, *browse), "tales robbery expectations cartoon harbor future Train");
  auto relevance = browse_archive_titles(db, {.query = "train"}, {}, lister);
  ASSERT_TRUE(relevance);
  // The exact title "Train" goes ahead of "The Great Train Robbery", but the favourite stays in
  // front of both.
  EXPECT_EQ(item_ids(db, *relevance), "tales Train robbery harbor");
  auto curated = browse_archive_titles(db, {.curated_only = true}, {}, lister);
  ASSERT_TRUE(curated);
  EXPECT_EQ(item_ids(db, *curated), "tales cartoon");
  // The two browses that are not curated-only called it once each; the third did not.
  EXPECT_EQ(listed, 2);
  const ProviderTitleLister failing = [](database::Connection&, const BrowseRequest&, const LibraryCheck&)
      -> Result<std::vector<ArchiveTitleRecord>> { return fail("public-archive-storage-failed"); };
  // The lister's own error code comes through unchanged.
  EXPECT_EQ(code_of(browse_archive_titles(db, {}, {}, failing)), "public-archive-storage-failed");
}

TEST(ArchiveBrowse, TheWholeBrowseFailsOnABadRowTheLimitOrTheCheck) {
  auto db = catalog_database();
  store_fixture(db);
  int calls = 0;
  const LibraryCheck counting = [&]() -> Result<void> {
    ++calls;
    return {};
  };
  ASSERT_TRUE(browse_archive_titles(db, {}, counting));
  EXPECT_EQ(calls, 7);  // six rows, then once before the provider titles
  // A failure at call 1 stops at the first row. Call 7 comes after all six rows were read and
  // before provider titles would be listed, and it is made even though no lister is given.
  for (int stop : {1, 7}) {
    int call = 0;
    EXPECT_EQ(code_of(browse_archive_titles(db, {}, [&]() -> Result<void> {
                return ++call == stop ? Result<void>(fail("canceled")) : Result<void>{};
              })),
              "canceled");
  }
  // The title in this document is a number where text is required, so the document cannot be read.
  run_sql(db, "UPDATE archive_title_v1 SET search_text='@zorv-search-v3:{\"title\":1}' WHERE item_id='future'");
  EXPECT_EQ(code_of(browse_archive_titles(db, {}, {})), "archive-search-metadata-invalid");
  // No row matches this query, yet the error still appears: a row dropped by the quick test has
  // its document read all the same.
  EXPECT_EQ(code_of(browse_archive_titles(db, {.query = "nothing matches this"}, {})),
            "archive-search-metadata-invalid");
  // This text is too long, and the size is tested before the text is read as a document, so the
  // limit code appears.
  run_sql(db, "UPDATE archive_title_v1 SET search_text='" + std::string(16385, 'x') + "' WHERE item_id='future'");
  EXPECT_EQ(code_of(browse_archive_titles(db, {}, {})), "archive-search-metadata-limit");
  // Clears the bad text first, then adds 1,394 titles with one eligible file each. "hidden" stays
  // out of the count because its file is not eligible.
  run_sql(db, "UPDATE archive_title_v1 SET search_text='' WHERE item_id='future';"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1394) "
              "INSERT INTO archive_title_v1 SELECT printf('%064d',i),printf('bulk%d',i),'Bulk',"
              "'movie',1950,0,1,NULL,0,0,'' FROM n;"
              "INSERT INTO archive_file_v1 SELECT title_ref||'',title_ref,item_id,'f.mp4','h.264','1',NULL,NULL,'[]',0,"
              "1,NULL,NULL,NULL FROM archive_title_v1 WHERE item_id LIKE 'bulk%';");
  auto full = browse_archive_titles(db, {}, {});  // 6 + 1394 = 1400 titles
  ASSERT_TRUE(full) << full.error().code;
  EXPECT_EQ(full->size(), 1400u);
  store_title(db, {.item_id = "one-more", .title = "One More", .year = 1950, .search_text = ""});
  EXPECT_EQ(code_of(browse_archive_titles(db, {}, {})), "archive-title-limit");
  // The statement now yields 1,401 rows, but the limit counts the records kept, and only "One
  // More" matches.
  EXPECT_EQ(code_of(browse_archive_titles(db, {.query = "more"}, {})), "ok");
}

TEST(ArchiveCatalogPage, PagesCutTheBrowseAtTheRevisionRead) {
  auto db = catalog_database();
  store_fixture(db);
  // A revision other than the initial one shows that the page reports the stored value.
  run_sql(db, "UPDATE archive_catalog_meta_v1 SET revision=7");
  // The first page needs no expected revision; any later offset does, so that all pages come from
  // the same state of the catalog.
  CatalogQuery query{.schema_version = 1, .request_id = "r1", .offset = 0, .page_size = 4};
  auto first = query_archive_catalog_page(db, query, {});
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->revision, "7");
  // The total counts the whole browse and not the page: six titles, of which four are on this
  // page.
  EXPECT_EQ(first->total_count, 6u);
  EXPECT_TRUE(first->more);
  EXPECT_EQ(item_ids(db, first->items), "tales robbery expectations cartoon");
  query.offset = 4;
  query.expected_revision = "7";
  auto second = query_archive_catalog_page(db, query, {});
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_FALSE(second->more);
  EXPECT_EQ(item_ids(db, second->items), "harbor future");
  EXPECT_TRUE(write_archive_catalog_page_json(*second).starts_with(
      R"({"schemaVersion":1,"revision":"7","totalCount":6,"offset":4,"items":[{"titleRef":)"));
  // An offset equal to the total is a valid request and gives an empty last page, not an error.
  query.offset = 6;
  auto past = query_archive_catalog_page(db, query, {});
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->items.empty());
  EXPECT_FALSE(past->more);
  EXPECT_TRUE(db.autocommit());  // the read transaction is over
}

// Each case changes one thing in a valid request, and the first case proves that the request
// itself is accepted.
TEST(ArchiveCatalogPage, RequestsAndRevisionsAreChecked) {
  auto db = catalog_database();
  store_fixture(db);
  struct Case {
    std::string name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    void (*change)(CatalogQuery&);
    std::string code;
  };
  // The edges are tested from both sides: offset 1400 and page size 50 pass, 1401, 51 and 0 do
  // not. A well-formed revision that differs from the stored one is stale, while "00" is refused
  // for its form before it could be compared by value.
  const std::vector<Case> cases = {
      {"the base request", [](CatalogQuery&) {}, "ok"},
      {"offset 1400", [](CatalogQuery& q) { q.offset = 1400; }, "ok"},
      {"offset 1401", [](CatalogQuery& q) { q.offset = 1401; }, "archive-query-invalid"},
      {"an offset without a revision", [](CatalogQuery& q) { q.offset = 1, q.expected_revision.reset(); },
       "archive-query-invalid"},
      {"limit 0", [](CatalogQuery& q) { q.page_size = 0; }, "archive-query-invalid"},
      {"limit 51", [](CatalogQuery& q) { q.page_size = 51; }, "archive-query-invalid"},
      {"limit 50", [](CatalogQuery& q) { q.page_size = 50; }, "ok"},
      {"schema 2", [](CatalogQuery& q) { q.schema_version = 2; }, "archive-query-invalid"},
      {"a blank request id", [](CatalogQuery& q) { q.request_id = " \t"; }, "archive-query-invalid"},
      {"a request id with a control", [](CatalogQuery& q) { q.request_id = "a\x7f"; }, "archive-query-invalid"},
      {"a request id of 257 bytes", [](CatalogQuery& q) { q.request_id = std::string(257, 'r'); },
       "archive-query-invalid"},
      {"decade 1965", [](CatalogQuery& q) { q.decade = 1965; }, "archive-query-invalid"},
      {"decade 2030", [](CatalogQuery& q) { q.decade = 2030; }, "archive-query-invalid"},
      {"a query of 513 bytes", [](CatalogQuery& q) { q.query = std::string(513, 'q'); }, "archive-query-invalid"},
      {"a query with a line feed", [](CatalogQuery& q) { q.query = "a\nb"; }, "archive-query-invalid"},
      {"a stale revision", [](CatalogQuery& q) { q.expected_revision = "1"; }, "archive-revision-stale"},
      {"a revision with a leading zero", [](CatalogQuery& q) { q.expected_revision = "00"; },
       "archive-revision-invalid"},
  };
  for (const Case& c : cases) {
    // Revision "0" is what the new database holds, so the cases get past the revision check unless
    // they change it.
    CatalogQuery query{.schema_version = 1, .request_id = "r", .expected_revision = "0", .page_size = 10};
    c.change(query);
    EXPECT_EQ(code_of(query_archive_catalog_page(db, query, {})), c.code) << c.name;
    // Failed requests must end the read transaction too; otherwise the next case would start
    // inside it.
    EXPECT_TRUE(db.autocommit()) << c.name;
  }
}

TEST(ArchiveCatalogPage, TheRequestReadsWithItsDefaults) {
  // The revision, the decade, the filters and the modes are left out here, and each gets its
  // default.
  auto query = record::read_text<CatalogQuery>(
      R"({"schemaVersion":1,"requestId":"r","query":"","offset":0,"pageSize":5})");
  ASSERT_TRUE(query) << query.error().message;
  EXPECT_FALSE(query->expected_revision);
  EXPECT_FALSE(query->decade);
  EXPECT_FALSE(query->curated_only);
  EXPECT_EQ(query->language_mode, LanguageMode::all);
  // The array form gives the fields by position: version, request id, query, revision, offset,
  // page size, curated, decade, favourites, language mode and content type.
  auto array = record::read_text<CatalogQuery>(R"([1,"r","x",null,0,5,true,1990,false,"english-first","short"])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->content_type, ContentType::short_film);
  EXPECT_EQ(array->decade, 1990);
  // The query text has no default in this request, so leaving it out is an error. The progress
  // request further down accepts the same omission and reads it as empty.
  EXPECT_FALSE(record::read_text<CatalogQuery>(R"({"schemaVersion":1,"requestId":"r","offset":0,"pageSize":5})"));
  EXPECT_FALSE(record::read_text<CatalogQuery>(R"([1,"r","x",0,5])"));  // the revision's element is required
  // Null is not a way to ask for the default of a yes-or-no field; the decade below may be null
  // because it is optional.
  EXPECT_FALSE(record::read_text<CatalogQuery>(
      R"({"schemaVersion":1,"requestId":"r","query":"","offset":0,"pageSize":5,"curatedOnly":null})"));
  auto null_decade = record::read_text<CatalogQuery>(
      R"({"schemaVersion":1,"requestId":"r","query":"","offset":0,"pageSize":5,"decade":null})");
  ASSERT_TRUE(null_decade);
  EXPECT_FALSE(null_decade->decade);
  auto progress = record::read_text<FileProgressQuery>(R"({"schemaVersion":1,"requestId":"r","offset":0,"pageSize":5})");
  ASSERT_TRUE(progress) << progress.error().message;
  EXPECT_EQ(progress->query, "");
  // The progress request has no curated filter, and a field it does not know makes the read fail
  // instead of being ignored.
  EXPECT_FALSE(record::read_text<FileProgressQuery>(
      R"({"schemaVersion":1,"requestId":"r","offset":0,"pageSize":5,"curatedOnly":true})"));
  // Enum spellings are compared with their case, so "Short" is not "short".
  EXPECT_FALSE(record::read_text<CatalogQuery>(
      R"({"schemaVersion":1,"requestId":"r","query":"","offset":0,"pageSize":5,"contentType":"Short"})"));
}

// Paged items for the pending titles: a favourite, an English title, one without languages and a
// finished listing.
void store_paged(database::Connection& db) {
  store_fixture(db);
  // The year 2025 lies inside the plain decade 2020 to 2029, in contrast to "future" with 2087.
  store_title(db, {.item_id = "news", .title = "Evening News", .year = 2025, .downloads = 1, .search_text = "",
                   .files = {{"n1.mp4"}}});
  // Each entry gives the item, its next offset and the provider's file count. "cartoon" stands at
  // 10 of 10 and is the only one marked complete; "harbor" and "hidden" get no progress row at
  // all.
  for (const auto& [item, next, count] : std::vector<std::tuple<std::string, int, int>>{
           {"robbery", 2, 10}, {"expectations", 1, 10}, {"cartoon", 10, 10}, {"tales", 3, 10}, {"news", 0, 5},
           {"future", 1, 3}}) {
    run_sql(db, "INSERT INTO archive_item_progress_v1 VALUES('" + item + "'," + std::to_string(count) + "," +
                    std::to_string(next) + ",'" + std::string(64, 'f') + "',100,NULL," + (item == "cartoon" ? "1" : "0") +
                    ")");
  }
}

TEST(ArchivePendingTitles, OnlyUnfinishedListingsInReferenceOrderOrEnglishFirst) {
  auto db = catalog_database();
  store_paged(db);
  // Fifty is the largest page and holds every pending title, so the order can be checked in one
  // request.
  FileProgressQuery query{.schema_version = 1, .request_id = "r", .page_size = 50};
  auto all = query_archive_titles(db, query, {});
  ASSERT_TRUE(all) << all.error().code;
  std::vector<std::string> refs;
  for (const auto& page : all->items) refs.push_back(page.title_ref);
  // Without a query the list goes by title reference, not by year or favourite as in the browse.
  EXPECT_TRUE(std::ranges::is_sorted(refs));
  EXPECT_EQ(all->total_count, 5u);  // the finished cartoon listing is left out

  // "harbor" also matches this word through its file, but it has no progress row, so two titles
  // remain.
  query.query = "train";
  query.language_mode = LanguageMode::english_first;
  auto ranked = query_archive_titles(db, query, {});
  ASSERT_TRUE(ranked) << ranked.error().code;
  ASSERT_EQ(ranked->items.size(), 2u);
  EXPECT_EQ(ranked->items[0].title, "Train Tales");  // the favourite first
  EXPECT_EQ(ranked->items[0].kind, "tv");            // from the document
  EXPECT_EQ(ranked->items[1].title, "The Great Train Robbery");
  // The next offset is the stored position, while the available count is the number of files
  // already in the catalog, here one.
  EXPECT_EQ(ranked->items[1].next_offset, 2u);
  EXPECT_EQ(ranked->items[1].available_file_count, 1u);
  EXPECT_FALSE(ranked->items[1].complete);

  // Back to no query and all languages, so that the decade is the only filter under test.
  query.query.clear();
  query.language_mode = LanguageMode::all;
  query.decade = 2020;
  auto recent = query_archive_titles(db, query, {});
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->items.size(), 1u);  // 2025 is in, 2087 is not
  EXPECT_EQ(recent->items[0].title, "Evening News");
  // Checks the end of the text only: the single item and the closing flag for more pages.
  EXPECT_NE(write_archive_files_progress_json(*recent).find(
                R"("title":"Evening News","kind":"movie","originalYear":2025,"providerFileCount":5,"nextOffset":0,)"
                R"("availableFileCount":1,"complete":false,"capacityReached":false}],"more":false})"),
            std::string::npos);
}

TEST(ArchiveItemProgress, TheStoredPositionBecomesTheNextStart) {
  auto db = catalog_database();
  store_paged(db);
  // The request repeats what is stored, revision "0" and offset 2, as a caller does that has just
  // read the list. Every case below starts from a copy of it.
  const FileStepRequest base{.schema_version = 1, .request_id = "r",
                             .title_ref = archive_title_reference("robbery"), .expected_revision = "0",
                             .expected_offset = 2, .explicit_action = true};
  auto reply = read_archive_item_progress(db, base);
  ASSERT_TRUE(reply) << reply.error().code;
  EXPECT_EQ(reply->item_id, "robbery");
  EXPECT_EQ(reply->downloads, 500u);
  // The offset, the fingerprint and the provider's count come from the stored progress row, so
  // that the next step of the listing can be compared with them.
  EXPECT_EQ(reply->progress.expected_offset, 2u);
  EXPECT_EQ(reply->progress.expected_fingerprint, std::string(64, 'f'));
  EXPECT_EQ(reply->progress.provider_count, 10u);
  struct Case {
    std::string name;
    void (*change)(FileStepRequest&);
    std::string code;
  };
  // The "cartoon" cases belong together: offset 10 equals the stored position, yet a finished
  // listing is reported as stale until a restart is asked for. "harbor" exists as a title but has
  // no progress row, which gives a different code from a moved position.
  const std::vector<Case> cases = {
      {"not explicit", [](FileStepRequest& r) { r.explicit_action = false; }, "archive-item-request-invalid"},
      {"an upper-case reference", [](FileStepRequest& r) { r.title_ref[0] = 'A'; }, "archive-item-request-invalid"},
      {"an offset above 100000", [](FileStepRequest& r) { r.expected_offset = 100001; },
       "archive-item-request-invalid"},
      {"a stale revision", [](FileStepRequest& r) { r.expected_revision = "3"; }, "archive-revision-stale"},
      {"a title without progress", [](FileStepRequest& r) { r.title_ref = archive_title_reference("harbor"); },
       "archive-item-unavailable"},
      {"a moved position", [](FileStepRequest& r) { r.expected_offset = 1; }, "archive-item-progress-stale"},
      {"a finished listing", [](FileStepRequest& r) { r.title_ref = archive_title_reference("cartoon"),
                                                      r.expected_offset = 10; },
       "archive-item-progress-stale"},
      {"a finished listing restarted", [](FileStepRequest& r) { r.title_ref = archive_title_reference("cartoon"),
                                                                r.expected_offset = 10, r.restart = true; },
       "ok"},
  };
  for (const Case& c : cases) {
    FileStepRequest request = base;
    c.change(request);
    auto result = read_archive_item_progress(db, request);
    EXPECT_EQ(code_of(result), c.code) << c.name;
    // Only an accepted request has a reply to look at.
    if (result) {
      EXPECT_FALSE(result->progress.capacity) << c.name;
    }
  }
}

TEST(ArchiveArtworkTitle, OnlyATitleWithAnEligibleFileAndItsOwnArtwork) {
  auto db = catalog_database();
  store_fixture(db);
  // The title reference comes before the expected revision in this call.
  auto art = read_artwork_title(db, archive_title_reference("robbery"), "0");
  ASSERT_TRUE(art) << art.error().code;
  ASSERT_TRUE(art->artwork);
  EXPECT_EQ(art->artwork->file_name, "__ia_thumb.jpg");
  // A title without artwork is a successful answer with nothing in it; the unavailable code is
  // kept for titles that may not be asked.
  auto none = read_artwork_title(db, archive_title_reference("future"), "0");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->artwork);
  EXPECT_EQ(code_of(read_artwork_title(db, archive_title_reference("hidden"), "0")), "archive-artwork-unavailable");
  // A malformed reference is answered with the stale code although the revision given is the
  // current one.
  EXPECT_EQ(code_of(read_artwork_title(db, "abc", "0")), "archive-revision-stale");
  // The leading zero makes the revision malformed, which is told apart from a stale one.
  EXPECT_EQ(code_of(read_artwork_title(db, archive_title_reference("robbery"), "01")), "archive-revision-invalid");
  // The artwork names item "robbery" but is stored with the title "borrower", so it does not
  // belong to the title that is asked for.
  SearchMetadata borrowed;
  borrowed.artwork = Artwork{.item_id = "robbery", .file_name = "__ia_thumb.png", .size_bytes = "5",
                             .mime_type = "image/png"};
  store_title(db, {.item_id = "borrower", .title = "Borrower", .year = 1950, .search_text = search_text_of(borrowed)});
  EXPECT_EQ(code_of(read_artwork_title(db, archive_title_reference("borrower"), "0")), "archive-artwork-unavailable");
}

TEST(ArchiveLanguages, TheEnglishClassOfALanguageList) {
  // Class 0 is English, 1 an empty list and 2 anything else, which is the order used when English
  // goes first. One English entry decides for the whole list, as in "fr" with "en". After "en-" a
  // region or script part must have a valid shape: "en-GB" and "en-419" count, while an empty
  // part, one letter, four digits or nine letters do not.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1},          {{" English "}, 0}, {{"ENG"}, 0},       {{"en-GB"}, 0},    {{"en-419"}, 0},
      {{"en-Latn-US"}, 0}, {{"en-"}, 2},   {{"en-g"}, 2},      {{"en-1234"}, 2},  {{"fr", "en"}, 0},
      {{"fr"}, 2},      {{"english-ish"}, 2}, {{"en-abcdefghi"}, 2}};
  for (const auto& [languages, expected] : cases) {
    // The first case has an empty list, so the label must not read its first element.
    EXPECT_EQ(english_language_class(languages), expected) << (languages.empty() ? "(none)" : languages[0]);
  }
}

}  // namespace
}  // namespace zorvex::archives
