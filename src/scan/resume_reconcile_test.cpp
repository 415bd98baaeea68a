/*
 * Drives the reconciliation of a resumed scan's batch as a whole, and its text, key and geography
 * helpers directly. The tests of whole batches fill a Batch, change what is under test and call
 * run(), which builds the request from the Batch's own members. Row and Batch own the JSON values
 * while entries and request hold only pointers and references, so both must outlive the call. The
 * defaults agree through shared literals (src-1, fp-1, session-1, linux, key-N), and many refusal
 * cases work by breaking one such agreement.
 */
#include "scan/resume_reconcile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/json/writer.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

// 64 characters, each a lower-case hexadecimal digit; the refusals table shows that 63 are
// refused.
const std::string kDefinitionFingerprint(64, 'd');

// Two sources made here differ in their id alone, so the default policy's source equals the
// catalog's and counts as unchanged.
bj::object source_record(std::string id = "src-1") {
  return {{"id", id}, {"name", "Lists"}, {"kind", "url"}, {"location", "https://lists.example/tv.m3u"},
          {"allowHttp", false}};
}

// Carries no id: catalog channels get theirs in add_catalog_channel and candidates are to be given
// one. An empty provider leaves the providerId member out altogether instead of storing an empty
// text.
bj::object channel_record(std::string name, std::string url, std::string provider = "") {
  bj::object channel{{"sourceId", "src-1"}, {"name", name}, {"category", "News"}, {"urls", bj::array{url}}};
  if (!provider.empty()) channel["providerId"] = provider;
  return channel;
}

// Owns the two values a ReconcileEntry points at.
struct Row {
  bj::value candidate;
  bj::value observation;
  std::uint64_t index;
};

// Builds a candidate and the observation that belongs to it: the candidate's key is the
// observation's channelId, and both fingerprints are the policy's capturedFingerprint. The index
// shows in the result too: row(7, ...) has the key key-7 and observedAt 1700000000007.
Row row(std::uint64_t index, bj::object channel) {
  const std::string key = "key-" + std::to_string(index);
  return {bj::object{{"key", key}, {"sourceId", "src-1"}, {"sourceFingerprint", "fp-1"},
                     {"sessionRevision", "session-1"}, {"channel", std::move(channel)}},
          bj::object{{"channelId", key}, {"sourceId", "src-1"}, {"fingerprint", "fp-1"}, {"platform", "linux"},
                     {"observedAt", 1700000000000 + index}, {"verdict", "Reachable"},
                     {"evidence", bj::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}}}},
          index};
}

// The inputs of one call. The catalog starts with one source and no channels, and the working
// value has no sources, so whatever sources the answered record holds were put there by the
// reconciliation.
struct Batch {
  bj::value catalog = bj::object{{"sources", bj::array{source_record()}}, {"channels", bj::array{}}};
  bj::value working = bj::object{{"volume", 1}};
  bj::array policies{bj::object{{"source", source_record()},
                                {"capturedFingerprint", "fp-1"},
                                {"definitionFingerprint", kDefinitionFingerprint}}};
  std::vector<Row> rows;
  // Left empty, the plan and both count maps call no identity ambiguous; a test adds a key to make
  // one so.
  ResumePlan plan;
  std::map<Sha256Digest, std::int64_t> provider_counts;
  std::map<Sha256Digest, std::int64_t> entry_counts;

  // Collects the entries anew on each call, since pointers into rows would dangle once a later
  // push_back moved the elements. Entry order is row order, which decides who gets an id first.
  Result<ReconcileResult> run() const {
    std::vector<ReconcileEntry> entries;
    for (const auto& r : rows) entries.push_back({&r.candidate, &r.observation, r.index});
    // The request refers to its members, the default-made step included; that temporary lives
    // until the whole call expression has ended.
    return reconcile_resumed_scan(
        {catalog, working, policies, "session-1", "linux", "profile", entries, plan, provider_counts, entry_counts, {}});
  }
  // Takes the channel by value and sets the id on that copy, so a test can go on using its own
  // object, still without id, as the candidate.
  void add_catalog_channel(bj::object channel, std::string id) {
    channel["id"] = std::move(id);
    catalog.as_object()["channels"].as_array().push_back(std::move(channel));
  }
};

