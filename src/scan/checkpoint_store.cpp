/*
 * Reads and classifies the single scan_checkpoint row and decides what a save, advance, discard or
 * replacement leaves in it. Each mutation passes read_for_mutation, which compares the caller's
 * expected revision with the row's; a routine for its kind then builds or checks the document, and
 * write_document stores it, while a discard clears the row itself. A successful mutation writes
 * the expected revision plus one. The document has a second stamp, catalogRevision, which ties it
 * to the catalog it was validated against. Manifest deletion and row update are separate
 * statements, so the caller's transaction must make them one step.
 */
#include "scan/checkpoint_store.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/checkpoint_revision.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_document.h"
#include "scan/checkpoint_writers.h"
#include "scan/manifest_store.h"
#include "scan/packed_checkpoint.h"
#include "scan/packed_progress.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using scan_commit::AdvanceCheckpoint;
using scan_commit::DiscardCheckpoint;
using scan_commit::Mutation;
using scan_commit::SaveCheckpoint;

// In bytes, as it is compared with size(); it bounds channel ids and published keys alike.
constexpr std::size_t kKeyLimit = 256;
// read_for_mutation refuses this value, which is what lets the writers compute the expected
// revision plus one without signed overflow.
constexpr std::int64_t kRevisionMax = std::numeric_limits<std::int64_t>::max();

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

Error storage_failed(const database::SqliteFailure& failure) {
  return database::map_storage_error(failure, "scan-checkpoint-storage-failed");
}

// The member as the integer 1, 2 or 3 (no fraction, no sign); 0 otherwise.
std::uint64_t document_version(const bj::value& document) {
  const auto version = non_negative_integer(member_or_null(document, "schemaVersion"));
  return version && *version >= 1 && *version <= 3 ? *version : 0;
}

