#include "catalog/catalog_sql_functions.h"

#include <sqlite3.h>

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
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

constexpr int kFunctionFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;  // 0x801

// What the watch functions share for the life of their registration.
struct WatchState {
  std::string ids_json;
  std::unordered_map<std::string, std::uint16_t> positions;
};
using SharedWatchState = std::shared_ptr<const WatchState>;

void result_text(sqlite3_context* context, std::string_view text) {
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

const WatchState& watch_state(sqlite3_context* context) {
  return **static_cast<const SharedWatchState*>(sqlite3_user_data(context));
}

// Every function reads its arguments strictly: a required text must be a text, an optional one a
// text or NULL (read as empty); anything else (a number, a blob), or text that is not UTF-8, fails
// the call rather than answering a default.
enum class Argument : std::uint8_t { Required, Optional };

bool read_text(sqlite3_context* context, sqlite3_value* value, Argument kind, std::string& out) {
  const int type = sqlite3_value_type(value);
  if (type == SQLITE_NULL && kind == Argument::Optional) {
    out.clear();
    return true;
  }
  if (type != SQLITE_TEXT) {
    sqlite3_result_error(context, "wrong parameter type", -1);
    return false;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  out.assign(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
  if (!database::is_valid_utf8(out)) {
    sqlite3_result_error(context, "text argument is not UTF-8", -1);
    return false;
  }
  return true;
}

// Reads `count` arguments from `first`, all optional except the one at `required` (or none).
bool read_texts(sqlite3_context* context, sqlite3_value** arguments, int first, int count,
                std::vector<std::string>& out, int required = -1) {
  out.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto kind = first + i == required ? Argument::Required : Argument::Optional;
    if (!read_text(context, arguments[first + i], kind, out[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

// Runs a body that may throw (allocation) as one SQL call: a fault fails that call only.
template <class Body>
void guarded(sqlite3_context* context, Body body) {
  try {
    body();
  } catch (...) {
    sqlite3_result_error(context, "catalog function failed", -1);
  }
}

// The history position of the id argument (a required text); false when the call failed.
bool watch_position(sqlite3_context* context, sqlite3_value* id, std::optional<std::uint16_t>& position) {
  std::string text;
  if (!read_text(context, id, Argument::Required, text)) return false;
  const auto& positions = watch_state(context).positions;
  const auto found = positions.find(text);
  position = found == positions.end() ? std::nullopt : std::optional<std::uint16_t>(found->second);
  return true;
}

void zorv_watch_ids(sqlite3_context* context, int, sqlite3_value**) {
  result_text(context, watch_state(context).ids_json);
}

void zorv_watch_adult(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::string category;
    if (!read_text(context, arguments[0], Argument::Required, category)) return;
    const std::string folded = nfkc_normalize(category);
    sqlite3_result_int(context, folded.find("xxx") != std::string::npos || folded.find("adult") != std::string::npos);
  });
}

void zorv_watched(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::optional<std::uint16_t> position;
    if (watch_position(context, arguments[0], position)) sqlite3_result_int(context, position.has_value());
  });
}

void zorv_watch_rank(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::optional<std::uint16_t> position;
    if (!watch_position(context, arguments[0], position)) return;
    const std::uint16_t rank = position.value_or(0xFFFF);
    const unsigned char bytes[2] = {static_cast<unsigned char>(rank >> 8), static_cast<unsigned char>(rank & 0xFF)};
    sqlite3_result_blob(context, bytes, 2, SQLITE_TRANSIENT);
  });
}

// The category is read only when the name is no pay-per-view text.
void zorv_ppv(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::string text;
    if (!read_text(context, arguments[0], Argument::Optional, text)) return;
    if (is_pay_per_view_text(text)) return sqlite3_result_int(context, 1);
    if (!read_text(context, arguments[1], Argument::Optional, text)) return;
    sqlite3_result_int(context, is_pay_per_view_text(text));
  });
}

// The categories (NULL for none) are read before the title is tested, so a bad list fails the
// call even for a pay-per-view title.
void zorv_ppv_program(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 2, texts)) return;
    auto categories = parse_category_texts(sqlite3_value_type(arguments[1]) == SQLITE_NULL ? "[]" : texts[1]);
    if (!categories) return sqlite3_result_error(context, "categories are no category list", -1);
    sqlite3_result_int(context, is_pay_per_view_text(texts[0]) ||
                                    std::any_of(categories->begin(), categories->end(), is_pay_per_view_text));
  });
}

