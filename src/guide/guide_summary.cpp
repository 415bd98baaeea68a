/*
 * Answers what is on now and what comes next for one channel or for a batch of visible channels. A
 * request is validated before the database is touched, then read in one transaction that can be
 * cancelled, and the written size of the answer is checked against limits. For each channel the
 * path goes from the catalogue to the mapping, then to the guide source and its programmes. Each
 * stage that finds nothing ends the path with a status and not an error. A batch shares one table
 * of source facts, so channels of the same source don't repeat its queries.
 */
#include "guide/guide_summary.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "database/query_helpers.h"
#include "database/sql_hooks.h"
#include "guide/cached_matching.h"
#include "guide/guide_categories.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// The part of a guide source that is the same for every channel mapped to it, which is why it can
// be reused within a request. The coverage spans all its channels, not just the one asked for.
struct SourceFacts {
  std::int64_t revision = 0;
  std::optional<std::int64_t> published_revision;
  std::optional<std::int64_t> updated_ms;
  GuideCoverage coverage;
};
// Per request: each source's facts, or none once it was found missing.
using SourceTable = std::map<std::string, std::optional<SourceFacts>, std::less<>>;

// Covers the points between queries; the progress hook asks the same callback while a query is
// running.
Result<void> check_summary_cancelled(const SummaryCancelled& cancelled) {
  if (cancelled()) return fail("canceled");
  return {};
}

Result<void> check_channel(std::string_view catalog_source_id, std::string_view app_channel_id) {
  if (auto valid = validate_guide_text(catalog_source_id, 256, true); !valid) return valid;
  return validate_guide_text(app_channel_id, 16'384, true);
}

// Request ids are limited to 1 to 128 ASCII letters, digits, hyphens and underscores. The ranges
// are spelled out, so the result doesn't depend on the locale.
Result<void> check_instant_and_request_id(std::int64_t at_ms, std::string_view request_id) {
  if (auto valid = validate_guide_instant(at_ms); !valid) return valid;
  // The empty id needs its own test because all_of is true for an empty range.
  const bool valid_id = !request_id.empty() && request_id.size() <= 128 &&
                        std::all_of(request_id.begin(), request_id.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_';
                        });
  if (!valid_id) return fail("guide-invalid-request-id");
  return {};
}

// Tells a missing source from a failed read: no row gives an empty optional, a failure gives an
// error. Reading by row callback allows this, since zero rows simply means that the callback
// doesn't run.
Result<std::optional<SourceFacts>> read_source_facts(Connection& connection, const std::string& source_id) {
  std::optional<SourceFacts> facts;
  auto read = for_each_guide_row(
      connection, "SELECT revision,published_revision,updated_ms FROM guide_source WHERE id=?1",
      {Param{source_id}}, [&](const database::Statement& row) -> Result<void> {
        auto revision = row.column_int(0);
        auto published = database::ColumnReader<std::optional<std::int64_t>>::read(row, 1);
        auto updated = database::ColumnReader<std::optional<std::int64_t>>::read(row, 2);
        // These tests ask whether the columns could be read. A NULL published revision or updated
        // time reads successfully as an empty optional and passes.
        if (!revision || !published || !updated) return fail("guide-database-operation-failed");
        facts = SourceFacts{*revision, *published, *updated, {}};
        return {};
      });
  if (!read) return std::unexpected(read.error());
  if (!facts) return facts;
  // An aggregate without grouping gives exactly one row, so a source without programmes yields two
  // empty bounds and not a missing row.
  auto coverage = guide_db_result(database::query_row<std::optional<std::int64_t>, std::optional<std::int64_t>>(
      connection, "SELECT min(start_ms),max(stop_ms) FROM guide_program WHERE guide_source_id=?1", {Param{source_id}}));
  if (!coverage) return std::unexpected(coverage.error());
  facts->coverage = GuideCoverage{std::get<0>(*coverage), std::get<1>(*coverage)};
  return facts;
}