// A parse failure carries no code, so each caller picks its own: validate_job_review answers with
// the invalid code, validate_unfinished_job_review with "scan-checkpoint-clear-required".
std::optional<bj::value> parse_document(std::string_view text) {
  auto parsed = record::read_text<bj::value>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Version 3 names its progress publishedIndices and adds categoryTable; versions 1 and 2 have
// publishedKeys and neither of those. An unknown member makes the stored document invalid, so a
// new member must be added here before it is written. A missing member is not noticed at this
// point.
bool allowed_members(const bj::value& document, std::uint64_t version) {
  if (version == 3) {
    return check_allowed_keys(document, {"schemaVersion", "jobId", "createdAtMs", "catalogRevision",
                                         "policyFingerprint", "sourceDefinitions", "budgetMs", "platform",
                                         "observerProfile", "preferredRegion", "review", "observations",
                                         "publishedIndices", "reviewDigest", "categoryTable"})
        .has_value();
  }
  return check_allowed_keys(document, {"schemaVersion", "jobId", "createdAtMs", "catalogRevision",
                                       "policyFingerprint", "sourceDefinitions", "budgetMs", "platform",
                                       "observerProfile", "preferredRegion", "review", "observations",
                                       "publishedKeys", "reviewDigest"})
      .has_value();
}

// Needs row.contents to be set, which parse_checkpoint_row checks first. This is a check of the
// frame alone: version, job id and member names. Validation against the catalog is left to the
// callers that have one. The size is tested before parsing so that an oversized text is not parsed
// at all.
bool contents_valid(const CheckpointRow& row, bool job_form) {
  if (!row.job_id || row.contents->size() > kCheckpointTextLimit) return false;
  const auto document = parse_document(*row.contents);
  if (!document) return false;
  const auto version = document_version(*document);
  // The job id inside the document must equal the row's column, or the two could name different
  // jobs. row.schema_version is the version of the row, fixed at 1, and is separate from the
  // document's own version of 1 to 3.
  return version != 0 && is_text(member_or_null(*document, "jobId"), *row.job_id) &&
         allowed_members(*document, version) && row.schema_version == 1 && job_form;
}

// Upper case is refused, so one digest has one spelling and can be compared as text.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The key rule of added channel ids and published keys.
bool is_key_text(std::string_view key) {
  return key.size() <= kKeyLimit && !is_blank_text(key) && !has_control_character(key);
}

// ---- the schemaVersion 2 merge -------------------------------------------------------------

Result<void> merge_observations(bj::object& document, const bj::array& added, const CancelCheck& check) {
  // Indexes the stored observations by channel, then appends those whose channel is new. An equal
  // repeat is skipped and a differing one is a conflict, so an advance can be sent again but
  // cannot overwrite a result. With A and B stored, adding the same B and a new C appends C alone,
  // at position 2. An absent member becomes null through operator[] and is refused as not an
  // array. An error can leave the document partly merged, so the caller must drop it.
  auto* stored = document["observations"].if_array();
  if (stored == nullptr || stored->size() > kCheckpointListLimit) return checkpoint_invalid();
  std::unordered_map<std::string, std::size_t> positions;
  positions.reserve(stored->size() + added.size());
  for (std::size_t i = 0; i < stored->size(); ++i) {
    if (auto polled = poll(check); !polled) return polled;
    auto channel = checkpoint_string_field((*stored)[i], "channelId", kKeyLimit, false);
    if (!channel) return std::unexpected(channel.error());
    if (!positions.emplace(std::string(*channel), i).second) return checkpoint_invalid();
  }
  // Channels within this one request. A channel sent twice is refused even when both entries are
  // equal, unlike a repeat of a stored one.
  std::unordered_set<std::string> sent;
  for (const auto& observation : added) {
    if (auto polled = poll(check); !polled) return polled;
    auto channel = checkpoint_string_field(observation, "channelId", kKeyLimit, false);
    if (!channel) return std::unexpected(channel.error());
    if (!sent.emplace(*channel).second) return checkpoint_invalid();
    if (const auto found = positions.find(std::string(*channel)); found != positions.end()) {
      if ((*stored)[found->second] != observation) return code("scan-checkpoint-progress-conflict");
      continue;
    }
    // Tested just before an append, so a list that is already full still accepts a request that
    // repeats stored entries.
    if (stored->size() >= kCheckpointListLimit) return code(kCheckpointTooLarge);
    // The size before the append is the index the new element gets. Positions are kept as indexes
    // because push_back may move the elements and would leave pointers dangling.
    positions.emplace(std::string(*channel), stored->size());
    stored->push_back(observation);
  }
  return {};
}

Result<void> merge_published_keys(bj::object& document, const std::vector<std::string>& added,
                                  const CancelCheck& check) {
  // Same scheme as the observations, but a key is its own identity, so a repeat of a stored key
  // cannot conflict and is skipped. Stored keys need only be distinct strings, while added ones
  // must also pass is_key_text.
  auto* stored = document["publishedKeys"].if_array();
  if (stored == nullptr || stored->size() > kCheckpointListLimit) return checkpoint_invalid();
  std::unordered_set<std::string> keys;
  keys.reserve(stored->size() + added.size());
  for (const auto& key : *stored) {
    if (auto polled = poll(check); !polled) return polled;
    if (!key.is_string() || !keys.emplace(key.get_string()).second) return checkpoint_invalid();
  }
  // Holds views into added, which outlives the set, so no key is copied.
  std::unordered_set<std::string_view> sent;
  for (const auto& key : added) {
    if (auto polled = poll(check); !polled) return polled;
    if (!is_key_text(key) || !sent.insert(key).second) return checkpoint_invalid();
    if (keys.contains(key)) continue;
    if (stored->size() >= kCheckpointListLimit) return code(kCheckpointTooLarge);
    keys.insert(key);
    stored->emplace_back(key);
  }
  return {};
}

// ---- the mutation's written form, counted -----------------------------------------------------

Result<void> count_member(CheckpointDeltaCounter& counter, std::string_view name, const bj::value& value) {
  // Begins with a comma, so it must follow at least one member; measure_mutation writes "kind"
  // first for that. Name and value go through the JSON writer so that quotes and escapes are
  // counted as well: a jobId of "ab" adds 1 + 7 + 1 + 4 = 13 characters.
  if (auto written = counter.write(","); !written) return written;
  if (auto written = write_checkpoint_json(counter, bj::value(bj::string(name))); !written) return written;
  if (auto written = counter.write(":"); !written) return written;
  return write_checkpoint_json(counter, value);
}

Result<void> count_text_member(CheckpointDeltaCounter& counter, std::string_view name, std::string_view text) {
  return count_member(counter, name, bj::value(bj::string(text)));
}

// ---- the store's pieces -------------------------------------------------------------------------

// JSON equality of two documents' member, an absent member on both sides included.
bool same_member(const bj::value& a, const bj::value& b, std::string_view name) {
  // Presence is compared first, so that a member written as null does not count as equal to one
  // that is absent.
  if (has_member(a, name) != has_member(b, name)) return false;
  return member_or_null(a, name) == member_or_null(b, name);
}

// Through the size-limited writer; `measured` (the advance's delta count) reserves the buffer
// once, with 20 bytes for the stamped revision.
Result<std::string> serialize_document(const bj::value& document, std::uint64_t measured) {
  CheckpointSizeWriter writer;
  // A count of 0 means nothing was measured, as for Save and Replace, and the buffer grows as
  // needed. The stamped revision may be longer than the counted one, but an int64 has at most 19
  // digits, so 20 more bytes suffice.
  if (measured > 0) writer.reserve(measured > kCheckpointTextBound ? kCheckpointTextBound : measured + 20);
  if (auto written = write_checkpoint_json(writer, document); !written) return code(kCheckpointTooLarge);
  return writer.take();
}

// A Save continuing the stored job: same job header and review, no progress lost.
Result<void> check_continuation(const CheckpointStatus& stored_status, const bj::value& next,
                                std::string_view next_job_id, std::int64_t base_catalog_revision,
                                const CancelCheck& check) {
  // Needs a stored document, so store_save calls it for the status "valid" alone. The catalog
  // revision is compared first, then the version, the header members, the progress and last the
  // job id; when several differ, the first of these decides the code.
  const auto stored = parse_document(*stored_status.checkpoint);
  if (!stored) return checkpoint_invalid();
  const auto& revision_text = member_or_null(*stored, "catalogRevision");
  if (!revision_text.is_string()) return checkpoint_invalid();
  auto revision = catalog::parse_checkpoint_revision(revision_text.get_string());
  if (!revision) return std::unexpected(revision.error());
  // The stored stamp must equal the catalog's revision before this commit. write_document stamps
  // the revision after it, so the next save or advance can match again.
  if (*revision != base_catalog_revision) return code("catalog-revision-stale");
  const auto& stored_version = member_or_null(*stored, "schemaVersion");
  const auto& next_version = member_or_null(next, "schemaVersion");
  // Comparing an optional with 3u is false when it is empty, so a missing or malformed version
  // counts as not packed.
  const bool stored_packed = non_negative_integer(stored_version) == 3u;
  const bool next_packed = non_negative_integer(next_version) == 3u;
  // Version 3 can be continued by version 3 alone, because its progress is kept in another form.
  // Stored 2 with a next of 3 is refused; stored 1 with a next of 2 goes on to the checks below.
  if ((stored_packed || next_packed) && stored_version != next_version) return code("scan-checkpoint-job-stale");
  // What the job was created with may not change while it runs. categoryTable is absent from
  // versions 1 and 2, which same_member accepts when both sides lack it.
  for (const std::string_view name : {"createdAtMs", "policyFingerprint", "sourceDefinitions", "budgetMs", "platform",
                                      "observerProfile", "preferredRegion", "review", "categoryTable"}) {
    if (auto polled = poll(check); !polled) return polled;
    if (!same_member(*stored, next, name)) return code("scan-checkpoint-job-stale");
  }
  if (next_packed) {
    if (auto kept = check_packed_progress(*stored, next, check); !kept) return kept;
  } else {
    auto next_keys = checkpoint_array_field(next, "publishedKeys", kCheckpointListLimit);
    if (!next_keys) return std::unexpected(next_keys.error());
    std::unordered_set<std::string> keys;
    // Keys are compared by their JSON text, so an entry of another kind is compared too instead of
    // failing on a string access.
    for (const auto& key : **next_keys) keys.insert(zorvex::json::json_value_to_text(key));
    auto stored_keys = checkpoint_array_field(*stored, "publishedKeys", kCheckpointListLimit);
    if (!stored_keys) return std::unexpected(stored_keys.error());
    for (const auto& key : **stored_keys) {
      // The new list may grow but not shrink: with a and b stored, a and c are refused because b
      // is gone.
      if (!keys.contains(zorvex::json::json_value_to_text(key))) return code("scan-checkpoint-progress-stale");
    }
    auto next_observations = checkpoint_array_field(next, "observations", kCheckpointListLimit);
    if (!next_observations) return std::unexpected(next_observations.error());
    // Points into next, which is not changed in this function, so the pointers stay good for the
    // loop below.
    std::unordered_map<std::string, const bj::value*> by_channel;
    for (const auto& observation : **next_observations) {
      auto channel = checkpoint_string_field(observation, "channelId", kKeyLimit, false);
      if (!channel) return std::unexpected(channel.error());
      if (!by_channel.emplace(std::string(*channel), &observation).second) return checkpoint_invalid();
    }
    auto stored_observations = checkpoint_array_field(*stored, "observations", kCheckpointListLimit);
    if (!stored_observations) return std::unexpected(stored_observations.error());
    for (const auto& observation : **stored_observations) {
      if (auto polled = poll(check); !polled) return polled;
      const auto& channel = member_or_null(observation, "channelId");
      // A stored observation without a text channelId is treated like one whose channel is missing
      // from next, and ends as stale progress.
      const auto found = channel.is_string() ? by_channel.find(std::string(channel.get_string())) : by_channel.end();
      if (found == by_channel.end()) return code("scan-checkpoint-progress-stale");
      const auto before = non_negative_integer(member_or_null(observation, "observedAt"));
      // A stored observation without a usable time sets no lower bound; that its channel is still
      // present is enough.
      if (!before) continue;
      const auto after = non_negative_integer(member_or_null(*found->second, "observedAt"));
      // An observation may be kept or renewed but not go back in time. With 100 stored, 100 and
      // 101 pass, while 99 or a missing time is refused.
      if (!after || *after < *before) return code("scan-checkpoint-progress-stale");
    }
  }
  if (stored_status.job_id && *stored_status.job_id != next_job_id) return code("scan-checkpoint-job-stale");
  return {};
}

// The tail of Save, Replace and Advance: retire other jobs' sealed manifests, stamp, write.
Result<std::string> write_document(Connection& connection, bj::value document, const std::string& job_id,
                                   std::int64_t expected_revision, std::int64_t committed_catalog_revision,
                                   std::uint64_t measured) {
  const auto& digest = member_or_null(document, "reviewDigest");
  // Stays empty when the document has no text digest, and the manifest deletion is then told so.
  std::optional<std::string> review_digest;
  if (digest.is_string()) review_digest = std::string(digest.get_string());
  if (auto deleted = delete_foreign_sealed_manifests(connection, job_id, review_digest); !deleted) {
    return std::unexpected(deleted.error());
  }
  // Stamped after validation, because context_of gives the validator the revision before the
  // commit, and the document had to match that one. It is stored as text, which is the form
  // parse_checkpoint_revision reads back. The document must be an object here, as as_object throws
  // otherwise.
  document.as_object()["catalogRevision"] = std::to_string(committed_catalog_revision);
  auto text = serialize_document(document, measured);
  if (!text) return std::unexpected(text.error());
  // Revision, job id and contents change in one statement, so the column and the document's jobId
  // stay equal, as contents_valid demands on the next read.
  if (auto updated = database::execute_with_params(
          connection, "UPDATE scan_checkpoint SET revision=?1,job_id=?2,contents=?3 WHERE singleton=1",
          {expected_revision + 1, std::string_view(job_id), std::string_view(*text)});
      !updated) {
    return std::unexpected(storage_failed(updated.error()));
  }
  return std::to_string(expected_revision + 1);
}

Result<std::string> new_job_id(const bj::value& document) {
  // Any failure of the member reader is folded into the one invalid code.
  auto job = checkpoint_string_field(document, "jobId", kJobIdLimit, false);
  if (!job) return checkpoint_invalid();
  return std::string(*job);
}

// The prologue of every kind: table, row, status, revision checks.
Result<CheckpointStatus> read_for_mutation(Connection& connection, const catalog::CheckpointStoreCall& call) {
  // The table comes first, so the first mutation on a database without it does not fail on the
  // read that follows. An invalid row is no error here: its status is returned, since a discard
  // may still clear it.
  if (auto created = create_checkpoint_table(connection); !created) return std::unexpected(created.error());
  auto row = read_checkpoint_row(connection);
  if (!row) return std::unexpected(row.error());
  auto status = parse_checkpoint_row(*row, call.catalog_revision_before);
  if (!status) return status;
  auto stored = catalog::parse_checkpoint_revision(status->checkpoint_revision);
  if (!stored) return std::unexpected(stored.error());
  // Compared before the test for the largest revision, so a caller with an outdated number is told
  // it is stale and not that the revisions are used up.
  if (*stored != call.expected_revision) return code("scan-checkpoint-revision-stale");
  if (call.expected_revision == kRevisionMax) return code("scan-checkpoint-revision-exhausted");
  return status;
}

// The context points into call and must not outlive it.
CheckpointContext context_of(const catalog::CheckpointStoreCall& call) {
  return {&call.preferences, &call.catalog, call.catalog_revision_before};
}

// The new document is validated before the stored status is looked at, so a bad document is
// reported ahead of "scan-checkpoint-clear-required". With the status "absent" there is nothing to
// continue, and a valid document starts a new job.
Result<std::string> store_save(Connection& connection, const SaveCheckpoint& save, const CheckpointStatus& stored,
                               const catalog::CheckpointStoreCall& call, const CancelCheck& check) {
  auto document = parse_and_validate_checkpoint(save.checkpoint, context_of(call), call.now_ms, check);
  if (!document) return std::unexpected(document.error());
  auto job_id = new_job_id(*document);
  if (!job_id) return job_id;
  if (stored.checkpoint_status == "invalid") return code("scan-checkpoint-clear-required");
  if (stored.checkpoint_status == "valid") {
    if (auto continued = check_continuation(stored, *document, *job_id, call.catalog_revision_before, check);
        !continued) {
      return std::unexpected(continued.error());
    }
  }
  return write_document(connection, std::move(*document), *job_id, call.expected_revision,
                        call.catalog_revision_after, 0);
}

Result<std::string> store_advance(Connection& connection, const Mutation& advance, const CheckpointStatus& stored,
                                  const catalog::CheckpointStoreCall& call, const CancelCheck& check) {
  // The new document is built from the stored one, so the caller sends just the added progress. It
  // is then validated as a whole, like a saved one, since the merge checks its own entries and not
  // the rest of the document.
  auto document = advance_checkpoint(stored, advance, call.catalog_revision_before, check);
  if (!document) return std::unexpected(document.error());
  CheckpointDeltaCounter counter;
  // Counts the merged document before the costlier validation, so one that is too large ends here.
  // The same count later sizes the buffer in serialize_document.
  if (!write_checkpoint_json(counter, *document)) return code(kCheckpointTooLarge);
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto validated = validate_checkpoint(std::move(*document), context_of(call), call.now_ms, check);
  if (!validated) return std::unexpected(validated.error());
  // The job id is set at this point, because advance_checkpoint refuses a row without one.
  return write_document(connection, std::move(*validated), *stored.job_id, call.expected_revision,
                        call.catalog_revision_after, counter.count());
}

Result<std::string> store_discard(Connection& connection, const DiscardCheckpoint& discard,
                                  const CheckpointStatus& stored, std::int64_t expected_revision) {
  // Clears a job by name, also one whose document is invalid, which is the way out of
  // "scan-checkpoint-clear-required". An invalid row with no usable job id cannot be matched and
  // is refused. On an absent checkpoint the revision still goes up by one, and the manifests of
  // the named job are deleted.
  if (!has_job_id_form(discard.job_id)) return checkpoint_invalid();
  if (stored.checkpoint_status == "invalid" && !stored.job_id) return checkpoint_invalid();
  if (stored.job_id && *stored.job_id != discard.job_id) return code("scan-checkpoint-job-stale");
  // The row is emptied and not removed, so the revision keeps rising and an older expected
  // revision cannot match again after a discard. With both columns NULL, a row of version 1 reads
  // as "absent".
  if (auto updated = database::execute_with_params(
          connection, "UPDATE scan_checkpoint SET revision=?1,job_id=NULL,contents=NULL WHERE singleton=1",
          {expected_revision + 1});
      !updated) {
    return std::unexpected(storage_failed(updated.error()));
  }
  if (auto deleted = delete_job_manifests(connection, discard.job_id); !deleted) return std::unexpected(deleted.error());
  return std::to_string(expected_revision + 1);
}

// The reviewed job's identity; a document of another job than the row's answers `mismatch`.
Result<std::optional<StoredJob>> stored_job(const bj::value& document, const CheckpointStatus& row,
                                            std::string_view mismatch) {
  // The caller chooses the mismatch code: the review of a finished job answers with the invalid
  // code, that of an unfinished one asks for a clear.
  auto job = checkpoint_string_field(document, "jobId", kJobIdLimit, false);
  if (!job) return std::unexpected(job.error());
  if (!row.job_id || *row.job_id != *job) return code(mismatch);
  auto digest = checkpoint_string_field(document, "reviewDigest", 64, false);
  if (!digest) return std::unexpected(digest.error());
  return StoredJob{std::string(*job), std::string(*digest)};
}

}  // namespace

