/*
 * Changes favourites and removes titles, files or the whole library by SQL, in one immediate
 * transaction per call. A favourite request asks the provider catalog before its transaction, a
 * removal inside it, and only what the provider does not claim reaches the archive tables. Inside
 * the transaction the stored revision must equal the caller's expected one before rows are
 * touched. A change is then measured against the catalog limits and raises the revision by one; a
 * repeat skips both steps. Both end in the same closing step, which advances the namespace, runs
 * the check and commits, so an error on the way returns without a commit.
 */
#include "archives/archive_library_store/archive_user_data.h"

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_limits.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_provider_catalog/provider_catalog_integrity.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;

// Returns the bare unexpected value, not a Result, so one return statement fits callers with
// different result types.
std::unexpected<Error> database_failure(const SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "archive-database-failed"));
}

// Takes the result by value so that the payload can be moved out instead of copied.
template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  if (!result) return database_failure(result.error());
  return std::move(*result);
}

// Meant for count queries, which yield one row even over an empty table. A missing row is
// therefore not singled out here as it is in optional_row.
Result<std::int64_t> count_of(Connection& connection, std::string_view sql, const std::vector<Param>& params) {
  return mapped(database::query_value<std::int64_t>(connection, sql, params));
}

// The row count matters to callers: store_revision demands exactly 1, and the removals report it
// as the number of deleted titles or files.
Result<std::int64_t> changed_rows(Connection& connection, std::string_view sql, const std::vector<Param>& params) {
  return mapped(database::execute_with_params(connection, sql, params));
}

// A row that may be missing: none for NoRow.
template <class... Ts>
Result<std::optional<std::tuple<Ts...>>> optional_row(Connection& connection, std::string_view sql,
                                                      const std::vector<Param>& params) {
  auto row = database::query_row<Ts...>(connection, sql, params);
  if (row) return std::optional<std::tuple<Ts...>>(std::move(*row));
  // Only NoRow becomes an empty optional. Other failures stay errors, so a caller never takes an
  // unreadable table for an absent title.
  if (row.error().kind == SqliteFailure::Kind::NoRow) return std::optional<std::tuple<Ts...>>();
  return database_failure(row.error());
}

// The guarded revision update of every changing write: exactly the row at `current`.
Result<void> store_revision(Connection& connection, std::int64_t next, std::int64_t current) {
  auto changed = changed_rows(connection, "UPDATE archive_catalog_meta_v1 SET revision=?1 WHERE singleton=1 AND revision=?2",
                              {next, current});
  if (!changed) return std::unexpected(changed.error());
  // The WHERE clause matches nothing when the stored revision is not `current`. With current 7 and
  // next 8, a row holding 9 keeps its value, the count is 0 and the caller leaves without
  // committing.
  if (*changed != 1) return fail("archive-revision-stale", "the revision moved meanwhile");
  return {};
}

// The closing step of favourites and removals, for changes and repeats alike. The namespace
// advance runs inside the transaction, so it is committed together with the row changes or not at
// all.
Result<void> finish(Connection& connection, database::Transaction& transaction, bool force, const LibraryCheck& check) {
  if (auto advanced = advance_archive_namespace(connection, force, check); !advanced) return advanced;
  // The last point where the check can stop the operation; once the commit has succeeded the
  // change stands.
  if (auto go_on = run_check(check); !go_on) return go_on;
  if (auto committed = transaction.commit(); !committed) return database_failure(committed.error());
  return {};
}

// The values of a new preference row besides the reference and the flag. An empty release year is
// stored as NULL.
struct TitleData {
  std::string item_id;
  std::string title;
  std::optional<std::int64_t> release_year;
};

