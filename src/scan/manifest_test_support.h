// Fixtures of the candidate manifest tests: a valid packed scan checkpoint whose candidates carry
// the URL hashes and candidate digests of known stream addresses, the requests built on it, and a
// ready database that begins, fills and seals manifests through the storage operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/writer.h"
#include "common/sha256.h"
#include "scan/candidate_manifest_records.h"
#include "scan/checkpoint_test_support.h"
#include "scan/manifest_checkpoint_services.h"
#include "scan/manifest_operations.h"
#include "catalog/checkpoint_revision.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::scan::testing {

namespace bj = boost::json;

// Both the checkpoint tuple and the manifest entry of a candidate are built from this one value,
// which is why the hashes in the checkpoint match the addresses sent later in a page. The order of
// the addresses carries through to both.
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

// The tuple is positional: the candidate digest sits at position 7 and the list of address hashes
// at position 8, so adding or moving an element shifts what a reader finds there. The addresses
// themselves are left out and appear only as hashes.
inline bj::array candidate_tuple(const FixtureCandidate& candidate, std::size_t index) {
  bj::array url_list;
  bj::array hashes;
  for (const auto& url : candidate.urls) {
    url_list.emplace_back(url);
    // One hash per address, in the order of the list that goes into the digest below.
    hashes.emplace_back(encode_packed_digest(url_hash(url)));
  }
  // The digest covers this object together with the addresses, so changing the name, category or
  // source id changes the digest even when the address hashes stay the same.
  const bj::object channel{{"sourceId", sample_source().at("id")}, {"name", candidate.name}, {"category", "News"}};
  return bj::array{"key-" + std::to_string(index), 0, bj::array{}, candidate.name, 0, bj::array{},
                     bj::array{}, encode_packed_digest(candidate_digest(channel, url_list)), hashes};
}

// A valid packed checkpoint (schema version 3) of job `job_id` with these candidates, taken at
// catalog revision 0 from the sample source under empty scan preferences.
inline Sample manifest_sample(const std::vector<FixtureCandidate>& candidates, std::int64_t created_at_ms,
                              const std::string& job_id = "job-1") {
  // Starts from a packed sample with no candidates; the tuples, the counts and the category table
  // are then filled in by hand to agree with each other.
  Sample sample = packed_sample({.candidates = 0, .categories = 0, .observed = 0, .published = 0});
  bj::array tuples;
  for (std::size_t i = 0; i < candidates.size(); ++i) tuples.emplace_back(candidate_tuple(candidates[i], i));
  const auto count = static_cast<std::uint64_t>(candidates.size());
  auto& document = sample.object();
  document["jobId"] = job_id;
  document["createdAtMs"] = created_at_ms;
  document["catalogRevision"] = "0";
  document["categoryTable"] = bj::array{"News"};
  sample.candidates() = std::move(tuples);
  // The overall counts and those of the first source get the same number, because every candidate
  // is attributed to that one source. Three candidates give 3 inspected and 3 matched in both
  // places.
  for (auto* counts : {&sample.review()["counts"].as_object(), &sample.review()["sources"].as_array()[0].as_object()}) {
    (*counts)["inspected"] = count;
    (*counts)["matched"] = count;
  }
  sample.catalog.as_object()["channels"] = bj::array{};
  // Resealing has to follow the last edit, since the edits above change the content that was
  // sealed when the sample was made.
  sample.reseal();
  return sample;
}

inline std::string packed_checkpoint(const std::vector<FixtureCandidate>& candidates, std::int64_t created_at_ms,
                                     const std::string& job_id = "job-1") {
  return zorvex::json::json_value_to_text(manifest_sample(candidates, created_at_ms, job_id).document);
}

// The index must be the candidate's position in the list the checkpoint was built from, or the
// entry's addresses would be compared with another candidate's hashes.
inline ManifestEntry entry_of(const FixtureCandidate& candidate, std::uint64_t index) {
  ManifestEntry entry;
  entry.candidate_index = index;
  for (const auto& url : candidate.urls) entry.urls.emplace_back(url);
  return entry;
}

// The span borrows the text without copying it, so the string behind it must outlive the span.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The source the sample checkpoints were reviewed from.
constexpr std::string_view kInsertSource =
    "INSERT INTO source(id,name,location,kind,allow_http,ordinal) "
    "VALUES('src-1','Lists','https://lists.example/tv.m3u','url',0,0)";

