/*
 * Checks how one item document from the metadata service is turned into a record, a refusal or an
 * error code. Most cases start from the same valid document, change one thing through a callback
 * and compare a short outcome word, so a failing case points at a single rule. Whole documents and
 * pages go through the same entry point and differ by the request, where a set item_progress marks
 * a page. Smaller readers for years, text lists, durations, originals, hosts and artwork are also
 * called directly with tables of inputs and expected values.
 */
#include "archives/archive_item_reader/item_metadata_reader.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "archives/archive_classification/content_classification.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

// A small whole item document as the metadata service answers it: two eligible files, one
// skipped derivative and the item tile.
constexpr std::string_view kItem = R"({
  "d1": "ia800204.us.archive.org", "d2": "ia600204.us.archive.org", "server": "ia800204.us.archive.org",
  "files_count": 4,
  "metadata": {
    "identifier": "night_train_1954", "mediatype": "movies", "title": "Night Train",
    "year": "1954", "language": ["eng", "  ", "fre"], "subject": ["Crime; Trains", "Feature Film"],
    "collection": ["feature_films", "moviesandfilms"], "description": "A train at night.",
    "rights": "Public domain", "type": "movie"
  },
  "files": [
    {"name": "night_train.mp4", "format": "h.264", "size": "734003200", "length": "1:02:03.5",
     "sha1": "AABBCCDDEEFF00112233445566778899AABBCCDD", "original": "night_train.mpeg", "title": "Night Train"},
    {"name": "night_train.ogv", "format": "Ogg Video", "size": "1000", "source": "derivative"},
    {"name": "reel2/part.mp4", "format": "H.264 IA", "size": "1", "source": "original", "length": 95},
    {"name": "__ia_thumb.jpg", "format": "Item Tile", "size": "8123", "sha1": "0123456789abcdef0123456789abcdef01234567"}
  ]
})";

// Parses afresh on each call, so a change made by one case cannot leak into the next.
bj::value item_document() { return bj::parse(kItem); }

// Leaves item_progress and curation_year alone, which makes this an explicit request for the whole
// document. Tests for pages or curated items start from it and set just those fields.
ItemReadRequest whole_request() {
  ItemReadRequest request;
  request.item_id = "night_train_1954";
  request.downloads = 4321;
  return request;
}

// Applies the change to a private copy of the document before parsing. Callers that want the plain
// document pass an empty lambda, and the default request is the whole, uncurated one.
Result<ItemOutcome> read(const std::function<void(bj::object&)>& change, ItemReadRequest request = whole_request()) {
  auto document = item_document();
  change(document.as_object());
  return parse_archive_item_metadata(request, std::move(document));
}

// "record", one of the refusals, or the error code.
std::string outcome_of(const Result<ItemOutcome>& outcome) {
  // An error is checked first because dereferencing the outcome is valid only when it holds a
  // value. The texts returned here share one namespace with the error codes, so a table needs a
  // single expected string per case.
  if (!outcome) return outcome.error().code;
  if (std::holds_alternative<ItemRecord>(*outcome)) return "record";
  switch (std::get<ItemRefusal>(*outcome)) {
    case ItemRefusal::deleted:
      return "deleted";
    case ItemRefusal::year_mismatch:
      return "year-mismatch";
    case ItemRefusal::rejected:
      return "rejected";
  }
  return "?";
}

// Indexing a missing key inserts null, and as_object then throws. A change must therefore use meta
// before erasing or replacing "metadata" with another type; the same holds for files and its
// array.
bj::object& meta(bj::object& document) { return document["metadata"].as_object(); }
bj::array& files(bj::object& document) { return document["files"].as_array(); }