// The title data a favourite writes, from the catalog (with an eligible file) or, to switch a
// favourite off, from the stored preference.
Result<TitleData> favourite_title(Connection& connection, const FavoriteRequest& request,
                                  const std::optional<std::tuple<std::string, std::string, std::optional<std::int64_t>,
                                                                 std::int64_t>>& preference) {
  // A title whose files are all ineligible is treated like one missing from the catalog, so it
  // cannot newly become a favourite.
  auto title = optional_row<std::string, std::string, std::optional<std::int64_t>>(
      connection,
      "SELECT item_id,title,release_year FROM archive_title_v1 t WHERE title_ref=?1 AND EXISTS(SELECT 1 FROM "
      "archive_file_v1 f WHERE f.title_ref=t.title_ref AND f.eligible=1)",
      {std::string_view(request.title_ref)});
  if (!title) return std::unexpected(title.error());
  if (*title) {
    auto& [item_id, text, year] = **title;
    return TitleData{std::move(item_id), std::move(text), year};
  }
  // Lets a favourite be dropped after its title has left the catalog. With a stored row and value
  // false the row's own data is returned; with value true, or with no stored row, the request ends
  // in the error below.
  if (preference && !request.value) {
    const auto& [item_id, text, year, favorite] = *preference;
    return TitleData{item_id, text, year};
  }
  return fail("archive-title-unavailable", request.title_ref);
}

// Runs after the request has been validated and the provider catalog has disclaimed the title.
// `expected` is the already parsed form of the revision text in the request.
Result<ArchiveFavoriteResult> favourite_in_transaction(Connection& connection, const FavoriteRequest& request,
                                                       std::int64_t expected, const LibraryCheck& check) {
  // BEGIN IMMEDIATE takes the write lock up front, so no other connection can move the revision
  // between the read below and the commit.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return database_failure(transaction.error());
  auto current = read_archive_catalog_revision(connection);
  if (!current) return std::unexpected(current.error());
  if (*current != expected) return fail("archive-revision-stale", request.expected_revision);
  auto preference = optional_row<std::string, std::string, std::optional<std::int64_t>, std::int64_t>(
      connection, "SELECT item_id,title,release_year,favorite FROM archive_preferences_v1 WHERE title_ref=?1",
      {std::string_view(request.title_ref)});
  if (!preference) return std::unexpected(preference.error());
  auto data = favourite_title(connection, request, *preference);
  if (!data) return std::unexpected(data.error());
  // Derives the reference again from the item id, so a stored row whose item and reference
  // disagree is refused rather than written to the preferences.
  if (archive_download_store::archive_title_reference(data->item_id) != request.title_ref) {
    return fail("archive-favorite-invalid", "the reference does not name the stored item");
  }
  // A missing preference row counts as favourite off. No row with value false is a repeat, as is a
  // stored 1 with value true; a stored 0 with value true is a change.
  const bool unchanged = *preference ? (std::get<3>(**preference) == 1) == request.value : !request.value;
  std::int64_t revision = *current;
  if (!unchanged) {
    // Tested only for a change, so a repeat still succeeds at the last revision.
    if (*current == kLastArchiveRevision) return fail("archive-revision-exhausted");
    const Param year = data->release_year ? Param(*data->release_year) : Param(nullptr);
    // On conflict only the flag is updated; item id, title and year stay as first stored.
    // Switching off keeps the row with favorite 0, which is why the removal tallies count only
    // rows with favorite=1.
    auto written = changed_rows(connection,
                                "INSERT INTO archive_preferences_v1 VALUES(?1,?2,?3,?4,?5) ON CONFLICT(title_ref) DO "
                                "UPDATE SET favorite=excluded.favorite",
                                {std::string_view(request.title_ref), std::string_view(data->item_id),
                                 std::string_view(data->title), year, std::int64_t{request.value ? 1 : 0}});
    if (!written) return std::unexpected(written.error());
    // Runs after the write so that the limits see the new row. Exceeding them returns before the
    // commit.
    if (auto budget = check_archive_catalog_limits(connection); !budget) return std::unexpected(budget.error());
    if (auto stored = store_revision(connection, *current + 1, *current); !stored) return std::unexpected(stored.error());
    revision = *current + 1;
  }
  // Reached for a repeat too, which then commits with the revision it read, while a change from 41
  // reports "42".
  if (auto done = finish(connection, *transaction, false, check); !done) return std::unexpected(done.error());
  return ArchiveFavoriteResult{1, true, std::to_string(revision), request.title_ref, request.value};
}