// Looks in the request's table first and reads the database only on a miss. A missing source is
// remembered too, so it isn't looked up again for each channel; a failed read is not stored.
Result<const std::optional<SourceFacts>*> source_facts(Connection& connection, SourceTable& table,
                                                        const std::string& source_id) {
  if (auto found = table.find(source_id); found != table.end()) return &found->second;
  auto facts = read_source_facts(connection, source_id);
  if (!facts) return std::unexpected(facts.error());
  // Handing out a pointer into the table works because a std::map doesn't move its elements when
  // others are inserted. It stays valid as long as the table does.
  return &table.emplace(source_id, std::move(*facts)).first->second;
}

// One stored programme of a summary, its stored rows checked as any outside input is: the
// categories key a canonical list of at most 32 categories, the title text of at most 16 KiB,
// then the start and the stop. Errors: "guide-database-operation-failed".
Result<void> read_summary_row(const database::Statement& row, std::vector<GuideProgramSummary>& programs) {
  constexpr std::size_t kMaxTitleBytes = 16'384;
  // The category key is only checked and does not reach the summary. Column 3, the description, is
  // selected for telling programmes apart and isn't read here.
  auto key = row.column_text(4);
  if (!key || !read_canonical_category_key(*key)) return fail("guide-database-operation-failed");
  auto title = row.column_text(2);
  if (!title || title->size() > kMaxTitleBytes) return fail("guide-database-operation-failed");
  auto start = row.column_int(0);
  auto stop = database::ColumnReader<std::optional<std::int64_t>>::read(row, 1);
  if (!start || !stop) return fail("guide-database-operation-failed");
  programs.push_back({std::move(*title), *start, *stop});
  return {};
}

// At most two distinct programmes: the one on air at `at_ms`, or the first one starting after
// it within seven days.
Result<std::vector<GuideProgramSummary>> query_summary_programs(Connection& connection, const GuideMapping& mapping,
                                                                std::int64_t at_ms, bool next) {
  // The stop is exclusive: at 100, a programme from 50 to 100 is over and one from 100 to 200 is
  // on. One without a stop counts only if no programme of the channel started later up to that
  // instant, so an open one from 40 gives way to another from 60. For the next programme the
  // earliest start after the instant is chosen, and the end of the window is excluded.
  const std::string condition =
      next ? "p.start_ms=(SELECT min(n.start_ms) FROM guide_program n WHERE n.guide_source_id=?1 AND "
             "n.channel_id=?2 AND n.start_ms>?3 AND n.start_ms<?4)"
           : "p.start_ms<=?3 AND ((p.stop_ms IS NOT NULL AND p.stop_ms>?3) OR (p.stop_ms IS NULL AND "
             "p.start_ms=(SELECT max(n.start_ms) FROM guide_program n WHERE n.guide_source_id=?1 AND "
             "n.channel_id=?2 AND n.start_ms<=?3)))";
  // Clamps to the largest value where the sum would overflow, which is undefined for signed
  // integers. The comparison is arranged as a subtraction so that the test itself can't overflow.
  const std::int64_t horizon = at_ms > std::numeric_limits<std::int64_t>::max() - kSummaryNextHorizonMs
                                   ? std::numeric_limits<std::int64_t>::max()
                                   : at_ms + kSummaryNextHorizonMs;
  std::vector<GuideProgramSummary> programs;
  // DISTINCT merges rows equal in all five columns, so an exact duplicate isn't reported as an
  // overlap, while a different description alone is enough to count as two. Two rows already prove
  // an overlap, so the limit stops there. The final comparison of ?4 with ?3 also keeps ?4 present
  // in the form for the current programme, whose condition doesn't use it, so both forms take the
  // same four parameters.
  auto read = for_each_guide_row(
      connection,
      "SELECT DISTINCT p.start_ms,p.stop_ms,p.title,p.description,p.categories_key FROM guide_program p WHERE "
      "p.guide_source_id=?1 AND p.channel_id=?2 AND " +
          condition + " AND ?4>?3 ORDER BY p.start_ms,p.stop_ms,p.title,p.description,p.categories_key LIMIT 2",
      {Param{mapping.guide_source_id}, Param{mapping.xmltv_channel_id}, Param{at_ms}, Param{horizon}},
      [&](const database::Statement& row) -> Result<void> { return read_summary_row(row, programs); });
  if (!read) return std::unexpected(read.error());
  return programs;
}

