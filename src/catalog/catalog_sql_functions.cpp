/*
 * Teaches a SQLite connection to answer catalog questions inside a statement, such as whether a
 * channel was watched, is pay-per-view or fits a sports filter, and checks the ids, cursors and
 * revisions that come with a query. A strict body copies its arguments out with read_text or
 * read_texts, asks a matching rule and sets one result; the country name lookup reads leniently
 * instead. Functions that depend on the query carry their data in a closure: the watch functions
 * share one immutable WatchState, while the sports functions each own a filter copy. The
 * registrars must run before a statement naming the functions is prepared, and again when the ids
 * or the filter change.
 */
#include "catalog/catalog_sql_functions.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "catalog/geography_labels.h"
#include "catalog/sports_matching.h"
#include "catalog/sports_vocabulary.h"
#include "catalog/text_folding.h"
#include "database/sql_hooks.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

using database::FunctionCall;
using Type = FunctionCall::Type;

// What the watch functions share for the life of their registration.
struct WatchState {
  std::string ids_json;
  // Maps an id to its 0-based place in the history, so a lookup per row does not scan the list.
  std::unordered_map<std::string, std::uint16_t> positions;
};
using SharedWatchState = std::shared_ptr<const WatchState>;

// Every function reads its arguments strictly: a required text must be a text, an optional one a
// text or NULL (read as empty); anything else (a number, a blob), or text that is not UTF-8, fails
// the call rather than answering a default.
enum class Argument : std::uint8_t { Required, Optional };

// False means the error is already set on the call, so the caller must return at once without
// setting a result.
bool read_text(FunctionCall& call, int index, Argument kind, std::string& out) {
  const Type type = call.argument_type(index);
  if (type == Type::Null && kind == Argument::Optional) {
    out.clear();
    return true;
  }
  // A NULL for a required argument also ends here, because the branch above takes NULL only when
  // the argument is optional.
  if (type != Type::Text) {
    call.result_error("wrong parameter type");
    return false;
  }
  out.assign(call.argument_text(index));
  if (!database::is_valid_utf8(out)) {
    call.result_error("text argument is not UTF-8");
    return false;
  }
  return true;
}

