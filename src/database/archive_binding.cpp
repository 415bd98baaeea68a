/*
 * Decides whether a main database and an archive library belong together. The schema version picks
 * the evidence: the binding row from 17 on, the authority record or a digest of the legacy tables
 * at 16. A mismatch answers false, while a damaged binding or a failed query is an error.
 */
#include "database/archive_binding.h"

#include "database/query_helpers.h"
#include "database/schema.h"
#include "database/storage_errors.h"

namespace zorvex::database {
namespace {

// SQLite keeps the CREATE statement without its final ';'.
std::string_view stored_binding_table_text() {
  // Cuts exactly one character, so the schema constant must end in ';' with nothing after it.
  auto text = schema::kArchiveAuthorityBindingTable;
  return text.substr(0, text.size() - 1);
}

}  // namespace

Result<std::string> ensure_archive_authority_binding(Connection& main) {
  // The outer SELECT yields one row even when the table does not exist, with NULL as its value, so
  // a missing table arrives as an empty optional and not as a query failure.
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
    // Storage failures keep their own code; other kinds are reported as a binding that needs
    // repair.
    if (binding.error().kind == SqliteFailure::Kind::Storage) {
      return std::unexpected(storage_operation_error(binding.error()));
    }
    return fail("archive-library-repair-required", binding.error().message);
  }
  for (auto table : schema::kArchiveTablesDroppedAt17) {
    auto left = table_exists(main, table);
    if (!left) return std::unexpected(storage_operation_error(left.error()));
    if (*left) return fail("archive-library-repair-required", std::string(table) + " still in the main database");
  }
  return *binding;
}

Result<bool> check_archive_binding(Connection& main, const ArchiveAuthority& authority,
                                   ArchiveLibraryContext& archive) {
  auto version = read_user_version(main);
  if (!version) return std::unexpected(storage_operation_error(version.error()));
  // Versions below 16 or above the current one fall through to false.
  if (*version >= 17 && *version <= schema::kCurrentVersion) {
    auto binding = ensure_archive_authority_binding(main);
    if (!binding) return std::unexpected(binding.error());
    return *binding == authority.binding;
  }
  if (*version != 16) return false;
  // An active record is accepted without computing the digest; otherwise the legacy data must
  // match the digest recorded at import.
  if (authority.active) return true;
  auto digest = archive.legacy_domain_digest(main);
  if (!digest) return std::unexpected(digest.error());
  return *digest == authority.imported_digest;
}

}  // namespace zorvex::database
