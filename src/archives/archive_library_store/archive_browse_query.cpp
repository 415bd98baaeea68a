/*
 * One SQL statement selects the titles with an eligible file that pass the curated, decade and
 * favourite filters, and its rows are read one at a time. Each row is checked for size, matched
 * against the query text, classified and filtered by content type and language before it becomes a
 * record. Provider titles are then appended under the same title limit, and the joined list is
 * sorted when the query has words or English titles go first. An error at any step ends the browse
 * without a partial list.
 */
#include "archives/archive_library_store/archive_browse_query.h"

#include <algorithm>
#include <array>
#include <optional>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

// read_row takes the columns by position, so a change to this list must be made there too. The
// duration is given only when a title has exactly one eligible file. The row number is counted
// after the WHERE clause, so it ranks a title by downloads among the selected titles of its year,
// not among all stored ones. Decade 1990 selects 1990 to 1999, while 2020 runs to 2100; a title
// without a year fails any decade filter. The final order puts favourites first and is kept when
// order_records has nothing to sort by.
const std::string_view kBrowseStatement =
    "SELECT t.title_ref,t.title,t.kind,t.release_year,t.rights,t.observed_ms,(SELECT count(*) FROM archive_file_v1 f "
    "WHERE f.title_ref=t.title_ref AND f.eligible=1),(SELECT CASE WHEN count(*)=1 THEN min(duration_seconds) ELSE "
    "NULL END FROM archive_file_v1 f WHERE f.title_ref=t.title_ref AND f.eligible=1),ROW_NUMBER() OVER(PARTITION BY "
    "t.release_year ORDER BY t.downloads DESC,t.item_id),t.search_text,t.curated,(SELECT "
    "group_concat(file_name||char(10)||COALESCE(file_title,''),char(10)) FROM archive_file_v1 f WHERE "
    "f.title_ref=t.title_ref AND f.eligible=1),COALESCE(p.favorite,0) FROM archive_title_v1 t LEFT JOIN "
    "archive_preferences_v1 p ON p.title_ref=t.title_ref WHERE (?1=0 OR t.curated=1) AND (?2 IS NULL OR "
    "t.release_year BETWEEN ?2 AND CASE WHEN ?2=2020 THEN 2100 ELSE ?2+9 END) AND (?3=0 OR COALESCE(p.favorite,0)=1) "
    "AND EXISTS(SELECT 1 FROM archive_file_v1 f WHERE f.title_ref=t.title_ref AND f.eligible=1) ORDER BY "
    "COALESCE(p.favorite,0) DESC,t.release_year,t.downloads DESC,t.item_id";

namespace {

// A longer files text is an error for the whole browse, not a reason to cut the text or skip the
// row.
constexpr std::size_t kFilesTextLimit = 1'538'000;
// Counts the subjects kept, not the lines read, so blank or unusable lines take no place.
constexpr std::size_t kSubjectLimit = 16;
// A query with one of these words turns QuickMatch off, because a matching row need not contain
// the word that was typed.
constexpr std::array<std::string_view, 4> kAnimationWords{"animation", "cartoons", "animated", "cartoon"};

// The SQLite failures met while preparing, binding, stepping and reading all pass through here, so
// they share one mapping to error codes.
std::unexpected<Error> database_failed(const database::SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "archive-database-failed"));
}

// One row of the statement, by column position.
struct CatalogRow {
  std::string title_ref;
  std::string title;
  std::string kind;
  std::optional<std::int64_t> release_year;
  std::optional<std::string> rights;
  std::int64_t observed_ms = 0;
  // Counts eligible files only.
  std::int64_t file_count = 0;
  // None when the title has several eligible files, or when its single one has no stored duration.
  std::optional<double> duration;
  // The place by downloads within the release year, starting at 1 and counted among the rows the
  // statement selects.
  std::int64_t rank = 0;
  std::string search_text;
  bool curated = false;
  // File names and file titles of the eligible files, separated by line feeds; a file without a
  // title leaves an empty line.
  std::string files_text;
  bool favorite = false;
};

