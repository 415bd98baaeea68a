/*
 * Turns a packed scan checkpoint into database rows for one manifest. Both modes first pass
 * through the same checks, which yield the parsed document, the saved checkpoint row and the job
 * id. A command then needs agreement with the saved checkpoint, while an activation needs a valid
 * saved job with a different id. Either way the rows are written by one shared step that clears
 * older open manifests, enforces the limit of two and inserts the manifest before its candidate
 * and category rows. An activation finally adds a replacement record. Document members are checked
 * early so that later steps can read them without testing again.
 */
#include "scan/manifest_begin.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json/writer.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "scan/checkpoint_store.h"
#include "scan/manifest_origin.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::execute_with_params;

// 86'400'000 ms is 24 hours. The cutoff subtracts it from the current time in the same unit.
constexpr std::int64_t kStaleOpenMs = 86'400'000;

Error manifest_invalid() { return Error{"scan-manifest-invalid"}; }

// Boost.JSON holds integers in two kinds, so both are accepted; a double such as 5.0 is not.
bool is_integer(const bj::value& value) { return value.is_int64() || value.is_uint64(); }

// The value must already be an object, since as_object() fails on other kinds; the caller tests
// that first. A missing or non-integer version counts as a mismatch.
bool is_schema(const bj::value& document, std::int64_t version) {
  const auto* member = document.as_object().if_contains("schemaVersion");
  if (member == nullptr) return false;
  if (const auto* u = member->if_uint64()) return static_cast<std::int64_t>(*u) == version;
  if (const auto* i = member->if_int64()) return *i == version;
  return false;
}

// Returns a copy, and treats a missing member like an explicit null, so two documents that both
// lack the key compare equal on it.
bj::value member_or_null(const bj::object& object, std::string_view key) {
  const auto* found = object.if_contains(key);
  return found != nullptr ? *found : bj::value(nullptr);
}

// The saved checkpoint must be this one (or none is saved).
Result<void> agree_with_saved(const CheckpointStatus& saved, const bj::object& document) {
  // check_beginning has already proved that jobId is present and a string, so the pointer is used
  // without a null test. Calling this on an unchecked document would break that.
  const auto* job = document.if_contains("jobId");
  if (saved.job_id && *saved.job_id != job->get_string()) return fail("scan-checkpoint-job-stale");
  // A saved job id without checkpoint text has only its id to match, which was done above.
  if (!saved.checkpoint) return {};
  auto stored = record::read_text<bj::value>(*saved.checkpoint);
  if (!stored) return std::unexpected(manifest_invalid());
  // The object test must come first because is_schema and get_object both rely on it. The last
  // comparison is between parsed values, so member order and spacing in the saved text do not
  // matter, but one differing value makes the checkpoint stale.
  if (!stored->is_object() || !is_schema(*stored, 3) ||
      member_or_null(stored->get_object(), "reviewDigest") != member_or_null(document, "reviewDigest") ||
      *stored != bj::value(document)) {
    return fail("scan-checkpoint-job-stale");
  }
  return {};
}

// Works on a copy, so the caller's document keeps its candidates for the inserts that follow. It
// also checks reviewDigest and createdAtMs, and insert_manifest depends on this when it later
// reads both without testing them; keep this call ahead of those reads.
Result<std::string> authority_text(const bj::object& document) {
  bj::value copy = document;
  auto& object = copy.as_object();
  auto* review = object.if_contains("review");
  if (review == nullptr || !review->is_object()) return std::unexpected(manifest_invalid());
  // The list is emptied rather than erased, so the review still has a candidates array. The bulky
  // top-level members are removed entirely.
  review->as_object()["candidates"] = bj::array();
  for (const std::string_view key : {"categoryTable", "observations", "publishedIndices"}) object.erase(key);
  const auto* digest = document.if_contains("reviewDigest");
  const auto* created = document.if_contains("createdAtMs");
  if (digest == nullptr || !digest->is_string() || created == nullptr || !is_integer(*created)) {
    return std::unexpected(manifest_invalid());
  }
  return zorvex::json::json_value_to_text(copy);
}

// Decides what happens to a manifest already stored under this job id. No row is a success with
// nothing to do; an open row whose seed equals the new document is deleted so it can be begun
// afresh; anything else is refused.
Result<void> replace_earlier(Connection& connection, const bj::value& document, std::string_view job_id) {
  auto row = database::query_row<std::string, std::int64_t, std::string>(
      connection, "SELECT id,state,seed FROM scan_manifest WHERE job_id=?1", {job_id});
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return {};
    return manifest_storage_failure(row);
  }
  const auto& [id, state, seed] = *row;
  // A state other than 0 means the manifest is no longer open and must not be replaced. The size
  // test comes before parsing, so an oversized seed is never read as JSON.
  if (state != 0 || seed.size() > kCheckpointTextLimit) return fail("scan-manifest-job-exists");
  auto earlier = record::read_text<bj::value>(seed);
  if (!earlier) return std::unexpected(manifest_invalid());
  if (*earlier != document) return fail("scan-manifest-job-exists");
  // The state is repeated in the condition so that the statement itself can only remove an open
  // manifest.
  auto deleted = execute_with_params(connection, "DELETE FROM scan_manifest WHERE id=?1 AND state=0",
                                     {std::string_view(id)});
  if (!deleted) return manifest_storage_failure(deleted);
  return {};
}

