/*
 * Validates a search step, builds its Internet Archive query and reads the reply. A step passes
 * validate_step_request first, because search_expression does not repeat those checks; the reply
 * then goes through read_archive_search_response, and its count feeds search_paging to decide on a
 * further page. The functions keep no state between calls. Query text is split into words, each
 * word becomes a quoted term or a group of variants, and the terms are placed in title, series
 * and, for some queries, subject clauses.
 */
#include "archives/archive_search/search_request.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_value_rules/archive_value_rules.h"
#include "common/ascii_case.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

// The bounds, both included, for a search by single year; decades have their own range and reach
// further.
constexpr std::int64_t kFirstSweepYear = 1960;
constexpr std::int64_t kLastSweepYear = 1999;
constexpr std::size_t kQueryLimit = 256;

std::unexpected<Error> discovery_invalid(std::string what) { return fail("archive-discovery-invalid", std::move(what)); }

std::string ascii_lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii_lower(c);
  return lowered;
}


bool is_animation_word(std::string_view lowered) {
  return lowered == "cartoon" || lowered == "cartoons" || lowered == "animated" || lowered == "animation";
}

// Queries that are a genre: they search the subjects too.
bool is_genre_query(std::string_view lowered) {
  constexpr std::array<std::string_view, 13> genres{
      "drama",    "comedy",   "horror",    "sci fi",      "cartoon",       "western",        "cartoons",
      "animated", "westerns", "animation", "documentary", "documentaries", "science fiction"};
  for (const auto genre : genres) {
    if (genre == lowered) return true;
  }
  return false;
}

// Backslashes doubled first, then each double quote escaped: the phrase stays one phrase.
std::string escape_search_text(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else escaped += c;
  }
  return escaped;
}

// The words are views into the given text, which must outlive them. Each turn cuts off one word
// and the white space after it, so the loop ends when the text is used up.
std::vector<std::string_view> query_words(std::string_view text) {
  std::vector<std::string_view> words;
  text = discovery::trim_leading_white_space(text);
  while (!text.empty()) {
    const auto word = discovery::first_word(text);
    words.push_back(word);
    text = discovery::trim_leading_white_space(text.substr(word.size()));
  }
  return words;
}

// The animation clause's tail, after "title:(T) OR series:(T": the subjects and collections of
// cartoons, without the video platform's own "Film & Animation" category.
constexpr std::string_view kAnimationTail =
    ") OR subject:(cartoon OR cartoons OR animated) OR (subject:animation AND NOT subject:\"Film & Animation\") OR "
    "collection:(animationandcartoons OR classic_cartoons OR animation_unsorted)";

// The terms arrive already quoted and escaped. The animation tail begins with the parenthesis that
// closes the series clause, so that branch adds none of its own.
std::string query_clause(std::string_view lowered, const std::string& terms) {
  if (is_animation_word(lowered)) return "title:(" + terms + ") OR series:(" + terms + std::string(kAnimationTail);
  std::string clause = "title:(" + terms + ") OR series:(" + terms + ")";
  if (is_genre_query(lowered)) clause += " OR subject:(" + terms + ")";
  return clause;
}

// Both ends are included: 1985 to 1985 covers the first through the last second of that year in
// UTC.
std::string date_range(std::int64_t first, std::int64_t last) {
  return " AND date:[" + std::to_string(first) + "-01-01T00:00:00Z TO " + std::to_string(last) + "-12-31T23:59:59Z]";
}

// The last decade is left open towards the future: 2020 runs to 2100, while 1990 ends at 1999.
std::int64_t decade_end(std::int64_t decade) { return decade == 2020 ? 2100 : decade + 9; }

// Takes whole numbers from zero up. A negative number, a fraction or a number sent as a string
// gives no count, which the caller reports as an invalid reply.
std::optional<std::uint64_t> as_count(const bj::value& value) {
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  if (value.is_uint64()) return value.get_uint64();
  return std::nullopt;
}

// The page's identifiers so far are in `page`: a repeat fails like a malformed one.
Result<SearchEntry> read_entry(const bj::value& entry, std::set<std::string>& page) {
  const auto* object = entry.if_object();
  const auto* identifier = object ? object->if_contains("identifier") : nullptr;
  const auto text = identifier && identifier->is_string() ? std::optional<std::string_view>(identifier->get_string())
                                                          : std::nullopt;
  // The identifier is dereferenced below, so this call must refuse a missing one.
  if (!accept_search_identifier(text, page)) return fail("archive-item-invalid", "search entry identifier");
  return SearchEntry{std::string(*text), static_cast<std::uint64_t>(search_download_count(object->if_contains("downloads")))};
}

}  // namespace

// Accepts the first year of a decade: 1960, 1970 and so on to 2020. A year such as 1965 is
// refused.
bool valid_search_decade(std::int64_t decade) { return decade >= 1960 && decade <= 2020 && decade % 10 == 0; }

bool decade_holds_year(std::int64_t decade, std::int64_t year) { return decade <= year && year <= decade_end(decade); }

