// The packed candidate tuples and the category table of an activation's checkpoint.
#include "sources/activation_candidates.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "common/json/writer.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/packed_checkpoint.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;

std::string code_of(const Result<bj::value>& result) { return result ? "ok" : result.error().code; }

// A valid baseline channel with one URL. An empty provider leaves the member out instead of
// storing an empty string, which is what makes slot 2 come out as [].
bj::object news(const std::string& provider = "p1") {
  bj::object c{{"sourceId", "src-1"}, {"name", "News"}, {"category", "Info"}, {"urls", bj::array{"https://n/1"}}};
  if (!provider.empty()) c["providerId"] = provider;
  return c;
}

TEST(ActivationCandidates, PlainChannelFillsEverySlot) {
  const std::string key = activation_candidate_key("src-1", "e-0");
  // The key has 64 characters, unlike the 43-character hashes in slots 7 and 8, so a mix-up of the
  // two digest forms would show.
  EXPECT_EQ(key.size(), 64u);
  // The two indices differ so that a swap of slots 1 and 4 would fail the checks below.
  auto built = build_activation_candidate(news(), key, 2, 5);
  ASSERT_TRUE(built) << built.error().code;
  const auto& tuple = built->as_array();
  ASSERT_EQ(tuple.size(), 9u);
  EXPECT_EQ(tuple[0], bj::value(key));
  EXPECT_EQ(tuple[1].to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(tuple[2], (bj::array{"p1"}));
  EXPECT_EQ(tuple[3], bj::value("News"));
  EXPECT_EQ(tuple[4].to_number<std::uint64_t>(), 5u);
  EXPECT_EQ(tuple[5], bj::array());
  EXPECT_EQ(tuple[6], bj::array());
  EXPECT_EQ(tuple[7].as_string().size(), 43u);
  ASSERT_EQ(tuple[8].as_array().size(), 1u);
  EXPECT_EQ(tuple[8].as_array()[0], bj::value(json_digest_base64url(bj::value("https://n/1"))));
  EXPECT_EQ(tuple[8].as_array()[0].as_string().size(), 43u);

  auto without_provider = build_activation_candidate(news(""), key, 0, 0);
  ASSERT_TRUE(without_provider);
  EXPECT_EQ(without_provider->as_array()[2], bj::array());
  EXPECT_NE(without_provider->as_array()[7], tuple[7]) << "the identity hash covers the provider";
}

TEST(ActivationCandidates, DecodesBackToTheChannelItWasBuiltFrom) {
  bj::object channel = news();
  channel["geography"] = bj::object{{"country", "DE"}};
  channel["geographyProvenance"] =
      bj::array{bj::object{{"field", "country"}, {"value", "DE"}, {"kind", "m3u"}, {"scope", "country-group"}}};
  auto built = build_activation_candidate(channel, activation_candidate_key("src-1", "e-0"), 0, 0);
  ASSERT_TRUE(built) << built.error().code;
  // The outer brackets mark geography as present; inside, country holds one value while region and
  // state are empty. In the provenance below, 0, 1 and 2 are the positions of country, m3u and
  // country-group, and [] is the absent provider. Parsed numbers are signed and built ones
  // unsigned, which Boost.JSON compares by value.
  EXPECT_EQ(built->as_array()[5], bj::parse(R"([[["DE"],[],[]]])"));
  EXPECT_EQ(built->as_array()[6], bj::parse(R"([[[0,"DE",[],1,2]]])"));
  // The scan pipeline's own decoder reads the tuple back; its identity hash must be the digest of
  // the channel the tuple stands for.
  const bj::value document = bj::object{
      {"categoryTable", bj::array{"Info"}},
      {"review", bj::object{{"sessionRevision", "job"}, {"sources", bj::array{bj::object{{"sourceId", "src-1"}}}}}}};
  // The tuple was built with source index 0 and category index 0, so the document supplies a
  // one-element list for each to point into. The sourceId and category texts have to come from
  // there, as the tuple holds neither.
  auto decoded = scan::decode_packed_candidate(document, *built);
  ASSERT_TRUE(decoded) << decoded.error().code;
  const bj::value& decoded_channel = decoded->as_object().at("channel");
  // The URLs cannot be compared here, since the tuple keeps only their hashes.
  for (const char* key : {"name", "category", "providerId", "sourceId", "geography"}) {
    EXPECT_EQ(decoded_channel.as_object().at(key), channel.at(key)) << key;
  }
}

TEST(ActivationCandidates, RefusesMalformedChannels) {
  // Each channel made here differs from the valid baseline in one member, so a refusal can only
  // come from that member.
  const auto with = [](const char* key, bj::value value) {
    bj::object c = news();
    c[key] = std::move(value);
    return c;
  };
  bj::array seventeen;
  for (int i = 0; i < 17; ++i) seventeen.emplace_back("https://n/" + std::to_string(i));
  // The first sixteen of the same URLs, so the two rows together pin the limit as inclusive.
  bj::array sixteen(seventeen.begin(), seventeen.end() - 1);
  const auto provenance = [](const char* field, const char* kind, const char* scope) {
    return bj::array{bj::object{{"field", field}, {"value", "x"}, {"kind", kind}, {"scope", scope}}};
  };
  bj::object no_urls = news();
  no_urls.erase("urls");
  const struct {
    const char* label;
    bj::object channel;
    const char* code;
  } cases[] = {
      {"17 urls", with("urls", seventeen), "source-activation-invalid"},
      {"16 urls", with("urls", sixteen), "ok"},
      {"empty urls", with("urls", bj::array()), "source-activation-invalid"},
      {"urls missing", no_urls, "source-activation-invalid"},
      {"urls not an array", with("urls", "https://n/1"), "source-activation-invalid"},
      {"field city", with("geographyProvenance", provenance("city", "m3u", "channel-origin")),
       "source-activation-invalid"},
      {"scope global", with("geographyProvenance", provenance("state", "m3u", "global")), "source-activation-invalid"},
      {"kind manual", with("geographyProvenance", provenance("region", "manual", "user-reviewed")),
       "source-activation-invalid"},
      {"provenance not an array", with("geographyProvenance", bj::object{}), "source-activation-invalid"},
      {"every valid provenance", with("geographyProvenance", provenance("state", "user", "user-reviewed")), "ok"},
  };
  // The key "k" and the zero indices go into the tuple unchecked, so they cannot affect the
  // outcome.
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(build_activation_candidate(c.channel, "k", 0, 0)), c.code) << c.label;
  }
}

