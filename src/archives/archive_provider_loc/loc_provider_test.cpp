/*
 * Checks the Library of Congress parser by building small JSON answers in memory and comparing the
 * parsed records or the error codes, with no network involved. The builders at file scope make
 * well-formed pages and items, so a case changes only the part it is about. Search tests go
 * through the page parser; the item and file tests mostly go through the item parser, which takes
 * in year, text, resource and merge rules together, while a few call the year, count and merge
 * functions directly. Limits are mostly tested as pairs, the largest accepted value beside the
 * first refused one, so moving a bound by one breaks a case.
 */
#include "archives/archive_provider_loc/loc_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_contract/provider_text.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
namespace bj = boost::json;

// The default title holds a double space and a newline so that whitespace collapsing is exercised.
// The extra array is a field the parser has no use for, there to show that the raw result is kept
// whole.
bj::value result(std::string_view id, std::string_view title = "A  film\n") {
  return bj::object{{"id", "https://www.loc.gov/item/" + std::string(id) + "/"}, {"title", title}, {"extra", bj::array{1, 2}}};
}

// A null next address stands for the last page, so cases about results alone need not supply one.
bj::value search(bj::array results, bj::value next = nullptr) {
  return bj::object{{"results", std::move(results)}, {"pagination", bj::object{{"next", std::move(next)}}}};
}