// Tells a made id from a reused one by its length and by the version digit, which follows the
// second hyphen: 8 + 1 + 4 + 1 puts it at offset 14.
bool is_uuid(std::string_view id) { return id.size() == 36 && id[14] == '4'; }

// Keeps the order of the upserts, so a test can compare ids with the rows by position.
std::vector<std::string> upsert_ids(const ReconcileResult& result) {
  std::vector<std::string> ids;
  for (const auto& channel : result.channel_upserts) ids.emplace_back(channel.at("id").as_string());
  return ids;
}

TEST(ResumeReconcile, NewChannelsGetIdsAndOneHealthRecordEach) {
  Batch batch;
  batch.rows = {row(3, channel_record("One", "https://a.example/1.m3u8", "p 1")),
                row(7, channel_record("Two", "https://a.example/2.m3u8"))};
  // The source is renamed in the policy, the candidate, its channel and the observation alike, so
  // the records still agree with each other. Only the catalog keeps src-1, which makes src/1 a
  // source new to it.
  batch.policies[0].as_object()["source"].as_object()["id"] = "src/1";
  for (auto& r : batch.rows) {
    r.candidate.as_object()["sourceId"] = "src/1";
    r.candidate.as_object()["channel"].as_object()["sourceId"] = "src/1";
    r.observation.as_object()["sourceId"] = "src/1";
  }
  auto result = batch.run();
  ASSERT_TRUE(result) << result.error().code;
  const auto ids = upsert_ids(*result);
  ASSERT_EQ(ids.size(), 2u);
  // Both parts are percent-encoded, "/" to %2F and the space to %20. A colon would be encoded as
  // well, so the two bare colons can only be separators.
  EXPECT_EQ(ids[0], "provider:src%2F1:p%201");
  // Without a provider id there is nothing to derive an id from, so a random one is made.
  EXPECT_TRUE(is_uuid(ids[1])) << ids[1];
  EXPECT_EQ(result->catalog_source_count, 1u);
  EXPECT_EQ(result->source_count_after, 2u);  // the new source is appended
  EXPECT_EQ(result->catalog_channel_count, 0u);
  EXPECT_EQ(result->channel_count_after, 2u);
  // Only the appended source is listed: src-1 has no policy in this batch and stays as the catalog
  // has it.
  ASSERT_EQ(result->changed_sources.size(), 1u);
  EXPECT_EQ(result->changed_sources[0].at("id"), "src/1");
  EXPECT_EQ(result->record.at("volume"), 1);
  EXPECT_EQ(result->record.at("sources").as_array().size(), 2u);
  ASSERT_EQ(result->health_records.size(), 2u);
  EXPECT_EQ(result->health_records[0].at("channelId"), bj::value(ids[0]));
  EXPECT_EQ(result->health_records[0].at("origin"), "local");
  // The second row has index 7, so the time of its observation ends in 7; the health record
  // carries it over.
  EXPECT_EQ(result->health_records[1].at("observedAt"), 1700000000007u);
}

TEST(ResumeReconcile, ExistingChannelsAreMatchedAndUnchangedOnesLeftOut) {
  Batch batch;
  const auto same = channel_record("Same", "https://a.example/s.m3u8");
  batch.add_catalog_channel(same, "old-same");
  batch.add_catalog_channel(channel_record("Moved", "https://a.example/old.m3u8"), "old-moved");
  // Two catalog channels with one match key: the smaller id in UTF-16 order wins.
  batch.add_catalog_channel(channel_record("Twin", "https://a.example/t.m3u8"), "\xEF\xBC\xA1-twin");   // U+FF21
  // In UTF-16 this id starts with the surrogate D83D, which is below FF21, so it wins. Plain UTF-8
  // byte order would choose the other one, since EF is below F0.
  batch.add_catalog_channel(channel_record("Twin", "https://a.example/t.m3u8"), "\xF0\x9F\x98\x80-twin");  // U+1F600
  batch.rows = {row(0, same), row(1, channel_record("moved", "https://a.example/new.m3u8")),
                row(2, channel_record("Twin", "https://a.example/t.m3u8"))};
  auto result = batch.run();
  ASSERT_TRUE(result) << result.error().code;
  // "Same" equals its catalog channel: not an upsert. "moved" matches by entry key (folded name).
  EXPECT_EQ(upsert_ids(*result), (std::vector<std::string>{"old-moved"}));
  // All three candidates found a catalog channel, so the four stay four.
  EXPECT_EQ(result->channel_count_after, 4u);
  EXPECT_TRUE(result->changed_sources.empty());
  // A channel left out of the upserts still gets its health record, under the id it already had.
  EXPECT_EQ(result->health_records[0].at("channelId"), "old-same");
  EXPECT_EQ(result->health_records[2].at("channelId"), "\xF0\x9F\x98\x80-twin");
}

