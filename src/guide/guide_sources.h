// Guide sources in the main database: where guide data comes from (an address the program
// fetches, kind "url", or a file the user uploads, kind "file"), and the two revisions every
// other guide operation relies on: the source's own `revision` in `guide_source` and the
// database-wide guide revision in `guide_meta`.
//
// Every operation runs on the connection its storage caller opened and answers a value or an
// error code. A save has two phases: the first, on a read-only connection without the writer
// lock, tells an unchanged source from one that needs a write, so an unchanged save writes and
// backs up nothing; the second, under the writer lock, checks the stored row again because
// another writer may have moved it in between. No failure leaves a partial write.
//
// Database failures: "sqlite-busy", "sqlite-storage-full", otherwise
// "guide-database-operation-failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

inline constexpr std::int64_t kGuideSourceLimit = 1000;

// Every source, ordered by id (byte order); stored rows are not validated again.
Result<std::vector<GuideSource>> list_guide_sources(database::Connection& connection);

// The source stored under `id`, or none.
Result<std::optional<GuideSource>> read_guide_source(database::Connection& connection, std::string_view id);

// Errors: "guide-invalid-field" (not a guide text of at most 256 bytes), "guide-source-missing".
Result<std::int64_t> read_guide_source_revision(database::Connection& connection, std::string_view id);

// The database-wide guide revision; a missing row is a database failure.
Result<std::int64_t> read_guide_revision(database::Connection& connection);

// Raises the guide revision by one; every writer of sources, guide data and mappings calls it
// inside its own transaction.
Result<void> bump_guide_revision(database::Connection& connection);

// The record's own checks. Errors, first failing: "guide-invalid-field",
// "guide-invalid-source-revision" (revision differs from `expected_revision`, `updatedMs` given,
// or no room for expected + 1), "guide-invalid-url" (kind "url": not an absolute address with a
// host and no credentials, or a scheme other than https, or http while `allowHttp` is off),
// "guide-invalid-source-kind".
Result<void> validate_guide_source(const GuideSource& source, std::uint64_t expected_revision);

// Whether the settings a user edits (id, name, location, kind, allowHttp) are the same, byte for
// byte; revision and updatedMs are not compared.
bool same_guide_source_settings(const GuideSource& a, const GuideSource& b);

// Phase 1 of a save: the stored source when it already has these settings (nothing to write),
// or nothing when a write is needed. Runs its own deferred transaction.
// Errors: the validation's, "guide-stale-revision", "guide-source-limit".
Result<std::optional<GuideSource>> precheck_guide_source_save(database::Connection& connection,
                                                              const GuideSource& source,
                                                              std::uint64_t expected_revision);

// Phase 2 of a save, under the writer lock: the stored source (revision expected + 1, its
// updatedMs and guide data kept), or the stored one unchanged when another writer already saved
// these settings. Runs its own "BEGIN IMMEDIATE" transaction. Errors: as phase 1.
Result<GuideSource> save_guide_source(database::Connection& connection, const GuideSource& source,
                                      std::uint64_t expected_revision);

// Removes a source under the writer lock; the schema's cascades remove its channels,
// programmes, refresh state, HTTP cache entry and projection row, while its mappings stay.
// Errors: "guide-invalid-field", "guide-source-missing", "guide-stale-revision".
Result<void> delete_guide_source(database::Connection& connection, std::string_view id,
                                 std::uint64_t expected_revision);

// A proposed address checked as a new source, inside the caller's transaction: the record's
// checks with revision 0, then an https address without a fragment of kind "url" and without
// plain HTTP, an id and a location no stored source has (as stored, byte for byte), room below
// the source limit. Errors: validate_guide_source's, "guide-invalid-url",
// "guide-proposed-source-invalid", "guide-proposed-source-conflict", "guide-source-limit",
// mapped storage codes.
Result<void> propose_guide_source(database::Connection& connection, const GuideSource& proposal);

// propose_guide_source, then the row: id, name and location as given, kind 'url', no plain
// HTTP, revision 0, no update time and no published revision. Errors: as propose_guide_source.
Result<void> insert_proposed_guide_source(database::Connection& connection, const GuideSource& proposal);

}  // namespace zorvex::guide
