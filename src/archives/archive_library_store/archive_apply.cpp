/*
 * Applies one step of an archive search, or one page of an item's file list, to the SQLite
 * catalogue in a single transaction. The step is first checked against the catalogue revision and
 * the stored search position, then ApplyRun deletes, writes, prunes and counts in a fixed order.
 * After that the search position is stored, the revision advances and the transaction commits; an
 * error on the way returns before the commit. The steps share one result and a per-item list of
 * removed titles, which apply_items fills and later steps read by index. Comparing the discovery
 * view before and after the changes tells how many titles newly became visible.
 */
#include "archives/archive_library_store/archive_apply.h"

#include <algorithm>
#include <array>
#include <limits>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_limits.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_library_store/archive_title_queries.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

// Binds paged items only; write_files does not apply it to a whole document.
constexpr std::int64_t kItemEligibleFileLimit = 1000;
// Counts searched titles that are not also curated, after pruning.
constexpr std::int64_t kSearchedTitleLimit = 1000;
constexpr std::int64_t kRetryDelayMs = 60'000;
// Stored as next_page when the step names no further page, so the column gets a number and not
// null.
constexpr std::uint32_t kNoNextPage = 21;
constexpr std::size_t kDiscoveryViewRows = 50;  // the first page of the view

template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), "archive-database-failed");
}

// Drops the number of changed rows. Deletions that feed confirmed_dead call execute_with_params
// themselves because they need that number.
Result<void> execute(database::Connection& connection, std::string_view sql, const std::vector<database::Param>& params) {
  auto changed = mapped(database::execute_with_params(connection, sql, params));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// An absent value is bound as null, while a present but empty string is still bound as text.
database::Param optional_param(const std::optional<std::string>& value) {
  return value ? database::Param(std::string_view(*value)) : database::Param(nullptr);
}

template <class N>
database::Param optional_param(const std::optional<N>& value) {
  // Floating values are bound as double and other numbers as 64-bit integers, so one helper serves
  // durations, years and file indexes.
  if (!value) return database::Param(nullptr);
  if constexpr (std::is_floating_point_v<N>) {
    return database::Param(static_cast<double>(*value));
  } else {
    return database::Param(static_cast<std::int64_t>(*value));
  }
}

// Keeps the order of the hosts; no hosts give "[]". Text that is not valid UTF-8 ends the whole
// apply, since the error passes up through write_files.
Result<std::string> servers_json(const std::vector<std::string>& servers) {
  json::Writer writer;
  writer.raw('[');
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (!discovery::is_valid_utf8(servers[i])) return fail("archive-encoding-failed", "server host");
    if (i > 0) writer.raw(',');
    writer.string(servers[i]);
  }
  writer.raw(']');
  return writer.take();
}

// The values are given without column names, so their order must match the table and the parameter
// list in upsert_file. On a conflict the row keeps its file_ref, title_ref and format, and
// eligible goes back to 1, which undoes the reset in apply_item for a file that is still offered.
constexpr std::string_view kFileUpsert =
    "INSERT INTO archive_file_v1 VALUES(?1,?2,?3,?4,'h.264',?5,?6,?7,?8,?9,1,?10,?11,?12) ON CONFLICT(item_id,file_name) "
    "DO UPDATE SET size_bytes=excluded.size_bytes,duration_seconds=excluded.duration_seconds,sha1=excluded.sha1,"
    "servers=excluded.servers,observed_ms=excluded.observed_ms,eligible=1,provider_index=excluded.provider_index,"
    "original_identity=excluded.original_identity,file_title=excluded.file_title";

