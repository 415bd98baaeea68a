/*
 * Answers read requests on the archive library: pages of the catalog, pages of titles whose files
 * are not yet fully listed, and the stored progress or artwork of a single title. A page request
 * is validated, opens a read transaction, and checks the revision inside it, so the rows belong to
 * the revision named in the reply. The full match list is built first, then counted and cut to the
 * page, and the transaction is committed last. Single-title lookups follow the same pattern in
 * shorter form. The functions at the end run these queries on a connection obtained through a
 * library handle.
 */
#include "archives/archive_library_store/archive_title_queries.h"

#include <algorithm>
#include <array>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace {

// The accepted decade filters, each the first year of a ten-year span: 1980 selects 1980 to 1989.
// Any other value is refused, so 1985 is an error and is not rounded.
constexpr std::array<std::int64_t, 7> kDecades{1960, 1970, 1980, 1990, 2000, 2010, 2020};
constexpr std::size_t kQueryTextLimit = 512;
// Equals 20 * 1024 * 1024. A stored count above it is treated as invalid progress, not clamped.
constexpr std::int64_t kScannedBytesLimit = 20'971'520;

std::unexpected<Error> database_failed(const database::SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "archive-database-failed"));
}

// The leading fields both page requests share.
struct PageRequest {
  std::uint32_t schema_version;
  // The views and the reference below borrow from the caller's query, so a PageRequest should not
  // outlive the call it is built for.
  std::string_view request_id;
  std::string_view query;
  std::optional<std::int64_t> decade;
  const std::optional<std::string>& expected_revision;
  std::uint64_t offset;
  std::uint64_t limit;
};

// An open read transaction at a checked revision.
struct CheckedRead {
  // Has to stay alive until the page is complete: the rows are read on the same connection while
  // this transaction is open.
  database::Transaction transaction;
  std::int64_t revision;
};

// The request rules, then the transaction and the revision guard.
Result<CheckedRead> begin_page_read(database::Connection& connection, const PageRequest& request) {
  // The request is judged before the transaction begins, so a malformed one does no database work.
  if (auto valid = validate_archive_query(request.schema_version, request.request_id, request.offset, request.limit,
                                          kLargestPageOffset);
      !valid) {
    return std::unexpected(valid.error());
  }
  // Offsets above 0 need a revision, because a later page makes sense only against the list the
  // first page came from. The first page may leave it out and takes the revision from the reply
  // for the pages that follow.
  if ((request.decade && std::ranges::find(kDecades, *request.decade) == kDecades.end()) ||
      request.query.size() > kQueryTextLimit || has_archive_control(request.query) ||
      (request.offset > 0 && !request.expected_revision)) {
    return fail("archive-query-invalid");
  }
  // Begins before the revision is read. The other way round, a write in between could put rows of
  // a newer revision under the older number.
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return database_failed(transaction.error());
  auto revision = request.expected_revision ? check_archive_revision(connection, *request.expected_revision)
                                            : read_archive_catalog_revision(connection);
  if (!revision) return std::unexpected(revision.error());
  return CheckedRead{std::move(*transaction), *revision};
}

// The last chance for the caller to stop: if the check fails, the finished page is thrown away and
// the commit is not attempted.
Result<void> finish_page_read(CheckedRead& read, const LibraryCheck& check) {
  if (auto go_on = run_check(check); !go_on) return go_on;
  return database::map_sqlite_failed(read.transaction.commit(), "archive-database-failed");
}

template <class Item>
ArchivePage<Item> page_of(std::int64_t revision, std::uint64_t offset, std::uint64_t total, std::vector<Item> items) {
  ArchivePage<Item> page;
  page.revision = std::to_string(revision);
  page.total_count = total;
  page.offset = offset;
  // Counts the items before they are moved out in the next line. Offset 50 with 25 items of 80
  // gives 75 < 80, so more follow; offset 75 with 5 items gives 80 < 80, so this is the end.
  page.more = offset + items.size() < total;
  page.items = std::move(items);
  return page;
}

