#include "database/storage_transaction/scan_commits.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/storage_resume_commit.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using zorvex::json::json_value_to_text;
namespace json = boost::json;

// `text` is this function's own view, so next_keyword_line can consume it without changing the
// caller's.
std::vector<std::string> keyword_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (auto line = next_keyword_line(text)) lines.emplace_back(*line);
  return lines;
}

TEST(KeywordLines, SkipsUnfitLinesAndTrims) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
  };
  // Sits exactly at the length limit; the 129-letter line in the first case is one byte too long
  // and is skipped.
  const std::string k128(128, 'k');
  // The literals with \x01 and \x7f are split because a hex escape takes in every hex digit after
  // it, and the following "b" is one.
  const std::vector<Case> cases = {
      {"one letter, blank, 129 letters", "a\n   \n" + std::string(129, 'z'), {"a"}},
      {"128 letters between spaces", "  " + k128 + "\t \n", {k128}},
      {"CRLF endings", "news\r\nsport\r\n", {"news", "sport"}},
      {"no final line feed", "news\nsport", {"news", "sport"}},
      {"ideographic spaces trimmed", "\u3000jazz\u3000", {"jazz"}},
      {"control inside",
       "a\x01"
       "b\nok",
       {"ok"}},
      {"DEL inside",
       "a\x7f"
       "b\nok",
       {"ok"}},
      {"C1 control inside", "a\u0085b\na\u009fb\nok", {"ok"}},
      {"U+00A0 inside is kept", "a\u00a0b", {"a\u00a0b"}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_lines(c.text), c.lines) << c.name;
}

TEST(ScheduleDates, IsoCalendarText) {
  using namespace std::chrono;
  // The year 9 shows the padding to four digits, and single-digit months and days are padded to
  // two.
  const std::vector<year_month_day> dates{2026y / March / 5, year{9} / January / 31,
                                          year{9999} / December / 31};
  EXPECT_EQ(format_schedule_dates(dates),
            (std::vector<std::string>{"2026-03-05", "0009-01-31", "9999-12-31"}));
}

TEST(CatalogIds, CollectIndexAndSet) {
  // "b" stands at positions 0 and 2, so the three functions must differ: the list keeps both, the
  // index keeps position 0, and the set holds it once.
  const auto list = json::parse(R"([{"id":"b"},{"id":"a"},{"id":"b","x":1}])").as_array();
  auto ids = collect_catalog_ids(list);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a", "b"}));

  CatalogIdIndex index;
  ASSERT_TRUE(index_catalog_ids(list, index));
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a").position, 1u);
  EXPECT_EQ(index.at("b").position, 0u);
  // Compares addresses: the index refers to the element inside `list` and not to a copy.
  EXPECT_EQ(index.at("b").element, &list[0]);

  CatalogIdSet set;
  ASSERT_TRUE(collect_catalog_id_set(list, set));
  EXPECT_EQ(set, (CatalogIdSet{"a", "b"}));

  // One input for each way an id can be unusable: a number, no id member, and an element that is
  // not an object. In the first, a valid element comes before the bad one and must not rescue the
  // call.
  for (const auto* bad : {R"([{"id":"a"},{"id":7}])", R"([{"name":"x"}])", R"(["a"])"}) {
    const auto invalid = json::parse(bad).as_array();
    EXPECT_EQ(collect_catalog_ids(invalid).error().code, "catalog-invalid") << bad;
    CatalogIdIndex other_index;
    EXPECT_EQ(index_catalog_ids(invalid, other_index).error().code, "catalog-invalid") << bad;
    CatalogIdSet other_set;
    EXPECT_EQ(collect_catalog_id_set(invalid, other_set).error().code, "catalog-invalid") << bad;
  }
}

TEST(TableIds, ReadsEachTableInIdOrder) {
  testing::ScratchDirectory directory;
  Connection connection = testing::open_raw(directory.database());
  testing::exec(connection, schema::kVersion1);
  const std::array<std::string_view, 2> tables{"favorite", "removed"};
  auto empty = read_table_ids(connection, tables);
  ASSERT_TRUE(empty.has_value());
  // Tables without rows give empty lists, not a failure.
  EXPECT_EQ(*empty, (std::vector<std::vector<std::string>>{{}, {}}));

  // "z" is inserted before "a", so the expected order can only come from the sort in the query.
  testing::exec(connection,
                "INSERT INTO favorite VALUES('z',0),('a',1);"
                "INSERT INTO removed VALUES('m',0)");
  auto filled = read_table_ids(connection, tables);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(*filled, (std::vector<std::vector<std::string>>{{"a", "z"}, {"m"}}));

  // The first table is readable, yet the call as a whole fails because the second does not exist.
  const std::array<std::string_view, 2> missing{"favorite", "no_such_table"};
  EXPECT_EQ(read_table_ids(connection, missing).error().code, "sqlite-operation-failed");
  // Gives the same code as the missing table but for another reason: the name check refuses the
  // text before any statement is built. The count afterwards confirms that the table and its row
  // are still there.
  const std::array<std::string_view, 1> crafted{"favorite; DROP TABLE removed"};
  EXPECT_EQ(read_table_ids(connection, crafted).error().code, "sqlite-operation-failed");
  EXPECT_EQ(testing::count_of(connection, "SELECT count(*) FROM removed"), 1);
}

