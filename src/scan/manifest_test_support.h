// Fixtures of the candidate manifest tests: a packed scan checkpoint whose candidates carry the
// URL hashes and candidate digests of known stream addresses, and the requests built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/writer.h"
#include "common/sha256.h"
#include "scan/candidate_manifest_records.h"
#include "scan/manifest_checkpoint_services.h"

namespace zorvex::scan::testing {

namespace json = boost::json;

inline std::string base64url(const Sha256Digest& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const auto byte : bytes) {
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3F]);
  return out;
}

// The packed digest of a 64-digit hexadecimal digest.
inline std::string packed(const std::string& hex) {
  Sha256Digest bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return base64url(bytes);
}

struct FixtureCandidate {
  std::string name;
  std::vector<std::string> urls;
};

// The candidates' address lists, one per candidate: candidate i is "Channel i" of source "s1"
// in category "News".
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
    hashes.emplace_back(packed(json_sha256_hex(json::value(url))));
  }
  const json::array fingerprint{"s1", nullptr, candidate.name, "News", url_list, nullptr, nullptr};
  return json::array{"key-" + std::to_string(index), 0, json::array{}, candidate.name, 0, json::array{},
                     json::array{}, packed(json_sha256_hex(fingerprint)), hashes};
}

// A packed checkpoint (schema version 3) of job `job_id` with these candidates.
inline std::string packed_checkpoint(const std::vector<FixtureCandidate>& candidates, std::int64_t created_at_ms,
                                     const std::string& job_id = "job-1") {
  json::array tuples;
  for (std::size_t i = 0; i < candidates.size(); ++i) tuples.emplace_back(candidate_tuple(candidates[i], i));
  json::object document{
      {"schemaVersion", 3},
      {"jobId", job_id},
      {"createdAtMs", created_at_ms},
      {"catalogRevision", "0"},
      {"policyFingerprint", std::string(64, 'b')},
      {"sourceDefinitions", json::array{json::object{{"source", json::object{{"id", "s1"}}},
                                                     {"definitionFingerprint", std::string(64, 'c')}}}},
      {"review", json::object{{"sessionRevision", 7},
                              {"sources", json::array{json::object{{"sourceId", "s1"}, {"fingerprint", "f1"}}}},
                              {"candidates", std::move(tuples)}}},
      {"observations", json::array{}},
      {"publishedIndices", json::array{}},
      {"categoryTable", json::array{"News"}},
      {"reviewDigest", std::string(64, 'd')}};
  return zorvex::json::json_value_to_text(document);
}

inline ManifestEntry entry_of(const FixtureCandidate& candidate, std::uint64_t index) {
  ManifestEntry entry;
  entry.candidate_index = index;
  for (const auto& url : candidate.urls) entry.urls.emplace_back(url);
  return entry;
}

}  // namespace zorvex::scan::testing