// The two flags are merged with max, so writing a title again can set but not clear them. A stored
// title with curated 1 and searched 0 that turns up in an explicit search (0 and 1) ends with both
// set. Clearing curated is left to prune_and_curate.
constexpr std::string_view kTitleUpsert =
    "INSERT INTO archive_title_v1 VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) ON CONFLICT(item_id) DO UPDATE SET "
    "title=excluded.title,kind=excluded.kind,release_year=excluded.release_year,curated=max(archive_title_v1.curated,"
    "excluded.curated),searched=max(archive_title_v1.searched,excluded.searched),rights=excluded.rights,"
    "downloads=excluded.downloads,observed_ms=excluded.observed_ms,search_text=excluded.search_text";

// Prune, then keep at most 10 curated titles per year of 1960 to 1999, then drop titles nothing
// keeps (neither flag, no favourite, no paged listing).
constexpr std::array<std::string_view, 4> kPruneAndCurate{
    "DELETE FROM archive_title_v1 WHERE NOT EXISTS(SELECT 1 FROM archive_file_v1 f WHERE "
    "f.title_ref=archive_title_v1.title_ref AND f.eligible=1) AND NOT EXISTS(SELECT 1 FROM archive_item_progress_v1 p "
    "WHERE p.item_id=archive_title_v1.item_id)",
    "UPDATE archive_title_v1 SET curated=0 WHERE release_year IS NULL OR release_year NOT BETWEEN 1960 AND 1999",
    "UPDATE archive_title_v1 SET curated=0 WHERE title_ref IN(SELECT title_ref FROM (SELECT title_ref,ROW_NUMBER() "
    "OVER(PARTITION BY release_year ORDER BY downloads DESC,item_id) AS n FROM archive_title_v1 WHERE curated=1) WHERE "
    "n>10)",
    "DELETE FROM archive_title_v1 WHERE curated=0 AND searched=0 AND NOT EXISTS(SELECT 1 FROM archive_preferences_v1 p "
    "WHERE p.title_ref=archive_title_v1.title_ref AND p.favorite=1) AND NOT EXISTS(SELECT 1 FROM "
    "archive_item_progress_v1 i WHERE i.item_id=archive_title_v1.item_id)"};

// One apply, step by step, inside the transaction the caller began.
class ApplyRun {
 public:
  // Keeps references to all four arguments, so they must outlive the run.
  ApplyRun(database::Connection& connection, const SearchPosition& position, const ApplyRequest& request,
           const LibraryCheck& check)
      : db_(connection), position_(position), request_(request), check_(check) {}

  // Files are deleted by their own statement so that their rows can be counted. confirmed_dead
  // counts files, not titles, and an item that was not stored adds nothing.
  Result<void> delete_dead_items() {
    for (const std::string& item_id : request_.dead_item_ids) {
      if (auto go_on = run_check(check_); !go_on) return go_on;
      auto files = mapped(database::execute_with_params(db_, "DELETE FROM archive_file_v1 WHERE item_id=?1",
                                                        {std::string_view(item_id)}));
      if (!files) return std::unexpected(files.error());
      result_.confirmed_dead += static_cast<std::uint64_t>(*files);
      if (auto title = execute(db_, "DELETE FROM archive_title_v1 WHERE item_id=?1", {std::string_view(item_id)});
          !title) {
        return title;
      }
    }
    return {};
  }

  Result<void> apply_items() {
    // apply_item must add exactly one entry per item, in request order, because count_admitted and
    // collect_pending_pages look items up here by position.
    removed_.reserve(request_.items.size());
    for (const ItemRecord& item : request_.items) {
      auto applied = apply_item(item);
      if (!applied) return applied;
    }
    return {};
  }

  // The order of the statements matters. Titles without eligible files go first so that they
  // cannot take one of the ten places of a year. With 12 curated titles for 1975, the two with the
  // fewest downloads lose the flag, ties being settled by item_id. The last statement then deletes
  // them unless a search, a favourite or a progress row keeps them.
  Result<void> prune_and_curate() {
    for (std::string_view statement : kPruneAndCurate) {
      if (auto ran = execute(db_, statement, {}); !ran) return ran;
    }
    auto searched = mapped(database::query_value<std::int64_t>(
        db_, "SELECT count(*) FROM archive_title_v1 WHERE searched=1 AND curated=0"));
    if (!searched) return std::unexpected(searched.error());
    // Checked after pruning, so titles that were just dropped do not count. 1000 passes and 1001
    // fails the whole apply.
    if (*searched > kSearchedTitleLimit) return fail("archive-title-limit", std::to_string(*searched));
    auto titles = check_archive_catalog_limits(db_);
    if (!titles) return std::unexpected(titles.error());
    result_.title_count = static_cast<std::uint64_t>(*titles);
    return {};
  }