// The checks both beginnings share: the request, the expected revisions, the packed document and
// the saved checkpoint row.
struct Begun {
  bj::value parsed;
  CheckpointStatus saved;
  std::string job_id;
};

Result<Begun> check_beginning(Connection& connection, const ManifestBegin& request, const ManifestAuthority& authority,
                              const CancelCheck& check) {
  // Cheap checks on the request and its revisions come before the checkpoint is parsed, so a stale
  // request fails without that work.
  if (request.schema_version != 1) return std::unexpected(manifest_invalid());
  if (auto expected = check_expected_revisions(authority, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision);
      !expected) {
    return std::unexpected(expected.error());
  }
  auto parsed = parse_packed_checkpoint(request.checkpoint, authority.checkpoint_context(),
                                        static_cast<std::uint64_t>(authority.now_ms), check);
  if (!parsed) return std::unexpected(parsed.error());
  // The manifest schema is ensured here, before any later step queries or fills its tables.
  if (auto schema = ensure_manifest_schema(connection); !schema) return std::unexpected(schema.error());
  auto row = read_checkpoint_row(connection);
  if (!row) return std::unexpected(row.error());
  auto saved = parse_checkpoint_row(*row, authority.catalog_revision);
  if (!saved) return std::unexpected(saved.error());
  if (saved->checkpoint_status == "invalid") return fail("scan-checkpoint-clear-required");
  const auto* job = parsed->get_object().if_contains("jobId");
  if (job == nullptr || !job->is_string()) return std::unexpected(manifest_invalid());
  // The id is copied out first because `job` points into the parsed document, which the next line
  // moves away.
  std::string job_id(job->get_string());
  return Begun{std::move(*parsed), std::move(*saved), std::move(job_id)};
}

// Stale open manifests go (with `drop_other_open`, every open manifest of another job), then the
// manifest row with its candidate, category and origin rows.
Result<StoredManifest> insert_manifest(Connection& connection, const ManifestBegin& request, const Begun& begun,
                                       bool drop_other_open, const ManifestAuthority& authority,
                                       const CancelCheck& check) {
  const bj::object& document = begun.parsed.get_object();
  const std::string& job_id = begun.job_id;
  const bj::value* parsed = &begun.parsed;
  // Clamped at 0 when the clock is not past one day. With now_ms at 100'000'000 the cutoff is
  // 13'600'000: an open manifest created at 13'599'999 goes and one created at 13'600'000 stays.
  // The job's own manifest is excluded whatever its age, because replace_earlier decides about it.
  const std::int64_t cutoff = authority.now_ms > kStaleOpenMs ? authority.now_ms - kStaleOpenMs : 0;
  if (auto deleted = execute_with_params(
          connection, "DELETE FROM scan_manifest WHERE state=0 AND created_at<?1 AND job_id<>?2",
          {cutoff, std::string_view(job_id)});
      !deleted) {
    return manifest_storage_failure(deleted);
  }
  if (drop_other_open) {
    if (auto deleted = execute_with_params(connection, "DELETE FROM scan_manifest WHERE state=0 AND job_id<>?1",
                                           {std::string_view(job_id)});
        !deleted) {
      return manifest_storage_failure(deleted);
    }
  }
  // This must run before the count. With two rows stored, one of them an equal open manifest of
  // this job, the delete leaves one and the new manifest fits; counting first would report
  // capacity.
  if (auto replaced = replace_earlier(connection, *parsed, job_id); !replaced) {
    return std::unexpected(replaced.error());
  }
  auto count = database::query_value<std::int64_t>(connection, "SELECT COUNT(*) FROM scan_manifest");
  if (!count) return manifest_storage_failure(count);
  // Tested before the insert, so a count of 1 still allows the second manifest and a count of 2
  // refuses a third.
  if (*count >= 2) return fail("scan-manifest-capacity");
  auto id = random_manifest_token();
  if (!id) return std::unexpected(id.error());
  const auto* review = document.if_contains("review");
  const auto* candidates = review != nullptr && review->is_object() ? review->get_object().if_contains("candidates")
                                                                    : nullptr;
  // An empty candidates array is accepted and gives a manifest with a candidate count of 0; a
  // missing or non-array member is an error.
  if (candidates == nullptr || !candidates->is_array()) return std::unexpected(manifest_invalid());
  auto authority_value = authority_text(document);
  if (!authority_value) return std::unexpected(authority_value.error());
  // authority_text has just confirmed that this member is an integer and reviewDigest a string, so
  // at() and the typed getters below cannot fail.
  const auto& created = document.at("createdAtMs");
  const std::int64_t created_at = created.is_int64() ? created.get_int64() : static_cast<std::int64_t>(created.get_uint64());
  const std::string review_digest(document.at("reviewDigest").get_string());
  // The values are given by position without column names, so their order must follow the table's
  // column order. The request's checkpoint text is stored as received, not written out again from
  // the parsed document.
  if (auto inserted = execute_with_params(
          connection, "INSERT INTO scan_manifest VALUES(?1,?2,?3,0,0,?4,?5,?6,?7,0,0,0)",
          {std::string_view(*id), std::string_view(job_id), std::string_view(review_digest), created_at,
           std::string_view(request.checkpoint), std::string_view(*authority_value),
           static_cast<std::int64_t>(candidates->get_array().size())});
      !inserted) {
    return manifest_storage_failure(inserted);
  }
  if (auto directory = create_origin_directory(connection, *id); !directory) {
    return std::unexpected(directory.error());
  }
  {
    // One prepared statement serves all candidates, and the enclosing block ends its life before
    // the category statement is prepared.
    auto insert = connection.prepare("INSERT INTO scan_manifest_candidate VALUES(?1,?2,?3)");
    if (!insert) return manifest_storage_failure(insert);
    std::int64_t ordinal = 0;
    for (const auto& candidate : candidates->get_array()) {
      // Cancellation is polled at ordinals 0, 128, 256 and so on, which keeps a long list
      // interruptible without a poll per row.
      if (ordinal % 128 == 0) {
        if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
      }
      const std::string text = zorvex::json::json_value_to_text(candidate);
      if (auto ran = database::run_prepared(*insert, {std::string_view(*id), ordinal, std::string_view(text)}); !ran) {
        return manifest_storage_failure(ran);
      }
      // Ordinals start at 0 and follow array order, so a row's ordinal is the candidate's index in
      // the checkpoint.
      ++ordinal;
    }
  }
  {
    auto insert = connection.prepare("INSERT INTO scan_manifest_category VALUES(?1,?2,?3)");
    if (!insert) return manifest_storage_failure(insert);
    const auto* table = document.if_contains("categoryTable");
    if (table == nullptr || !table->is_array()) return std::unexpected(manifest_invalid());
    std::int64_t ordinal = 0;
    for (const auto& category : table->get_array()) {
      if (ordinal % 128 == 0) {
        if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
      }
      // Entries are checked as they are inserted, so a non-string category ends the operation
      // after the rows before it have been written.
      if (!category.is_string()) return std::unexpected(manifest_invalid());
      if (auto ran = database::run_prepared(
              *insert, {std::string_view(*id), ordinal, std::string_view(category.get_string())});
          !ran) {
        return manifest_storage_failure(ran);
      }
      ++ordinal;
    }
  }
  // A last poll catches a cancellation that came after the last 128-row step, and is the only one
  // here when both lists are empty.
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return read_manifest_state(connection, *id);
}

}  // namespace

