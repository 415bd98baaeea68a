/*
 * Exercises the reader, the validator and the encoder, mostly by comparing error codes. The
 * helpers build one valid record as a JSON object; a case edits it, wraps it in a document,
 * renders that to text and parses it. Since the unedited record passes, a refusal comes from the
 * edit. The encoder is checked against the general JSON writer, and the last test runs the reader
 * behind the scan window check.
 */
#include "catalog/health_document.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <functional>

#include "common/json/writer.h"
#include "catalog/catalog_elements.h"

namespace zorvex::catalog {
namespace {

namespace bj = boost::json;

const std::string kFingerprint(64, 'a');

// A valid record with `edit` applied to its JSON object.
bj::object record(const std::function<void(bj::object&)>& edit = {}) {
  // The verdict has to agree with the evidence: status 200 with recognized content derives
  // Reachable. An edit that changes the derived verdict must set `verdict` too, or the case ends
  // in "health-invalid-record".
  bj::object r{
      {"schemaVersion", 1},
      {"channelId", "c1"},
      {"sourceId", "s1"},
      {"checkedUrlOrdinal", 0},
      {"targetFingerprint", kFingerprint},
      {"platform", "linux"},
      {"observerProfile", "reachability-v3"},
      {"observedAt", 1700000000000},
      {"verdict", "Reachable"},
      {"evidence", bj::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}}},
      {"origin", "local"}};
  // Calling an empty std::function throws, so the test is what allows record() without an
  // argument.
  if (edit) edit(r);
  return r;
}

std::string document(const bj::array& records) {
  return json::json_value_to_text(bj::object{{"schemaVersion", 1}, {"records", records}});
}

// Folds success and failure into one text, so a table can list accepted and refused inputs side by
// side.
std::string outcome(std::string_view text) {
  auto parsed = parse_health_document(text);
  return parsed ? "ok" : parsed.error().code;
}

bj::object evidence(std::string_view json_text) { return bj::parse(json_text).as_object(); }

// The sides stay within the sample limits, which leaves the two values that decide playback to the
// caller.
bj::object sample(int frames, double time) {
  return bj::object{
      {"mediaTime", time}, {"decodedFrames", frames}, {"width", 1280}, {"height", 720}};
}

TEST(HealthDocument, ReadsAValidDocument) {
  auto parsed = parse_health_document(document({record(), record([](bj::object& r) {
                                                  // Another ordinal gives the second record its own
                                                  // key; without it the document would be refused for
                                                  // a duplicate.
                                                  r["checkedUrlOrdinal"] = 1;
                                                  // Written as a fraction on purpose: a whole number
                                                  // in floating form must be read as the integer 5.
                                                  r["observedAt"] = 5.0;
                                                })}));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().code;
  // An ASSERT, because the lines below index both records.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0].channel_id, "c1");
  EXPECT_EQ((*parsed)[0].observed_at, 1700000000000u);
  EXPECT_EQ((*parsed)[1].checked_url_ordinal, 1);
  EXPECT_EQ((*parsed)[1].observed_at, 5u);
  EXPECT_EQ(health_record_key((*parsed)[1]), R"(["c1",1,"linux","reachability-v3"])");
}

// The version rows show where the two stages part: 256 is beyond the reader's ceiling of 255 and
// is invalid JSON, while 2 is read and then found unsupported. The last row shows that key order,
// outer spaces and the form 1.0 do not matter.
TEST(HealthDocument, DocumentLevelFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(kHealthDocumentBytes + 1, ' '), "health-too-large"},
      {"{", "health-invalid-json"},
      {"[]", "health-invalid-json"},
      {R"({"schemaVersion":1})", "health-invalid-json"},
      {R"({"schemaVersion":1,"records":[],"extra":0})", "health-invalid-json"},
      {R"({"schemaVersion":1,"schemaVersion":1,"records":[]})", "health-invalid-json"},
      {R"({"schemaVersion":"1","records":[]})", "health-invalid-json"},
      {R"({"schemaVersion":256,"records":[]})", "health-invalid-json"},
      {R"({"schemaVersion":1,"records":[]} x)", "health-invalid-json"},
      {R"({"schemaVersion":2,"records":[]})", "health-unsupported-schema"},
      {R"( {"records":[],"schemaVersion":1.0} )", "ok"},
  };
  for (const auto& [text, expected] : cases) {
    // The first row's text is larger than 20 MiB, so a failure message shows only its first 80
    // characters.
    EXPECT_EQ(outcome(text), expected) << text.substr(0, 80);
  }
}