// Follows the unmodified document through every part of the record. The .ogv derivative is skipped
// for its format, so the second record file is reel2/part.mp4, the third entry of the document.
TEST(ItemMetadataReader, WholeDocumentBecomesOneTitleWithItsEligibleFiles) {
  const auto outcome = read([](bj::object&) {});
  ASSERT_EQ(outcome_of(outcome), "record");
  const auto& item = std::get<ItemRecord>(*outcome);
  EXPECT_EQ(item.item_id, "night_train_1954");
  EXPECT_EQ(item.title, "Night Train");
  EXPECT_EQ(item.release_year, 1954);
  EXPECT_EQ(item.kind, "movie");
  EXPECT_EQ(item.rights, "Public domain");
  EXPECT_EQ(item.downloads, 4321u);
  EXPECT_FALSE(item.item_progress);
  // d1 and server name the same host, which is expected once, at the place where it was first
  // seen.
  EXPECT_EQ(item.servers, (std::vector<std::string>{"ia800204.us.archive.org", "ia600204.us.archive.org"}));
  // Skipped entries stay in listed_names. The store compares its rows with these names to find
  // files that are gone, so a name left out here would get its row deleted there.
  EXPECT_EQ(item.listed_names,
            (std::vector<std::string>{"night_train.mp4", "night_train.ogv", "reel2/part.mp4", "__ia_thumb.jpg"}));
  ASSERT_EQ(item.files.size(), 2u);
  const auto& first = item.files[0];
  EXPECT_EQ(first.name, "night_train.mp4");
  EXPECT_EQ(first.size, "734003200");
  // 1:02:03.5 is 3600 + 120 + 3.5 seconds. The digest below is given in upper case and expected in
  // lower case.
  EXPECT_EQ(first.duration_seconds, 3723.5);
  EXPECT_EQ(first.sha1, "aabbccddeeff00112233445566778899aabbccdd");
  EXPECT_EQ(first.original_identity, "night_train.mpeg");
  EXPECT_EQ(first.file_title, "Night Train");
  EXPECT_FALSE(first.provider_index) << "only a page document numbers its files";
  const auto& second = item.files[1];
  EXPECT_EQ(second.original_identity, "reel2/part.mp4") << "an original file is its own original";
  EXPECT_EQ(second.duration_seconds, 95.0);
  EXPECT_FALSE(second.sha1);
  EXPECT_FALSE(second.file_title);

  // The search text is read back through its own parser, so the test does not depend on how it is
  // written. Two levels are checked before use: the result may be an error, and a good result may
  // still hold nothing.
  const auto metadata = archive_search_text(item.search_text);
  ASSERT_TRUE(metadata && *metadata) << item.search_text;
  EXPECT_EQ((*metadata)->title, "Night Train");
  // The blank entry between the two languages is dropped. Lists are joined with line feeds below,
  // and the semicolon inside "Crime; Trains" does not split that subject.
  EXPECT_EQ((*metadata)->languages, (std::vector<std::string>{"eng", "fre"}));
  EXPECT_EQ((*metadata)->subjects, "Crime; Trains\nFeature Film");
  EXPECT_EQ((*metadata)->collections, "feature_films\nmoviesandfilms");
  EXPECT_EQ((*metadata)->description, "A train at night.");
  EXPECT_EQ((*metadata)->provider_type, "movie");
  ASSERT_TRUE((*metadata)->artwork);
  EXPECT_EQ(*(*metadata)->artwork, (Artwork{"night_train_1954", "__ia_thumb.jpg", "8123", "image/jpeg",
                                            "0123456789abcdef0123456789abcdef01234567"}));
}

// Positions follow the document order, not the order of eligible files. With a start of 64 the
// four entries take 64 to 67, and the .ogv uses up 65, so the second eligible file is 66.
TEST(ItemMetadataReader, PageDocumentNumbersEveryFileFromTheStartIndex) {
  ItemReadRequest request = whole_request();
  request.item_progress = ItemProgress{1954, "f", std::nullopt, std::nullopt, 10, 300, 64, false};
  request.start_index = 64;
  // The metadata service's whole-document count does not bind a page.
  const auto outcome = read([](bj::object& d) { d["files_count"] = 300; }, request);
  ASSERT_EQ(outcome_of(outcome), "record");
  const auto& item = std::get<ItemRecord>(*outcome);
  EXPECT_EQ(item.item_progress, request.item_progress);
  ASSERT_EQ(item.files.size(), 2u);
  EXPECT_EQ(item.files[0].provider_index, 64u);
  EXPECT_EQ(item.files[1].provider_index, 66u) << "the skipped derivative still counts";

  const auto too_many = read(
      [](bj::object& d) {
        // Four entries plus 61 make 65, which is too many for one page although a whole document
        // may hold 1000.
        for (int i = 0; i < 61; ++i) files(d).push_back(bj::object{{"name", "x" + std::to_string(i)}});
      },
      request);
  EXPECT_EQ(outcome_of(too_many), "archive-file-limit");
  // Numbering four entries from the largest 32-bit value would run past it. The expected answer is
  // the limit error, not indexes that wrap round to zero.
  request.start_index = UINT32_MAX;
  EXPECT_EQ(outcome_of(read([](bj::object&) {}, request)), "archive-file-limit");
}