// Reads `count` arguments from `first`, all optional except the one at `required` (or none).
bool read_texts(FunctionCall& call, int first, int count, std::vector<std::string>& out, int required = -1) {
  // Sized up front so that an argument lands in the slot of its own offset: with first 0, argument
  // 5 is always out[5].
  out.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    // `required` is an argument index of the SQL call, not a slot of `out`; the default -1 matches
    // no argument, which leaves them all optional.
    const auto kind = first + i == required ? Argument::Required : Argument::Optional;
    if (!read_text(call, first + i, kind, out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// Runs a body that may throw (allocation) as one SQL call: a fault fails that call only.
template <class Body>
void guarded(FunctionCall& call, Body body) {
  // The catch takes any exception, so none leaves the body; the caller of the SQL function sees an
  // ordinary statement error instead.
  try {
    body();
  } catch (...) {
    call.result_error("catalog function failed");
  }
}

// The history position of the id argument (a required text); false when the call failed.
bool watch_position(FunctionCall& call, const WatchState& state, std::optional<std::uint16_t>& position) {
  std::string text;
  if (!read_text(call, 0, Argument::Required, text)) return false;
  // The lookup compares whole ids byte for byte, so "B" does not find "b". An unknown id is no
  // failure: it leaves `position` empty and still returns true.
  const auto found = state.positions.find(text);
  position = found == state.positions.end() ? std::nullopt : std::optional<std::uint16_t>(found->second);
  return true;
}

// Searches for substrings of the folded text, not for whole words, so "For Adults" and "Redxxxl"
// both count while "a-d-u-l-t" does not. Folding first lets a full-width "A" match too.
void zorv_watch_adult(FunctionCall& call) {
  guarded(call, [&] {
    std::string category;
    if (!read_text(call, 0, Argument::Required, category)) return;
    const std::string folded = nfkc_normalize(category);
    call.result_int(folded.find("xxx") != std::string::npos || folded.find("adult") != std::string::npos);
  });
}

// The account catalog's adult test: the NFKC, lower-cased text names adult content.
void zorv_watch_paid_adult(FunctionCall& call) {
  guarded(call, [&] {
    std::string text;
    if (!read_text(call, 0, Argument::Required, text)) return;
    const std::string folded = nfkc_normalize(text);
    bool adult = false;
    // The words are written in lower case because they are compared with folded text. Once one is
    // found, the short circuit skips the remaining searches.
    for (const std::string_view word : {"adult", "xxx", "18+", "\U0001F51E", "porn"}) {
      adult = adult || folded.find(word) != std::string::npos;
    }
    call.result_int(adult);
  });
}

// Answers 1 or 0 for a readable id; when watch_position fails, the error it set stays the only
// outcome.
void zorv_watched(FunctionCall& call, const WatchState& state) {
  guarded(call, [&] {
    std::optional<std::uint16_t> position;
    if (watch_position(call, state, position)) call.result_int(position.has_value());
  });
}

// The blob is built so that ORDER BY works on it: SQLite compares blobs byte by byte, so with the
// high byte first the blob order equals the number order.
void zorv_watch_rank(FunctionCall& call, const WatchState& state) {
  guarded(call, [&] {
    std::optional<std::uint16_t> position;
    if (!watch_position(call, state, position)) return;
    // 0xFFFF cannot collide with a real position, since register_watch_functions takes at most
    // 65,535 ids and the last position is then 65,534. Absent ids therefore sort after all watched
    // ones.
    const std::uint16_t rank = position.value_or(0xFFFF);
    // Position 299 is 1 * 256 + 43 and becomes the bytes 01 2B.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(rank >> 8), static_cast<std::uint8_t>(rank & 0xFF)};
    call.result_blob(bytes);
  });
}

// The category is read only when the name is no pay-per-view text.
void zorv_ppv(FunctionCall& call) {
  guarded(call, [&] {
    std::string text;
    if (!read_text(call, 0, Argument::Optional, text)) return;
    if (is_pay_per_view_text(text)) return call.result_int(1);
    if (!read_text(call, 1, Argument::Optional, text)) return;
    call.result_int(is_pay_per_view_text(text));
  });
}

// The categories (NULL for none) are read before the title is tested, so a bad list fails the
// call even for a pay-per-view title.
void zorv_ppv_program(FunctionCall& call) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 2, texts)) return;
    // NULL has to be turned into an empty list here, because read_text leaves it as an empty text,
    // which is no JSON array and would fail the call.
    auto categories = parse_category_texts(call.argument_type(1) == Type::Null ? "[]" : texts[1]);
    if (!categories) return call.result_error("categories are no category list");
    // One match is enough, in the title or in any single category; with an empty category list the
    // title alone decides.
    call.result_int(is_pay_per_view_text(texts[0]) ||
                    std::any_of(categories->begin(), categories->end(), is_pay_per_view_text));
  });
}

// A text that names no country is an answer (SQL NULL), whereas a NULL argument is an error, so a
// query must filter out NULL texts itself.
void zorv_group_country(FunctionCall& call) {
  guarded(call, [&] {
    std::string text;
    if (!read_text(call, 0, Argument::Required, text)) return;
    if (const auto code = country_code_of_name(text)) return call.result_text(*code);
    call.result_null();
  });
}

// A lenient text argument, or nothing for NULL (a number or blob reads as its text form).
std::optional<std::string_view> text_argument(const FunctionCall& call, int index) {
  if (call.argument_type(index) == Type::Null) return std::nullopt;
  return call.argument_text(index);
}

// Goes from text to code and from code to name, and answers NULL when the argument is NULL or
// either lookup finds nothing. For example "GB" gives the code "UK", which gives "United Kingdom".
void zorv_country_name(FunctionCall& call) {
  const auto text = text_argument(call, 0);
  const auto code = text ? country_code_of_name(*text) : std::nullopt;
  const auto name = code ? lookup_static_name_table(*code) : std::nullopt;
  if (name) {
    call.result_text(*name);
  } else {
    call.result_null();
  }
}

using Body = void (*)(FunctionCall&);

// One row of a registrar's table, for functions without captured state; those with state go
// through `registered` with a closure.
struct FunctionSpec {
  const char* name;
  int arguments;
  Body body;
};

// The one place where a function is created on the connection. An error is passed through
// map_storage_error together with the registrar's own fallback code, so each query reports
// failures under its own name.
Result<void> registered(database::Connection& connection, const char* name, int arguments,
                        database::SqlFunction body, const std::string& fallback) {
  if (auto created = database::create_function(connection, name, arguments, std::move(body)); !created) {
    return std::unexpected(database::map_storage_error(created.error(), fallback));
  }
  return {};
}