// The [offset, offset + limit) slice of `all`.
template <class T>
std::vector<T> slice(std::vector<T> all, std::uint64_t offset, std::uint64_t limit) {
  // An offset past the end is an empty page, not an error. The test also keeps the iterator
  // arithmetic below inside the vector.
  if (offset >= all.size()) return {};
  // With 120 entries, offset 100 and limit 50, the end is min(120, 150) = 120 and 20 entries
  // remain. The sum cannot wrap, since validation has bounded both values.
  const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(all.size(), offset + limit));
  return {std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(offset)),
          std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end))};
}

// One pending title that matched, with its order keys.
struct PendingMatch {
  // The three keys are compared in this order, and the smaller value comes first.
  int favorite_key;
  int relevance;
  int language_key;
  std::string item_id;
};

// Lower is better. A title hit is graded by how well the title fits the query, while hits found
// elsewhere get a fixed rank for the field.
int pending_relevance(MatchBasis basis, std::string_view title, std::string_view query) {
  switch (basis) {
    case MatchBasis::title: return title_match_rank(title, query);
    case MatchBasis::series: return 4;
    case MatchBasis::subject:
    case MatchBasis::genre: return 5;
    default: return 7;
  }
}

// Three outcomes: a match, an empty optional for a row the filters reject, and an error that ends
// the whole query. One unreadable row therefore fails the request instead of vanishing from the
// count.
Result<std::optional<PendingMatch>> match_pending_row(const database::Statement& row, const FileProgressQuery& query,
                                                      const std::string& normalized_query) {
  auto item_id = row.column_text(0);
  auto search_text = row.column_text(1);
  auto favorite = row.column_int(2);
  auto title = row.column_text(3);
  if (!item_id) return database_failed(item_id.error());
  if (!search_text) return database_failed(search_text.error());
  if (!favorite) return database_failed(favorite.error());
  if (!title) return database_failed(title.error());
  // Checked before the text is searched or parsed, so an oversized row costs no further work. The
  // item id goes into the error to name the row.
  if (search_text->size() > kSearchTextLimit) return fail("archive-search-metadata-limit", *item_id);
  auto basis = archive_match_basis(*title, *search_text, "", normalized_query);
  if (!basis) return std::unexpected(basis.error());
  if (!*basis) return std::optional<PendingMatch>{};
  auto metadata = archive_search_text(*search_text);
  if (!metadata) return std::unexpected(metadata.error());
  // The type is derived from the parsed metadata and not known to the SQL, which is why this
  // filter runs here. The same goes for the languages below.
  if (query.content_type != ContentType::all && classify_archive_kind(*metadata) != query.content_type) {
    return std::optional<PendingMatch>{};
  }
  // A row without metadata counts as having no languages, so it passes the unlisted filter.
  const std::vector<std::string> languages = *metadata ? (*metadata)->languages : std::vector<std::string>{};
  const int language_class = english_language_class(languages);
  // The english mode keeps class 0 only, and unlisted keeps only rows with no language at all. The
  // remaining modes drop nothing here; english_first uses the class for sorting instead.
  if ((query.language_mode == LanguageMode::english && language_class != 0) ||
      (query.language_mode == LanguageMode::unlisted && !languages.empty())) {
    return std::optional<PendingMatch>{};
  }
  return std::optional<PendingMatch>(PendingMatch{
      .favorite_key = *favorite == 1 ? 0 : 1,
      .relevance = pending_relevance(**basis, *title, normalized_query),
      .language_key = query.language_mode == LanguageMode::english_first ? language_class : 0,
      .item_id = std::move(*item_id)});
}

