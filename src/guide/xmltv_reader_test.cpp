/*
 * Checks parse_xmltv_guide from the outside: documents go in as strings, and the records or the
 * exact sentence of the refusal are compared. Small documents are built by helpers that wrap one
 * another, program_with in with_program in with_channel, so a test writes just the part it is
 * about. Tests that go through parse and error_of share one flag that stays false; the
 * cancellation test calls the reader itself with a flag of its own, and the trimming test calls
 * xmltv::trim_guide_text directly. The last test reads guide files under ZORVEX_SHARED_DATA_DIR,
 * so it needs that data on disk.
 */
#include "guide/xmltv_reader.h"
#include "guide/xmltv_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <algorithm>
#include <cstdio>

namespace zorvex::guide {
namespace {

// Const, so no test can set it: a parse through the helpers below cannot end in the cancellation
// sentence.
const std::atomic<bool> kClear{false};

// The default argument gives the limits a guide job has; a test narrows one with a designated
// initializer, as {.max_channels = 1}, and the others keep their defaults.
std::expected<ParsedGuide, std::string> parse(std::string_view text, GuideParseLimits limits = {}) {
  return parse_xmltv_guide(text, limits, kClear);
}

// A document that parses gives "(parsed)", which equals no sentence of the reader, so an
// unexpected success fails as a plain string mismatch instead of error() being called on a value.
std::string error_of(std::string_view text, GuideParseLimits limits = {}) {
  const auto parsed = parse(text, limits);
  return parsed ? std::string("(parsed)") : parsed.error();
}

// A document with one channel "a" and `body` inside the root after it.
std::string with_channel(std::string_view body) {
  // The channel comes before the body, so a body that declares "a" again is the repeat, and a
  // conflicting one if its names differ. The body is pasted in unescaped: markup in it stays
  // markup.
  return "<tv><channel id=\"a\"><display-name>A</display-name></channel>" + std::string(body) + "</tv>";
}

// `with_channel` holding one programme with these attributes and this content.
std::string with_program(std::string_view attributes, std::string_view content) {
  // channel="a" is always written here, so a case about the channel attribute must write its own
  // tag; a second one would be refused as a repeated attribute. Empty attributes leave just a
  // space before the ">", which is allowed.
  return with_channel("<programme channel=\"a\" " + std::string(attributes) + ">" + std::string(content) +
                      "</programme>");
}

// The start is a valid one, so a refusal comes from the content.
std::string program_with(std::string_view content) {
  return with_program("start=\"20240101000000 +0000\"", content);
}

// Takes ASCII alone: each byte becomes one code unit with a zero byte after it (little-endian) or
// before it, so "<" gives 3C 00 or 00 3C. No byte order mark is written; a test that wants one
// puts it in front.
std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out;
  for (const char c : ascii) {
    // The braced list appends two characters, the zero included; a string literal would end at the
    // zero.
    if (little_endian) out += {c, '\0'};
    else out += {'\0', c};
  }
  return out;
}

TEST(XmltvReader, ReadsChannelsAndProgrammesInTheirOrder) {
  // A programme of "b" stands before its channel, "b" is declared twice, and the programme of "a"
  // comes last, so neither the order nor the number of elements in the text is that of the result.
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
      "<tv generator-info-name=\"x\">\n"
      "<programme channel=\"b\" start=\"20240101010000 +0000\"><title>Late</title></programme>\n"
      "<channel id=\"b\"><display-name> B one </display-name><display-name>B &amp; two</display-name>"
      "<icon src=\"x.png\"/></channel>\n"
      "<channel id=\"a\"><display-name>A</display-name></channel>\n"
      "<channel id=\"b\"><display-name>B one</display-name><display-name>B &amp; two</display-name></channel>\n"
      "<programme channel=\"b\" start=\"20240101000000 +0100\" stop=\"20240101003000 +0100\">"
      "<title lang=\"en\">  Early\n news </title><title>Ignored</title><sub-title>s</sub-title>"
      "<desc>first <![CDATA[<raw>]]> &#x263A;&#65;</desc><desc>second</desc>"
      "<category lang=\"en\">News</category><category>  Drama </category><category lang=\"en\">news</category>"
      "<rating><value>PG</value></rating></programme>\n"
      "<programme channel=\"a\" start=\"20240101000000\"><title>Z</title><desc/></programme>\n"
      "<!-- after --><?pi ignored?>\n"
      "</tv>\n<!-- trailing comment -->\n";
  const auto guide = parse(text);
  ASSERT_TRUE(guide) << guide.error();
  // Three channel elements give two records: " B one " trims to "B one", so the two declarations
  // of "b" have equal names and count as one.
  ASSERT_EQ(guide->channels.size(), 2u);
  EXPECT_EQ(guide->channels[0], (ParsedChannel{"a", {"A"}}));
  EXPECT_EQ(guide->channels[1], (ParsedChannel{"b", {"B one", "B & two"}}));
  ASSERT_EQ(guide->programs.size(), 3u);
  // Last in the document, first in the result, because the channel id is the leading sort key. Its
  // start has no zone and is accepted.
  const auto& a = guide->programs[0];
  EXPECT_EQ(a.channel_id, "a");
  EXPECT_EQ(a.title, "Z");
  // An empty desc element is a description that is present and empty, not an absent one.
  EXPECT_EQ(a.description, std::optional<std::string>(""));
  EXPECT_FALSE(a.stop_ms);
  const auto& early = guide->programs[1];
  // Midnight at +0100 is 23:00 UTC of the day before: 1,704,067,200 s for 2024-01-01 00:00 UTC,
  // less 3,600 s, in milliseconds. The stop is 30 minutes, 1,800,000 ms, later.
  EXPECT_EQ(early.start_ms, 1'704'063'600'000);
  EXPECT_EQ(early.stop_ms, std::optional<std::int64_t>(1'704'065'400'000));
  // Trimming takes the outer white space; the line feed and the space inside stay. The second
  // title does not replace the first.
  EXPECT_EQ(early.title, "Early\n news");
  // Joined from text, a section and two references; the angle brackets in the section are text,
  // not a tag. The literal is split before "A" because the hex escape would otherwise take the A
  // as a further digit.
  EXPECT_EQ(early.description, std::optional<std::string>("first <raw> \xE2\x98\xBA" "A"));
  // "News" and "news" in the same language are one category and the first spelling stays; "Drama"
  // is trimmed, has no language and sorts ahead.
  EXPECT_EQ(early.categories,
            (std::vector<GuideCategory>{{"Drama", std::nullopt}, {"News", std::string("en")}}));
  // The early programme starts two hours before this one in UTC, although it stands later in the
  // text.
  EXPECT_EQ(guide->programs[2].title, "Late");
}

TEST(XmltvReader, SortsProgrammesByEveryKeyAndKeepsDocumentOrderOfEqualOnes) {
  // with_channel has declared "a" already, so the first element here is an identical repeat, which
  // is allowed. All six programmes share channel and start, which leaves the order to stop, title,
  // description and category.
  const std::string text = with_channel(
      "<channel id=\"a\"><display-name>A</display-name></channel>"
      "<programme channel=\"a\" start=\"20240101000000\" stop=\"20240101010000\"><title>T</title></programme>"
      "<programme channel=\"a\" start=\"20240101000000\"><title>T</title><desc>d</desc></programme>"
      "<programme channel=\"a\" start=\"20240101000000\"><title>T</title></programme>"
      "<programme channel=\"a\" start=\"20240101000000\"><title>S</title><category>b</category></programme>"
      "<programme channel=\"a\" start=\"20240101000000\"><title>S</title><category>A</category></programme>"
      "<programme channel=\"a\" start=\"20240101000000\"><title>S</title><category>a</category></programme>");
  const auto guide = parse(text);
  ASSERT_TRUE(guide) << guide.error();
  std::vector<std::string> order;
  for (const auto& p : guide->programs) {
    // The label shows what tells the programmes apart: the title, whether stop and description are
    // present, and the first category as written.
    order.push_back(p.title + (p.stop_ms ? "+stop" : "") + (p.description ? "+desc" : "") +
                    (p.categories.empty() ? "" : "+" + p.categories[0].text));
  }
  // "A" and "a" are one canonical category: equal keys, so their document order stays.
  EXPECT_EQ(order, (std::vector<std::string>{"S+A", "S+a", "S+b", "T", "T+desc", "T+stop"}));
}

// Programmes of many channels, interleaved, some channels in order and some not, ties on every
// key, ids that are prefixes of each other, share their first bytes or are longer than a short id:
// the result is the one stable sort by channel, start, stop, title, description and categories.
TEST(XmltvReader, SortsInterleavedChannelsAsOneStableSortWould) {
  const std::vector<std::string> ids = {"b", "a", "ab", "a b", "channel-long-id-0002.example", "channel-long-id-0001.example",
                                        "c\xC3\xA9", "z"};
  struct Spec {
    std::string channel;
    int start = 0;
    int stop = 0;  // 0: none
    std::string title, desc, category;  // desc "-": none; category "": none
  };
  std::vector<Spec> specs;
  // A fixed seed makes the 600 programmes the same in each run, so a failure can be repeated.
  std::uint32_t seed = 7;
  const auto next = [&](std::uint32_t n) {
    // A linear congruential step whose unsigned overflow wraps by definition. The upper half is
    // used because the low bits of such a generator repeat in short cycles. From seed 7 the first
    // call, for 8 ids, gives 52,332 % 8 = 4, the id ending in 0002.example.
    seed = seed * 1'103'515'245u + 12'345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 600; ++i) {
    const std::size_t channel = next(static_cast<std::uint32_t>(ids.size()));
    // "b" and the first long id get their programmes in order, the others at random.
    const bool ordered = channel == 0 || channel == 5;
    // Ordered channels take minute 10 + i, which rises with i up to 609, so their starts never
    // tie; the others draw from 0 to 5, so ties are common and the later keys and the document
    // order decide.
    Spec spec{ids[channel], ordered ? 10 + i : static_cast<int>(next(6)), 0, "T", "-", ""};
    if (!ordered) {
      // The stop is one or two minutes after the start, never equal to it, because the reader
      // refuses a programme that does not end after its start. It is at least 1, which leaves 0
      // free to mean none.
      if (next(2) == 0) spec.stop = spec.start + 1 + static_cast<int>(next(2));
      spec.title = next(2) == 0 ? "S" : "T";
      // About one draw in three gives a description, and about half of those are empty: an empty
      // one must sort after an absent one and before "d".
      if (next(3) == 0) spec.desc = next(2) == 0 ? "" : "d";
      const std::uint32_t category = next(3);
      // Both spellings are drawn so that programmes with equal keys can still be told apart, which
      // shows whether ties keep their document order.
      spec.category = category == 0 ? "" : category == 1 ? "A" : "a";
    }
    specs.push_back(spec);
  }
  const auto stamp = [](int minute) {
    char text[32];
    // Works for minutes under 1,440, where the hour is still a valid one; the largest here, 609,
    // gives 20240101100900 +0000.
    std::snprintf(text, sizeof text, "20240101%02d%02d00 +0000", minute / 60, minute % 60);
    return std::string(text);
  };
  std::string body;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& spec = specs[i];
    // Half the channels are declared after their first programmes.
    if (i == specs.size() / 2) {
      // The even positions of ids are declared here, after 300 programmes; the odd ones follow the
      // last programme.
      for (std::size_t c = 0; c < ids.size(); c += 2)
        body += "<channel id=\"" + ids[c] + "\"><display-name>" + ids[c] + "</display-name></channel>";
    }
    // Ids and titles go in unescaped, which works because none of them holds an ampersand, a "<"
    // or a quote.
    body += "<programme channel=\"" + spec.channel + "\" start=\"" + stamp(spec.start) + "\"";
    if (spec.stop) body += " stop=\"" + stamp(spec.stop) + "\"";
    body += "><title>" + spec.title + "</title>";
    if (spec.desc != "-") body += "<desc>" + spec.desc + "</desc>";
    if (!spec.category.empty()) body += "<category>" + spec.category + "</category>";
    body += "</programme>";
  }
  // Programmes name these channels long before they are declared, so whether a channel is unknown
  // can be judged only at the end of the document.
  for (std::size_t c = 1; c < ids.size(); c += 2)
    body += "<channel id=\"" + ids[c] + "\"><display-name>" + ids[c] + "</display-name></channel>";
  const auto guide = parse("<tv>" + body + "</tv>");
  ASSERT_TRUE(guide) << guide.error();