Result<StoredManifest> begin_manifest(Connection& connection, const ManifestBegin& request,
                                      const ManifestAuthority& authority, BeginMode mode, const CancelCheck& check) {
  auto begun = check_beginning(connection, request, authority, check);
  if (!begun) return std::unexpected(begun.error());
  if (mode == BeginMode::Command) {
    if (auto agreed = agree_with_saved(begun->saved, begun->parsed.get_object()); !agreed) {
      return std::unexpected(agreed.error());
    }
    // With no saved job id, every other job's open manifest is dropped; otherwise only the stale
    // ones go.
    return insert_manifest(connection, request, *begun, !begun->saved.job_id, authority, check);
  }
  const bool allow_unfinished = mode == BeginMode::ActivationAllowingUnfinished;
  // Both reviews give an optional prior job: an error stops the activation, while an empty result
  // means there is no job to name as replaced.
  auto prior = allow_unfinished
                   ? validate_unfinished_job_review(begun->saved, static_cast<std::uint64_t>(authority.now_ms), check)
                   : validate_job_review(begun->saved);
  if (!prior) return std::unexpected(prior.error());
  // An activation always begins a new job.
  if (begun->saved.job_id == begun->job_id) return fail("scan-checkpoint-job-stale");
  // An abandoned activation leaves an open manifest of its own job; the new job replaces it.
  auto manifest = insert_manifest(connection, request, *begun, true, authority, check);
  if (!manifest) return manifest;
  // The two nulls stand for "no job replaced" and are filled in only when there is a prior one.
  // The string views borrow from `manifest` and `prior`, which must both outlive the insert below.
  std::vector<database::Param> params{std::string_view(manifest->id), nullptr, nullptr, authority.catalog_revision,
                                      authority.checkpoint_revision,
                                      static_cast<std::int64_t>(allow_unfinished ? 1 : 0)};
  if (*prior) {
    params[1] = std::string_view((*prior)->job_id);
    params[2] = std::string_view((*prior)->review_digest);
  }
  if (auto inserted =
          execute_with_params(connection, "INSERT INTO scan_manifest_replacement VALUES(?1,?2,?3,?4,?5,?6)", params);
      !inserted) {
    return manifest_storage_failure(inserted);
  }
  return manifest;
}

}  // namespace zorvex::scan