// Collects all matches, not just one page, because the total and the sorted order both depend on
// the full list.
Result<std::vector<PendingMatch>> pending_matches(database::Connection& connection, const FileProgressQuery& query,
                                                  const LibraryCheck& check) {
  // An item is pending while next_offset is below provider_count. A NULL decade switches the year
  // filter off; with a decade set, titles lacking a release year drop out, since NULL BETWEEN is
  // not true. The left join keeps titles without a preferences row, which count as not favorite.
  // ORDER BY makes the order repeatable, so pages cut from it neither overlap nor leave gaps.
  auto statement = connection.prepare(
      "SELECT t.item_id,t.search_text,COALESCE(p.favorite,0),t.title FROM archive_item_progress_v1 i JOIN "
      "archive_title_v1 t ON t.item_id=i.item_id LEFT JOIN archive_preferences_v1 p ON p.title_ref=t.title_ref WHERE "
      "i.next_offset<i.provider_count AND (?1 IS NULL OR t.release_year BETWEEN ?1 AND ?1+9) AND (?2=0 OR "
      "COALESCE(p.favorite,0)=1) ORDER BY t.title_ref");
  if (!statement) return database_failed(statement.error());
  const database::Param decade = query.decade ? database::Param(*query.decade) : database::Param(nullptr);
  if (auto bound = statement->bind_all({decade, std::int64_t{query.favorites_only ? 1 : 0}}); !bound) {
    return database_failed(bound.error());
  }
  // Normalized once for the whole scan, as it is the same for each row.
  const std::string normalized_query = normalize_search_text(query.query);
  std::vector<PendingMatch> matches;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return database_failed(stepped.error());
    if (!*stepped) break;
    // Asked for rejected rows too, so a scan that matches nothing can still be stopped.
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    auto match = match_pending_row(*statement, query, normalized_query);
    if (!match) return std::unexpected(match.error());
    if (!*match) continue;
    // Fails instead of cutting the list short, which would report a wrong total. A list of exactly
    // kLargestPageOffset matches is still accepted; the next match is the error.
    if (matches.size() >= kLargestPageOffset) return fail("archive-title-limit");
    matches.push_back(std::move(**match));
  }
  // Only this mode ranks the rows; the others keep the title_ref order of the SQL. Being stable,
  // the sort also leaves equal keys in that order. A favorite with keys (0, 5, 0) comes before a
  // non-favorite with (1, 4, 0), as relevance decides only among equals.
  if (query.language_mode == LanguageMode::english_first) {
    std::ranges::stable_sort(matches, [](const PendingMatch& a, const PendingMatch& b) {
      return std::tie(a.favorite_key, a.relevance, a.language_key) <
             std::tie(b.favorite_key, b.relevance, b.language_key);
    });
  }
  return matches;
}

// The title reference is tested for form only; whether the title exists is found out by the query.
// An expected offset of 100000 is still accepted.
Result<void> validate_item_request(const FileStepRequest& request) {
  if (request.schema_version != 1 || !valid_archive_request_id(request.request_id) || !is_lower_hex(request.title_ref, 64) ||
      !request.explicit_action || request.expected_offset > 100'000) {
    return fail("archive-item-request-invalid");
  }
  return {};
}

}  // namespace

// The rules common to paged requests; the largest offset is left to the caller. A limit of 0 is
// refused, as are 51 and above, so a page has between 1 and 50 slots.
Result<void> validate_archive_query(std::uint32_t schema_version, std::string_view request_id, std::uint64_t offset,
                                    std::uint64_t limit, std::uint64_t largest_offset) {
  if (schema_version != 1 || !valid_archive_request_id(request_id) || offset > largest_offset || limit < 1 || limit > 50) {
    return fail("archive-query-invalid");
  }
  return {};
}

// Filtering and ordering are left to browse_archive_titles, which runs inside the transaction
// opened here. This function adds the revision guard, the total and the cut to one page.
Result<ArchiveCatalogPage> query_archive_catalog_page(database::Connection& connection, const CatalogQuery& query,
                                                      const LibraryCheck& check,
                                                      const ProviderTitleLister& provider_titles) {
  auto read = begin_page_read(connection, {query.schema_version, query.request_id, query.query, query.decade,
                                           query.expected_revision, query.offset, query.page_size});
  if (!read) return std::unexpected(read.error());
  const BrowseRequest browse{.query = query.query,
                             .decade = query.decade,
                             .language_mode = query.language_mode,
                             .content_type = query.content_type,
                             .curated_only = query.curated_only,
                             .favorites_only = query.favorites_only};
  auto titles = browse_archive_titles(connection, browse, check, provider_titles);
  if (!titles) return std::unexpected(titles.error());
  // Taken before the list is moved into slice, which leaves `titles` without usable content.
  const std::uint64_t total = titles->size();
  auto rows = slice(std::move(*titles), query.offset, query.page_size);
  if (auto finished = finish_page_read(*read, check); !finished) return std::unexpected(finished.error());
  return page_of(read->revision, query.offset, total, std::move(rows));
}