// An unmapped channel is an ordinary answer, given as an empty optional. The row reader's own
// error is passed on unchanged.
Result<std::optional<GuideMapping>> read_mapping(Connection& connection, const SummaryRequest& request) {
  std::optional<GuideMapping> mapping;
  auto read = for_each_guide_row(
      connection,
      "SELECT catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id FROM guide_mapping WHERE "
      "catalog_source_id=?1 AND app_channel_id=?2",
      {Param{request.catalog_source_id}, Param{request.app_channel_id}},
      [&](const database::Statement& row) -> Result<void> {
        auto found = read_guide_mapping_row(row);
        if (!found) return std::unexpected(found.error());
        mapping = std::move(*found);
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return mapping;
}

// Needs summary.mapping to be set. A programme is filled in only when exactly one is on air and
// its stop is known; the other outcomes are told by the status alone.
Result<void> summarise_current(Connection& connection, GuideSummary& summary) {
  auto current = query_summary_programs(connection, *summary.mapping, summary.at_ms, false);
  if (!current) return std::unexpected(current.error());
  if (current->size() == 2) {
    summary.current_status = "overlap";
  } else if (current->size() == 1 && current->front().stop_ms) {
    summary.current_status = "current";
    summary.current = current->front();
  } else if (current->size() == 1) {
    summary.current_status = "unknown-end";
  } else {
    // Nothing is on air, so a second query separates a channel with programmes at other times,
    // "gap", from one with none at all, "empty".
    auto any = guide_db_result(database::query_value<std::int64_t>(
        connection, "SELECT EXISTS(SELECT 1 FROM guide_program WHERE guide_source_id=?1 AND channel_id=?2)",
        {Param{summary.mapping->guide_source_id}, Param{summary.mapping->xmltv_channel_id}}));
    if (!any) return std::unexpected(any.error());
    summary.current_status = *any != 0 ? "gap" : "empty";
  }
  return {};
}

// Also needs the mapping. The query fixes a single start time, so two rows mean two different
// programmes starting together: with starts at 200, 200 and 300 the answer is "overlap", and 300
// plays no part. A missing stop doesn't matter here, unlike for the current programme.
Result<void> summarise_next(Connection& connection, GuideSummary& summary) {
  auto next = query_summary_programs(connection, *summary.mapping, summary.at_ms, true);
  if (!next) return std::unexpected(next.error());
  if (next->empty()) {
    summary.next_status = "none";
  } else if (next->size() == 1) {
    summary.next_status = "next";
    summary.next = next->front();
  } else {
    summary.next_status = "overlap";
  }
  return {};
}

// Sets each status before the lookup that could end the path, so an early return leaves the
// summary describing how far it came. The caller supplies the revisions and the source table,
// which lets a batch use the same ones for every row.
Result<GuideSummary> selected_channel_summary(Connection& connection, const SummaryRequest& request,
                                              const std::string& catalog_revision, std::int64_t guide_revision,
                                              SourceTable& sources, const SummaryCancelled& cancelled) {
  GuideSummary summary;
  summary.request_id = request.request_id;
  summary.catalog_source_id = request.catalog_source_id;
  summary.app_channel_id = request.app_channel_id;
  summary.at_ms = request.at_ms;
  summary.catalog_revision = catalog_revision;
  summary.database_revision = guide_revision;
  auto listed = guide_db_result(database::query_value<std::int64_t>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM channel c JOIN source s ON s.id=c.source_id WHERE c.id=?1 AND c.source_id=?2 "
      "AND NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=c.id))",
      {Param{request.app_channel_id}, Param{request.catalog_source_id}}));
  if (!listed) return std::unexpected(listed.error());
  // A channel that is absent from the catalogue or marked as removed keeps the summary's initial
  // statuses, even if a mapping for it still exists.
  if (*listed == 0) return summary;
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  summary.mapping_status = "unmapped";
  auto mapping = read_mapping(connection, request);
  if (!mapping) return std::unexpected(mapping.error());
  if (!*mapping) return summary;
  summary.mapping_status = "source-unavailable";
  // The mapping is put in the answer before its source is looked up. Mappings survive the removal
  // of a source, so the answer can still name the source that is gone.
  summary.mapping = std::move(**mapping);
  auto facts = source_facts(connection, sources, summary.mapping->guide_source_id);
  if (!facts) return std::unexpected(facts.error());
  if (!**facts) return summary;
  // The stars open the Result, the pointer and the optional in turn; the line above has ruled out
  // the empty optional. The reference points into the request's table.
  const SourceFacts& source = ***facts;
  summary.mapping_status = "mapped";
  summary.source_revision = source.revision;
  summary.published_revision = source.published_revision;
  summary.updated_ms = source.updated_ms;
  summary.coverage = source.coverage;
  // Published 2 at revision 2 with an updated time is "current". Published 1 at revision 2 is
  // "stale", as is a matching revision without an updated time. The status doesn't stop the
  // programme queries below, so stale data is still summarised.
  summary.cache_status = !source.published_revision ? "unavailable"
                         : *source.published_revision == source.revision && source.updated_ms ? "current"
                                                                                                : "stale";
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  if (auto done = summarise_current(connection, summary); !done) return std::unexpected(done.error());
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  if (auto done = summarise_next(connection, summary); !done) return std::unexpected(done.error());
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  return summary;
}

struct Revisions {
  std::string catalog;
  std::int64_t guide = 0;
};

// Must run inside the request's transaction, so that the revisions describe the same state of the
// database as the rows read after them.
Result<Revisions> read_revisions(Connection& connection) {
  auto catalog = guide_db_result(
      database::query_value<std::int64_t>(connection, "SELECT catalog_revision FROM metadata WHERE singleton=1"));
  if (!catalog) return std::unexpected(catalog.error());
  auto guide = read_guide_revision(connection);
  if (!guide) return std::unexpected(guide.error());
  return Revisions{std::to_string(*catalog), *guide};
}

// The sized JSON text of a record. Errors: "guide-summary-serialization-failed", `limit_code`
// past `limit` bytes.
template <class R>
Result<std::size_t> written_size(const R& record, std::size_t limit, const char* limit_code) {
  // The text is written only to be measured and is then dropped; callers keep the record itself.
  std::string text;
  try {
    text = record::write_text(record);
  } catch (const std::exception&) {
    return fail("guide-summary-serialization-failed");
  }
  if (text.size() > limit) return fail(limit_code);
  return text.size();
}

// Steps 2 to 6 of both commands: the read under a progress handler, the cancellation check
// after it whatever the read answered.
template <class Read>
auto read_under_hook(Connection& connection, const SummaryCancelled& cancelled, Read&& read)
    -> decltype(read()) {
  // A request cancelled before it starts doesn't open a transaction.
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  // The work sits in a lambda so that its early returns end up at the cancellation check below and
  // don't leave the function.
  auto result = [&]() -> decltype(read()) {
    // A deferred transaction takes its snapshot at the first read and holds it, so the later
    // queries of the request don't see commits made in between.
    auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
    if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
    auto answer = [&] {
      // Removed before the transaction ends, so its rollback is never interrupted.
      const database::ProgressHook hook(connection, 1000, cancelled);
      return read();
    }();
    // A failed read returns without a commit, and the transaction is rolled back as it goes out of
    // scope.
    if (!answer) return answer;
    if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
    return answer;
  }();
  // A query stopped by the hook comes back as a database error. Checking again here turns that
  // into "canceled", and also discards a finished answer that nobody is waiting for.
  if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
  return result;
}

}  // namespace

