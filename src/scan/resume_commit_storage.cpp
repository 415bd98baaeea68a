/*
 * Writes one batch of resumed scan observations to the database in a single transaction, together
 * with the catalog, health and checkpoint changes that follow from them. The two locked entry
 * points take the process writer lock and call commit_resume_batch, which checks the limits, opens
 * and backs up the database, and begins the transaction. Inside it the stored revisions are read
 * first, assemble_resume_patch turns the items into records, the catalog apply writes them along
 * with the checkpoint advance, and each observation is stamped. Every failure before the final
 * commit returns an error and lets the transaction roll back, so the caller sees either the whole
 * batch stored or none of it.
 */
#include "scan/resume_commit_storage.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "catalog/catalog_apply.h"
#include "catalog/catalog_reads.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/health_document.h"
#include "catalog/record_validation.h"
#include "common/clock.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "database/storage_writer_lock.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_store.h"
#include "scan/resume_reconcile.h"
#include "scan/scan_batch_validation.h"
#include "scan/scan_commit_checks.h"
#include "scan/scan_reads.h"
#include "scan/scan_window_validation.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using scan_commit::read_resume_commit_field;

// Published rows are reconciled in groups of this size; a larger commit is split into several
// chained groups.
constexpr std::size_t kReconcileBatch = 64;
// Counts distinct sources over the whole commit, not per group.
constexpr std::size_t kMaxTouchedSources = 100;

std::unexpected<Error> commit_invalid() { return fail("scan-resume-commit-invalid"); }

// A candidate as the reconcile sees it: without its reference, its channel carrying the
// addresses taken for it.
bj::value prepare_candidate(const bj::object& metadata, std::span<const SensitiveString> urls) {
  // Works on a copy, since the caller's metadata is also needed unchanged for the size count and
  // the stamp.
  bj::object prepared = metadata;
  prepared.erase("reference");
  bj::array addresses;
  for (const auto& url : urls) addresses.emplace_back(url.reveal());
  // Indexing adds a null member when there is no channel, and the next line turns that, or any
  // other non-object, into an empty object so that the addresses have a place to go.
  bj::value& channel = prepared["channel"];
  if (!channel.is_object()) channel = bj::object{};
  channel.as_object()["urls"] = std::move(addresses);
  return prepared;
}

// The item checks of one committed observation; its prepared candidate on success.
Result<bj::value> check_item(const ResumePlan& plan, const ResumeCommitItem& item, const bj::value& header,
                             std::unordered_set<std::uint64_t>& indices, std::unordered_set<std::string>& keys) {
  // Both sets are shared by all items of the commit, so a second item with the same index or the
  // same key is refused even when it is valid by itself.
  if (!indices.insert(item.original_index).second) return commit_invalid();
  const bj::value& candidate = *item.metadata;
  const bj::value& observation = *item.observation;
  if (auto taken = check_take_candidate(plan, item.original_index, candidate, item.urls); !taken) {
    return std::unexpected(taken.error());
  }
  // The key has to be text. assemble_resume_patch relies on this when it reads the key of a
  // published item without checking again.
  const auto* key = member_or_null(candidate, "key").if_string();
  if (key == nullptr || !keys.insert(std::string(*key)).second) return commit_invalid();
  const auto* channel_id = member_or_null(observation, "channelId").if_string();
  const auto* verdict = member_or_null(observation, "verdict").if_string();
  // The observation must belong to this candidate and to the plan's platform: channelId equals the
  // key, and source and fingerprint agree. A canceled or unchecked verdict never commits. A
  // negative verdict such as "TimedOut" may be recorded, but not with `publish` set.
  if (channel_id == nullptr || *channel_id != *key ||
      member_or_null(observation, "sourceId") != member_or_null(candidate, "sourceId") ||
      member_or_null(observation, "fingerprint") != member_or_null(candidate, "sourceFingerprint") ||
      member_or_null(observation, "platform") != member_or_null(header, "platform") || verdict == nullptr ||
      *verdict == "Canceled" || *verdict == "NotChecked" || (item.publish && !responding_verdict(*verdict)) ||
      !candidate.is_object()) {
    return commit_invalid();
  }
  return prepare_candidate(candidate.get_object(), item.urls);
}