// What a scope's step decided: the removal changed something (the revision moves) or was a
// repeat (the prepared result stands).
enum class Removal : std::uint8_t { Changed, Repeat };

// Answers Changed even for an empty library, so clearing raises the revision each time it
// succeeds. Fills the counters of `result` as it goes.
Result<Removal> clear_library(Connection& connection, ArchiveRemovalResult& result, const LibraryCheck& check) {
  // Bookmarks carry a revision of their own, raised here inside the same transaction as the
  // catalog's.
  if (auto cleared = clear_archive_bookmarks(connection, check); !cleared) return std::unexpected(cleared.error());
  const struct {
    std::string_view sql;
    std::uint64_t ArchiveRemovalResult::*counter;
  } tallies[] = {
      {"SELECT count(*) FROM archive_title_v1", &ArchiveRemovalResult::removed_titles},
      {"SELECT count(*) FROM archive_file_v1", &ArchiveRemovalResult::removed_files},
      {"SELECT count(*) FROM archive_preferences_v1 WHERE favorite=1", &ArchiveRemovalResult::removed_favorites},
      {"SELECT (SELECT count(*) FROM archive_progress_v1)+(SELECT count(*) FROM archive_item_progress_v1)",
       &ArchiveRemovalResult::cleared_progress},
  };
  // Counting has to come before the deletes below, which would leave nothing to count.
  for (const auto& tally : tallies) {
    auto count = count_of(connection, tally.sql, {});
    if (!count) return std::unexpected(count.error());
    result.*tally.counter = removal_count(*count);
  }
  // File rows name a title, so they go before the title rows. Emptying archive_removal_v1 as well
  // forgets earlier removals, so those titles and files are no longer held back.
  for (std::string_view table : {"archive_item_progress_v1", "archive_file_v1", "archive_title_v1",
                                 "archive_preferences_v1", "archive_progress_v1", "archive_removal_v1"}) {
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    // SQL parameters cannot stand for table names, so the name is concatenated; it comes only from
    // the fixed list above.
    if (auto deleted = changed_rows(connection, "DELETE FROM " + std::string(table), {}); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  ProviderRemoval everything;
  // Only a failure matters here. The yes or no answer that the title and file removals act on is
  // not needed, because clearing counts as a change anyway.
  if (auto provider = remove_provider_references(connection, everything, result); !provider) {
    return std::unexpected(provider.error());
  }
  return Removal::Changed;
}

// Decides between change and repeat once the provider catalog has handled a removal: four counters
// at 0 mean that nothing was left to remove, so the revision stays.
bool counted_anything(const ArchiveRemovalResult& result) {
  return result.removed_titles + result.removed_files + result.removed_favorites + result.cleared_progress > 0;
}

// Looks for the title in a fixed order: provider catalog, catalog table, stored preferences,
// earlier removals. Only a reference unknown to all four is an error. `next` is the revision that
// the caller stores afterwards.
Result<Removal> remove_title(Connection& connection, const ArchiveRemovalRequest& request, std::int64_t next,
                             ArchiveRemovalResult& result) {
  auto provider = remove_provider_references(connection, {ArchiveRemovalScope::Title, request.reference, {}}, result);
  if (!provider) return std::unexpected(provider.error());
  // A true answer means the provider catalog has dealt with the reference, so the archive tables
  // below are left alone.
  if (*provider) return counted_anything(result) ? Removal::Changed : Removal::Repeat;
  const std::string_view ref(request.reference);
  auto found = optional_row<std::string, std::string>(connection,
                                                      "SELECT item_id,title FROM archive_title_v1 WHERE title_ref=?1", {ref});
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // A title that has left the catalog but still has a preference row can be removed too; the
    // preference supplies the item id and title for the removal record.
    found = optional_row<std::string, std::string>(
        connection, "SELECT item_id,title FROM archive_preferences_v1 WHERE title_ref=?1", {ref});
    if (!found) return std::unexpected(found.error());
  }
  if (!*found) {
    // Neither table knows the title, but a removal record shows that it was removed before, so
    // asking again succeeds without a change.
    auto removed = is_archive_removed(connection, "title", ref);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return Removal::Repeat;
    return fail("archive-title-unavailable", request.reference);
  }
  const auto& [item_id, title] = **found;
  if (archive_download_store::archive_title_reference(item_id) != request.reference) {
    return fail("archive-removal-scope-invalid", "the reference does not name the stored item");
  }
  // The reference is bound once and used twice, as the reference and as the owning title; a title
  // has no file name, hence NULL. An existing record is kept as it is, including the revision it
  // was first noted at.
  if (auto noted = changed_rows(connection,
                                "INSERT INTO archive_removal_v1 VALUES('title',?1,?2,?1,?3,NULL,?4) ON "
                                "CONFLICT(scope,reference) DO NOTHING",
                                {ref, std::string_view(item_id), std::string_view(title), next});
      !noted) {
    return std::unexpected(noted.error());
  }
  const struct {
    std::string_view sql;
    Param param;
    std::uint64_t ArchiveRemovalResult::*counter;
  } tallies[] = {
      {"SELECT count(*) FROM archive_file_v1 WHERE title_ref=?1", ref, &ArchiveRemovalResult::removed_files},
      {"SELECT count(*) FROM archive_item_progress_v1 WHERE item_id=?1", std::string_view(item_id),
       &ArchiveRemovalResult::cleared_progress},
      {"SELECT count(*) FROM archive_preferences_v1 WHERE title_ref=?1 AND favorite=1", ref,
       &ArchiveRemovalResult::removed_favorites},
  };
  // Taken before the deletes, since the preference row is gone afterwards. A row with favorite 0
  // is deleted below but not counted as a removed favourite.
  for (const auto& tally : tallies) {
    auto count = count_of(connection, tally.sql, {tally.param});
    if (!count) return std::unexpected(count.error());
    result.*tally.counter = removal_count(*count);
  }
  if (auto dropped = changed_rows(connection, "DELETE FROM archive_preferences_v1 WHERE title_ref=?1", {ref}); !dropped) {
    return std::unexpected(dropped.error());
  }
  // Deletes no row when the title was found only through its preference. removed_titles is then 0,
  // yet the removal still counts as a change, because the preference went and a record was
  // written.
  auto titles = changed_rows(connection, "DELETE FROM archive_title_v1 WHERE title_ref=?1", {ref});
  if (!titles) return std::unexpected(titles.error());
  result.removed_titles = removal_count(*titles);
  return Removal::Changed;
}

// Unlike a title removal this needs the owning title, and the file must prove to belong to it. No
// statement here touches the title row, even when its last file goes.
Result<Removal> remove_file(Connection& connection, const ArchiveRemovalRequest& request, std::int64_t next,
                            ArchiveRemovalResult& result) {
  auto provider = remove_provider_references(
      connection, {ArchiveRemovalScope::File, request.reference, request.owning_title_ref}, result);
  if (!provider) return std::unexpected(provider.error());
  if (*provider) return counted_anything(result) ? Removal::Changed : Removal::Repeat;
  // Stands after the provider call, so a missing owning title is refused here only for files that
  // the provider catalog does not claim.
  if (!request.owning_title_ref) return fail("archive-removal-scope-invalid", "a file removal names no title");
  const std::string_view ref(request.reference);
  // The join supplies a display name for the removal record: the file's own title or, where that
  // is NULL, the title of the archive title it belongs to.
  auto found = optional_row<std::string, std::string, std::string, std::string>(
      connection,
      "SELECT f.item_id,f.title_ref,f.file_name,COALESCE(f.file_title,t.title) FROM archive_file_v1 f JOIN "
      "archive_title_v1 t ON t.title_ref=f.title_ref WHERE f.file_ref=?1",
      {ref});
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    // The file row is gone, so the owner is read from the removal record. It is a repeat only if
    // the recorded title equals the given one; an unknown file and a wrong owner end in the same
    // error.
    auto owner = optional_row<std::string>(
        connection, "SELECT title_ref FROM archive_removal_v1 WHERE scope='file' AND reference=?1", {ref});
    if (!owner) return std::unexpected(owner.error());
    if (*owner && std::get<0>(**owner) == *request.owning_title_ref) return Removal::Repeat;
    return fail("archive-removal-scope-invalid", "the file is not in the given title");
  }
  const auto& [item_id, title_ref, file_name, display_name] = **found;
  // Two conditions must hold: the stored owner is the one the caller named, and item id plus file
  // name yield the requested reference again.
  if (title_ref != *request.owning_title_ref ||
      archive_download_store::archive_file_reference(item_id, file_name) != request.reference) {
    return fail("archive-removal-scope-invalid", "the file is not in the given title");
  }
  // `next` is written into the record before the catalog revision itself is raised. Both lie in
  // one transaction, so the number in the record matches the revision that is committed.
  if (auto noted = changed_rows(connection,
                                "INSERT INTO archive_removal_v1 VALUES('file',?1,?2,?3,?4,?5,?6) ON "
                                "CONFLICT(scope,reference) DO NOTHING",
                                {ref, std::string_view(item_id), std::string_view(title_ref),
                                 std::string_view(display_name), std::string_view(file_name), next});
      !noted) {
    return std::unexpected(noted.error());
  }
  auto files = changed_rows(connection, "DELETE FROM archive_file_v1 WHERE file_ref=?1", {ref});
  if (!files) return std::unexpected(files.error());
  result.removed_files = removal_count(*files);
  return Removal::Changed;
}

