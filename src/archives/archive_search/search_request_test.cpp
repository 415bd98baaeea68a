/*
 * Checks the search step's request rules, search expression, response reading, paging and record
 * parsing, without network or storage. The table tests pair an input with the exact code, text or
 * numbers expected and name the failing row. Requests start from one valid year step that the
 * cases then alter; response bodies are JSON text, parsed first and then handed to the reader. The
 * record test reads requests from JSON in both the object and the array form.
 */
#include "archives/archive_search/search_request.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "common/record.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

// Flattens a check to one string, so that a table can expect "ok" and error codes alike; the
// error's detail text is not compared.
std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

// The smallest step that passes: a year and no query, decade or view. A case that changes one
// thing and is refused is therefore refused for that change.
StepRequest year_step() {
  StepRequest request;
  request.schema_version = 1;
  request.request_id = "step-1";
  request.expected_revision = "7";
  request.year = 1960;
  request.page = 1;
  request.explicit_action = true;
  return request;
}

// Drops the year, because a step needs a year or a query and the expression would otherwise gain a
// date range.
StepRequest query_step(std::string query) {
  auto request = year_step();
  request.year.reset();
  request.query = std::move(query);
  return request;
}

// The decade cases drop the year and add a query: with year 1960 kept, "decade 2020 alone" would
// fail on the pairing instead of passing. The blank id ends in U+3000, so blank means more than
// ASCII spaces. StepView{2} sets the schema version, its first member. The refused revision
// 9223372036854775808 is 2^63, one past the limit.
TEST(SearchStepRequest, ChecksInTheirOrder) {
  const struct {
    const char* name;
    std::function<void(StepRequest&)> change;
    std::string code;
  } cases[] = {
      {"a year sweep without query", [](StepRequest&) {}, "ok"},
      {"schema version 2", [](StepRequest& r) { r.schema_version = 2; }, "archive-discovery-invalid"},
      {"request id blank", [](StepRequest& r) { r.request_id = " \u3000"; }, "archive-discovery-invalid"},
      {"request id of 257 bytes", [](StepRequest& r) { r.request_id = std::string(257, 'r'); }, "archive-discovery-invalid"},
      {"request id with a C1 control", [](StepRequest& r) { r.request_id = "a\u0085"; }, "archive-discovery-invalid"},
      {"no explicit action", [](StepRequest& r) { r.explicit_action = false; }, "archive-discovery-invalid"},
      {"page 0", [](StepRequest& r) { r.page = 0; }, "archive-discovery-invalid"},
      {"page 21", [](StepRequest& r) { r.page = 21; }, "archive-discovery-invalid"},
      {"page 20", [](StepRequest& r) { r.page = 20; }, "ok"},
      {"decade 1965", [](StepRequest& r) { r.year.reset(), r.query = "a", r.decade = 1965; }, "archive-discovery-invalid"},
      {"decade 2030", [](StepRequest& r) { r.year.reset(), r.query = "a", r.decade = 2030; }, "archive-discovery-invalid"},
      {"decade 1950", [](StepRequest& r) { r.year.reset(), r.query = "a", r.decade = 1950; }, "archive-discovery-invalid"},
      {"decade 2020 alone", [](StepRequest& r) { r.year.reset(), r.query = "a", r.decade = 2020; }, "ok"},
      {"year 1975 in 1970", [](StepRequest& r) { r.year = 1975, r.decade = 1970; }, "ok"},
      {"year 1975 in 1980", [](StepRequest& r) { r.year = 1975, r.decade = 1980; }, "archive-discovery-invalid"},
      // The pairing lets 2100 through for 2020; the year range then refuses it.
      {"year 2100 in 2020", [](StepRequest& r) { r.year = 2100, r.decade = 2020; }, "archive-discovery-invalid"},
      {"year 1959", [](StepRequest& r) { r.year = 1959; }, "archive-discovery-invalid"},
      {"year 2000", [](StepRequest& r) { r.year = 2000; }, "archive-discovery-invalid"},
      {"query of 257 bytes", [](StepRequest& r) { r.query = std::string(257, 'q'); }, "archive-discovery-invalid"},
      {"query of 256 bytes", [](StepRequest& r) { r.query = std::string(256, 'q'); }, "ok"},
      {"query with a tab", [](StepRequest& r) { r.query = "a\tb"; }, "archive-discovery-invalid"},
      {"blank query without year", [](StepRequest& r) { r.year.reset(), r.query = "  "; }, "archive-discovery-invalid"},
      {"view version 2", [](StepRequest& r) { r.view = StepView{2}; }, "archive-discovery-view-invalid"},
      {"view version 1", [](StepRequest& r) { r.view = StepView{1}; }, "ok"},
      {"revision with a leading zero", [](StepRequest& r) { r.expected_revision = "007"; }, "archive-revision-invalid"},
      {"revision past 2^63-1", [](StepRequest& r) { r.expected_revision = "9223372036854775808"; }, "archive-revision-invalid"},
      // Field checks come before the view and the revision.
      {"bad page and bad view", [](StepRequest& r) { r.page = 0, r.view = StepView{2}; }, "archive-discovery-invalid"},
  };
  for (const auto& c : cases) {
    // A fresh request per case, so no change leaks into the next one.
    auto request = year_step();
    c.change(request);
    EXPECT_EQ(code_of(validate_step_request(request)), c.code) << c.name;
  }
}

