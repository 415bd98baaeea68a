/*
 * Keeps the HTTP validators of a guide source, so that a refresh can ask whether the guide changed
 * and keep the stored programmes if not. read_guide_http_cache hands out an entry only while it
 * belongs to the guide now stored. After a not-modified answer, apply_guide_http_cache opens a
 * write transaction, confirm repeats the checks on the current state, and write_guide_http_cache
 * stores the merged validators. Any change since the request ends in an error without a commit.
 */
#include "guide/guide_http_cache.h"

#include <algorithm>

#include "database/query_helpers.h"
#include "guide/guide_keys.h"
#include "guide/guide_refresh.h"
#include "guide/guide_sources.h"
#include "guide/guide_statistics.h"

namespace zorvex::guide {
namespace {

using database::Connection;

// In bytes, applied to the stored fingerprint and to each validator when a row is read back.
constexpr std::size_t kMaxStoredText = 1024;

// Carries the error over to a result of another value type. Call it only on a failed result, since
// it reads the error without testing.
template <class T>
std::unexpected<Error> error_of(const Result<T>& result) {
  return std::unexpected(result.error());
}

// Hands on a view into the caller's string, not a string of its own, so the optional has to
// outlive the use of the parameter.
database::Param optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return std::string_view(*text);
}

bool too_long(const std::optional<std::string>& text) { return text && text->size() > kMaxStoredText; }

// Keeping the old programmes is pointless once all have ended. The comparison is strict: at now =
// 1'000 a stop of 1'001 counts and one of 1'000 does not. A NULL stop never satisfies it, so
// open-ended programmes do not count.
Result<void> has_programme_to_come(Connection& connection, std::string_view source_id, std::int64_t now) {
  auto to_come = guide_db_result(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM guide_program WHERE guide_source_id=?1 AND stop_ms>?2)",
      {source_id, now}));
  if (!to_come) return error_of(to_come);
  if (!*to_come) return fail("guide-not-modified-cache-expired");
  return {};
}

// The stored source, unchanged since the scope was built.
Result<GuideSource> unchanged_source(Connection& connection, const GuideSource& expected) {
  auto sources = list_guide_sources(connection);
  if (!sources) return error_of(sources);
  const auto found = std::find_if(sources->begin(), sources->end(),
                                  [&](const GuideSource& source) { return source.id == expected.id; });
  if (found == sources->end()) return fail("guide-source-missing");
  // The whole record is compared, so an edit of any compared member since the scope was built
  // counts, not only a new revision.
  if (!(*found == expected)) return fail("guide-stale-revision");
  return *found;
}

// Runs inside the caller's transaction. The order of the checks decides which code is answered
// when several would fail, and the write comes last, after all of them have passed.
Result<void> confirm(Connection& connection, const RetentionScope& scope, const CrosswalkIdentities* identities,
                     const GuideHttpCacheEntry& used, const HttpValidators& response, std::int64_t now) {
  if (auto current = check_retention_scope(connection, scope); !current) return current;
  auto projection = guide_projection_state(connection, scope, identities);
  if (!projection) return error_of(projection);
  // A not-modified answer brings no guide body, so a projection that no longer fits cannot be
  // rebuilt from it and the guide has to be fetched again.
  if (!*projection) return fail("guide-projection-refetch-required");
  if (auto on = require_automatic_guide_updates(connection); !on) return on;
  auto source = unchanged_source(connection, scope.source);
  if (!source) return error_of(source);
  auto entry = read_guide_http_cache(connection, *source);
  if (!entry) return error_of(entry);
  if (!*entry) return fail("guide-not-modified-without-cache");
  // The answer is about the validators that were sent. If another refresh has replaced the entry
  // meanwhile, it says nothing about the guide stored now.
  if (!(**entry == used)) return fail("guide-stale-revision");
  if (auto to_come = has_programme_to_come(connection, source->id, now); !to_come) return to_come;
  // A not-modified answer may repeat only some validators. If it brings a new Last-Modified and no
  // ETag, the ETag that was sent is kept beside the new date.
  const HttpValidators merged{response.etag ? response.etag : used.validators.etag,
                              response.last_modified ? response.last_modified : used.validators.last_modified};
  return write_guide_http_cache(connection, *source, source->revision, merged, now);
}

}  // namespace