// Covers the order in which the outer checks decide. Code 104 means deleted even when metadata is
// present, an "error" key counts even when its value is null, and a number given as text is not
// taken as a code.
TEST(ItemMetadataReader, EnvelopeAcceptanceAndYear) {
  ItemReadRequest curated = whole_request();
  // The same year as the document's own, so a curated case fails on the year only if it changes or
  // removes it.
  curated.curation_year = 1954;
  const struct {
    const char* name;
    std::function<void(bj::object&)> change;
    std::string outcome;
    // Cases that leave this out read as an explicit request, which has no curation year to compare
    // with.
    ItemReadRequest request = whole_request();
  } cases[] = {
      {"errcode 104 with metadata", [](bj::object& d) { d["errcode"] = 104; }, "deleted"},
      {"errcode 0 alone", [](bj::object& d) { d["errcode"] = 0; }, "record"},
      {"errcode 0 with error", [](bj::object& d) { d["errcode"] = 0; d["error"] = "x"; },
       "archive-metadata-unavailable"},
      {"error alone", [](bj::object& d) { d["error"] = nullptr; }, "archive-metadata-unavailable"},
      {"errcode 104 as text", [](bj::object& d) { d["errcode"] = "104"; }, "archive-metadata-unavailable"},
      {"errcode 5", [](bj::object& d) { d["errcode"] = 5; }, "archive-metadata-unavailable"},
      {"no metadata", [](bj::object& d) { d.erase("metadata"); }, "rejected"},
      {"metadata not an object", [](bj::object& d) { d["metadata"] = bj::array{}; }, "rejected"},
      {"another identifier", [](bj::object& d) { meta(d)["identifier"] = "night_train_1955"; }, "rejected"},
      {"mediatype Movies", [](bj::object& d) { meta(d)["mediatype"] = "Movies"; }, "rejected"},
      {"restricted true", [](bj::object& d) { meta(d)["access-restricted-item"] = true; }, "rejected"},
      {"restricted \"true\"", [](bj::object& d) { meta(d)["access-restricted-item"] = "true"; }, "rejected"},
      {"restricted \"True\"", [](bj::object& d) { meta(d)["access-restricted-item"] = "True"; }, "record"},
      {"curated in its year", [](bj::object&) {}, "record", curated},
      {"curated in another year", [](bj::object& d) { meta(d)["year"] = "1955"; }, "year-mismatch", curated},
      {"curated without a year", [](bj::object& d) { meta(d).erase("year"); }, "year-mismatch", curated},
      {"refusal comes before the year", [](bj::object& d) { meta(d)["year"] = "1955"; meta(d)["mediatype"] = "audio"; },
       "rejected", curated},
      {"no title", [](bj::object& d) { meta(d).erase("title"); }, "archive-title-invalid"},
      {"blank title", [](bj::object& d) { meta(d)["title"] = " \t"; }, "archive-title-invalid"},
      {"title of 513 bytes", [](bj::object& d) { meta(d)["title"] = std::string(513, 't'); }, "archive-title-invalid"},
      {"title with a control", [](bj::object& d) { meta(d)["title"] = "a\x7f"; }, "archive-title-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(read(c.change, c.request)), c.outcome) << c.name;
}

// A year counts when it is a whole number or text of four digits, alone or followed by a hyphen,
// within 1888 to 2100. When "year" gives nothing usable, as with "19xx" or -1954, the start of
// "date" is tried: "1954-03-01" gives 1954, while "c. 1954" gives nothing.
TEST(ItemMetadataReader, ReleaseYears) {
  const struct {
    bj::value year, date;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"19xx", "1954-03-01", 1954},
      {1887, nullptr, std::nullopt},
      {"2100", nullptr, 2100},
      {"2101", nullptr, std::nullopt},
      {"1888", nullptr, 1888},
      {1954, nullptr, 1954},
      {-1954, "1960", 1960},
      {"1954-xx", nullptr, 1954},
      {"19545", nullptr, std::nullopt},
      {"1954 ", nullptr, std::nullopt},
      {19.54, "c. 1954", std::nullopt},
      {nullptr, "1970-01-01T00:00:00Z", 1970},
  };
  for (const auto& c : cases) {
    bj::object metadata;
    // A null in the table means the key is absent, so these cases do not test a null stored in the
    // document.
    if (!c.year.is_null()) metadata["year"] = c.year;
    if (!c.date.is_null()) metadata["date"] = c.date;
    EXPECT_EQ(read_item_year(metadata), c.expected) << bj::serialize(metadata);
  }
}

// Separates the two error codes: "invalid" stands for a wrong type or too many entries in a list,
// "limit" for text that is too long or holds a control character.
TEST(ItemMetadataReader, TextListsAndLanguages) {
  // Folds the joined text and the error code into one string so that both kinds of case can be
  // compared the same way.
  const auto list_of = [](bj::value value) {
    bj::object object{{"subject", std::move(value)}};
    const auto list = read_metadata_text_list(object, "subject");
    return list ? *list : list.error().code;
  };
  EXPECT_EQ(list_of(" One "), "One");
  // Blank entries vanish and the joined text is trimmed at its two ends only, so the space after
  // "a" survives while the one before it does not.
  EXPECT_EQ(list_of(bj::array{" a ", "", "  ", "b"}), "a \nb");
  EXPECT_EQ(list_of(nullptr), "");
  EXPECT_EQ(list_of(12), "archive-search-metadata-invalid");
  EXPECT_EQ(list_of(bj::array{"a", 1}), "archive-search-metadata-invalid");
  EXPECT_EQ(list_of(bj::value(bj::array(1001, "a"))), "archive-search-metadata-invalid");
  // 1000 letters and 999 line feeds between them make 1999 bytes. One more entry is refused by
  // count, long before the text is too long.
  EXPECT_EQ(list_of(bj::value(bj::array(1000, "a"))).size(), 1999u);
  EXPECT_EQ(list_of(bj::value(std::string(2048, 'a'))).size(), 2048u);
  EXPECT_EQ(list_of(bj::value(std::string(2049, 'a'))), "archive-search-metadata-limit");
  EXPECT_EQ(list_of("a\tb"), "archive-search-metadata-limit");
  // Eight values of 2047 bytes and their line feeds fill 16384 bytes; one more byte is over.
  EXPECT_EQ(list_of(bj::value(bj::array(8, bj::value(std::string(2047, 'a'))))).size(), 16383u);
  // Each value counts with one line feed. Eight of 2047 bytes come to 8 x 2048 = 16384 and pass,
  // and the result is a byte shorter because no line feed follows the last. Here 7 x 2048 + 2049 =
  // 16385 is refused.
  bj::array over(7, bj::value(std::string(2047, 'a')));
  over.push_back(bj::value(std::string(2048, 'a')));
  EXPECT_EQ(list_of(bj::value(over)), "archive-search-metadata-limit");

  // The same limits seen through a whole document, where a bad required list ends the read but an
  // overlong description does not.
  const struct {
    const char* name;
    std::function<void(bj::object&)> change;
    std::string outcome;
  } cases[] = {
      {"17 languages", [](bj::object& d) { meta(d)["language"] = bj::value(bj::array(17, "eng")); },
       "archive-search-metadata-limit"},
      {"16 languages", [](bj::object& d) { meta(d)["language"] = bj::value(bj::array(16, "eng")); }, "record"},
      {"language of 129 bytes", [](bj::object& d) { meta(d)["language"] = std::string(129, 'e'); },
       "archive-search-metadata-limit"},
      {"subject number", [](bj::object& d) { meta(d)["subject"] = 5; }, "archive-search-metadata-invalid"},
      {"series object", [](bj::object& d) { meta(d)["series"] = bj::object{}; }, "archive-search-metadata-invalid"},
      {"type over the search document's 1024 bytes", [](bj::object& d) { meta(d)["type"] = std::string(1025, 't'); },
       "archive-search-metadata-invalid"},
      {"description too long is dropped", [](bj::object& d) { meta(d)["description"] = std::string(4097, 'd'); },
       "record"},
      {"search text over 16384 bytes",
       [](bj::object& d) {
         // The subjects alone give 16383 bytes and pass their own limit. The 2000 bytes of series
         // then push the search text as a whole over 16384.
         meta(d)["subject"] = bj::value(bj::array(8, bj::value(std::string(2047, 's'))));
         meta(d)["series"] = std::string(2000, 'r');
       },
       "archive-search-metadata-limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(read(c.change)), c.outcome) << c.name;
  // Description and rights are optional texts: unusable values are left out and the record is
  // still made. The description reads back as empty, and rights that contain a web address are
  // absent.
  const auto dropped = read([](bj::object& d) {
    meta(d)["description"] = std::string(4097, 'd');
    meta(d)["rights"] = "See https://example.org/rights";
  });
  ASSERT_EQ(outcome_of(dropped), "record");
  EXPECT_FALSE(std::get<ItemRecord>(*dropped).rights);
  EXPECT_EQ((*archive_search_text(std::get<ItemRecord>(*dropped).search_text))->description, "");
}

// Names are checked before eligibility, sizes after it. An ineligible or private entry with a bad
// name or a repeated name therefore ends the read, while its size of "0" is ignored.
TEST(ItemMetadataReader, FileListRules) {
  const auto with_file = [](bj::object file) {
    // The entry is captured by value because the returned callback runs after with_file has
    // returned. The count is brought up to date as well, otherwise the case would fail on the
    // count and never reach the file rule.
    return [file](bj::object& d) {
      files(d).push_back(file);
      d["files_count"] = files(d).size();
    };
  };
  // For an eligible file the size must be text in plain decimal form, from 1 up to 68719476736 (64
  // x 1024 x 1024 x 1024). Leading zeros, JSON numbers and a missing size are errors, not reasons
  // to skip the file.
  const struct {
    const char* name;
    std::function<void(bj::object&)> change;
    std::string outcome;
  } cases[] = {
      {"files missing", [](bj::object& d) { d.erase("files"); }, "archive-files-invalid"},
      {"files an object", [](bj::object& d) { d["files"] = bj::object{}; }, "archive-files-invalid"},
      {"1001 files",
       [](bj::object& d) {
         // Four entries plus 997 make 1001. The count is erased because a mismatch gives the same
         // error code and would hide whether the limit itself works.
         for (int i = 0; i < 997; ++i) files(d).push_back(bj::object{{"name", "f" + std::to_string(i)}});
         d.erase("files_count");
       },
       "archive-file-limit"},
      {"files_count disagrees", [](bj::object& d) { d["files_count"] = 5; }, "archive-file-limit"},
      {"files_count as text is not checked", [](bj::object& d) { d["files_count"] = "5"; }, "record"},
      {"files_count negative is not checked", [](bj::object& d) { d["files_count"] = -1; }, "record"},
      {"a/./b.mp4", with_file({{"name", "a/./b.mp4"}, {"format", "MPEG4"}}), "archive-file-invalid"},
      {"a//b.mp4", with_file({{"name", "a//b.mp4"}}), "archive-file-invalid"},
      {"dir/", with_file({{"name", "dir/"}}), "archive-file-invalid"},
      {"/a.mp4", with_file({{"name", "/a.mp4"}}), "archive-file-invalid"},
      {"a\\b.mp4", with_file({{"name", "a\\b.mp4"}}), "archive-file-invalid"},
      {"../a.mp4", with_file({{"name", "../a.mp4"}}), "archive-file-invalid"},
      {"name of 1025 bytes", with_file({{"name", std::string(1025, 'n')}}), "archive-file-invalid"},
      {"no name", with_file({{"format", "h.264"}, {"size", "1"}}), "archive-file-invalid"},
      {"an entry that is not an object", [](bj::object& d) { files(d).push_back(7); d.erase("files_count"); },
       "archive-file-invalid"},
      {"same name, private", with_file({{"name", "night_train.mp4"}, {"private", true}}), "archive-file-invalid"},
      {"ineligible format skipped", with_file({{"name", "x.avi"}, {"format", "MPEG4"}, {"size", "0"}}), "record"},
      {"private skipped", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"private", "true"}, {"size", "0"}}),
       "record"},
      {"size 0", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"size", "0"}}), "archive-file-invalid"},
      {"size 007", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"size", "007"}}), "archive-file-invalid"},
      {"size 68719476737", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"size", "68719476737"}}),
       "archive-file-invalid"},
      {"size 68719476736", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"size", "68719476736"}}), "record"},
      {"size as a number", with_file({{"name", "x.mp4"}, {"format", "h.264"}, {"size", 12}}), "archive-file-invalid"},
      {"size missing", with_file({{"name", "x.mp4"}, {"format", "h.264"}}), "archive-file-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(read(c.change)), c.outcome) << c.name;
  // The accepting side of the limit: 4 + 996 = 1000. The added entries have no format, so they are
  // listed but do not become files of the record.
  const auto thousand = read([](bj::object& d) {
    for (int i = 0; i < 996; ++i) files(d).push_back(bj::object{{"name", "f" + std::to_string(i)}});
    d["files_count"] = 1000;
  });
  ASSERT_EQ(outcome_of(thousand), "record");
  EXPECT_EQ(std::get<ItemRecord>(*thousand).listed_names.size(), 1000u);
}