// Whole expressions are compared, so clause order, parentheses and escaping are all fixed here.
// The phrase clause keeps the query as typed, spaces included, while the title and series clauses
// join the terms of its words with AND. A genre query adds a subject clause.
TEST(SearchExpression, QueriesYearsAndDecades) {
  // "silent" gains a plural and a possessive; "Comedies" already ends in s and stays a single
  // term.
  const std::string silent = R"(("silent" OR "silents" OR "silent's") AND "Comedies")";
  const std::string cartoon = "(cartoon OR cartoons OR animation OR animated)";
  const struct {
    const char* name;
    StepRequest request;
    std::string expression;
  } cases[] = {
      {"year sweep", year_step(), "mediatype:movies AND date:[1960-01-01T00:00:00Z TO 1960-12-31T23:59:59Z]"},
      {"two words", query_step("silent Comedies"),
       "mediatype:movies AND (title:\"silent Comedies\"^8 OR title:(" + silent + ") OR series:(" + silent + "))"},
      {"a genre searches the subjects too", query_step("Westerns"),
       R"(mediatype:movies AND (title:"Westerns"^8 OR title:("Westerns") OR series:("Westerns") OR subject:("Westerns")))"},
      {"a two-word genre, trimmed", query_step(" Sci Fi "),
       R"(mediatype:movies AND (title:" Sci Fi "^8 OR title:("Sci" AND "Fi") OR series:("Sci" AND "Fi") OR subject:("Sci" AND "Fi")))"},
      {"cartoons get the animation clause", query_step("cartoon"),
       "mediatype:movies AND (title:\"cartoon\"^8 OR title:(" + cartoon + ") OR series:(" + cartoon +
           R"() OR subject:(cartoon OR cartoons OR animated) OR (subject:animation AND NOT subject:"Film & Animation"))"
           R"( OR collection:(animationandcartoons OR classic_cartoons OR animation_unsorted)))"},
      // Only the ends are trimmed: two spaces inside are not the genre.
      {"a two-word genre spaced apart", query_step("Sci  Fi"),
       R"(mediatype:movies AND (title:"Sci  Fi"^8 OR title:("Sci" AND "Fi") OR series:("Sci" AND "Fi")))"},
      {"quote and backslash escaped in phrase and term", query_step(R"(a"b\c)"),
       R"(mediatype:movies AND (title:"a\"b\\c"^8 OR title:("a\"b\\c") OR series:("a\"b\\c")))"},
      {"decade 2020 reaches 2100", [] {
         // The open decade: the range ends with 2100, not 2029.
         auto r = query_step("noir");
         r.decade = 2020;
         return r;
       }(),
       R"(mediatype:movies AND (title:"noir"^8 OR title:(("noir" OR "noirs" OR "noir's")) OR series:(("noir" OR "noirs" OR "noir's"))))"
       " AND date:[2020-01-01T00:00:00Z TO 2100-12-31T23:59:59Z]"},
      {"year wins over decade", [] {
         // With both set, the range covers 1975 alone; the decade adds no clause of its own.
         auto r = year_step();
         r.year = 1975, r.decade = 1970, r.query = "ship";
         return r;
       }(),
       R"(mediatype:movies AND (title:"ship"^8 OR title:(("ship" OR "ships" OR "ship's")) OR series:(("ship" OR "ships" OR "ship's"))))"
       " AND date:[1975-01-01T00:00:00Z TO 1975-12-31T23:59:59Z]"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_expression(c.request), c.expression) << c.name;
}