// The `id` texts of patch records. Errors: "scan-resume-commit-invalid".
Result<void> collect_record_ids(const bj::array& records, std::vector<std::string>* list,
                                scan_commit::IdTextSet* set) {
  // Either target may be null, and the caller picks a list to keep order or a set to drop repeats.
  // On an error the ids before the bad record have already been added.
  for (const auto& record : records) {
    const auto* id = member_or_null(record, "id").if_string();
    if (id == nullptr) return commit_invalid();
    if (list != nullptr) list->emplace_back(*id);
    if (set != nullptr) set->emplace(*id);
  }
  return {};
}

// Copies `value`'s `sources` array. Errors: "scan-resume-commit-invalid".
Result<bj::array> sources_of(const bj::value& preferences) {
  const auto* sources = member_or_null(preferences, "sources").if_array();
  if (sources == nullptr) return commit_invalid();
  // Returned as a copy, so callers may move the preferences away afterwards.
  return *sources;
}

// Owns its prepared candidate but only borrows the observation from the commit item, so the items
// must outlive the rows.
struct PublishedRow {
  bj::value candidate;
  const bj::value* observation = nullptr;
  std::uint64_t index = 0;
};

// The published rows reconciled, checked and written as records: each batch of 64 is checked as a
// scan batch against the catalog the batches before it left.
Result<void> assemble_published(database::Connection& connection, const ResumePlan& plan,
                                const bj::value& header, const bj::array& policies,
                                std::span<const PublishedRow> rows, const bj::value& base,
                                const bj::value& preferences, std::int64_t catalog_revision,
                                std::int64_t health_revision, const CancelCheck& hook, std::size_t bound,
                                const ResumeSnapshotSteps& snapshots, ResumeAssembly& assembly) {
  using scan_commit::Batch;
  using scan_commit::Chunk;
  using scan_commit::Window;
  // All groups expect the same stored revisions: they are chained in memory and written by one
  // apply, so nothing advances between them.
  const std::string catalog_text_revision = std::to_string(catalog_revision);
  const std::string health_text_revision = std::to_string(health_revision);
  // These two carry the result of one group into the next. `base` stays as stored, because the
  // window check below starts again from it.
  bj::value running_catalog = base;
  bj::value running_preferences = preferences;
  std::vector<Chunk> chunks;
  bj::array health;
  scan_commit::IdTextSet source_ids;
  const auto& review = member_or_null(header, "review");
  // With 150 rows the groups start at 0, 64 and 128 and hold 64, 64 and 22 rows.
  for (std::size_t start = 0; start < rows.size(); start += kReconcileBatch) {
    const auto batch_rows = rows.subspan(start, std::min(kReconcileBatch, rows.size() - start));
    std::vector<ReconcileCandidate> candidates;
    std::vector<ReconcileEntry> entries;
    for (const auto& row : batch_rows) {
      // Candidates and entries hold pointers into `rows`, which therefore must not be resized or
      // moved while a group is being reconciled.
      candidates.push_back({row.index, &row.candidate});
      entries.push_back({&row.candidate, row.observation, row.index});
    }
    auto counts = snapshots.counts(connection, header, candidates, hook);
    if (!counts) return std::unexpected(counts.error());
    if (!review.is_object()) return commit_invalid();
    auto session = read_resume_commit_field(review.get_object(), "sessionRevision");
    auto platform = read_resume_commit_field(header.get_object(), "platform");
    auto observer = read_resume_commit_field(header.get_object(), "observerProfile");
    if (!session || !platform || !observer) return commit_invalid();
    // Given the running catalog and preferences, not the stored ones, so that a later group builds
    // on the channels and sources an earlier one added.
    auto outcome = reconcile_resumed_scan({running_catalog, running_preferences, policies, *session, *platform,
                                                 *observer, entries, plan, counts->provider, counts->metadata, hook});
    if (!outcome) return std::unexpected(outcome.error());
    std::vector<std::string> channel_ids;
    // The ids are collected before the patch below moves the upserts and changed sources out of
    // the outcome.
    if (auto ids = collect_record_ids(outcome->channel_upserts, &channel_ids, nullptr); !ids) return ids;
    if (auto ids = collect_record_ids(outcome->changed_sources, nullptr, &source_ids); !ids) return ids;
    // One list per group, kept apart because the catalog apply receives them as its scopes.
    assembly.channel_ids_by_batch.push_back(std::move(channel_ids));
    // Has to come before the record is moved into `next_preferences`.
    auto authorized = sources_of(outcome->record);
    if (!authorized) return std::unexpected(authorized.error());
    Batch batch;
    batch.catalog_patch = {1,
                           outcome->catalog_source_count,
                           outcome->catalog_channel_count,
                           outcome->source_count_after,
                           outcome->channel_count_after,
                           std::move(outcome->changed_sources),
                           std::move(outcome->channel_upserts)};
    batch.authorized_sources = std::move(*authorized);
    batch.next_preferences = std::move(outcome->record);
    batch.incoming_health = std::move(outcome->health_records);
    batch.expected_catalog_revision = catalog_text_revision;
    batch.expected_health_revision = health_text_revision;
    if (auto checked = scan_commit::check_batch_checkpoint(batch); !checked) {
      return std::unexpected(checked.error());
    }
    const scan_commit::Patch* patch = &batch.catalog_patch;
    // Checks the patch against the running catalog and returns the merged one, which becomes the
    // base of the next group.
    auto merged = scan_commit::validate_scan_batch({&patch, 1}, batch.authorized_sources,
                                                         batch.next_preferences, running_catalog, hook);
    if (!merged) return std::unexpected(merged.error());
    running_catalog = std::move(*merged);
    // Moved only now, since the check above still reads the batch's preferences.
    running_preferences = std::move(batch.next_preferences);
    // Copied into the overall health list first, because the next line hands the batch's own
    // records to the chunk.
    for (const auto& record : batch.incoming_health) health.push_back(record);
    chunks.push_back({std::move(batch.catalog_patch), std::move(batch.incoming_health)});
  }
  // A single group has already been checked against the stored catalog, so only two or more need
  // the joint check.
  if (chunks.size() >= 2) {
    auto authorized = sources_of(running_preferences);
    if (!authorized) return std::unexpected(authorized.error());
    Window window;
    window.schema_version = 1;
    window.chunks = std::move(chunks);
    window.authorized_sources = std::move(*authorized);
    // Copied and not moved, because the preferences text is still to be written from the running
    // value.
    window.next_preferences = running_preferences;
    window.expected_catalog_revision = catalog_text_revision;
    window.expected_health_revision = health_text_revision;
    if (auto checked = scan_commit::validate_scan_window(window); !checked) {
      return std::unexpected(checked.error());
    }
    // The chained batches once more as one window, from the stored catalog.
    auto merged = scan_commit::validate_scan_batch(scan_commit::chunk_patches(window),
                                                         window.authorized_sources, window.next_preferences, base,
                                                         hook);
    if (!merged) return std::unexpected(merged.error());
    // From here on the catalog is the one merged in a single pass from the stored base, in place
    // of the one built group by group.
    running_catalog = std::move(*merged);
  }

  assembly.catalog_text = json::json_value_to_text(running_catalog);
  assembly.preferences_text = json::json_value_to_text(running_preferences);
  // The records are validated from the very text that was just produced, so what gets stored has
  // passed the same parsing as a record that is read back.
  auto records =
      catalog::validate_catalog_record(database::RecordPair{assembly.catalog_text, assembly.preferences_text});
  if (!records) return std::unexpected(records.error());
  if (!records->catalog) return commit_invalid();
  assembly.catalog = std::move(records->catalog);
  assembly.preferences = std::move(records->preferences);

  scan_commit::IdTextSet channel_ids;
  // A set, so a channel touched by two groups counts once when the sizes are compared below.
  for (const auto& ids : assembly.channel_ids_by_batch) channel_ids.insert(ids.begin(), ids.end());
  const auto* channels = member_or_null(*assembly.catalog, "channels").if_array();
  const auto* sources = member_or_null(*assembly.catalog, "sources").if_array();
  if (channels == nullptr || sources == nullptr) return commit_invalid();
  assembly.touched_channels = scan_commit::select_rows_by_id(*channels, channel_ids);
  assembly.touched_sources = scan_commit::select_sources_by_id(*sources, source_ids);
  // Every touched id must be found in the final catalog, otherwise the selected rows are fewer
  // than the ids and the commit is refused. The channel limit is that of the commit form, while
  // the source limit is fixed.
  if (assembly.touched_channels.size() != channel_ids.size() || assembly.touched_channels.size() > bound ||
      assembly.touched_sources.size() != source_ids.size() || assembly.touched_sources.size() > kMaxTouchedSources) {
    return commit_invalid();
  }
  std::string health_text = json::json_value_to_text(bj::object{{"schemaVersion", 1}, {"records", health}});
  // Parsed only to check it; the text is stored as it was written.
  if (auto parsed = catalog::parse_health_document(health_text); !parsed) return std::unexpected(parsed.error());
  assembly.health_text = std::move(health_text);
  return {};
}