  std::vector<std::string> channel_ids;
  for (const auto& channel : guide->channels) channel_ids.push_back(channel.id);
  std::vector<std::string> sorted_ids = ids;
  // std::string compares its bytes as unsigned, so "c" followed by C3 A9 sorts after the ids that
  // begin with "channel", as ascending byte order asks.
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(channel_ids, sorted_ids);

  // specs is in document order, so a stable sort of a copy leaves equal programmes in that order,
  // which the result must match.
  std::vector<Spec> expected = specs;
  std::stable_sort(expected.begin(), expected.end(), [](const Spec& a, const Spec& b) {
    // For stop and description a presence flag comes before the value: false sorts before true, so
    // an absent stop goes ahead of one at minute 1, and an absent description ahead of an empty
    // one.
    const auto key = [](const Spec& s) {
      // Absent stop and description first; "A" and "a" are one canonical category.
      return std::make_tuple(s.channel, s.start, s.stop != 0, s.stop, s.title, s.desc != "-", s.desc,
                             !s.category.empty());
    };
    return key(a) < key(b);
  });
  // ASSERT, not EXPECT, because the loop indexes both lists by the same position.
  ASSERT_EQ(guide->programs.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ParsedProgram& got = guide->programs[i];
    const Spec& want = expected[i];
    SCOPED_TRACE("programme " + std::to_string(i));
    EXPECT_EQ(got.channel_id, want.channel);
    // The base is 2024-01-01 00:00 UTC in milliseconds; minute 5 gives 1,704,067,500,000.
    EXPECT_EQ(got.start_ms, 1'704'067'200'000 + std::int64_t{want.start} * 60'000);
    EXPECT_EQ(got.stop_ms.has_value(), want.stop != 0);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.description.has_value(), want.desc != "-");
    // Equal in every key, "A" and "a" keep their document order.
    EXPECT_EQ(got.categories.empty() ? std::string() : got.categories[0].text, want.category);
  }
}