Result<ArchiveFilesProgress> query_archive_titles(database::Connection& connection, const FileProgressQuery& query,
                                                  const LibraryCheck& check) {
  auto read = begin_page_read(connection, {query.schema_version, query.request_id, query.query, query.decade,
                                           query.expected_revision, query.offset, query.page_size});
  if (!read) return std::unexpected(read.error());
  auto matches = pending_matches(connection, query, check);
  if (!matches) return std::unexpected(matches.error());
  const std::uint64_t total = matches->size();
  std::vector<PendingFilePage> pages;
  // Cutting first means that progress is read for the titles of this page only, at most 50 lookups
  // however long the list is.
  for (const PendingMatch& match : slice(std::move(*matches), query.offset, query.page_size)) {
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    auto page = read_item_file_progress(connection, match.item_id);
    if (!page) return std::unexpected(page.error());
    pages.push_back(std::move(*page));
  }
  if (auto finished = finish_page_read(*read, check); !finished) return std::unexpected(finished.error());
  return page_of(read->revision, query.offset, total, std::move(pages));
}

// Opens no transaction of its own. Within a page it runs in the transaction of
// query_archive_titles, so its counts belong to the same revision as the list. An item without a
// progress row is a database error here, not an empty result.
Result<PendingFilePage> read_item_file_progress(database::Connection& connection, std::string_view item_id) {
  auto row = database::query_row<std::string, std::string, std::string, std::optional<std::int64_t>, std::int64_t,
                                 std::int64_t, std::int64_t, bool, std::string>(
      connection,
      "SELECT t.title_ref,t.title,t.kind,t.release_year,p.provider_count,p.next_offset,(SELECT count(*) FROM "
      "archive_file_v1 f WHERE f.item_id=t.item_id AND f.eligible=1),p.capacity,t.search_text FROM "
      "archive_item_progress_v1 p JOIN archive_title_v1 t ON t.item_id=p.item_id WHERE p.item_id=?1",
      {item_id});
  if (!row) return database_failed(row.error());
  auto& [title_ref, title, kind, year, provider_count, next_offset, available, capacity, search_text] = *row;
  auto metadata = archive_search_text(search_text);
  if (!metadata) return std::unexpected(metadata.error());
  const ContentType type = classify_archive_kind(*metadata);
  return PendingFilePage{
      .title_ref = std::move(title_ref),
      .title = std::move(title),
      .kind = type == ContentType::tv                                         ? "tv"
              : type == ContentType::movie || type == ContentType::short_film ? "movie"
                                                                              : kind,
      .original_year = year,
      .provider_file_count = static_cast<std::uint32_t>(provider_count),
      .next_offset = static_cast<std::uint32_t>(next_offset),
      .available_file_count = static_cast<std::uint32_t>(available),
      .complete = provider_count == next_offset,
      .capacity_reached = capacity};
}