// The compact JSON of the items, counted: {"original_index","metadata","urls","observation","publish"}.
bool items_within_limit(std::span<const ResumeCommitItem> items) {
  // Measures the text without building it, so the addresses are not gathered in one large string.
  json::SizeCounter counter(kResumeCommitBytes);
  const auto key = [&](std::string_view name, bool first) {
    if (!first) counter.raw(',');
    counter.string(name);
    counter.raw(':');
  };
  counter.raw('[');
  // Stops at the first item after the limit is passed; what is left would only add to a total
  // already too large.
  for (std::size_t i = 0; i < items.size() && !counter.exceeded(); ++i) {
    if (i > 0) counter.raw(',');
    counter.raw('{');
    key("original_index", true);
    counter.integer(items[i].original_index);
    key("metadata", false);
    json::write_value(counter, *items[i].metadata);
    key("urls", false);
    counter.raw('[');
    for (std::size_t u = 0; u < items[i].urls.size(); ++u) {
      if (u > 0) counter.raw(',');
      counter.string(items[i].urls[u].reveal());
    }
    counter.raw(']');
    key("observation", false);
    json::write_value(counter, *items[i].observation);
    key("publish", false);
    counter.boolean(items[i].publish);
    counter.raw('}');
  }
  counter.raw(']');
  return !counter.exceeded();
}