  Result<void> count_admitted() {
    for (std::size_t i = 0; i < request_.items.size(); ++i) {
      const ItemRecord& item = request_.items[i];
      // An item without files or with a removed title wrote no files in this step, so rows it may
      // have from earlier must not count as admitted.
      if (item.files.empty() || removed_[i]) continue;
      // Asks the tables, not the request, because single files may have been skipped as removed or
      // for lack of room.
      auto has = mapped(item_has_eligible_files(db_, item.item_id));
      if (!has) return std::unexpected(has.error());
      if (*has) ++result_.admitted;
    }
    return {};
  }

  Result<void> store_search_position() {
    if (request_.transient_failures > 0) {
      // Compared by subtraction because adding first could overflow a signed integer, which is
      // undefined. Otherwise an observed time of 1000 gives a retry time of 61000.
      if (request_.observed_at > std::numeric_limits<std::int64_t>::max() - kRetryDelayMs) {
        return fail("archive-clock-invalid", "retry time overflows");
      }
      result_.retry_after_ms = request_.observed_at + kRetryDelayMs;
    }
    // An item page does not belong to a search, so there is no position to store. The retry time
    // above is still reported in the result.
    if (request_.item_mode) return {};
    // Reaching capacity keeps the search incomplete even when no next page is given.
    const bool complete = !request_.next_page && !request_.capacity_reached;
    // A search without a year uses row 0, the same key begin_apply checks. Each column is
    // overwritten, so a step without transient failures also clears an earlier retry time.
    return execute(db_,
                   "INSERT INTO archive_progress_v1 VALUES(?1,?2,?3,?4,?5) ON CONFLICT(year) DO UPDATE SET "
                   "query_hash=excluded.query_hash,next_page=excluded.next_page,complete=excluded.complete,"
                   "retry_after_ms=excluded.retry_after_ms",
                   {position_.year.value_or(0), std::string_view(position_.query_key),
                    std::int64_t{request_.next_page.value_or(kNoNextPage)}, std::int64_t{complete ? 1 : 0},
                    optional_param(result_.retry_after_ms)});
  }

  Result<void> collect_pending_pages() {
    for (std::size_t i = 0; i < request_.items.size(); ++i) {
      const ItemRecord& item = request_.items[i];
      // Whole documents have no progress row to read, and a removed title was never written.
      if (!item.item_progress || removed_[i]) continue;
      auto page = read_item_file_progress(db_, item.item_id);
      if (!page) return std::unexpected(page.error());
      // Copied here because the next line moves the page away; swapping the two would add an
      // emptied page to the list.
      if (!page->complete) result_.pending_file_pages.push_back(*page);
      if (request_.item_mode) result_.progress = std::move(*page);
    }
    return {};
  }

  // Open for changes, because apply_archive_items adds the visible matches, the revision and the
  // request's figures after the steps have run.
  ApplyResult& result() { return result_; }

