// The account XMLTV reader over small files written by each test: what a programme keeps or
// loses, the window edges, the structural refusals, gzip, the content limit and the replay dates.
#include "accounts/account_xmltv_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "database/test_support.h"
#include "discovery/gzip_test_support.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;

// 2024-03-01 00:00 UTC; the window runs from six hours before to eight days after.
constexpr std::int64_t kFetch = 1'709'251'200'000;
// With the fetch at midnight on 1 March, the edges fall on 29 February 18:00 and 9 March 00:00
// UTC, the very stamps the window rows of the first table use: the first edge is inside the
// window, the last one outside.
constexpr std::int64_t kWindowStart = kFetch - kAccountGuideWindowBeforeMs;
constexpr std::int64_t kWindowEnd = kFetch + kAccountGuideWindowAfterMs;
const std::unordered_set<std::string> kIds = {"one.tv", "two.tv"};

// Folds success and failure into one string, so a table can list `<ok>` beside the error codes.
// What was read is checked apart.
std::string code_of(const auto& result) { return result ? "<ok>" : result.error().code; }

// Each test gets its own fixture and with it its own scratch directory. The helpers stack:
// `programmes` puts a root element around its text, `parse` writes that to the default file, and
// `parse_file` runs the two reader steps.
class AccountXmltv : public ::testing::Test {
 protected:
  // Binary mode keeps bytes such as NUL and CR LF as given. The stream is a temporary, closed at
  // the end of its statement, so the file is complete before the path is returned. A second call
  // with the same name replaces the content.
  fs::path write(std::string_view bytes, std::string name = "guide.xml") {
    const fs::path path = scratch_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Reads, then parses; an error of either step comes out as it is. The default admission admits
  // each time.
  Result<AccountGuide> parse_file(const fs::path& path, std::uint64_t limit = kAccountGuideContentMax,
                                  GuideAdmission admit = [] { return Result<void>{}; }) {
    auto content = read_account_guide_file(path, limit);
    if (!content) return std::unexpected(content.error());
    return parse_account_xmltv(**content, {&kIds, kWindowStart, kWindowEnd, 600'000, std::move(admit)});
  }
  Result<AccountGuide> parse(std::string_view xml) { return parse_file(write(xml)); }
  Result<AccountGuide> programmes(std::string_view inside) {
    return parse(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv>") + std::string(inside) + "</tv>");
  }

  database::testing::ScratchDirectory scratch_;
};

std::string gzip(std::string_view text) { return discovery::testing::gzip_text(text); }

// One programme of one.tv starting at the fetch time, one hour long, with `body` inside.
std::string show(std::string_view body, std::string_view attributes = "") {
  // Neither the extra attributes, which land inside the start tag, nor the body are escaped. Two
  // calls with the same title and description give duplicates, which the reader folds into one.
  return "<programme channel=\"one.tv\" start=\"20240301000000 +0000\" stop=\"20240301010000 +0000\" " +
         std::string(attributes) + ">" + std::string(body) + "</programme>";
}

// Three outcomes are told apart. A sound programme is kept; a broken one of a wanted channel is
// dropped and counted; one of another channel, or outside the window, is dropped without being
// counted.
TEST_F(AccountXmltv, ProgrammesKeptCountedOrDropped) {
  const std::string long_title(16'385, 'x');
  const std::string max_title(16'384, 'x');
  const struct {
    std::string name;
    std::string inside;
    std::size_t kept;
    std::uint64_t skipped;
  } cases[] = {
      {"plain", show("<title>News</title>"), 1, 0},
      {"unknown channel, even malformed", "<programme channel=\"other\"><title/></programme>", 0, 0},
      {"known channel without start", "<programme channel=\"one.tv\" stop=\"20240301010000\"><title>A</title></programme>", 0, 1},
      {"stop equal to start", "<programme channel=\"one.tv\" start=\"20240301000000\" stop=\"20240301000000\"><title>A</title></programme>", 0, 1},
      {"no stop at the window start", "<programme channel=\"one.tv\" start=\"20240229180000\"><title>A</title></programme>", 1, 0},
      {"no stop at the window end", "<programme channel=\"one.tv\" start=\"20240309000000\"><title>A</title></programme>", 0, 0},
      {"stop at the window start", "<programme channel=\"one.tv\" start=\"20240229170000\" stop=\"20240229180000\"><title>A</title></programme>", 0, 0},
      {"blank title", show("<title>   </title>"), 0, 1},
      {"no title element", show("<desc>d</desc>"), 0, 1},
      {"title of 16384 bytes", show("<title>" + max_title + "</title>"), 1, 0},
      {"title of 16385 bytes", show("<title>" + long_title + "</title>"), 0, 1},
      {"second title ignored even when invalid", show("<title>A</title><title> </title>"), 1, 0},
      {"nested element in a title", show("<title>A<b>x</b></title>"), 0, 1},
      {"nested element in an air date", show("<title>A</title><original-air-date>2020<b/>0101</original-air-date>"), 1, 0},
      {"self-closing title ignored", show("<title/><title>A</title>"), 1, 0},
      {"bad category language", show("<title>A</title><category lang=\"e n\">News</category>"), 0, 1},
      {"self-closing programme", "<programme channel=\"one.tv\" start=\"20240301000000\"/>", 0, 1},
      {"channel trimmed", "<programme channel=\" two.tv \" start=\"20240301000000\"><title>A</title></programme>", 1, 0},
      // Characters XML cannot carry cost only the programme whose field holds one.
      {"control character in a title", show("<title>A\x01B</title>"), 0, 1},
      {"NUL in a description", show("<title>A</title><desc>x" + std::string(1, '\0') + "y</desc>"), 0, 1},
      {"U+FFFF in a category", show("<title>A</title><category>\xEF\xBF\xBF</category>"), 0, 1},
      {"control character in an ignored element", show("<title>A</title><credits>\x02</credits>"), 1, 0},
      {"control character between programmes", show("<title>A</title>") + "\x1F" + show("<title>B</title>"), 2, 0},
      {"vertical tab trimmed from a channel", "<programme channel=\"two.tv\x0B\" start=\"20240301000000\"><title>A</title></programme>", 1, 0},
      {"control character in an unknown channel", "<programme channel=\"one.tv\x01\" start=\"20240301000000\"><title>A</title></programme>", 0, 0},
      // A reference to such a character resolves and is judged like the character itself.
      {"reference to U+0001 in a title", show("<title>A&#1;B</title>"), 0, 1},
      {"reference to U+FFFE in a description", show("<title>A</title><desc>&#xFFFE;</desc>"), 0, 1},
      {"reference to NUL in a category", show("<title>A</title><category>&#0;</category>"), 0, 1},
      {"reference to U+0001 in an ignored element", show("<title>A</title><credits>&#1;</credits>"), 1, 0},
      {"reference to U+0001 in a start", "<programme channel=\"one.tv\" start=\"20240301000000&#1;\"><title>A</title></programme>", 0, 1},
      {"reference to U+0001 in a channel", "<programme channel=\"one.tv&#1;\" start=\"20240301000000\"><title>A</title></programme>", 0, 0},
  };
  // The guide has to exist in each row: a bad programme costs itself, not the file.
  for (const auto& c : cases) {
    auto guide = programmes(c.inside);
    ASSERT_TRUE(guide.has_value()) << c.name << ": " << code_of(guide);
    EXPECT_EQ(guide->programs.size(), c.kept) << c.name;
    EXPECT_EQ(guide->skipped, c.skipped) << c.name;
  }
}

TEST_F(AccountXmltv, FieldsAreTrimmedNormalizedAndOrderedWithOrdinals) {
  // Four programmes go in and three come out. The two News entries spell the same description
  // differently, once with CDATA and a character reference, once with escaped brackets, and are
  // equal after decoding and trimming. The two.tv entry is written first but comes last, since the
  // guide is ordered by channel.
  auto guide = programmes(
      "<programme channel=\"two.tv\" start=\"20240301020000 +0100\"><title>Late</title></programme>" +
      show("<title> News &amp; more </title><desc>\r\n Day <![CDATA[<one>]]> &#x41;</desc>"
           "<category lang=\"EN\">Sport</category><category>sport </category><category>Film</category>") +
      show("<title> News &amp; more </title><desc>Day &lt;one&gt; A</desc>") + show("<title>Other</title>"));
  ASSERT_TRUE(guide.has_value()) << code_of(guide);
  ASSERT_EQ(guide->programs.size(), 3u);
  const auto& first = guide->programs[0];
  EXPECT_EQ(first.epg_id, "one.tv");
  EXPECT_EQ(first.title, "News & more");
  EXPECT_EQ(first.description, "Day <one> A");
  // Ordinals number the programmes that share a channel and a start: News gets 0 and Other, below,
  // gets 1.
  EXPECT_EQ(first.ordinal, 0);
  // Ordered by the canonical text, then the language (none first).
  EXPECT_EQ(first.categories, (std::vector<catalog::GuideCategory>{{"Film", std::nullopt}, {"sport", std::nullopt}, {"Sport", "EN"}}));
  EXPECT_EQ(guide->programs[1].title, "Other");
  EXPECT_EQ(guide->programs[1].ordinal, 1);
  EXPECT_EQ(guide->programs[2].epg_id, "two.tv");
  // 02:00 at offset +0100 is 01:00 UTC, one hour or 3,600,000 ms after the fetch time.
  EXPECT_EQ(guide->programs[2].start_ms, kFetch + 3'600'000);
  EXPECT_FALSE(guide->programs[2].stop_ms.has_value());
}

TEST_F(AccountXmltv, DuplicatesCollapseAndMergeTheirReplayDates) {
  // The three agree in channel, times, title and description, and a difference in category or
  // replay data does not keep them apart. The merged entry has the category of the first, the
  // original date of the second and, of 2 and 3 January, the 2nd as its previous date.
  auto guide = programmes(show("<title>A</title><category>X</category>") +
                          show("<title>A</title><previously-shown start=\"20240102000000 +0000\"/>",
                               "original-air-date=\"20200101\"") +
                          show("<title>A</title><previously-shown start=\"20240103\"/>"));
  ASSERT_TRUE(guide.has_value()) << code_of(guide);
  ASSERT_EQ(guide->programs.size(), 1u);
  EXPECT_EQ(guide->programs[0].categories.size(), 1u);
  ASSERT_TRUE(guide->programs[0].replay.has_value());
  EXPECT_EQ(guide->programs[0].replay->original_air_date, "2020-01-01");
  EXPECT_EQ(guide->programs[0].replay->previous_air_date, "2024-01-02");
  // A duplicate folded into another is not a fault and does not raise the count.
  EXPECT_EQ(guide->skipped, 0u);

  // `previously-shown` without a date still marks a replay: the record is there with neither date
  // set, which is different from having no record.
  auto rerun = programmes(show("<title>B</title><previously-shown/>"));
  ASSERT_TRUE(rerun.has_value());
  EXPECT_EQ(rerun->programs[0].replay, AccountGuideReplay{});
}

// The programme starts at 2024-03-01 00:00 UTC. A bare date passes up to and including that day,
// while a form with a time has to lie before the start itself, so midnight exactly is refused.
// Offsets matter: 23:30 at -05:00 on 29 February is 04:30 UTC on 1 March, too late; 01:00 at
// +02:00 on 1 March is 23:00 UTC the day before, early enough, and yields its local date.
TEST(AccountReplayDates, AcceptTheirFormsUpToTheProgrammeDate) {
  const struct {
    std::string_view text;
    std::optional<std::string> date;
  } cases[] = {
      {"20240102", "2024-01-02"},
      {" 2024-01-02 ", "2024-01-02"},
      {"20240102000000 +0000", "2024-01-02"},
      {"2024-02-29T23:30:00-05:00", std::nullopt},  // after the start once in UTC
      {"2024-03-01T01:00:00+02:00", "2024-03-01"},  // the date in its own offset
      {"2024-02-29t10:00:00.5Z", "2024-02-29"},
      {"20240301", "2024-03-01"},
      {"20240302", std::nullopt},
      {"18991231", std::nullopt},
      {"19000101", "1900-01-01"},
      {"20240230", std::nullopt},
      {"2024/01/02", std::nullopt},
      {"2024-03-01T00:00:00Z", std::nullopt},
      {"20240301000000 +0000", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_replay_air_date(c.text, kFetch), c.date) << c.text;
}

// Here the fault lies in the document, not in one programme, so no guide comes back. The rows also
// fix which oddities pass: a document type naming `tv`, or a run of NUL bytes inside the root. A
// control character in a tag name or after the root does not.
TEST_F(AccountXmltv, StructuralFaultsRefuseTheWholeFile) {
  const struct {
    std::string xml;
    std::string code;
  } cases[] = {
      {"<tv/>", "<ok>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv/>", "account-guide-encoding-unsupported"},
      {"<?xml version=\"1.0\" encoding=\"utf8\"?><tv/>", "account-guide-encoding-unsupported"},
      {"<?xml version=\"1.1\"?><tv/>", "account-guide-malformed"},
      {"<!DOCTYPE tv SYSTEM \"xmltv.dtd\"><tv/>", "<ok>"},
      {"<!DOCTYPE tv [<!ENTITY a \"b\">]><tv>&a;</tv>", "account-guide-malformed"},
      {"<!DOCTYPE guide><tv/>", "account-guide-malformed"},
      {"<guide/>", "account-guide-malformed"},
      {"<tv>" + show("<title>A&nbsp;B</title>") + "</tv>", "account-guide-malformed"},
      {"<tv><programme></tv>", "account-guide-malformed"},
      {"<tv>", "account-guide-malformed"},
      {"<tv/>text", "account-guide-malformed"},
      {"<tv/><tv/>", "account-guide-malformed"},
      {"<tv>" + std::string(128, '\0') + "</tv>", "<ok>"},
      {"<tv><ti\x01tle/></tv>", "account-guide-malformed"},
      {"<tv/>\x01", "account-guide-malformed"},
      {"<tv>" + [] {
         std::string deep;
         // With the root these make 129 open elements, one more than accepted.
         for (int i = 0; i < 128; ++i) deep += "<a>";
         for (int i = 0; i < 128; ++i) deep += "</a>";
         return deep;
       }() + "</tv>",
       "account-guide-malformed"},
      {"<tv><programme channel=\"one.tv\" channel=\"two.tv\"/></tv>", "account-guide-malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(parse(c.xml)), c.code) << c.xml.substr(0, 80);
  // 127 nested elements inside the root make 128 open ones: accepted.
  std::string deep = "<tv>";
  for (int i = 0; i < 127; ++i) deep += "<a>";
  for (int i = 0; i < 127; ++i) deep += "</a>";
  EXPECT_EQ(code_of(parse(deep + "</tv>")), "<ok>");
}

// The parser reads the content in pieces; a U+FFFF cut between two of them is still refused and a
// U+FFFD cut the same way still kept.
TEST_F(AccountXmltv, NonCharactersAreFoundAcrossTheParsersReads) {
  // `show` closes the programme, so the text is cut before `</programme>`. What remains is an open
  // programme with an open title, and the character can be placed right behind it.
  const std::string open = show("<title>").substr(0, show("<title>").find("</programme>"));
  // Twenty neighbouring offsets cover the cut wherever a piece ends in this range. Were one to end
  // at byte 4,000, a character starting at 3,998 would be split after two bytes and one at 3,999
  // after one. The padding subtracts the 4 bytes of `<tv>` and the length of the opening text.
  for (std::size_t at = 3'990; at < 4'010; ++at) {
    // The character starts `at` bytes into the file.
    const std::string head = "<tv>" + std::string(at - 4 - open.size(), ' ') + open;
    // The two characters differ in the third byte alone, BF against BD, so neither can be judged
    // from a first part that ends before it.
    for (const auto& [character, kept] : {std::pair{"\xEF\xBF\xBF", 0u}, std::pair{"\xEF\xBF\xBD", 1u}}) {
      auto guide = parse(head + character + "</title></programme></tv>");
      ASSERT_TRUE(guide.has_value()) << at << ": " << code_of(guide);
      EXPECT_EQ(guide->programs.size(), kept) << at;
      EXPECT_EQ(guide->skipped, 1u - kept) << at;
      if (kept == 1u) {
        EXPECT_EQ(guide->programs[0].title, "\xEF\xBF\xBD") << at;
      }
    }
  }
}

// The names are numbered from 0 and so distinct, and each has a leading space, so the list can
// follow a tag name or another attribute directly. With the prefix `xmlns:p` the same loop writes
// namespace declarations.
std::string attribute_list(std::size_t count, std::string_view prefix) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += " " + std::string(prefix) + std::to_string(i) + "=\"v\"";
  return out;
}

// Files a provider could send to stall the refresh: each is read to its outcome (the programme
// after the hostile part is kept), and an admission refusal while one is read ends it.
TEST_F(AccountXmltv, HostileFilesEndWithTheirOutcome) {
  const std::string after = show("<title>After</title>");
  const struct {
    std::string name;
    std::string xml;
    std::string code;
    std::size_t kept;
  } cases[] = {
      {"a programme of 200,000 attributes",
       "<tv>" + show("<title>Many</title>", attribute_list(200'000, "a")) + after + "</tv>", "<ok>", 2},
      {"200,000 attributes on the root, one repeated",
       "<tv" + attribute_list(200'000, "a") + " a7=\"again\">" + after + "</tv>", "account-guide-malformed", 0},
      {"50,000 namespace declarations", "<tv" + attribute_list(50'000, "xmlns:p") + ">" + after + "</tv>", "<ok>", 1},
      {"a 24 MiB comment", "<tv><!--" + std::string(24u << 20, 'c') + "-->" + after + "</tv>", "<ok>", 1},
      {"a 24 MiB section in an ignored element",
       "<tv><credits><![CDATA[" + std::string(24u << 20, 'c') + "]]></credits>" + after + "</tv>", "<ok>", 1},
      {"a 24 MiB description", "<tv>" + show("<title>Long</title><desc>" + std::string(24u << 20, 'd') + "</desc>") + after + "</tv>",
       "<ok>", 1},
  };
  // Each row overwrites the same file. The repeated `a7` is already among a0 to a199999, so that
  // tag has a duplicate attribute and the file is refused; the 24 MiB description costs only its
  // own programme.
  for (const auto& c : cases) {
    const fs::path path = write(c.xml);
    auto guide = parse_file(path);
    EXPECT_EQ(code_of(guide), c.code) << c.name;
    if (guide) {
      EXPECT_EQ(guide->programs.size(), c.kept) << c.name;
      // After is written last and stays last, though by title it would come before Many:
      // programmes sharing a channel and start are not ordered by title.
      EXPECT_EQ(guide->programs.back().title, "After") << c.name;
    }
  }
  // One tag of 2,000,000 attributes is polled more than 4,096 times: the admission runs inside it
  // (and once more at the end), and its refusal ends the parse there.
  const fs::path one_tag = write("<tv" + attribute_list(2'000'000, "a") + "></tv>", "one_tag.xml");
  int calls = 0;
  auto admitted = parse_file(one_tag, kAccountGuideContentMax, [&]() -> Result<void> {
    ++calls;
    return {};
  });
  EXPECT_EQ(code_of(admitted), "<ok>");
  EXPECT_GE(calls, 2);
  // The admission's own code comes back unchanged rather than as a reader code.
  auto refused = parse_file(one_tag, kAccountGuideContentMax, [] { return fail("canceled"); });
  EXPECT_EQ(code_of(refused), "canceled");
}

TEST_F(AccountXmltv, GzipGivesTheSameGuideAndTheLimitCountsDecompressedBytes) {
  // The 4,000 spaces compress to almost nothing, so the gzip file is far smaller than its content.
  // That lets the limit checks below tell which size is counted: the full size passes and one byte
  // less is refused.
  const std::string xml = "<tv>" + show("<title>Zipped</title>") + std::string(4000, ' ') + "</tv>";
  auto plain = parse_file(write(xml));
  auto zipped = parse_file(write(gzip(xml), "guide.xml.gz"));
  ASSERT_TRUE(plain.has_value() && zipped.has_value()) << code_of(zipped);
  EXPECT_EQ(plain->programs, zipped->programs);
  EXPECT_EQ(code_of(parse_file(write(gzip(xml), "small.gz"), xml.size())), "<ok>");
  EXPECT_EQ(code_of(parse_file(write(gzip(xml), "over.gz"), xml.size() - 1)), "account-guide-too-large");
  EXPECT_EQ(code_of(parse_file(write(gzip(xml).substr(0, 40), "cut.gz"))), "account-guide-malformed");
  EXPECT_EQ(code_of(parse_file(write("", "empty.xml"))), "account-guide-empty");
  EXPECT_EQ(code_of(parse_file(scratch_.path() / "missing.xml")), "account-guide-read-failed");
}

TEST_F(AccountXmltv, AdmissionRunsBetweenEventsAndAtTheEnd) {
  std::string many = "<tv>";
  for (int i = 0; i < 3000; ++i) many += show("<title>A</title>");
  many += "</tv>";
  const fs::path path = write(many);
  int calls = 0;
  auto refused = parse_file(path, kAccountGuideContentMax, [&]() -> Result<void> {
    ++calls;
    return fail("canceled");
  });
  EXPECT_EQ(code_of(refused), "canceled");
  // After a refusal the reader does not ask again.
  EXPECT_EQ(calls, 1);
  // The second run counts afresh. At one poll in 4,096 events, 12,000 events give two, and the one
  // at the end makes three.
  calls = 0;
  auto admitted = parse_file(path, kAccountGuideContentMax, [&]() -> Result<void> {
    ++calls;
    return {};
  });
  ASSERT_TRUE(admitted.has_value());
  EXPECT_GE(calls, 3);  // 3,000 programmes are more than 12,000 events, and once more at the end
  EXPECT_EQ(admitted->programs.size(), 1u);  // all the same programme
}

TEST_F(AccountXmltv, MoreAcceptedProgrammesThanTheLimitRefuseTheFile) {
  // Distinct titles T0, T1 and T2 keep the three from collapsing, so three are accepted against a
  // cap of 2.
  std::string inside;
  for (int i = 0; i < 3; ++i) inside += show("<title>T" + std::to_string(i) + "</title>");
  auto content = read_account_guide_file(write("<tv>" + inside + "</tv>"), kAccountGuideContentMax);
  ASSERT_TRUE(content.has_value());
  // Called directly because `parse_file` fixes the cap at 600,000. Going over the cap refuses the
  // whole guide, with the same code as too much content, instead of returning the first two.
  auto guide = parse_account_xmltv(**content, {&kIds, kWindowStart, kWindowEnd, 2, [] { return Result<void>{}; }});
  EXPECT_EQ(code_of(guide), "account-guide-too-large");
}

}  // namespace
}  // namespace zorvex::accounts