// A negative value wraps around, so -1 becomes the largest 64-bit number.
std::uint64_t as_unsigned(std::int64_t value) { return static_cast<std::uint64_t>(value); }

// Everything inside the transaction: the plan checked against the stored revisions, the assembly
// applied with the checkpoint advance, each observation stamped, the outcome read back.
Result<ResumeCommitOutcome> commit_in_transaction(database::Connection& connection, const ResumePlan& plan,
                                                  std::uint64_t generation, std::span<const ResumeCommitItem> items,
                                                  const CancelCheck& hook, std::size_t bound,
                                                  const ResumeSnapshotSteps& snapshots) {
  // Read inside the write transaction, so the values compared with the plan are the ones the apply
  // will work on.
  auto revisions = database::map_sqlite_failed(catalog::read_catalog_health_revisions(connection));
  if (!revisions) return std::unexpected(revisions.error());
  auto checkpoint = database::map_sqlite_failed(read_scan_checkpoint_revision(connection));
  if (!checkpoint) return std::unexpected(checkpoint.error());
  const auto [catalog_revision, health_revision] = *revisions;
  // The generation comes from the caller and the other three from the database. A plan made at
  // other revisions is caught by comparing against this.
  const PlanRevisions before{generation, as_unsigned(catalog_revision), as_unsigned(health_revision),
                                   as_unsigned(*checkpoint)};
  // Before 1970 the clock reads -1, which compares as the latest time: the plan is expired.
  const std::uint64_t now = as_unsigned(unix_time_ms());
  if (auto aged = check_plan_age(plan, before, now); !aged) return std::unexpected(aged.error());
  auto captured = catalog::capture_record_pair(connection);
  if (!captured) return std::unexpected(captured.error());
  auto assembly =
      assemble_resume_patch(connection, plan, items, *captured, catalog_revision, health_revision, now, hook, bound,
                            snapshots);
  if (!assembly) return std::unexpected(assembly.error());

  // The catalog text is filled in only when at least one row is published. Without one, the
  // catalog and preferences are passed on as unchanged while the checkpoint still advances.
  const bool published = assembly->catalog_text.has_value();
  catalog::ApplyRequest request;
  request.scopes = assembly->channel_ids_by_batch;
  // The captured pair is moved only after the assembly is finished, since the assembly reads its
  // base catalog and preferences from it.
  request.prior_pair = std::move(*captured);
  request.catalog_record = std::move(assembly->catalog);
  request.preferences_record = std::move(assembly->preferences);
  // Names the checkpoint revision read above as the one to advance from.
  const catalog::CheckpointStep step{
      checkpoint_store(scan_commit::AdvanceCheckpoint{assembly->job_id, assembly->review_digest,
                                                                 assembly->observations, assembly->published_keys}),
      *checkpoint, now};
  auto applied = catalog::apply_catalog_transaction(connection, {published, published}, assembly->health_text,
                                                    {catalog_revision, health_revision}, step, std::move(request),
                                                    hook);
  if (!applied) return std::unexpected(applied.error());

  const bj::value header(plan.header);
  // Every item is stamped, whether published or not. A cancel or a failure part way also undoes
  // the catalog apply, because all of it shares one transaction.
  for (const auto& item : items) {
    if (auto stepped = poll(hook); !stepped) return std::unexpected(stepped.error());
    std::vector<std::string> urls;
    for (const auto& url : item.urls) urls.emplace_back(url.reveal());
    auto stamped =
        snapshots.stamp(connection, header, item.original_index, *item.metadata, urls, *item.observation);
    // The plain copies of the addresses are overwritten before the result is examined, so a failed
    // stamp passes through here as well.
    for (auto& url : urls) std::fill(url.begin(), url.end(), '\0');
    if (!stamped) return std::unexpected(stamped.error());
  }

  auto after_catalog = catalog::parse_checkpoint_revision(applied->catalog_revision);
  if (!after_catalog) return std::unexpected(after_catalog.error());
  auto after_health = catalog::parse_checkpoint_revision(applied->health_revision);
  if (!after_health) return std::unexpected(after_health.error());
  // A checkpoint step was handed to the apply, so a result without a checkpoint revision is not
  // accepted.
  if (!applied->checkpoint_revision) return commit_invalid();
  auto after_checkpoint = catalog::parse_checkpoint_revision(*applied->checkpoint_revision);
  if (!after_checkpoint) return std::unexpected(after_checkpoint.error());

  ResumeCommitOutcome outcome;
  outcome.published = {*after_catalog, *after_health, *after_checkpoint, std::move(assembly->touched_channels),
                       std::move(assembly->touched_sources)};
  // Checked before the transaction commits: an oversized result is refused while everything can
  // still roll back.
  if (auto sized = scan_commit::check_commit_revisions_size(outcome.published); !sized) {
    return std::unexpected(sized.error());
  }
  outcome.revisions = std::move(*applied);
  outcome.observation_tuples = std::move(assembly->observation_tuples);
  // Items may arrive in any order, so a commit of 2 and 0 reports its tuples as 0, 2. The
  // published indices are sorted in the same way below.
  std::ranges::stable_sort(outcome.observation_tuples, [](const bj::array& a, const bj::array& b) {
    const auto first = [](const bj::array& tuple) {
      const auto index = tuple.empty() ? std::nullopt : non_negative_integer(tuple[0]);
      return index ? std::pair{0, *index} : std::pair{1, std::uint64_t{0}};  // non-integers last
    };
    return first(a) < first(b);
  });
  outcome.published_indices = std::move(assembly->published_indices);
  std::ranges::sort(outcome.published_indices);
  outcome.before = before;
  // The generation stays the same; only the three stored revisions move.
  outcome.after = {generation, as_unsigned(*after_catalog), as_unsigned(*after_health),
                   as_unsigned(*after_checkpoint)};
  // 64 items give shape 1 and 65 give shape 2. Only the window form allows more than 64, so a
  // batch commit has shape 1.
  outcome.shape = items.size() > 64 ? 2 : 1;
  return outcome;
}

}  // namespace

