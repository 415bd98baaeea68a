// The record pair validator against a table of malformed records, each changed from one valid
// pair in a single place, so every row shows exactly one fault and its code.
#include "catalog/record_validation.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <functional>

namespace zorvex::catalog {
namespace {

using database::RecordPair;
using boost::json::object;
using boost::json::value;

// The base every case starts from. Source s1 has no http grant while s2 has one, which is what
// lets channel c2 carry an http url. The empty category of c1 is accepted, and the url ending in
// 1.m3u8 stands in both channels because urls must differ within a channel, not across the
// catalog.
value valid_catalog() {
  return boost::json::parse(R"({"schemaVersion":1,
    "sources":[{"id":"s1","name":"One","location":"https://example.test/list.m3u","kind":"url"},
               {"id":"s2","name":"Two","location":"http://plain.test/a.m3u","kind":"url",
                "allowHttp":true,"contentKind":"hls","mediaMime":"application/vnd.apple.mpegurl"}],
    "channels":[{"id":"c1","sourceId":"s1","name":"News","category":"",
                 "urls":["https://example.test/1.m3u8"]},
                {"id":"c2","sourceId":"s2","name":"Sport","category":"Sport","providerId":"p",
                 "geography":{"country":"GB","state":"GB-ENG"},
                 "geographyProvenance":[{"field":"state","value":"GB-ENG","sourceId":"s2",
                                         "kind":"m3u","scope":"channel-origin"}],
                 "urls":["http://plain.test/2.ts","https://example.test/1.m3u8"]}]})");
}

// Preferences that pass together with valid_catalog(). The refresh time sits exactly on the
// accepted maximum, so the row that adds one shows the first refused value.
value valid_preferences() {
  value p = boost::json::parse(R"({"schemaVersion":1,"favorites":["c1"],"removedChannels":[],
    "volume":0.5,"panelWidth":300,"muted":false,"automaticSourceRefresh":true,
    "sourceRefreshAttemptAt":8640000000000000,"sourceRefreshCadence":"weekly"})");
  // The mirror is copied from the catalog instead of being written out again, so a later edit to
  // the base sources cannot make the two records disagree.
  p.as_object()["sources"] = valid_catalog().at("sources");
  return p;
}

// One case: a change applied to the valid pair and the expected code ("ok" when accepted).
struct Case {
  // Printed when the row fails; the rows share one loop, so this text is what tells them apart.
  const char* name;
  // Edits both records in place before they are turned into text. A row that concerns one record
  // leaves the other parameter unnamed.
  std::function<void(value& catalog, value& preferences)> change;
  // Compared by content with the std::string that run() returns, not by pointer.
  const char* code;
};

// Builds a fresh pair for each case, so an edit made by one row cannot leak into the next. The
// pair goes through text, as a stored one would, and the number kind survives that trip: 1.0 comes
// back as a double, which is why the row with schemaVersion 1.0 is refused.
std::string run(const Case& c) {
  value catalog = valid_catalog();
  value preferences = valid_preferences();
  c.change(catalog, preferences);
  const RecordPair pair{boost::json::serialize(catalog), boost::json::serialize(preferences)};
  auto result = validate_catalog_record(pair);
  // The validator stops at its first failure, so one code is enough to describe the result.
  return result ? "ok" : result.error().code;
}

// Returns a reference into the record, so assignments through it change the case's own copy. The
// index is not checked and must be 0 or 1 for the base pair.
value& source(value& record, std::size_t i) { return record.at("sources").as_array()[i]; }
// Same contract as source(): index 0 is c1 on the source without a grant, index 1 is c2 on the
// source with one and with the geography fields.
value& channel(value& catalog, std::size_t i) { return catalog.at("channels").as_array()[i]; }
// Changes a source in both records so that the mirror check does not mask the fault.
void both_sources(value& c, value& p, const std::function<void(object&)>& f) {
  // Index 1 is s2, the source with the grant, kind and mime that the rows vary. The function runs
  // once for each record and must make the same change both times, or the mirror check would add a
  // second fault.
  f(source(c, 1).as_object());
  f(source(p, 1).as_object());
}