// Stops at the first failure and returns it; functions earlier in the list are not taken back.
Result<void> register_functions(database::Connection& connection, std::initializer_list<FunctionSpec> functions,
                                const std::string& fallback) {
  for (const auto& function : functions) {
    if (auto done = registered(connection, function.name, function.arguments, function.body, fallback); !done) {
      return done;
    }
  }
  return {};
}

// Only the characters of `text` are lower-cased, so `prefix` must be given in lower case or it
// could never match. The size test comes first because std::equal reads as many characters from
// `text` as the prefix has.
bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
         });
}

// Length and characters are checked on the id as given; emptiness and the refused schemes on the
// id without surrounding white space, so that a leading space cannot hide "file:".
bool valid_history_id(std::string_view id) {
  const auto trimmed = trim_white_space(id);
  return !trimmed.empty() && id.size() <= kMaxHistoryIdBytes && !has_control_character(id) &&
         id.find("://") == std::string_view::npos && !starts_with_ascii_case(trimmed, "data:") &&
         !starts_with_ascii_case(trimmed, "file:");
}

// Returns -1 for anything but 0-9 and a-f. Upper-case digits are refused as well, which leaves
// exactly one accepted spelling for a given byte sequence.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A sports filter function's own copy of its query's filter.
struct SportsFunctionState {
  SportsFilter filter;
  // Selects the pay-per-view variant, which lets one body serve two SQL names.
  bool ppv = false;
};

// Only the presence of a sport in the evidence counts here, not which one, so this function needs
// no filter.
void zorv_sports_evidence(FunctionCall& call) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 3, texts)) return;
    call.result_int(!sports_evidence(texts).sports.empty());
  });
}

void zorv_sports_channel(FunctionCall& call, const SportsFunctionState& state) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 3, texts)) return;
    call.result_int(sports_channel_matches(state.filter, texts, state.ppv));
  });
}

void zorv_sports_list_channel(FunctionCall& call, const SportsFunctionState& state) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 4, texts)) return;
    call.result_int(sports_list_channel_matches(state.filter, texts[0], texts[1], texts[2], texts[3], state.ppv));
  });
}

void zorv_sports_program(FunctionCall& call, const SportsFunctionState& state) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    // Argument 5, the categories, is the one required text: a NULL there fails with a type error,
    // unlike in zorv_ppv_program, where NULL stands for no categories.
    if (!read_texts(call, 0, 7, texts, 5)) return;
    auto categories = parse_category_texts(texts[5]);
    if (!categories) return call.result_error("categories are no category list");
    // Arguments 0 to 2 describe the channel, 3 and 4 the programme, 5 its categories and 6 is the
    // extra text. The category texts are appended to the programme's own, so two categories make a
    // programme list of four texts.
    std::vector<std::string> channel(texts.begin(), texts.begin() + 3);
    std::vector<std::string> programme = {texts[3], texts[4]};
    programme.insert(programme.end(), categories->begin(), categories->end());
    call.result_int(sports_programme_matches(state.filter, channel, programme, texts[6], state.ppv));
  });
}

void zorv_football_coverage(FunctionCall& call, const SportsFunctionState& state) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 3, texts)) return;
    call.result_int(football_coverage_matches(state.filter, texts));
  });
}

void zorv_football_entertainment(FunctionCall& call) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 2, texts)) return;
    call.result_int(football_entertainment_matches(texts[0], texts[1]));
  });
}

// Reads the argument strictly only to reject NULL, other types and bad UTF-8, then lets the
// lenient lookup read it again and set the result. It is registered under the same SQL name as the
// lenient function, so the last registration on a connection decides how NULL is treated.
void zorv_sports_country_strict(FunctionCall& call) {
  guarded(call, [&] {
    std::vector<std::string> texts;
    if (!read_texts(call, 0, 1, texts, 0)) return;
    zorv_country_name(call);
  });
}

using ChannelSet = std::unordered_set<std::string>;

// A function answering whether its id argument is in `set`, a copy it holds for its lifetime.
database::SqlFunction in_channel_set(ChannelSet set) {
  return [set = std::move(set)](FunctionCall& call) {
    guarded(call, [&] {
      std::string id;
      if (!read_text(call, 0, Argument::Required, id)) return;
      call.result_int(set.contains(id));
    });
  };
}