// This one number limits both the items of a commit and the distinct channels it may touch.
std::size_t resume_commit_bound(ResumeCommitForm form) { return form == ResumeCommitForm::Window ? 240 : 64; }

Result<ResumeAssembly> assemble_resume_patch(database::Connection& connection, const ResumePlan& plan,
                                             std::span<const ResumeCommitItem> items,
                                             const catalog::CapturedPair& captured, std::int64_t catalog_revision,
                                             std::int64_t health_revision, std::uint64_t now_ms,
                                             const CancelCheck& hook, std::size_t bound,
                                             const ResumeSnapshotSteps& snapshots) {
  static const bj::value kEmptyCatalog{{"schemaVersion", 1}, {"sources", bj::array()}, {"channels", bj::array()}};
  // A database without a catalog starts from the empty one. Missing preferences have no such
  // substitute and are refused on the next line.
  const bj::value& base = captured.catalog_value ? *captured.catalog_value : kEmptyCatalog;
  if (!captured.preferences_value) return fail("scan-checkpoint-preferences-required");
  const bj::value header(plan.header);
  // The plan's header is checked against the stored preferences, the catalog and the current time
  // before any item is looked at.
  if (auto checked = check_checkpoint_header_at_revision(header, *captured.preferences_value, base,
                                                               catalog_revision, now_ms);
      !checked) {
    return std::unexpected(checked.error());
  }
  const auto* definitions = member_or_null(header, "sourceDefinitions").if_array();
  const auto* review_sources = member_or_null(member_or_null(header, "review"), "sources").if_array();
  if (definitions == nullptr || review_sources == nullptr) return commit_invalid();
  // Joins the plan's source definitions with the reviewed sources; the result is the policy list
  // used by every group of the reconcile.
  auto policies = pair_source_fingerprints(*definitions, *review_sources);
  if (!policies) return std::unexpected(policies.error());

  ResumeAssembly assembly;
  std::unordered_set<std::uint64_t> indices;
  std::unordered_set<std::string> keys;
  std::vector<PublishedRow> rows;
  for (const auto& item : items) {
    if (auto stepped = poll(hook); !stepped) return std::unexpected(stepped.error());
    // Called for unpublished items too, since their checks matter as well; their prepared
    // candidate is then dropped.
    auto prepared = check_item(plan, item, header, indices, keys);
    if (!prepared) return std::unexpected(prepared.error());
    const bj::value& observation = *item.observation;
    assembly.observations.push_back(observation);
    // The tuple is index, time, verdict and evidence. The index comes first because the outcome is
    // later sorted by it.
    assembly.observation_tuples.push_back(bj::array{item.original_index, member_or_null(observation, "observedAt"),
                                                    member_or_null(observation, "verdict"),
                                                    member_or_null(observation, "evidence")});
    if (!item.publish) continue;
    assembly.published_indices.push_back(item.original_index);
    assembly.published_keys.emplace_back(member_or_null(*item.metadata, "key").get_string());
    rows.push_back({std::move(*prepared), item.observation, item.original_index});
  }
  // With nothing to publish there is a single empty id list, so the apply still gets one scope,
  // and the catalog text stays unset, which tells the caller that no catalog record changed.
  if (rows.empty()) {
    assembly.channel_ids_by_batch.emplace_back();
  } else if (auto done = assemble_published(connection, plan, header, *policies, rows, base,
                                            *captured.preferences_value, catalog_revision, health_revision, hook,
                                            bound, snapshots, assembly);
             !done) {
    return std::unexpected(done.error());
  }
  auto job_id = read_resume_commit_field(plan.header, "jobId");
  if (!job_id) return std::unexpected(job_id.error());
  auto review_digest = read_resume_commit_field(plan.header, "reviewDigest");
  if (!review_digest) return std::unexpected(review_digest.error());
  assembly.job_id = std::string(*job_id);
  assembly.review_digest = std::string(*review_digest);
  return assembly;
}

