// The guide's request records: the exact texts the writers produce, and what the readers accept
// and refuse, message for message.
#include "guide/guide_records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::guide {
namespace {

using catalog::Scope;

// The reader's message for a command argument `json` read as T, or "<read>".
template <class T>
std::string argument_message(std::string_view json) {
  // Parses with the throwing overload of boost::json::parse, so malformed JSON in a test literal
  // surfaces as an exception and not as a message to compare. Only what the record reader itself
  // refuses, working on an already parsed value, comes back as text.
  const auto result = record::read_value<T>(boost::json::parse(json));
  return result ? "<read>" : result.error().message;
}

// Reads `json` as T where success is expected. A refusal is recorded as a non-fatal failure with
// the input and the reader's message, because a function that returns a value cannot use the
// ASSERT macros.
template <class T>
T read_argument(std::string_view json) {
  auto result = record::read_value<T>(boost::json::parse(json));
  // The streamed operands are evaluated only when the expectation fails, so error() is not touched
  // on a result that holds a value.
  EXPECT_TRUE(result.has_value()) << json << ": " << result.error().message;
  // After a refusal the caller gets a default T, so its later comparisons may fail as well; the
  // first reported failure is the one to look at.
  return result ? std::move(*result) : T{};
}

// Pins the writer byte for byte: key order follows the record table, so moving a field there
// breaks these comparisons even though reading accepts keys in any order.
TEST(GuideRecords, RoundTripTheirExactText) {
  // The escaped quotes in the name must survive reading and writing, and updatedMs must come back
  // as an explicit null, not as a missing key.
  const std::string_view source_text =
      R"({"id":"s1","name":"Nordic \"TV\"","location":"https://guide.test/x.xml","kind":"url",)"
      R"("allowHttp":false,"revision":3,"updatedMs":null})";
  const auto source = record::read_text<GuideSource>(source_text);
  ASSERT_TRUE(source.has_value()) << source.error().text();
  EXPECT_EQ(source->name, "Nordic \"TV\"");
  EXPECT_EQ(record::write_text(*source), source_text);
  GuideSource updated = *source;
  // Covers the other state of the optional, a number in place of null. The value is negative to
  // show that the reader sets no lower bound on it.
  updated.updated_ms = -5;
  EXPECT_EQ(record::read_text<GuideSource>(record::write_text(updated)), updated);

  const std::string_view mapping_text =
      R"({"catalogSourceId":"c","appChannelId":"a","guideSourceId":"g","xmltvChannelId":"x.tv"})";
  // Goes through read_value on a parsed document, whereas the source above went through read_text;
  // both have to lead back to the same text.
  EXPECT_EQ(record::write_text(read_argument<GuideMapping>(mapping_text)), mapping_text);

  // The revision is the largest signed 64-bit integer, so a detour through a double would change
  // its digits. The refusal table below holds the value one higher, which no longer fits.
  const std::string_view cursor_text =
      R"({"guideSourceId":"g","queryKey":"k","sourceRevision":9223372036854775807,"databaseRevision":0,)"
      R"("startMs":-1,"ordinal":4,"appChannelId":"a"})";
  EXPECT_EQ(record::write_text(read_argument<GuideCursor>(cursor_text)), cursor_text);
}