TEST(LocSearch, ReadsHitsAndTheNextPage) {
  // The three results cover where the id comes from. The first has a usable id address; the second
  // has a number there and the third only blanks, and both then fall back to the url field. The
  // second also shows that plain http is accepted for an item address.
  const auto answer = search(bj::array{result("mbrs01234567"), bj::object{{"id", 5}, {"url", "http://www.loc.gov/item/abc_1.2-x/"}, {"title", "t"}},
                                       bj::object{{"id", "   "}, {"url", "https://www.loc.gov/item/other/"}, {"title", "t"}}},
                             "https://www.loc.gov/film-and-videos/?q=moon&sp=2&fo=json");
  const auto page = parse_loc_search(answer);
  ASSERT_TRUE(page) << page.error().code;
  ASSERT_EQ(page->hits.size(), 3u);
  EXPECT_EQ(page->hits[0].item_id, "mbrs01234567");
  EXPECT_EQ(page->hits[0].title, "A film");
  EXPECT_EQ(page->hits[0].source_url, "https://www.loc.gov/item/mbrs01234567/");
  EXPECT_EQ(page->hits[0].metadata_url, "https://www.loc.gov/item/mbrs01234567/?fo=json");
  // The stored document equals the untouched input, with the uncollapsed title and the extra array
  // still in it.
  EXPECT_EQ(page->hits[0].search_document, answer.at("results").at(0));
  EXPECT_EQ(page->hits[1].item_id, "abc_1.2-x");
  EXPECT_EQ(page->hits[2].item_id, "other");
  // The next page is the decimal text of the sp parameter, not the whole address; the other
  // parameters around it are allowed.
  EXPECT_EQ(page->next, "2");
  // A missing pagination object is no error: it reads as no further page, and an empty result list
  // is a valid answer.
  const auto empty = parse_loc_search(bj::parse(R"({"results":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->hits.empty());
  EXPECT_FALSE(empty->next);
}

TEST(LocSearch, RefusesPagesWithTheirCodes) {
  bj::array many;
  // The ids differ from each other, so the 151-result page can fail only on the count and not as a
  // duplicate.
  for (int i = 0; i < 151; ++i) many.push_back(result("id" + std::to_string(i)));
  bj::array allowed(many.begin(), many.end() - 1);
  // The name labels a failing case, and "ok" is the code expected for success. The http and https
  // pair gives the same id abc twice, so duplicates are judged by id and not by address. For sp
  // the accepted range is 2 to 100000 in plain digits: 02 has a leading zero and %2B2 decodes to
  // +2, so both are refused. A next value of the wrong JSON type, or one that is no address, is a
  // bad response rather than a bad continuation.
  const struct {
    const char* name;
    bj::value answer;
    std::string code;
  } cases[] = {
      {"no results", bj::object{}, "archive-loc-response-invalid"},
      {"150", search(allowed), "ok"},
      {"151", search(many), "archive-loc-result-limit"},
      {"slash inside id", search(bj::array{result("abc/def")}), "archive-loc-response-invalid"},
      {"empty id", search(bj::array{result("")}), "archive-loc-response-invalid"},
      {"query on item", search(bj::array{bj::object{{"id", "https://www.loc.gov/item/abc/?fo=json"}, {"title", "t"}}}),
       "archive-loc-response-invalid"},
      {"200-byte id", search(bj::array{result(std::string(200, 'a'))}), "ok"},
      {"201-byte id", search(bj::array{result(std::string(201, 'a'))}), "archive-loc-response-invalid"},
      {"no title", search(bj::array{bj::object{{"id", "https://www.loc.gov/item/abc/"}}}), "archive-loc-response-invalid"},
      {"http and https", search(bj::array{result("abc"), bj::object{{"id", "http://www.loc.gov/item/abc/"}, {"title", "t"}}}),
       "archive-loc-duplicate-item"},
      {"sp 100000", search({}, "https://www.loc.gov/film-and-videos/?sp=100000"), "ok"},
      {"sp 1", search({}, "https://www.loc.gov/film-and-videos/?sp=1"), "archive-loc-continuation-invalid"},
      {"sp 100001", search({}, "https://www.loc.gov/film-and-videos/?sp=100001"), "archive-loc-continuation-invalid"},
      {"sp 02", search({}, "https://www.loc.gov/film-and-videos/?sp=02"), "archive-loc-continuation-invalid"},
      {"sp %2B2", search({}, "https://www.loc.gov/film-and-videos/?sp=%2B2"), "archive-loc-continuation-invalid"},
      {"two sp", search({}, "https://www.loc.gov/film-and-videos/?sp=2&sp=3"), "archive-loc-continuation-invalid"},
      {"no sp", search({}, "https://www.loc.gov/film-and-videos/?q=x"), "archive-loc-continuation-invalid"},
      {"http", search({}, "http://www.loc.gov/film-and-videos/?sp=2"), "archive-loc-continuation-invalid"},
      {"fragment", search({}, "https://www.loc.gov/film-and-videos/?sp=2#x"), "archive-loc-continuation-invalid"},
      {"no final slash", search({}, "https://www.loc.gov/film-and-videos?sp=2"), "archive-loc-continuation-invalid"},
      {"next number", search({}, 2), "archive-loc-response-invalid"},
      {"next object", search({}, bj::object{}), "archive-loc-response-invalid"},
      {"next unparsable", search({}, "::"), "archive-loc-response-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(parse_loc_search(c.answer)), c.code) << c.name;
}

// The emplace calls do not replace a key that is already there, so an id or title given by the
// caller would win over these defaults. A null resources argument leaves the key out of the
// document altogether.
bj::value item_document(bj::object item, bj::value resources = nullptr) {
  item.emplace("id", "https://www.loc.gov/item/abc/");
  item.emplace("title", "A film");
  bj::object document{{"item", std::move(item)}};
  if (!resources.is_null()) document["resources"] = std::move(resources);
  return document;
}

TEST(LocItem, ReadsTheDescriptiveFields) {
  // The summary repeats the first description word for word, and Moon is both a subject and a
  // genre, to exercise the removal of repeats across fields. The tag has a line break inside a
  // quoted attribute, which must not end the tag early.
  const auto document = item_document(bj::object{
      {"description", bj::array{"First <p class=\"x\n\">para</p>.", "Second &nbsp;&amp; more"}},
      {"summary", "First <p class=\"x\n\">para</p>."},
      {"subject", bj::array{"Moon", "Space"}},
      {"genre", bj::array{"Moon", "FEATURE FILMS"}},
      {"language", "english"},
      {"rights", "Public &copy; <b>domain</b> &nbsp;&amp;"},
      {"license_url", " https://example.org/l "},
      {"access_restricted", true},
      {"_version_", 18446744073709551615ull},
      {"item", bj::object{{"date", "1925-03-01"}}},
  });
  const auto item = parse_loc_item("abc", document);
  ASSERT_TRUE(item) << item.error().code;
  // A removed tag leaves a space behind, hence the gap before the full stop. The repeated summary
  // adds nothing, and the no-break space and the ampersand reference in the second text are
  // decoded.
  EXPECT_EQ(item->description, "First para . Second & more");
  EXPECT_EQ(item->subjects, (std::vector<std::string>{"Moon", "Space", "FEATURE FILMS"}));
  EXPECT_EQ(item->content_type, "movie");
  EXPECT_EQ(item->release_year, 1925);
  // An entity other than the five keeps every reference as written; tags and &nbsp; still go.
  EXPECT_EQ(item->rights, "Public &copy; domain &amp;");
  EXPECT_EQ(item->license_url, "https://example.org/l");
  EXPECT_EQ(item->access_restricted, true);
  // This is the largest unsigned 64-bit number, which a signed conversion or a double would not
  // carry exactly.
  EXPECT_EQ(item->revision, "18446744073709551615");
  EXPECT_FALSE(item->download_allowed);
  EXPECT_TRUE(item->variants.empty());
  EXPECT_EQ(item->source_url, "https://www.loc.gov/item/abc/");
  // The parsed record must also satisfy the shared provider contract, beyond the single fields
  // compared above.
  EXPECT_EQ(code_of(validate_provider_search_record(*item)), "ok");

  // A readable id that differs from the one asked for is a mismatch; an address outside the item
  // path, or an item that is not an object, is an invalid response.
  EXPECT_EQ(code_of(parse_loc_item("abd", document)), "archive-loc-item-mismatch");
  EXPECT_EQ(code_of(parse_loc_item("abc", bj::parse(R"({"item":{"id":"https://www.loc.gov/film/abc/","title":"t"}})"))),
            "archive-loc-response-invalid");
  EXPECT_EQ(code_of(parse_loc_item("abc", bj::parse(R"({"item":[]})"))), "archive-loc-response-invalid");
}

TEST(LocItem, YearsContentTypesRevisionsAndLimits) {
  const auto year_of = [](bj::object item) { return loc_release_year(item); };
  EXPECT_EQ(year_of({{"item", bj::object{{"date", "1925"}}}}), 1925);
  // The first has the right shape but names a day that does not exist. 1887 is too early and 2101
  // too late; the last two fail on a prefix and on a one-digit month. Each only leaves the year
  // absent.
  for (const auto* date : {"1925-02-30", "1887", "2101", "c1925", "1925-3-01"}) {
    EXPECT_FALSE(year_of({{"item", bj::object{{"date", date}}}})) << date;
  }
  // A collection gets no year even with a good date, and the format is matched without regard to
  // case.
  EXPECT_FALSE(year_of({{"original_format", bj::array{"CollectioN"}}, {"item", bj::object{{"date", "1925"}}}}));
  EXPECT_FALSE(year_of({{"date", "1925"}}));  // no inner item

  // The result is read without a success check, so these helpers are only for documents that
  // parse. Genre matching ignores case but wants the full plural phrase, so "short film" stays
  // unknown.
  const auto type_of = [](bj::array genres) { return parse_loc_item("abc", item_document({{"genre", genres}}))->content_type; };
  EXPECT_EQ(type_of({"Short Films", "Feature Films"}), "short");
  EXPECT_EQ(type_of({"FEATURE FILMS"}), "movie");
  EXPECT_EQ(type_of({"short film"}), "unknown");

  // Only a non-negative whole number becomes a revision. Other values leave it absent without
  // failing the item, and 0 counts as a real revision.
  const auto revision_of = [](bj::value version) {
    return parse_loc_item("abc", item_document({{"_version_", version}}))->revision;
  };
  EXPECT_EQ(revision_of(0), "0");
  EXPECT_FALSE(revision_of(-1));
  EXPECT_FALSE(revision_of(1.5));
  EXPECT_FALSE(revision_of("7"));
  EXPECT_FALSE(parse_loc_item("abc", item_document({{"access_restricted", "true"}}))->access_restricted);

  // The limit of 256 applies to distinct texts over the joined fields: 200 and 200 different ones
  // make 400 and fail, while the same 200 given twice stay at 200 and pass.
  bj::array subjects256, distinct_a, distinct_b;
  for (int i = 0; i < 256; ++i) subjects256.push_back(bj::value("s" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    distinct_a.push_back(bj::value("a" + std::to_string(i)));
    distinct_b.push_back(bj::value("b" + std::to_string(i)));
  }
  bj::array subjects257 = subjects256;
  subjects257.push_back("extra");
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"subject", subjects256}}))), "ok");
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"subject", subjects257}}))), "archive-loc-field-limit");
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"subject", distinct_a}, {"subjects", distinct_b}}))),
            "archive-loc-field-limit");
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"subject", distinct_a}, {"subjects", distinct_a}}))), "ok");
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"description", std::string(65537, 'a')}}))),
            "archive-loc-field-limit");
  // A field limit in the formats only leaves the year out.
  EXPECT_EQ(code_of(parse_loc_item("abc", item_document({{"original_format", subjects257}}))), "ok");
}