// The leading part of a clock text may exceed 59, so "62:00" is 3720 seconds, but later parts may
// not, so "1:60" is refused. Results must be above zero and at most 604800, which is 168 hours. A
// bad length gives no duration instead of an error.
TEST(ItemMetadataReader, FileDurations) {
  const struct {
    bj::value length;
    std::optional<double> seconds;
  } cases[] = {
      {"1:02:03.5", 3723.5}, {"62:00", 3720.0},       {"1:60:00", std::nullopt}, {"0", std::nullopt},
      {" 95.25 ", 95.25},    {"00:59.9", 59.9},       {"1:60", std::nullopt},    {"1:2:3:4", std::nullopt},
      {"1.2.3", std::nullopt}, {".", std::nullopt},   {"", std::nullopt},        {"-5", std::nullopt},
      {"168:00:00", 604800.0}, {"168:00:01", std::nullopt}, {"99999999999999999999:00", std::nullopt},
      {12, 12.0},            {-3, std::nullopt},      {2.5, 2.5},                {604801, std::nullopt},
      {"1e3", std::nullopt}, {bj::value(std::string(33, '1')), std::nullopt}, {true, std::nullopt},
  };
  for (const auto& c : cases) {
    const bj::object file{{"length", c.length}};
    EXPECT_EQ(read_file_duration(file), c.seconds) << bj::serialize(c.length);
  }
}