bool has_job_id_form(std::string_view job_id) {
  return job_id.size() <= kJobIdLimit && !is_blank_text(job_id) && !has_control_character(job_id);
}

Result<void> create_checkpoint_table(Connection& connection) {
  // Runs at the start of every mutation, so the batch must tolerate a table that already exists.
  if (auto created = connection.execute_batch(kCheckpointTableBatch); !created) {
    return std::unexpected(storage_failed(created.error()));
  }
  return {};
}

Result<CheckpointRow> read_checkpoint_row(Connection& connection) {
  auto exists = database::table_exists(connection, "scan_checkpoint");
  if (!exists) return std::unexpected(storage_failed(exists.error()));
  // A plain read does not create the table, so a missing table gives a default row and not an
  // error.
  if (!*exists) return CheckpointRow{};
  auto row = database::query_row<std::int64_t, std::int64_t, std::optional<std::string>, std::optional<std::string>>(
      connection, "SELECT schema_version,revision,job_id,contents FROM scan_checkpoint WHERE singleton=1");
  if (!row) {
    // A table without its one row is damaged content and gets the invalid code; other failures are
    // storage errors.
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return checkpoint_invalid();
    return std::unexpected(storage_failed(row.error()));
  }
  auto& [schema_version, revision, job_id, contents] = *row;
  return CheckpointRow{schema_version, revision, std::move(job_id), std::move(contents)};
}

