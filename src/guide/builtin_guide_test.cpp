// The embedded feed catalog and its lookups, the pack suggestions, the reviewed alias documents,
// the crosswalk snapshot, the guide clock and the official schedules' helpers.
#include "guide/builtin_guide.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/hex.h"
#include "common/settings.h"
#include "common/sha256.h"

namespace zorvex::guide {
namespace {

using Ids = std::vector<std::string>;

// `text` gzip-compressed, and the digest of the compressed bytes.
std::pair<std::vector<std::uint8_t>, std::string> packed(const std::string& text) {
  // Value-initialised so that zlib finds null allocator pointers and falls back to its own;
  // deflateInit2 reads them.
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is asked after the init because it depends on the chosen settings. Its upper
  // bound leaves room for the whole output, so a single Z_FINISH call can reach Z_STREAM_END
  // without a loop.
  std::vector<std::uint8_t> out(deflateBound(&stream, text.size()) + 64);
  // The input pointer is not const in zlib's plain interface, though deflate only reads through
  // it; hence the const_cast.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cut to the bytes really written, since the digest below covers the whole vector and spare
  // zeros would change it.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return {out, lower_hex(sha256(std::string_view(reinterpret_cast<const char*>(out.data()), out.size())))};
}

// Pairs the bytes with their own matching digest, so a refusal in the tests below comes from
// inflating or from the catalog's rules, not from the digest check.
std::optional<FeedCatalog> load(const std::string& text) {
  const auto [bytes, digest] = packed(text);
  return load_feed_catalog(bytes, digest);
}

const std::string kFeeds = std::string(settings::kGuideMirrorBase);

TEST(FeedCatalog, TheEmbeddedCatalogLoadsAndIsChecked) {
  // ASSERT rather than EXPECT, because the next lines dereference the pointer.
  ASSERT_NE(embedded_catalog(), nullptr);
  // A feed is named without its file extension, and its channel key joins identity and label with
  // an at sign. The second map is keyed by the bare identity and gives just the label.
  EXPECT_EQ(embedded_catalog()->feeds.at("Binge/epg").at("Arena.au@SD"), "15451");
  EXPECT_EQ(embedded_catalog()->main_feed_of.at("DDish4K.mn"), "4K");
  EXPECT_EQ(load_feed_catalog(embedded_feed_catalog(), std::string(64, '0')).has_value(), false);  // digest

  // The first document shows that an unknown member is ignored and that mainFeeds lists identities
  // under a label, the reverse of main_feed_of. That reversal is why an identity listed under both
  // SD and HD is refused: it can have one main feed only.
  const struct {
    std::string document;
    bool loads;
  } cases[] = {
      {R"({"schemaVersion":1,"feeds":{"A/b_1":{"x@SD":"1"}},"mainFeeds":{"SD":["x"]},"other":0})", true},
      {R"({"schemaVersion":2,"feeds":{},"mainFeeds":{}})", false},
      {R"({"schemaVersion":1,"feeds":{"A//b":{}},"mainFeeds":{}})", false},     // empty segment
      {R"({"schemaVersion":1,"feeds":{"A-b":{}},"mainFeeds":{}})", false},      // not a segment character
      {R"({"schemaVersion":1,"feeds":{"A":{"x":"1"}},"mainFeeds":{}})", false}, // key without an at sign
      {R"({"schemaVersion":1,"feeds":{},"mainFeeds":{"SD":["x"],"HD":["x"]}})", false},  // listed twice
      {R"({"schemaVersion":1,"feeds":{},"mainFeeds":{"S@D":["x"]}})", false},
      {R"({"schemaVersion":1,"feeds":{}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.document).has_value(), c.loads) << c.document;
  // One byte over 8 MiB inflated is refused; the limit itself loads.
  const std::string head = R"({"schemaVersion":1,"feeds":{},"mainFeeds":{},"pad":")";
  // The 2 stands for the closing quote and brace, so head, padding and ending add up to exactly
  // 8,388,608 bytes. Subtracting 1 instead gives 8,388,609. The padding sits in an ignored member,
  // so size is the sole difference between the two documents.
  const std::string at_limit = head + std::string(8'388'608 - head.size() - 2, 'x') + "\"}";
  EXPECT_TRUE(load(at_limit).has_value());
  EXPECT_FALSE(load(head + std::string(8'388'608 - head.size() - 1, 'x') + "\"}").has_value());
}

TEST(FeedCatalog, FindsTheIdsAProviderIdGoesBy) {
  const FeedCatalog* catalog = embedded_catalog();
  // Results are compared as ordered lists. With the Binge feed, "Arena.au" is looked up as
  // "Arena.au@SD", giving 15451 first and then that key. Asking for "Arena.au@SD" gives 15451 and
  // the bare identity instead, since the id asked for is left out. The two PlutoTV rows show one
  // provider id resolving to a different channel id in each feed.
  const struct {
    std::optional<std::string> location;
    std::string provider;
    Ids found;
  } cases[] = {
      // A bare identity whose main feed is SD: the feed's id, then the keyed form.
      {kFeeds + "Binge/epg.xml.gz", "Arena.au", {"15451", "Arena.au@SD"}},
      {kFeeds + "Binge/epg.xml", "Arena.au", {"15451", "Arena.au@SD"}},
      {std::string(settings::kGuideMirrorRawBase) + "Binge/epg.xml.gz", "Arena.au@SD", {"15451", "Arena.au"}},
      {kFeeds + "Binge/epg.xml.gz?x=1", "Arena.au", {"Arena.au@SD"}},  // a query string matches no feed
      {kFeeds + "Binge/epg.XML.GZ", "Arena.au", {"Arena.au@SD"}},
      {std::nullopt, "Arena.au@HD", {}},  // the label is not its main feed
      // 48Hours.us's main feed is US: its SD key is another channel, found by the feed's id only.
      {kFeeds + "PlutoTV/us.xml.gz", "48Hours.us@SD", {"6176f39e709f160007ec61c3"}},
      {std::string(settings::kGuideMirrorRawBase) + "PlutoTV/gb.xml.gz", "48Hours.us@SD", {"5f1ac1f1b66f4f0007f5ac8b"}},
      {std::nullopt, "48Hours.us", {"48Hours.us@US"}},
      {std::nullopt, "unknown", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_catalog_feed(catalog, c.location, c.provider), c.found) << c.provider;
  }
  // The same provider id has an answer in the table above even without a location, so the empty
  // list here is due to the null catalog.
  EXPECT_TRUE(find_catalog_feed(nullptr, kFeeds + "PlutoTV/us.xml.gz", "48Hours.us").empty());
}

TEST(PackSuggestions, CountedOncePerProviderIdOrderedAndCut) {
  FeedCatalog catalog;
  // Twenty feeds, F/a to F/t, carry one channel each; F/top carries two, which makes 21 candidates
  // for 16 places.
  for (int i = 0; i < 20; ++i) catalog.feeds["F/" + std::string(1, static_cast<char>('a' + i))]["x@SD"] = "1";
  catalog.feeds["F/top"] = {{"x@SD", "1"}, {"y@SD", "2"}};
  catalog.main_feed_of = {{"x", "SD"}, {"y", "SD"}};
  // "x" is given twice but counts once, and it matches the key "x@SD" through its main feed. F/top
  // therefore scores 2 (x and y) and each lettered feed scores 1.
  const auto suggestions = pack_suggestions(&catalog, {"x", "x", "y@SD"}, {});
  ASSERT_EQ(suggestions.size(), 16u);
  // The escape bytes are the UTF-8 middle dot. The space after them matters: a hex escape would
  // otherwise swallow the F as another digit.
  EXPECT_EQ(suggestions[0], (GuidePackSuggestion{"Publisher guide \xc2\xb7 F/top",
                                                 std::string(settings::kGuideMirrorRawBase) + "F/top.xml.gz", 2}));
  EXPECT_EQ(suggestions[1].name, "Publisher guide \xc2\xb7 F/a");
  // F/top takes the first place and the 15 letters a to o fill the rest; F/p to F/t tie on count
  // but lose by name.
  EXPECT_EQ(suggestions[15].name, "Publisher guide \xc2\xb7 F/o");
  EXPECT_EQ(suggestions[1].channels, 1);
  const GuidePackSuggestion comet{"Official COMET", "https://comet.example", 1};
  const GuidePackSuggestion kids{"Official KIDS", "https://kids.example", 1};
  // Each official row is put at the front in turn, so the last one given ends up first. A null
  // catalog still lets these rows through.
  const auto with_official = pack_suggestions(nullptr, {"x"}, {comet, kids});
  EXPECT_EQ(with_official, (std::vector<GuidePackSuggestion>{kids, comet}));
  EXPECT_EQ(record::write_text(comet), R"({"name":"Official COMET","location":"https://comet.example","channels":1})");
}

class AliasDocument : public ::testing::Test {
 protected:
  // A document that passes the version, source and provenance checks, so a test varies just the
  // pairs or alters one field of the result.
  ReviewedAliases document(std::vector<AliasPair> pairs) const {
    return {1, std::string(settings::kAliasGuideAddress), std::string(settings::kCrosswalkProvenanceAddress),
            std::string(settings::kCrosswalkProvenanceSha256), std::move(pairs)};
  }
  // Reduces the outcome to one comparable string. It reads the fixture's targets and existing ids
  // at call time, so a test can change those members between calls.
  std::string code(const ReviewedAliases& doc, std::string_view location = settings::kAliasGuideAddress) const {
    auto resolved = encode_guide_alias_document(doc, location, targets_, existing_, never_);
    return resolved ? "ok" : resolved.error().code;
  }
  // A reviewed pair. Changing the channel alone keeps the authority check satisfied and steers the
  // outcome to the target lookup.
  static AliasPair golf(std::string channel = "golf") {
    return {"s", std::move(channel), "PGATour.us@SD", "5de94dacb394a300099fa22a"};
  }
  // The third target has the same provider id as the first but is already mapped, which isolates
  // the mapped flag as the reason for refusal.
  std::vector<AliasTarget> targets_ = {{"s", "golf", "PGATour.us@SD", false},
                                       {"s", "poker", "WorldPokerTour.us@US", false},
                                       {"s", "mapped", "PGATour.us@SD", true}};
  std::set<std::string, std::less<>> existing_ = {"5de94dacb394a300099fa22a", "5616f9c0ada51f8004c4b091"};
  std::atomic<bool> never_{false};
};

TEST_F(AliasDocument, ResolvesReviewedPairsInAnyOrder) {
  const AliasPair poker{"s", "poker", "WorldPokerTour.us@US", "5616f9c0ada51f8004c4b091"};
  // The pairs are given in the opposite order to the targets, so the lookup cannot depend on
  // position.
  auto resolved = encode_guide_alias_document(document({poker, golf()}), settings::kAliasGuideAddress, targets_,
                                              existing_, never_);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().code;
  EXPECT_EQ(resolved->at({"s", "golf"}), "5de94dacb394a300099fa22a");
  EXPECT_EQ(resolved->size(), 2u);
}

TEST_F(AliasDocument, Refusals) {
  auto wrong_version = document({golf()});
  wrong_version.schema_version = 2;
  auto other_provenance = document({golf()});
  other_provenance.provenance_sha256 = std::string(64, '0');
  // Copied before the golf id is erased further down, so assigning it back later both restores
  // that id and adds the conflict: a provider id that is itself a guide channel id.
  auto conflicting = existing_;
  conflicting.insert("PGATour.us@SD");
  // These 1,025 equal pairs would also be duplicates; the expected code shows that the count is
  // checked first.
  std::vector<AliasPair> too_many(1025, golf());
  // Several rows break one rule while meeting the others. The unreviewed pair joins two ids that
  // are each reviewed, but not with one another; the poker row uses a reviewed pair whose provider
  // id is not that target's own.
  const struct {
    const char* what;
    ReviewedAliases doc;
    std::string_view location;
    const char* code;
  } cases[] = {
      {"no pair", document({}), "", "guide-alias-limit-or-schema"},  // before the source is looked at
      {"version 2", wrong_version, "", "guide-alias-limit-or-schema"},
      {"1,025 pairs", document(too_many), settings::kAliasGuideAddress, "guide-alias-limit-or-schema"},
      {"another source", document({golf()}), settings::kDefaultGuideSourceAddress, "guide-alias-source-refused"},
      {"another provenance", other_provenance, settings::kAliasGuideAddress, "guide-alias-source-refused"},
      {"a blank text", document({{"s", " ", "PGATour.us@SD", "5de94dacb394a300099fa22a"}}),
       settings::kAliasGuideAddress, "guide-alias-invalid"},
      {"an unreviewed pair", document({{"s", "golf", "PGATour.us@SD", "5616f9c0ada51f8004c4b091"}}),
       settings::kAliasGuideAddress, "guide-alias-authority-refused"},
      {"no such target", document({golf("nothing")}), settings::kAliasGuideAddress, "guide-alias-target-unavailable"},
      {"a mapped target", document({golf("mapped")}), settings::kAliasGuideAddress, "guide-alias-target-unavailable"},
      {"another provider id", document({{"s", "poker", "PGATour.us@SD", "5de94dacb394a300099fa22a"}}),
       settings::kAliasGuideAddress, "guide-alias-target-unavailable"},
      {"twice the same channel", document({golf(), golf()}), settings::kAliasGuideAddress, "guide-alias-duplicate"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.doc, c.location), c.code) << c.what;
  existing_.erase("5de94dacb394a300099fa22a");
  EXPECT_EQ(code(document({golf()})), "guide-alias-channel-unavailable");
  existing_ = conflicting;
  EXPECT_EQ(code(document({golf()})), "guide-alias-identity-conflict");
  // Two targets now share one source and channel, so the name is ambiguous. The conflicting ids
  // are still in place, which shows that the target is checked before the identity conflict.
  targets_.push_back(targets_.front());
  EXPECT_EQ(code(document({golf()})), "guide-alias-target-unavailable");
  // The doubled target and the conflicting ids remain, yet cancellation is what gets reported.
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(encode_guide_alias_document(document({golf()}), settings::kAliasGuideAddress, targets_, existing_,
                                        cancelled).error().code,
            "guide-cancelled");
}

TEST(Crosswalk, SnapshotTakesTheCacheWithoutWaiting) {
  // Holds only while nothing has been stored in this process, as the cache is shared by all tests
  // in it.
  EXPECT_EQ(reviewed_crosswalk_snapshot().outcome, ReviewedCrosswalkOutcome{});
  EXPECT_EQ(record::write_text(ReviewedCrosswalkOutcome{}),
            R"({"status":"not-requested","code":null,"canonicalIdentities":0,"ambiguousIdentities":0,"cacheHit":false})");
  auto table = std::make_shared<const CrosswalkIdentities>(CrosswalkIdentities{{"p1", "g.one"}});
  store_reviewed_crosswalk(table, 1, 2);
  const auto snapshot = reviewed_crosswalk_snapshot();
  // The counts are those handed to the store call, not derived from the table: it has one entry,
  // while 2 ambiguous identities are reported.
  EXPECT_EQ(snapshot.outcome, (ReviewedCrosswalkOutcome{"available", std::nullopt, 1, 2, true}));
  EXPECT_EQ(crosswalk_canonical_id(*snapshot.identities, "p1"), "g.one");
  EXPECT_EQ(crosswalk_canonical_id(*snapshot.identities, "p2"), std::nullopt);
  // Puts a null table back so that the entry stored here does not reach other tests in the
  // process.
  store_reviewed_crosswalk(nullptr, 0, 0);
}

TEST(GuideClock, AndTheOfficialSchedulesHelpers) {
  const auto now = guide_now_ms();
  ASSERT_TRUE(now.has_value());
  // A clock answering in seconds would be a thousand times too small to pass.
  EXPECT_GT(*now, 1'700'000'000'000);

  std::smatch match;
  // Named rather than temporary because the match results point into this string.
  const std::string line = "8:30 PM Eastern Pacific 7:30 PM CT 6:30 PM MT";
  ASSERT_TRUE(std::regex_match(line, match, comet_clock_pattern()));
  EXPECT_EQ(match[1].str(), "8:30 PM");
  EXPECT_FALSE(std::regex_match(std::string("13 PM Eastern Pacific 7 PM CT 6 PM MT"), comet_clock_pattern()));

  using namespace std::chrono;
  // The range is half open: offsets 0 and 1 give two days, here across the end of a year.
  const auto days = schedule_days(year(2026) / December / 31, 0, 2, "comet-invalid-clock");
  ASSERT_TRUE(days.has_value());
  EXPECT_EQ(*days, (std::vector<year_month_day>{year(2026) / December / 31, year(2027) / January / 1}));
  // The first offset is 2^31, one past the largest allowed. The range spans a single day, so its
  // length is not the cause, and the caller's own code comes back.
  EXPECT_EQ(schedule_days(year(2026) / 1 / 1, 2'147'483'648, 2'147'483'649, "pbs-invalid-clock").error().code,
            "pbs-invalid-clock");
  // Selections follow one another without a separator, and each index appears in both the alias
  // and its date variable. An empty range gives an empty string.
  EXPECT_EQ(pbs_day_selections(0, 2, "id"),
            "day0:tvSchedulesFeeds(station_callsign:$station,date:$d0){id}"
            "day1:tvSchedulesFeeds(station_callsign:$station,date:$d1){id}");
  EXPECT_EQ(pbs_day_selections(3, 3, "id"), "");
}

}  // namespace
}  // namespace zorvex::guide
