/*
 * Walks lists of JSON elements or table names and turns each element into a checked value, handing
 * the first error straight back to the caller. The three id collectors share one reader, so they
 * agree on what a valid id is, and each table name is checked before it becomes SQL. No state is
 * kept between calls; the index and the set belong to the caller, so after a failure they still
 * hold the entries added before the bad element.
 */
#include "catalog/catalog_elements.h"

#include <algorithm>
#include <cstdio>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::catalog {

using database::Connection;
namespace {

namespace bj = boost::json;

// A table name cannot be a bound parameter, so it is spliced into the SQL and only a-z, 0-9 and _
// may pass. The empty check is needed because all_of is true for an empty range.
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

}  // namespace

Result<std::string> render_health_payload(const bj::array& records) {
  // The writer turns anything into JSON text (invalid UTF-8 becomes U+FFFD), so rendering
  // cannot fail and "health-encoding-failed" never arises from it.
  const bj::value payload = bj::object{{"schemaVersion", 1}, {"records", records}};
  return zorvex::json::json_value_to_text(payload);
}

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

Result<std::string_view> read_catalog_id(const bj::value& entry) {
  // Both lookups answer null when they do not apply, so one test below covers a wrong type and a
  // missing key. The returned view lives only as long as the entry's string.
  const auto* object = entry.if_object();
  const auto* id = object == nullptr ? nullptr : object->if_contains("id");
  if (id == nullptr || !id->is_string()) return fail("catalog-invalid");
  return std::string_view(id->get_string());
}

Result<std::vector<std::string>> collect_catalog_ids(const bj::array& elements) {
  std::vector<std::string> ids;
  ids.reserve(elements.size());
  for (const auto& element : elements) {
    auto id = read_catalog_id(element);
    if (!id) return std::unexpected(id.error());
    ids.emplace_back(*id);
  }
  return ids;
}

Result<void> index_catalog_ids(const bj::array& elements, CatalogIdIndex& index) {
  for (std::size_t position = 0; position < elements.size(); ++position) {
    auto id = read_catalog_id(elements[position]);
    if (!id) return std::unexpected(id.error());
    // The entry points into elements, so that array must outlive the index and stay unmodified.
    index.try_emplace(std::string(*id), CatalogIdEntry{position, &elements[position]});
  }
  return {};
}

Result<void> collect_catalog_id_set(const bj::array& elements, CatalogIdSet& ids) {
  for (const auto& element : elements) {
    auto id = read_catalog_id(element);
    if (!id) return std::unexpected(id.error());
    ids.emplace(*id);
  }
  return {};
}

}  // namespace zorvex::catalog
