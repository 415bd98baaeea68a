/*
 * Reduces the stored scan checkpoint to a status and a handful of counts.
 * read_checkpoint_summary_rows fetches the row and leaves texts over their limit in the database;
 * evaluate_checkpoint_summary checks those rows, parses the contents and hands the document to
 * count_checkpoint_progress. Inside the count the order is fixed: candidates give the positions,
 * observations refer to them, and published entries are checked against the observations. Storage
 * failures and cancellation travel as errors, while a rule broken by the document ends as the
 * status "invalid".
 */
#include "scan/checkpoint_summary.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>

#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_document.h"
#include "scan/checkpoint_store.h"
#include "scan/checkpoint_store.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

// A verdict outside this list, such as "NotChecked", breaks the document instead of being skipped:
// an unchecked candidate is one with no observation at all.
constexpr std::array<std::string_view, 6> kCountedVerdicts = {"TimedOut",     "Reachable",       "PlayedHere",
                                                              "AccessDenied", "UnsupportedHere", "TemporaryUnavailable"};

// A completed count keeps published <= responded <= checked <= total, because each observation
// names a different candidate and each published entry a different responding one.
struct Progress {
  std::uint8_t version = 0;
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t responded = 0;
  std::uint64_t published = 0;
};

// A rule broken: the document is "invalid" for the summary, which is not an error.
struct Broken {};
using Count = std::variant<Progress, Broken>;

bool responding(std::string_view verdict) { return verdict == "Reachable" || verdict == "PlayedHere"; }

const bj::array* bounded_list(const bj::value& value) {
  const auto* list = value.if_array();
  return list != nullptr && list->size() <= kCheckpointListLimit ? list : nullptr;
}

// Cancellation comes back as the error of the Result, a broken rule as a Broken value inside a
// successful one, so the caller can report "invalid" without failing.
Result<Count> count_checkpoint_progress(const bj::value& document, std::string_view job_id, const CancelCheck& check) {
  const auto version = non_negative_integer(member_or_null(document, "schemaVersion"));
  if (!version || *version < 1 || *version > 3) return Broken{};
  // Version 3 stores candidates and observations as fixed-size lists and refers to candidates by
  // position; versions 1 and 2 store objects and refer to candidates by key.
  const bool packed = *version == 3;
  if (!is_text(member_or_null(document, "jobId"), job_id)) return Broken{};
  const auto* candidates = bounded_list(member_or_null(member_or_null(document, "review"), "candidates"));
  const auto* observations = bounded_list(member_or_null(document, "observations"));
  const auto* published = bounded_list(member_or_null(document, packed ? "publishedIndices" : "publishedKeys"));
  if (candidates == nullptr || observations == nullptr || published == nullptr) return Broken{};

  // Maps each key to its position, so that both forms end up with the same kind of index below.
  // The keys are views into `document`, which must stay alive and unchanged while the map is used.
  std::unordered_map<std::string_view, std::size_t> keys;
  keys.reserve(candidates->size());
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    if (auto polled = poll_every_128(check, i); !polled) return std::unexpected(polled.error());
    const auto& candidate = (*candidates)[i];
    const bj::value* key = nullptr;
    if (packed) {
      const auto* tuple = candidate.if_array();
      if (tuple != nullptr && tuple->size() == 9) key = &(*tuple)[0];
    } else if (candidate.is_object()) {
      key = &member_or_null(candidate, "key");
    }
    const auto text = key != nullptr ? checkpoint_key_text(*key) : std::nullopt;
    // emplace returns false for a repeated key, which would leave a reference by key ambiguous.
    // Version 3 is held to this rule too, although it refers by position.
    if (!text || !keys.emplace(*text, i).second) return Broken{};
  }

  Progress progress{static_cast<std::uint8_t>(*version), candidates->size(), 0, 0, 0};
  std::unordered_map<std::size_t, bool> observed;  // candidate → responding
  for (std::size_t i = 0; i < observations->size(); ++i) {
    if (auto polled = poll_every_128(check, i); !polled) return std::unexpected(polled.error());
    const auto& observation = (*observations)[i];
    std::optional<std::size_t> candidate;
    const bj::value* verdict = nullptr;
    if (packed) {
      const auto* tuple = observation.if_array();
      if (tuple == nullptr || tuple->size() != 4) return Broken{};
      const auto index = non_negative_integer((*tuple)[0]);
      // This range check is what lets `seen` be indexed directly later. With 10 candidates, 9 is
      // the last position accepted; 10 leaves `candidate` empty, which breaks the document below.
      if (index && *index < candidates->size()) candidate = *index;
      verdict = &(*tuple)[2];
    } else {
      if (!observation.is_object()) return Broken{};
      const auto* channel = member_or_null(observation, "channelId").if_string();
      if (channel != nullptr) {
        if (const auto found = keys.find(*channel); found != keys.end()) candidate = found->second;
      }
      verdict = &member_or_null(observation, "verdict");
    }
    const auto* text = verdict->if_string();
    if (!candidate || text == nullptr ||
        std::find(kCountedVerdicts.begin(), kCountedVerdicts.end(), std::string_view(*text)) == kCountedVerdicts.end()) {
      return Broken{};
    }
    // A second observation of the same candidate breaks the document; counting it could push
    // checked past total.
    if (!observed.emplace(*candidate, responding(*text)).second) return Broken{};
    ++progress.checked;
    if (responding(*text)) ++progress.responded;
  }

  std::vector<bool> seen(candidates->size(), false);
  for (std::size_t i = 0; i < published->size(); ++i) {
    if (auto polled = poll_every_128(check, i); !polled) return std::unexpected(polled.error());
    const auto& entry = (*published)[i];
    std::optional<std::size_t> candidate;
    if (packed) {
      const auto index = non_negative_integer(entry);
      if (index && *index < candidates->size()) candidate = *index;
    } else if (const auto* key = entry.if_string()) {
      if (const auto found = keys.find(*key); found != keys.end()) candidate = found->second;
    }
    if (!candidate || seen[*candidate]) return Broken{};
    seen[*candidate] = true;
    const auto found = observed.find(*candidate);
    // A published candidate needs an observation that responded: one with no observation, or with
    // "TimedOut", breaks the document.
    if (found == observed.end() || !found->second) return Broken{};
    ++progress.published;
  }
  return progress;
}

}  // namespace