// The variants appear for words of 4 to 64 ASCII letters that do not end in s: "noir" gets them,
// "cat" is too short, 65 letters are too long, and "abc1" and "café" hold other characters.
// "ANIMATED" shows that the cartoon words match in any case.
TEST(SearchExpression, TermOfOneWord) {
  const struct {
    std::string word;
    std::string term;
  } cases[] = {
      {"noir", R"(("noir" OR "noirs" OR "noir's"))"},
      {"Noir", R"(("Noir" OR "Noirs" OR "Noir's"))"},
      {"cat", R"("cat")"},
      {"dogs", R"("dogs")"},
      {"DOGS", R"("DOGS")"},
      {"abc1", R"("abc1")"},
      {"café", R"("café")"},
      {std::string(64, 'a'), "(\"" + std::string(64, 'a') + "\" OR \"" + std::string(64, 'a') + "s\" OR \"" +
                                 std::string(64, 'a') + "'s\")"},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"ANIMATED", "(cartoon OR cartoons OR animation OR animated)"},
      {R"(\x)", R"("\\x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(search_term_for_word(c.word), c.term) << c.word;
}

// Builds a response with the distinct identifiers item0, item1 and so on, so the repeat check
// stays out of the way. The text in found is pasted in unquoted, which lets a case pass -1, 1.5 or
// a quoted text; an empty one leaves numFound out.
std::string docs(int count, const std::string& found = "1000") {
  std::string entries;
  for (int i = 0; i < count; ++i) entries += (i ? "," : "") + std::string(R"({"identifier":"item)") + std::to_string(i) + "\"}";
  const std::string count_member = found.empty() ? "" : R"("numFound":)" + found + ",";
  return R"({"response":{)" + count_member + R"("docs":[)" + entries + "]}}";
}

// Two rows pin the order of the checks: 21 entries without numFound report the limit, not the
// missing number, and an error member wins even when it is null and the response beside it is well
// formed.
TEST(SearchResponse, ReadsEntriesInOrderAndRefusesBrokenPages) {
  const struct {
    const char* name;
    std::string body;
    std::string code;
  } cases[] = {
      {"twenty entries", docs(20), "ok"},
      {"twenty-one entries", docs(21), "archive-search-limit"},
      {"twenty-one entries without numFound", docs(21, ""), "archive-search-limit"},
      {"an error member", R"({"error":null,"response":{"numFound":0,"docs":[]}})", "archive-search-unavailable"},
      {"not an object", "[]", "archive-search-invalid"},
      {"no response", "{}", "archive-search-invalid"},
      {"docs not an array", R"({"response":{"numFound":0,"docs":{}}})", "archive-search-invalid"},
      {"numFound missing", docs(1, ""), "archive-search-invalid"},
      {"numFound negative", docs(0, "-1"), "archive-search-invalid"},
      {"numFound a fraction", docs(0, "1.5"), "archive-search-invalid"},
      {"numFound a text", docs(0, "\"5\""), "archive-search-invalid"},
      {"entry not an object", R"({"response":{"numFound":1,"docs":["a"]}})", "archive-item-invalid"},
      {"identifier missing", R"({"response":{"numFound":1,"docs":[{}]}})", "archive-item-invalid"},
      {"identifier starts with '-'", R"({"response":{"numFound":1,"docs":[{"identifier":"-a"}]}})", "archive-item-invalid"},
      {"identifier with '/'", R"({"response":{"numFound":1,"docs":[{"identifier":"a/b"}]}})", "archive-item-invalid"},
      {"identifier of 101 bytes",
       R"({"response":{"numFound":1,"docs":[{"identifier":")" + std::string(101, 'a') + "\"}]}}", "archive-item-invalid"},
      {"identifier of 100 bytes", R"({"response":{"numFound":1,"docs":[{"identifier":")" + std::string(100, 'a') + "\"}]}}", "ok"},
      {"a repeated identifier", R"({"response":{"numFound":2,"docs":[{"identifier":"a"},{"identifier":"a"}]}})",
       "archive-item-invalid"},
  };
  for (const auto& c : cases) {
    const auto read = read_archive_search_response(bj::parse(c.body));
    EXPECT_EQ(read ? "ok" : read.error().code, c.code) << c.name;
  }
  // A bad download count does not refuse the page as a bad identifier does: -1, 2^63 and the text
  // "7" all read as 0, while 2^63-1 is kept. The 401 found beside five entries shows that the two
  // numbers need not agree.
  const auto read = read_archive_search_response(bj::parse(
      R"({"response":{"numFound":401,"docs":[{"identifier":"b_1","downloads":12},{"identifier":"a.2","downloads":-1},)"
      R"({"identifier":"c","downloads":9223372036854775808},{"identifier":"d","downloads":"7"},)"
      R"({"identifier":"e","downloads":9223372036854775807}]}})"));
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ(read->found, 401u);
  // Has to stop the test on a mismatch, since the loop below indexes the entries by the expected
  // count.
  ASSERT_EQ(read->entries.size(), 5u);
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"b_1", 12}, {"a.2", 0}, {"c", 0}, {"d", 0}, {"e", 9223372036854775807u}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(read->entries[i].identifier, expected[i].first);
    EXPECT_EQ(read->entries[i].downloads, expected[i].second) << expected[i].first;
  }
}