// These helpers answer bad input by leaving the value out. A usable original name wins over
// "source"; without one, an original file falls back to its own name and a derivative has no
// identity.
TEST(ItemMetadataReader, OriginalsHostsAndArtwork) {
  const bj::object file{{"source", "original"}};
  EXPECT_EQ(file_original_identity(read_original_name("https://x.org/a.mpeg"), file, "own.mp4"), "own.mp4");
  EXPECT_EQ(file_original_identity(read_original_name("a.mpeg"), file, "own.mp4"), "a.mpeg");
  EXPECT_FALSE(file_original_identity(std::nullopt, bj::object{{"source", "derivative"}}, "own.mp4"));
  EXPECT_FALSE(read_original_name("  "));
  EXPECT_FALSE(read_original_name(std::string(1025, 'o')));

  const bj::object hosts{{"d1", "ia800204.us.archive.org"}, {"d2", "IA600204.us.archive.org"},
                         {"server", "ia8.us.archive.org"}};
  // The remaining hosts keep the order d1, d2, server.
  EXPECT_EQ(read_item_servers(hosts), (std::vector<std::string>{"ia800204.us.archive.org", "ia8.us.archive.org"}))
      << "a host in upper case is dropped";
  // The archive suffix must end the host name, not just occur in it. A wrong host or a number is
  // passed over, so the list is empty and no error is raised.
  const bj::object others{{"d1", "ia1.us.archive.org.evil.com"}, {"d2", "www.archive.org"}, {"server", 5}};
  EXPECT_TRUE(read_item_servers(others).empty());

  // A null extra leaves "private" out of the entry altogether.
  const auto tile = [](std::string name, bj::value size, bj::value extra = nullptr) {
    bj::object entry{{"name", std::move(name)}, {"format", "Item Tile"}, {"size", std::move(size)}};
    if (!extra.is_null()) entry["private"] = extra;
    return bj::value(std::move(entry));
  };
  // Each of the first four candidates breaks one rule: too large, a .gif name, private, and a size
  // given as a number. The search has to go on past them to the last one.
  const bj::array candidates{tile("__ia_thumb.jpg", "600000"), tile("__ia_thumb.gif", "10"),
                             tile("__ia_thumb.png", "10", true), tile("__ia_thumb.png", 10),
                             tile("__ia_thumb.png", "77")};
  const auto artwork = find_item_artwork_file("item", candidates);
  ASSERT_TRUE(artwork) << "the first candidate that passes the artwork rules";
  EXPECT_EQ(*artwork, (Artwork{"item", "__ia_thumb.png", "77", "image/png", std::nullopt}));
  // The same tile that passed above is refused here, because the item id contains spaces.
  EXPECT_FALSE(find_item_artwork_file("bad item id", bj::array{tile("__ia_thumb.png", "77")}));
}