// Each row edits one valid record; the document of that record gives the code.
TEST(HealthDocument, RecordRules) {
  using Edit = std::function<void(bj::object&)>;
  const auto set = [](std::string key, bj::value value) -> Edit {
    // The key and value are captured by copy, because the edit runs after this call has returned.
    return [key, value](bj::object& r) { r[key] = value; };
  };
  // The evidence text is held as a view, so it must outlive the edit; the string literals passed
  // below do.
  const auto with_evidence = [](std::string_view evidence_text, std::string verdict) -> Edit {
    return [evidence_text, verdict](bj::object& r) {
      r["evidence"] = evidence(evidence_text);
      r["verdict"] = verdict;
    };
  };
  // The verdict matters only where the evidence itself is valid. An interval or sample error is
  // returned before the verdicts are compared, so those rows may name any verdict.
  const auto decoded = [](bj::value before, bj::value after, bj::value elapsed,
                          std::string verdict) -> Edit {
    return [=](bj::object& r) {
      r["evidence"] = bj::object{{"kind", "decoded"},
                                 {"before", before},
                                 {"after", after},
                                 {"elapsedMilliseconds", elapsed}};
      r["verdict"] = verdict;
    };
  };
  struct Case {
    std::string name;
    Edit edit;
    std::string expected;
  };
  // Limits are tested on both sides: ordinal 15 passes and 16 does not, 2^53 - 1 passes and the
  // next integer does not. The code also tells which stage refused: ordinal 256 fails in the
  // reader as invalid JSON, while 16 is read and fails the record rules.
  const std::vector<Case> cases = {
      {"missing key", [](bj::object& r) { r.erase("origin"); }, "health-invalid-json"},
      {"extra key", set("note", "x"), "health-invalid-json"},
      {"channel id a number", set("channelId", 1), "health-invalid-json"},
      {"observedAt negative", set("observedAt", -1), "health-invalid-json"},
      {"observedAt fraction", set("observedAt", 1.5), "health-invalid-json"},
      {"observedAt beyond 2^53-1", set("observedAt", 9007199254740992u), "health-invalid-json"},
      {"observedAt at 2^53-1", set("observedAt", 9007199254740991u), "ok"},
      {"observedAt minus zero", set("observedAt", -0.0), "ok"},
      {"ordinal 256", set("checkedUrlOrdinal", 256), "health-invalid-json"},
      {"ordinal 16", set("checkedUrlOrdinal", 16), "health-invalid-record"},
      {"ordinal 15", set("checkedUrlOrdinal", 15), "ok"},
      {"record schema 2", set("schemaVersion", 2), "health-invalid-record"},
      {"upper-case fingerprint", set("targetFingerprint", bj::string(64, 'A')),
       "health-invalid-record"},
      {"short fingerprint", set("targetFingerprint", bj::string(63, 'a')), "health-invalid-record"},
      {"origin remote", set("origin", "remote"), "health-invalid-record"},
      {"blank channel id", set("channelId", "\u00a0\ufeff"), "health-invalid-record"},
      {"U+0085 is not blank", set("channelId", "\u0085"), "ok"},
      {"platform with a tab", set("platform", "li\tnux"), "health-invalid-record"},
      {"source id of 257 bytes", set("sourceId", bj::string(257, 's')), "health-invalid-record"},
      {"verdict not derived", set("verdict", "PlayedHere"), "health-invalid-record"},
      {"unknown kind", with_evidence(R"({"kind":"ftp"})", "NotChecked"), "health-invalid-evidence"},
      {"evidence without kind", with_evidence(R"({"status":200})", "NotChecked"),
       "health-invalid-evidence"},
      {"slow with a status", with_evidence(R"({"kind":"slow","status":1})", "TimedOut"),
       "health-invalid-evidence"},
      {"slow", with_evidence(R"({"kind":"slow"})", "TimedOut"), "ok"},
      {"host down", with_evidence(R"({"kind":"host-down"})", "TemporaryUnavailable"), "ok"},
      {"http status 99", with_evidence(R"({"kind":"http","status":99})", "NotChecked"),
       "health-invalid-status"},
      {"http status missing", with_evidence(R"({"kind":"http"})", "NotChecked"),
       "health-invalid-status"},
      {"http status as text", with_evidence(R"({"kind":"http","status":"200"})", "NotChecked"),
       "health-invalid-status"},
      {"http recognized as text",
       with_evidence(R"({"kind":"http","status":200,"contentRecognized":"yes"})", "Reachable"),
       "health-invalid-evidence"},
      {"http 200 unrecognized", with_evidence(R"({"kind":"http","status":200})", "NotChecked"),
       "ok"},
      {"http 302", with_evidence(R"({"kind":"http","status":302})", "NotChecked"), "ok"},
      {"http 403", with_evidence(R"({"kind":"http","status":403.0})", "AccessDenied"), "ok"},
      {"http 404", with_evidence(R"({"kind":"http","status":404})", "TemporaryUnavailable"), "ok"},
      {"http 451 recognized",
       with_evidence(R"({"kind":"http","status":451,"contentRecognized":true})", "AccessDenied"),
       "ok"},
      {"decoded and played", decoded(sample(1, 0.5), sample(9, 2.0), 1500.5, "PlayedHere"), "ok"},
      {"decoded without progress", decoded(sample(9, 2.0), sample(9, 3.0), 10, "NotChecked"), "ok"},
      {"decoded elapsed zero", decoded(sample(1, 0), sample(2, 1), 0, "PlayedHere"),
       "health-invalid-interval"},
      {"decoded elapsed beyond 120000", decoded(sample(1, 0), sample(2, 1), 120000.5, "PlayedHere"),
       "health-invalid-interval"},
      {"decoded bad sample width",
       decoded(sample(1, 0),
               bj::object{{"mediaTime", 1}, {"decodedFrames", 2}, {"width", 0}, {"height", 720}}, 5,
               "PlayedHere"),
       "health-invalid-sample"},
      {"decoded extra key",
       [](bj::object& r) {
         // Built by hand because the `decoded` helper writes exactly the four permitted members.
         // The values would count as playback, so only the extra member can be the cause of the
         // refusal.
         r["evidence"] = bj::object{{"kind", "decoded"},
                                    {"before", sample(1, 0)},
                                    {"after", sample(2, 1)},
                                    {"elapsedMilliseconds", 5},
                                    {"x", 1}};
         r["verdict"] = "PlayedHere";
       },
       "health-invalid-interval"},
  };
  for (const auto& c : cases) {
    // The case name goes into the message, since all rows fail at this same line.
    EXPECT_EQ(outcome(document({record(c.edit)})), c.expected) << c.name;
  }
}

