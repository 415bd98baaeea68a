// The cursors of the guide pages: what makes each stale, foreign or malformed.
#include "guide/guide_cursors.h"

#include <gtest/gtest.h>

namespace zorvex::guide {
namespace {

// Turns a result of any value type into its error code, or "ok", so that the tables and
// comparisons below need only strings.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

TEST(GuideCursors, ProgramAndChannelCursorsHoldOnlyForTheirKeyAndRevisions) {
  // The check reads the key k1, the source revision 3 and the database revision 9 from this
  // cursor. Each refusal below changes exactly one of the three, which shows that each is compared
  // on its own.
  const GuideCursor program{"g", "k1", 3, 9, 100, 4, "a"};
  EXPECT_EQ(code_of(check_program_cursor(program, "k1", 3, 9)), "ok");
  EXPECT_EQ(code_of(check_program_cursor(program, "k2", 3, 9)), "guide-stale-cursor");
  EXPECT_EQ(code_of(check_program_cursor(program, "k1", 4, 9)), "guide-stale-cursor");
  EXPECT_EQ(code_of(check_program_cursor(program, "k1", 3, 10)), "guide-stale-cursor");
  // A channel cursor carries no database revision, so there are only two ways for it to go stale.
  const GuideChannelCursor channel{3, "k1", "news.one"};
  EXPECT_EQ(code_of(check_channel_cursor(channel, "k1", 3)), "ok");
  EXPECT_EQ(code_of(check_channel_cursor(channel, "k2", 3)), "guide-stale-cursor");
  // An older revision is refused like a newer one: the test is equality, not order.
  EXPECT_EQ(code_of(check_channel_cursor(channel, "k1", 2)), "guide-stale-cursor");
}

// Holds a query and a cursor that fit each other, so that a test changes one member and knows the
// refusal comes from it.
class ListedCursorTest : public ::testing::Test {
 protected:
  // Only members that a check or a token needs are set; the rest keep defaults that agree between
  // query_ and cursor_. The generation and the revisions are all different numbers, so a mix-up of
  // two members would show.
  ListedCursorTest() {
    query_.start_ms = 1'000;
    query_.end_ms = 2'000;
    cursor_.version = 3;
    cursor_.start_ms = 1'000;
    cursor_.end_ms = 2'000;
    cursor_.root_generation = 2;
    cursor_.catalog_revision = "5";
    cursor_.mutation_revision = 7;
    cursor_.database_revision = 11;
    cursor_.view_revision = 13;
    cursor_.grouping_policy = "exact-ordered-endpoints-policy-v2";
    cursor_.catalog_source_id = "src";
    cursor_.app_channel_id = "chan";
    cursor_.seen = 1'024;
  }
  // All three derivations succeed and agree with the members cursor_ leaves untouched. Tests of a
  // failing derivation build their own form.
  ListedQueryForm form() const { return {std::string(), std::string(), std::string()}; }
  // Takes a raw token, for texts the writer would not produce. The overload below writes the
  // cursor first and then comes through here.
  std::string decode(const std::string& text) const { return code_of(decode_listed_cursor(query_, text, form())); }
  std::string decode(const ListedCursor& cursor) const { return decode(write_listed_cursor(cursor)); }