void zorv_group_country(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::string text;
    if (!read_text(context, arguments[0], Argument::Required, text)) return;
    if (const auto code = country_code_of_name(text)) return result_text(context, *code);
    sqlite3_result_null(context);
  });
}

// A lenient text argument, or nothing for NULL (a number or blob reads as its text form).
std::optional<std::string_view> text_argument(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

void zorv_country_name(sqlite3_context* context, int, sqlite3_value** arguments) {
  const auto text = text_argument(arguments[0]);
  const auto code = text ? country_code_of_name(*text) : std::nullopt;
  const auto name = code ? lookup_static_name_table(*code) : std::nullopt;
  if (name) {
    result_text(context, *name);
  } else {
    sqlite3_result_null(context);
  }
}

using Body = void (*)(sqlite3_context*, int, sqlite3_value**);

struct FunctionSpec {
  const char* name;
  int arguments;
  Body body;
};

Result<void> register_functions(database::Connection& connection, std::initializer_list<FunctionSpec> functions,
                                const SharedWatchState* state, const std::string& fallback) {
  for (const auto& function : functions) {
    // Each registration owns one reference to the shared state; SQLite drops it with the
    // function (also when the registration itself fails).
    void* user_data = state != nullptr ? new SharedWatchState(*state) : nullptr;
    const auto destroy = state != nullptr ? +[](void* data) { delete static_cast<SharedWatchState*>(data); } : nullptr;
    const int code = sqlite3_create_function_v2(connection.handle(), function.name, function.arguments,
                                                kFunctionFlags, user_data, function.body, nullptr, nullptr, destroy);
    if (code != SQLITE_OK) return std::unexpected(database::map_storage_error(connection.last_failure(code), fallback));
  }
  return {};
}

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

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A sports filter function's own copy of its query's filter.
struct SportsFunctionState {
  SportsFilter filter;
  bool ppv = false;
};

const SportsFunctionState& sports_state(sqlite3_context* context) {
  return *static_cast<const SportsFunctionState*>(sqlite3_user_data(context));
}

void zorv_sports_evidence(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 3, texts)) return;
    sqlite3_result_int(context, !sports_evidence(texts).sports.empty());
  });
}

void zorv_sports_channel(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 3, texts)) return;
    const auto& state = sports_state(context);
    sqlite3_result_int(context, sports_channel_matches(state.filter, texts, state.ppv));
  });
}

void zorv_sports_list_channel(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 4, texts)) return;
    const auto& state = sports_state(context);
    sqlite3_result_int(context,
                       sports_list_channel_matches(state.filter, texts[0], texts[1], texts[2], texts[3], state.ppv));
  });
}

void zorv_sports_program(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 7, texts, 5)) return;
    auto categories = parse_category_texts(texts[5]);
    if (!categories) return sqlite3_result_error(context, "categories are no category list", -1);
    std::vector<std::string> channel(texts.begin(), texts.begin() + 3);
    std::vector<std::string> programme = {texts[3], texts[4]};
    programme.insert(programme.end(), categories->begin(), categories->end());
    const auto& state = sports_state(context);
    sqlite3_result_int(context, sports_programme_matches(state.filter, channel, programme, texts[6], state.ppv));
  });
}

void zorv_football_coverage(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 3, texts)) return;
    sqlite3_result_int(context, football_coverage_matches(sports_state(context).filter, texts));
  });
}

void zorv_football_entertainment(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 2, texts)) return;
    sqlite3_result_int(context, football_entertainment_matches(texts[0], texts[1]));
  });
}

void zorv_sports_country_strict(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::vector<std::string> texts;
    if (!read_texts(context, arguments, 0, 1, texts, 0)) return;
    zorv_country_name(context, 1, arguments);
  });
}

using ChannelSet = std::unordered_set<std::string>;

void zorv_in_channel_set(sqlite3_context* context, int, sqlite3_value** arguments) {
  guarded(context, [&] {
    std::string id;
    if (!read_text(context, arguments[0], Argument::Required, id)) return;
    sqlite3_result_int(context, static_cast<const ChannelSet*>(sqlite3_user_data(context))->contains(id));
  });
}

// Registers one function holding its own copy of `data`; SQLite frees it with the function.
template <class T>
Result<void> register_holding(database::Connection& connection, const char* name, int arguments, Body body,
                              const T& data) {
  const int code = sqlite3_create_function_v2(
      connection.handle(), name, arguments, kFunctionFlags, new T(data), body, nullptr, nullptr,
      +[](void* held) { delete static_cast<T*>(held); });
  if (code != SQLITE_OK) {
    return std::unexpected(database::map_storage_error(connection.last_failure(code), "sports-query-storage-failed"));
  }
  return {};
}

}  // namespace