// The returned view borrows from `value`, so it must not outlive it.
std::optional<std::string_view> checkpoint_key_text(const bj::value& value) {
  const auto* text = value.if_string();
  if (text == nullptr || text->size() > 256 || is_blank_text(*text) || has_control_character(*text)) {
    return std::nullopt;
  }
  return std::string_view(*text);
}

// Without the table the defaults stay in place: revision 0, layout 1 and no texts, which
// evaluate_checkpoint_summary reports as "absent".
Result<CheckpointSummaryRows> read_checkpoint_summary_rows(database::Connection& connection) {
  const auto failed = [](const database::SqliteFailure& failure) {
    return std::unexpected(database::map_storage_error(failure, "scan-checkpoint-storage-failed"));
  };
  CheckpointSummaryRows rows;
  auto catalog_revision =
      database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata WHERE singleton=1");
  if (!catalog_revision) return failed(catalog_revision.error());
  rows.catalog_revision = *catalog_revision;
  auto exists = database::table_exists(connection, "scan_checkpoint");
  if (!exists) return failed(exists.error());
  if (*exists) {
    // The casts make length count bytes, not characters. Comparing a NULL text gives NULL, which
    // COALESCE turns into 0, so the last column is a plain bool. A job id of 129 bytes arrives as
    // no value with oversize set, which tells it from one that was never stored.
    auto row = database::query_row<std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::string>,
                                   bool>(
        connection,
        "SELECT schema_version,revision,CASE WHEN length(CAST(job_id AS BLOB))<=128 THEN job_id ELSE NULL END,"
        "CASE WHEN length(CAST(contents AS BLOB))<=?1 THEN contents ELSE NULL END,"
        "COALESCE(length(CAST(contents AS BLOB))>?1,0) OR COALESCE(length(CAST(job_id AS BLOB))>128,0) "
        "FROM scan_checkpoint WHERE singleton=1",
        {static_cast<std::int64_t>(kCheckpointTextLimit)});
    if (!row) {
      if (row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("scan-checkpoint-storage-failed");
      return failed(row.error());
    }
    auto& [schema_version, revision, job_id, contents, oversize] = *row;
    rows.schema_version = schema_version;
    rows.checkpoint_revision = revision;
    rows.job_id = std::move(job_id);
    rows.contents = std::move(contents);
    rows.oversize = oversize;
  }
  if (rows.catalog_revision < 0 || rows.checkpoint_revision < 0) return fail("storage-revision-invalid");
  return rows;
}

Result<CheckpointSummary> evaluate_checkpoint_summary(const CheckpointSummaryRows& rows, const CancelCheck& check) {
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  CheckpointSummary summary;
  // The status stays "invalid" with zero counts unless a branch below replaces it, so a failed
  // check simply falls through.
  summary.checkpoint_status = "invalid";
  summary.catalog_revision = std::to_string(rows.catalog_revision);
  summary.checkpoint_revision = std::to_string(rows.checkpoint_revision);
  // This is the layout of the row, not the schemaVersion inside the document, which may be 1 to 3.
  if (rows.schema_version == 1 && !rows.oversize) {
    // Both texts missing means nothing is stored; one without the other matches neither branch and
    // stays "invalid".
    if (!rows.job_id && !rows.contents) {
      summary.checkpoint_status = "absent";
    } else if (rows.job_id && rows.contents && has_job_id_form(*rows.job_id) &&
               rows.contents->size() <= kCheckpointTextLimit) {
      auto document = record::read_text<bj::value>(*rows.contents);
      if (document) {
        auto counted = count_checkpoint_progress(*document, *rows.job_id, check);
        if (!counted) return std::unexpected(counted.error());
        if (const auto* progress = std::get_if<Progress>(&*counted)) {
          summary.checkpoint_status = "valid";
          summary.stored_version = progress->version;
          summary.total = progress->total;
          summary.checked = progress->checked;
          summary.responded = progress->responded;
          summary.published = progress->published;
          // With 10 of 10 checked, 4 responded and 3 published, the scan is unfinished. A document
          // whose three lists are empty has 0 everywhere and counts as finished.
          summary.unfinished = progress->published < progress->responded || progress->checked < progress->total;
        }
      }
    }
  }
  // A cancel that arrives after the last entry still ends as an error, not as a summary.
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return summary;
}

}  // namespace zorvex::scan