// The first failed check decides the error detail. Since single years stop at 1999, a request with
// both a year and a decade can pass for the decades 1960 to 1990 alone: 2005 lies in decade 2000
// but fails the year check.
Result<void> validate_step_request(const StepRequest& request) {
  if (request.schema_version != 1) return discovery_invalid("schema version");
  if (!valid_archive_request_id(request.request_id)) return discovery_invalid("request id");
  if (!request.explicit_action || request.page < 1 || request.page > kSearchLastPage) {
    return discovery_invalid("explicit action or page");
  }
  if (request.decade && !valid_search_decade(*request.decade)) return discovery_invalid("decade");
  if (request.year && request.decade && !decade_holds_year(*request.decade, *request.year)) {
    return discovery_invalid("year outside the decade");
  }
  if (request.query.size() > kQueryLimit || has_archive_control(request.query)) return discovery_invalid("query");
  // A year without text sweeps that year; with neither, the search would have nothing to narrow
  // it.
  if (!request.year && is_blank_text(request.query)) return discovery_invalid("no year and no query");
  if (request.year && (*request.year < kFirstSweepYear || *request.year > kLastSweepYear)) {
    return discovery_invalid("year");
  }
  if (request.view) {
    if (auto view = validate_discovery_view(request.view->schema_version); !view) return view;
  }
  // Parsed for its form here; it is not compared with the catalog's current revision.
  if (auto revision = parse_archive_revision(request.expected_revision); !revision) {
    return std::unexpected(revision.error());
  }
  return {};
}

SearchPosition search_position(const StepRequest& request, std::string query_key) {
  return {request.year, std::move(query_key), request.page, request.restart};
}

// Query and decade are taken from the request and not from the view, so the view shown after a
// step filters by what was searched.
std::optional<DiscoveryView> discovery_view(const StepRequest& request) {
  if (!request.view) return std::nullopt;
  const auto& view = *request.view;
  return DiscoveryView{view.schema_version,
                       BrowseRequest{request.query, request.decade, view.language_mode, view.content_type,
                                     view.curated_only, view.favorites_only}};
}

// Any of the four animation words becomes the same group, so "Cartoon" also finds items titled
// with "animated".
std::string search_term_for_word(std::string_view word) {
  if (is_animation_word(ascii_lowered(word))) return "(cartoon OR cartoons OR animation OR animated)";
  const std::string escaped = escape_search_text(word);
  const bool letters = std::ranges::all_of(word, is_ascii_letter);
  // Plain words of 4 to 64 ASCII letters also match their plural and possessive: "film" gives
  // "film", "films" and "film's". "war" is too short, "news" already ends in s and "3-D" is not
  // all letters, so these stay a single quoted term.
  if (word.size() >= 4 && word.size() <= 64 && letters && word.back() != 's' && word.back() != 'S') {
    return "(\"" + escaped + "\" OR \"" + escaped + "s\" OR \"" + escaped + "'s\")";
  }
  return "\"" + escaped + "\"";
}

// For "horror" and year 1985 the parts are mediatype:movies, then a group with the title phrase
// weighted by 8, the title and series clauses and, as a genre, the subject clause, then the date
// range. The outer parentheses keep the OR parts from escaping the media type and date conditions.
std::string search_expression(const StepRequest& request) {
  std::string expression = "mediatype:movies";
  const auto trimmed = discovery::trim_white_space(request.query);
  if (!trimmed.empty()) {
    std::string terms;
    for (const auto word : query_words(trimmed)) {
      // Joined with AND, so within a title or series clause every word must match.
      if (!terms.empty()) terms += " AND ";
      terms += search_term_for_word(word);
    }
    expression += " AND (title:\"" + escape_search_text(request.query) + "\"^8 OR " +
                  query_clause(ascii_lowered(trimmed), terms) + ")";
  }
  // A year is narrower than its decade, so it wins when both are given.
  if (request.year) {
    expression += date_range(*request.year, *request.year);
  } else if (request.decade) {
    expression += date_range(*request.decade, decade_end(*request.decade));
  }
  return expression;
}

// Reads the whole page or fails: one bad or repeated identifier rejects the reply, and no partial
// list is returned.
Result<SearchResponse> read_archive_search_response(const bj::value& document) {
  const auto* object = document.if_object();
  // Tested before the shape, so an error reply is reported as unavailable and not as malformed.
  if (object && object->contains("error")) return fail("archive-search-unavailable");
  const auto* response = object ? object->if_contains("response") : nullptr;
  const auto* response_object = response ? response->if_object() : nullptr;
  const auto* docs = response_object ? response_object->if_contains("docs") : nullptr;
  if (!docs || !docs->is_array()) return fail("archive-search-invalid", "response.docs");
  // More rows than a page holds would break the paging arithmetic, which counts full pages.
  if (docs->get_array().size() > kSearchPageRows) return fail("archive-search-limit");
  const auto* found = response_object->if_contains("numFound");
  const auto count = found ? as_count(*found) : std::nullopt;
  if (!count) return fail("archive-search-invalid", "response.numFound");
  SearchResponse read{{}, *count};
  std::set<std::string> page;
  for (const auto& entry : docs->get_array()) {
    auto parsed = read_entry(entry, page);
    if (!parsed) return std::unexpected(parsed.error());
    read.entries.push_back(std::move(*parsed));
  }
  return read;
}

// A further page exists when the rows up to and including this page are fewer than the results
// found; an exact fit means the search is done. On the last page allowed, leftover results set
// capacity_reached and leave next_page unset. The cast keeps the product in 64 bits.
SearchPaging search_paging(std::uint32_t page, std::uint64_t found) {
  const bool more = static_cast<std::uint64_t>(page) * kSearchPageRows < found;
  SearchPaging paging;
  paging.capacity_reached = more && page == kSearchLastPage;
  if (more && page < kSearchLastPage) paging.next_page = page + 1;
  return paging;
}

}  // namespace zorvex::archives