// Both validations run before the connection is used, so a malformed request costs no database
// work, and the channel's error takes precedence over that of the instant or request id.
Result<GuideSummary> build_selected_summary(Connection& connection, const SummaryRequest& request,
                                            const SummaryCancelled& cancelled) {
  if (auto valid = check_channel(request.catalog_source_id, request.app_channel_id); !valid) {
    return std::unexpected(valid.error());
  }
  if (auto valid = check_instant_and_request_id(request.at_ms, request.request_id); !valid) {
    return std::unexpected(valid.error());
  }
  auto summary = read_under_hook(connection, cancelled, [&]() -> Result<GuideSummary> {
    auto revisions = read_revisions(connection);
    if (!revisions) return std::unexpected(revisions.error());
    SourceTable sources;
    return selected_channel_summary(connection, request, revisions->catalog, revisions->guide, sources, cancelled);
  });
  if (!summary) return summary;
  // Measured after the transaction has ended, so writing the text doesn't prolong the read.
  if (auto size = written_size(*summary, kMaxSummaryBytes, "guide-summary-byte-limit"); !size) {
    return std::unexpected(size.error());
  }
  return summary;
}

// The batch succeeds or fails as a whole: an error in one row, or one limit passed, returns no
// rows. Channels that are merely unmapped or missing still get a row with their status.
Result<GuideVisibleSummaries> build_visible_summaries(Connection& connection, const VisibleSummariesRequest& request,
                                                      const SummaryCancelled& cancelled) {
  if (request.channels.empty() || request.channels.size() > kMaxVisibleSummaries) {
    return fail("guide-summary-channel-limit");
  }
  // Holds views into the request's strings, which outlive the set. The key is the pair, so the
  // same channel id under two catalogue sources is not a duplicate.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& channel : request.channels) {
    if (auto valid = check_channel(channel.catalog_source_id, channel.app_channel_id); !valid) {
      return std::unexpected(valid.error());
    }
    if (!seen.emplace(channel.catalog_source_id, channel.app_channel_id).second) {
      return fail("guide-summary-duplicate-channel");
    }
  }
  if (auto valid = check_instant_and_request_id(request.at_ms, request.request_id); !valid) {
    return std::unexpected(valid.error());
  }
  return read_under_hook(connection, cancelled, [&]() -> Result<GuideVisibleSummaries> {
    auto revisions = read_revisions(connection);
    if (!revisions) return std::unexpected(revisions.error());
    GuideVisibleSummaries answer{request.request_id, request.at_ms, revisions->catalog, revisions->guide, {}};
    // Lives for one request and inside its transaction, so remembered facts can't differ from what
    // a new query would give.
    SourceTable sources;
    std::size_t bytes = 0;
    for (const auto& channel : request.channels) {
      if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
      // Every row carries the batch's instant and request id, so all rows answer for the same
      // moment.
      const SummaryRequest one{channel.catalog_source_id, channel.app_channel_id, request.at_ms, request.request_id};
      auto row = selected_channel_summary(connection, one, revisions->catalog, revisions->guide, sources, cancelled);
      if (!row) return std::unexpected(row.error());
      auto size = written_size(*row, kMaxSummaryBytes, "guide-summary-byte-limit");
      if (!size) return std::unexpected(size.error());
      bytes += *size;
      // Stops at the first row that takes the sum past the limit, so the remaining channels aren't
      // queried for an answer that would be refused.
      if (bytes > kMaxSummaryBatchBytes) return fail("guide-summary-batch-byte-limit");
      answer.rows.push_back(std::move(*row));
    }
    if (auto stop = check_summary_cancelled(cancelled); !stop) return std::unexpected(stop.error());
    // The running sum covers the rows alone. The complete text adds the batch's own fields and the
    // separators, so rows that just fit can still make an answer that is too large.
    if (auto size = written_size(answer, kMaxSummaryBatchBytes, "guide-summary-batch-byte-limit"); !size) {
      return std::unexpected(size.error());
    }
    return answer;
  });
}

}  // namespace zorvex::guide