TEST(ResumeReconcile, AdmissionCopiesGetFreshIdsAndLeaveTheAdmissionsAlone) {
  const bj::value with_id = bj::object{{"sourceId", "src-1"}, {"channel", {{"id", "kept?"}, {"name", "A"}}}};
  const bj::value plain = bj::object{{"sourceId", "src-1"}, {"channel", {{"name", "B"}, {"tags", {1, 2}}}}};
  const bj::value third = bj::object{{"sourceId", "src-1"}, {"channel", {{"name", "C"}}}};
  // Deep copies taken before the call, because the call gets pointers to the originals and a
  // change made through them would otherwise go unnoticed.
  const bj::value before[] = {with_id, plain, third};
  const std::vector<const bj::value*> admissions{&with_id, &plain, &third};

  const bj::array copies = copy_admission_channels(admissions);
  // Object equality ignores member order, so it doesn't matter where the id was put. The first
  // admission's own id is replaced, not kept.
  EXPECT_EQ(copies, (bj::array{bj::object{{"id", "admission-0"}, {"name", "A"}},
                               bj::object{{"name", "B"}, {"tags", {1, 2}}, {"id", "admission-1"}},
                               bj::object{{"name", "C"}, {"id", "admission-2"}}}));
  EXPECT_EQ(with_id, before[0]);
  EXPECT_EQ(plain, before[1]);
  EXPECT_EQ(third, before[2]);
  // Every call numbers from 0 again.
  EXPECT_EQ(copy_admission_channels(std::vector<const bj::value*>{&third}).at(0).at("id"), "admission-0");
}

// A catalog id can be claimed once per batch: the first row takes old-twin, and the second, equal
// in every channel member, gets an id of its own.
TEST(ResumeReconcile, TwoCandidatesWithOneKeyNeverShareAnId) {
  Batch batch;
  batch.add_catalog_channel(channel_record("Twin", "https://a.example/t.m3u8"), "old-twin");
  batch.rows = {row(0, channel_record("Twin", "https://a.example/t.m3u8")),
                row(1, channel_record("Twin", "https://a.example/t.m3u8"))};
  auto result = batch.run();
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->health_records[0].at("channelId"), "old-twin");
  EXPECT_TRUE(is_uuid(result->health_records[1].at("channelId").as_string()));
}

TEST(ResumeReconcile, AmbiguousIdentitiesAreNotReused) {
  // Unambiguous: the provider identity names the id, and the entry key finds the catalog channel.
  const auto provider_candidate = channel_record("P", "https://a.example/p.m3u8", "p1");
  // Differs from the catalog's "known" in case and in URL, so only the entry key, with its folded
  // name, can find that channel.
  const auto renamed = channel_record("Known", "https://a.example/new.m3u8");
  // Starts from a fresh batch each time, so an ambiguity added for one run can't leak into the
  // next.
  const auto run = [&](const std::function<void(Batch&)>& ambiguity) {
    Batch batch;
    batch.add_catalog_channel(channel_record("known", "https://a.example/old.m3u8"), "old-known");
    batch.rows = {row(0, provider_candidate), row(1, renamed)};
    ambiguity(batch);
    auto result = batch.run();
    EXPECT_TRUE(result) << result.error().code;
    std::vector<std::string> ids;
    for (const auto& record : result->health_records) ids.emplace_back(record.at("channelId").as_string());
    return ids;
  };
  // The first id comes from the provider identity alone; no catalog channel carries it.
  EXPECT_EQ(run([](Batch&) {}), (std::vector<std::string>{"provider:src-1:p1", "old-known"}));

  // The plan's review saw the provider identity twice; the snapshot counted the entry key twice.
  const auto ambiguous = run([&](Batch& batch) {
    // The two marks take different routes, the plan's set for the provider identity and the
    // batch's counts for the entry key, and either is enough. The digests come from
    // channel_identity_keys, so the test needn't spell out their form.
    batch.plan.ambiguous_provider_keys.insert(channel_identity_keys(provider_candidate)->provider_key);
    batch.entry_counts[channel_identity_keys(renamed)->channel_key] = 2;
  });
  ASSERT_EQ(ambiguous.size(), 2u);
  // Neither id is reused, although old-known is still in the catalog and the provider id is still
  // on the candidate.
  EXPECT_TRUE(is_uuid(ambiguous[0])) << ambiguous[0];
  EXPECT_TRUE(is_uuid(ambiguous[1])) << ambiguous[1];
}