database::SqlResult<CatalogRow> read_row(const database::Statement& s) {
  CatalogRow row;
  auto text = [&](int i, std::string& out) -> database::SqlResult<void> {
    auto v = s.column_text(i);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto integer = [&](int i, std::int64_t& out) -> database::SqlResult<void> {
    auto v = s.column_int(i);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  };
  std::int64_t curated = 0;
  std::int64_t favorite = 0;
  // The braced list evaluates its elements from left to right before the loop starts, so all nine
  // reads run and the first failure in this order is the one returned.
  for (auto step : {text(0, row.title_ref), text(1, row.title), text(2, row.kind), integer(5, row.observed_ms),
                    integer(6, row.file_count), integer(8, row.rank), text(9, row.search_text),
                    integer(10, curated), integer(12, favorite)}) {
    if (!step) return std::unexpected(step.error());
  }
  // Year, rights and files text may be NULL, so they are read as optionals instead of through the
  // two helpers above.
  auto year = database::ColumnReader<std::optional<std::int64_t>>::read(s, 3);
  auto rights = database::ColumnReader<std::optional<std::string>>::read(s, 4);
  // Read as a raw value because the stored number may come back as an integer or as a real. Both
  // become a double below, and any other type leaves the duration unset.
  auto duration = s.column_value(7);
  auto files = database::ColumnReader<std::optional<std::string>>::read(s, 11);
  if (!year) return std::unexpected(year.error());
  if (!rights) return std::unexpected(rights.error());
  if (!duration) return std::unexpected(duration.error());
  if (!files) return std::unexpected(files.error());
  row.release_year = *year;
  row.rights = std::move(*rights);
  if (const auto* real = std::get_if<double>(&*duration)) row.duration = *real;
  if (const auto* whole = std::get_if<std::int64_t>(&*duration)) row.duration = static_cast<double>(*whole);
  row.files_text = files->value_or("");
  row.curated = curated != 0;
  row.favorite = favorite != 0;
  return row;
}

// Trimmed, within 1 to `limit` bytes and free of control characters (line feeds included).
std::optional<std::string> clean_text(std::string_view text, std::size_t limit) {
  // The limit applies after trimming, and a text that is too long is refused whole, never
  // shortened: a series of 513 bytes against a limit of 512 gives none.
  const std::string_view trimmed = discovery::trim_white_space(text);
  if (trimmed.empty() || trimmed.size() > limit || has_archive_control(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

// Splits at line feeds and skips lines that clean_text refuses. Twenty subjects with a blank line
// among them therefore still give the first sixteen real ones.
std::vector<std::string> usable_subjects(std::string_view subjects) {
  std::vector<std::string> usable;
  while (!subjects.empty() && usable.size() < kSubjectLimit) {
    const auto cut = subjects.find('\n');
    std::string_view line = subjects.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto subject = clean_text(line, 128)) usable.push_back(std::move(*subject));
    // The last line has no line feed. Without this exit, cut + 1 would wrap to 0, nothing would be
    // removed and the same line would be read again.
    if (cut == std::string_view::npos) break;
    subjects.remove_prefix(cut + 1);
  }
  return usable;
}

// A description with a link or an angle bracket is dropped as a whole, not stripped of the
// offending part.
std::optional<std::string> usable_description(std::string_view description) {
  auto text = clean_text(description, 2048);
  if (!text || text->find("://") != std::string::npos || text->find_first_of("<>") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

ArchiveArtworkRef artwork_ref_of(const Artwork& artwork) {
  // The digest below takes views, so this string needs a name and must live until the digest is
  // made. A missing checksum counts as an empty part.
  const std::string sha1 = artwork.provider_sha1.value_or("");
  // The number, order and content of these parts determine the reference; changing any of them
  // gives different references for the same artwork.
  const std::array<std::string_view, 6> parts{"archive-artwork-v1", artwork.item_id,   artwork.file_name,
                                              artwork.size_bytes,   artwork.mime_type, sha1};
  return ArchiveArtworkRef{.artwork_ref = reference_digest(parts),
                           .item_id = artwork.item_id,
                           .file_name = artwork.file_name,
                           .size_bytes = artwork.size_bytes,
                           .mime_type = artwork.mime_type};
}

// The mode that puts English first lets every title pass here, since it affects only the order.
// For the English mode one English entry is enough, so a list of "fr" and "en" passes, while an
// empty list does not.
bool passes_language(LanguageMode mode, const std::vector<std::string>& languages) {
  if (mode == LanguageMode::english) return english_language_class(languages) == 0;
  if (mode == LanguageMode::unlisted) return languages.empty();
  return true;
}

Result<ArchiveTitleRecord> catalog_record(CatalogRow row, const std::optional<SearchMetadata>& metadata,
                                          ContentType type, MatchBasis basis) {
  // Done before anything is moved out of the row; a year that cannot be assessed ends the browse.
  auto assessment = form_archive_date_assessment(row.release_year);
  if (!assessment) return std::unexpected(assessment.error());
  ArchiveTitleRecord record;
  record.title_ref = std::move(row.title_ref);
  record.title = std::move(row.title);
  // The classification outranks the stored kind: a title stored as "movie" but classified as tv is
  // reported as "tv". Only the remaining types keep the stored kind.
  record.kind = type == ContentType::tv                                     ? "tv"
                : type == ContentType::movie || type == ContentType::short_film ? "movie"
                                                                                : row.kind;
  record.content_type = type;
  record.content_type_provenance = type == ContentType::unknown ? "unknown" : "provider-item";
  // A title without a search document keeps the empty defaults for series, artwork, languages,
  // subjects and description.
  if (metadata) {
    record.provider_series = clean_text(metadata->series, 512);
    if (metadata->artwork) record.artwork = artwork_ref_of(*metadata->artwork);
    record.provider_languages = metadata->languages;
    record.provider_subjects = usable_subjects(metadata->subjects);
    record.provider_description = usable_description(metadata->description);
  }
  record.release_year = row.release_year;
  record.date_assessment = *assessment;
  record.curated = row.curated;
  record.favorite = row.favorite;
  // Must come after the block above, because it looks at the languages that block filled in.
  record.language_provenance = record.provider_languages.empty() ? "unknown" : "provider-item";
  record.match_basis = std::string(match_basis_spelling(basis));
  record.file_count = row.file_count;
  record.duration_seconds = row.duration;
  record.rights = std::move(row.rights);
  record.rank = row.rank;
  record.quality = "metadata-h264";
  record.observed_ms = row.observed_ms;
  return record;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte from 0x80 up would be negative there and pass as
  // ASCII.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Only the text is folded, so the needle must already be in lower case. An empty needle counts as
// not found.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  return !std::ranges::search(text, lower_needle, [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
          }).empty();
}

// A cheap necessary condition for a match, so that most rows of a text query are dropped before
// their search document is read. It holds for ASCII queries without an animation word: every
// word of a matching text then equals a query word or its plural, so it contains the query
// word (without a plural "s") verbatim, and in ASCII rows whose document has no "\u" escape
// every word of the title, the document's fields and the files text stands verbatim in the
// stored texts. Any other row or query takes the full match.
class QuickMatch {
 public:
  // The needles are stored only at the very end, so each early return leaves the filter switched
  // off and every row goes to the full match.
  explicit QuickMatch(std::string_view query) {
    if (!is_ascii(query) || is_blank_text(query)) return;
    std::vector<std::string> needles;
    for (std::string& word : search_words(query)) {
      if (std::ranges::find(kAnimationWords, word) != kAnimationWords.end()) return;  // each matches the others
      // "trains" becomes "train", which both forms contain. A word such as "glass" becomes "glas",
      // which is still part of "glass", so the shorter needle can let too much through but drops
      // no match.
      if (word.size() > 4 && word.back() == 's') word.pop_back();  // a plural query word matches its singular
      needles.push_back(std::move(word));
    }
    needles_ = std::move(needles);
  }
  // False means the row cannot match; true means only that the full match has to decide.
  bool may_match(const CatalogRow& row) const {
    if (needles_.empty() || !is_ascii(row.title) || !is_ascii(row.search_text) || !is_ascii(row.files_text) ||
        row.search_text.find("\\u") != std::string::npos) {
      return true;
    }
    // Each needle must occur somewhere, but different needles may be found in different texts, for
    // example one in the title and another in a file name.
    return std::ranges::all_of(needles_, [&](const std::string& needle) {
      return contains_ignoring_ascii_case(row.title, needle) || contains_ignoring_ascii_case(row.search_text, needle) ||
             contains_ignoring_ascii_case(row.files_text, needle);
    });
  }

 private:
  std::vector<std::string> needles_;  // empty: the filter does not apply
};

// A row's record, none when the query or a filter drops it.
Result<std::optional<ArchiveTitleRecord>> browse_row(CatalogRow row, const BrowseRequest& request,
                                                     const QuickMatch& quick) {
  // Checked before any matching, so an oversized row fails the browse even if the query would have
  // dropped it.
  if (row.search_text.size() > kSearchTextLimit || row.files_text.size() > kFilesTextLimit) {
    return fail("archive-search-metadata-limit", row.title_ref);
  }
  if (!quick.may_match(row)) {
    // Dropped unmatched, yet its document is read as the full match would read it: a document
    // that does not read still ends the browse.
    if (auto metadata = archive_search_text(row.search_text); !metadata) return std::unexpected(metadata.error());
    return std::optional<ArchiveTitleRecord>{};
  }
  // Three outcomes are kept apart: an error ends the browse, an empty optional means no match, and
  // a value names the part that matched.
  auto basis = archive_match_basis(row.title, row.search_text, row.files_text, request.query);
  if (!basis) return std::unexpected(basis.error());
  if (!*basis) return std::optional<ArchiveTitleRecord>{};
  auto metadata = archive_search_text(row.search_text);
  if (!metadata) return std::unexpected(metadata.error());
  const ContentType type = classify_archive_kind(*metadata);
  if (request.content_type != ContentType::all && request.content_type != type) {
    return std::optional<ArchiveTitleRecord>{};
  }
  // A title without a document counts as one without languages, so it passes the unlisted mode and
  // fails the English one.
  if (!passes_language(request.language_mode, *metadata ? (*metadata)->languages : std::vector<std::string>{})) {
    return std::optional<ArchiveTitleRecord>{};
  }
  // The row is moved from here, so this must stay behind the steps that still read its title and
  // texts.
  auto record = catalog_record(std::move(row), *metadata, type, **basis);
  if (!record) return std::unexpected(record.error());
  return std::optional<ArchiveTitleRecord>(std::move(*record));
}

// The size is tested before adding, so the 1,400th title is accepted and the 1,401st fails the
// browse. Catalog and provider titles go through the same vector and share the limit.
Result<void> append_limited(std::vector<ArchiveTitleRecord>& records, ArchiveTitleRecord record) {
  if (records.size() >= kBrowseTitleLimit) return fail("archive-title-limit");
  records.push_back(std::move(record));
  return {};
}

Result<std::vector<ArchiveTitleRecord>> catalog_titles(database::Connection& connection, const BrowseRequest& request,
                                                       const LibraryCheck& check) {
  auto statement = connection.prepare(kBrowseStatement);
  if (!statement) return database_failed(statement.error());
  if (auto bound = statement->bind_all(browse_parameters(request)); !bound) {
    return database_failed(bound.error());
  }
  const QuickMatch quick(request.query);
  std::vector<ArchiveTitleRecord> records;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return database_failed(stepped.error());
    if (!*stepped) return records;
    // Runs after the step and before the row is read, so a check that fails on its first call
    // stops the browse at the first row.
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    auto row = read_row(*statement);
    if (!row) return database_failed(row.error());
    auto record = browse_row(std::move(*row), request, quick);
    if (!record) return std::unexpected(record.error());
    // Dropped rows never reach the limit, so a narrow query can succeed over a catalog whose
    // unfiltered browse is too large.
    if (!*record) continue;
    if (auto held = append_limited(records, std::move(**record)); !held) return std::unexpected(held.error());
  }
}

// Smaller values sort first. The rank within the title basis depends on how the title matches,
// while the other bases have one fixed value each.
int relevance_class(std::string_view basis, std::string_view normalized_title, std::string_view normalized_query) {
  if (basis == "title") return title_match_rank(normalized_title, normalized_query);
  if (basis == "series") return 4;
  if (basis == "subject" || basis == "genre") return 5;
  if (basis == "file") return 6;
  return 7;
}

// Computed once per record, so that sorting does not normalize titles again at each comparison.
struct SortKey {
  bool favorite = false;
  int relevance = 7;
  int language = 0;
  std::string normalized_title;
};

void order_records(std::vector<ArchiveTitleRecord>& records, const BrowseRequest& request) {
  const std::string normalized_query = normalize_search_text(request.query);
  const bool relevance = !normalized_query.empty();  // it has words (split at white space)
  const bool english_first = request.language_mode == LanguageMode::english_first;
  // Without query words or English first, the statement's order stands, with the provider titles
  // behind the catalog titles.
  if (!relevance && !english_first) return;
  // Sorting pairs of key and index leaves the records in place, which the comparison needs because
  // its last tie-break reads them.
  std::vector<std::pair<SortKey, std::size_t>> keys;
  keys.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const ArchiveTitleRecord& r = records[i];
    SortKey key{.favorite = r.favorite,
                .language = english_first ? english_language_class(r.provider_languages) : 0};
    if (relevance) {
      key.normalized_title = normalize_search_text(r.title);
      key.relevance = relevance_class(r.match_basis, key.normalized_title, normalized_query);
    }
    keys.emplace_back(std::move(key), i);
  }
  std::ranges::stable_sort(keys, [&](const auto& a, const auto& b) {
    const SortKey& x = a.first;
    const SortKey& y = b.first;
    if (x.favorite != y.favorite) return x.favorite;
    if (relevance && x.relevance != y.relevance) return x.relevance < y.relevance;
    if (x.language != y.language) return x.language < y.language;
    // Without query words, equal favourite and language classes compare as equal, and the stable
    // sort keeps the statement's order within them.
    if (!relevance) return false;
    if (x.normalized_title != y.normalized_title) return x.normalized_title < y.normalized_title;
    return records[a.second].title_ref < records[b.second].title_ref;
  });
  std::vector<ArchiveTitleRecord> ordered;
  ordered.reserve(records.size());
  // Each index occurs once, so each record is moved exactly once, and only after the sort has
  // finished reading them.
  for (auto& [key, index] : keys) ordered.push_back(std::move(records[index]));
  records = std::move(ordered);
}

}  // namespace

