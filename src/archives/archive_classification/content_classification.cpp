/*
 * Decides whether an archive title answers a search query and on what basis, and sorts a title
 * into movie, TV or short film from its metadata. Most comparisons fold the text, cut it into runs
 * of letters and digits and compare whole words, so case and punctuation do not count.
 * archive_match_basis is the main path: it settles an empty query at once, parses the stored
 * search text, then takes the animation route or the general route; title_matches_query reduces
 * its answer to yes or no. Nothing changes between calls: the word lists are constant and the
 * possessive pattern is compiled once.
 */
#include "archives/archive_classification/content_classification.h"

// Must stand before the include of pcre2.h, which uses it to map the generic names to the 8-bit
// library; that width lets UTF-8 chars be passed as code units.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>

#include "archives/archive_value_rules/archive_value_rules.h"
#include "discovery/text_scan.h"
#include "discovery/unicode_case.h"

namespace zorvex::archives {

namespace {

using Words = std::vector<std::string>;

// Serves twice: a query that is just one of these words takes the animation route, and inside
// words_match_query the four are interchangeable.
constexpr std::array<std::string_view, 4> kAnimationWords{"animation", "cartoons", "animated", "cartoon"};

bool among(std::string_view word, std::span<const std::string_view> list) {
  return std::ranges::find(list, word) != list.end();
}

bool among(std::string_view word, const Words& words) { return std::ranges::find(words, word) != words.end(); }

// Changes only A to Z, so bytes of multi-byte UTF-8 characters pass through untouched and the
// result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// ASCII is answered by ranges alone; other code points count when Unicode calls them alphabetic or
// puts them in a number category, which takes in letter numerals and fractions as well as decimal
// digits.
bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<UChar32>(c);
  return u_isUAlphabetic(u) || (U_GET_GC_MASK(u) & U_GC_N_MASK) != 0;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as
// "é" counts once.
std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// The maximal runs of alphanumeric code points, in order.
Words alphanumeric_runs(std::string_view text) {
  Words words;
  std::string current;
  while (!text.empty()) {
    // The loop advances by this length alone, so it ends only because a non-empty text yields a
    // length of at least one.
    const auto [c, length] = discovery::next_code_point(text);
    if (is_alphanumeric(c)) {
      current.append(text.substr(0, length));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // gathered.
      current.clear();
    }
    text.remove_prefix(length);
  }
  // A text that ends inside a word has no separator after it to push that word.
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Unlike search_words this keeps possessives, so "Bunny's" gives "bunny" and "s".
Words folded_words(std::string_view text) { return alphanumeric_runs(fold_search_text(text)); }

struct PatternFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// "’s" or "'s" after a word of at least four letters or digits, with Unicode word boundaries.
const pcre2_code* possessive_pattern() {
  // Compiled on first use, once even when threads race for it, and shared from then on; it holds
  // null if compiling failed, which callers must check.
  static const std::unique_ptr<pcre2_code, PatternFree> pattern = [] {
    // The right single quotation mark is three bytes inside the character class, so PCRE2_UTF is
    // needed for it to be read as one character. The four-character minimum turns "bunny's" into
    // "bunny" but leaves "cat's" as it is.
    constexpr std::string_view source = "\\b([\\p{L}\\p{N}]{4,})['\xE2\x80\x99]s\\b";
    int error = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, PatternFree>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()),
                                                                  source.size(), PCRE2_UTF | PCRE2_UCP, &error,
                                                                  &offset, nullptr));
  }();
  return pattern.get();
}

