// The health merge as the catalog apply runs it: which observation survives for a key, which
// stored ones are forgotten when their target changed, which incoming ones refuse the change,
// and the canonical text that revisions are judged by.
#include "catalog/health_storage.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"

namespace zorvex::catalog {
namespace {

namespace bj = boost::json;

// Source "s" has no allowHttp while "h" sets it, so both sides of the plain http rule can be
// tested. Channel "c" has two addresses, which makes ordinals 0 and 1 valid and 2 the first one
// out of range. The fingerprints below repeat these strings by hand, so a change here has to be
// made there too.
const bj::value kCatalog = bj::parse(
    R"({"sources":[{"id":"s","kind":"url","location":"https://a.test/l"},)"
    R"({"id":"h","kind":"file","location":"/lists/h.m3u","allowHttp":true}],)"
    R"("channels":[{"id":"c","sourceId":"s","urls":["https://a.test/1","https://a.test/2"]},)"
    R"({"id":"p","sourceId":"h","urls":["http://b.test/1"]}]})");

// Worked out here from the documented array, not by the code under test.
std::string fingerprint(std::string_view source, std::string_view kind, std::string_view location, bool allow_http,
                        std::string_view channel, int ordinal, std::string_view address) {
  // The digest is taken over the serialized text, so the order and the JSON types count:
  // allow_http has to stay a bool and ordinal a number, or the fingerprints stop matching.
  const bj::array target{"health-target-v1", source, kind, location, allow_http, channel, ordinal, address};
  return lower_hex(sha256(json::json_value_to_text(target)));
}

// Source "s" leaves allowHttp out of the catalog and is hashed with false, so a missing flag and
// false have to give the same fingerprint.
const std::string kC0 = fingerprint("s", "url", "https://a.test/l", false, "c", 0, "https://a.test/1");
const std::string kC1 = fingerprint("s", "url", "https://a.test/l", false, "c", 1, "https://a.test/2");
const std::string kP0 = fingerprint("h", "file", "/lists/h.m3u", true, "p", 0, "http://b.test/1");

// With no edit this is a Reachable observation that matches channel "c", ordinal 0. The edit runs
// last and can override any member; one that moves the record to another address has to set the
// fingerprint as well, or the merge takes the target as changed.
bj::object record(std::uint64_t observed_at, std::string_view origin = "local",
                  const std::function<void(bj::object&)>& edit = {}) {
  bj::object r{{"schemaVersion", 1},
               {"channelId", "c"},
               {"sourceId", "s"},
               {"checkedUrlOrdinal", 0},
               {"targetFingerprint", kC0},
               {"platform", "linux"},
               {"observerProfile", "probe"},
               {"observedAt", observed_at},
               {"verdict", "Reachable"},
               {"evidence", bj::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}}},
               {"origin", origin}};
  if (edit) edit(r);
  return r;
}

// The evidence is replaced whole, so that no status from the http evidence stays beside the new
// kind.
void unavailable(bj::object& r) {
  r["verdict"] = "TemporaryUnavailable";
  r["evidence"] = bj::object{{"kind", "host-down"}};
}

void not_checked(bj::object& r) {
  r["verdict"] = "NotChecked";
  r["evidence"] = bj::object{{"kind", "not-checked"}};
}

// An empty array still gives a document, one with no records, which the merge tells apart from no
// document at all.
std::string document(bj::array records) {
  return json::json_value_to_text(bj::object{{"schemaVersion", 1}, {"records", std::move(records)}});
}

// "none", an error code, or the observations kept as "channel/ordinal@observedAt:origin", with
// ":verdict" when it is not "Reachable".
std::string merged(const std::optional<std::string>& stored, const std::vector<std::string>& incoming,
                   const bj::value* catalog = &kCatalog) {
  // The merge runs through the text interface, so what is read back below has also been through
  // sorting and encoding.
  auto result = validate_health_targets(stored, incoming, catalog);
  if (!result) return result.error().code;
  if (!*result) return "none";
  // The array is held by value because the parsed document is a temporary that is gone after this
  // statement.
  const auto records = bj::parse(**result).at("records").as_array();
  std::string kept;
  for (const auto& r : records) {
    // The separator goes in front of each record but the first, so two records read as
    // "[c/0@4:local c/1@3:local]" and none as "[]".
    if (!kept.empty()) kept += " ";
    kept += std::string(r.at("channelId").as_string()) + "/" + std::to_string(r.at("checkedUrlOrdinal").as_int64()) +
            "@" + std::to_string(r.at("observedAt").as_int64()) + ":" + std::string(r.at("origin").as_string());
    if (r.at("verdict") != "Reachable") kept += ":" + std::string(r.at("verdict").as_string());
  }
  return "[" + kept + "]";
}

// Each row is one merge from scratch against kCatalog; no state passes from one row to the next.
TEST(HealthMerge, Precedence) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::string> incoming;
    const char* expected;
  };
  // Both held documents are observed at 10, so incoming times of 9, 10 and 11 stand for older,
  // equal and newer.
  const auto held = document({record(10)});
  const auto held_imported = document({record(10, "imported")});
  // Where times tie, the verdict shows who won: an unavailable record arriving at 10 would add
  // ":TemporaryUnavailable" to the result, so a plain "[c/0@10:local]" means that the held one
  // stayed.
  const Case cases[] = {
      {"nothing stored, nothing incoming", std::nullopt, {}, "none"},
      {"an empty stored document stays a document", document({}), {}, "[]"},
      {"an empty incoming list item is a document", std::nullopt, {document({})}, "[]"},
      {"new key is inserted", std::nullopt, {document({record(5)})}, "[c/0@5:local]"},
      {"newer local replaces held local", held, {document({record(11)})}, "[c/0@11:local]"},
      {"equal time keeps the held one", held, {document({record(10, "local", unavailable)})}, "[c/0@10:local]"},
      {"newer replaces whatever the verdict", held, {document({record(11, "local", unavailable)})},
       "[c/0@11:local:TemporaryUnavailable]"},
      {"older never replaces", held, {document({record(9)})}, "[c/0@10:local]"},
      {"newer imported never displaces local", held, {document({record(20, "imported")})}, "[c/0@10:local]"},
      {"newer local replaces imported", held_imported, {document({record(11)})}, "[c/0@11:local]"},
      {"newer imported replaces imported", held_imported, {document({record(11, "imported")})},
       "[c/0@11:imported]"},
      {"NotChecked never enters nor displaces", held, {document({record(30, "local", not_checked)})},
       "[c/0@10:local]"},
      {"Canceled never enters", std::nullopt,
       {document({record(30, "local", [](bj::object& r) {
         // The record is dropped without an error, and since a document did arrive the result is
         // "[]" and not "none".
         r["verdict"] = "Canceled";
         r["evidence"] = bj::object{{"kind", "canceled"}};
       })})},
       "[]"},
      {"second document judged against the first", std::nullopt,
       {document({record(10, "imported")}), document({record(12, "imported")})}, "[c/0@12:imported]"},
      {"second older document loses", std::nullopt, {document({record(10)}), document({record(8)})},
       "[c/0@10:local]"},
      {"keys sorted whatever the input order", std::nullopt,
       {document({record(3, "local", [](bj::object& r) {
                    // Ordinal and fingerprint move together to the second address. The record for
                    // ordinal 1 comes first in the input and last in the result.
                    r["checkedUrlOrdinal"] = 1;
                    r["targetFingerprint"] = kC1;
                  }),
                  record(4)})},
       "[c/0@4:local c/1@3:local]"},
      {"plain http allowed by the source", std::nullopt,
       {document({record(2, "local", [](bj::object& r) {
         // Channel "p" has an http address and passes only because its source "h" sets allowHttp.
         r["channelId"] = "p";
         r["sourceId"] = "h";
         r["targetFingerprint"] = kP0;
       })})},
       "[p/0@2:local]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.stored, c.incoming), c.expected);
  }
}