struct ManifestFixture {
  database::testing::ScratchDirectory directory;
  std::vector<FixtureCandidate> candidates = fixture_candidates(3);
  // Built from the directory, so it must stay declared after it: members are initialized in
  // declaration order.
  std::filesystem::path key_file = directory.path() / "key" / "data-protection.key";

  ManifestFixture() {
    archives::testing::make_ready_database(directory);
    database::Connection connection = database::testing::open_raw(directory.database());
    // Catalog revision 0 matches the "0" that the sample checkpoint and the default requests
    // carry. An existing preference row is kept as it is.
    database::testing::exec(connection, "UPDATE metadata SET preferences_present=1,catalog_revision=0;"
                     "INSERT OR IGNORE INTO preference(singleton,volume,muted,panel_width) VALUES(1,1,0,300);" +
                         std::string(kInsertSource));
  }

  const database::ReadyStorage storage() const { return directory.storage(); }
  std::int64_t count(const std::string& sql) {
    database::Connection connection = database::testing::open_raw(directory.database());
    return database::testing::count_of(connection, sql);
  }

  ManifestBegin begin_request(std::string checkpoint_revision = "0") const {
    return {1, packed_checkpoint(candidates, catalog::stamp_time_ms()), "0", std::move(checkpoint_revision)};
  }
  // A begin request for the sample checkpoint after `change`, resealed unless told otherwise.
  ManifestBegin begin_with(const std::function<void(Sample&)>& change, bool reseal = true) const {
    // With resealing turned off, the document keeps the seal made before the change, which gives a
    // checkpoint whose content and seal disagree.
    auto sample = manifest_sample(candidates, catalog::stamp_time_ms());
    change(sample);
    if (reseal) sample.reseal();
    return {1, zorvex::json::json_value_to_text(sample.document), "0", "0"};
  }

  ManifestAppend append_request(const StoredManifest& manifest, std::uint64_t first, std::uint64_t count,
                                std::string catalog_revision = "0") const {
    ManifestAppend append{manifest.id, manifest.revision, std::move(catalog_revision), "0", {}};
    // The range must lie within the fixture's candidates, as the indexing is unchecked: with three
    // of them, first 1 and count 2 takes candidates 1 and 2. A count of 0 gives a request without
    // entries.
    for (std::uint64_t i = first; i < first + count; ++i) append.entries.push_back(entry_of(candidates[i], i));
    return append;
  }

  Result<StoredManifest> append(const StoredManifest& manifest, std::uint64_t first, std::uint64_t count) {
    auto page = run_manifest_page_prepare(storage(), append_request(manifest, first, count), {});
    if (!page) return std::unexpected(page.error());
    // The page is protected under the binding that the prepare step returned, and the same page is
    // then handed to the store step with the protected bytes. A failure in either earlier step
    // returns its error before anything is stored.
    auto sealed = protect_manifest_bytes(key_file, page->binding, bytes_of(page->plaintext), ProtectDirection::Protect);
    if (!sealed) return std::unexpected(sealed.error());
    return run_manifest_page_store(storage(), *page, *sealed, {});
  }

  // `alter` changes the prepared seal before it is protected and stored.
  Result<catalog::CommitRevisions> seal(const StoredManifest& manifest, std::string catalog_revision = "0",
                                        const CancelCheck& check = {},
                                        const std::function<void(OriginSeal&)>& alter = {}) {
    const ManifestSeal request{manifest.id, manifest.revision, std::move(catalog_revision), "0"};
    auto prepared = run_origin_directory_prepare(storage(), request, {});
    if (!prepared) return std::unexpected(prepared.error());
    // Changes made here reach both the protected capsule and the final seal call, since the
    // binding and capsule are read from the altered value afterwards.
    if (alter) alter(*prepared);
    auto capsule = protect_manifest_bytes(key_file, prepared->binding, bytes_of(prepared->capsule),
                                          ProtectDirection::Protect);
    if (!capsule) return std::unexpected(capsule.error());
    // The cancel check is passed only to this last step; the prepare step gets an empty one, so a
    // cancelling test stops the seal itself.
    return run_manifest_seal(storage(), request, *prepared, *capsule, check);
  }
};

}  // namespace zorvex::scan::testing
