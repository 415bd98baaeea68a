// A valid scan checkpoint and its matching catalog and preferences, built in code so tests,
// the fuzz seeds and the benchmark can break one member at a time. Digests and fingerprints are
// computed with the production functions; reseal() recomputes them after a change so a test
// reaches the rule it aims at instead of failing at the digest.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"
#include "scan/packed_checkpoint.h"

namespace zorvex::scan::testing {

// "ok" or the error code: one column of the refusal tables.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

inline constexpr std::uint64_t kNowMs = 1700000000000;
inline constexpr std::int64_t kCatalogRevision = 17;

struct SampleOptions {
  std::size_t candidates = 3;
  std::size_t categories = 2;   // candidates take categories round-robin, first use in order
  std::size_t observed = 2;     // the first candidates carry a "Reachable" observation
  std::size_t published = 1;    // the first observed candidates are published
};

inline std::string stream_url(std::size_t i) {
  return "https://stream.example/" + std::to_string(i) + "/index.m3u8";
}

// An array of exactly one element: braces around a single array would copy it instead.
inline boost::json::array one(boost::json::value element) {
  boost::json::array out;
  out.push_back(std::move(element));
  return out;
}

inline boost::json::object sample_source() {
  return {{"id", "src-1"},
          {"name", "Lists"},
          {"kind", "url"},
          {"location", "https://lists.example/tv.m3u"},
          {"allowHttp", false}};
}

inline boost::json::value reachable_evidence() {
  return boost::json::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}};
}

// A packed document with everything it refers to.
struct Sample {
  boost::json::value document;
  boost::json::value catalog;
  boost::json::value preferences = boost::json::object{};

  CheckpointContext context() const { return {&preferences, &catalog, kCatalogRevision}; }
  CheckpointContext without_preferences() const { return {nullptr, &catalog, kCatalogRevision}; }
  boost::json::object& object() { return document.as_object(); }
  boost::json::object& review() { return document.as_object()["review"].as_object(); }
  boost::json::array& candidates() { return review()["candidates"].as_array(); }

  // Recomputes the policy fingerprint and the review digest.
  void reseal() {
    if (auto policy = policy_fingerprint(document, preferences)) object()["policyFingerprint"] = *policy;
    const auto version = non_negative_integer(member_or_null(document, "schemaVersion"));
    if (version == 1u) return;  // the plain form carries no review digest
    auto digest = version == 3u ? packed_review_digest(document, {}) : review_fingerprint(object()["review"]);
    if (digest) object()["reviewDigest"] = *digest;
  }
};

inline Sample packed_sample(const SampleOptions& options = {}) {
  using boost::json::array;
  using boost::json::object;
  Sample sample;
  const object source = sample_source();
  array categories;
  for (std::size_t c = 0; c < options.categories; ++c) categories.emplace_back("Category " + std::to_string(c));
  array candidates;
  array channels;
  candidates.reserve(options.candidates);
  for (std::size_t i = 0; i < options.candidates; ++i) {
    const std::size_t category = options.categories == 0 ? 0 : i % options.categories;
    const std::string name = "Channel " + std::to_string(i);
    const object channel{{"sourceId", "src-1"},
                         {"name", name},
                         {"category", categories[category]},
                         {"geography", object{{"country", "US"}}}};
    const array urls{boost::json::value(stream_url(i))};
    candidates.push_back(array{"key-" + std::to_string(i),
                               0,
                               array{},
                               name,
                               category,
                               one(array{one("US"), array{}, array{}}),
                               array{},
                               encode_packed_digest(candidate_digest(channel, urls)),
                               array{encode_packed_digest(url_hash(stream_url(i)))}});
    object catalog_channel = channel;
    catalog_channel["id"] = "ch-" + std::to_string(i);
    catalog_channel["urls"] = urls;
    channels.push_back(std::move(catalog_channel));
  }
  array observations;
  for (std::size_t i = 0; i < options.observed; ++i) {
    observations.push_back(array{i, kNowMs - 500, "Reachable", reachable_evidence()});
  }
  array published;
  for (std::size_t i = 0; i < options.published; ++i) published.emplace_back(i);
  const auto count = static_cast<std::uint64_t>(options.candidates);
  sample.document = object{
      {"schemaVersion", 3},
      {"jobId", "job-1"},
      {"createdAtMs", kNowMs - 1000},
      {"catalogRevision", std::to_string(kCatalogRevision)},
      {"sourceDefinitions",
       array{object{{"source", source}, {"definitionFingerprint", source_fingerprint(source)}}}},
      {"budgetMs", 45000},
      {"platform", "linux-x64"},
      {"observerProfile", "default"},
      {"review",
       object{{"sessionRevision", "session-1"},
              {"query", ""},
              {"status", "completed"},
              {"sources", array{object{{"sourceId", "src-1"},
                                       {"fingerprint", "fp-1"},
                                       {"status", "completed"},
                                       {"inspected", count},
                                       {"matched", count},
                                       {"warnings", 0}}}},
              {"counts", object{{"inspected", count},
                                {"matched", count},
                                {"failedSources", 0},
                                {"canceledSources", 0}}},
              {"candidates", std::move(candidates)}}},
      {"categoryTable", std::move(categories)},
      {"observations", std::move(observations)},
      {"publishedIndices", std::move(published)}};
  sample.catalog = object{{"schemaVersion", 1},
                          {"sources", array{source}},
                          {"channels", std::move(channels)}};
  sample.reseal();
  return sample;
}

// The same scan as a schema-2 document: expanded candidates, observations by key, published
// keys, the review fingerprint as its digest.
inline Sample resumable_sample(Sample sample) {
  using boost::json::array;
  using boost::json::object;
  object& doc = sample.object();
  array expanded;
  for (const auto& tuple : sample.candidates()) expanded.push_back(*decode_packed_candidate(sample.document, tuple));
  array observations;
  for (const auto& tuple : doc["observations"].as_array()) {
    const auto& t = tuple.as_array();
    const auto& candidate = expanded[t[0].to_number<std::size_t>()];
    observations.push_back(object{{"channelId", candidate.at("key")},
                                  {"sourceId", candidate.at("sourceId")},
                                  {"fingerprint", candidate.at("sourceFingerprint")},
                                  {"platform", doc["platform"]},
                                  {"observedAt", t[1]},
                                  {"verdict", t[2]},
                                  {"evidence", t[3]}});
  }
  array keys;
  for (const auto& index : doc["publishedIndices"].as_array()) {
    keys.push_back(expanded[index.to_number<std::size_t>()].at("key"));
  }
  doc.erase("categoryTable");
  doc.erase("publishedIndices");
  doc["schemaVersion"] = 2;
  doc["observations"] = std::move(observations);
  doc["publishedKeys"] = std::move(keys);
  sample.review()["candidates"] = std::move(expanded);
  sample.reseal();
  return sample;
}

inline Sample resumable_sample(const SampleOptions& options = {}) {
  return resumable_sample(packed_sample(options));
}

// The names the checkpoint tests use throughout.
namespace names {
using boost::json::array;
using boost::json::object;
using boost::json::value;
using testing::code_of;
using testing::kNowMs;
using testing::Sample;
}  // namespace names

}  // namespace zorvex::scan::testing
