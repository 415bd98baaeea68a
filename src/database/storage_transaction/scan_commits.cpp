/*
 * Gathers and checks the inputs of storage commits: ids from database tables and JSON catalogs,
 * keyword lines from text, dates and health records as text. The functions keep no state between
 * calls. Those returning a Result stop at the first failure and pass its code on; the three
 * catalog functions share read_catalog_id and differ in how they treat repeated ids.
 */
#include "database/storage_transaction/scan_commits.h"

#include <algorithm>
#include <cstdio>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::database {

namespace {

namespace json = boost::json;

// SQL cannot bind a table name as a parameter, so read_ids_of joins it into the statement. This
// check limits it to a single bare name; upper-case letters are refused too.
bool is_plain_identifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Result<std::vector<std::string>> read_ids_of(Connection& connection, std::string_view table) {
  if (!is_plain_identifier(table)) return fail("sqlite-operation-failed", std::string(table));
  auto ids = query_text_column(connection, "SELECT id FROM " + std::string(table) + " ORDER BY id");
  if (!ids) return storage_failure(ids.error());
  return std::move(*ids);
}

// A character below U+0020, DEL, or a C1 control (U+0080 to U+009F, "\xC2\x80".."\xC2\x9F").
bool has_keyword_control(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8, U+0080 to U+00BF are written as 0xC2 plus one byte. U+0085 is C2 85 and counts as
    // a control, while the no-break space U+00A0 is C2 A0 and passes.
    if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

// Shortens `text` by the line and its line feed, so each call on non-empty text makes progress and
// the caller's loop ends. A carriage return is dropped only in front of a line feed.
std::string_view take_line(std::string_view& text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

Result<std::string> render_health_payload(const json::array& records) {
  // The writer turns anything into JSON text (invalid UTF-8 becomes U+FFFD), so rendering
  // cannot fail and "health-encoding-failed" never arises from it.
  const json::value payload = json::object{{"schemaVersion", 1}, {"records", records}};
  return zorvex::json::json_value_to_text(payload);
}

// The result has one list per table, in the order of `tables`; a failure discards the lists
// already read.
Result<std::vector<std::vector<std::string>>> read_table_ids(
    Connection& connection, std::span<const std::string_view> tables) {
  std::vector<std::vector<std::string>> lists;
  lists.reserve(tables.size());
  for (const auto table : tables) {
    auto ids = read_ids_of(connection, table);
    if (!ids) return std::unexpected(ids.error());
    lists.push_back(std::move(*ids));
  }
  return lists;
}

// A non-object, a missing id and an id that is not a string all give the same code. The returned
// view points into `entry`, so it must not outlive it.
Result<std::string_view> read_catalog_id(const json::value& entry) {
  const auto* object = entry.if_object();
  const auto* id = object == nullptr ? nullptr : object->if_contains("id");
  if (id == nullptr || !id->is_string()) return fail("catalog-invalid");
  return std::string_view(id->get_string());
}

// Keeps order and duplicates.
Result<std::vector<std::string>> collect_catalog_ids(const json::array& elements) {
  std::vector<std::string> ids;
  ids.reserve(elements.size());
  for (const auto& element : elements) {
    auto id = read_catalog_id(element);
    if (!id) return std::unexpected(id.error());
    ids.emplace_back(*id);
  }
  return ids;
}

Result<void> index_catalog_ids(const json::array& elements, CatalogIdIndex& index) {
  for (std::size_t position = 0; position < elements.size(); ++position) {
    auto id = read_catalog_id(elements[position]);
    if (!id) return std::unexpected(id.error());
    // try_emplace leaves an existing key alone, so a repeated id keeps its first position. The
    // entry points into `elements`, which must outlive the index unchanged.
    index.try_emplace(std::string(*id), CatalogIdEntry{position, &elements[position]});
  }
  return {};
}

// Repeated ids collapse into one. On failure, `ids` keeps what was added before the bad element.
Result<void> collect_catalog_id_set(const json::array& elements, CatalogIdSet& ids) {
  for (const auto& element : elements) {
    auto id = read_catalog_id(element);
    if (!id) return std::unexpected(id.error());
    ids.emplace(*id);
  }
  return {};
}

std::optional<std::string_view> next_keyword_line(std::string_view& text) {
  while (!text.empty()) {
    const auto line = discovery::trim_white_space(take_line(text));
    // Trimming comes first, so a tab at either end is not taken for a control and the length
    // limit, counted in bytes, applies to the bare keyword.
    if (line.empty() || line.size() > kKeywordLineBytes || has_keyword_control(line)) continue;
    return line;
  }
  return std::nullopt;
}

std::vector<std::string> format_schedule_dates(std::span<const std::chrono::year_month_day> dates) {
  std::vector<std::string> texts;
  texts.reserve(dates.size());
  for (const auto& date : dates) {
    // Large enough for the extremes of the type: a six-character year and three-digit month and
    // day make 14 characters plus the terminator.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    texts.emplace_back(buffer);
  }
  return texts;
}

}  // namespace zorvex::database
