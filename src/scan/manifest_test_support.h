// Fixtures of the candidate manifest tests: a valid packed scan checkpoint whose candidates carry
// the URL hashes and candidate digests of known stream addresses, and the requests built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/writer.h"
#include "common/sha256.h"
#include "scan/candidate_manifest_records.h"
#include "scan/checkpoint_test_support.h"
#include "scan/manifest_checkpoint_services.h"

namespace zorvex::scan::testing {

namespace json = boost::json;

struct FixtureCandidate {
  std::string name;
  std::vector<std::string> urls;
};

// The candidates' address lists, one per candidate: candidate i is "Channel i" of the sample
// source in category "News".
inline std::vector<FixtureCandidate> fixture_candidates(std::size_t count) {
  std::vector<FixtureCandidate> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    candidates.push_back({"Channel " + std::to_string(i),
                          {"https://media" + std::to_string(i % 2) + ".example/live/" + std::to_string(i) + ".m3u8",
                           "http://backup.example:8080/" + std::to_string(i)}});
  }
  return candidates;
}

inline json::array candidate_tuple(const FixtureCandidate& candidate, std::size_t index) {
  json::array url_list;
  json::array hashes;
  for (const auto& url : candidate.urls) {
    url_list.emplace_back(url);
    hashes.emplace_back(encode_packed_digest(url_hash(url)));
  }
  const json::object channel{{"sourceId", sample_source().at("id")}, {"name", candidate.name}, {"category", "News"}};
  return json::array{"key-" + std::to_string(index), 0, json::array{}, candidate.name, 0, json::array{},
                     json::array{}, encode_packed_digest(candidate_digest(channel, url_list)), hashes};
}

// A valid packed checkpoint (schema version 3) of job `job_id` with these candidates, taken at
// catalog revision 0 from the sample source under empty scan preferences.
inline Sample manifest_sample(const std::vector<FixtureCandidate>& candidates, std::int64_t created_at_ms,
                              const std::string& job_id = "job-1") {
  Sample sample = packed_sample({.candidates = 0, .categories = 0, .observed = 0, .published = 0});
  json::array tuples;
  for (std::size_t i = 0; i < candidates.size(); ++i) tuples.emplace_back(candidate_tuple(candidates[i], i));
  const auto count = static_cast<std::uint64_t>(candidates.size());
  auto& document = sample.object();
  document["jobId"] = job_id;
  document["createdAtMs"] = created_at_ms;
  document["catalogRevision"] = "0";
  document["categoryTable"] = json::array{"News"};
  sample.candidates() = std::move(tuples);
  for (auto* counts : {&sample.review()["counts"].as_object(), &sample.review()["sources"].as_array()[0].as_object()}) {
    (*counts)["inspected"] = count;
    (*counts)["matched"] = count;
  }
  sample.catalog.as_object()["channels"] = json::array{};
  sample.reseal();
  return sample;
}

inline std::string packed_checkpoint(const std::vector<FixtureCandidate>& candidates, std::int64_t created_at_ms,
                                     const std::string& job_id = "job-1") {
  return zorvex::json::json_value_to_text(manifest_sample(candidates, created_at_ms, job_id).document);
}

inline ManifestEntry entry_of(const FixtureCandidate& candidate, std::uint64_t index) {
  ManifestEntry entry;
  entry.candidate_index = index;
  for (const auto& url : candidate.urls) entry.urls.emplace_back(url);
  return entry;
}

}  // namespace zorvex::scan::testing