 private:
  // Writes one item: title first, then files, then progress. A title the user removed is recorded
  // in removed_ and left alone, so a later search does not bring it back.
  Result<void> apply_item(const ItemRecord& item) {
    if (auto go_on = run_check(check_); !go_on) return go_on;
    const std::string title_ref = archive_download_store::archive_title_reference(item.item_id);
    auto removed = is_archive_removed(db_, "title", title_ref);
    if (!removed) return std::unexpected(removed.error());
    removed_.push_back(*removed);
    if (*removed) return {};
    const bool paged = item.item_progress.has_value();
    // A whole document names all files of the item, so missing ones can be deleted. A page shows
    // only a part, and absence from it proves nothing.
    if (!paged) {
      if (auto dropped = delete_unlisted_files(item); !dropped) return dropped;
      if (item.files.empty()) return {};
    }
    if (auto title = upsert_title(item, title_ref); !title) return title;
    if (!paged) {
      // Marks the stored files as ineligible before write_files sets the flag again for those
      // still offered. A file that is listed but no longer qualifies keeps its row with eligible
      // 0.
      if (auto reset = execute(db_, "UPDATE archive_file_v1 SET eligible=0 WHERE item_id=?1",
                               {std::string_view(item.item_id)});
          !reset) {
        return reset;
      }
    }
    // A copy, since the request is constant and write_files may lower the offset or set capacity.
    // The changed copy is what gets stored, so this has to come after the files are written.
    std::optional<ItemProgress> progress = item.item_progress;
    if (auto files = write_files(item, title_ref, progress); !files) return files;
    return store_item_progress(item, progress);
  }