TEST(ItemMetadataReader, CuratedTvItemsNeedTwoDistinctOriginals) {
  ItemReadRequest curated = whole_request();
  curated.curation_year = 1954;
  // Type and collection are cleared so that the subject alone decides the kind; the base
  // document's values describe a movie.
  const auto as_tv = [](bj::object& d) {
    meta(d)["subject"] = "TV Series";
    meta(d)["type"] = nullptr;
    meta(d)["collection"] = nullptr;
  };
  // Two distinct originals: "night_train.mpeg" and the original reel.
  const auto two = read(as_tv, curated);
  ASSERT_EQ(outcome_of(two), "record");
  EXPECT_EQ(std::get<ItemRecord>(*two).kind, "tv");
  const auto one = [&](bj::object& d) {
    as_tv(d);
    // Entry 2 is the second eligible file. Pointing it at the first file's original leaves one
    // distinct original for two files.
    files(d)[2].as_object()["original"] = "night_train.mpeg";
    files(d)[2].as_object().erase("source");
  };
  EXPECT_EQ(outcome_of(read(one, curated)), "rejected");
  EXPECT_EQ(outcome_of(read(one)), "record") << "an explicit search keeps it";
  ItemReadRequest page = curated;
  // Presence of the progress is what matters here, not its contents. Other originals may be on
  // other pages, so the reader must not reject the item yet; the store counts them once pages are
  // written.
  page.item_progress = ItemProgress{};
  EXPECT_EQ(outcome_of(read(one, page)), "record") << "a page does not know the whole list";
  // The counterpart to the case above: with type and collection cleared in the same way, this
  // subject gives a movie.
  const auto short_film = read([](bj::object& d) {
    meta(d)["subject"] = "Short Films";
    meta(d)["type"] = nullptr;
    meta(d)["collection"] = nullptr;
  });
  ASSERT_EQ(outcome_of(short_film), "record");
  EXPECT_EQ(std::get<ItemRecord>(*short_film).kind, "movie");
}

}  // namespace
}  // namespace zorvex::archives