// The frame around the three scopes: lock, compare revisions, let the scope's step change rows and
// report Changed or Repeat, then settle the revision and commit.
Result<ArchiveRemovalResult> removal_in_transaction(Connection& connection, const ArchiveRemovalRequest& request,
                                                    const LibraryCheck& check) {
  // Checked before the write lock is requested, so an operation already told to stop does not wait
  // for it.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return database_failure(transaction.error());
  auto current = read_archive_catalog_revision(connection);
  if (!current) return std::unexpected(current.error());
  auto expected = parse_archive_revision(request.expected_revision);
  if (!expected) return std::unexpected(expected.error());
  if (*expected != *current) return fail("archive-revision-stale", request.expected_revision);
  // Tested before the scope's step, because that step already writes `next` into its removal
  // record. At the last revision a repeat is therefore refused as well.
  if (*current == kLastArchiveRevision) return fail("archive-revision-exhausted");
  const std::int64_t next = *current + 1;
  ArchiveRemovalResult result;
  // Equals the current revision at this point, so it is already the right answer for a repeat. A
  // change from 41 replaces it with "42" below.
  result.revision = request.expected_revision;
  // The starting value covers a scope outside the three cases: nothing is deleted and the revision
  // stays.
  Result<Removal> removal = Removal::Repeat;
  switch (request.scope) {
    case ArchiveRemovalScope::Library: removal = clear_library(connection, result, check); break;
    case ArchiveRemovalScope::Title: removal = remove_title(connection, request, next, result); break;
    case ArchiveRemovalScope::File: removal = remove_file(connection, request, next, result); break;
  }
  if (!removal) return std::unexpected(removal.error());
  if (*removal == Removal::Changed) {
    // Measured after the step, because a removal also adds a record and not only deletes rows.
    if (auto budget = check_archive_catalog_limits(connection); !budget) return std::unexpected(budget.error());
    if (auto stored = store_revision(connection, next, *current); !stored) return std::unexpected(stored.error());
    result.revision = std::to_string(next);
  }
  // Only clearing the library forces the namespace advance; title and file removals leave the
  // decision to the advance itself.
  const bool force = request.scope == ArchiveRemovalScope::Library;
  if (auto done = finish(connection, *transaction, force, check); !done) return std::unexpected(done.error());
  return result;
}

}  // namespace