// Some rows leave a side effect that a later check would also refuse, and their code shows which
// check comes first. Renaming s2 to s1 leaves c2 pointing at a missing source, yet the answer is
// the duplicate source. The 101 sources are all null and the 17 urls are all equal, yet both
// answer the array limit, so the count is checked before the elements.
TEST(RecordValidation, EachFaultGivesItsCode) {
  // An "ok" row marks the accepted side of a rule next to its refused side, such as panel width
  // 220 beside 219.5, or refresh time 5.0 beside 1.5. When a limit changes, both rows have to
  // move.
  const Case cases[] = {
      {"valid pair", [](value&, value&) {}, "ok"},
      {"empty channel list", [](value& c, value&) { c.as_object()["channels"] = boost::json::array(); }, "ok"},
      {"schemaVersion 1.0", [](value& c, value&) { c.as_object()["schemaVersion"] = 1.0; }, "record-unsupported-schema"},
      {"schemaVersion text", [](value&, value& p) { p.as_object()["schemaVersion"] = "1"; }, "record-unsupported-schema"},
      {"sources missing", [](value& c, value&) { c.as_object().erase("sources"); }, "record-invalid-array"},
      {"101 sources", [](value& c, value&) { c.as_object()["sources"] = boost::json::array(101); }, "record-array-too-large"},
      {"source without name", [](value& c, value& p) { both_sources(c, p, [](object& s) { s.erase("name"); }); }, "record-invalid-field"},
      {"source id of 257 bytes", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["id"] = std::string(257, 'a'); }); }, "record-invalid-field"},
      {"source kind ftp", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["kind"] = "ftp"; }); }, "record-invalid-source-kind"},
      {"allowHttp as text", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["allowHttp"] = "yes"; }); }, "record-invalid-http-grant"},
      {"http location without grant", [](value& c, value& p) { both_sources(c, p, [](object& s) { s.erase("allowHttp"); }); }, "record-invalid-url"},
      {"HTTP in capitals with grant", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["location"] = "HTTP://plain.test/a"; }); }, "ok"},
      {"credentials in location", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["location"] = "https://user:pw@example.test/"; }); }, "record-invalid-url"},
      {"file location passes, its http channel url does not", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["kind"] = "file"; s["location"] = "/tmp/x"; s.erase("allowHttp"); }); }, "record-invalid-url"},
      {"contentKind null", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["contentKind"] = nullptr; }); }, "record-invalid-content-kind"},
      {"mime video/MP2T", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["mediaMime"] = "video/MP2T"; }); }, "ok"},
      {"mime with parameter", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["mediaMime"] = "video/mp2t;codecs=x"; }); }, "record-invalid-mime"},
      {"mime without slash", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["mediaMime"] = "video"; }); }, "record-invalid-mime"},
      {"mime empty subtype", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["mediaMime"] = "video/"; }); }, "record-invalid-mime"},
      {"duplicate source id", [](value& c, value& p) { both_sources(c, p, [](object& s) { s["id"] = "s1"; }); }, "record-duplicate-source"},
      {"duplicate channel id", [](value& c, value&) { channel(c, 1).as_object()["id"] = "c1"; }, "record-duplicate-channel"},
      {"channel source only in preferences", [](value& c, value& p) {
         // The extra source is itself valid, so the preferences stay well formed and nothing in
         // the entry can be refused for its own sake.
         boost::json::object extra{{"id", "s3"}, {"name", "x"}, {"location", "https://a.test/"}, {"kind", "url"}};
         p.at("sources").as_array().push_back(extra);
         // Channel c1 now names a source found in the preferences alone. The expected code shows
         // that channels are resolved against the catalog's own sources, and that this happens
         // before the mirror comparison, which would fail here too.
         channel(c, 0).as_object()["sourceId"] = "s3"; }, "record-missing-source"},
      {"channel without name", [](value& c, value&) { channel(c, 0).as_object().erase("name"); }, "record-invalid-field"},
      {"providerId null", [](value& c, value&) { channel(c, 0).as_object()["providerId"] = nullptr; }, "record-invalid-field"},
      {"geography lower-case country", [](value& c, value&) { channel(c, 1).at("geography").as_object()["country"] = "gb"; }, "record-invalid-geography"},
      {"state of another country", [](value& c, value&) { channel(c, 1).at("geography").as_object()["country"] = "FR"; }, "record-invalid-geography"},
      {"provenance value differs", [](value& c, value&) { channel(c, 1).at("geographyProvenance").as_array()[0].as_object()["value"] = "GB-SCT"; }, "record-invalid-geography-provenance"},
      {"provenance without geography", [](value& c, value&) { channel(c, 1).as_object().erase("geography"); }, "record-invalid-geography"},
      {"empty url list", [](value& c, value&) { channel(c, 0).as_object()["urls"] = boost::json::array(); }, "record-missing-url"},
      {"17 urls", [](value& c, value&) { channel(c, 0).as_object()["urls"] = boost::json::array(17, "https://a.test/"); }, "record-array-too-large"},
      {"url as number", [](value& c, value&) { channel(c, 0).as_object()["urls"] = boost::json::array{1}; }, "record-invalid-url"},
      {"http url on a source without grant", [](value& c, value&) { channel(c, 0).as_object()["urls"] = boost::json::array{"http://a.test/"}; }, "record-invalid-url"},
      {"same url twice in a channel", [](value& c, value&) { channel(c, 0).at("urls").as_array().push_back("https://example.test/1.m3u8"); }, "record-duplicate-url"},
      {"favorites missing", [](value&, value& p) { p.as_object().erase("favorites"); }, "record-invalid-array"},
      {"removedChannels missing", [](value&, value& p) { p.as_object().erase("removedChannels"); }, "ok"},
      {"favorite repeated", [](value&, value& p) { p.at("favorites").as_array().push_back("c1"); }, "record-invalid-identity"},
      {"removed id empty", [](value&, value& p) { p.as_object()["removedChannels"] = boost::json::array{""}; }, "record-invalid-identity"},
      {"volume as text", [](value&, value& p) { p.as_object()["volume"] = "1"; }, "record-invalid-volume"},
      {"panelWidth as text", [](value&, value& p) { p.as_object()["panelWidth"] = "300"; }, "record-invalid-panel"},
      {"volume 0 and panel 220", [](value&, value& p) { p.as_object()["volume"] = 0; p.as_object()["panelWidth"] = 220; }, "ok"},
      {"volume 1 and panel 600", [](value&, value& p) { p.as_object()["volume"] = 1; p.as_object()["panelWidth"] = 600.0; }, "ok"},
      {"panelWidth 219.5", [](value&, value& p) { p.as_object()["panelWidth"] = 219.5; }, "record-invalid-preferences"},
      {"volume above 1", [](value&, value& p) { p.as_object()["volume"] = 1.01; }, "record-invalid-preferences"},
      {"muted missing", [](value&, value& p) { p.as_object().erase("muted"); }, "record-invalid-preferences"},
      {"refresh time one past the limit", [](value&, value& p) { p.as_object()["sourceRefreshAttemptAt"] = 8640000000000001; }, "record-invalid-source-refresh"},
      {"refresh time -1", [](value&, value& p) { p.as_object()["sourceRefreshAttemptAt"] = -1; }, "record-invalid-source-refresh"},
      {"refresh time 1.5", [](value&, value& p) { p.as_object()["sourceRefreshAttemptAt"] = 1.5; }, "record-invalid-source-refresh"},
      {"refresh time 5.0", [](value&, value& p) { p.as_object()["sourceRefreshAttemptAt"] = 5.0; }, "ok"},
      {"refresh time null", [](value&, value& p) { p.as_object()["sourceRefreshAttemptAt"] = nullptr; }, "record-invalid-source-refresh"},
      {"automatic refresh as number", [](value&, value& p) { p.as_object()["automaticSourceRefresh"] = 1; }, "record-invalid-source-refresh"},
      {"unknown cadence", [](value&, value& p) { p.as_object()["sourceRefreshCadence"] = "yearly"; }, "record-invalid-source-refresh"},
      {"preferences sources missing", [](value&, value& p) { p.as_object().erase("sources"); }, "record-invalid-array"},
      {"mirror differs", [](value&, value& p) { source(p, 0).as_object()["name"] = "Other"; }, "record-source-mirror-mismatch"},
      {"mirror in another order", [](value&, value& p) {
         // Both lists still hold the same two sources, so the refusal proves that the mirror is
         // compared position by position and not as a set.
         auto& s = p.at("sources").as_array(); std::swap(s[0], s[1]); }, "record-source-mirror-mismatch"},
  };
  // EXPECT keeps the loop going after a mismatch, so one run lists every row that differs.
  for (const auto& c : cases) EXPECT_EQ(run(c), c.code) << c.name;
}