TEST(LocFiles, ResourcesBecomeMergedVariants) {
  // The first resource yields three candidates with one asset id and address: its video field and
  // two entries in nested arrays. The second yields two, its numeric files value being ignored.
  // The third has no uuid, so it takes the item id, and its files value is a single object instead
  // of an array. Six candidates merge into four variants.
  const auto resources = bj::parse(R"([
    {"uuid":"u2","download_restricted":false,
     "video":"https://tile.loc.gov/storage-services/a/film.mp4",
     "files":[[{"url":"https://tile.loc.gov/storage-services/a/film.mp4","mimetype":"video/mp4","size":"1024",
                "format":{"size":1024,"duration":"12.5"},"width":1920,
                "streams":[{"codec_type":"video","codec_name":"h264","width":1920},{"codec_type":"video"},
                           {"codec_type":"audio","codec_name":"aac"}]},
               {"url":"https://tile.loc.gov/storage-services/a/film.mp4","mimetype":"video/mp4","size":"2048"}]]},
    {"uuid":"u1","files":3,
     "video":"https://tile.loc.gov/storage-services/b/z.mp4",
     "audio":"https://tile.loc.gov/storage-services/b/a.mp3"},
    {"files":{"url":"https://tile.loc.gov/storage-services/c/x.mp4","mimetype":"application/x-video",
              "mime_type":"video/mp4","format":{"duration":0},"duration":3}}
  ])");
  const auto item = parse_loc_item("abc", item_document({}, resources));
  ASSERT_TRUE(item) << item.error().code;
  ASSERT_EQ(item->variants.size(), 4u);
  // Sorted by asset id, then address.
  EXPECT_EQ(item->variants[0].asset_id, "abc");
  EXPECT_EQ(item->variants[1].asset_id, "u1");
  // The audio file comes before the video by address order, although the video field is listed
  // first in the resource.
  EXPECT_EQ(item->variants[1].file_name, "a.mp3");
  EXPECT_EQ(item->variants[2].file_name, "z.mp4");
  const auto& film = item->variants[3];
  EXPECT_EQ(film.asset_id, "u2");
  EXPECT_EQ(film.variant_id, sha256_hex("https://tile.loc.gov/storage-services/a/film.mp4"));
  EXPECT_EQ(film.mime_type, "video/mp4");    // the same on both file objects, absent on the resource
  EXPECT_FALSE(film.size_bytes);             // 1024 against 2048
  // The second video stream has no codec name and does not disturb the value from the first.
  EXPECT_EQ(film.video_codec, "h264");
  EXPECT_EQ(film.audio_codec, "aac");
  // The duration is given as text inside the format object. The other candidates for this address
  // have none, and a missing value does not count as disagreement.
  EXPECT_EQ(film.duration_seconds, 12.5);
  EXPECT_EQ(film.width, 1920u);
  const auto& other = item->variants[0];
  EXPECT_FALSE(other.mime_type);  // application/x-video counts as none; the second key is not read
  // A zero duration in the format object is not usable, so the one on the file object itself is
  // taken.
  EXPECT_EQ(other.duration_seconds, 3.0);
  // Only the first resource carries a restriction flag, set to false; resources without a flag do
  // not hold the answer back.
  EXPECT_EQ(item->download_allowed, true);
  EXPECT_EQ(code_of(validate_provider_search_record(*item)), "ok");
}