// Validates the request, then picks the catalog that owns the title. The checks here run before a
// transaction is opened for an archive title.
Result<ArchiveFavoriteResult> set_archive_favorite(Connection& connection, const FavoriteRequest& request,
                                                   const LibraryCheck& check) {
  if (request.schema_version != 1 || !valid_archive_request_id(request.request_id) || !is_archive_reference(request.title_ref)) {
    return fail("archive-favorite-invalid");
  }
  auto provider = provider_title_known(connection, request.title_ref);
  if (!provider) return std::unexpected(provider.error());
  // The provider path receives the whole request with its revision still as text, since parsing
  // happens only below for archive titles.
  if (*provider) return set_provider_title_favorite(connection, request, check);
  auto expected = parse_archive_revision(request.expected_revision);
  if (!expected) return std::unexpected(expected.error());
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  return favourite_in_transaction(connection, request, *expected, check);
}

// Checks only the form of the references; the revision and the existence of the entries are
// examined inside the transaction.
Result<ArchiveRemovalResult> remove_archive_entries(Connection& connection, const ArchiveRemovalRequest& request,
                                                    const LibraryCheck& check) {
  // An owning title is checked whenever it is given, even for scopes that do not use it. Its
  // absence is reported later, and only for a file.
  if (request.owning_title_ref && !is_archive_reference(*request.owning_title_ref)) {
    return fail("archive-removal-invalid", "owning title");
  }
  // Clearing the library names no entry, so its reference is neither checked nor used.
  if (request.scope != ArchiveRemovalScope::Library && !is_archive_reference(request.reference)) {
    return fail("archive-removal-invalid", "reference");
  }
  return removal_in_transaction(connection, request, check);
}