// Starts from "invalid", and two cases lift it: no contents, no job id and row version 1 give
// "absent", and contents that pass contents_valid give "valid". A row with a job id but no
// contents therefore stays "invalid". Bad contents are a status and not an error; a negative
// revision is the one error made here.
Result<CheckpointStatus> parse_checkpoint_row(const CheckpointRow& row, std::int64_t catalog_revision) {
  if (row.revision < 0 || catalog_revision < 0) return checkpoint_invalid();
  const bool job_form = row.job_id && has_job_id_form(*row.job_id);
  CheckpointStatus status;
  status.checkpoint_status = "invalid";
  if (!row.contents) {
    if (row.schema_version == 1 && !row.job_id) status.checkpoint_status = "absent";
  } else if (contents_valid(row, job_form)) {
    status.checkpoint_status = "valid";
    status.checkpoint = *row.contents;
  }
  // Kept for an invalid row too, so that a discard can name the job it clears.
  if (job_form) status.job_id = *row.job_id;
  status.checkpoint_revision = std::to_string(row.revision);
  status.catalog_revision = std::to_string(catalog_revision);
  return status;
}

// ---- job review ---------------------------------------------------------------------------------

Result<std::optional<StoredJob>> validate_job_review(const CheckpointStatus& row) {
  using Outcome = std::optional<StoredJob>;
  // Accepts a stored job only when it is finished: each candidate observed once with a settled
  // verdict, and the reachable ones published. Broken structure gives the invalid code, unfinished
  // work "scan-checkpoint-continue-required". An empty outcome means that there is no job to
  // review.
  if (row.checkpoint_status == "invalid") return code("scan-checkpoint-clear-required");
  if (!row.checkpoint) {
    if (!row.job_id) return Outcome();
    return checkpoint_invalid();
  }
  const auto document = parse_document(*row.checkpoint);
  if (!document) return checkpoint_invalid();
  if (non_negative_integer(member_or_null(*document, "schemaVersion")) != 3u) {
    return code("scan-checkpoint-continue-required");
  }
  auto candidates = checkpoint_array_field(member_or_null(*document, "review"), "candidates", kCheckpointListLimit);
  if (!candidates) return std::unexpected(candidates.error());
  auto observations = checkpoint_array_field(*document, "observations", kCheckpointListLimit);
  if (!observations) return std::unexpected(observations.error());
  auto published_list = checkpoint_array_field(*document, "publishedIndices", kCheckpointListLimit);
  if (!published_list) return std::unexpected(published_list.error());
  std::unordered_set<std::uint64_t> published;
  for (const auto& entry : **published_list) {
    const auto index = non_negative_integer(entry);
    if (!index) return checkpoint_invalid();
    published.insert(*index);
  }
  const std::size_t count = (*candidates)->size();
  // With as many observations as candidates, each index below the count and none repeated, every
  // candidate must have been observed. For three candidates, the indexes 0, 2, 2 fail on the
  // repeat and 0, 1, 3 fail on the range.
  if ((*observations)->size() != count) return code("scan-checkpoint-continue-required");
  std::unordered_set<std::uint64_t> seen;
  for (const auto& observation : **observations) {
    const auto* tuple = observation.if_array();
    // Slot 0 is the candidate's index and slot 2 the verdict. The size tests come before each
    // access, so a short tuple ends as invalid and is not read past its end.
    const auto index = tuple != nullptr && !tuple->empty() ? non_negative_integer((*tuple)[0]) : std::nullopt;
    if (!index) return checkpoint_invalid();
    const auto* verdict = tuple->size() > 2 ? (*tuple)[2].if_string() : nullptr;
    if (verdict == nullptr) return checkpoint_invalid();
    if (*index >= count || !seen.insert(*index).second) return code("scan-checkpoint-continue-required");
    if (*verdict == "Canceled" || *verdict == "NotChecked") return code("scan-checkpoint-continue-required");
    // These two verdicts also need their index among the published ones; other settled verdicts do
    // not.
    if ((*verdict == "Reachable" || *verdict == "PlayedHere") && !published.contains(*index)) {
      return code("scan-checkpoint-continue-required");
    }
  }
  return stored_job(*document, row, kCheckpointInvalid);
}