TEST(ActivationCandidates, CategoryTableFollowsFirstUseAfterSorting) {
  CategoryTable table;
  EXPECT_EQ(table.intern("A"), 0u);
  EXPECT_EQ(table.intern("B"), 1u);
  EXPECT_EQ(table.intern("A"), 0u);
  // Selected as A, B, A; sorted as B, A, A.
  std::vector<bj::value> sorted{bj::array{"k1", 0, bj::array(), "n", 1}, bj::array{"k0", 0, bj::array(), "n", 0},
                                  bj::array{"k2", 0, bj::array(), "n", 0}};
  // The first candidate's old index 1 gives B the new index 0; the second's old 0 gives A the new
  // index 1, which the third reuses.
  auto compacted = compact_category_table(sorted, table.texts());
  ASSERT_TRUE(compacted) << compacted.error().code;
  EXPECT_EQ(*compacted, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(sorted[0].as_array()[4].to_number<int>(), 0);
  EXPECT_EQ(sorted[1].as_array()[4].to_number<int>(), 1);
  EXPECT_EQ(sorted[2].as_array()[4].to_number<int>(), 1);

  // These rows run against the table [A, B]. The first leaves B unused; the second points at 2,
  // one past the last index; the third has four slots, so slot 4 is absent; the last holds a
  // signed number below zero.
  const struct {
    const char* label;
    std::vector<bj::value> candidates;
  } broken[] = {
      {"unused category", {bj::array{"k", 0, bj::array(), "n", 0}}},
      {"index past the table", {bj::array{"k", 0, bj::array(), "n", 0}, bj::array{"k", 0, bj::array(), "n", 2}}},
      {"short tuple", {bj::array{"k", 0, bj::array(), "n"}}},
      {"negative index", {bj::array{"k", 0, bj::array(), "n", -1}}},
  };
  // Copies each row, because the rows are const and the function takes its candidates by mutable
  // reference.
  for (auto c : broken) {
    auto result = compact_category_table(c.candidates, table.texts());
    ASSERT_FALSE(result) << c.label;
    EXPECT_EQ(result.error().code, "source-activation-invalid") << c.label;
  }
}

}  // namespace
}  // namespace zorvex::sources