// A record with two faults answers the one checked first: the preference extensions right after
// the preferences parse, before the catalog and the basic preference checks; within a reviewed
// provider, its provenance before the length of its normalised location.
TEST(RecordValidation, TheEarlierCheckWinsOverALaterFault) {
  // Each "é" is two bytes as given and six once percent-encoded: within the location limit as
  // written, far beyond it when normalised.
  std::string long_location = "https://p.test/";
  // The prefix has 15 bytes, so the loop gives 15 + 8000 * 2 = 16015 bytes, under the 16384
  // allowed. Percent-encoded it becomes 15 + 8000 * 6 = 48015 bytes. Fewer repeats could let the
  // encoded form fit and the case would lose its fault.
  for (int i = 0; i < 8000; ++i) long_location += "\xC3\xA9";
  // Captures the location by copy, so the rows that capture this lambda in turn own their text.
  const auto provider = [long_location](bool with_provenance) {
    object p{{"id", "p1"}, {"name", "P"}, {"location", long_location}};
    // Provenance is the one difference between the two provider rows: without it the entry has two
    // faults, with it just the length remains.
    if (with_provenance) p["provenance"] = "https://docs.test/p";
    return boost::json::array{std::move(p)};
  };
  // Where a row has two faults, the expected code belongs to the one checked first. The last row
  // has a single fault and acts as the control: it proves that the long location is refused by
  // itself, so the row before it really does choose between two failures.
  const Case cases[] = {
      {"content library and volume", [](value&, value& p) {
         // A volume of 2 is above the maximum of 1 and would alone answer
         // "record-invalid-preferences".
         p.as_object()["contentLibrary"] = "Live"; p.as_object()["volume"] = 2; }, "record-invalid-content-library"},
      {"voice consent and favorites missing", [](value&, value& p) {
         // The missing favorites would alone answer "record-invalid-array".
         p.as_object()["voiceSearchConsent"] = 1; p.as_object().erase("favorites"); }, "record-invalid-voice-consent"},
      {"region and refresh cadence", [](value&, value& p) {
         // The unknown cadence would alone answer "record-invalid-source-refresh".
         p.as_object()["preferredRegion"] = "GB"; p.as_object()["sourceRefreshCadence"] = "yearly"; },
       "record-invalid-preferred-region"},
      {"guide updates and a catalog fault", [](value& c, value& p) {
         // Giving c2 the id c1 is a catalog fault, "record-duplicate-channel" by itself, so this
         // row shows a preference extension being checked before the catalog.
         p.as_object()["automaticGuideUpdates"] = "yes"; channel(c, 1).as_object()["id"] = "c1"; },
       "record-invalid-automatic-guide-updates"},
      {"provider array and the mirror", [](value&, value& p) {
         // The changed source name would alone answer "record-source-mirror-mismatch".
         p.as_object()["reviewedGuideProviders"] = 1; source(p, 0).as_object()["name"] = "Other"; },
       "record-invalid-provider-array"},
      {"long normalised location without provenance", [provider](value&, value& p) {
         p.as_object()["reviewedChannelProviders"] = provider(false); }, "record-invalid-provider"},
      {"long normalised location alone", [provider](value&, value& p) {
         p.as_object()["reviewedChannelProviders"] = provider(true); }, "record-invalid-provider-url"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.code) << c.name;
}

TEST(RecordValidation, RecordTextLimitsAndAbsentSlots) {
  // With both slots absent there is nothing to refuse, and write_health in record_writes.cpp
  // relies on this to get an empty parsed pair.
  EXPECT_TRUE(validate_catalog_record(RecordPair{}).has_value());
  const struct {
    std::string text;
    const char* code;
  } texts[] = {
      {"[]", "record-unsupported-schema"},
      {"{\"schemaVersion\":1", "record-invalid-json"},
      {"{\"schemaVersion\":1} x", "record-invalid-json"},
      {"{\"schemaVersion\":\"1\"}", "record-unsupported-schema"},
  };
  // Each text has to fail, since error() is read without asking first. "[]" is well-formed JSON
  // but no object, so it answers the schema code and not the JSON one.
  for (const auto& t : texts) EXPECT_EQ(parse_record_json(t.text).error().code, t.code) << t.text;
  // Trailing white space is still part of a valid document, unlike the trailing "x" in the table
  // above.
  EXPECT_TRUE(parse_record_json("{\"schemaVersion\":1} \n").has_value());

  // Exactly at the limit it is parsed; one byte more is refused before parsing.
  std::string text = "{\"schemaVersion\":1,\"pad\":\"\"}";
  // Two characters from the end is the gap between the quotes of "pad", so the filler lands inside
  // the string and the text stays valid JSON. The frame has 28 bytes, which leaves 20971520 - 28 =
  // 20971492 bytes to fill.
  text.insert(text.size() - 2, kRecordByteLimit - text.size(), 'x');
  // The two checks below mean nothing unless the text is exactly at the limit, so the test stops
  // here if it is not.
  ASSERT_EQ(text.size(), kRecordByteLimit);
  EXPECT_TRUE(parse_record_json(text).has_value());
  // The text is still valid JSON with a valid schema, so its size is the one thing left to refuse.
  text.insert(text.size() - 2, "x");
  EXPECT_EQ(parse_record_json(text).error().code, "record-too-large");
}

// The cadence the validation read travels with the parsed pair, so the write does not read it
// again: the word when present, else the older flag.
TEST(RecordValidation, ParsedPairCarriesTheRefreshCadence) {
  // The base preferences hold both the word "weekly" and the flag set to true. The flag alone can
  // say no more than on or off, so on is read as daily.
  const struct {
    const char* name;
    std::function<void(object&)> change;
    SourceRefreshCadence cadence;
  } cases[] = {
      {"cadence word", [](object&) {}, SourceRefreshCadence::Weekly},
      {"word wins over the flag", [](object& p) { p["sourceRefreshCadence"] = "off"; }, SourceRefreshCadence::Off},
      {"flag alone", [](object& p) { p.erase("sourceRefreshCadence"); }, SourceRefreshCadence::Daily},
      {"neither", [](object& p) { p.erase("sourceRefreshCadence"); p.erase("automaticSourceRefresh"); },
       SourceRefreshCadence::Off},
  };
  // Runs on the preferences alone: with no catalog given, there is no second source list to
  // compare the mirror with.
  for (const auto& c : cases) {
    value preferences = valid_preferences();
    c.change(preferences.as_object());
    auto parsed = validate_catalog_record({std::nullopt, boost::json::serialize(preferences)});
    // ASSERT and not EXPECT, because the next line reads the parsed pair and must not run on a
    // failure.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().code;
    EXPECT_EQ(parsed->source_refresh_cadence, c.cadence) << c.name;
  }
}

// Takes the document as a value and not as text.
TEST(RecordValidation, CheckpointCatalogHidesTheDetailedCode) {
  EXPECT_TRUE(validate_checkpoint_catalog(valid_catalog()).has_value());
  value broken = valid_catalog();
  // In a record pair this fault answers "record-missing-url"; the checkpoint form replaces that
  // code with its own.
  channel(broken, 0).as_object()["urls"] = boost::json::array();
  EXPECT_EQ(validate_checkpoint_catalog(broken).error().code, "scan-checkpoint-invalid");
}

}  // namespace
}  // namespace zorvex::catalog