// The name is printed when a case fails. The sentence is the whole text expected, compared by
// equality, so a reworded message breaks its case.
struct RefusalCase {
  std::string name;
  std::string text;
  std::string sentence;
};

TEST(XmltvReader, RefusesFaultyDocumentsWithTheirSentence) {
  const std::string start = "start=\"20240101000000 +0000\"";
  // The cases also fix which fault wins: a latin-1 letter gets the UTF-8 sentence even with a
  // matching declaration, because the characters are checked before the declaration is read. The
  // case with a zero byte passes its length, 4 + 1 + 5 = 10, since the literal would otherwise end
  // at the zero. Size limits are passed by one byte: 16,385 for an attribute and a title, 513 for
  // a display name, 65,537 for a field.
  const RefusalCase cases[] = {
      {"empty", "", "Guide XML root is missing or incomplete."},
      {"bom only", "\xEF\xBB\xBF", "Guide XML root is missing or incomplete."},
      {"unclosed root", "<tv>", "Guide XML root is missing or incomplete."},
      {"other root", "<guide/>", "Guide requires one XMLTV tv root."},
      {"second root", "<tv/><tv/>", "Guide requires one XMLTV tv root."},
      {"mismatched close", "<tv><x></y></tv>", "Guide XML closing element is invalid."},
      {"close with nothing open", "</tv>", "Guide XML closing element is invalid."},
      {"bare ampersand", with_channel("<x>a & b</x>"), "Guide XML is malformed."},
      {"unquoted attribute", "<tv a=b></tv>", "Guide XML attributes are malformed."},
      {"duplicate attribute", "<tv a=\"1\" a=\"2\"></tv>", "Guide XML attributes are malformed."},
      {"lt in attribute", "<tv a=\"<\"></tv>", "Guide XML attributes are malformed."},
      {"unterminated comment", "<tv><!-- x</tv>", "Guide XML is malformed."},
      {"form feed", "<tv>\f</tv>", "Guide contains invalid XML characters."},
      {"nul", std::string("<tv>\0</tv>", 10), "Guide contains invalid XML characters."},
      {"latin-1 bytes", "<tv><x>caf\xE9</x></tv>", "Guide UTF-8 is invalid or its encoding is unsupported."},
      {"invalid utf-8 wins over an earlier bad character", "<tv>\f\xC0\x80</tv>",
       "Guide UTF-8 is invalid or its encoding is unsupported."},
      {"U+FFFE", "<tv>\xEF\xBF\xBE</tv>", "Guide contains invalid XML characters."},
      {"reference to U+0001", program_with("<title>&#1;</title>"), "Guide entity contains an invalid XML character."},
      {"nbsp in title", program_with("<title>a&nbsp;b</title>"), "Guide entity is unsupported."},
      {"surrogate reference", program_with("<title>&#xD800;</title>"), "Guide entity is unsupported."},
      {"nbsp in attribute", "<tv a=\"&nbsp;\"></tv>", "Guide attribute entity is unsupported."},
      {"U+0001 in attribute", "<tv a=\"&#1;\"></tv>", "Guide attribute exceeds limits or contains invalid characters."},
      {"attribute too long", "<tv a=\"" + std::string(16'385, 'x') + "\"></tv>",
       "Guide attribute exceeds limits or contains invalid characters."},
      {"reference outside root", "&amp;<tv/>", "Guide entity appears outside its root."},
      {"cdata outside root", "<![CDATA[x]]><tv/>", "Guide CDATA appears outside its root."},
      {"text after root", "<tv/>x", "Guide text appears outside its root."},
      {"declaration after root", "<tv/><?xml version=\"1.0\"?>", "Guide XML declaration is misplaced."},
      {"second declaration", "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><tv/>", "Guide XML declaration is misplaced."},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><tv/>", "Guide XML version is invalid."},
      {"version 1.1", "<?xml version=\"1.1\"?><tv/>", "Guide requires XML version 1.0."},
      {"unreadable encoding", "<?xml version=\"1.0\" encoding=\"U TF\"?><tv/>", "Guide encoding declaration is invalid."},
      {"ascii declared latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv/>",
       "Guide encoding is unsupported or disagrees with its bytes."},
      {"latin-1 letters declared latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><tv>\xE9</tv>",
       "Guide UTF-8 is invalid or its encoding is unsupported."},
      {"internal subset", "<!DOCTYPE tv [<!ENTITY x \"y\">]><tv>&x;</tv>",
       "Guide entity declarations and internal DTD subsets are refused."},
      {"doctype of another root", "<!DOCTYPE html><tv/>", "Guide entity declarations and internal DTD subsets are refused."},
      {"second doctype", "<!DOCTYPE tv><!DOCTYPE tv><tv/>", "Guide entity declarations and internal DTD subsets are refused."},
      {"doctype after root", "<tv/><!DOCTYPE tv>", "Guide entity declarations and internal DTD subsets are refused."},
      {"external entity", "<!DOCTYPE tv SYSTEM \"file:///etc/passwd\"><tv>&x;</tv>", "Guide entity is unsupported."},
      {"channel without id", "<tv><channel><display-name>A</display-name></channel></tv>", "Guide channel ID is missing."},
      {"channel id blank", "<tv><channel id=\" \"><display-name>A</display-name></channel></tv>",
       "Guide channel ID is missing."},
      {"channel without name", "<tv><channel id=\"a\"/></tv>", "Guide channel display name is missing."},
      {"empty display name", "<tv><channel id=\"a\"><display-name> </display-name></channel></tv>",
       "Guide display name is empty or too long."},
      {"display name too long", "<tv><channel id=\"a\"><display-name>" + std::string(513, 'n') + "</display-name></channel></tv>",
       "Guide display name is empty or too long."},
      {"conflicting repeat", with_channel("<channel id=\"a\"><display-name>B</display-name></channel>"),
       "Guide repeats a channel ID with conflicting metadata."},
      {"repeat in another order",
       "<tv><channel id=\"a\"><display-name>A</display-name><display-name>B</display-name></channel>"
       "<channel id=\"a\"><display-name>B</display-name><display-name>A</display-name></channel></tv>",
       "Guide repeats a channel ID with conflicting metadata."},
      {"stop equals start", with_program(start + " stop=\"20240101000000 +0000\"", "<title>t</title>"),
       "Guide program end must follow its start."},
      {"empty start", with_program("start=\"\"", "<title>t</title>"), "Guide timestamp is incomplete."},
      {"empty stop", with_program(start + " stop=\"\"", "<title>t</title>"), "Guide timestamp is incomplete."},
      {"named zone", with_program("start=\"20240101000000 UTC\"", "<title>t</title>"),
       "Guide named or malformed timezone is unsupported."},
      {"no start", with_program("", "<title>t</title>"), "Guide program start is missing."},
      {"blank channel", with_channel("<programme channel=\"  \" " + start + "><title>t</title></programme>"),
       "Guide program channel is missing."},
      {"unknown channel", with_channel("<programme channel=\"b\" " + start + "><title>t</title></programme>"),
       "Guide program refers to an unknown channel ID."},
      {"no title", program_with("<desc>d</desc>"), "Guide program title is missing."},
      {"empty title", program_with("<title></title>"), "Guide title is empty or too long."},
      {"empty second title", program_with("<title>t</title><title/>"), "Guide title is empty or too long."},
      {"title too long", program_with("<title>" + std::string(16'385, 't') + "</title>"), "Guide title is empty or too long."},
      {"element in title", program_with("<title>a<b>c</b></title>"), "Guide text fields must contain text, not nested elements."},
      {"field too long", program_with("<desc>" + std::string(65'537, 'd') + "</desc><title>t</title>"),
       "Guide text exceeds its field limit."},
      {"category language too long", program_with("<title>t</title><category lang=\"" + std::string(33, 'l') + "\">c</category>"),
       "Guide category language is invalid."},
  };
  // EXPECT lets the remaining cases run after a failure.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.sentence) << c.name;
}

TEST(XmltvReader, AcceptsWhatTheRulesAllowAtTheirEdges) {
  const std::string start = "start=\"20240101000000 +0000\"";
  std::string nested = with_channel("");
  {
    std::string inner;
    // These elements mean nothing to the reader, yet they count towards the depth.
    for (int i = 0; i < 127; ++i) inner += "<n>";
    for (int i = 0; i < 127; ++i) inner += "</n>";
    nested = with_channel(inner);  // 127 inside the root: 128 open
  }
  // The 12 bytes left free are filled by the section (5), the ampersand and the A (1 each) and
  // abcde (5). The limit runs across all the pieces and counts what a reference resolves to, not
  // its length as written.
  std::string field = std::string(65'536 - 12, 'd');
  const std::string split_field = program_with("<title>t</title><desc>" + field + "<![CDATA[12345]]>&amp;&#65;abcde</desc>");
  // 32 different names, exactly kGuideMaxDisplayNames.
  std::string names = "<tv><channel id=\"a\">";
  for (int i = 0; i < 32; ++i) names += "<display-name>n" + std::to_string(i) + "</display-name>";
  names += "</channel></tv>";
  // Among the cases are two hyphens inside a comment, a space before the ">" of a closing tag, a
  // quote of the other kind inside a value, and an unknown element within a programme.
  const std::string cases[] = {
      nested,
      split_field,
      names,
      program_with("<b>ignored</b><title>t</title>"),
      program_with("<title>t</title><title>second</title>"),
      "<?xml version='1.0' encoding='utf-8' standalone='yes'?><tv/>",
      "\xEF\xBB\xBF<tv/>",
      "<!DOCTYPE tv SYSTEM \"xmltv.dtd\"><tv/>",
      "<tv>\t\r\n <!-- a -- b --> </tv >",
      "<tv a=\"x&#10;y&lt;\" b='\"'/>",
  };
  for (const auto& text : cases) {
    const auto parsed = parse(text);
    EXPECT_TRUE(parsed) << text.substr(0, 120) << ": " << (parsed ? "" : parsed.error());
  }
  // The temporary result lives to the end of the statement, so its programme can be read in place.
  EXPECT_EQ(parse(split_field)->programs[0].description->size(), 65'536u);
  std::string deeper = nested;
  // One more opening tag makes 129 open elements. Its missing closing tag plays no part, because
  // the depth is refused before the end is reached.
  deeper.insert(deeper.find("<n>"), "<n>");
  EXPECT_EQ(error_of(deeper), "Guide XML nesting exceeds its limit.");
  std::string overfull = names;
  // The name added before the closing tag is the 33rd.
  overfull.insert(overfull.find("</channel>"), "<display-name>x</display-name>");
  EXPECT_EQ(error_of(overfull), "Guide channel exceeds its display-name limit.");
  // The same field with one byte more, 65,537.
  EXPECT_EQ(error_of(program_with("<title>t</title><desc>" + field + "<![CDATA[12345]]>&amp;&#65;abcdef</desc>")),
            "Guide text exceeds its field limit.");
}

// Line ends come as single line feeds in text and sections, and as one space in attribute
// values, where a character reference keeps the character it names.
TEST(XmltvReader, ReadsLineEndsAsXmlNormalizesThem) {
  const std::string text =
      "<tv>\r\n<channel id=\"a\r\nb\rc\td&#10;e\"><display-name>A\r\nB\rC</display-name></channel>\r"
      "<programme channel=\"a b c d&#10;e\" start=\"20240101000000\"><title>T<![CDATA[\r\nx\r]]>y</title>"
      "</programme></tv>\r\n";
  const auto guide = parse(text);
  ASSERT_TRUE(guide) << guide.error();
  EXPECT_EQ(guide->channels[0].id, "a b c d\ne");
  EXPECT_EQ(guide->channels[0].names[0], "A\nB\nC");
  // The section's first line end follows the T and its last one stands before the y: a section is
  // normalized like text, and its own edges are not trimmed.
  EXPECT_EQ(guide->programs[0].title, "T\nx\ny");
  // A line end across the end of one piece of a long run of text stays one line feed: this
  // field is exactly at its limit once its two line ends are one byte each.
  const std::string run = "\r\n" + std::string(65'533, 'd') + "\r\ne";
  const auto long_run = parse(program_with("<title>t</title><desc>" + run + "</desc>"));
  ASSERT_TRUE(long_run) << long_run.error();
  // The leading line feed counted towards the limit and is trimmed afterwards, which leaves 65,535
  // bytes.
  EXPECT_EQ(*long_run->programs[0].description, std::string(65'533, 'd') + "\ne");
  EXPECT_EQ(error_of(program_with("<title>t</title><desc>" + run + "f</desc>")), "Guide text exceeds its field limit.");
}

TEST(XmltvReader, ReadsUtf16AndChecksItsDeclaration) {
  // Begins with "<?" because UTF-16 without a byte order mark is recognized by the bytes of these
  // two characters.
  const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><tv><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  for (const bool little : {true, false}) {
    const auto plain = parse(utf16(body, little));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->channels[0].names[0], "A");
    const std::string bom = little ? "\xFF\xFE" : "\xFE\xFF";
    EXPECT_TRUE(parse(bom + utf16(body, little)));
    std::string labelled = body;
    // This label names the byte order the document really has. It is in lower case in one round
    // and in capitals in the other, and both are accepted.
    labelled.replace(labelled.find("UTF-16"), 6, little ? "utf-16le" : "UTF-16BE");
    EXPECT_TRUE(parse(utf16(labelled, little))) << labelled;
    // Now the label of the other byte order, again 8 characters long, so the document and its
    // declaration disagree.
    labelled.replace(labelled.find(little ? "utf-16le" : "UTF-16BE"), 8, little ? "utf-16be" : "UTF-16LE");
    EXPECT_EQ(error_of(utf16(labelled, little)), "Guide encoding is unsupported or disagrees with its bytes.");
    std::string as_utf8 = body;
    // UTF-16 that calls itself UTF-8 is refused too, although its bytes could be decoded.
    as_utf8.replace(as_utf8.find("UTF-16"), 6, "UTF-8");
    EXPECT_EQ(error_of(utf16(as_utf8, little)), "Guide encoding is unsupported or disagrees with its bytes.");
  }
  // A name outside the basic plane as a surrogate pair: U+1F600.
  std::string pair = utf16("<tv><channel id=\"a\"><display-name>", true) + std::string("\x3D\xD8\x00\xDE", 4) +
                     utf16("</display-name></channel></tv>", true);
  // The pair was written low byte first, 3D D8 00 DE, with its length given because of the zero
  // byte. One character comes out, four bytes long in UTF-8.
  const auto emoji = parse("\xFF\xFE" + pair);
  ASSERT_TRUE(emoji) << emoji.error();
  EXPECT_EQ(emoji->channels[0].names[0], "\xF0\x9F\x98\x80");
  // A low surrogate with no high one before it; the next case has a high one followed by a letter.
  EXPECT_EQ(error_of("\xFF\xFE" + utf16("<tv>", true) + std::string("\x00\xDE", 2)),
            "Guide UTF-16 contains an invalid surrogate.");
  EXPECT_EQ(error_of("\xFF\xFE" + utf16("<tv>", true) + std::string("\x3D\xD8", 2) + utf16("x", true)),
            "Guide UTF-16 contains an invalid surrogate.");
  // The single trailing byte is half a code unit.
  EXPECT_EQ(error_of("\xFF\xFE" + utf16("<tv/>", true) + "x"), "Guide UTF-16 is incomplete.");
  // Conversion that grows past the byte limit: three UTF-8 bytes for each two UTF-16 bytes.
  const std::string wide = "\xFF\xFE" + std::string(200, '\0');
  // The input is 202 bytes and fits the limit of 250; its 100 characters need 300 bytes in UTF-8,
  // and the 84th brings the output to 252.
  std::string grown = "\xFF\xFE";
  for (int i = 0; i < 100; ++i) grown += "\xAC\x20";  // U+20AC
  EXPECT_EQ(error_of(grown, {.max_xml_bytes = 250}), "Guide exceeds the expanded XML byte limit.");
}

TEST(XmltvReader, EnforcesTheCallersLimits) {
  // Two elements with one id: the limit counts elements as they start, so the repeat counts
  // although the result has one channel.
  const std::string two_channels = with_channel("<channel id=\"a\"><display-name>A</display-name></channel>");
  // A limit is the highest number allowed, so a document that just reaches it parses.
  EXPECT_TRUE(parse(two_channels, {.max_channels = 2}));
  EXPECT_EQ(error_of(two_channels, {.max_channels = 1}), "Guide exceeds its channel limit.");
  const std::string programme = "<programme channel=\"a\" start=\"20240101000000\"><title>t</title></programme>";
  const std::string two_programmes = with_channel(programme + programme);
  EXPECT_TRUE(parse(two_programmes, {.max_programs = 2}));
  EXPECT_EQ(error_of(two_programmes, {.max_programs = 1}), "Guide exceeds its program limit.");
  EXPECT_TRUE(parse(two_programmes, {.max_xml_bytes = two_programmes.size()}));
  EXPECT_EQ(error_of(two_programmes, {.max_xml_bytes = two_programmes.size() - 1}),
            "Guide exceeds the expanded XML byte limit.");
}

TEST(XmltvReader, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  // Outer white space goes by whole characters, of one to three bytes here, and white space
  // between other characters stays. The controls U+001F and U+001C count as text, as U+200B does.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\xE3\x80\x80 a b\xC2\xA0", "a b"},             // U+3000 and U+00A0 at the ends
      {"\xC2\x85x\xE2\x80\xA8", "x"},                   // U+0085, U+2028
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no white space
      {"\xF0\x9F\x98\x80 \xE6\x97\xA5", "\xF0\x9F\x98\x80 \xE6\x97\xA5"},
      {"\x1Fx\x1C", "\x1Fx\x1C"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(xmltv::trim_guide_text(text), trimmed) << text;
}

// The channels come first, then the programmes channel by channel, so the number of programmes is
// the product of the two arguments.
std::string big_guide(int channels, int programmes_per_channel) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
  for (int c = 0; c < channels; ++c)
    text += "<channel id=\"c" + std::to_string(c) + "\"><display-name>C" + std::to_string(c) + "</display-name></channel>\n";
  for (int c = 0; c < channels; ++c) {
    for (int p = 0; p < programmes_per_channel; ++p) {
      // Days run from 1 to 28 and start again, p = 28 giving day 1, so a long list is out of order
      // and several programmes share a start, told apart by their titles.
      const int day = p % 28 + 1;
      text += "<programme channel=\"c" + std::to_string(c) + "\" start=\"202401" + (day < 10 ? "0" : "") +
              std::to_string(day) + "000000 +0000\"><title>Show " + std::to_string(p) +
              "</title><desc>Words words words</desc></programme>\n";
    }
  }
  return text + "</tv>\n";
}

TEST(XmltvReader, StopsWhenCancelled) {
  // Set before the call: even a document of five bytes is not parsed.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(parse_xmltv_guide("<tv/>", {}, cancel).error(), "Guide parsing was cancelled.");
  // Cancellation wins over a fault later in the text.
  EXPECT_EQ(parse_xmltv_guide("<tv>\f", {}, cancel).error(), "Guide parsing was cancelled.");
  // 200 channels with 500 programmes each make 100,000, to give the flag a chance of being set
  // while the parse runs.
  const std::string text = big_guide(200, 500);
  cancel = false;
  // Shows first that the document itself is accepted, so that a refusal further down has to be the
  // cancellation.
  const auto whole = parse_xmltv_guide(text, {}, cancel);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->programs.size(), 100'000u);
  // The thread holds cancel by reference, so it must be joined before cancel goes out of scope.
  // The delay is no promise: on a fast machine the parse may end first.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  const auto parsed = parse_xmltv_guide(text, {}, cancel);
  setter.join();
  // Either the parse finished before the flag was set, or it answers the cancellation.
  if (parsed) {
    EXPECT_EQ(parsed->programs.size(), 100'000u);
  } else {
    EXPECT_EQ(parsed.error(), "Guide parsing was cancelled.");
  }
}

// Binary mode keeps the bytes as they are, line ends included. A file that cannot be opened gives
// an empty string, which the reader refuses, so the test fails.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string gunzip(const std::filesystem::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  std::string text;
  char buffer[1 << 16];
  // gzread gives 0 at the end of the data and -1 on an error; either ends the loop, so the text is
  // what was read up to there.
  for (int n; (n = gzread(file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  gzclose(file);
  return text;
}

TEST(XmltvReader, ReadsTheSharedGuides) {
  // The macro must expand to a string literal, since it is joined to "/xmltv" at compile time.
  const std::filesystem::path root = ZORVEX_SHARED_DATA_DIR "/xmltv";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto path = entry.path();
    const bool gz = path.extension() == ".gz";
    // Directories and files of other kinds are passed over and are not counted.
    if (!entry.is_regular_file() || (!gz && path.extension() != ".xml")) continue;
    ++files;
    const std::string text = gz ? gunzip(path) : read_file(path);
    const auto guide = parse(text);
    // This one file is expected to be refused: its sentence is checked and the checks for an
    // accepted guide are skipped. It still counts as read.
    if (path.filename() == "guide_ru.xml") {
      // It declares AnimalPlanetRossiya.ru twice, with different display names.
      EXPECT_EQ(guide ? "(parsed)" : guide.error(), "Guide repeats a channel ID with conflicting metadata.");
      continue;
    }
    // ASSERT ends the walk at the first refused guide, before its value is used.
    ASSERT_TRUE(guide) << path << ": " << guide.error();
    EXPECT_FALSE(guide->channels.empty()) << path;
    EXPECT_FALSE(guide->programs.empty()) << path;
  }
  // Without a lower bound an empty directory would pass, as the loop would check nothing.
  EXPECT_GE(files, 4u);
}

}  // namespace
}  // namespace zorvex::guide
