/*
 * Exercises the path from a guides list text to the finished channel document: JSON read into
 * rows, rows matched against identities, one listing chosen per identity and written as XML. The
 * inputs are literals or generated here, so no case needs a network. Export cases mostly build
 * rows with `listing`, run them through `exported`, and compare either the totals or the channel
 * lines that `body` cuts out of the document. Limits come from the header's constants, but the
 * document size case relies on counts worked out by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guide/grabber_channels.h"

namespace zorvex::guide {
namespace {

// Channel and feed are plain strings here, so a row lacking either has to be written as a GuideRow
// directly. The braces fill GuideRow by position: swapping two string members there would still
// compile and mix up the values.
GuideRow listing(std::string channel, std::string feed, std::string site, std::string site_id,
                 std::optional<std::string> name = std::nullopt, std::optional<std::string> lang = std::nullopt) {
  return {std::move(channel), std::move(feed), std::move(site), std::move(site_id), std::move(name), std::move(lang)};
}

// Flattens a result into one comparable string: an absent optional becomes "-", each row ends in
// ";", an empty list gives "" and a refusal gives "error " and its code.
std::string parse_outcome(std::string_view text) {
  auto rows = parse_grabber_guides(text);
  if (!rows) return "error " + rows.error().code;
  std::string out;
  for (const auto& row : *rows) {
    out += row.channel.value_or("-") + "|" + row.feed.value_or("-") + "|" + row.site + "|" + row.site_id + "|" +
           row.site_name.value_or("-") + "|" + row.lang.value_or("-") + ";";
  }
  return out;
}

TEST(GrabberGuides, ReadsRowsAndRefusesTheList) {
  // A row may also be an array, read by position as channel, feed, site, site_id, site_name, lang;
  // all six places are needed, so the five-element one is refused. An object needs site and
  // site_id as strings and may not repeat a key. Skipped members must still be valid JSON, as
  // `tru` shows.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"channel":"A.us","feed":"SD","site":"s.com","site_id":"1","site_name":"A","lang":"en"}])",
       "A.us|SD|s.com|1|A|en;"},
      // Optional members null or missing read alike; other members are skipped, not refused.
      {R"([{"site":"s.com","site_id":"1","lang":null,"channel":null},{"site":"t","site_id":"2","extra":{"x":[1]}}])",
       "-|-|s.com|1|-|-;-|-|t|2|-|-;"},
      {R"([["A.us","HD","s.com","9",null,"fr"]])", "A.us|HD|s.com|9|-|fr;"},
      {"[]", ""},
      {R"([{"channel":"A.us","site":"s.com"}])", "error guide-grabber-invalid"},
      {R"([{"site":"s.com","site_id":1}])", "error guide-grabber-invalid"},
      {R"([{"site":"s.com","site_id":"1","site":"t"}])", "error guide-grabber-invalid"},
      {R"([["A.us","HD","s.com","9",null]])", "error guide-grabber-invalid"},
      {R"({"site":"s.com","site_id":"1"})", "error guide-grabber-invalid"},
      {R"([{"site":"s.com","site_id":"1"}] x)", "error guide-grabber-invalid"},
      {R"([{"site":"s.com","site_id":"1","extra":tru}])", "error guide-grabber-invalid"},
      {"", "error guide-grabber-invalid"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_outcome(text), expected) << text;
}

TEST(GrabberGuides, SizeAndRowLimits) {
  // Exactly at the byte limit, padded with white space after the array, is read.
  std::string exact = R"([{"site":"s","site_id":"1"}])";
  // The 28 bytes of JSON are filled up to the limit with blanks, so size alone decides the
  // outcome.
  exact.append(kGuidesListByteLimit - exact.size(), ' ');
  ASSERT_TRUE(parse_grabber_guides(exact).has_value());
  EXPECT_EQ(parse_grabber_guides(exact + " ").error().code, "guide-grabber-limit");

  const std::string row = R"({"site":"s","site_id":"1"})";
  std::string list = "[" + row;
  // Starts at 1 because the list already holds a row. The full list is about 13.5 million bytes,
  // far below the byte limit, so only the row count can refuse it.
  for (std::size_t i = 1; i < kGuidesListRowLimit; ++i) list += "," + row;
  EXPECT_EQ(parse_grabber_guides(list + "]").value().size(), kGuidesListRowLimit);
  EXPECT_EQ(parse_grabber_guides(list + "," + row + "]").error().code, "guide-grabber-limit");
}

TEST(GrabberXml, EscapesMarkupAndDropsControls) {
  EXPECT_EQ(escape_grabber_xml(R"(a"b&c'd<e>f)"), "a&quot;b&amp;c&apos;d&lt;e&gt;f");
  // C2 85 is one control character (U+0085) and goes as a whole; dropping single bytes would leave
  // a stray C2. C2 A0, the no-break space, lies just past the control range and stays.
  EXPECT_EQ(escape_grabber_xml("x\ty\x7Fz\xC2\x85w\xC2\xA0"), "xyzw\xC2\xA0");
}

GrabberChannelList exported(const std::vector<GuideRow>& rows, const std::vector<std::string>& identities,
                            const FeedCatalog* catalog = nullptr) {
  auto list = export_grabber_channels(rows, identities, {.feed_catalog = catalog, .source = "https://list.test/g.json"});
  // The message is built only on failure, so error() is not read from a successful result. A
  // failed export then yields an empty list and the test goes on.
  EXPECT_TRUE(list.has_value()) << list.error().code;
  return list.value_or(GrabberChannelList{});
}

std::string body(const GrabberChannelList& list) {
  const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n";
  const std::string footer = "</channels>\n";
  EXPECT_TRUE(list.xml.starts_with(header) && list.xml.ends_with(footer)) << list.xml;
  // Without this guard the unsigned subtraction below would wrap on a document shorter than its
  // frame.
  if (list.xml.size() < header.size() + footer.size()) return list.xml;
  return list.xml.substr(header.size(), list.xml.size() - header.size() - footer.size());
}

TEST(GrabberExport, NothingMatchedGivesTheBareDocument) {
  // "B.us@SD" has no row. "A.us" names no feed, and without a catalog none can be found for it,
  // although an A.us listing exists.
  const auto list = exported({listing("A.us", "SD", "s.com", "1")}, {"B.us@SD", "A.us"});
  EXPECT_EQ(list.xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n</channels>\n");
  EXPECT_EQ(list.xml.size(), 50u + 12u);
  EXPECT_EQ(list.channels, 0u);
  EXPECT_EQ(list.unmatched, 2u);
  EXPECT_TRUE(list.sites.empty());
  EXPECT_EQ(list.source, "https://list.test/g.json");
}

TEST(GrabberExport, MatchesKeyedIdentitiesAndBareOnesThroughTheMainFeed) {
  FeedCatalog catalog;
  // Bare.us resolves to HD and so takes "b", not the SD row. Nofeed.us resolves to SD, but its
  // only row has no feed, so it stays unmatched.
  catalog.main_feed_of = {{"Bare.us", "HD"}, {"Nofeed.us", "SD"}};
  std::vector<GuideRow> rows = {
      listing("Keyed.us", "SD", "a.com", "k", "Keyed"),
      listing("Bare.us", "HD", "a.com", "b", "Bare"),
      listing("Bare.us", "SD", "a.com", "wrong-feed"),
      // Rows without a feed are never used.
      GuideRow{"Nofeed.us", std::nullopt, "a.com", "n"},
      GuideRow{std::nullopt, "SD", "a.com", "m"},
  };
  const std::vector<std::string> ids = {"Keyed.us@SD", "Bare.us", "Nofeed.us", "Keyed.us@SD"};
  const auto with = exported(rows, ids, &catalog);
  // Lines come in identity order, not in the order asked for, and xmltv_id keeps the identity as
  // given: the bare one gains no "@HD".
  EXPECT_EQ(body(with),
            "  <channel site=\"a.com\" lang=\"en\" xmltv_id=\"Bare.us\" site_id=\"b\">Bare</channel>\n"
            "  <channel site=\"a.com\" lang=\"en\" xmltv_id=\"Keyed.us@SD\" site_id=\"k\">Keyed</channel>\n");
  EXPECT_EQ(with.channels, 2u);
  EXPECT_EQ(with.unmatched, 1u);  // the repeated identity is not counted again
  EXPECT_EQ(with.sites, (std::vector<GrabberSite>{{"a.com", 2}}));

  const FeedCatalog empty;
  // The cast gives both list elements one type, which the deduction of the braced list needs. A
  // missing catalog and one without main feeds must act alike.
  for (const FeedCatalog* none : {static_cast<const FeedCatalog*>(nullptr), &empty}) {
    const auto without = exported(rows, ids, none);
    EXPECT_EQ(without.channels, 1u);
    EXPECT_EQ(without.unmatched, 2u);
  }
}

TEST(GrabberExport, PrefersTheSiteCoveringMostChannelsThenTheSmallerNames) {
  // One.us goes to wide.com, which also serves Two.us, although small.com sorts first; of its two
  // listings there, a1 beats z1. Three.us is a tie between sites with one channel each, so a.com
  // wins by name. Four.us has two rows equal in site and site_id, and the later one supplies the
  // name.
  const std::vector<GuideRow> rows = {
      listing("One.us", "SD", "small.com", "1"),   listing("One.us", "SD", "wide.com", "z1"),
      listing("One.us", "SD", "wide.com", "a1"),   listing("Two.us", "SD", "wide.com", "2"),
      listing("Three.us", "SD", "b.com", "3"),     listing("Three.us", "SD", "a.com", "3"),
      listing("Four.us", "SD", "c.com", "4", "Four-c"), listing("Four.us", "SD", "c.com", "4", "Four-last"),
  };
  const auto list = exported(rows, {"Two.us@SD", "One.us@SD", "Three.us@SD", "Four.us@SD"});
  EXPECT_EQ(body(list),
            "  <channel site=\"c.com\" lang=\"en\" xmltv_id=\"Four.us@SD\" site_id=\"4\">Four-last</channel>\n"
            "  <channel site=\"wide.com\" lang=\"en\" xmltv_id=\"One.us@SD\" site_id=\"a1\">One.us@SD</channel>\n"
            "  <channel site=\"a.com\" lang=\"en\" xmltv_id=\"Three.us@SD\" site_id=\"3\">Three.us@SD</channel>\n"
            "  <channel site=\"wide.com\" lang=\"en\" xmltv_id=\"Two.us@SD\" site_id=\"2\">Two.us@SD</channel>\n");
  // Sites are ordered by channels used, largest first, then by name; small.com and b.com won
  // nothing and are left out.
  EXPECT_EQ(list.sites, (std::vector<GrabberSite>{{"wide.com", 2}, {"a.com", 1}, {"c.com", 1}}));
}

TEST(GrabberExport, SkipsUnusableRows) {
  const std::string long_channel(257, 'c');
  // Each row breaks one rule, and each identity asked for has only such rows: eight rows, six
  // identities, hence six unmatched.
  const std::vector<GuideRow> rows = {
      listing("Ex.us", "SD", std::string(kGrabberExcludedSite), "0"),
      listing(long_channel, "SD", "a.com", "1"),
      listing("Feed.us", std::string(65, 'f'), "a.com", "1"),
      listing("Site.us", "SD", std::string(129, 's'), "1"),
      listing("Id.us", "SD", "a.com", std::string(513, 'i')),
      listing("Id.us", "SD", "a.com", ""),
      listing("Ctl.us", "SD", "a\x01.com", "1"),
      listing("Ctl.us", "SD", "a.com", "1\xC2\x9F"),
  };
  const auto list = exported(rows, {"Ex.us@SD", long_channel + "@SD", "Feed.us@" + std::string(65, 'f'),
                                    "Site.us@SD", "Id.us@SD", "Ctl.us@SD"});
  EXPECT_EQ(list.channels, 0u);
  EXPECT_EQ(list.unmatched, 6u);

  // At the bounds they are used.
  const std::string channel(256, 'c');
  const std::string feed(64, 'f');
  const auto bounds = exported({listing(channel, feed, std::string(128, 's'), std::string(512, 'i'))},
                               {channel + "@" + feed});
  EXPECT_EQ(bounds.channels, 1u);
}

TEST(GrabberExport, LanguageAndNameFallBack) {
  // Letters and hyphens up to 16 characters pass unchanged; an underscore, a digit, a 17th
  // character or an empty text gives "en".
  const std::pair<std::optional<std::string>, std::string> languages[] = {
      {"pt-BR", "pt-BR"}, {"pt_BR", "en"}, {"", "en"}, {std::string(17, 'a'), "en"},
      {std::string(16, 'a'), std::string(16, 'a')}, {std::nullopt, "en"}, {"fr1", "en"}};
  for (const auto& [lang, expected] : languages) {
    const auto list = exported({listing("A.us", "SD", "a.com", "1", "A", lang)}, {"A.us@SD"});
    EXPECT_NE(list.xml.find("lang=\"" + expected + "\""), std::string::npos) << lang.value_or("(none)");
  }
  // An unusable name is replaced whole by the identity, not repaired: the tab is not just dropped.
  // The surrounding > and < pin the entire element text.
  const std::pair<std::optional<std::string>, std::string> names[] = {
      {"Tab\there", ">A.us@SD<"}, {std::string(257, 'n'), ">A.us@SD<"}, {"", ">A.us@SD<"},
      {std::string(256, 'n'), ">" + std::string(256, 'n') + "<"}, {"R&D <TV>", ">R&amp;D &lt;TV&gt;<"}};
  for (const auto& [name, expected] : names) {
    const auto list = exported({listing("A.us", "SD", "a.com", "1", name)}, {"A.us@SD"});
    EXPECT_NE(list.xml.find(expected), std::string::npos) << list.xml;
  }
}

TEST(GrabberExport, EscapesIdentityAttributesAndDropsTheirControls) {
  const auto list = exported({listing("Q\"&'.us", "SD", "a.com", "<1>")}, {"Q\"&'.us@SD"});
  EXPECT_EQ(body(list), "  <channel site=\"a.com\" lang=\"en\" xmltv_id=\"Q&quot;&amp;&apos;.us@SD\" "
                        "site_id=\"&lt;1&gt;\">Q&quot;&amp;&apos;.us@SD</channel>\n");
}

TEST(GrabberExport, Limits) {
  const std::vector<GuideRow> too_many_rows(kGuidesListRowLimit + 1, listing("A.us", "SD", "a.com", "1"));
  EXPECT_EQ(export_grabber_channels(too_many_rows, {}, {}).error().code, "guide-grabber-limit");
  std::vector<std::string> ids;
  // The `<=` makes one identity too many; the pop_back below leaves exactly the limit.
  for (std::size_t i = 0; i <= kGrabberIdentityLimit; ++i) ids.push_back("C" + std::to_string(i) + "@SD");
  EXPECT_EQ(export_grabber_channels({}, ids, {}).error().code, "guide-grabber-limit");
  ids.pop_back();
  EXPECT_EQ(export_grabber_channels({}, ids, {}).value().unmatched, kGrabberIdentityLimit);

  // 100,000 channels with long names pass 8 MiB.
  std::vector<GuideRow> rows;
  // Cutting three characters removes "@SD", so "C7@SD" gives channel "C7". A line with a
  // five-digit number takes 178 bytes: 100,000 make about 17.8 million, past the limit, while the
  // 40,000 kept below make about 7.1 million and fit.
  for (const auto& id : ids) rows.push_back(listing(id.substr(0, id.size() - 3), "SD", "a.com", "1", std::string(100, 'n')));
  EXPECT_EQ(export_grabber_channels(rows, ids, {}).error().code, "guide-grabber-limit");
  rows.resize(40000);
  EXPECT_EQ(export_grabber_channels(rows, ids, {}).value().channels, 40000u);
}

}  // namespace
}  // namespace zorvex::guide
