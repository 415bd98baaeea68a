/*
 * Takes a parsed guide from its limit checks to the committed rows of one source. Both commit
 * functions do their checks first, then open the transaction, measure the used bytes, decide what
 * is retained and pass the result to store_retained_guide, which calls replace_guide_source_data
 * and records the projection. The budget is measured again after those writes, and the commit is
 * the last step, so an error on the way returns with the transaction uncommitted. Channels must go
 * in before programmes, whose rows hang from them. A cancel flag runs through the whole path and
 * is polled between records.
 */
#include "guide/guide_replacement.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "database/guide_schema.h"
#include "database/maintenance.h"
#include "database/query_helpers.h"
#include "guide/guide_categories.h"
#include "guide/guide_http_cache.h"
#include "guide/guide_projection.h"
#include "guide/guide_refresh.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// Limits on one programme's encoded categories, not on their raw text. check_program compares with
// `>`, so a form of exactly this size still passes.
constexpr std::size_t kMaxCategoryJsonBytes = 32'768;
constexpr std::size_t kMaxCategoryKeyBytes = 65'536;

// Compares `more` with the room left instead of adding first, so the test itself cannot wrap. With
// 5 left below the maximum and 10 to add, the answer is the maximum. A total that sticks there is
// still over the record byte limit, where a wrapped one could look small.
std::uint64_t add_saturating(std::uint64_t total, std::uint64_t more) {
  return more > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + more;
}

// Success means carry on and an error means the flag is set, so callers test `!stop` and return
// its error.
Result<void> cancelled(const std::atomic<bool>& cancel) { return check_guide_cancelled(cancel); }

// A programme's stored forms of its categories: the normalized list as JSON and its key. The
// category rules' sentences pass on unchanged as the error.
Result<EncodedCategories> stored_categories(const std::vector<GuideCategory>& categories,
                                            std::vector<GuideCategory>* normalized_out = nullptr) {
  // Both stored forms are built from this one normalized list, so the JSON and the key describe
  // the same categories.
  auto normalized = normalize_guide_categories(categories);
  if (!normalized) return fail(normalized.error());
  EncodedCategories encoded{record::write_text(*normalized), guide_categories_key(*normalized)};
  // Moved out only after both forms are encoded, since they read the list.
  if (normalized_out) *normalized_out = std::move(*normalized);
  return encoded;
}