  ListedQuery query_;
  ListedCursor cursor_;
};

TEST_F(ListedCursorTest, WrittenTokensReadBackAndAreAcceptedForTheirQuery) {
  // The keys are inserted as b, a and expected in the token as a, b, so the text does not depend
  // on insertion order. One value is a number and the other a string, and both have to survive the
  // round trip.
  cursor_.geography = {{"b", 1}, {"a", "x"}};
  query_.geography = cursor_.geography;
  const std::string text = write_listed_cursor(cursor_);
  EXPECT_NE(text.find(R"("geography":{"a":"x","b":1},"ppv":false,"sports":null,)"), std::string::npos) << text;
  // This checks the reader alone; the decoder is then asked for the same cursor with the query
  // comparison in force.
  EXPECT_EQ(parse_listed_cursor(text).value(), cursor_);
  auto accepted = decode_listed_cursor(query_, text, form());
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code;
  EXPECT_EQ(*accepted, cursor_);
  // The six query-derived members may be left out, the object's and the array's alike.
  EXPECT_EQ(decode(R"({"version":3,"startMs":1000,"endMs":2000,"rootGeneration":2,"catalogRevision":"5",)"
                   R"("mutationRevision":7,"databaseRevision":11,"viewRevision":13,)"
                   R"("groupingPolicy":"exact-ordered-endpoints-policy-v2","catalogSourceId":"src",)"
                   R"("appChannelId":"chan","seen":1,"sports":null})"),
            "guide-listed-invalid-cursor");  // the geography differs from this query's
  // The short array below carries no geography, so the query must have none either for the token
  // to be accepted.
  query_.geography.clear();
  // The array form lists the members by position. These are the first 12 of 18, and the six
  // query-derived ones that follow may be missing.
  EXPECT_EQ(decode(R"([3,1000,2000,2,"5",7,11,13,"exact-ordered-endpoints-policy-v2","src","chan",1])"), "ok");
  // Without the last required element, seen, only 11 remain and the token is refused.
  EXPECT_EQ(decode(R"([3,1000,2000,2,"5",7,11,13,"exact-ordered-endpoints-policy-v2","src","chan"])"),
            "guide-listed-invalid-cursor");
  // The decoder hides the reader's reason behind one code, so the message is checked on the
  // parser. The policy "p" is no obstacle here, because the parser does not judge values.
  EXPECT_EQ(parse_listed_cursor(R"([3,1000,2000,2,"5",7,11,13,"p","src","chan"])").error().message,
            "invalid length 11, expected struct Cursor with 18 elements");
}

TEST_F(ListedCursorTest, RefusalsInTheOrderTheChecksRun) {
  // Each case starts from the accepted pair and changes one thing, in the cursor or in the query.
  // The lambdas capture nothing, which lets them be stored as plain function pointers.
  const struct {
    const char* what;
    void (*change)(ListedCursor&, ListedQuery&);
    // The code expected after the change; "ok" marks the values at the edge that must still pass,
    // such as seen 99'999.
    const char* code;
  } cases[] = {
      {"version 2", [](ListedCursor& c, ListedQuery&) { c.version = 2; }, "guide-listed-invalid-cursor"},
      {"seen 0", [](ListedCursor& c, ListedQuery&) { c.seen = 0; }, "guide-listed-invalid-cursor"},
      {"seen 99999", [](ListedCursor& c, ListedQuery&) { c.seen = 99'999; }, "ok"},
      {"seen 100000", [](ListedCursor& c, ListedQuery&) { c.seen = 100'000; }, "guide-listed-invalid-cursor"},
      {"negative mutation revision", [](ListedCursor& c, ListedQuery&) { c.mutation_revision = -1; },
       "guide-listed-invalid-cursor"},
      {"negative view revision", [](ListedCursor& c, ListedQuery&) { c.view_revision = -1; },
       "guide-listed-invalid-cursor"},
      {"policy with a trailing space",
       [](ListedCursor& c, ListedQuery&) { c.grouping_policy = "exact-ordered-endpoints-policy-v2 "; },
       "guide-listed-invalid-cursor"},
      {"revision with a letter", [](ListedCursor& c, ListedQuery&) { c.catalog_revision = "5a"; },
       "guide-listed-invalid-cursor"},
      {"negative revision", [](ListedCursor& c, ListedQuery&) { c.catalog_revision = "-5"; },
       "guide-listed-invalid-cursor"},
      {"empty revision", [](ListedCursor& c, ListedQuery&) { c.catalog_revision = ""; },
       "guide-listed-invalid-cursor"},
      {"revision beyond 64 bits", [](ListedCursor& c, ListedQuery&) { c.catalog_revision = "18446744073709551616"; },
       "guide-listed-invalid-cursor"},
      {"revision after a plus", [](ListedCursor& c, ListedQuery&) { c.catalog_revision = "+18446744073709551615"; },
       "ok"},
      {"blank source id", [](ListedCursor& c, ListedQuery&) { c.catalog_source_id = "   "; },
       "guide-invalid-field"},
      {"control character in the channel id", [](ListedCursor& c, ListedQuery&) { c.app_channel_id = "a\x01"; },
       "guide-invalid-field"},
      // Another query: window, ppv, sports scope, geography.
      {"other start", [](ListedCursor&, ListedQuery& q) { q.start_ms = 999; }, "guide-listed-invalid-cursor"},
      {"other end", [](ListedCursor&, ListedQuery& q) { q.end_ms = 2'001; }, "guide-listed-invalid-cursor"},
      {"other ppv", [](ListedCursor&, ListedQuery& q) { q.ppv = true; }, "guide-listed-invalid-cursor"},
      {"other sports",
       [](ListedCursor&, ListedQuery& q) { q.sports = catalog::Scope{"soccer", std::nullopt, false, 0, 1, "v"}; },
       "guide-listed-invalid-cursor"},
      {"other geography", [](ListedCursor&, ListedQuery& q) { q.geography["country"] = "NO"; },
       "guide-listed-invalid-cursor"},
      {"other search", [](ListedCursor& c, ListedQuery&) { c.search = "news"; }, "guide-listed-invalid-cursor"},
      {"other literal search", [](ListedCursor& c, ListedQuery&) { c.literal_search = "news"; },
       "guide-listed-invalid-cursor"},
      {"other history", [](ListedCursor& c, ListedQuery&) { c.history_key = "ab"; }, "guide-listed-invalid-cursor"},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    ListedCursor cursor = cursor_;
    ListedQuery query = query_;
    c.change(cursor, query);
    // The changed cursor is written and parsed again, so a case covers the whole way of a token
    // and not just the comparison. The label names the failing case.
    EXPECT_EQ(code_of(decode_listed_cursor(query, write_listed_cursor(cursor), form())), c.code) << c.what;
  }
}

TEST_F(ListedCursorTest, MalformedTextsAndTheFormsOwnFailures) {
  const std::string text = write_listed_cursor(cursor_);
  // Cutting the closing brace and adding a member gives valid JSON with an unknown key, which is
  // refused rather than ignored.
  EXPECT_EQ(decode(text.substr(0, text.size() - 1) + R"(,"extra":1})"), "guide-listed-invalid-cursor");
  // Text after the JSON value is refused, unlike the trailing blanks used for padding below.
  EXPECT_EQ(decode(text + " x"), "guide-listed-invalid-cursor");
  // A valid JSON string is neither the object nor the array form.
  EXPECT_EQ(decode("\"token\""), "guide-listed-invalid-cursor");
  EXPECT_EQ(decode(text.substr(0, text.size() - 1) + R"(,"search":null})"), "guide-listed-invalid-cursor");
  // Exactly the limit is parsed (here: accepted), one byte more is not.
  const std::string padded = text + std::string(kMaxListedCursorBytes - text.size(), ' ');
  EXPECT_EQ(decode(padded), "ok");
  EXPECT_EQ(decode(padded + " "), "guide-listed-invalid-cursor");

  // A form that cannot be derived answers its own code, in check order.
  const ListedQueryForm bad_history{std::string(), fail("guide-invalid-history-scope"),
                                    fail("guide-listed-invalid-search")};
  // History and search both fail in this form. The history code is answered because its comparison
  // comes first.
  EXPECT_EQ(code_of(decode_listed_cursor(query_, text, bad_history)), "guide-invalid-history-scope");
  const ListedQueryForm bad_search{std::string(), std::string(), fail("guide-listed-invalid-search")};
  // With the history derived, the check gets as far as the search words and answers their failure.
  EXPECT_EQ(code_of(decode_listed_cursor(query_, text, bad_search)), "guide-listed-invalid-search");
}

TEST_F(ListedCursorTest, StaleOnceARevisionOrTheGenerationMoves) {
  // The stamp repeats the cursor's generation 2, catalog revision 5, database revision 11 and view
  // revision 13. The cursor holds the catalog revision as the text "5".
  const ListedStamp stamp{2, 5, 11, 13};
  EXPECT_EQ(code_of(check_listed_cursor_current(cursor_, stamp)), "ok");
  // From here each line raises one of the four numbers by one, so every comparison is seen to
  // refuse by itself.
  EXPECT_EQ(code_of(check_listed_cursor_current(cursor_, {3, 5, 11, 13})), "guide-listed-stale-cursor");
  EXPECT_EQ(code_of(check_listed_cursor_current(cursor_, {2, 6, 11, 13})), "guide-listed-stale-cursor");
  EXPECT_EQ(code_of(check_listed_cursor_current(cursor_, {2, 5, 12, 13})), "guide-listed-stale-cursor");
  EXPECT_EQ(code_of(check_listed_cursor_current(cursor_, {2, 5, 11, 14})), "guide-listed-stale-cursor");
  // The stamp has no such revision to compare with, so moving it from 7 to 8 leaves the cursor
  // current.
  ListedCursor moved = cursor_;
  moved.mutation_revision = 8;  // the metadata revision alone does not make it stale
  EXPECT_EQ(code_of(check_listed_cursor_current(moved, stamp)), "ok");
}

}  // namespace
}  // namespace zorvex::guide