// Expects the writer lock to be held by the caller, as both functions below do. Cancellation is
// polled between the slow steps, and the outcome is returned only once the commit has succeeded.
Result<ResumeCommitOutcome> commit_resume_batch(const database::ReadyStorage& storage, const ResumePlan& plan,
                                                std::uint64_t generation, std::span<const ResumeCommitItem> items,
                                                const CancelCheck& hook, ResumeCommitForm form,
                                                const ResumeSnapshotSteps& snapshots) {
  if (auto stepped = poll(hook); !stepped) return std::unexpected(stepped.error());
  const std::size_t bound = resume_commit_bound(form);
  // Count and size are checked before the database is opened, so a request that is too large costs
  // no backup.
  if (items.empty() || items.size() > bound) return commit_invalid();
  if (!items_within_limit(items)) return fail("scan-resume-commit-too-large");
  auto connection = database::open_main_database(storage.root.database(), false, database::kLongBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (auto stepped = poll(hook); !stepped) return std::unexpected(stepped.error());
  // Runs before the transaction begins; if it fails, nothing has been written by this commit.
  if (auto gated = database::backup_and_verify_database(storage.root.data_directory, *connection, hook); !gated) {
    return std::unexpected(gated.error());
  }
  if (auto stepped = poll(hook); !stepped) return std::unexpected(stepped.error());
  // An immediate transaction takes SQLite's write lock at once. No other connection can then
  // change the revisions between the read and the commit.
  auto transaction = database::Transaction::begin(*connection, "BEGIN IMMEDIATE");
  if (!transaction) return database::storage_failure(transaction.error());
  auto outcome = commit_in_transaction(*connection, plan, generation, items, hook, bound, snapshots);
  if (!outcome) return outcome;  // the transaction rolls back as it goes
  if (auto committed = transaction->commit(); !committed) return database::storage_failure(committed.error());
  return outcome;
}

Result<ResumeCommitOutcome> locked_commit_scan_resume(const database::ReadyStorage& storage, const ResumePlan& plan,
                                                      std::uint64_t generation,
                                                      std::span<const ResumeCommitItem> items,
                                                      const CancelCheck& hook, const ResumeSnapshotSteps& snapshots) {
  // The guard lives until the return, so the lock covers the backup, the transaction and its
  // commit. This wait is not given the hook, and a cancel is first noticed by the poll that
  // follows it.
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  return commit_resume_batch(storage, plan, generation, items, hook, ResumeCommitForm::Batch, snapshots);
}

Result<ResumeCommitOutcome> locked_commit_scan_resume_alt(const database::ReadyStorage& storage,
                                                          const ResumePlan& plan, std::uint64_t generation,
                                                          std::span<const ResumeCommitItem> items,
                                                          const CancelCheck& hook,
                                                          const ResumeSnapshotSteps& snapshots) {
  // The hook is handed to the wait for the lock here, and the window form raises the limit from 64
  // to 240 items.
  auto guard = database::process_storage_writer_lock().lock_polling(hook);
  if (!guard) return std::unexpected(guard.error());
  return commit_resume_batch(storage, plan, generation, items, hook, ResumeCommitForm::Window, snapshots);
}

}  // namespace zorvex::scan
