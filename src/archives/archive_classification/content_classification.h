// The text rules the archive library applies to titles, their search documents and file names:
// folding and words (with English possessives removed), a title's content type from keyword
// tables over its provider type, subjects and collections, whether and on which ground a title
// matches a user's query (the match basis), how well its own words match (the title match rank
// the browse order uses), and which file formats are playable.
//
// Read first: `archive_match_basis`, the one decision the search step, the browse query and the
// provider catalog share. Pure functions; thread-safe (the possessive pattern is compiled once,
// on first use, from any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "common/error.h"

namespace zorvex::archives {

// NFKC, then full Unicode lower-casing.
std::string fold_search_text(std::string_view text);

// The words a query and a text are matched with: folded, "’s"/"'s" dropped after a word of at
// least four letters or digits ("sailor's" -> "sailor", "cat's" -> "cat", "s"), folded again,
// the runs of Unicode alphabetic or numeric code points.
std::vector<std::string> search_words(std::string_view text);

// Folded, split at Unicode White_Space and joined with single spaces.
std::string normalize_search_text(std::string_view text);

// The folded text's alphanumeric runs joined with single spaces (no possessive removal): the
// form the keyword tables are written in.
std::string keyword_form(std::string_view text);

// Equal, or one is the other with a trailing "s" and the shorter has more than 3 code points.
bool words_equal_or_plural(std::string_view a, std::string_view b);

// Every query word has a text word equal to it or its plural ("animation", "cartoons",
// "animated", "cartoon" stand for each other); false when either side has no words.
bool words_match_query(std::string_view text, std::string_view query);

// Some subject piece (cut at ";", "," and line feeds) matches the query; "Film & Animation"
// (and "Film Animation") never matches by itself.
bool subjects_match_query(std::string_view subjects, std::string_view query);

// A subject names a concert, a live show or a music video, or the title says "live at".
bool is_live_performance(std::string_view subjects, std::string_view title);

// 0 exact title, 1 the title starts with the query, 2 the title holds the query as a phrase,
// 3 the title holds every query word, 4 no title match (also for a query without words).
int title_match_rank(std::string_view title, std::string_view query);

// tv, movie, short or unknown: exactly one keyword table hit decides; none or several give
// unknown, as does no metadata.
ContentType classify_archive_kind(const std::optional<SearchMetadata>& metadata);

enum class MatchBasis : std::uint8_t { browse, title, series, subject, genre, file };
std::string_view match_basis_spelling(MatchBasis basis);

// On which ground a title matches `query`, or none. `title` may be empty (the metadata's title
// stands in); `files_text` is each eligible file's name, a line feed and its title (or nothing),
// the entries joined by line feeds. A blank query is "browse" without reading the search text.
// Errors: those of `archive_search_text`.
Result<std::optional<MatchBasis>> archive_match_basis(std::string_view title, std::string_view search_text,
                                                      std::string_view files_text, std::string_view query);

// The files text of a title from its eligible files.
struct MatchFile {
  std::string name;
  std::optional<std::string> title;
};
std::string files_match_text(std::span<const MatchFile> files);

// Whether the title (its title, stored search text and eligible files) matches the query.
Result<bool> title_matches_query(std::string_view title, std::string_view search_text,
                                 std::span<const MatchFile> files, std::string_view query);

// "h.264" or "h.264 ia", ASCII case ignored.
bool is_eligible_file_format(std::string_view format);

}  // namespace zorvex::archives