TEST(WindowHealth, EachChunkIsReadBackAndTheFirstRefusalEndsTheWalk) {
  std::vector<std::string> seen;
  const std::function<Result<std::vector<std::string>>(std::string_view)> reader =
      [&](std::string_view text) -> Result<std::vector<std::string>> {
    // Records each text before deciding, so `seen` shows how far the walk got and exactly what the
    // reader was handed.
    seen.emplace_back(text);
    if (text.find("bad") != std::string_view::npos) return fail("health-invalid-integer");
    return std::vector<std::string>{std::string(text)};
  };
  // The refusal is in the middle: the reader must see two texts, and the empty third chunk must
  // not reach it.
  const std::vector<json::array> chunks{json::array{json::object{{"verdict", "Reachable"}}},
                                        json::array{json::object{{"verdict", "bad"}}},
                                        json::array{}};
  auto refused = check_window_health_records<std::string>(chunks, reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "health-invalid-integer");
  ASSERT_EQ(seen.size(), 2u);  // the third chunk is not examined
  // Pins the exact text, including the member order with "records" ahead of "schemaVersion".
  EXPECT_EQ(seen[0], R"({"records":[{"verdict":"Reachable"}],"schemaVersion":1})");

  seen.clear();
  // Without the refused chunk both remaining ones are read. The empty chunk still yields a result
  // of its own, made from a payload with an empty record list.
  const std::vector<json::array> good{chunks[0], chunks[2]};
  auto checked = check_window_health_records<std::string>(good, reader);
  ASSERT_TRUE(checked.has_value());
  ASSERT_EQ(checked->size(), 2u);
  EXPECT_EQ((*checked)[1].front(), R"({"records":[],"schemaVersion":1})");
}

TEST(VaultAccounts, EveryListedAccountMustBeReadable) {
  testing::ScratchDirectory directory;
  Connection connection = testing::open_raw(directory.database());
  // Covers three outcomes by id: "broken" fails, "gone" succeeds without an account, and other ids
  // give a text.
  const std::function<Result<std::optional<std::string>>(Connection&, std::string_view)> reader =
      [](Connection&, std::string_view id) -> Result<std::optional<std::string>> {
    if (id == "broken") return fail("sqlite-busy");
    if (id == "gone") return std::optional<std::string>{};
    return std::optional<std::string>{"account " + std::string(id)};
  };
  const std::vector<std::string> fine{"a", "b"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, fine, reader).value(),
            (std::vector<std::string>{"account a", "account b"}));
  // "gone" comes before "broken", so the reported error is the one for a listed account that does
  // not exist.
  const std::vector<std::string> gone{"a", "gone", "broken"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, gone, reader).error().code,
            "account-storage-failed");
  // With the order reversed, the reader's own error comes first and is passed on with its code
  // unchanged.
  const std::vector<std::string> broken{"broken", "gone"};
  EXPECT_EQ(read_listed_vault_accounts<std::string>(connection, broken, reader).error().code,
            "sqlite-busy");
}

TEST(SourceFingerprints, PairsWithTheFirstCapturedEntryOfTheSameId) {
  // Three kinds of id: text, absent and a number. The second source also has no
  // definitionFingerprint, which must come out as null.
  const auto sources = json::parse(R"([
      {"source": {"id": "s1", "name": "One"}, "definitionFingerprint": "d1"},
      {"source": {"name": "no id"}},
      {"source": {"id": 5}, "definitionFingerprint": "d5"}])")
                           .as_array();
  // "s1" occurs twice to show that the first entry wins. The entry without a sourceId is the
  // partner of the source without an id, and the number 5 matches the number 5.
  const auto captured = json::parse(R"([
      {"sourceId": "s1", "fingerprint": "first"},
      {"sourceId": "s1", "fingerprint": "second"},
      {"fingerprint": "null-id"},
      {"sourceId": 5, "fingerprint": "five"}])")
                            .as_array();
  auto paired = pair_source_fingerprints(sources, captured);
  ASSERT_TRUE(paired.has_value()) << paired.error().code;
  EXPECT_EQ(json_value_to_text(json::value(*paired)),
            R"([{"capturedFingerprint":"first","definitionFingerprint":"d1",)"
            R"("source":{"id":"s1","name":"One"}},)"
            R"({"capturedFingerprint":"null-id","definitionFingerprint":null,)"
            R"("source":{"name":"no id"}},)"
            R"({"capturedFingerprint":"five","definitionFingerprint":"d5","source":{"id":5}}])");

  // "s2" has no captured entry, and a single unmatched source makes the whole call fail instead of
  // being left out.
  const auto unmatched = json::parse(R"([{"source": {"id": "s2"}}])").as_array();
  EXPECT_EQ(pair_source_fingerprints(unmatched, captured).error().code,
            "scan-resume-commit-invalid");
  // "5" the text is not 5 the number.
  const auto text_id = json::parse(R"([{"source": {"id": "5"}}])").as_array();
  EXPECT_EQ(pair_source_fingerprints(text_id, captured).error().code, "scan-resume-commit-invalid");
}

}  // namespace
}  // namespace zorvex::database
