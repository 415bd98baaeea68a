// What makes a library file trusted: its schema is exactly version 1's (the schema
// fingerprint), its contents stay inside fixed limits, and one domain digest stands for all its
// user-visible rows independently of their layout on disk. The domain walk also copies the rows
// into another file (the start-up migration). Every function runs on the caller's connection
// and transaction and never opens, commits or closes a file itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archives/archive_library_store/archive_library_types.h"
#include "database/sqlite.h"

namespace zorvex::archives {

struct SchemaRow {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;  // none for SQLite's automatic indexes
  friend bool operator==(const SchemaRow&, const SchemaRow&) = default;
};

// The schema listing in (type, name) order; `whole` false keeps only rows of domain tables.
// Errors: the library mapping.
Result<std::vector<SchemaRow>> archive_schema_fingerprint(database::Connection& connection, bool whole);
// Compares with the fingerprint of a fresh version-1 schema (built once per process).
// Errors: "archive-library-integrity-failed", the reference's own failure, the library mapping.
Result<void> check_archive_schema_fingerprint(database::Connection& connection, bool whole);

// The row and byte limits, then the bookmark rows, the provider catalog and the revisions.
// Errors: "archive-library-limit", the content checks' codes, the library mapping.
Result<void> measure_archive_library(database::Connection& connection);

// Schema (domain scope), limits, then the digest. Errors: the codes of the three steps.
Result<std::string> validate_archive_library_domain(database::Connection& connection, const LibraryCheck& check);
// The walk alone. Errors: "archive-library-limit", "archive-library-integrity-failed", the
// check's code, the library mapping.
Result<std::string> digest_archive_library_domain(database::Connection& connection, const LibraryCheck& check);
// The walk over `source` inserting every row into the same table of `target` (schema made, the
// singleton meta rows removed, inside the caller's transaction). Errors: the walk's codes.
Result<std::string> copy_archive_library_domain(database::Connection& source, database::Connection& target,
                                                const LibraryCheck& check);

}  // namespace zorvex::archives