Result<std::optional<StoredJob>> validate_unfinished_job_review(const CheckpointStatus& row, std::uint64_t now_ms,
                                                                const CancelCheck& check) {
  // The looser review, for replacing a job that need not be finished: the document must be a sound
  // version 3, but open verdicts are no obstacle here. A row without a document goes to
  // validate_job_review, which answers with an empty outcome or the invalid code.
  if (row.checkpoint_status == "invalid") return code("scan-checkpoint-clear-required");
  if (!row.checkpoint) return validate_job_review(row);
  auto document = parse_document(*row.checkpoint);
  if (!document) return code("scan-checkpoint-clear-required");
  if (non_negative_integer(member_or_null(*document, "schemaVersion")) != 3u) {
    return code("scan-checkpoint-continue-required");
  }
  // The default context carries neither preferences nor catalog from the caller, so the document
  // is not held against the current ones. It is not moved from, because stored_job reads it
  // afterwards.
  auto validated = validate_packed_checkpoint(*document, CheckpointContext{}, now_ms, check);
  if (!validated) {
    // The invalid code alone is turned into a request to clear; others, such as a cancel, reach
    // the caller unchanged.
    if (validated.error().code == kCheckpointInvalid) return code("scan-checkpoint-clear-required");
    return std::unexpected(validated.error());
  }
  return stored_job(*document, row, "scan-checkpoint-clear-required");
}