  // With the complete list known: the stored files it no longer names are gone.
  Result<void> delete_unlisted_files(const ItemRecord& item) {
    auto statement = db_.prepare("SELECT file_ref,file_name FROM archive_file_v1 WHERE item_id=?1");
    if (!statement) return std::unexpected(database::map_storage_error(statement.error(), "archive-database-failed"));
    if (auto bound = statement->bind_all({std::string_view(item.item_id)}); !bound) {
      return std::unexpected(database::map_storage_error(bound.error(), "archive-database-failed"));
    }
    // References are collected first and deleted after the loop, so the table does not change
    // under the running SELECT.
    std::vector<std::string> unlisted;
    while (true) {
      auto stepped = mapped(statement->step());
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) break;
      auto file_ref = mapped(statement->column_text(0));
      auto name = mapped(statement->column_text(1));
      if (!file_ref) return std::unexpected(file_ref.error());
      if (!name) return std::unexpected(name.error());
      // Compared with all listed names, not just those of eligible files; a file that merely lost
      // eligibility is not reported as dead. An empty list deletes each stored file of the item.
      if (std::ranges::find(item.listed_names, *name) == item.listed_names.end()) unlisted.push_back(*file_ref);
    }
    for (const std::string& file_ref : unlisted) {
      auto deleted = mapped(database::execute_with_params(db_, "DELETE FROM archive_file_v1 WHERE file_ref=?1",
                                                          {std::string_view(file_ref)}));
      if (!deleted) return std::unexpected(deleted.error());
      result_.confirmed_dead += static_cast<std::uint64_t>(*deleted);
    }
    return {};
  }

  Result<void> upsert_title(const ItemRecord& item, const std::string& title_ref) {
    // A paged title from a year search starts with both flags at 0, because one page cannot show
    // whether the item qualifies. store_item_progress sets curated later, and until then the
    // progress row keeps the title from being pruned.
    const bool curated = position_.year.has_value() && !item.item_progress;
    const bool searched = !position_.year.has_value();
    return execute(db_, kTitleUpsert,
                   {std::string_view(title_ref), std::string_view(item.item_id), std::string_view(item.title),
                    std::string_view(item.kind), optional_param(item.release_year), std::int64_t{curated ? 1 : 0},
                    std::int64_t{searched ? 1 : 0}, optional_param(item.rights),
                    static_cast<std::int64_t>(item.downloads), request_.observed_at,
                    std::string_view(item.search_text)});
  }

  Result<void> write_files(const ItemRecord& item, const std::string& title_ref, std::optional<ItemProgress>& progress) {
    auto servers = servers_json(item.servers);
    if (!servers) return std::unexpected(servers.error());
    // Read once and then kept up to date in the loop. For a whole document it starts at 0, because
    // apply_item has just reset the flags.
    auto eligible = mapped(count_item_eligible_files(db_, item.item_id));
    if (!eligible) return std::unexpected(eligible.error());
    for (const ItemFile& file : item.files) {
      if (auto go_on = run_check(check_); !go_on) return go_on;
      const std::string file_ref = archive_download_store::archive_file_reference(item.item_id, file.name);
      auto removed = is_archive_removed(db_, "file", file_ref);
      if (!removed) return std::unexpected(removed.error());
      // A file the user removed is neither written nor treated as a lack of room, so the offset
      // may move past it.
      if (*removed) continue;
      // Rows with eligible 0 do not count as present, because making them eligible again takes up
      // a place.
      auto present = mapped(database::query_value<bool>(
          db_, "SELECT EXISTS(SELECT 1 FROM archive_file_v1 WHERE item_id=?1 AND file_name=?2 AND eligible=1)",
          {std::string_view(item.item_id), std::string_view(file.name)}));
      if (!present) return std::unexpected(present.error());
      // Files already admitted are refreshed even when the item is full. With 999 eligible files
      // and new ones at indexes 40, 41 and 42, the first is written and the other two fall through
      // to the capacity case.
      if (!progress || *present || *eligible < kItemEligibleFileLimit) {
        if (auto written = upsert_file(item, title_ref, file_ref, file, *servers); !written) return written;
        *eligible += *present ? 0 : 1;
        // Counts refreshed rows as well as new ones.
        ++result_.files_written;
        continue;
      }
      // The item is full: the paging resumes at the first file not admitted.
      if (!file.provider_index) return fail("archive-item-progress-invalid", "a file without its provider index");
      progress->capacity = true;
      // The minimum keeps the earliest refused file. In the example above 41 is stored and 42 does
      // not replace it, so paging can resume without leaving a gap.
      progress->next_offset = std::min(progress->next_offset, *file.provider_index);
    }
    return {};
  }

  Result<void> upsert_file(const ItemRecord& item, const std::string& title_ref, const std::string& file_ref,
                           const ItemFile& file, const std::string& servers) {
    // Prepared at the first file and reused for the rest of the run, across items. A run that
    // writes no files prepares nothing.
    if (!file_upsert_) {
      auto prepared = db_.prepare(kFileUpsert);
      if (!prepared) return std::unexpected(database::map_storage_error(prepared.error(), "archive-database-failed"));
      file_upsert_.emplace(std::move(*prepared));
    }
    return mapped(database::run_prepared(
        *file_upsert_, {std::string_view(file_ref), std::string_view(title_ref), std::string_view(item.item_id),
                        std::string_view(file.name), std::string_view(file.size), optional_param(file.duration_seconds),
                        optional_param(file.sha1), std::string_view(servers), request_.observed_at,
                        optional_param(file.provider_index), optional_param(file.original_identity),
                        optional_param(file.file_title)}));
  }

  Result<void> store_item_progress(const ItemRecord& item, const std::optional<ItemProgress>& progress) {
    // The item is now known in full, so progress left from earlier paging is out of date and goes
    // away.
    if (!progress) {
      return execute(db_, "DELETE FROM archive_item_progress_v1 WHERE item_id=?1", {std::string_view(item.item_id)});
    }
    // Must come before the pruning step, because the row protects a paged title that has no
    // eligible file or no flag yet.
    if (auto stored = write_archive_item_progress(db_, item.item_id, *progress); !stored) return stored;
    // Without a curation year the pages belong to an explicit request, and the title does not
    // become curated.
    if (!progress->curation_year) return {};
    auto identities = mapped(count_item_identities(db_, item.item_id));
    if (!identities) return std::unexpected(identities.error());
    // The reader lets TV pages through without counting originals, so the rule is applied here to
    // the stored files. A series with one distinct original stays uncurated until a later page
    // adds a second; other kinds need no such proof.
    if (item.kind == "tv" && *identities <= 1) return {};
    return execute(db_, "UPDATE archive_title_v1 SET curated=1 WHERE item_id=?1", {std::string_view(item.item_id)});
  }

  database::Connection& db_;
  const SearchPosition& position_;
  const ApplyRequest& request_;
  const LibraryCheck& check_;
  // Filled in by several steps and moved out to the caller after the commit.
  ApplyResult result_;
  std::vector<bool> removed_;  // per item of the request: its title was removed by the user
  std::optional<database::Statement> file_upsert_;
};