// The order must match ?1 to ?3 of the statement. A missing decade is still bound, as NULL, which
// turns that filter off.
std::vector<database::Param> browse_parameters(const BrowseRequest& request) {
  std::vector<database::Param> params;
  params.emplace_back(std::int64_t{request.curated_only ? 1 : 0});
  if (request.decade) {
    params.emplace_back(*request.decade);
  } else {
    params.emplace_back(nullptr);
  }
  params.emplace_back(std::int64_t{request.favorites_only ? 1 : 0});
  return params;
}

Result<std::vector<ArchiveTitleRecord>> browse_archive_titles(database::Connection& connection,
                                                              const BrowseRequest& request,
                                                              const LibraryCheck& check,
                                                              const ProviderTitleLister& provider_titles) {
  auto records = catalog_titles(connection, request, check);
  if (!records) return records;
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // A curated-only browse never calls the lister.
  if (provider_titles && !request.curated_only) {
    auto listed = provider_titles(connection, request, check);
    if (!listed) return std::unexpected(listed.error());
    for (auto& title : *listed) {
      // The lister has already applied the request, so its titles are not matched or filtered
      // again here; they only count against the limit.
      if (auto held = append_limited(*records, std::move(title)); !held) return std::unexpected(held.error());
    }
  }
  // Runs over the joined list, so with a text query a provider title can move ahead of catalog
  // titles.
  order_records(*records, request);
  return records;
}

}  // namespace zorvex::archives