bool is_continue_required(const Result<std::optional<StoredJob>>& review) {
  return !review && review.error().code == "scan-checkpoint-continue-required";
}

// ---- the advance --------------------------------------------------------------------------------

Result<std::uint64_t> measure_mutation(const Mutation& mutation) {
  // Writes the mutation's JSON form into the counter without building the text, and fails when the
  // counter refuses a write. A discard of job "ab" is {"kind":"discard","jobId":"ab"}, counted as
  // 8 + 9 + 13 + 1 = 31.
  CheckpointDeltaCounter counter;
  const auto counted = std::visit(
      [&]<class M>(const M& alternative) -> Result<void> {
        if (auto opened = counter.write("{\"kind\":"); !opened) return opened;
        // The branches must be constexpr, since each alternative has its own members. Whatever is
        // not a save or a discard takes the advance branch, so a new alternative without those
        // members would not compile.
        if constexpr (std::is_same_v<M, SaveCheckpoint>) {
          if (auto kind = counter.write("\"save\""); !kind) return kind;
          if (auto member = count_text_member(counter, "checkpoint", alternative.checkpoint); !member) return member;
        } else if constexpr (std::is_same_v<M, DiscardCheckpoint>) {
          if (auto kind = counter.write("\"discard\""); !kind) return kind;
          if (auto member = count_text_member(counter, "jobId", alternative.job_id); !member) return member;
        } else {
          if (auto kind = counter.write("\"advance\""); !kind) return kind;
          if (auto member = count_text_member(counter, "jobId", alternative.job_id); !member) return member;
          if (auto member = count_text_member(counter, "reviewDigest", alternative.review_digest); !member) {
            return member;
          }
          if (auto member = count_member(counter, "observations", alternative.observations); !member) return member;
          if (auto opened = counter.write(",\"publishedKeys\":["); !opened) return opened;
          for (std::size_t i = 0; i < alternative.published_keys.size(); ++i) {
            if (i > 0) {
              if (auto comma = counter.write(","); !comma) return comma;
            }
            const bj::value key(bj::string(alternative.published_keys[i]));
            if (auto written = write_checkpoint_json(counter, key); !written) return written;
          }
          if (auto closed = counter.write("]"); !closed) return closed;
        }
        return counter.write("}");
      },
      mutation);
  if (!counted) return std::unexpected(counted.error());
  return counter.count();
}