bool valid_history_ids(const std::optional<std::vector<std::string>>& ids, bool filter_needs_them) {
  if (ids.has_value() != filter_needs_them) return false;
  if (!ids) return true;
  if (ids->size() > kMaxHistoryIds) return false;
  std::set<std::string_view> seen;
  for (const auto& id : *ids) {
    if (!valid_history_id(id) || !seen.insert(id).second) return false;
  }
  return true;
}

Result<void> register_watch_functions(database::Connection& connection, const std::vector<std::string>& ids) {
  if (ids.size() > std::numeric_limits<std::uint16_t>::max()) return fail("catalog-query-invalid");
  auto state = std::make_shared<WatchState>();
  boost::json::array list;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    list.emplace_back(ids[i]);
    state->positions.emplace(ids[i], static_cast<std::uint16_t>(i));
  }
  state->ids_json = boost::json::serialize(list);
  const SharedWatchState shared = std::move(state);
  return register_functions(connection,
                            {{"zorv_watch_ids", 0, zorv_watch_ids},
                             {"zorv_watch_adult", 1, zorv_watch_adult},
                             {"zorv_watched", 1, zorv_watched},
                             {"zorv_watch_rank", 1, zorv_watch_rank}},
                            &shared, "catalog-query-database-failed");
}

Result<void> register_sports_evidence_function(database::Connection& connection) {
  return register_functions(connection, {{"zorv_sports_evidence", 3, zorv_sports_evidence}}, nullptr,
                            "catalog-query-database-failed");
}

Result<void> register_sports_functions(database::Connection& connection, const SportsFilter& filter) {
  if (is_football_only_scope(filter)) {
    if (auto registered = register_functions(connection, {{"zorv_football_entertainment", 2, zorv_football_entertainment}},
                                             nullptr, "sports-query-storage-failed");
        !registered) {
      return registered;
    }
    if (auto registered = register_holding(connection, "zorv_football_coverage", 3, zorv_football_coverage,
                                           SportsFunctionState{filter, false});
        !registered) {
      return registered;
    }
  }
  if (auto registered = register_functions(connection, {{"zorv_sports_country", 1, zorv_sports_country_strict}},
                                           nullptr, "sports-query-storage-failed");
      !registered) {
    return registered;
  }
  const struct {
    const char* name;
    int arguments;
    Body body;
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
    if (auto registered = register_holding(connection, function.name, function.arguments, function.body,
                                           SportsFunctionState{filter, function.ppv});
        !registered) {
      return registered;
    }
  }
  return {};
}

Result<void> register_sports_cached_functions(database::Connection& connection, const SportsChannelSets& sets) {
  if (auto registered =
          register_holding(connection, "zorv_sports_cached", 1, zorv_in_channel_set, sets.sports_channels);
      !registered) {
    return registered;
  }
  return register_holding(connection, "zorv_sports_ppv_cached", 1, zorv_in_channel_set, sets.sports_ppv_channels);
}

Result<std::vector<std::string>> parse_category_texts(std::string_view text) {
  const auto invalid = [] { return fail("sports-category-invalid"); };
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
    if (i > 0) joined += ' ';
    joined += (*texts)[i];
  }
  return joined;
}

Result<void> register_ppv_functions(database::Connection& connection) {
  return register_functions(connection, {{"zorv_ppv", 2, zorv_ppv}, {"zorv_ppv_program", 2, zorv_ppv_program}},
                            nullptr, "ppv-query-storage-failed");
}

Result<void> register_country_functions(database::Connection& connection) {
  return register_functions(connection,
                            {{"zorv_group_country", 1, zorv_group_country},
                             {"zorv_sports_country", 1, zorv_country_name},
                             {"zorv_group_country_name", 1, zorv_country_name}},
                            nullptr, "catalog-query-database-failed");
}

Result<std::vector<std::uint8_t>> decode_catalog_cursor(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() > kMaxCursorChars) return fail("catalog-query-invalid-cursor");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return fail("catalog-query-invalid-cursor");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Result<std::int64_t> parse_catalog_revision(std::string_view text) {
  const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (text.empty() || text.size() > 19 || !digits_only || (text.size() > 1 && text.front() == '0')) {
    return fail("catalog-query-invalid-revision");
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return fail("catalog-query-invalid-revision");
  return value;
}

}  // namespace zorvex::catalog