// Each case changes the same one-row batch and names the code it must end with. The request's own
// rules give the reconcile code; a channel without URLs fails later, as a catalog record, and
// gives the checkpoint code.
TEST(ResumeReconcile, RefusalsTable) {
  struct Case {
    const char* name;
    std::function<void(Batch&)> change;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"no entries", [](Batch& b) { b.rows.clear(); }, "scan-resume-reconcile-invalid"},
      {"65 entries",
       [](Batch& b) {
         // Row 0 is already there, so 64 more make 65, one above the limit. Indexes and names stay
         // distinct, which leaves the count as the reason.
         for (std::uint64_t i = 1; i < 65; ++i) b.rows.push_back(row(i, channel_record("C" + std::to_string(i), "https://a.example/x")));
       },
       "scan-resume-reconcile-invalid"},
      {"index 100000", [](Batch& b) { b.rows[0].index = 100000; }, "scan-resume-reconcile-invalid"},
      {"timed out", [](Batch& b) { b.rows[0].observation.as_object()["verdict"] = "TimedOut"; },
       "scan-resume-reconcile-invalid"},
      {"definition fingerprint 63 bytes",
       [](Batch& b) { b.policies[0].as_object()["definitionFingerprint"] = std::string(63, 'd'); },
       "scan-resume-reconcile-invalid"},
      {"empty captured fingerprint", [](Batch& b) { b.policies[0].as_object()["capturedFingerprint"] = ""; },
       "scan-resume-reconcile-invalid"},
      {"policy twice", [](Batch& b) { b.policies.push_back(b.policies[0]); }, "scan-resume-reconcile-invalid"},
      {"other session", [](Batch& b) { b.rows[0].candidate.as_object()["sessionRevision"] = "session-2"; },
       "scan-resume-reconcile-invalid"},
      {"observation of another key", [](Batch& b) { b.rows[0].observation.as_object()["channelId"] = "key-9"; },
       "scan-resume-reconcile-invalid"},
      {"other platform", [](Batch& b) { b.rows[0].observation.as_object()["platform"] = "android"; },
       "scan-resume-reconcile-invalid"},
      {"101 catalog sources",
       [](Batch& b) {
         // The catalog already holds src-1, so 100 more make 101.
         auto& sources = b.catalog.as_object()["sources"].as_array();
         for (int i = 0; i < 100; ++i) sources.push_back(source_record("more-" + std::to_string(i)));
       },
       "scan-resume-reconcile-invalid"},
      {"merged list of 101",
       [](Batch& b) {
         // Here the catalog itself stays at the permitted 100. The policy's src-1 isn't among
         // them, so appending it makes the merged list 101.
         auto& sources = b.catalog.as_object()["sources"].as_array();
         sources.clear();
         for (int i = 0; i < 100; ++i) sources.push_back(source_record("more-" + std::to_string(i)));
       },
       "scan-resume-reconcile-invalid"},
      {"catalog id twice",
       [](Batch& b) {
         // Names and URLs differ, so the repeated id is the only clash.
         b.add_catalog_channel(channel_record("X", "https://a.example/x"), "dup");
         b.add_catalog_channel(channel_record("Y", "https://a.example/y"), "dup");
       },
       "scan-resume-reconcile-invalid"},
      {"provider id of a foreign channel",
       [](Batch& b) {
         // The candidate's provider identity leads to provider:src-1:p1, but a channel of src-2
         // already has that id. Reusing it would join channels of two sources, so the batch is
         // refused.
         auto foreign = channel_record("Else", "https://a.example/e");
         foreign["sourceId"] = "src-2";
         b.catalog.as_object()["sources"].as_array().push_back(source_record("src-2"));
         b.add_catalog_channel(foreign, "provider:src-1:p1");
         b.rows[0].candidate.as_object()["channel"].as_object()["providerId"] = "p1";
       },
       "scan-resume-reconcile-invalid"},
      {"candidate not a catalog record",
       [](Batch& b) { b.rows[0].candidate.as_object()["channel"].as_object()["urls"] = bj::array{}; },
       "scan-checkpoint-invalid"},
  };
  for (const auto& c : cases) {
    Batch batch;
    batch.rows = {row(0, channel_record("One", "https://a.example/1.m3u8"))};
    c.change(batch);
    auto result = batch.run();
    // Ends the test at the first case that is accepted, as there is no error to read from a
    // success.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
}

