// Fingerprints byte for byte against hand-written texts, the reference check's in-order URL
// choice, and the review candidate shape rule.
#include "scan/checkpoint_fingerprint.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"
#include "scan/checkpoint_test_support.h"

namespace zorvex::scan {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Hashes the raw text without going through a JSON writer, so the expected texts below spell out
// every quote, comma and escape, and a change in serialization shows up as a different digest.
std::string digest_of(std::string_view text) { return lower_hex(sha256(text)); }

// Starts with three of the seven members absent and sets them one at a time. The digest must stay
// the same until allowHttp is the boolean true.
TEST(CheckpointFingerprint, SourceFingerprintText) {
  object source{{"id", "s"}, {"name", "N"}, {"kind", "url"}, {"location", "https://x/"}};
  const std::string expected = digest_of(R"(["s","N","url","https://x/",false,null,null])");
  EXPECT_EQ(source_fingerprint(source), expected);
  // An absent flag and an explicit false both fill the fifth position with false.
  source["allowHttp"] = false;
  EXPECT_EQ(source_fingerprint(source), expected);
  source["allowHttp"] = "true";  // only the boolean true counts
  EXPECT_EQ(source_fingerprint(source), expected);
  // An explicit null hashes like the absent member it replaces, since both write null in the sixth
  // position.
  source["contentKind"] = nullptr;
  EXPECT_EQ(source_fingerprint(source), expected);
  source["allowHttp"] = true;
  EXPECT_EQ(source_fingerprint(source), digest_of(R"(["s","N","url","https://x/",true,null,null])"));
}

// The hashed text is the JSON string rather than the bare address, so the writer's escaping
// choices are part of the hash.
TEST(CheckpointFingerprint, UrlHashCoversTheQuotesAndEscapes) {
  EXPECT_EQ(url_hash("https://a/b"), digest_of("\"https://a/b\""));
  EXPECT_EQ(url_hash("a\"b\n"), digest_of(R"("a\"b\n")"));
  // The hex escape in the C++ literal ends at the slash, giving two bytes. The control byte must
  // be written as a six-character lower-case escape and the slash must stay unescaped.
  EXPECT_EQ(url_hash("\x01/"), digest_of(R"("\u0001/")"));
}

// The fixture has no providerId, so its position reads null, while the empty category stays an
// empty string. A null geography still fills its position with an array of three nulls.
TEST(CheckpointFingerprint, ChannelAndReviewArrays) {
  const object channel{{"sourceId", "s"}, {"name", "N"}, {"category", ""},
                       {"geography", nullptr}, {"urls", array{"ignored"}}};
  // The channel's own urls member says "ignored" and must not reach the digest; the list passed as
  // the second argument takes that position.
  EXPECT_EQ(candidate_digest(channel, array{"u"}),
            digest_of(R"(["s",null,"N","",["u"],[null,null,null],null])"));
  // The review has no counts and its entries are nearly empty, so the expected text shows nested
  // arrays keeping their full length, with null in each unfilled position.
  const object review{{"sessionRevision", "r"},
                      {"query", "q"},
                      {"status", "completed"},
                      {"sources", array{object{{"sourceId", "s"}}}},
                      {"candidates", array{object{{"key", "k"}, {"channel", channel}}}}};
  // The candidate entry's channel array always carries an empty URL list.
  EXPECT_EQ(*review_fingerprint(review),
            digest_of(R"(["r","q","completed",[["s",null,null,null,null,null]],[null,null,null,null],)"
                      R"([["k",null,null,null,["s",null,"N","",[],[null,null,null],null],null,null]]])"));
  // One entry above the limit of 100. The parentheses matter: they build 101 copies of an empty
  // object, where braces would build a two-element array.
  object too_many = review;
  too_many["sources"] = array(101, object{});
  EXPECT_FALSE(review_fingerprint(too_many));
  EXPECT_EQ(channel_identity_text(channel), R"(["s",null,"N",""])");
}

TEST(CheckpointFingerprint, ReferenceChoosesUrlsInOrderWithoutGoingBack) {
  const object channel{{"sourceId", "s"}, {"name", "N"}, {"category", "C"}};
  const array urls{"https://a/1", "https://a/2", "https://a/3", "https://a/4"};
  object catalog_channel = channel;
  catalog_channel["urls"] = urls;
  // Builds the hashes and the digest from the same list, so the two agree with each other whatever
  // order is passed in.
  const auto candidate = [&](const array& chosen_order) {
    array hashes;
    for (const auto& url : chosen_order) hashes.emplace_back(url_hash(url.as_string()));
    return object{{"channel", channel},
                  {"reference", object{{"candidateDigest", candidate_digest(channel, chosen_order)},
                                       {"urlHashes", std::move(hashes)}}}};
  };
  EXPECT_TRUE(*candidate_reference_matches(candidate(array{urls[1], urls[3]}), catalog_channel));
  // The hash of the fourth address uses up the whole list, leaving nothing after it for the
  // second. The digest was made for this same order, so the order of the search alone gives false.
  EXPECT_FALSE(*candidate_reference_matches(candidate(array{urls[3], urls[1]}), catalog_channel));
  // The address is still found by its hash here, so the digest is what decides the result.
  object wrong_digest = candidate(array{urls[0]});
  wrong_digest["reference"].as_object()["candidateDigest"] = std::string(64, '0');
  EXPECT_FALSE(*candidate_reference_matches(wrong_digest, catalog_channel));
  // The catalog channel still lists the hashed address; its differing name is enough for false.
  object renamed = catalog_channel;
  renamed["name"] = "Other";
  EXPECT_FALSE(*candidate_reference_matches(candidate(array{urls[0]}), renamed));
  object seventeen = candidate(array{urls[0]});
  seventeen["reference"].as_object()["urlHashes"] = array(17, value(url_hash("https://a/1")));
  // Without the dereference this tests the Result itself: malformed input must be an error,
  // whereas the disagreements above are a successful result holding false.
  EXPECT_FALSE(candidate_reference_matches(seventeen, catalog_channel));
  EXPECT_FALSE(check_candidate_record(seventeen));
  object no_urls = catalog_channel;
  no_urls.erase("urls");
  EXPECT_FALSE(candidate_reference_matches(candidate(array{urls[0]}), no_urls));
}

// Each case starts from a fresh candidate with u1 and u3, changes one member and compares it with
// the fixed b, so a result can be traced to that one change.
TEST(CheckpointFingerprint, ChannelComparison) {
  const object b{{"sourceId", "s"}, {"name", "N"}, {"category", "C"},
                 {"geography", object{{"country", "US"}, {"state", "US-CA"}}},
                 {"urls", array{"u1", "u2", "u3"}}};
  const auto with = [&](const std::function<void(object&)>& change) {
    object a{{"sourceId", "s"}, {"name", "N"}, {"category", "C"}, {"urls", array{"u1", "u3"}}};
    change(a);
    return candidate_channel_matches(a, b);
  };
  EXPECT_TRUE(with([](object&) {}));
  // A candidate may know less about geography than the catalog: an absent, empty or country-only
  // object fits US and US-CA, but a contradicting country does not.
  EXPECT_TRUE(with([](object& a) { a["geography"] = object{}; }));
  EXPECT_TRUE(with([](object& a) { a["geography"] = object{{"country", "US"}}; }));
  EXPECT_FALSE(with([](object& a) { a["geography"] = object{{"country", "CA"}}; }));
  EXPECT_FALSE(with([](object& a) { a["urls"] = array{"u3", "u1"}; }));
  // An empty list is trivially in order, so a candidate without addresses still matches.
  EXPECT_TRUE(with([](object& a) { a["urls"] = array{}; }));
  EXPECT_FALSE(with([](object& a) { a["providerId"] = "p"; }));
  // Provenance must be equal, not merely compatible: an empty array differs from b's absent
  // member.
  EXPECT_FALSE(with([](object& a) { a["geographyProvenance"] = array{}; }));
  EXPECT_FALSE(with([](object& a) { a["category"] = 1; }));
}

TEST(CheckpointFingerprint, CandidateShapeRule) {
  // The change edits the channel and reference in place, and ok says whether the edited record
  // must still be accepted.
  struct Case {
    std::string name;
    std::function<void(object& channel, object& reference)> change;
    bool ok;
  };
  const auto provenance = [](std::string field, value v) {
    return object{{"field", field}, {"value", v}, {"sourceId", "src-1"}, {"kind", "m3u"}, {"scope", "country-group"}};
  };
  // The first case changes nothing and guards the fixture: if it failed, the refusals below it
  // would prove nothing about their own change.
  const std::vector<Case> cases = {
      {"as built", [](object&, object&) {}, true},
      {"state US-CA", [](object& c, object&) { c["geography"] = object{{"country", "US"}, {"state", "US-CA"}}; }, true},
      {"state US-ca", [](object& c, object&) { c["geography"] = object{{"country", "US"}, {"state", "US-ca"}}; }, false},
      {"state CA-US", [](object& c, object&) { c["geography"] = object{{"country", "US"}, {"state", "CA-US"}}; }, false},
      {"state US-", [](object& c, object&) { c["geography"] = object{{"country", "US"}, {"state", "US-"}}; }, false},
      {"state without country", [](object& c, object&) { c["geography"] = object{{"state", "US-CA"}}; }, false},
      {"country lower case", [](object& c, object&) { c["geography"] = object{{"country", "us"}}; }, false},
      {"region with space", [](object& c, object&) { c["geography"] = object{{"country", "US"}, {"region", "A B"}}; }, false},
      {"provenance for country",
       [&](object& c, object&) { c["geographyProvenance"] = array{provenance("country", "US")}; }, true},
      {"provenance twice for country",
       [&](object& c, object&) {
         // Both entries are fine alone, as the previous case shows, so the refusal comes from
         // naming the same field twice.
         c["geographyProvenance"] = array{provenance("country", "US"), provenance("country", "US")};
       },
       false},
      {"provenance value differs",
       [&](object& c, object&) { c["geographyProvenance"] = array{provenance("country", "CA")}; }, false},
      {"channel with id", [](object& c, object&) { c["id"] = "x"; }, false},
      {"blank category allowed", [](object& c, object&) { c["category"] = " "; }, true},
      {"blank name", [](object& c, object&) { c["name"] = " "; }, false},
      {"hash repeated",
       [](object&, object& r) { r["urlHashes"].as_array().push_back(r["urlHashes"].as_array()[0]); }, false},
      {"no hashes", [](object&, object& r) { r["urlHashes"] = array{}; }, false},
      {"digest in upper case", [](object&, object& r) { r["candidateDigest"] = std::string(64, 'A'); }, false},
  };
  testing::Sample sample = testing::packed_sample();
  // The packed candidate is expanded first because the shape rule reads full channel and reference
  // objects, which the changes also edit.
  const value expanded = *decode_packed_candidate(sample.document, sample.candidates()[0]);
  for (const auto& c : cases) {
    // A new copy for each case keeps one case's edit from leaking into the next.
    value candidate = expanded;
    c.change(candidate.as_object()["channel"].as_object(), candidate.as_object()["reference"].as_object());
    EXPECT_EQ(check_candidate_record(candidate).has_value(), c.ok) << c.name;
  }
}

}  // namespace
}  // namespace zorvex::scan