TEST(GuideRecords, ProgramQueryDefaultsAndNestedForms) {
  // Gives just the five keys an object cannot leave out. The empty source id, the empty channel
  // list and the negative window start all read, so checking their meaning is up to whoever uses
  // the query.
  const auto minimal = read_argument<ProgramQuery>(
      R"({"guideSourceId":"","appChannelIds":[],"windowStartMs":-10,"windowEndMs":20,"pageSize":50})");
  EXPECT_EQ(minimal.window_start_ms, -10);
  // cursor is declared without a defaulted presence, yet its key may be missing from an object
  // because the member is optional. In the array form its position must be filled, as the
  // 12-element refusal below shows.
  EXPECT_FALSE(minimal.context_at_ms || minimal.sports || minimal.history_ids || minimal.hide_adult ||
               minimal.cursor);
  EXPECT_EQ(minimal.search, "");
  EXPECT_TRUE(minimal.geography.empty());
  EXPECT_FALSE(minimal.ppv);

  // The cursor and the sports scope may each come in either form, whatever the query's form.
  const auto full = read_argument<ProgramQuery>(
      R"(["g",["a","b"],0,10,0,"news",{"country":"NO","extra":[1]},true,)"
      R"({"windowStartMs":0,"windowEndMs":10,"vocabularyVersion":"v"},["h"],null,50,)"
      R"(["g","k",1,2,3,4,"a"]])");
  // The array's thirteen elements are matched to the fields by position, so inserting or
  // reordering a field in ProgramQuery's table shifts the meaning of each later element.
  EXPECT_EQ(full.app_channel_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(full.geography.at("country"), boost::json::value("NO"));
  // The scope's text names only the two window bounds and the vocabulary version; the first three
  // members keep their absent or false state.
  EXPECT_EQ(full.sports, (Scope{std::nullopt, std::nullopt, false, 0, 10, "v"}));
  EXPECT_EQ(full.history_ids, std::vector<std::string>{"h"});
  // The null at index 10 holds the place so that 50 lands on pageSize at index 11.
  EXPECT_EQ(full.hide_adult, std::nullopt);
  EXPECT_EQ(full.cursor, (GuideCursor{"g", "k", 1, 2, 3, 4, "a"}));
}

TEST(GuideRecords, Refusals) {
  // `read` points to an instance of argument_message for one record type, which lets a single
  // table mix records.
  struct Case {
    std::string (*read)(std::string_view);
    std::string json;  // owned: some cases are built from the query's common fields
    std::string message;
  };
  // Deliberately lacks both braces and pageSize. The opening brace is added below, and each case
  // appends its own keys and the closing brace.
  constexpr std::string_view kQuery = R"("guideSourceId":"g","appChannelIds":[],"windowStartMs":0,"windowEndMs":1)";
  const std::string query = "{" + std::string(kQuery);
  // In the array cases the reported length is the index of the first position that must be present
  // but is not. Seven query elements fill indexes 0 to 6; ppv, sports, historyIds and hideAdult at
  // 7 to 10 may be missing, so pageSize at 11 gives "invalid length 11". With twelve elements
  // cursor at 12 is the gap. An unknown key is reported even when required fields are missing too,
  // as `{"limit":5}` shows.
  const Case cases[] = {
      // Undeclared fields: the message lists every declared name in declaration order.
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"url","revision":0,"url":"x"})",
       "unknown field `url`, expected one of `id`, `name`, `location`, `kind`, `allowHttp`, `revision`, `updatedMs`"},
      {argument_message<GuideMapping>, R"({"catalogSourceId":"c","channel":"x"})",
       "unknown field `channel`, expected one of `catalogSourceId`, `appChannelId`, `guideSourceId`, `xmltvChannelId`"},
      {argument_message<ProgramQuery>, R"({"limit":5})",
       "unknown field `limit`, expected one of `guideSourceId`, `appChannelIds`, `windowStartMs`, `windowEndMs`, "
       "`contextAtMs`, `search`, `geography`, `ppv`, `sports`, `historyIds`, `hideAdult`, `pageSize`, `cursor`"},
      // Presence: allowHttp and updatedMs may be left out; null only where the field is optional.
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"file","revision":0})", "<read>"},
      {argument_message<GuideSource>, R"({"id":"s","name":"n","location":"l","kind":"url","allowHttp":null,"revision":0})",
       "invalid type: null, expected a boolean"},
      {argument_message<GuideSource>, R"(["s","n","l","url",false])",
       "invalid length 5, expected struct GuideSource with 7 elements"},
      {argument_message<GuideSource>, R"(["s","n","l","url",false,0])",
       "invalid length 6, expected struct GuideSource with 7 elements"},
      {argument_message<GuideSource>, "7", "invalid type: integer `7`, expected struct GuideSource"},
      {argument_message<GuideMapping>, "null", "invalid type: null, expected struct GuideMapping"},
      {argument_message<GuideCursor>, R"(["g","k","5",0,0,0,"a"])", "invalid type: string \"5\", expected i64"},
      {argument_message<GuideCursor>, R"(["g","k",9223372036854775808,0,0,0,"a"])",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {argument_message<GuideCursor>, R"({"guideSourceId":"g","queryKey":"k"})", "missing field `sourceRevision`"},
      // The query's required fields are reported in declaration order, pageSize last.
      {argument_message<ProgramQuery>, "{}", "missing field `guideSourceId`"},
      {argument_message<ProgramQuery>, query + "}", "missing field `pageSize`"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"search":null})", "invalid type: null, expected a string"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"ppv":null})", "invalid type: null, expected a boolean"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"hideAdult":null})", "<read>"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"geography":null})", "invalid type: null, expected a map"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"geography":[]})",
       "invalid type: sequence, expected a map"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"cursor":"next"})",
       "invalid type: string \"next\", expected struct GuideCursor"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"appChannelIds":[1]})",
       "invalid type: integer `1`, expected a string"},
      {argument_message<ProgramQuery>, query + R"(,"pageSize":1,"sports":{"windowStartMs":0}})",
       "missing field `windowEndMs`"},
      // Array forms: defaulted fields are skipped when counting the missing position.
      {argument_message<ProgramQuery>, R"(["g",[],0])", "invalid length 3, expected struct ProgramQuery with 13 elements"},
      {argument_message<ProgramQuery>, R"(["g",[],0,1,null,"",{}])",
       "invalid length 11, expected struct ProgramQuery with 13 elements"},
      {argument_message<ProgramQuery>, R"(["g",[],0,1,null,"",{},false,null,null,null,5])",
       "invalid length 12, expected struct ProgramQuery with 13 elements"},
  };
  // Expectations are non-fatal, so one wrong message does not hide the remaining cases; the
  // streamed input tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(c.read(c.json), c.message) << c.json;
}

