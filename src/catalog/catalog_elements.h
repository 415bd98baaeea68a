// Element steps over the catalog's own documents and tables that the catalog apply, the catalog
// rows and the scan commits share: each walks a list of JSON records or table names in order,
// turns every element into a checked value and stops at the first failure, which becomes the
// caller's answer. Nothing here writes; read_table_ids reads through the caller's connection.
//
// - check_window_health_records: a scan window's health records, re-encoded per chunk and read
//   back through the health document reader;
// - read_table_ids: the id lists of the favourite and removed tables (catalog apply);
// - read_catalog_id, collect_catalog_ids, index_catalog_ids, collect_catalog_id_set: the ids of
//   catalog sources and channels (catalog row synchronisation).
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// ---- scan window health -------------------------------------------------------------------

// The `Payload` of one chunk: {"schemaVersion":1,"records":[...]} as compact JSON text.
// Errors: "health-encoding-failed".
Result<std::string> render_health_payload(const boost::json::array& records);

// For each chunk in order (its health records as JSON values): renders its Payload and reads
// it back with `parse_health_document`, whose code is the answer. The reader belongs to the
// catalog read side and is handed in. Chunks after a failing one are not examined.
template <class Record>
Result<std::vector<std::vector<Record>>> check_window_health_records(
    std::span<const boost::json::array> chunks,
    const std::function<Result<std::vector<Record>>(std::string_view)>& parse_health_document) {
  std::vector<std::vector<Record>> checked;
  checked.reserve(chunks.size());
  for (const auto& records : chunks) {
    auto payload = render_health_payload(records);
    if (!payload) return std::unexpected(payload.error());
    auto parsed = parse_health_document(*payload);
    if (!parsed) return std::unexpected(parsed.error());
    checked.push_back(std::move(*parsed));
  }
  return checked;
}

// ---- favourite and removed tables ---------------------------------------------------------

// The ids of each named table as text, in id order, one list per name in the given order
// ("SELECT id FROM <name> ORDER BY id"). The names are the caller's own constants; a name that
// is not a plain lower-case identifier is refused before any SQL is built.
// Errors: the storage codes (fallback "sqlite-operation-failed").
Result<std::vector<std::vector<std::string>>> read_table_ids(
    database::Connection& connection, std::span<const std::string_view> tables);

// ---- catalog ids --------------------------------------------------------------------------

// Where a catalog element sits in its array.
struct CatalogIdEntry {
  std::size_t position = 0;
  const boost::json::value* element = nullptr;  // into the caller's array
};
using CatalogIdIndex = std::unordered_map<std::string, CatalogIdEntry>;
using CatalogIdSet = std::set<std::string, std::less<>>;

// The `id` text of a catalog source or channel (a view into it). Errors: "catalog-invalid"
// when the entry is not an object or its `id` is absent or not a string.
Result<std::string_view> read_catalog_id(const boost::json::value& entry);

// Copies of the ids, in order. Errors: "catalog-invalid".
Result<std::vector<std::string>> collect_catalog_ids(const boost::json::array& elements);
// Adds id → (position, element) to `index`; a repeated id keeps its first entry.
// Errors: "catalog-invalid".
Result<void> index_catalog_ids(const boost::json::array& elements, CatalogIdIndex& index);
// Adds every id to `ids`. Errors: "catalog-invalid".
Result<void> collect_catalog_id_set(const boost::json::array& elements, CatalogIdSet& ids);

}  // namespace zorvex::catalog
