/*
 * Plans, verifies and applies the removal of stored programmes that KeepRule no longer keeps, and
 * writes the outcome as JSON. plan_guide_retention reads the sources in one transaction and
 * records for each the scope it saw, the ordinals to delete and the counts. The later steps do not
 * judge programmes again: they check that each recorded scope still holds and then work from the
 * plan. Applying is all or nothing, since every scope is checked before the first deletion and an
 * error returns before the commit.
 */
#include "guide/retention_plan.h"

#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "guide/guide_categories.h"
#include "guide/guide_projection.h"
#include "guide/guide_replacement.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"
#include "guide/retention_decision.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Statement;

// Limit for one source, applied to its stored channels and to the channels with an open-ended
// start.
constexpr std::size_t kMaxChannels = 100'000;
// Limit on the stored programmes of one source, and so also the largest size of its deletion list.
constexpr std::size_t kMaxPrograms = 500'000;
// 64 MiB of text for one source, channels and programmes counted together.
constexpr std::size_t kMaxRecordBytes = 67'108'864;

// Passes an error on from a function whose own value type differs. The result must hold an error
// when this is called.
template <class T>
std::unexpected<Error> error_of(const Result<T>& result) {
  return std::unexpected(result.error());
}

// Both containers hold the same ids. The set exists on its own because the interest lookup takes a
// plain set of ids.
struct StoredChannels {
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, std::vector<std::string>> names;
  // Becomes the starting value of ProgramPass::record_bytes.
  std::size_t bytes = 0;  // ids and names
};