Result<bj::value> advance_checkpoint(const CheckpointStatus& row, const Mutation& mutation,
                                       std::int64_t catalog_revision, const CancelCheck& check) {
  // Works on values alone, with no connection. The request's own form and size are checked first,
  // then the row, then the document's job, digest and catalog revision, and the progress is merged
  // last. The result is not yet validated; store_advance does that.
  const auto* advance = std::get_if<AdvanceCheckpoint>(&mutation);
  if (advance == nullptr || !has_job_id_form(advance->job_id) || !is_lower_hex64(advance->review_digest)) {
    return checkpoint_invalid();
  }
  if (advance->observations.size() > kCheckpointListLimit || advance->published_keys.size() > kCheckpointListLimit) {
    return code(kCheckpointTooLarge);
  }
  // Just the success matters here; the number is dropped, since store_advance counts the merged
  // document.
  if (!measure_mutation(mutation)) return code(kCheckpointTooLarge);
  if (row.checkpoint_status == "invalid") return code("scan-checkpoint-clear-required");
  if (!row.checkpoint) return code("scan-checkpoint-advance-unavailable");
  if (!row.job_id || *row.job_id != advance->job_id) return code("scan-checkpoint-job-stale");
  auto document = parse_document(*row.checkpoint);
  if (!document) return checkpoint_invalid();
  const auto version = non_negative_integer(member_or_null(*document, "schemaVersion"));
  if (version != 2u && version != 3u) return code("scan-checkpoint-advance-requires-v2");
  // The row's job id was compared above; the document's own copy and its review digest must match
  // as well, so progress cannot land in another review.
  if (!is_text(member_or_null(*document, "jobId"), advance->job_id)) return code("scan-checkpoint-job-stale");
  if (!is_text(member_or_null(*document, "reviewDigest"), advance->review_digest)) {
    return code("scan-checkpoint-job-stale");
  }
  const auto& revision_text = member_or_null(*document, "catalogRevision");
  if (!revision_text.is_string()) return checkpoint_invalid();
  auto revision = catalog::parse_checkpoint_revision(revision_text.get_string());
  if (!revision) return std::unexpected(revision.error());
  if (*revision != catalog_revision) return code("catalog-revision-stale");
  // The packed form has its own merge and takes the document over, so it must return here; the
  // code below would read a moved-from value.
  if (version == 3u) return apply_packed_advance(std::move(*document), mutation, check);
  auto& object = document->as_object();
  if (auto merged = merge_observations(object, advance->observations, check); !merged) {
    return std::unexpected(merged.error());
  }
  if (auto merged = merge_published_keys(object, advance->published_keys, check); !merged) {
    return std::unexpected(merged.error());
  }
  // The explicit move is needed because the value sits inside an optional and would otherwise be
  // copied.
  return std::move(*document);
}