// Begins the transaction and checks where the step stands; answers the base revision.
Result<std::int64_t> begin_apply(database::Connection& connection, std::string_view expected_revision,
                                 const SearchPosition& position, const ApplyRequest& request) {
  // An item page has no search position, so the revision alone is compared. The other branch
  // checks the revision too, inside check_archive_progress.
  if (request.item_mode) {
    if (auto revision = check_archive_revision(connection, expected_revision); !revision) return revision;
  } else if (auto checked = check_archive_progress(connection, expected_revision, position.year.value_or(0),
                                                   position.page, position.query_key, position.restart);
             !checked) {
    return std::unexpected(checked.error());
  }
  auto base = read_archive_catalog_revision(connection);
  if (!base) return base;
  // Refused before anything is written, since a successful apply has to advance the revision.
  if (*base == kLastArchiveRevision) return fail("archive-revision-exhausted");
  return base;
}

Result<std::optional<std::set<std::string>>> view_titles(database::Connection& connection,
                                                         const std::optional<DiscoveryView>& view,
                                                         const LibraryCheck& check,
                                                         const ProviderTitleLister& provider_titles) {
  // No view gives an empty optional, which differs from a view that shows no titles. The caller
  // then skips the comparison.
  if (!view) return std::optional<std::set<std::string>>{};
  auto titles = read_discovery_view_titles(connection, *view, check, provider_titles);
  if (!titles) return std::unexpected(titles.error());
  return std::optional<std::set<std::string>>(std::move(*titles));
}

}  // namespace

Result<void> validate_discovery_view(std::uint32_t version) {
  if (version != 1) return fail("archive-discovery-view-invalid", std::to_string(version));
  return {};
}