Result<StoredChannels> read_channels(Connection& connection, std::string_view source_id) {
  StoredChannels channels;
  auto read = for_each_guide_row(
      connection, "SELECT id,names_json FROM guide_channel WHERE guide_source_id=?1 ORDER BY id", {source_id},
      [&](const Statement& row) -> Result<void> {
        auto id = row.column_text(0);
        auto names = row.column_text(1);
        if (!id || !names) return std::unexpected(guide_db_error(!id ? id.error() : names.error()));
        // Sizes are tested before the JSON is parsed, and the count before the insertion, so
        // exactly 100,000 channels pass and the next row fails.
        if (id->size() > 16'384 || names->size() > 65'536 || channels.ids.size() >= kMaxChannels) {
          return fail("guide-record-limit");
        }
        boost::system::error_code error;
        // The overload with an error code reports malformed text as a stored-channel error instead
        // of throwing.
        const auto parsed = boost::json::parse(*names, error);
        if (error || !parsed.is_array()) return fail("guide-invalid-stored-channel");
        channels.bytes += id->size();
        std::vector<std::string> list;
        list.reserve(parsed.get_array().size());
        for (const auto& name : parsed.get_array()) {
          if (!name.is_string()) return fail("guide-invalid-stored-channel");
          // Counts the decoded names, not the JSON text around them.
          channels.bytes += name.get_string().size();
          list.emplace_back(name.get_string());
        }
        // The id is copied here and moved only on the next line; in the opposite order the name
        // list would be filed under a moved-from key.
        channels.names.emplace(*id, std::move(list));
        channels.ids.insert(std::move(*id));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return channels;
}

// Stored rows pass the same validation as an import, so a guide that breaks a limit (written
// by an older build or by hand) is refused rather than planned on.
Result<void> check_stored_channels(const StoredChannels& channels, const std::atomic<bool>& cancel) {
  // The guide handed to the validator has channels but no programmes, because those are checked
  // row by row in read_program.
  ParsedGuide guide;
  guide.channels.reserve(channels.names.size());
  for (const auto& [id, names] : channels.names) guide.channels.push_back(ParsedChannel{id, names});
  return check_parsed_guide(guide, cancel);
}

// Lets the database find the latest open-ended start of each channel, which replaces the noting
// pass an import makes over its programmes. Channels outside the interest are included without
// harm, since KeepRule::keeps tests the interest first.
Result<std::unordered_map<std::string, std::int64_t>> open_starts(Connection& connection, std::string_view source_id,
                                                                  std::int64_t window_start) {
  std::unordered_map<std::string, std::int64_t> starts;
  auto read = for_each_guide_row(
      connection,
      "SELECT channel_id,max(start_ms) FROM guide_program WHERE guide_source_id=?1 AND stop_ms IS NULL AND "
      "start_ms<?2 GROUP BY channel_id",
      {source_id, window_start}, [&](const Statement& row) -> Result<void> {
        if (starts.size() >= kMaxChannels) return fail("guide-record-limit");
        auto channel = row.column_text(0);
        auto start = row.column_int(1);
        if (!channel || !start) return std::unexpected(guide_db_error(!channel ? channel.error() : start.error()));
        starts.emplace(std::move(*channel), *start);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return starts;
}

// A stored text under the guide text rule, not required.
Result<std::optional<std::string>> stored_text(const Statement& row, int column, std::size_t limit, bool nullable) {
  // A null means an absent text only where the caller allows it, which here is the description.
  if (nullable && row.column_is_null(column)) return std::nullopt;
  auto text = row.column_text(column);
  // A column that cannot be read as text is reported as an invalid stored programme, not as a
  // storage error.
  if (!text) return fail("guide-invalid-stored-program");
  if (auto valid = validate_guide_text(*text, limit, false); !valid) return std::unexpected(valid.error());
  return std::move(*text);
}

// The ordinal joins the deletion list, whose reserved slots the budget pays for.
Result<void> add_deletion(std::vector<std::int64_t>& deletions, std::int64_t ordinal, PlanBudget& budget) {
  if (deletions.size() == deletions.capacity()) {
    const std::size_t now = deletions.capacity();
    // The list starts with 128 slots and doubles. From 262,144 the next step would be 524,288, so
    // it is cut to 500,000.
    const std::size_t next = now == 0 ? 128 : std::min(now * 2, kMaxPrograms);
    // At 500,000 slots the capped size no longer grows, which ends the plan.
    if (next <= now) return fail("guide-record-limit");
    // Eight bytes are charged for each added slot, 1,024 for the first 128, and before the memory
    // is reserved, so an exhausted budget stops the growth first.
    if (auto charged = charge_plan_budget(budget, 8 * (next - now)); !charged) return charged;
    try {
      deletions.reserve(next);
    } catch (const std::bad_alloc&) {
      // Running out of memory gives the cleanup's plan limit code instead of an exception.
      return fail("guide-retention-cleanup-plan-limit");
    }
  }
  deletions.push_back(ordinal);
  return {};
}

// The state one source's programme pass shares between rows. Apart from the byte count it consists
// of references to objects owned by plan_source and its caller, so it must not outlive that call.
struct ProgramPass {
  const StoredChannels& channels;
  const KeepRule& rule;
  PlanBudget& budget;
  const std::atomic<bool>& cancel;
  RetentionPlanEntry& entry;
  // Running total over the rows, starting from the bytes of the source's channels.
  std::size_t record_bytes;
};

// Checks a row completely before asking the rule about it, so even a programme due for deletion
// stops the plan when it is invalid.
Result<void> read_program(const Statement& row, ProgramPass& pass) {
  auto ordinal = row.column_int(0);
  if (!ordinal) return std::unexpected(guide_db_error(ordinal.error()));
  auto channel = stored_text(row, 1, 16'384, false);
  if (!channel) return error_of(channel);
  // Must come before the names are looked up with at() below, which throws for an unknown id.
  if (!pass.channels.ids.contains(**channel)) return fail("guide-unknown-channel");
  auto categories_text = stored_text(row, 6, 32'768, false);
  if (!categories_text) return error_of(categories_text);
  auto start = row.column_int(2);
  // The outer result tells whether the column could be read, the inner optional whether there is a
  // stop time at all.
  auto stop = database::ColumnReader<std::optional<std::int64_t>>::read(row, 3);
  if (!start || !stop) return std::unexpected(guide_db_error(!start ? start.error() : stop.error()));
  auto title = stored_text(row, 4, 16'384, false);
  if (!title) return error_of(title);
  auto description = stored_text(row, 5, 65'536, true);
  if (!description) return error_of(description);
  auto categories = read_categories_json(**categories_text);
  if (!categories) return fail("guide-invalid-category");
  if (auto valid = validate_guide_instant(*start); !valid) return error_of(valid);
  if (*stop) {
    if (auto valid = validate_guide_instant(**stop); !valid) return error_of(valid);
  }
  // A guide of one channel and one programme puts the row through the import's validation without
  // holding all programmes in memory. It therefore checks each row only by itself.
  ParsedGuide single;
  single.channels.push_back(ParsedChannel{**channel, pass.channels.names.at(**channel)});
  single.programs.push_back(ParsedProgram{**channel, *start, *stop, **title, *description, *categories});
  if (auto valid = check_parsed_guide(single, pass.cancel); !valid) return error_of(valid);
  // Encoded only to learn the size of the key, which counts towards the record bytes.
  auto encoded = encode_guide_categories(*categories);
  if (!encoded) return error_of(encoded);
  // Categories are counted as stored JSON, as encoded key and, below, as separate texts. A missing
  // description or language adds nothing, and each row costs a fixed 32 bytes on top.
  std::size_t bytes = (*channel)->size() + (*categories_text)->size() + (*title)->size() +
                      (*description ? (*description)->size() : 0) + encoded->key.size() + 32;
  for (const auto& category : *categories) bytes += category.text.size() + category.language.value_or("").size();
  pass.record_bytes += bytes;
  if (pass.record_bytes > kMaxRecordBytes) return fail("guide-record-byte-limit");
  // A kept programme leaves no trace in the plan beyond the counts; only deletions are listed.
  if (pass.rule.keeps(**channel, *start, *stop)) return {};
  return add_deletion(pass.entry.deletions, *ordinal, pass.budget);
}

Result<void> read_programs(Connection& connection, ProgramPass& pass) {
  // Asked once before the query as well, so that a source without programmes also notices a
  // cancellation.
  if (auto cancelled = check_guide_cancelled(pass.cancel); !cancelled) return cancelled;
  const std::vector<database::Param> source{database::Param(std::string_view(pass.entry.scope.source.id))};
  return for_each_guide_row(
      connection,
      "SELECT ordinal,channel_id,start_ms,stop_ms,title,description,categories_json FROM guide_program WHERE "
      "guide_source_id=?1 ORDER BY ordinal",
      source, [&](const Statement& row) -> Result<void> {
        if (auto cancelled = check_guide_cancelled(pass.cancel); !cancelled) return cancelled;
        // Tested before counting, so the 500,000th row passes and the next one fails. Reading by
        // ordinal also puts the deletion list in ascending order.
        if (static_cast<std::size_t>(pass.entry.programs) >= kMaxPrograms) return fail("guide-record-limit");
        ++pass.entry.programs;
        return read_program(row, pass);
      });
}

// An estimate of what one scope costs the plan: its texts plus a fixed 512 bytes. The channels and
// mappings it refers to are not included.
std::size_t scope_charge(const RetentionScope& scope) {
  return scope.source.id.size() + scope.source.name.size() + scope.source.location.size() + scope.source.kind.size() +
         scope.catalog_revision.size() + (scope.projection_digest ? scope.projection_digest->size() : 0) + 512;
}

// Builds the entry of one source. Each step needs the one before: the scope gives the interest,
// the interest and the open-ended starts make up the rule, and the rule judges the programmes.
Result<RetentionPlanEntry> plan_source(Connection& connection, const GuideSource& source, std::int64_t instant,
                                       const RetentionWindow& window, const CrosswalkIdentities* identities,
                                       const std::atomic<bool>& cancel, PlanBudget& budget,
                                       const RetentionScope* first) {
  if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return error_of(cancelled);
  RetentionPlanEntry entry;
  auto scope = require_guide_source(connection, source.id, instant);
  if (!scope) return error_of(scope);
  entry.scope = std::move(*scope);
  if (auto charged = charge_plan_budget(budget, scope_charge(entry.scope)); !charged) return error_of(charged);
  // Every later source must see the same catalog channels and mappings as the first, compared by
  // content. A difference makes the plan stale; otherwise the entry takes over those of the first.
  if (first != nullptr) {
    if (*entry.scope.channels != *first->channels || *entry.scope.mappings != *first->mappings) {
      return fail("guide-retention-scope-stale");
    }
    entry.scope.channels = first->channels;
    entry.scope.mappings = first->mappings;
  }
  auto channels = read_channels(connection, source.id);
  if (!channels) return error_of(channels);
  if (auto valid = check_stored_channels(*channels, cancel); !valid) return error_of(valid);
  entry.channels = static_cast<std::int64_t>(channels->ids.size());
  // The cleanup passes no reviewed aliases, and unlike an import it hands in the budget.
  auto interest = retention_interest(entry.scope, channels->ids, identities, nullptr, cancel, &budget);
  if (!interest) return error_of(interest);
  // With incomplete identities the interest could miss channels, and their programmes would be
  // planned for deletion, so the source is refused.
  if (!interest->identity_complete) return fail("guide-retention-identity-unavailable");
  entry.authority_stamp = std::move(interest->authority_stamp);
  entry.interest = std::move(interest->interest);
  if (auto charged = charge_plan_budget(budget, entry.authority_stamp.size()); !charged) return error_of(charged);
  auto starts = open_starts(connection, source.id, window.start);
  if (!starts) return error_of(starts);
  // Refers to the interest stored in the entry, which therefore has to be filled in before this
  // line.
  KeepRule rule(window, entry.interest);
  for (auto& [channel, start] : *starts) rule.note_open_start(channel, start);
  ProgramPass pass{*channels, rule, budget, cancel, entry, channels->bytes};
  if (auto read = read_programs(connection, pass); !read) return error_of(read);
  auto summary = read_guide_projection_summary(connection, source.id);
  if (!summary) return error_of(summary);
  // Remembered so that apply_entry knows whether to update a projection row or create one.
  entry.had_projection = summary->has_value();
  // Applying adds one to the revision, which would overflow at the maximum. An entry without
  // changes keeps its revision and may pass.
  if (entry.change() && entry.scope.source.revision == std::numeric_limits<std::int64_t>::max()) {
    return fail("guide-invalid-source-revision");
  }
  return entry;
}

// Adds one entry to the totals. Each deletion comes from a counted row, so the subtraction cannot
// wrap: 10 programmes with 3 deletions give 10 before, 3 removed and 7 after.
void count(RetentionCounts& counts, const RetentionPlanEntry& entry) {
  const auto removed = static_cast<std::uint64_t>(entry.deletions.size());
  counts.sources_changed += entry.change() ? 1U : 0U;
  counts.programs_before += static_cast<std::uint64_t>(entry.programs);
  counts.programs_removed += removed;
  counts.programs_after += static_cast<std::uint64_t>(entry.programs) - removed;
  counts.headers_retained += static_cast<std::uint64_t>(entry.channels);
}

// Carries out one changed entry inside the caller's transaction: programmes first, then the
// revision, the HTTP cache and the projection. It neither commits nor rolls back.
Result<void> apply_entry(Connection& connection, const RetentionPlanEntry& entry, const std::atomic<bool>& cancel,
                         bool http_cache) {
  const auto& id = entry.scope.source.id;
  // Prepared once and run again for each ordinal of the list.
  auto remove = connection.prepare("DELETE FROM guide_program WHERE guide_source_id=?1 AND ordinal=?2");
  if (!remove) return std::unexpected(guide_db_error(remove.error()));
  for (const auto ordinal : entry.deletions) {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return cancelled;
    if (auto ran = guide_db_result(database::run_prepared(*remove, {std::string_view(id), ordinal})); !ran) return ran;
  }
  const std::int64_t revision = entry.scope.source.revision + 1;
  const std::int64_t retained = entry.programs - static_cast<std::int64_t>(entry.deletions.size());
  // Drops the value of a successful statement, so the updates below can be returned directly.
  const auto run = [&](std::string_view sql, const std::vector<database::Param>& params) -> Result<void> {
    auto ran = guide_db_result(database::execute_with_params(connection, sql, params));
    if (!ran) return error_of(ran);
    return {};
  };
  // Both revision columns get the same new number, which is also written to the projection.
  if (auto updated = run("UPDATE guide_source SET revision=?2,published_revision=?2 WHERE id=?1",
                         {std::string_view(id), revision});
      !updated) {
    return updated;
  }
  // The caller has looked whether this table exists; deleting from a missing one would fail the
  // whole cleanup.
  if (http_cache) {
    if (auto dropped = run("DELETE FROM guide_http_cache WHERE source_id=?1", {std::string_view(id)}); !dropped) {
      return dropped;
    }
  }
  // An existing row keeps its other columns and is marked as having incomplete identities.
  if (entry.had_projection) {
    return run("UPDATE guide_projection_v1 SET published_revision=?2,retained_programs=?3,identity_complete=0 "
               "WHERE source_id=?1",
               {std::string_view(id), revision, retained});
  }
  // The record carries no channels or programmes, so the update after the upsert puts in the true
  // counts from the plan.
  RetainedGuide record;
  record.authority_stamp = entry.authority_stamp;
  record.interest = entry.interest;
  record.input_programs = entry.programs;
  record.identity_complete = entry.identity_complete;
  if (auto written = upsert_guide_projection(connection, entry.scope, record, revision); !written) return written;
  return run("UPDATE guide_projection_v1 SET input_channels=?2,retained_programs=?3 WHERE source_id=?1",
             {std::string_view(id), entry.channels, retained});
}

}  // namespace

Result<RetentionPlan> plan_guide_retention(Connection& connection, std::int64_t instant,
                                           const CrosswalkIdentities* identities, const std::atomic<bool>& cancel) {
  // Done before the transaction begins, so creating the table is not part of the snapshot that is
  // read.
  if (auto table = ensure_guide_projection_table(connection); !table) return error_of(table);
  // One transaction around all sources makes them come from the same state of the database.
  auto transaction = database::Transaction::begin(connection, "BEGIN");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  auto sources = list_guide_sources(connection);
  if (!sources) return error_of(sources);
  PlanBudget budget{0, kRetentionPlanBudget};
  // Dividing the limit instead of multiplying the count avoids an overflow: once this passes, 64 +
  // 368 times the count fits the budget.
  if (sources->size() > (budget.limit - 64) / 368) return fail("guide-retention-cleanup-plan-limit");
  if (auto charged = charge_plan_budget(budget, 64 + 368 * sources->size()); !charged) return error_of(charged);
  auto window = guide_retention_window(instant);
  if (!window) return error_of(window);
  RetentionPlan plan;
  for (const auto& source : *sources) {
    // Fetched anew in each round because push_back may move the entries. It stays valid until the
    // entry of this round is added.
    const RetentionScope* first = plan.entries.empty() ? nullptr : &plan.entries.front().scope;
    auto entry = plan_source(connection, source, instant, *window, identities, cancel, budget, first);
    if (!entry) return error_of(entry);
    // Counted before the entry is moved into the plan, as its list of deletions is empty or
    // unspecified afterwards.
    count(plan.counts, *entry);
    plan.entries.push_back(std::move(*entry));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(guide_db_error(committed.error()));
  return plan;
}

// Checks every scope in one read transaction and reports whether applying would change something.
// The counts are those of the plan, not freshly taken.
Result<database::RetentionPlanOutcome> verify_retention_plan(Connection& connection, const RetentionPlan& plan) {
  auto transaction = database::Transaction::begin(connection, "BEGIN");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  for (const auto& entry : plan.entries) {
    if (auto current = check_retention_scope(connection, entry.scope); !current) return error_of(current);
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(guide_db_error(committed.error()));
  return database::RetentionPlanOutcome{plan.counts.sources_changed > 0, plan.counts};
}

Result<RetentionCounts> apply_guide_retention(Connection& connection, const RetentionPlan& plan,
                                              const std::atomic<bool>& cancel,
                                              const database::InterruptCheck& check) {
  // Combines the cancellation flag with the caller's interrupt check; the flag is asked first.
  const auto checks = [&]() -> Result<void> {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return cancelled;
    return check();
  };
  if (auto checked = checks(); !checked) return error_of(checked);
  // Takes the write lock at once, so no other connection can change a scope between its check and
  // the deletions.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  // Entries without changes are checked too, since the whole plan rests on one common state.
  for (const auto& entry : plan.entries) {
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return error_of(cancelled);
    if (auto current = check_retention_scope(connection, entry.scope); !current) return error_of(current);
  }
  auto http_cache = guide_db_result(database::table_exists(connection, "guide_http_cache"));
  if (!http_cache) return error_of(http_cache);
  for (const auto& entry : plan.entries) {
    if (!entry.change()) continue;
    if (auto cancelled = check_guide_cancelled(cancel); !cancelled) return error_of(cancelled);
    if (auto applied = apply_entry(connection, entry, cancel, *http_cache); !applied) return error_of(applied);
  }
  // Raised once for the cleanup, however many sources changed, and left alone when none did.
  if (plan.counts.sources_changed > 0) {
    if (auto bumped = bump_guide_revision(connection); !bumped) return error_of(bumped);
  }
  if (auto table = ensure_guide_projection_table(connection); !table) return error_of(table);
  // The last chance to stop: an error here returns before the commit, so the deletions do not take
  // effect.
  if (auto checked = checks(); !checked) return error_of(checked);
  if (auto committed = transaction->commit(); !committed) return std::unexpected(guide_db_error(committed.error()));
  return plan.counts;
}

// Both steps hold the shared plan, which keeps it alive as long as either of them exists. The
// pointer must not be null, since both dereference it.
database::GuideRetentionSteps guide_retention_steps(std::shared_ptr<const RetentionPlan> plan) {
  return {[plan](Connection& connection) { return verify_retention_plan(connection, *plan); },
          [plan](Connection& connection, const std::atomic<bool>& cancel, const database::InterruptCheck& check) {
            return apply_guide_retention(connection, *plan, cancel, check);
          }};
}

namespace {

// Begins with a comma, so the object must already have a member. Missing statistics are written as
// null rather than left out.
void write_pages(json::Writer& w, std::string_view key, const std::optional<database::PageStats>& pages) {
  w.raw(',');
  w.string(key);
  w.raw(':');
  if (pages) {
    record::write(w, *pages);
  } else {
    w.null();
  }
}

void write_compaction(json::Writer& w, const database::Compaction& compaction) {
  using Status = database::Compaction::Status;
  // Indexed by the numeric value of the status, so the names must stay in the order of the
  // enumerators and a new status needs a name here.
  static constexpr std::string_view kNames[] = {"skipped", "compacted", "deferred", "failed"};
  w.raw("{\"status\":");
  w.string(kNames[static_cast<std::size_t>(compaction.status)]);
  const auto reason = [&] {
    w.raw(",\"reason\":");
    w.string(compaction.reason);
  };
  // The members depend on the status: a skipped compaction has one set of page statistics and no
  // reason, a deferred one adds the reason, and a failed one has the reason and both sets.
  switch (compaction.status) {
    case Status::Skipped:
      write_pages(w, "pages", compaction.pages);
      break;
    case Status::Compacted:
      write_pages(w, "before", compaction.before);
      write_pages(w, "after", compaction.after);
      break;
    case Status::Deferred:
      reason();
      write_pages(w, "pages", compaction.pages);
      break;
    case Status::Failed:
      reason();
      write_pages(w, "before", compaction.before);
      write_pages(w, "after", compaction.after);
      break;
  }
  w.raw('}');
}

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

}  // namespace

// The object is put together by hand, so each raw piece must supply its own comma and braces. The
// brace before "rootGeneration" closes "maintenance", which makes the generation and the
// quarantine members its siblings.
std::string write_guide_retention_result(const GuideRetentionResult& result) {
  json::Writer w;
  w.raw("{\"maintenance\":{\"value\":");
  record::write(w, result.maintenance.value);
  w.raw(",\"compaction\":");
  write_compaction(w, result.maintenance.compaction);
  w.raw(",\"fatalVerification\":");
  write_optional_text(w, result.maintenance.fatal_verification);
  w.raw("},\"rootGeneration\":");
  w.integer(result.root_generation);
  w.raw(",\"quarantined\":");
  w.boolean(result.quarantined);
  w.raw(",\"quarantineError\":");
  write_optional_text(w, result.quarantine_error);
  w.raw('}');
  return w.take();
}

}  // namespace zorvex::guide