// A sports function holding its own copy of the query's filter.
database::SqlFunction with_sports_state(void (*body)(FunctionCall&, const SportsFunctionState&),
                                        SportsFunctionState state) {
  // The closure owns the state, so the caller's filter may go away after registration. The lambda
  // is not mutable, so a call cannot change the filter for later rows.
  return [body, state = std::move(state)](FunctionCall& call) { body(call, state); };
}

}  // namespace

// Ids must be given exactly when the filter needs them: missing ids and superfluous ids are both
// refused, while an empty list counts as given and passes.
bool valid_history_ids(const std::optional<std::vector<std::string>>& ids, bool filter_needs_them) {
  if (ids.has_value() != filter_needs_them) return false;
  if (!ids) return true;
  if (ids->size() > kMaxHistoryIds) return false;
  // The set holds views into `ids`, which outlives it, so checking for duplicates copies no id.
  // Ids are compared untrimmed.
  std::set<std::string_view> seen;
  for (const auto& id : *ids) {
    if (!valid_history_id(id) || !seen.insert(id).second) return false;
  }
  return true;
}

Result<void> register_watch_functions(database::Connection& connection, const std::vector<std::string>& ids) {
  // Keeps each position within 16 bits and leaves 0xFFFF free as the mark for an absent id. This
  // bound is wider than the one in valid_history_ids, which is not applied here.
  if (ids.size() > std::numeric_limits<std::uint16_t>::max()) return fail("catalog-query-invalid");
  auto state = std::make_shared<WatchState>();
  boost::json::array list;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    list.emplace_back(ids[i]);
    // emplace keeps an existing entry, so an id given twice ranks at its first position, though
    // the JSON list shows it twice.
    state->positions.emplace(ids[i], static_cast<std::uint16_t>(i));
  }
  state->ids_json = boost::json::serialize(list);
  // From here on the state is const; it must be complete before the first closure captures it.
  const SharedWatchState shared = std::move(state);
  const std::string fallback = "catalog-query-database-failed";
  // Each function holds one reference to the shared state; it goes with the last of them.
  if (auto done = registered(
          connection, "zorv_watch_ids", 0, [shared](FunctionCall& call) { call.result_text(shared->ids_json); },
          fallback);
      !done) {
    return done;
  }
  if (auto done = register_functions(connection, {{"zorv_watch_adult", 1, zorv_watch_adult}}, fallback); !done) {
    return done;
  }
  if (auto done = registered(
          connection, "zorv_watched", 1, [shared](FunctionCall& call) { zorv_watched(call, *shared); }, fallback);
      !done) {
    return done;
  }
  return registered(
      connection, "zorv_watch_rank", 1, [shared](FunctionCall& call) { zorv_watch_rank(call, *shared); }, fallback);
}

Result<void> register_sports_evidence_function(database::Connection& connection) {
  return register_functions(connection, {{"zorv_sports_evidence", 3, zorv_sports_evidence}},
                            "catalog-query-database-failed");
}

Result<void> register_sports_functions(database::Connection& connection, const SportsFilter& filter) {
  // These two are created only for a football-only filter; for another filter, a statement naming
  // them does not prepare unless the connection already has them.
  if (is_football_only_scope(filter)) {
    if (auto done = register_functions(connection, {{"zorv_football_entertainment", 2, zorv_football_entertainment}},
                                       "sports-query-storage-failed");
        !done) {
      return done;
    }
    if (auto done = registered(connection, "zorv_football_coverage", 3,
                               with_sports_state(zorv_football_coverage, SportsFunctionState{filter, false}),
                               "sports-query-storage-failed");
        !done) {
      return done;
    }
  }
  if (auto done = register_functions(connection, {{"zorv_sports_country", 1, zorv_sports_country_strict}},
                                     "sports-query-storage-failed");
      !done) {
    return done;
  }
  // FunctionSpec does not fit here because these bodies take a state. Each body appears twice,
  // with the ppv flag off and on.
  const struct {
    const char* name;
    int arguments;
    void (*body)(FunctionCall&, const SportsFunctionState&);
    bool ppv;
  } functions[] = {
      {"zorv_sports_channel", 3, zorv_sports_channel, false},
      {"zorv_sports_ppv_channel", 3, zorv_sports_channel, true},
      {"zorv_sports_list_channel", 4, zorv_sports_list_channel, false},
      {"zorv_sports_ppv_list_channel", 4, zorv_sports_list_channel, true},
      {"zorv_sports_program", 7, zorv_sports_program, false},
      {"zorv_sports_ppv_program", 7, zorv_sports_program, true},
  };
  for (const auto& function : functions) {
    if (auto done = registered(connection, function.name, function.arguments,
                               with_sports_state(function.body, SportsFunctionState{filter, function.ppv}),
                               "sports-query-storage-failed");
        !done) {
      return done;
    }
  }
  return {};
}