TEST(GuideRecords, RowsPagesAndAnswersInTheirKeyOrder) {
  // Sets the two kinds of absence side by side: stopMs and description are written as null, while
  // a category without a language drops the key altogether.
  GuideProgramRow row{"c", "a", "g", "x", 5, std::nullopt, "News", std::nullopt,
                      {{"News", std::nullopt}, {"Nyheter", "nb"}}, 2};
  EXPECT_EQ(record::write_text(row),
            R"({"catalogSourceId":"c","appChannelId":"a","guideSourceId":"g","xmltvChannelId":"x","startMs":5,)"
            R"("stopMs":null,"title":"News","description":null,)"
            R"("categories":[{"text":"News"},{"text":"Nyheter","language":"nb"}],"ordinal":2})");
  // A channel without names still writes an empty array, and the names of "b" keep their given
  // order without being sorted.
  GuideChannelsPage page{{{"a", {}}, {"b", {"B 1", "B"}}}, std::nullopt, 4};
  EXPECT_EQ(record::write_text(page),
            R"({"channels":[{"id":"a","names":[]},{"id":"b","names":["B 1","B"]}],"nextCursor":null,)"
            R"("sourceRevision":4})");
  // The same page with a continuation: the cursor is nested as an object in its own table's key
  // order, where the last page has null.
  page.next_cursor = GuideChannelCursor{4, "k", "b"};
  EXPECT_NE(record::write_text(page).find(R"("nextCursor":{"sourceRevision":4,"queryKey":"k","lastId":"b"})"),
            std::string::npos);
  EXPECT_EQ(record::write_text(GuideRefreshPlan{9, {{"g", 2, 10}}}),
            R"({"nowMs":9,"sources":[{"sourceId":"g","sourceRevision":2,"nextDueMs":10}]})");
  EXPECT_EQ(record::write_text(GuideRefreshDue{"r", "g", "not-due", 2, 10, std::nullopt}),
            R"({"requestId":"r","sourceId":"g","status":"not-due","sourceRevision":2,"nextDueMs":10,"updatedMs":null})");
  // The two decimal texts must stay quoted strings, while the 8-bit schemaVersion must be written
  // as the number 1 and not as a character.
  const std::string_view receipt_text =
      R"({"schemaVersion":1,"mapping":{"catalogSourceId":"c","appChannelId":"a","guideSourceId":"g",)"
      R"("xmltvChannelId":"x"},"rootGeneration":"3","catalogRevision":"0","guideRevision":4,"sourceRevision":1,)"
      R"("sourceFingerprint":"ab"})";
  EXPECT_EQ(record::write_text(read_argument<Receipt>(receipt_text)), receipt_text);
}