// ---- the writer ---------------------------------------------------------------------------------

Result<std::string> store_checkpoint_mutation(Connection& connection, const Mutation& mutation,
                                              const catalog::CheckpointStoreCall& call, const CancelCheck& check) {
  auto stored = read_for_mutation(connection, call);
  if (!stored) return std::unexpected(stored.error());
  // Save and discard are picked by type and all else goes to the advance, where advance_checkpoint
  // refuses a mutation of another kind.
  if (const auto* save = std::get_if<SaveCheckpoint>(&mutation)) return store_save(connection, *save, *stored, call, check);
  if (const auto* discard = std::get_if<DiscardCheckpoint>(&mutation)) {
    return store_discard(connection, *discard, *stored, call.expected_revision);
  }
  return store_advance(connection, mutation, *stored, call, check);
}

Result<std::string> store_checkpoint_replacement(Connection& connection, const ReplaceCheckpoint& replacement,
                                                 const catalog::CheckpointStoreCall& call, const CancelCheck& check) {
  // Puts a new job in place of the stored one. The stored job must pass the review the caller
  // allows, the caller must name that job, and the new document must start without progress.
  auto stored = read_for_mutation(connection, call);
  if (!stored) return std::unexpected(stored.error());
  auto reviewed = replacement.allow_unfinished ? validate_unfinished_job_review(*stored, call.now_ms, check)
                                               : validate_job_review(*stored);
  if (!reviewed) return std::unexpected(reviewed.error());
  const auto& prior = *reviewed;
  // Both stay empty when there was no job, and the request must then name none either. Comparing
  // the optionals covers this: a request naming job "a" against an absent checkpoint is stale.
  const std::optional<std::string> prior_job = prior ? std::optional(prior->job_id) : std::nullopt;
  const std::optional<std::string> prior_digest = prior ? std::optional(prior->review_digest) : std::nullopt;
  if (replacement.prior_job_id != prior_job || replacement.prior_review_digest != prior_digest) {
    return code("scan-checkpoint-job-stale");
  }
  auto document = parse_and_validate_checkpoint(replacement.checkpoint, context_of(call), call.now_ms, check);
  if (!document) return std::unexpected(document.error());
  if (non_negative_integer(member_or_null(*document, "schemaVersion")) != 3u) return checkpoint_invalid();
  // A replacement begins a job, so both progress lists must exist and be empty; an entry here
  // would be a result the new job did not produce.
  for (const std::string_view list : {"observations", "publishedIndices"}) {
    auto entries = checkpoint_array_field(*document, list, kCheckpointListLimit);
    if (!entries) return std::unexpected(entries.error());
    if (!(*entries)->empty()) return checkpoint_invalid();
  }
  auto job_id = new_job_id(*document);
  if (!job_id) return job_id;
  // The new job needs an id of its own. An empty stored id is unequal to any text, so a first job
  // passes.
  if (stored->job_id == *job_id) return code("scan-checkpoint-job-stale");
  return write_document(connection, std::move(*document), *job_id, call.expected_revision,
                        call.catalog_revision_after, 0);
}

catalog::CheckpointStore checkpoint_store(Mutation mutation) {
  // The callback owns the mutation, because it runs later, inside the catalog transaction. The
  // lambda is not mutable, so a call reads the captured value and cannot move from it.
  return [mutation = std::move(mutation)](Connection& connection, const catalog::CheckpointStoreCall& call,
                                          const database::InterruptCheck& guard) {
    return store_checkpoint_mutation(connection, mutation, call, guard);
  };
}

catalog::CheckpointStore checkpoint_store(ReplaceCheckpoint replacement) {
  return [replacement = std::move(replacement)](Connection& connection, const catalog::CheckpointStoreCall& call,
                                                const database::InterruptCheck& guard) {
    return store_checkpoint_replacement(connection, replacement, call, guard);
  };
}

}  // namespace zorvex::scan