// Every possessive replaced by its word; the text unchanged should the pattern be unusable.
std::string drop_possessives(const std::string& text) {
  // The pattern needs an apostrophe or a right single quotation mark before its "s".
  if (text.find("'s") == std::string::npos && text.find("\xE2\x80\x99s") == std::string::npos) return text;
  const auto* pattern = possessive_pattern();
  if (pattern == nullptr || !discovery::is_valid_utf8(text)) return text;
  constexpr std::string_view replacement = "$1";
  std::string out(text.size(), '\0');
  // Goes in as the buffer's capacity and comes back as the length written, or as the length needed
  // when the buffer is too small.
  PCRE2_SIZE length = out.size();
  const auto substitute = [&] {
    return pcre2_substitute(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  // PCRE2 also needs room for a terminating zero, so a text where nothing is replaced does not fit
  // at first: "cat's" has 5 bytes and needs 6. The overflow option then reports 6 in length, the
  // buffer grows to that, and the second call succeeds with length 5.
  int result = substitute();
  if (result == PCRE2_ERROR_NOMEMORY) {
    out.assign(length, '\0');
    result = substitute();
  }
  if (result < 0) return text;
  out.resize(length);
  return out;
}

// The pieces of a subjects or provider type text: cut at ";", "," and line feeds.
std::vector<std::string_view> subject_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto cut = text.find_first_of(";,\n");
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return pieces;
    text.remove_prefix(cut + 1);
  }
}

// The lines of a collections text: a trailing CR removed, then trimmed.
std::vector<std::string_view> collection_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto cut = text.find('\n');
    auto line = text.substr(0, cut);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(discovery::trim_white_space(line));
    if (cut == std::string_view::npos) return lines;
    text.remove_prefix(cut + 1);
  }
}

// The whole piece must equal a keyword once in keyword form: "TV-Series" matches "tv series",
// while "tv series 1950" does not.
bool any_piece_keyword(std::string_view text, std::span<const std::string_view> keywords) {
  return std::ranges::any_of(subject_pieces(text),
                             [&](std::string_view piece) { return among(keyword_form(piece), keywords); });
}

// Names are compared exactly, case included, because collection lines are only trimmed and never
// folded.
bool any_collection(std::string_view collections, std::span<const std::string_view> names) {
  return std::ranges::any_of(collection_lines(collections), [&](std::string_view line) { return among(line, names); });
}

// Q's words match T's words from `at` on, position by position.
bool run_matches(const Words& title, const Words& query, std::size_t at) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    if (!words_equal_or_plural(title[at + i], query[i])) return false;
  }
  return true;
}

bool contains_sequence(const Words& words, std::span<const std::string_view> sequence) {
  if (words.size() < sequence.size()) return false;
  for (std::size_t at = 0; at + sequence.size() <= words.size(); ++at) {
    if (std::equal(sequence.begin(), sequence.end(), words.begin() + static_cast<std::ptrdiff_t>(at))) return true;
  }
  return false;
}

// Entries here and in the other subject and keyword lists are compared with keyword_form output,
// so they must be in lower case with single spaces and no punctuation, or they can never match.
constexpr std::array<std::string_view, 8> kLiveSubjects{"concert",       "concerts",    "show gig",     "live music",
                                                        "music video",   "local music", "one man band", "live performance"};
constexpr std::array<std::string_view, 8> kTvKeywords{"tv",           "tv show",         "tv shows",         "tv series",
                                                      "classic tv",   "television show", "television shows", "television series"};
constexpr std::array<std::string_view, 4> kMovieKeywords{"movie", "movies", "feature film", "feature films"};
constexpr std::array<std::string_view, 7> kShortKeywords{"short film",     "short films",     "short subject", "short subjects",
                                                         "animated short", "animated shorts", "cartoon shorts"};
constexpr std::array<std::string_view, 3> kGenreCollections{"classic_cartoons", "animation_unsorted",
                                                            "animationandcartoons"};
constexpr std::array<std::string_view, 5> kGenreSubjects{"animation", "animated film", "animated short",
                                                         "animated shorts", "animated series"};
// One-word queries that name what the suspect-title guard looks for: asked for, they are meant.
constexpr std::array<std::string_view, 10> kGuardExempt{"pet",   "pets",    "live",     "band",      "music",
                                                        "adopt", "concert", "concerts", "interview", "interviews"};