// Hands out the stored state from which the next file step continues. The revision and the offset
// both have to match what the caller last saw, so a step based on outdated progress is refused.
Result<ItemProgressReply> read_archive_item_progress(database::Connection& connection,
                                                     const FileStepRequest& request) {
  if (auto valid = validate_item_request(request); !valid) return std::unexpected(valid.error());
  auto transaction = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!transaction) return database_failed(transaction.error());
  // Unlike the page queries, there is no way to leave the revision out.
  if (auto revision = check_archive_revision(connection, request.expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  auto row = database::query_row<std::string, std::int64_t, std::int64_t, std::int64_t, std::string, std::int64_t,
                                 std::optional<std::int64_t>, bool>(
      connection,
      "SELECT t.item_id,t.downloads,p.provider_count,p.next_offset,p.fingerprint,p.scanned_bytes,p.curation_year,"
      "p.capacity FROM archive_title_v1 t JOIN archive_item_progress_v1 p ON p.item_id=t.item_id WHERE t.title_ref=?1",
      {std::string_view(request.title_ref)});
  // A missing title or progress row is an ordinary answer with its own code, so it is told apart
  // before other failures are mapped as database errors.
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("archive-item-unavailable");
  if (!row) return database_failed(row.error());
  auto& [item_id, downloads, provider_count, next_offset, fingerprint, scanned, curation_year, capacity] = *row;
  // The offset must match even for a restart: stored 40 against expected 30 is stale. Without
  // restart the item must also have something left, so 40 of 40 files or a set capacity flag is
  // stale as well.
  if (next_offset != request.expected_offset ||
      (!request.restart && (next_offset >= provider_count || capacity))) {
    return fail("archive-item-progress-stale");
  }
  // Tested before the cast to unsigned below, where a negative count would turn into a huge one.
  if (scanned < 0 || scanned > kScannedBytesLimit) return fail("archive-item-progress-invalid");
  if (auto committed = transaction->commit(); !committed) return database_failed(committed.error());
  ItemProgress progress{.curation_year = curation_year,
                        .fingerprint = fingerprint,
                        .expected_fingerprint = fingerprint,
                        .expected_offset = static_cast<std::uint32_t>(next_offset),
                        .scanned_bytes = static_cast<std::uint64_t>(scanned),
                        .provider_count = static_cast<std::uint32_t>(provider_count),
                        .next_offset = static_cast<std::uint32_t>(next_offset),
                        .capacity = false};
  return ItemProgressReply{std::move(item_id), static_cast<std::uint64_t>(downloads), std::move(progress)};
}

// Opens no transaction, so the revision check and the row read share one snapshot only if the
// caller holds one. A malformed reference is reported with the same code as an outdated revision.
Result<ArtworkTitle> read_artwork_title(database::Connection& connection, std::string_view title_ref,
                                        std::string_view expected_revision) {
  if (!is_lower_hex(title_ref, 64)) return fail("archive-revision-stale", "malformed title reference");
  if (auto revision = check_archive_revision(connection, expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  // A title without an eligible file yields no row, and so gets the same answer as an unknown
  // title.
  auto row = database::query_row<std::string, std::string>(
      connection,
      "SELECT item_id,search_text FROM archive_title_v1 WHERE title_ref=?1 AND EXISTS(SELECT 1 FROM archive_file_v1 f "
      "WHERE f.title_ref=archive_title_v1.title_ref AND f.eligible=1)",
      {title_ref});
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("archive-artwork-unavailable");
  if (!row) return database_failed(row.error());
  auto& [item_id, search_text] = *row;
  auto metadata = archive_search_text(search_text);
  if (!metadata) return std::unexpected(metadata.error());
  // No metadata or no artwork in it is a success with an empty value; the item id is still
  // returned.
  if (!*metadata || !(*metadata)->artwork) return ArtworkTitle{std::move(item_id), std::nullopt};
  // Artwork is accepted only if it names the item of this row, so metadata cannot bring in the
  // artwork of another item.
  if ((*metadata)->artwork->item_id != item_id) return fail("archive-artwork-unavailable", "artwork of another item");
  return ArtworkTitle{std::move(item_id), std::move((*metadata)->artwork)};
}

// The lambda borrows the arguments by reference, which works because the read hands back its
// result before this function returns.
Result<ArchiveCatalogPage> archive_library_query_catalog(const ArchiveLibraryHandle& handle, const CatalogQuery& query,
                                                         const LibraryCheck& check,
                                                         const ProviderTitleLister& provider_titles) {
  return archive_library_read<ArchiveCatalogPage>(handle, [&](database::Connection& connection) {
    return query_archive_catalog_page(connection, query, check, provider_titles);
  });
}

Result<ArchiveFilesProgress> archive_library_read_titles(const ArchiveLibraryHandle& handle,
                                                         const FileProgressQuery& query, const LibraryCheck& check) {
  return archive_library_read<ArchiveFilesProgress>(
      handle, [&](database::Connection& connection) { return query_archive_titles(connection, query, check); });
}

// Takes no LibraryCheck, so unlike the two page reads this lookup cannot be stopped by the caller
// halfway.
Result<ItemProgressReply> archive_library_read_item_progress(const ArchiveLibraryHandle& handle,
                                                             const FileStepRequest& request) {
  return archive_library_read<ItemProgressReply>(
      handle, [&](database::Connection& connection) { return read_archive_item_progress(connection, request); });
}

}  // namespace zorvex::archives
