#include "database/archive_binding.h"

#include "common/hex.h"
#include "common/sha256.h"
#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::database {
namespace {

// SQLite keeps the CREATE statement without its final ';'.
std::string_view stored_binding_table_text() {
  auto text = schema::kArchiveAuthorityBindingTable;
  return text.substr(0, text.size() - 1);
}

// Length-prefixed so that no two different row sequences hash the same bytes.
void add_field(Sha256& hash, std::string_view bytes) {
  hash.add(std::to_string(bytes.size()));
  hash.add(":");
  hash.add(bytes);
}

Result<void> add_table_rows(Connection& main, std::string_view table, Sha256& hash) {
  auto exists = table_exists(main, table);
  if (!exists) return fail("archive-library-integrity-failed", exists.error().message);
  if (!*exists) return {};
  add_field(hash, table);
  // Table and column names come from our own fixed schema, never from outside input.
  auto columns = query_value<std::string>(
      main, "SELECT group_concat('\"'||name||'\"',',') FROM pragma_table_info(?1)", {table});
  if (!columns) return fail("archive-library-integrity-failed", columns.error().message);
  auto rows = main.prepare("SELECT json_array(" + *columns + ") AS r FROM " +
                           std::string(table) + " ORDER BY r");
  if (!rows) return fail("archive-library-integrity-failed", rows.error().message);
  while (true) {
    auto row = rows->step();
    if (!row) return fail("archive-library-integrity-failed", row.error().message);
    if (!*row) break;
    auto text = rows->column_text(0);
    if (!text) return fail("archive-library-integrity-failed", text.error().message);
    add_field(hash, *text);
  }
  return {};
}

}  // namespace

Result<std::string> ensure_archive_authority_binding(Connection& main) {
  auto sql = query_value<std::optional<std::string>>(
      main,
      "SELECT (SELECT sql FROM sqlite_schema WHERE type='table' AND "
      "name='archive_authority_binding_v1')");
  if (!sql) return std::unexpected(storage_operation_error(sql.error()));
  if (!*sql || **sql != stored_binding_table_text()) {
    return fail("archive-library-repair-required", "binding table differs");
  }
  auto count = query_value<std::int64_t>(main, "SELECT count(*) FROM archive_authority_binding_v1");
  if (!count) return std::unexpected(storage_operation_error(count.error()));
  if (*count != 1) return fail("archive-library-repair-required", "binding row count");
  auto binding = query_value<std::string>(
      main, "SELECT binding FROM archive_authority_binding_v1 WHERE singleton=1 AND format=1");
  if (!binding) {
    if (binding.error().kind == SqliteFailure::Kind::Storage) {
      return std::unexpected(storage_operation_error(binding.error()));
    }
    return fail("archive-library-repair-required", binding.error().message);
  }
  return *binding;
}

Result<std::string> validate_archive_library_domain(Connection& main) {
  Sha256 hash;
  add_field(hash, "archive-library-domain-v1");
  for (auto table : schema::kArchiveTablesDroppedAt17) {
    if (auto added = add_table_rows(main, table, hash); !added) {
      return std::unexpected(added.error());
    }
  }
  return lower_hex(hash.finish());
}

Result<bool> check_archive_binding(Connection& main, const ArchiveAuthority& authority) {
  auto version = read_user_version(main);
  if (!version) return std::unexpected(storage_operation_error(version.error()));
  if (*version >= 17 && *version <= schema::kCurrentVersion) {
    auto binding = ensure_archive_authority_binding(main);
    if (!binding) return std::unexpected(binding.error());
    return *binding == authority.binding;
  }
  if (*version == 16 && !authority.bound_before_v17) {
    auto digest = validate_archive_library_domain(main);
    if (!digest) return std::unexpected(digest.error());
    return *digest == authority.binding;
  }
  return *version >= 1 && *version <= 16 && authority.bound_before_v17;
}

}  // namespace zorvex::database