// A stored observation whose target changed is forgotten; the same observation arriving new
// refuses the whole merge.
TEST(HealthMerge, TargetsOfStoredAndIncomingRecords) {
  // The edit makes one otherwise valid record stale; as_incoming is the error code expected when
  // that record arrives instead of being stored.
  struct Case {
    const char* name;
    std::function<void(bj::object&)> edit;
    const char* as_incoming;
  };
  // The last three edits leave the fingerprint at kC0, and each is caught by the lookup of the
  // channel, its sourceId or its list of addresses. Ordinal 2 fails because "c" has two addresses,
  // numbered 0 and 1.
  const Case cases[] = {
      {"fingerprint of another address", [](bj::object& r) { r["targetFingerprint"] = kC1; },
       "health-target-mismatch"},
      {"unknown channel", [](bj::object& r) { r["channelId"] = "x"; }, "health-target-mismatch"},
      {"channel of another source", [](bj::object& r) { r["sourceId"] = "h"; }, "health-target-mismatch"},
      {"ordinal beyond the addresses", [](bj::object& r) { r["checkedUrlOrdinal"] = 2; }, "health-target-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text serves as the stored document and as the incoming one, so only its role can
    // explain the different outcomes.
    const auto moved = document({record(10, "local", c.edit)});
    EXPECT_EQ(merged(moved, {}), "[]");
    EXPECT_EQ(merged(std::nullopt, {moved}), c.as_incoming);
    // A good stored record does not soften the refusal: the merge returns the error and no partial
    // result.
    EXPECT_EQ(merged(document({record(10)}), {moved}), c.as_incoming);
  }
  // The source no longer allows plain http: the stored record goes, an incoming one is invalid.
  const bj::value forbidding = bj::parse(
      R"({"sources":[{"id":"h","kind":"file","location":"/lists/h.m3u"}],)"
      R"("channels":[{"id":"p","sourceId":"h","urls":["http://b.test/1"]}]})");
  // The fingerprint is the one that was right while "h" allowed plain http, so the record differs
  // from an accepted one only in the catalog it is judged by.
  const auto on_http = document({record(2, "local", [](bj::object& r) {
    r["channelId"] = "p";
    r["sourceId"] = "h";
    r["targetFingerprint"] = kP0;
  })});
  // The same "health-target-invalid" is raised for both roles; the stored path treats it as a
  // changed target, the incoming path hands it on.
  EXPECT_EQ(merged(on_http, {}, &forbidding), "[]");
  EXPECT_EQ(merged(std::nullopt, {on_http}, &forbidding), "health-target-invalid");
  // Without a catalog nothing stored survives and nothing incoming matches.
  EXPECT_EQ(merged(document({record(1)}), {}, nullptr), "[]");
  // A null catalog counts as an empty one, hence a mismatch and not "health-invalid-catalog".
  EXPECT_EQ(merged(std::nullopt, {document({record(1)})}, nullptr), "health-target-mismatch");
  // The catalog is indexed before the merge looks at whether there is anything to do, so a missing
  // "sources" list is an error even with nothing stored and nothing incoming.
  const bj::value no_sources = bj::parse(R"({"channels":[]})");
  EXPECT_EQ(merged(std::nullopt, {}, &no_sources), "health-invalid-catalog");
  EXPECT_EQ(merged(std::nullopt, {"{"}), "health-invalid-json");
}

// The canonical text does not depend on how the input was written, so merging what is stored
// with nothing new gives back the stored bytes.
TEST(HealthMerge, CanonicalTextIsStable) {
  // The evidence lists status before kind and writes 404.0, to show that member order is
  // normalized while the number keeps its fraction.
  const auto second = [](bj::object& r) {
    r["checkedUrlOrdinal"] = 1;
    r["targetFingerprint"] = kC1;
    r["evidence"] = bj::object{{"status", 404.0}, {"kind", "http"}};
    r["verdict"] = "TemporaryUnavailable";
  };
  // Both calls get one document with the same two records, in opposite order.
  auto one = validate_health_targets(std::nullopt, std::vector{document({record(7, "local", second), record(6)})},
                                     &kCatalog);
  auto other = validate_health_targets(std::nullopt, std::vector{document({record(6), record(7, "local", second)})},
                                       &kCatalog);
  ASSERT_TRUE(one.has_value() && other.has_value());
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(**one, **other);
  // Members come out in alphabetical order and ordinal 0, observed at 6, comes first, although
  // this input listed ordinal 1 first.
  EXPECT_TRUE(one->value().starts_with(R"({"records":[{"channelId":"c","checkedUrlOrdinal":0,"evidence":{)"
                                       R"("contentRecognized":true,"kind":"http","status":200},"observedAt":6,)"))
      << **one;
  EXPECT_NE(one->value().find(R"("status":404.0)"), std::string::npos) << "a written fraction stays one";
  EXPECT_TRUE(one->value().ends_with(R"(],"schemaVersion":1})"));
  // The text goes back in as the stored document with no incoming ones, so it is parsed, checked,
  // sorted and encoded once more.
  auto again = validate_health_targets(*one, {}, &kCatalog);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ(**again, **one);
}

// A window rechecks only the kept records of its channels: the keys of one channel are the range
// that starts at its prefix, next to ids that extend it, hold a quote, a comma, a backslash or a
// character past U+FFFF (which the keys order by UTF-16 units).
TEST(HealthMerge, AChannelsKeysAreTheRangeOfItsPrefix) {
  // U+1F600 is the UTF-16 pair D83D DE00 and sorts before U+FFFD, whereas in UTF-8 its first byte
  // F0 comes after EF. A plain byte comparison would order these two ids the other way round.
  const std::vector<std::string> ids = {"a", "ab", "a\"", "a,", "a\\", "a]", "\u00e9", "a\U0001F600", "a\uFFFD", "b"};
  std::map<std::string, std::string, HealthKeyOrder> keys;
  for (const auto& id : ids) {
    for (const int ordinal : {0, 3, 15}) {
      for (const char* platform : {"linux", "windows"}) {
        // Only channel, ordinal, platform and profile are set, the four values that also identify
        // a row of channel_health.
        HealthRecord record;
        record.channel_id = id;
        record.checked_url_ordinal = static_cast<std::uint8_t>(ordinal);
        record.platform = platform;
        record.observer_profile = "probe";
        keys.emplace(health_record_key(record), id);
      }
    }
  }
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const std::string prefix = health_key_channel_prefix(id);
    std::size_t in_range = 0;
    // The walk stops at the first key without the prefix, just as the recheck in merge_kept_health
    // does.
    for (auto at = keys.lower_bound(prefix); at != keys.end() && at->first.starts_with(prefix); ++at) {
      EXPECT_EQ(at->second, id) << at->first;
      ++in_range;
    }
    // Three ordinals times two platforms make 6 keys per id. A smaller count would mean that a
    // foreign key splits the range or that some keys lie outside it.
    EXPECT_EQ(in_range, 6u);
  }
}

}  // namespace
}  // namespace zorvex::catalog