TEST(ResumeReconcile, SmallRules) {
  // NFKC turns the full-width letters into plain A and B before the case is folded.
  EXPECT_EQ(fold_text("\xEF\xBC\xA1\xEF\xBC\xA2 "), "ab");                 // full-width AB, trailing space
  // The literals are split because A and a are hexadecimal digits: unsplit, the escape \x85 would
  // swallow the letter.
  EXPECT_EQ(fold_text("\xC2\x85" "A"), "\xC2\x85" "a");                    // U+0085 stays
  EXPECT_TRUE(is_live_event_channel(bj::parse(R"({"category":"Live Events","name":"Home vs Away"})")));
  EXPECT_FALSE(is_live_event_channel(bj::parse(R"({"category":"Live Events","name":"Home versus Away"})")));

  // Only the first reads as type/subtype: it is trimmed, lower-cased and loses its parameters. No
  // slash, two slashes or a control character leave the value exactly as it was.
  const struct {
    const char* mime;
    const char* expected;
  } mimes[] = {
      {" Application/X-MPEGURL; charset=utf-8", "application/x-mpegurl"},
      {"video", "video"},
      {"a/b/c", "a/b/c"},
      {"video/\x01mp4", "video/\x01mp4"},
  };
  for (const auto& m : mimes) {
    auto source = normalize_media_mime(bj::object{{"id", "s"}, {"mediaMime", m.mime}});
    EXPECT_EQ(source.at("mediaMime"), bj::value(m.expected)) << m.mime;
  }

  const auto merged_state = [](const char* geography) {
    auto channel = bj::object{{"name", "x"}, {"geography", bj::parse(geography)}};
    return json::json_value_to_text(merge_channel_geography(channel, nullptr).at("geography"));
  };
  // A state is kept only in the form that starts with its country, as US-CA does; a bare CA is
  // dropped and the country stays.
  EXPECT_EQ(merged_state(R"({"country":"US","state":"CA"})"), R"({"country":"US"})");
  EXPECT_EQ(merged_state(R"({"country":"US","state":"US-CA"})"), R"({"country":"US","state":"US-CA"})");

  const bj::value existing = bj::parse(
      R"({"geography":{"country":"DE"},"geographyProvenance":[{"field":"country","value":"DE","kind":"k"}]})");
  const auto merged = merge_channel_geography(bj::object{{"name", "x"}}, &existing);
  // The candidate has no geography, so the known one is taken over with its provenance. The text
  // lists members in key order, hence "kind" before "value", unlike the input.
  EXPECT_EQ(json::json_value_to_text(merged),
            R"({"geography":{"country":"DE"},"geographyProvenance":[{"field":"country","kind":"k","value":"DE"}],"name":"x"})");
  // The escape works on bytes, so ü becomes two of them, C3 and BC.
  EXPECT_EQ(encode_uri_component("a b/ü-_.!~*'()"), "a%20b%2F%C3%BC-_.!~*'()");
}

}  // namespace
}  // namespace zorvex::scan