TEST(GuideRecords, ArgumentRecordsOfTheOtherQueries) {
  const auto listed = read_argument<ListedQuery>(R"({"startMs":1,"endMs":2})");
  // A single expectation over all the defaults; geography is negated because its default is an
  // empty map, which has no truth value of its own.
  EXPECT_FALSE(listed.cursor || listed.search || listed.sports || listed.history_ids || listed.hide_adult ||
               listed.ppv || !listed.geography.empty());
  // Six elements are enough: the null fills the search position, and the three fields after ppv
  // are defaulted, so the array may stop there.
  EXPECT_EQ(read_argument<ListedQuery>(R"([1,2,"t",null,{"country":"NO"},true])").cursor, "t");
  EXPECT_TRUE(read_argument<std::vector<CachedSource>>("[]").empty());
  // An optional is readable as a whole argument, with null standing for no cursor.
  EXPECT_EQ(read_argument<std::optional<GuideChannelCursor>>("null"), std::nullopt);
  // Both nulls are accepted because the members are optional; neither field has a defaulted
  // presence.
  EXPECT_EQ(read_argument<GuideSuggestionQuery>(
                R"({"guideSourceId":"g","expectedSourceRevision":1,"expectedPublishedRevision":null,)"
                R"("providerId":null,"name":"News"})")
                .provider_id,
            std::nullopt);
  // The outer record is an object while its pair is a positional array, so each nesting level
  // chooses its form independently.
  const auto aliases = read_argument<ReviewedAliases>(
      R"({"schemaVersion":1,"guideLocation":"https://g.test/a.xml","provenanceLocation":"https://g.test/p",)"
      R"("provenanceSha256":"00","pairs":[["c","a","p","x"]]})");
  EXPECT_EQ(aliases.pairs, (std::vector<AliasPair>{{"c", "a", "p", "x"}}));

  // The length messages have two causes: `[1,2]` stops before cursor at index 2, while ten
  // elements exceed the nine declared fields. Number types are strict: 1.5e12 is a whole number
  // but is refused as floating point, and 256 is one past the largest u8.
  const struct {
    std::string (*read)(std::string_view);
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {argument_message<ListedQuery>, "[1,2]", "invalid length 2, expected struct Query with 9 elements"},
      {argument_message<ListedQuery>, "[1,2,null,null,{},false,null,null,null,1]",
       "invalid length 10, expected fewer elements in array"},
      {argument_message<ListedQuery>, R"({"startMs":1})", "missing field `endMs`"},
      {argument_message<ListedQuery>, R"({"startMs":1,"endMs":2,"search":null})", "<read>"},
      {argument_message<ListedQuery>, R"({"startMs":1,"endMs":2,"ppv":null})", "invalid type: null, expected a boolean"},
      {argument_message<GuideChannelCursor>, R"({"sourceRevision":1,"queryKey":"k"})", "missing field `lastId`"},
      {argument_message<GuideChannelCursor>, R"({"sourceRevision":"1","queryKey":"k","lastId":"x"})",
       "invalid type: string \"1\", expected i64"},
      {argument_message<CachedSource>, R"(["g","l",1.5e12,0])", "invalid type: floating point `1500000000000.0`, expected i64"},
      {argument_message<CoverageRequest>, R"([256,"g","x",0,1,1,1])", "invalid value: integer `256`, expected u8"},
      {argument_message<Receipt>, R"({"schemaVersion":1,"extra":0})",
       "unknown field `extra`, expected one of `schemaVersion`, `mapping`, `rootGeneration`, `catalogRevision`, "
       "`guideRevision`, `sourceRevision`, `sourceFingerprint`"},
      {argument_message<SummaryIdentity>, R"(["c"])", "invalid length 1, expected struct SummaryIdentity with 2 elements"},
      {argument_message<GuideCategory>, R"({"language":"en"})", "missing field `text`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.message) << c.json;
}

}  // namespace
}  // namespace zorvex::guide