TEST(HealthDocument, DuplicateKeysAndRecordCount) {
  // The records differ only in their source, which is not part of the record key, so they still
  // count as duplicates.
  EXPECT_EQ(outcome(document({record(), record([](bj::object& r) { r["sourceId"] = "other"; })})),
            "health-duplicate-record");
  // Default records have empty ids and would fail the field rules, so getting "health-too-large"
  // shows that the count is judged before any record.
  std::vector<HealthRecord> many(kHealthRecordLimit + 1);
  EXPECT_EQ(validate_health_records(many).error().code, "health-too-large");
}

// The stored document is compared by its bytes: it is written record by record, and must be
// exactly the canonical text of the whole document (what reading it and writing it back gives).
TEST(HealthDocument, EncodesTheCanonicalTextOfTheWholeDocument) {
  // Zero, one and two records cover the empty array, a record without a separator and a record
  // after one.
  for (const bj::array& records :
       {bj::array{}, bj::array{record()},
        bj::array{record(), record([](bj::object& r) {
                    r["channelId"] = "c2";
                    r["observedAt"] = 5.0;
                    // The members are out of order here, and 206 with recognized content still
                    // derives the Reachable verdict that record() sets. The encoder must bring the
                    // members into ascending order.
                    r["evidence"] = evidence(R"({"status":206,"kind":"http","contentRecognized":true})");
                  })}}) {
    auto parsed = parse_health_document(document(records));
    ASSERT_TRUE(parsed.has_value()) << parsed.error().code;
    auto text = encode_health_document(*parsed);
    ASSERT_TRUE(text.has_value()) << text.error().code;
    // Writing the parsed text as one value must give the same bytes, which would expose a wrong
    // separator or key order in the parts the encoder writes by hand.
    EXPECT_EQ(*text, json::json_value_to_text(bj::parse(*text)));
    auto again = parse_health_document(*text);
    ASSERT_TRUE(again.has_value()) << again.error().code;
    EXPECT_EQ(again->size(), records.size());
  }
}

// The scan window check over this reader: the second chunk's refusal is the answer.
TEST(HealthDocument, ScanWindowChunksGoThroughTheReader) {
  const std::function<Result<std::vector<HealthRecord>>(std::string_view)> reader =
      parse_health_document;
  // The third chunk would be refused as "health-invalid-json" if it were the one to answer, so the
  // expected code can only stem from the second.
  const std::vector<bj::array> chunks{bj::array{record()},
                                      bj::array{record([](bj::object& r) { r["origin"] = "x"; })},
                                      bj::array{bj::value("not a record")}};
  EXPECT_EQ(check_window_health_records<HealthRecord>(chunks, reader).error().code,
            "health-invalid-record");
  // An empty chunk is valid and keeps its place in the result, which the lookup at index 1
  // confirms.
  const std::vector<bj::array> fine{bj::array{record()}, bj::array{}};
  auto checked = check_window_health_records<HealthRecord>(fine, reader);
  ASSERT_TRUE(checked.has_value()) << checked.error().code;
  EXPECT_EQ(checked->at(0).size(), 1u);
  EXPECT_TRUE(checked->at(1).empty());
}

}  // namespace
}  // namespace zorvex::catalog