// An empty optional means there is nothing to revalidate with and is not a failure; errors are
// kept for a database that cannot be read or a row that breaks its rules.
Result<std::optional<GuideHttpCacheEntry>> read_guide_http_cache(Connection& connection, const GuideSource& source) {
  // The table is made by the first write, so a database without it simply has no entry yet.
  auto table = guide_db_result(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='guide_http_cache' AND type='table')"));
  if (!table) return error_of(table);
  if (!*table) return std::nullopt;
  auto row = database::query_row<std::string, std::int64_t, std::optional<std::string>, std::optional<std::string>,
                                 std::int64_t>(
      connection,
      "SELECT fingerprint,published_revision,etag,last_modified,schema_version FROM guide_http_cache WHERE "
      "source_id=?1",
      {std::string_view(source.id)});
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!row) return std::unexpected(guide_db_error(row.error()));
  auto& [fingerprint, published, etag, last_modified, version] = *row;
  // An unknown version or an oversized text is reported as a database failure, not treated as a
  // missing entry.
  if (version != 1 || fingerprint.size() > kMaxStoredText || too_long(etag) || too_long(last_modified)) {
    return fail(std::string(kGuideDatabaseFailed));
  }
  if (auto valid = validate_guide_validators(etag, last_modified); !valid) return error_of(valid);
  auto statistics = read_guide_source_statistics(connection, source.id);
  if (!statistics) return error_of(statistics);
  if (source.kind != "url") return std::nullopt;
  auto current = refresh_fingerprint_of(source);
  if (!current) return error_of(current);
  // The entry counts only if the source's fingerprint is the same, the guide it describes is the
  // published one, there are programmes to keep and at least one validator to send. A row written
  // for revision 4 is passed over once the source is at revision 5.
  const bool usable = fingerprint == *current && published == source.revision &&
                      statistics->published_revision == published && statistics->program_count > 0 &&
                      (etag || last_modified);
  if (!usable) return std::nullopt;
  return GuideHttpCacheEntry{std::move(fingerprint), published, {std::move(etag), std::move(last_modified)}};
}

Result<void> write_guide_http_cache(Connection& connection, const GuideSource& source,
                                    std::int64_t published_revision, const HttpValidators& validators,
                                    std::int64_t checked_ms) {
  // Validators and time are checked before the table is touched, so a refused call does not even
  // create it.
  if (auto valid = validate_guide_validators(validators.etag, validators.last_modified); !valid) return valid;
  if (auto valid = validate_guide_instant(checked_ms); !valid) return valid;
  if (auto made = guide_db_result(connection.execute_batch(
          "CREATE TABLE IF NOT EXISTS guide_http_cache(source_id TEXT PRIMARY KEY REFERENCES guide_source(id) ON "
          "DELETE CASCADE,schema_version INTEGER NOT NULL CHECK(schema_version=1),fingerprint TEXT NOT "
          "NULL,published_revision INTEGER NOT NULL,etag TEXT,last_modified TEXT,checked_ms INTEGER NOT NULL);"));
      !made) {
    return made;
  }
  auto fingerprint = refresh_fingerprint_of(source);
  if (!fingerprint) return error_of(fingerprint);
  // source_id is the primary key, so a source has one row and a second write replaces its values.
  // The version is left out of the update because the table's CHECK admits only 1.
  auto written = guide_db_result(database::execute_with_params(
      connection,
      "INSERT INTO guide_http_cache VALUES(?1,1,?2,?3,?4,?5,?6) ON CONFLICT(source_id) DO UPDATE SET "
      "fingerprint=excluded.fingerprint,published_revision=excluded.published_revision,etag=excluded.etag,"
      "last_modified=excluded.last_modified,checked_ms=excluded.checked_ms",
      {std::string_view(source.id), std::string_view(*fingerprint), published_revision,
       optional_text(validators.etag), optional_text(validators.last_modified), checked_ms}));
  if (!written) return error_of(written);
  return {};
}

// Opens its own transaction, so it must not be called inside another one on the same connection.
Result<void> apply_guide_http_cache(Connection& connection, const RetentionScope& scope,
                                    const CrosswalkIdentities* identities, const GuideHttpCacheEntry& used,
                                    const HttpValidators& response, std::int64_t now,
                                    const std::atomic<bool>& cancel) {
  if (cancel.load(std::memory_order_acquire)) return fail("canceled");
  if (auto valid = validate_guide_instant(now); !valid) return valid;
  // IMMEDIATE takes the write lock at the start, so no other connection can change what confirm
  // has read before the new row is committed.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(guide_db_error(transaction.error()));
  if (auto confirmed = confirm(connection, scope, identities, used, response, now); !confirmed) return confirmed;
  // The last point at which a cancel still prevents the commit; afterwards the result is that of
  // the commit itself.
  if (cancel.load(std::memory_order_acquire)) return fail("canceled");
  return guide_db_result(transaction->commit());
}

}  // namespace zorvex::guide
