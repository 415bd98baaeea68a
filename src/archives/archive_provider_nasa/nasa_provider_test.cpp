/*
 * Checks both parsers and the text list reader against small JSON answers built by helpers.
 * video_item makes a valid record, search_answer and asset_answer wrap entries in the shape the
 * parsers expect, and next_link adds a continuation. The refusal tests take such a valid input,
 * spoil one thing in each row and compare the error code, so a row fails for its own reason rather
 * than for a neighbouring one.
 */
#include "archives/archive_provider_nasa/nasa_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archives/archive_provider_contract/provider_test_support.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"

namespace zorvex::archives {
namespace {

using testing::code_of;

namespace bj = boost::json;


bj::value video_item(std::string_view id, std::string_view title = "Apollo 11  launch\n") {
  bj::object data{{"nasa_id", id}, {"media_type", "video"}, {"title", title}, {"keywords", bj::array{"moon", " moon ", 3, ""}},
                  {"date_created", "1969-07-16T13:32:00Z"}, {"copyright", "  "}, {"rights", "Public domain"},
                  {"credit", "NASA"}};
  return bj::object{{"href", "http://images-assets.nasa.gov/video/" + std::string(id) + "/collection.json"},
                    {"data", bj::array{data}},
                    {"links", bj::array{bj::object{{"rel", "preview"}, {"href", "https://x"}}}}};
}

// Null links leave the member out of the collection altogether.
bj::value search_answer(bj::array items, bj::value links = nullptr) {
  bj::object collection{{"items", std::move(items)}};
  if (!links.is_null()) collection["links"] = std::move(links);
  return bj::object{{"collection", std::move(collection)}};
}

bj::value next_link(std::string_view href) { return bj::array{bj::object{{"rel", "next"}, {"href", href}}}; }

TEST(NasaSearch, ReadsVideoHitsAndTheNextPage) {
  // This record has no id or title and its address is no URL. The page is still accepted, because
  // the media type is looked at first and the record is skipped.
  const bj::value image = bj::object{{"href", "x"}, {"data", bj::array{bj::object{{"media_type", "image"}}}}};
  // Three records give two hits, in the order of the answer. The id "b c" covers encoding: the raw
  // space in its address must match the encoded segment for the page to pass.
  const auto answer = search_answer(bj::array{video_item("KSC-1969-A"), image, video_item("b c")},
                                    next_link("https://images-api.nasa.gov/search?q=moon&media_type=video&page=2"));
  const auto page = parse_nasa_search(answer);
  ASSERT_TRUE(page) << page.error().code;
  ASSERT_EQ(page->hits.size(), 2u);
  // The page number comes back as text, taken from a query that also holds other pairs.
  EXPECT_EQ(page->next, "2");
  const auto& hit = page->hits[0];
  EXPECT_EQ(hit.item_id, "KSC-1969-A");
  EXPECT_EQ(hit.title, "Apollo 11 launch");
  EXPECT_EQ(hit.metadata_url, "https://images-api.nasa.gov/asset/KSC-1969-A");
  EXPECT_EQ(hit.source_url, "https://images-assets.nasa.gov/video/KSC-1969-A/collection.json");
  // The hit keeps the untouched record, including the untidy title, so that it can later be given
  // to parse_nasa_item.
  EXPECT_EQ(hit.search_document, answer.at("collection").at("items").at(0));
  EXPECT_EQ(page->hits[1].metadata_url, "https://images-api.nasa.gov/asset/b%20c");

  EXPECT_FALSE(parse_nasa_search(search_answer({}))->next);
  EXPECT_FALSE(parse_nasa_search(search_answer({}, bj::value(nullptr)))->next);
}

TEST(NasaSearch, RefusesPagesWithTheirCodes) {
  // The first object is an image, which would be skipped if it stood alone. The error therefore
  // shows that the number of data objects is checked before the media type.
  const auto two_data = bj::object{{"data", bj::array{bj::object{{"media_type", "image"}}, bj::object{}}}};
  const auto numeric_id = [] {
    auto item = video_item("x");
    item.at("data").at(0).as_object()["nasa_id"] = 5;
    return item;
  }();
  // A title of nothing but white space collapses to no title, which a video must not have.
  const auto blank_title = video_item("x", " \n ");
  // Host and path are right here, so the query alone causes the refusal.
  const auto with_query = [] {
    auto item = video_item("x");
    item.as_object()["href"] = "https://images-assets.nasa.gov/video/x/collection.json?a=1";
    return item;
  }();
  const auto with_port = [] {
    auto item = video_item("x");
    item.as_object()["href"] = "https://images-assets.nasa.gov:8443/video/x/collection.json";
    return item;
  }();
  // "ok" stands for success. Limits are tried on both sides: 100 records and 32 links pass, 101
  // and 33 do not. The bare records have no media type, so they are skipped as non-videos yet
  // still count towards the limit. Page numbers from 2 to 100000 pass, while 1, 100001, a leading
  // zero, an encoded plus sign and a repeated pair are refused. Arrays of repeated values need
  // round brackets, since braces would make a list of two elements.
  const struct {
    const char* name;
    bj::value answer;
    std::string code;
  } cases[] = {
      {"no collection", bj::object{}, "archive-nasa-response-invalid"},
      {"101 items", search_answer(bj::array(101, bj::value(bj::object{{"data", bj::array{bj::object{}}}}))),
       "archive-nasa-result-limit"},
      {"100 images", search_answer(bj::array(100, bj::value(bj::object{{"data", bj::array{bj::object{}}}}))), "ok"},
      {"two data objects", search_answer(bj::array{two_data}), "archive-nasa-response-invalid"},
      {"numeric id", search_answer(bj::array{numeric_id}), "archive-nasa-response-invalid"},
      {"bad id", search_answer(bj::array{video_item("a/b")}), "archive-nasa-item-id-invalid"},
      {"duplicate", search_answer(bj::array{video_item("x"), video_item("x")}), "archive-nasa-duplicate-item"},
      {"blank title", search_answer(bj::array{blank_title}), "archive-nasa-response-invalid"},
      {"source query", search_answer(bj::array{with_query}), "archive-nasa-source-invalid"},
      {"source port", search_answer(bj::array{with_port}), "archive-nasa-source-invalid"},
      {"33 links", search_answer({}, bj::array(33, bj::value(bj::object{}))), "archive-nasa-link-limit"},
      {"32 links", search_answer({}, bj::array(32, bj::value(bj::object{}))), "ok"},
      {"links object", search_answer({}, bj::object{}), "archive-nasa-response-invalid"},
      {"page 100000", search_answer({}, next_link("https://images-api.nasa.gov/search?page=100000")), "ok"},
      {"page 1", search_answer({}, next_link("https://images-api.nasa.gov/search?page=1")), "archive-nasa-continuation-invalid"},
      {"page 100001", search_answer({}, next_link("https://images-api.nasa.gov/search?page=100001")),
       "archive-nasa-continuation-invalid"},
      {"page 02", search_answer({}, next_link("https://images-api.nasa.gov/search?page=02")),
       "archive-nasa-continuation-invalid"},
      {"page %2B2", search_answer({}, next_link("https://images-api.nasa.gov/search?page=%2B2")),
       "archive-nasa-continuation-invalid"},
      {"two pages", search_answer({}, next_link("https://images-api.nasa.gov/search?page=2&page=3")),
       "archive-nasa-continuation-invalid"},
      {"no page", search_answer({}, next_link("https://images-api.nasa.gov/search?q=x")), "archive-nasa-continuation-invalid"},
      {"final slash", search_answer({}, next_link("https://images-api.nasa.gov/search/?page=2")),
       "archive-nasa-continuation-invalid"},
      {"fragment", search_answer({}, next_link("https://images-api.nasa.gov/search?page=2#f")),
       "archive-nasa-continuation-invalid"},
      {"unparsable link", search_answer({}, next_link("not a link")), "archive-nasa-response-invalid"},
      {"two next links",
       search_answer({}, bj::array{bj::object{{"rel", "next"}, {"href", "https://images-api.nasa.gov/search?page=2"}},
                                   bj::object{{"rel", "next"}, {"href", "https://images-api.nasa.gov/search?page=3"}}}),
       "archive-nasa-continuation-invalid"},
  };
  // A failed row does not stop the loop, and its name is printed to tell the rows apart.
  for (const auto& c : cases) EXPECT_EQ(code_of(parse_nasa_search(c.answer)), c.code) << c.name;
}

// `own` is the address the answer gives for itself, which the parser compares with the expected
// item.
bj::value asset_answer(std::string_view own, bj::array hrefs) {
  bj::array items;
  for (auto& href : hrefs) items.push_back(bj::object{{"href", href}});
  return bj::object{{"collection", bj::object{{"href", own}, {"items", std::move(items)}}}};
}

TEST(NasaItem, BuildsTheItemFromTheRecordAndItsAssets) {
  const auto record = video_item("KSC-1969-A");
  // The answer's own address may use http, as it is only compared and not kept. Of the four files
  // the second repeats the first exactly, the third differs just in the case of its scheme, and
  // the last shows that files other than videos become variants too.
  const auto assets = asset_answer("http://images-api.nasa.gov/asset/KSC-1969-A",
                                   {"http://images-assets.nasa.gov/video/KSC-1969-A/KSC-1969-A~orig.mp4",
                                    "http://images-assets.nasa.gov/video/KSC-1969-A/KSC-1969-A~orig.mp4",
                                    "HTTP://images-assets.nasa.gov/video/KSC-1969-A/KSC-1969-A~orig.mp4",
                                    "https://images-assets.nasa.gov/video/KSC-1969-A/metadata.json"});
  const auto item = parse_nasa_item("KSC-1969-A", record, assets);
  ASSERT_TRUE(item) << item.error().code;
  EXPECT_EQ(item->title, "Apollo 11 launch");
  EXPECT_EQ(item->subjects, std::vector<std::string>{"moon"});
  EXPECT_EQ(item->rights, "Public domain");
  EXPECT_EQ(item->attribution, "NASA");
  ASSERT_TRUE(item->date_claims);
  EXPECT_EQ(item->date_claims->provider_created.value, "1969-07-16T13:32:00Z");
  ASSERT_EQ(item->variants.size(), 3u);  // the repeated href once; another spelling is another variant
  EXPECT_EQ(item->variants[0].variant_id,
            sha256_hex("http://images-assets.nasa.gov/video/KSC-1969-A/KSC-1969-A~orig.mp4"));
  EXPECT_NE(item->variants[0].variant_id, item->variants[1].variant_id);
  EXPECT_EQ(item->variants[0].file_name, "KSC-1969-A~orig.mp4");
  EXPECT_EQ(item->variants[2].file_name, "metadata.json");
  // Only the lower-case "http://" spelling is upgraded, so the contract refuses the other one.
  EXPECT_EQ(code_of(validate_provider_search_record(*item)), "public-archive-url-refused");
  auto without = *item;
  // Index 1 is the variant with the upper-case scheme. With it gone the rest of the item passes,
  // so that address alone caused the refusal above.
  without.variants.erase(without.variants.begin() + 1);
  EXPECT_EQ(code_of(validate_provider_search_record(without)), "ok");
}

TEST(NasaItem, RefusesItemsWithTheirCodes) {
  const auto record = video_item("abc");
  const std::string own = "https://images-api.nasa.gov/asset/abc";
  const std::string file = "https://images-assets.nasa.gov/video/abc/a.mp4";
  bj::array thousand, thousand_one;
  // The first 1000 addresses go to one list and the last to the other, which then gets the 1000
  // put in front and holds 1001. The number at the end keeps the addresses distinct, so the
  // accepted list really yields 1000 variants.
  for (int i = 0; i < 1001; ++i) (i < 1000 ? thousand : thousand_one).push_back(bj::value(file + std::to_string(i)));
  thousand_one.insert(thousand_one.begin(), thousand.begin(), thousand.end());
  const auto many_keywords = [&] {
    auto item = video_item("abc");
    // All 257 keywords are equal and would shrink to one, so the refusal shows that the length is
    // checked before repeats are dropped.
    item.at("data").at(0).as_object()["keywords"] = bj::array(257, bj::value("k"));
    return item;
  }();
  // The id "abd" is well formed but is not the record's, which separates a mismatch from a bad id.
  // The wrong host comes with the right path, so the host alone decides there. The address that
  // ends in a slash follows a good one, which shows that a single bad file rejects the whole item.
  const struct {
    const char* name;
    std::string id;
    bj::value record;
    bj::value assets;
    std::string code;
  } cases[] = {
      {"bad id", "a/b", record, asset_answer(own, {file}), "archive-nasa-item-id-invalid"},
      {"other id", "abd", record, asset_answer(own, {file}), "archive-nasa-item-mismatch"},
      {"asset trailing slash", "abc", record, asset_answer(own + "/", {file}), "archive-nasa-asset-mismatch"},
      {"asset query", "abc", record, asset_answer(own + "?x=1", {file}), "archive-nasa-asset-mismatch"},
      {"asset host", "abc", record, asset_answer("https://images-assets.nasa.gov/asset/abc", {file}),
       "archive-nasa-asset-mismatch"},
      {"no collection", "abc", record, bj::object{}, "archive-nasa-response-invalid"},
      {"1000 assets", "abc", record, asset_answer(own, thousand), "ok"},
      {"1001 assets", "abc", record, asset_answer(own, thousand_one), "archive-nasa-file-limit"},
      {"asset ends in slash", "abc", record, asset_answer(own, {file, "https://images-assets.nasa.gov/video/abc/"}),
       "archive-nasa-response-invalid"},
      {"empty href", "abc", record, asset_answer(own, {""}), "archive-nasa-response-invalid"},
      {"257 keywords", "abc", many_keywords, asset_answer(own, {file}), "archive-nasa-field-limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(parse_nasa_item(c.id, c.record, c.assets)), c.code) << c.name;
}

TEST(NasaTextList, StringOrArrayCollapsedAndUnique) {
  const auto one = bj::value("Apollo");
  EXPECT_EQ(nasa_text_list(&one).value(), std::vector<std::string>{"Apollo"});
  // A value that is neither text nor an array counts as an empty list, not as an error.
  const auto number = bj::value(5);
  EXPECT_TRUE(nasa_text_list(&number)->empty());
  // One text of 65537 bytes, one more than 64 KiB, is refused with the code that a list with too
  // many entries gets.
  const auto long_text = bj::value(std::string(65537, 'a'));
  EXPECT_EQ(code_of(nasa_text_list(&long_text)), "archive-nasa-field-limit");
}

}  // namespace
}  // namespace zorvex::archives