// At 20 rows a page, 400 results end exactly on page 20, so nothing is cut off. With 401, page 19
// still leads to page 20, and page 20 then reports the capacity instead of a page 21. The pair 20
// and 21 tests the same edge on page 1.
TEST(SearchPaging, NextPageAndCapacity) {
  const struct {
    std::uint32_t page;
    std::uint64_t found;
    std::optional<std::uint32_t> next;
    bool capacity;
  } cases[] = {
      {20, 401, std::nullopt, true}, {20, 400, std::nullopt, false}, {19, 401, 20, false},
      {1, 0, std::nullopt, false},   {1, 20, std::nullopt, false},   {1, 21, 2, false},
  };
  for (const auto& c : cases) {
    const auto paging = search_paging(c.page, c.found);
    EXPECT_EQ(paging.next_page, c.next) << c.page << "/" << c.found;
    EXPECT_EQ(paging.capacity_reached, c.capacity) << c.page << "/" << c.found;
  }
}

TEST(SearchRecords, ObjectAndArrayForms) {
  // The object form may leave out year, decade, restart and view; they read as empty or false.
  const auto step = record::read_text<StepRequest>(
      R"({"schemaVersion":1,"requestId":"r","expectedRevision":"7","page":1,"query":"q","explicitAction":true})");
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_FALSE(step->year || step->decade || step->view || step->restart);

  // The array form goes by position, in the order of the record's members. The nulls hold the
  // places of year and decade; restart and view have defaults and may be cut from the end.
  const auto short_array = record::read_text<StepRequest>(R"([1,"r","7",null,null,1,"q",true])");
  ASSERT_TRUE(short_array) << short_array.error().text();
  EXPECT_TRUE(short_array->explicit_action);
  // Seven values stop before explicitAction, which has no default.
  EXPECT_FALSE(record::read_text<StepRequest>(R"([1,"r","7",null,null,1,"q"])"));
  // Eleven values, one more than the record has members.
  EXPECT_FALSE(record::read_text<StepRequest>(R"([1,"r","7",null,null,1,"q",true,false,null,1])"));
  EXPECT_FALSE(record::read_text<StepRequest>(R"([1,"r",7,null,null,1,"q",true])")) << "a number as revision";
  // 4294967296 is 2^32, one past what the 32-bit page can hold.
  EXPECT_FALSE(record::read_text<StepRequest>(R"([1,"r","7",null,null,4294967296,"q",true])"));

  // The forms can be mixed: an array view inside an object request. It ends before contentType,
  // which defaults to all.
  const auto view = record::read_text<StepRequest>(
      R"({"schemaVersion":1,"requestId":"r","expectedRevision":"7","page":1,"query":"q","explicitAction":true,)"
      R"("view":[1,"english",true,false]})");
  ASSERT_TRUE(view) << view.error().text();
  ASSERT_TRUE(view->view);
  EXPECT_EQ(view->view->language_mode, LanguageMode::english);
  EXPECT_TRUE(view->view->favorites_only);
  EXPECT_EQ(view->view->content_type, ContentType::all);
  // An unknown member refuses the whole request instead of being ignored.
  EXPECT_FALSE(record::read_text<StepRequest>(
      R"({"schemaVersion":1,"requestId":"r","expectedRevision":"7","page":1,"query":"q","explicitAction":true,"provider":"x"})"));

  const auto progress = record::read_text<ProgressQuery>(R"([null,1,"r1","film",null])");
  ASSERT_TRUE(progress) << progress.error().text();
  EXPECT_FALSE(progress->decade || progress->year);
  EXPECT_EQ(progress->query, "film");
  // The trailing year may be null but not left out of an array, because it is optional without
  // being defaulted.
  EXPECT_FALSE(record::read_text<ProgressQuery>(R"([null,1,"r1","film"])"));
  // Leaving out the leading decade shifts every value by one place: 1 lands on decade and "r1" on
  // schemaVersion.
  EXPECT_FALSE(record::read_text<ProgressQuery>(R"([1,"r1","film",null])"));
}

}  // namespace
}  // namespace zorvex::archives