TEST(LocFiles, RefusesResourcesWithTheirCodes) {
  // Wraps one file object in the given number of files objects and hangs the result on a resource.
  // With 12 the file lies 12 levels below the top of the tree and is accepted; with 13 it is too
  // deep.
  const auto nested = [](int levels) {
    bj::value tree = bj::object{{"url", "https://tile.loc.gov/storage-services/a/f.mp4"}};
    for (int i = 0; i < levels; ++i) tree = bj::object{{"files", std::move(tree)}};
    return bj::array{bj::object{{"files", std::move(tree)}}};
  };
  bj::array addresses;
  // The entries share one address and would merge into a single variant, so the limit cases show
  // that candidates are counted before merging. The count also runs across resources: 2048 files
  // in one and a video in the next make 2049.
  for (int i = 0; i < 2049; ++i) addresses.push_back(bj::object{{"url", "https://tile.loc.gov/storage-services/f.mp4"}});
  bj::array fewer(addresses.begin(), addresses.end() - 1);
  const struct {
    const char* name;
    bj::value resources;
    std::string code;
  } cases[] = {
      {"files string", bj::parse(R"([{"files":"x"}])"), "archive-loc-files-invalid"},
      {"number in file array", bj::parse(R"([{"files":[1]}])"), "archive-loc-files-invalid"},
      {"not an array", bj::object{}, "archive-loc-response-invalid"},
      {"resource not object", bj::array{1}, "archive-loc-response-invalid"},
      {"257 resources", bj::array(257, bj::value(bj::object{})), "archive-loc-resource-limit"},
      {"address ends in slash", bj::parse(R"([{"video":"https://tile.loc.gov/storage-services/a/"}])"),
       "archive-loc-response-invalid"},
      {"12 levels below", nested(12), "ok"},
      {"13 levels below", nested(13), "archive-loc-file-depth-limit"},
      {"2048 candidates", bj::array{bj::object{{"files", fewer}}}, "ok"},
      {"2049 candidates", bj::array{bj::object{{"files", fewer}}, bj::object{{"video", "https://tile.loc.gov/storage-services/f.mp4"}}},
       "archive-loc-file-limit"},
      {"file array of 2049", bj::array{bj::object{{"files", addresses}}}, "archive-loc-file-limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(parse_loc_item("abc", item_document({}, c.resources))), c.code) << c.name;
  }
  // One restricted resource outweighs an unrestricted one, and the flags count even when the
  // resources have no files.
  EXPECT_EQ(parse_loc_item("abc", item_document({}, bj::parse(R"([{"download_restricted":true},{"download_restricted":false}])")))
                ->download_allowed,
            false);
}

TEST(LocFiles, CountsAndConsensus) {
  // Each text is parsed as JSON, so the quoted ones test strings and the bare ones numbers. Only
  // 1024 in its two forms counts; refused are zero, a leading zero, a negative, a fraction and
  // 18446744073709551616, one more than 64 unsigned bits hold.
  for (const auto* text : {R"("1024")", "1024", R"("0")", R"("01")", "-5", "1.5", R"("18446744073709551616")"}) {
    const auto value = bj::parse(text);
    const bool counted = std::string_view(text) == R"("1024")" || std::string_view(text) == "1024";
    EXPECT_EQ(loc_count_text(&value).has_value(), counted) << text;
  }
  ProviderVariant a{.asset_id = "x", .variant_id = "v", .file_name = "f", .title = "t", .target_url = "u",
                    .video_codec = "h264"};
  // The copy keeps the same asset id and address, which puts both records in one group. Two
  // different codecs cancel out to absent, while a title missing on one side leaves the other's
  // title standing.
  ProviderVariant b = a;
  b.video_codec = "hevc";
  b.title.reset();
  const auto merged = merge_loc_variants({a, b});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged[0].video_codec);
  EXPECT_EQ(merged[0].title, "t");
}

}  // namespace
}  // namespace zorvex::archives
