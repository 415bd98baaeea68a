#include "scan/manifest_checkpoint_services.h"

#include <array>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/url.h"

namespace zorvex::scan {
namespace {

namespace json = boost::json;
using database::Connection;

constexpr std::size_t kUrlLimit = 16'384;

Error invalid() { return Error{"scan-checkpoint-invalid"}; }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return lower_hex(digest);
}

Result<void> verify_candidate_urls(const json::value& candidate, std::span<const SensitiveString> urls) {
  const auto* record = candidate.if_object();
  const auto* reference = record != nullptr ? record->if_contains("reference") : nullptr;
  const auto* reference_object = reference != nullptr ? reference->if_object() : nullptr;
  const auto* hashes_value = reference_object != nullptr ? reference_object->if_contains("urlHashes") : nullptr;
  const auto* hashes = hashes_value != nullptr ? hashes_value->if_array() : nullptr;
  if (hashes == nullptr) return std::unexpected(invalid());
  if (urls.empty() || urls.size() > 16 || urls.size() != hashes->size()) return fail("scan-manifest-url-mismatch");
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const std::string_view url = urls[i].reveal();
    if (url.size() > kUrlLimit || has_control_character(url) || !seen.insert(url).second) return std::unexpected(invalid());
    if (auto resumable = check_resumable_location(url, false, true); !resumable) return resumable;
    const auto* expected = (*hashes)[i].if_string();
    if (expected == nullptr) return std::unexpected(invalid());
    if (url_hash(url) != *expected) return fail("scan-manifest-url-mismatch");
  }
  const auto* digest = reference_object->if_contains("candidateDigest");
  if (digest == nullptr || !digest->is_string()) return std::unexpected(invalid());
  const auto* channel = record->if_contains("channel");
  json::array addresses;
  for (const auto& url : urls) addresses.emplace_back(url.reveal());
  if (candidate_digest(channel != nullptr ? *channel : json::value(nullptr), addresses) != digest->get_string()) {
    return fail("scan-manifest-candidate-mismatch");
  }
  return {};
}

Result<CheckpointRow> read_checkpoint_row(Connection& connection) {
  const auto map = [](const database::SqliteFailure& failure) {
    return database::map_storage_error(failure, "scan-checkpoint-storage-failed");
  };
  auto exists = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='scan_checkpoint')");
  if (!exists) return std::unexpected(map(exists.error()));
  if (!*exists) return CheckpointRow{};
  auto row = database::query_row<std::int64_t, std::optional<std::string>, std::optional<std::string>>(
      connection, "SELECT revision,job_id,contents FROM scan_checkpoint WHERE singleton=1");
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return std::unexpected(invalid());
    return std::unexpected(map(row.error()));
  }
  CheckpointRow read{std::get<0>(*row), std::move(std::get<1>(*row)), std::move(std::get<2>(*row)), true};
  if (read.revision < 0 || read.job_id.has_value() != read.contents.has_value()) read.valid = false;
  if (read.contents) {
    auto document = record::read_text<json::value>(*read.contents);
    const auto* object = document ? document->if_object() : nullptr;
    const auto* job = object != nullptr ? object->if_contains("jobId") : nullptr;
    if (job == nullptr || !job->is_string() || job->get_string() != *read.job_id) read.valid = false;
  }
  return read;
}

Result<std::int64_t> save_sealed_checkpoint(Connection& connection, const json::value& document,
                                            std::int64_t expected_revision) {
  const auto map = [](const database::SqliteFailure& failure) {
    return std::unexpected(database::map_storage_error(failure, "scan-checkpoint-storage-failed"));
  };
  const auto* object = document.if_object();
  const auto* job = object != nullptr ? object->if_contains("jobId") : nullptr;
  if (job == nullptr || !job->is_string()) return std::unexpected(invalid());
  if (auto created = connection.execute_batch(
          "CREATE TABLE IF NOT EXISTS scan_checkpoint(singleton INTEGER PRIMARY KEY CHECK(singleton=1),"
          "schema_version INTEGER NOT NULL CHECK(schema_version=1),revision INTEGER NOT NULL CHECK(revision>=0),"
          "job_id TEXT,contents TEXT);INSERT OR IGNORE INTO scan_checkpoint VALUES(1,1,0,NULL,NULL);");
      !created) {
    return map(created.error());
  }
  auto revision = database::query_value<std::int64_t>(connection, "SELECT revision FROM scan_checkpoint WHERE singleton=1");
  if (!revision) return map(revision.error());
  if (*revision != expected_revision) return fail("scan-checkpoint-revision-stale");
  if (*revision == INT64_MAX) return std::unexpected(invalid());
  const std::string contents = zorvex::json::json_value_to_text(document);
  if (contents.size() > kCheckpointTextLimit) return std::unexpected(invalid());
  const std::string job_id(job->get_string());
  if (auto updated = database::execute_with_params(
          connection, "UPDATE scan_checkpoint SET revision=revision+1,job_id=?1,contents=?2 WHERE singleton=1",
          {std::string_view(job_id), std::string_view(contents)});
      !updated) {
    return map(updated.error());
  }
  return *revision + 1;
}

}  // namespace zorvex::scan