const std::string kNoText;

// The one-word query guard: a talk, a live show or a pet adoption notice whose kind is unknown
// is not a film that happens to carry the word.
bool suspect_for_one_word(std::string_view title, const std::optional<SearchMetadata>& metadata,
                          const Words& query_words) {
  // Queries of two or more words skip the guard, and so do the exempt words.
  if (query_words.size() != 1 || among(query_words[0], kGuardExempt)) return false;
  const auto title_words = search_words(title);
  // A title that is nothing but the query word is an exact hit, so it is let through whatever its
  // subjects say.
  if (title_words.size() == 1 && words_equal_or_plural(title_words[0], query_words[0])) return false;
  const auto folded = folded_words(title);
  // "live @" is sought in the title itself because cutting into words discards the "@".
  const bool suspect = is_live_performance(metadata ? metadata->subjects : kNoText, title) ||
                       ascii_lower(title).find("live @") != std::string::npos ||
                       among("interview", folded) || among("interviews", folded) ||
                       has_adopt_a_pet(folded);
  // A known kind overrides the suspicion: for the query "popeye", "Popeye Live at the Hall" is
  // turned away when its kind is unknown but kept when its provider type is "movie".
  return suspect && classify_archive_kind(metadata) == ContentType::unknown;
}

// Used when the whole query is one animation word. The strongest basis wins, in the order title,
// series, subject, genre collection; file names play no part here.
std::optional<MatchBasis> animation_basis(std::string_view title, const std::optional<SearchMetadata>& metadata,
                                          std::string_view query) {
  bool title_flag = words_match_query(title, query);
  bool title_or_series = title_flag;
  if (!metadata) return title_flag ? std::optional(MatchBasis::title) : std::nullopt;
  if (!title_flag) {
    title_flag = words_match_query(metadata->title, query);
    title_or_series = title_flag || words_match_query(metadata->series, query);
  }
  const bool collection_genre = any_collection(metadata->collections, kGenreCollections);
  const bool genre = collection_genre || any_piece_keyword(metadata->subjects, kGenreSubjects) ||
                     any_piece_keyword(metadata->provider_type, kGenreSubjects);
  // This comes before the title test on purpose of order: a live performance is refused even when
  // its title matches, unless a collection, subject or provider type marks it as animation.
  if (!genre && is_live_performance(metadata->subjects, title)) return std::nullopt;
  if (title_flag) return MatchBasis::title;
  if (title_or_series) return MatchBasis::series;
  if (subjects_match_query(metadata->subjects, query)) return MatchBasis::subject;
  // Only a genre collection is a basis by itself; a genre provider type merely lifts the live
  // performance refusal above.
  if (collection_genre) return MatchBasis::genre;
  return std::nullopt;
}

// Tries the fields from strongest to weakest and returns the first that matches. Each field must
// hold every query word on its own, so words split between title and series do not add up.
std::optional<MatchBasis> general_basis(std::string_view title, const std::optional<SearchMetadata>& metadata,
                                        std::string_view files_text, std::string_view query) {
  if (words_match_query(title, query)) return MatchBasis::title;
  if (metadata) {
    if (words_match_query(metadata->title, query)) return MatchBasis::title;
    if (words_match_query(metadata->series, query)) return MatchBasis::series;
    if (subjects_match_query(metadata->subjects, query)) return MatchBasis::subject;
  }
  if (words_match_query(files_text, query)) return MatchBasis::file;
  return std::nullopt;
}

}  // namespace

std::string fold_search_text(std::string_view text) { return discovery::nfkc_lower_case(text); }

// Folding comes first because the possessive pattern knows only a lower-case "s": "BUNNY'S"
// becomes "bunny's", then "bunny".
std::vector<std::string> search_words(std::string_view text) {
  return alphanumeric_runs(fold_search_text(drop_possessives(fold_search_text(text))));
}