// Neither begins nor commits a transaction; clear_library calls it inside its own. The deletion
// runs before the revision is examined, so a caller that gets an error must not commit.
Result<void> clear_archive_bookmarks(Connection& connection, const LibraryCheck& check) {
  // Gives bookmark failures their own fallback code, so they can be told apart from those of the
  // catalog tables.
  const auto storage = [](const SqliteFailure& failure) {
    return std::unexpected(database::map_storage_error(failure, "archive-bookmark-storage-failed"));
  };
  if (auto go_on = run_check(check); !go_on) return go_on;
  if (auto deleted = database::execute_with_params(connection, "DELETE FROM archive_bookmark_v1", {}); !deleted) {
    return storage(deleted.error());
  }
  auto revision = database::query_value<std::int64_t>(connection,
                                                      "SELECT revision FROM archive_bookmark_meta_v1 WHERE singleton=1");
  if (!revision) return storage(revision.error());
  if (*revision == kLastArchiveRevision) return fail("archive-bookmark-revision-exhausted");
  // Guarded like the catalog revision: the row must still hold the value just read, and exactly
  // one row must change. With no bookmarks stored the revision rises all the same.
  auto raised = database::execute_with_params(
      connection, "UPDATE archive_bookmark_meta_v1 SET revision=?1 WHERE singleton=1 AND revision=?2",
      {*revision + 1, *revision});
  if (!raised) return storage(raised.error());
  if (*raised != 1) return fail("archive-bookmark-storage-failed", "the bookmark revision moved meanwhile");
  return run_check(check);
}

Result<ArchiveFavoriteResult> open_archive_library_favorite(const ArchiveLibraryHandle& handle,
                                                            const FavoriteRequest& request, const LibraryCheck& check) {
  // The lambda passes on the check it is handed, not the outer one, so the steps inside obey
  // whatever check the write operation supplies. Capturing by reference relies on the lambda
  // running before this call returns.
  return archive_library_write<ArchiveFavoriteResult>(
      handle, check, {},
      [&](Connection& connection, const LibraryCheck& inner) { return set_archive_favorite(connection, request, inner); });
}

Result<ArchiveRemovalResult> open_archive_library_removal(const ArchiveLibraryHandle& handle,
                                                          const ArchiveRemovalRequest& request,
                                                          const LibraryCheck& check) {
  return archive_library_write<ArchiveRemovalResult>(
      handle, check, {}, [&](Connection& connection, const LibraryCheck& inner) {
        return remove_archive_entries(connection, request, inner);
      });
}

std::string serialize_archive_favorite_result(const ArchiveFavoriteResult& result) { return record::write_text(result); }
std::string serialize_clear_library_result(const ArchiveRemovalResult& result) { return record::write_text(result); }

}  // namespace zorvex::archives