// Adds up the bytes of ids and names while filling `ids`. The set holds views into the channels'
// own id strings, so the guide must stay alive and unchanged for as long as check_program looks
// ids up in it.
Result<std::uint64_t> check_channels(const ParsedGuide& guide, const std::atomic<bool>& cancel,
                                     std::unordered_set<std::string_view>& ids) {
  std::uint64_t bytes = 0;
  ids.reserve(guide.channels.size());
  for (const auto& channel : guide.channels) {
    if (auto stop = cancelled(cancel); !stop) return std::unexpected(stop.error());
    if (auto valid = validate_guide_text(channel.id, 16'384, true); !valid) return std::unexpected(valid.error());
    // The insert stands last in the condition, so an id enters the set only when its name count is
    // in range; a second channel with the same id makes the insert report false.
    if (channel.names.empty() || channel.names.size() > kMaxChannelNames || !ids.insert(channel.id).second) {
      return fail("guide-invalid-channel");
    }
    bytes = add_saturating(bytes, channel.id.size());
    for (const auto& name : channel.names) {
      if (auto valid = validate_guide_text(name, 512, true); !valid) return std::unexpected(valid.error());
      bytes = add_saturating(bytes, name.size());
    }
  }
  return bytes;
}

// Needs `ids` already filled by check_channels. The order of the checks decides which error a
// programme with several faults answers: title, start, channel, stop, description, then
// categories. On success it answers the bytes this programme adds to the guide's total.
Result<std::uint64_t> check_program(const ParsedProgram& program, const std::unordered_set<std::string_view>& ids) {
  if (auto valid = validate_guide_text(program.title, 16'384, true); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_guide_instant(program.start_ms); !valid) return std::unexpected(valid.error());
  if (!ids.contains(program.channel_id)) return fail("guide-unknown-channel");
  // A stop outside the instant range and a stop not after the start share one code. Equal times
  // fail too: start 1000 with stop 1000 is refused. A programme without a stop skips the test.
  if (program.stop_ms && (!validate_guide_instant(*program.stop_ms) || *program.stop_ms <= program.start_ms)) {
    return fail("guide-invalid-end");
  }
  if (program.description) {
    // Passing false lets an empty description through, while titles, ids and names pass true and
    // may not be blank.
    if (auto valid = validate_guide_text(*program.description, 65'536, false); !valid) {
      return std::unexpected(valid.error());
    }
  }
  // Encoded here only to validate and measure; insert_programs encodes the categories again when
  // it writes them.
  auto encoded = stored_categories(program.categories);
  if (!encoded) return std::unexpected(encoded.error());
  if (encoded->json.size() > kMaxCategoryJsonBytes || encoded->key.size() > kMaxCategoryKeyBytes) {
    return fail("guide-category-byte-limit");
  }
  // Counts a flat 32 plus the sizes of the fields. Plain addition is enough, because the encoded
  // forms were capped just above and the texts have passed their own limits. The raw category
  // texts are added below, so categories count both raw and encoded.
  std::uint64_t bytes = 32 + encoded->json.size() + encoded->key.size() + program.channel_id.size() +
                        program.title.size() + program.description.value_or("").size();
  for (const auto& category : program.categories) {
    bytes = add_saturating(bytes, category.text.size() + category.language.value_or("").size());
  }
  return bytes;
}

// A missing value is bound as SQL NULL, which is how an open-ended programme is stored.
Param optional_integer(const std::optional<std::int64_t>& value) {
  if (!value) return nullptr;
  return *value;
}

// Only a missing text becomes NULL; one that is present but empty stays an empty string. The text
// is handed over as a view, so the string should live until the statement has run.
Param optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::string_view(*text);
}

// Keeps the names in the guide's order, so the names B Two and BEE become ["B Two","BEE"]. An
// empty list gives [].
std::string names_json(const std::vector<std::string>& names) {
  json::Writer w;
  w.raw('[');
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) w.raw(',');
    w.string(names[i]);
  }
  w.raw(']');
  return w.take();
}

// One newline between names keeps the end of one from running into the start of the next. The
// joined text is folded in a single call: B Two and BEE become "b two", a newline and "bee".
std::string search_names(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined.push_back('\n');
    joined += name;
  }
  return catalog::nfkc_normalize(joined);
}

Result<void> insert_channels(Connection& connection, std::string_view source_id,
                             std::span<const ParsedChannel> channels, const std::atomic<bool>& cancel) {
  // There is no column list, so the four values must follow the table's column order: source,
  // channel id, names as JSON, search text. A change to the table's columns has to be matched
  // here. The statement is prepared once and run again for each channel.
  auto insert = connection.prepare("INSERT INTO guide_channel VALUES(?1,?2,?3,?4)");
  if (!insert) return std::unexpected(guide_db_error(insert.error()));
  auto names = connection.prepare(database::kGuideChannelNameInsert);
  if (!names) return std::unexpected(guide_db_error(names.error()));
  for (const auto& channel : channels) {
    if (auto stop = cancelled(cancel); !stop) return stop;
    const std::string listed = names_json(channel.names);
    const std::string searched = search_names(channel.names);
    if (auto ran = guide_db_result(database::run_prepared(
            *insert, {Param{source_id}, Param{channel.id}, Param{listed}, Param{searched}}));
        !ran) {
      return ran;
    }
    // The name rows belong to the channel row just written, so they follow it.
    if (auto named = database::insert_guide_channel_names(*names, source_id, channel.id, channel.names); !named) {
      return named;
    }
  }
  return {};
}

// A programme with the sorted categories it is ordered and compared by.
struct StoredProgram {
  // Points into the caller's programmes, which must not move or change while the sorted list is in
  // use.
  const ParsedProgram* program;
  std::vector<GuideCategory> sorted_categories;
};

// Compares the same fields that listing_less orders by. The two must change together: if they
// disagreed, repeats might not end up side by side, and std::unique would miss them.
bool same_listing(const StoredProgram& a, const StoredProgram& b) {
  const auto& p = *a.program;
  const auto& q = *b.program;
  return p.channel_id == q.channel_id && p.start_ms == q.start_ms && p.stop_ms == q.stop_ms && p.title == q.title &&
         p.description == q.description && a.sorted_categories == b.sorted_categories;
}

// Channel id, start, stop (none first), title, description (none first), then the sorted
// categories; optional's ordering puts none first, as the storage order wants.
bool listing_less(const StoredProgram& a, const StoredProgram& b) {
  const auto& p = *a.program;
  const auto& q = *b.program;
  if (p.channel_id != q.channel_id) return p.channel_id < q.channel_id;
  if (p.start_ms != q.start_ms) return p.start_ms < q.start_ms;
  if (p.stop_ms != q.stop_ms) return p.stop_ms < q.stop_ms;
  if (p.title != q.title) return p.title < q.title;
  if (p.description != q.description) return p.description < q.description;
  // Categories compare by text, then language, and a list that is a prefix of another comes first.
  // So a programme without categories sorts before the same programme with one.
  return std::lexicographical_compare(
      a.sorted_categories.begin(), a.sorted_categories.end(), b.sorted_categories.begin(),
      b.sorted_categories.end(), [](const GuideCategory& x, const GuideCategory& y) {
        return x.text != y.text ? x.text < y.text : x.language < y.language;
      });
}

// Sorts the programmes, drops repeats and writes the rest with a running ordinal. The channels
// must already be stored, and check_parsed_guide should have passed the categories.
Result<void> insert_programs(Connection& connection, std::string_view source_id,
                             std::span<const ParsedProgram> programs, const std::atomic<bool>& cancel) {
  std::vector<StoredProgram> ordered;
  ordered.reserve(programs.size());
  for (const auto& program : programs) ordered.push_back({&program, sorted_guide_categories(program.categories)});
  std::sort(ordered.begin(), ordered.end(), listing_less);
  // std::unique removes only neighbours, so it depends on the sort just before it.
  ordered.erase(std::unique(ordered.begin(), ordered.end(), same_listing), ordered.end());
  auto insert = connection.prepare(
      "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,description,"
      "search_text,categories_json,categories_key) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
  if (!insert) return std::unexpected(guide_db_error(insert.error()));
  // Starts from 0 on every replacement and rises by one for each row kept, after repeats are gone.
  // Five kept programmes get ordinals 0 to 4 without gaps.
  std::int64_t ordinal = 0;
  for (const auto& stored : ordered) {
    if (auto stop = cancelled(cancel); !stop) return stop;
    const ParsedProgram& p = *stored.program;
    std::vector<GuideCategory> normalized;
    // Encodes the programme's own category list; the sorted copy serves only ordering and
    // comparison. The normalized list is also needed for the search text below.
    auto encoded = stored_categories(p.categories, &normalized);
    // Answers a fixed code, unlike check_program, which passes on the category rule's own
    // sentence.
    if (!encoded) return fail("guide-invalid-category");
    const std::string search = guide_program_search_text(p.title, p.description, normalized);
    if (auto ran = guide_db_result(database::run_prepared(
            *insert, {Param{source_id}, Param{ordinal++}, Param{p.channel_id}, Param{p.start_ms}, optional_integer(p.stop_ms),
                      Param{p.title}, optional_text(p.description), Param{search}, Param{encoded->json}, Param{encoded->key}}));
        !ran) {
      return ran;
    }
  }
  return {};
}

}  // namespace

Result<void> check_guide_commit_request(const GuideCommitRequest& request, std::int64_t now_ms) {
  if (auto current = check_retention_window(request.scope, now_ms); !current) return current;
  // A commit later adds one to the revision, both in SQL and in store_retained_guide, so the
  // largest value is refused here. One below it still passes and becomes the largest.
  if (request.scope.source.revision >= std::numeric_limits<std::int64_t>::max()) {
    return fail("guide-invalid-source-revision");
  }
  return validate_guide_instant(now_ms);
}

namespace {

// The refresh's own scan: something stops after `now_ms`, every stop after its start.
Result<void> check_refreshed_schedule(const ParsedGuide& guide, std::int64_t now_ms,
                                      const std::atomic<bool>& cancel) {
  // An empty guide is refused whatever the request says about confirmation, because this scan does
  // not see the request.
  if (guide.programs.empty()) return fail("guide-empty-confirmation-required");
  bool runs_on = false;
  for (const auto& program : guide.programs) {
    // Reads the flag directly and so answers "canceled", where the checks that go through
    // cancelled() answer "guide-cancelled".
    if (cancel.load(std::memory_order_acquire)) return fail("canceled");
    if (auto valid = validate_guide_instant(program.start_ms); !valid) return valid;
    if (program.stop_ms) {
      if (!validate_guide_instant(*program.stop_ms) || *program.stop_ms <= program.start_ms) {
        return fail("guide-invalid-program-end");
      }
      // Only a stop strictly after `now_ms` counts, so an open-ended programme or one ending
      // exactly now does not. The loop goes on after the first hit because the remaining times
      // still have to be checked.
      runs_on = runs_on || *program.stop_ms > now_ms;
    }
  }
  if (!runs_on) return fail("guide-refresh-no-future-schedule");
  return {};
}

// The stored source must be the one the refresh was planned against, field for field.
Result<void> require_planned_source(Connection& connection, const GuideSource& planned) {
  auto sources = list_guide_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  const auto stored = std::find_if(sources->begin(), sources->end(),
                                   [&](const GuideSource& source) { return source.id == planned.id; });
  if (stored == sources->end()) return fail("guide-source-missing");
  // Comparing whole records also catches a change that left the revision alone, such as a new
  // name.
  if (!(*stored == planned)) return fail("guide-stale-revision");
  return {};
}

}  // namespace

Result<std::int64_t> store_retained_guide(Connection& connection, const GuideCommitRequest& request,
                                          const RetainedGuide& retained, std::int64_t now_ms,
                                          const std::atomic<bool>& cancel,
                                          const std::function<Result<void>()>& after_replace) {
  const GuideSource& source = request.scope.source;
  // Compares the request's revision with the stored one before it deletes anything, so a request
  // made against an older schedule fails here.
  if (auto replaced = replace_guide_source_data(connection, source.id, source.revision, retained.channels,
                                                retained.programs, now_ms, cancel);
      !replaced) {
    return std::unexpected(replaced.error());
  }
  // Runs when the new channels and programmes are in place but the projection is not yet recorded.
  // An empty function is skipped.
  if (after_replace) {
    if (auto done = after_replace(); !done) return std::unexpected(done.error());
  }
  // Matches the value the UPDATE has just written: the replacement succeeds only if the stored
  // revision equalled source.revision, so 4 becomes 5 in both places.
  const std::int64_t revision = source.revision + 1;
  if (auto recorded = upsert_guide_projection(connection, request.scope, retained, revision); !recorded) {
    return std::unexpected(recorded.error());
  }
  return revision;
}

namespace {

// The revision is answered only once the commit has gone through, so a caller never gets the
// number of a revision that was not stored.
Result<std::int64_t> finish_commit(database::Transaction& transaction, std::int64_t revision) {
  if (auto committed = guide_db_result(transaction.commit()); !committed) return std::unexpected(committed.error());
  return revision;
}

}  // namespace

Result<void> check_parsed_guide(const ParsedGuide& guide, const std::atomic<bool>& cancel) {
  // Counts come first, so an oversized guide is refused before any record is read.
  if (guide.channels.size() > kGuideChannelLimit || guide.programs.size() > kGuideProgramLimit) {
    return fail("guide-record-limit");
  }
  std::unordered_set<std::string_view> ids;
  auto bytes = check_channels(guide, cancel, ids);
  if (!bytes) return std::unexpected(bytes.error());
  for (const auto& program : guide.programs) {
    if (auto stop = cancelled(cancel); !stop) return stop;
    auto more = check_program(program, ids);
    if (!more) return std::unexpected(more.error());
    *bytes = add_saturating(*bytes, *more);
  }
  // Judged after the walk, so a faulty field is reported ahead of the total size. A total equal to
  // the limit passes.
  if (*bytes > kGuideRecordByteLimit) return fail("guide-record-byte-limit");
  return {};
}

Result<void> replace_guide_source_data(Connection& connection, std::string_view source_id,
                                       std::int64_t expected_revision, std::span<const ParsedChannel> channels,
                                       std::span<const ParsedProgram> programs, std::int64_t now_ms,
                                       const std::atomic<bool>& cancel) {
  // Read before the DELETE and in the caller's transaction, so a missing source or stale revision
  // returns with the old rows untouched.
  auto stored = read_guide_source_revision(connection, source_id);
  if (!stored) return std::unexpected(stored.error());
  if (*stored != expected_revision) return fail("guide-stale-revision");
  // The schema's cascades take the channels' names and programmes with them.
  if (auto removed = guide_db_result(database::execute_with_params(
          connection, "DELETE FROM guide_channel WHERE guide_source_id=?1", {Param{source_id}}));
      !removed) {
    return std::unexpected(removed.error());
  }
  if (auto stop = cancelled(cancel); !stop) return stop;
  // Channels go first because the programme rows depend on them.
  if (auto inserted = insert_channels(connection, source_id, channels, cancel); !inserted) return inserted;
  if (auto inserted = insert_programs(connection, source_id, programs, cancel); !inserted) return inserted;
  // SQL evaluates both right-hand sides against the old row, so `published_revision` does not see
  // the raised `revision`. With 4 stored, both become 5.
  if (auto updated = guide_db_result(database::execute_with_params(
          connection,
          "UPDATE guide_source SET revision=revision+1,published_revision=revision+1,updated_ms=?2 WHERE id=?1",
          {Param{source_id}, Param{now_ms}}));
      !updated) {
    return std::unexpected(updated.error());
  }
  if (auto bumped = bump_guide_revision(connection); !bumped) return bumped;
  // A cancel that arrives during the last writes still turns the result into an error, which tells
  // the caller not to commit.
  return cancelled(cancel);
}

Result<void> check_guide_storage_budget(std::uint64_t baseline_bytes, std::uint64_t budget_bytes,
                                        Connection& connection) {
  auto used = database::database_used_bytes(connection);
  if (!used) return std::unexpected(used.error());
  // Both conditions must hold. With the budget at 536,870,912 and a baseline of 540,000,000,
  // ending at 539,000,000 passes and ending at 541,000,000 is refused.
  if (*used > budget_bytes && *used > baseline_bytes) return fail("guide-storage-budget-exceeded");
  return {};
}

Result<std::int64_t> commit_previewed_guide(Connection& connection, const GuideCommitRequest& request,
                                            const ParsedGuide& guide, std::int64_t now_ms,
                                            const std::atomic<bool>& cancel) {
  if (auto checked = check_guide_commit_request(request, now_ms); !checked) return std::unexpected(checked.error());
  // The walk over the whole guide runs before the transaction opens, so it does not hold the write
  // lock.
  if (auto checked = check_parsed_guide(guide, cancel); !checked) return std::unexpected(checked.error());
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  // Measured once the write lock is held, so no other writer can shift it before the second
  // measurement, and ahead of the source insert, so that row counts as growth too.
  auto baseline = database::database_used_bytes(connection);
  if (!baseline) return std::unexpected(baseline.error());
  auto retained = decide_refresh_retention(connection, request, guide, cancel);
  if (!retained) return std::unexpected(retained.error());
  // A proposed source has no row yet, and the replacement reads its revision from that row;
  // without this insert it would fail with "guide-source-missing".
  if (request.scope.proposed) {
    if (auto inserted = insert_proposed_guide_source(connection, request.scope.source); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  auto revision = store_retained_guide(connection, request, *retained, now_ms, cancel);
  if (!revision) return revision;
  if (auto within = check_guide_storage_budget(*baseline, kGuideStorageBudget, connection); !within) {
    return std::unexpected(within.error());
  }
  // Last look at the flag; after this only the commit remains.
  if (auto stop = cancelled(cancel); !stop) return std::unexpected(stop.error());
  return finish_commit(*transaction, *revision);
}

Result<std::int64_t> commit_refreshed_guide(Connection& connection, const GuideCommitRequest& request,
                                            const ParsedGuide& guide, std::int64_t now_ms,
                                            const HttpValidators& validators, const std::atomic<bool>& cancel) {
  if (auto checked = check_guide_commit_request(request, now_ms); !checked) return std::unexpected(checked.error());
  // Runs ahead of check_parsed_guide, so a bad stop in a refresh answers
  // "guide-invalid-program-end" and not "guide-invalid-end".
  if (auto checked = check_refreshed_schedule(guide, now_ms, cancel); !checked) {
    return std::unexpected(checked.error());
  }
  if (auto checked = check_parsed_guide(guide, cancel); !checked) return std::unexpected(checked.error());
  if (auto valid = validate_guide_validators(validators.etag, validators.last_modified); !valid) {
    return std::unexpected(valid.error());
  }
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  auto baseline = database::database_used_bytes(connection);
  if (!baseline) return std::unexpected(baseline.error());
  // The setting and the stored source are read inside the transaction, so neither can change
  // between these checks and the writes. There is no branch for a proposed source: a refresh needs
  // one that is already stored.
  if (auto enabled = require_automatic_guide_updates(connection); !enabled) return std::unexpected(enabled.error());
  if (auto planned = require_planned_source(connection, request.scope.source); !planned) {
    return std::unexpected(planned.error());
  }
  auto retained = decide_refresh_retention(connection, request, guide, cancel);
  if (!retained) return std::unexpected(retained.error());
  auto revision = store_retained_guide(connection, request, *retained, now_ms, cancel);
  if (!revision) return revision;
  // Written in the same transaction as the schedule it belongs to. Validators saved without their
  // guide could make a later conditional fetch answer that nothing changed while the old schedule
  // is still stored.
  if (auto cached = write_guide_http_cache(connection, request.scope.source, *revision, validators, now_ms);
      !cached) {
    return std::unexpected(cached.error());
  }
  // The flag is polled on both sides of the measurement, so a cancel during it is still noticed
  // before the commit.
  if (auto stop = cancelled(cancel); !stop) return std::unexpected(stop.error());
  if (auto within = check_guide_storage_budget(*baseline, kGuideStorageBudget, connection); !within) {
    return std::unexpected(within.error());
  }
  if (auto stop = cancelled(cancel); !stop) return std::unexpected(stop.error());
  return finish_commit(*transaction, *revision);
}

}  // namespace zorvex::guide