Result<void> register_sports_cached_functions(database::Connection& connection, const SportsChannelSets& sets) {
  if (auto done = registered(connection, "zorv_sports_cached", 1, in_channel_set(sets.sports_channels),
                             "sports-query-storage-failed");
      !done) {
    return done;
  }
  return registered(connection, "zorv_sports_ppv_cached", 1, in_channel_set(sets.sports_ppv_channels),
                    "sports-query-storage-failed");
}

Result<std::vector<std::string>> parse_category_texts(std::string_view text) {
  const auto invalid = [] { return fail("sports-category-invalid"); };
  // The size is checked before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxCategoriesBytes) return invalid();
  boost::system::error_code error;
  const auto parsed = boost::json::parse(text, error);
  if (error || !parsed.is_array()) return invalid();
  std::vector<std::string> texts;
  for (const auto& element : parsed.get_array()) {
    if (!element.is_object()) return invalid();
    const auto& record = element.get_object();
    const auto* category = record.if_contains("text");
    if (category == nullptr || !category->is_string()) return invalid();
    // Refuses unknown keys as well as a wrongly typed language, so {"text":"A","more":1} fails the
    // whole list instead of being read in part.
    for (const auto& [key, value] : record) {
      if (key != "text" && !(key == "language" && (value.is_string() || value.is_null()))) return invalid();
    }
    texts.emplace_back(category->get_string());
  }
  return texts;
}

Result<std::string> categories_text(std::string_view text) {
  auto texts = parse_category_texts(text);
  if (!texts) return std::unexpected(texts.error());
  std::string joined;
  for (std::size_t i = 0; i < texts->size(); ++i) {
    // The separator goes before every text but the first, so an empty list gives an empty text and
    // one category gives no trailing space.
    if (i > 0) joined += ' ';
    joined += (*texts)[i];
  }
  return joined;
}

Result<void> register_ppv_functions(database::Connection& connection) {
  return register_functions(connection, {{"zorv_ppv", 2, zorv_ppv}, {"zorv_ppv_program", 2, zorv_ppv_program}},
                            "ppv-query-storage-failed");
}

Result<void> register_country_functions(database::Connection& connection) {
  return register_functions(connection,
                            {{"zorv_group_country", 1, zorv_group_country},
                             {"zorv_sports_country", 1, zorv_country_name},
                             {"zorv_group_country_name", 1, zorv_country_name}},
                            "catalog-query-database-failed");
}

Result<std::vector<std::uint8_t>> decode_catalog_cursor(std::string_view text) {
  // The parity check also protects the loop below, which reads text[i + 1] for every even i.
  if (text.size() % 2 != 0 || text.size() > kMaxCursorChars) return fail("catalog-query-invalid-cursor");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return fail("catalog-query-invalid-cursor");
    // Two digits make one byte: "7a" is 7 * 16 + 10 = 122.
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Result<std::int64_t> parse_catalog_revision(std::string_view text) {
  // Needed before from_chars, which would accept a minus sign. all_of is true for an empty text,
  // hence the separate empty test below.
  const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty() || text.size() > 19 || !digits_only || (text.size() > 1 && text.front() == '0')) {
    return fail("catalog-query-invalid-revision");
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Nineteen digits can still exceed the type: 9223372036854775808 passes the checks above and is
  // refused here as out of range.
  if (error != std::errc() || end != text.data() + text.size()) return fail("catalog-query-invalid-revision");
  return value;
}

// Replaces the error code only; the value and the rules come from parse_catalog_revision.
Result<std::int64_t> parse_expected_guide_revision(std::string_view text) {
  auto parsed = parse_catalog_revision(text);
  if (!parsed) return fail("catalog-query-invalid");
  return parsed;
}

Result<void> register_account_catalog_functions(database::Connection& connection) {
  return register_functions(connection,
                            {{"zorv_watch_paid_adult", 1, zorv_watch_paid_adult},
                             {"zorv_group_country", 1, zorv_group_country},
                             {"zorv_group_country_name", 1, zorv_country_name}},
                            "account-catalog-query-storage-failed");
}

}  // namespace zorvex::catalog