std::string normalize_search_text(std::string_view text) {
  std::string_view rest = discovery::trim_white_space(text);
  std::string folded = fold_search_text(rest);
  std::string out;
  std::string_view view = folded;
  bool in_space = false;
  while (!view.empty()) {
    if (const auto space = discovery::white_space_length(view)) {
      in_space = true;
      view.remove_prefix(space);
      continue;
    }
    // A space is written only when another character follows, so runs collapse to one and neither
    // end gets any: "  Felix \t THE Cat " becomes "felix the cat".
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(view.front());
    view.remove_prefix(1);
  }
  return out;
}

// Joins the folded words with single spaces, so "Tv-Show" and " TV  show" both give "tv show"; a
// text without letters or digits gives an empty string.
std::string keyword_form(std::string_view text) {
  std::string out;
  for (const auto& word : folded_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// Knows only a plain added "s", on a shorter word of at least four code points: "cartoon" equals
// "cartoons", but "cat" does not equal "cats", nor "box" "boxes". The order of the arguments does
// not matter.
bool words_equal_or_plural(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto plural_of = [](std::string_view longer, std::string_view shorter) {
    return longer.size() == shorter.size() + 1 && longer.ends_with('s') && longer.starts_with(shorter) &&
           code_point_count(shorter) > 3;
  };
  return plural_of(a, b) || plural_of(b, a);
}

// Every query word must find a partner in the text, in any order, and two query words may share
// one. An empty query or text matches nothing, so callers deal with browsing beforehand.
bool words_match_query(std::string_view text, std::string_view query) {
  const auto query_words = search_words(query);
  const auto text_words = search_words(text);
  if (query_words.empty() || text_words.empty()) return false;
  return std::ranges::all_of(query_words, [&](const std::string& q) {
    if (among(q, kAnimationWords)) {
      return std::ranges::any_of(text_words, [](const std::string& t) { return among(t, kAnimationWords); });
    }
    return std::ranges::any_of(text_words, [&](const std::string& t) { return words_equal_or_plural(t, q); });
  });
}

// One piece has to hold all the query words: "felix; cat" does not match "felix cat". A piece that
// reads just "Film & Animation" is passed over, so it cannot make a title match "animation".
bool subjects_match_query(std::string_view subjects, std::string_view query) {
  static const Words film_and_animation{"film", "and", "animation"};
  static const Words film_animation{"film", "animation"};
  return std::ranges::any_of(subject_pieces(subjects), [&](std::string_view piece) {
    const auto words = folded_words(piece);
    if (words == film_and_animation || words == film_animation) return false;
    return words_match_query(piece, query);
  });
}

// In the title, "live" and "at" must be neighbouring whole words, so "Alive at Last" does not
// count.
bool is_live_performance(std::string_view subjects, std::string_view title) {
  if (any_piece_keyword(subjects, kLiveSubjects)) return true;
  constexpr std::array<std::string_view, 2> live_at{"live", "at"};
  return contains_sequence(folded_words(title), live_at);
}

// Lower is closer. For "felix cat", "Felix Cat" ranks 0, "Felix Cat Returns" 1, "The Felix Cat" 2,
// "Felix the Cat" 3, and a title lacking either word 4. Animation words are not interchangeable
// here, unlike in words_match_query.
int title_match_rank(std::string_view title, std::string_view query) {
  const auto t = search_words(title);
  const auto q = search_words(query);
  if (q.empty()) return 4;
  if (t.size() == q.size() && run_matches(t, q, 0)) return 0;
  if (t.size() > q.size() && run_matches(t, q, 0)) return 1;
  for (std::size_t at = 0; t.size() >= q.size() && at + q.size() <= t.size(); ++at) {
    if (run_matches(t, q, at)) return 2;
  }
  const bool every_word = std::ranges::all_of(q, [&](const std::string& word) {
    return std::ranges::any_of(t, [&](const std::string& own) { return words_equal_or_plural(own, word); });
  });
  return !t.empty() && every_word ? 3 : 4;
}

ContentType classify_archive_kind(const std::optional<SearchMetadata>& metadata) {
  if (!metadata) return ContentType::unknown;
  bool tv = false, movie = false, short_film = false;
  for (const auto* text : {&metadata->provider_type, &metadata->subjects}) {
    for (const auto piece : subject_pieces(*text)) {
      const auto keyword = keyword_form(piece);
      tv = tv || among(keyword, kTvKeywords);
      movie = movie || among(keyword, kMovieKeywords);
      short_film = short_film || among(keyword, kShortKeywords);
    }
  }
  for (const auto line : collection_lines(metadata->collections)) {
    tv = tv || line == "classic_tv";
    movie = movie || line == "feature_films";
  }
  // Exactly one kind must have been seen. "tv" beside "tv series" is still one, but a provider
  // type "movie" with a subject "tv show" makes two and gives unknown, as does no hint at all.
  if (tv + movie + short_film != 1) return ContentType::unknown;
  return tv ? ContentType::tv : movie ? ContentType::movie : ContentType::short_film;
}

std::string_view match_basis_spelling(MatchBasis basis) {
  switch (basis) {
    case MatchBasis::browse:
      return "browse";
    case MatchBasis::title:
      return "title";
    case MatchBasis::series:
      return "series";
    case MatchBasis::subject:
      return "subject";
    case MatchBasis::genre:
      return "genre";
    case MatchBasis::file:
      return "file";
  }
  // Reached only by a value outside the named enumerators.
  return "browse";
}

// An error means the stored search text could not be read; an empty optional inside a success
// means the title does not match.
Result<std::optional<MatchBasis>> archive_match_basis(std::string_view title, std::string_view search_text,
                                                      std::string_view files_text, std::string_view query) {
  const auto trimmed = discovery::trim_white_space(query);
  // Answered before the search text is parsed, so browsing cannot fail on it.
  if (trimmed.empty()) return std::optional(MatchBasis::browse);
  auto metadata = archive_search_text(search_text);
  if (!metadata) return std::unexpected(metadata.error());
  // The view may point into metadata, which therefore has to stay alive until the basis is
  // returned.
  const std::string_view own_title = !title.empty() ? title : *metadata ? std::string_view((*metadata)->title) : "";
  // Only a query that is a single animation word goes this way; "felix cartoon" takes the general
  // route.
  if (among(ascii_lower(trimmed), kAnimationWords)) return animation_basis(own_title, *metadata, query);
  if (suspect_for_one_word(own_title, *metadata, search_words(query))) return std::optional<MatchBasis>();
  return general_basis(own_title, *metadata, files_text, query);
}

// Line feeds keep a name and its neighbour from running into one word. The files form a single
// text, so a query's words may be found in different files.
std::string files_match_text(std::span<const MatchFile> files) {
  std::string out;
  for (const auto& file : files) {
    if (!out.empty()) out.push_back('\n');
    out += file.name;
    out.push_back('\n');
    if (file.title) out += *file.title;
  }
  return out;
}

Result<bool> title_matches_query(std::string_view title, std::string_view search_text, std::span<const MatchFile> files,
                                 std::string_view query) {
  auto basis = archive_match_basis(title, search_text, files_match_text(files), query);
  if (!basis) return std::unexpected(basis.error());
  // An empty query counts as a match, since browse is a basis too.
  return basis->has_value();
}

// The whole text must match apart from ASCII case; longer forms such as "h.264 HD" are refused.
bool is_eligible_file_format(std::string_view format) {
  const auto lowered = ascii_lower(format);
  return lowered == "h.264" || lowered == "h.264 ia";
}

}  // namespace zorvex::archives