// Decides whether a page may be fetched or applied now. The revision is compared before the stored
// position, so a caller with an old view of the catalogue gets that error first.
Result<void> check_archive_progress(database::Connection& connection, std::string_view expected_revision,
                                    std::int64_t year, std::uint32_t page, std::string_view query_key, bool restart) {
  auto now = archive_catalog_clock_ms();
  if (!now) return std::unexpected(now.error());
  if (auto revision = check_archive_revision(connection, expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  // A restart passes without looking at the row, so it also gets past a finished search and a
  // retry time that is not yet due.
  if (restart && page == 1) return {};
  auto row = database::query_row<std::string, std::int64_t, bool, std::optional<std::int64_t>>(
      connection, "SELECT query_hash,next_page,complete,retry_after_ms FROM archive_progress_v1 WHERE year=?1", {year});
  // A missing row is a normal state, a search that has not begun; other failures are errors.
  if (!row && row.error().kind != database::SqliteFailure::Kind::NoRow) {
    return std::unexpected(database::map_storage_error(row.error(), "archive-database-failed"));
  }
  // A row left by another query counts as no row, so the new search must begin at page 1. The
  // first stored position then replaces the old one.
  if (!row || std::get<0>(*row) != query_key) {
    if (page == 1) return {};
    return fail("archive-progress-stale", "the search starts at page 1");
  }
  const auto& [key, next_page, complete, retry_after] = *row;
  // With next_page 3 stored, page 3 is accepted while 2 and 4 are stale. Once the search is
  // complete, even the stored page is refused.
  if (page != next_page || complete) return fail("archive-progress-stale", "expected page " + std::to_string(next_page));
  // The retry is allowed from the stored millisecond on, not just after it.
  if (retry_after && *now < *retry_after) return fail("archive-retry-not-due");
  return {};
}

Result<void> write_archive_item_progress(database::Connection& connection, std::string_view item_id,
                                         const ItemProgress& progress) {
  // The count must lie within 1 to 100000. An offset equal to the count is valid and means the end
  // of the list was reached. The fingerprint must be 64 lower-case hex digits.
  if (progress.provider_count < 1 || progress.provider_count > 100'000 ||
      progress.next_offset > progress.provider_count || !is_lower_hex(progress.fingerprint, 64) ||
      progress.scanned_bytes > 20'971'520) {
    return fail("archive-item-progress-invalid");
  }
  auto stored = database::query_row<std::int64_t, std::string>(
      connection, "SELECT next_offset,fingerprint FROM archive_item_progress_v1 WHERE item_id=?1", {item_id});
  if (!stored && stored.error().kind != database::SqliteFailure::Kind::NoRow) {
    return std::unexpected(database::map_storage_error(stored.error(), "archive-database-failed"));
  }
  // With an expected offset the write works as compare and set: a row must exist and hold both the
  // offset and the fingerprint the caller started from. If another step moved it in the meantime,
  // the write is stale.
  if (progress.expected_offset) {
    if (!stored || std::get<0>(*stored) != *progress.expected_offset || !progress.expected_fingerprint ||
        *progress.expected_fingerprint != std::get<1>(*stored)) {
      return fail("archive-item-progress-stale");
    }
  } else if (stored && std::get<1>(*stored).size() == 64 && std::get<1>(*stored) == progress.fingerprint &&
             std::get<0>(*stored) >= progress.next_offset) {
    // A repeated earlier page must not wind the progress back. With 128 stored and 64 arriving
    // under the same fingerprint, the row stays as it is and the call succeeds. A different
    // fingerprint goes on to replace the row.
    return {};
  }
  return execute(connection,
                 "INSERT INTO archive_item_progress_v1 VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(item_id) DO UPDATE SET "
                 "provider_count=excluded.provider_count,next_offset=excluded.next_offset,fingerprint=excluded."
                 "fingerprint,scanned_bytes=excluded.scanned_bytes,curation_year=excluded.curation_year,capacity="
                 "excluded.capacity",
                 {item_id, std::int64_t{progress.provider_count}, std::int64_t{progress.next_offset},
                  std::string_view(progress.fingerprint), static_cast<std::int64_t>(progress.scanned_bytes),
                  optional_param(progress.curation_year), std::int64_t{progress.capacity ? 1 : 0}});
}

Result<std::set<std::string>> read_discovery_view_titles(database::Connection& connection, const DiscoveryView& view,
                                                         const LibraryCheck& check,
                                                         const ProviderTitleLister& provider_titles) {
  if (auto valid = validate_discovery_view(view.version); !valid) return std::unexpected(valid.error());
  auto titles = browse_archive_titles(connection, view.page, check, provider_titles);
  if (!titles) return std::unexpected(titles.error());
  std::set<std::string> refs;
  // Takes at most the first 50 rows, fewer if the view is shorter. The set loses their order, so a
  // title that only moves within the page does not count as new.
  for (std::size_t i = 0; i < titles->size() && i < kDiscoveryViewRows; ++i) refs.insert((*titles)[i].title_ref);
  return refs;
}

Result<ApplyResult> apply_archive_items(database::Connection& connection, std::string_view expected_revision,
                                        const SearchPosition& position, const ApplyRequest& request,
                                        const std::optional<DiscoveryView>& view, const LibraryCheck& check,
                                        const ProviderTitleLister& provider_titles) {
  // Runs before the transaction begins, so a stopped operation does not take the write lock.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // IMMEDIATE takes the write lock at once. No other connection can then write between the
  // revision check in begin_apply and the commit.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(database::map_storage_error(transaction.error(), "archive-database-failed"));
  auto base = begin_apply(connection, expected_revision, position, request);
  if (!base) return std::unexpected(base.error());
  // Has to be read before the first step changes a title, or the comparison would find nothing
  // new.
  auto before = view_titles(connection, view, check, provider_titles);
  if (!before) return std::unexpected(before.error());
  ApplyRun run(connection, position, request, check);
  // Items marked dead go first, so an item that is also in the request can be written again.
  // Pruning needs the flags and progress rows from apply_items, and admitted files are counted on
  // what pruning leaves.
  for (auto step : {&ApplyRun::delete_dead_items, &ApplyRun::apply_items, &ApplyRun::prune_and_curate,
                    &ApplyRun::count_admitted}) {
    if (auto done = (run.*step)(); !done) return std::unexpected(done.error());
  }
  auto after = view_titles(connection, view, check, provider_titles);
  if (!after) return std::unexpected(after.error());
  // Both readings depend on the same view argument, so when this one holds a set, the earlier one
  // does too.
  if (*after) {
    // Counts arrivals only. Going from titles a and b to b and c gives 1, and the loss of a is not
    // reported.
    run.result().new_visible_matches = static_cast<std::uint64_t>(
        std::ranges::count_if(**after, [&](const std::string& ref) { return !(*before)->contains(ref); }));
  }
  if (auto stored = run.store_search_position(); !stored) return std::unexpected(stored.error());
  auto revision = advance_archive_revision(connection, *base);
  if (!revision) return std::unexpected(revision.error());
  if (auto pending = run.collect_pending_pages(); !pending) return std::unexpected(pending.error());
  if (auto advanced = advance_archive_namespace(connection, false, check); !advanced) {
    return std::unexpected(advanced.error());
  }
  // Last chance to stop the operation; after the commit the changes are lasting.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(database::map_storage_error(committed.error(), "archive-database-failed"));
  }
  ApplyResult& result = run.result();
  result.revision = std::to_string(*revision);
  result.year = position.year;
  result.page = position.page;
  result.next_page = request.next_page;
  result.examined = request.examined;
  result.excluded_unknown_year = request.excluded_unknown_year;
  result.unavailable = request.unavailable;
  result.transient_failures = request.transient_failures;
  result.capacity_reached = request.capacity_reached;
  // The name is a reference to a member of run, which a plain return would copy; the explicit move
  // avoids that.
  return std::move(result);
}

Result<ApplyResult> archive_library_apply_items(const ArchiveLibraryHandle& handle, const LibraryCheck& check,
                                                std::string_view expected_revision, const SearchPosition& position,
                                                const ApplyRequest& request, const std::optional<DiscoveryView>& view,
                                                const ProviderTitleLister& provider_titles) {
  // The steps use the check handed to the callback, not the one passed in from outside.
  return archive_library_write<ApplyResult>(
      handle, check, {}, [&](database::Connection& connection, const LibraryCheck& operation_check) {
        return apply_archive_items(connection, expected_revision, position, request, view, operation_check,
                                   provider_titles);
      });
}

// Lets a caller learn whether a page is due without changing anything. It holds no lock
// afterwards, so apply_archive_items repeats the same check under its own transaction.
Result<void> archive_library_check_progress(const ArchiveLibraryHandle& handle, std::string_view expected_revision,
                                            std::int64_t year, std::uint32_t page, std::string_view query_key,
                                            bool restart) {
  auto checked = archive_library_read<bool>(handle, [&](database::Connection& connection) -> Result<bool> {
    // One transaction around the reads makes the revision and the stored position come from the
    // same state of the database, even if a writer commits in between.
    auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
    if (!transaction) {
      return std::unexpected(database::map_storage_error(transaction.error(), "archive-database-failed"));
    }
    if (auto ok = check_archive_progress(connection, expected_revision, year, page, query_key, restart); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(database::map_storage_error(committed.error(), "archive-database-failed"));
    }
    // The reader has to return some value; this one carries no meaning and is dropped below.
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  return {};
}

}  // namespace zorvex::archives
