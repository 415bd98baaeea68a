/*
 * Tests three text and pairing steps of a scan commit: splitting keyword lines, writing dates, and
 * pairing each source with the fingerprint captured for it. The first two run tables of literal
 * inputs through the functions; the third parses small JSON arrays and compares the written
 * result, so key order and nulls are checked too.
 */
#include "scan/scan_commits.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "scan/resume_commit.h"
#include "database/test_support.h"

namespace zorvex::scan {
namespace {

using zorvex::json::json_value_to_text;
namespace bj = boost::json;

// Drains the view until nullopt. `text` is a by-value view, so consuming it leaves the caller's
// string as it was.
std::vector<std::string> keyword_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (auto line = next_keyword_line(text)) lines.emplace_back(*line);
  return lines;
}

// The length limit applies after trimming: 128 letters between spaces pass although the raw line
// is longer, while 129 bare letters are skipped. A skipped line does not end the walk, as the "ok"
// after each control case shows.
TEST(KeywordLines, SkipsUnfitLinesAndTrims) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> lines;
  };
  const std::string k128(128, 'k');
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
  // Year 9 checks the zero padding to four digits ("0009"), and 9999 is the last year that fits
  // them.
  const std::vector<year_month_day> dates{2026y / March / 5, year{9} / January / 31,
                                          year{9999} / December / 31};
  EXPECT_EQ(format_schedule_dates(dates),
            (std::vector<std::string>{"2026-03-05", "0009-01-31", "9999-12-31"}));
}

TEST(SourceFingerprints, PairsWithTheFirstCapturedEntryOfTheSameId) {
  const auto sources = bj::parse(R"([
      {"source": {"id": "s1", "name": "One"}, "definitionFingerprint": "d1"},
      {"source": {"name": "no id"}},
      {"source": {"id": 5}, "definitionFingerprint": "d5"}])")
                           .as_array();
  // The two "s1" entries show that the earlier one wins. The entry with no sourceId is there for
  // the source with no id, and the number 5 must meet the number 5.
  const auto captured = bj::parse(R"([
      {"sourceId": "s1", "fingerprint": "first"},
      {"sourceId": "s1", "fingerprint": "second"},
      {"fingerprint": "null-id"},
      {"sourceId": 5, "fingerprint": "five"}])")
                            .as_array();
  auto paired = pair_source_fingerprints(sources, captured);
  ASSERT_TRUE(paired.has_value()) << paired.error().code;
  // A source without a definitionFingerprint still gets the key, with null as its value.
  EXPECT_EQ(json_value_to_text(bj::value(*paired)),
            R"([{"capturedFingerprint":"first","definitionFingerprint":"d1",)"
            R"("source":{"id":"s1","name":"One"}},)"
            R"({"capturedFingerprint":"null-id","definitionFingerprint":null,)"
            R"("source":{"name":"no id"}},)"
            R"({"capturedFingerprint":"five","definitionFingerprint":"d5","source":{"id":5}}])");

  // One source without a captured entry refuses the whole pairing instead of being left out of it.
  const auto unmatched = bj::parse(R"([{"source": {"id": "s2"}}])").as_array();
  EXPECT_EQ(pair_source_fingerprints(unmatched, captured).error().code,
            "scan-resume-commit-invalid");
  // "5" the text is not 5 the number.
  const auto text_id = bj::parse(R"([{"source": {"id": "5"}}])").as_array();
  EXPECT_EQ(pair_source_fingerprints(text_id, captured).error().code, "scan-resume-commit-invalid");
}

}  // namespace
}  // namespace zorvex::scan
