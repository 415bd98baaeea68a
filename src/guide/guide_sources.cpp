/*
 * Reads, checks and writes guide source rows, guarding each edit with the revision the caller last
 * saw. A save is normally prechecked in a deferred transaction and then repeated under an
 * immediate one, and both phases share one stored-row check. Saving a change and deleting raise
 * the database-wide guide revision in the same transaction as the row, so the two commit or roll
 * back together. Proposals follow stricter rules and run inside a transaction the caller already
 * holds.
 */
#include "guide/guide_sources.h"

#include <limits>

#include "database/query_helpers.h"
#include "discovery/url.h"
#include "guide/guide_rules.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;

// The column order is a contract with guide_source_from_row, which reads by position: a column
// added or moved here must move there too.
constexpr std::string_view kSourceColumns =
    "SELECT id,name,location,kind,allow_http,revision,updated_ms FROM guide_source";

// One row of kSourceColumns, texts as stored and `allow_http` true when not 0.
database::SqlResult<GuideSource> guide_source_from_row(const database::Statement& row) {
  GuideSource source;
  // Each pair ties a text member to its column index, so the four texts share one read and one
  // error path.
  for (const auto& [text, column] : {std::pair{&source.id, 0}, {&source.name, 1}, {&source.location, 2},
                                     {&source.kind, 3}}) {
    auto value = row.column_text(column);
    if (!value) return std::unexpected(value.error());
    *text = std::move(*value);
  }
  auto allow_http = row.column_int(4);
  auto revision = row.column_int(5);
  // Read as optional because updated_ms may be NULL, which insert_proposed_guide_source stores; it
  // becomes an absent value, not an error.
  auto updated = database::ColumnReader<std::optional<std::int64_t>>::read(row, 6);
  if (!allow_http) return std::unexpected(allow_http.error());
  if (!revision) return std::unexpected(revision.error());
  if (!updated) return std::unexpected(updated.error());
  source.allow_http = *allow_http != 0;
  source.revision = *revision;
  source.updated_ms = *updated;
  return source;
}

// Every row of kSourceColumns + `tail`, in the order the statement gives them.
Result<std::vector<GuideSource>> read_sources(Connection& connection, std::string_view tail,
                                              const std::vector<Param>& params) {
  // The column list ends without a space, so `tail` must begin with one, as " ORDER BY id" does.
  auto statement = connection.prepare(std::string(kSourceColumns) + std::string(tail));
  if (!statement) return std::unexpected(guide_db_error(statement.error()));
  if (auto bound = statement->bind_all(params); !bound) return std::unexpected(guide_db_error(bound.error()));
  std::vector<GuideSource> sources;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(guide_db_error(more.error()));
    // The end of the rows is the success exit, so a query that matches nothing gives an empty
    // vector.
    if (!*more) return sources;
    auto source = guide_source_from_row(*statement);
    if (!source) return std::unexpected(guide_db_error(source.error()));
    sources.push_back(std::move(*source));
  }
}

Result<void> validate_source_address(const GuideSource& source) {
  const auto url = discovery::parse_url(source.location);
  if (!url || !url->host || !url->username.empty() || !url->password.empty()) return fail("guide-invalid-url");
  if (url->scheme == "https" || (url->scheme == "http" && source.allow_http)) return {};
  return fail("guide-invalid-url");
}

// The stored-row check both phases run inside their transaction: the stored source under the
// id, or nothing when a new one may be added.
Result<std::optional<GuideSource>> check_guide_source_save(Connection& connection, const GuideSource& source,
                                                           std::uint64_t expected_revision) {
  // Validation comes before the row is read, so a malformed record gets its own code rather than a
  // stale or limit error. It also bounds expected_revision, which the caller later raises by one.
  if (auto valid = validate_guide_source(source, expected_revision); !valid) return std::unexpected(valid.error());
  auto stored = read_guide_source(connection, source.id);
  if (!stored) return stored;
  if (!*stored) {
    // Zero is the only expectation that fits an absent row. An edit expecting revision 4 of a
    // source deleted meanwhile ends here instead of creating it anew.
    if (expected_revision != 0) return fail("guide-stale-revision");
    auto count = guide_db_result(database::query_value<std::int64_t>(connection, "SELECT count(*) FROM guide_source"));
    if (!count) return std::unexpected(count.error());
    // The limit counts rows before the insert: at 999 one more fits, at 1000 it is refused. Only
    // new ids get this far, so existing sources stay editable at the limit.
    if (*count >= kGuideSourceLimit) return fail("guide-source-limit");
    return stored;
  }
  if (static_cast<std::uint64_t>((*stored)->revision) != expected_revision || (*stored)->revision < 0) {
    return fail("guide-stale-revision");
  }
  return stored;
}

Result<void> commit(database::Transaction& transaction) { return guide_db_result(transaction.commit()); }

}  // namespace

Result<std::vector<GuideSource>> list_guide_sources(Connection& connection) {
  return read_sources(connection, " ORDER BY id", {});
}

Result<std::optional<GuideSource>> read_guide_source(Connection& connection, std::string_view id) {
  // An id that is not stored gives an empty optional, leaving the error channel to database
  // failures.
  auto found = read_sources(connection, " WHERE id=?1", {Param{id}});
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<GuideSource>{};
  return std::optional<GuideSource>{std::move(found->front())};
}

Result<std::int64_t> read_guide_source_revision(Connection& connection, std::string_view id) {
  if (auto valid = validate_guide_text(id, 256, true); !valid) return std::unexpected(valid.error());
  auto revision = database::query_value<std::int64_t>(connection, "SELECT revision FROM guide_source WHERE id=?1",
                                                      {Param{id}});
  // The missing row is singled out before the mapping, which would otherwise turn it into
  // "guide-database-operation-failed".
  if (!revision && revision.error().kind == SqliteFailure::Kind::NoRow) return fail("guide-source-missing");
  return guide_db_result(std::move(revision));
}

Result<std::int64_t> read_guide_revision(Connection& connection) {
  return guide_db_result(
      database::query_value<std::int64_t>(connection, "SELECT revision FROM guide_meta WHERE singleton=1"));
}

Result<void> bump_guide_revision(Connection& connection) {
  auto changed = guide_db_result(
      database::execute_with_params(connection, "UPDATE guide_meta SET revision=revision+1 WHERE singleton=1", {}));
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<void> validate_guide_source(const GuideSource& source, std::uint64_t expected_revision) {
  for (const auto& [text, limit] : {std::pair<const std::string*, std::size_t>{&source.id, 256},
                                    {&source.name, 512}, {&source.location, 16384}}) {
    if (auto valid = validate_guide_text(*text, limit, true); !valid) return valid;
  }
  // expected + 1 must still fit the stored signed counter.
  constexpr auto kLastExpected = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 1;
  // The record's own revision has to repeat the expected one, and updated_ms has to be absent
  // because a save takes it from the stored row.
  if (expected_revision > kLastExpected || source.revision < 0 ||
      static_cast<std::uint64_t>(source.revision) != expected_revision || source.updated_ms) {
    return fail("guide-invalid-source-revision");
  }
  // A "file" location is held to the text rules only and is never parsed as an address.
  if (source.kind == "file") return {};
  if (source.kind == "url") return validate_source_address(source);
  return fail("guide-invalid-source-kind");
}

bool same_guide_source_settings(const GuideSource& a, const GuideSource& b) {
  return a.id == b.id && a.name == b.name && a.location == b.location && a.kind == b.kind &&
         a.allow_http == b.allow_http;
}

Result<std::optional<GuideSource>> precheck_guide_source_save(Connection& connection, const GuideSource& source,
                                                              std::uint64_t expected_revision) {
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  auto stored = check_guide_source_save(connection, source, expected_revision);
  // Returning early leaves the transaction uncommitted, so it rolls back.
  if (!stored) return stored;
  std::optional<GuideSource> unchanged;
  // Stays empty both for a new source and for changed settings, and either way the caller goes on
  // to save_guide_source.
  if (*stored && same_guide_source_settings(**stored, source)) unchanged = std::move(**stored);
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  return unchanged;
}

Result<GuideSource> save_guide_source(Connection& connection, const GuideSource& source,
                                      std::uint64_t expected_revision) {
  // Checked before BEGIN IMMEDIATE so that a bad record never takes the writer lock.
  if (auto valid = validate_guide_source(source, expected_revision); !valid) return std::unexpected(valid.error());
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  auto stored = check_guide_source_save(connection, source, expected_revision);
  if (!stored) return std::unexpected(stored.error());
  // An unchanged source keeps its revision, and the guide revision is not raised either.
  if (*stored && same_guide_source_settings(**stored, source)) {
    if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
    return std::move(**stored);
  }
  GuideSource saved = source;
  // A new source saved with expected 0 is stored at 1, an edit expecting 4 at 5. The cast cannot
  // overflow because validation capped the expectation one below the signed maximum.
  saved.revision = static_cast<std::int64_t>(expected_revision + 1);
  saved.updated_ms = *stored ? (*stored)->updated_ms : std::nullopt;
  const Param updated = saved.updated_ms ? Param{*saved.updated_ms} : Param{nullptr};
  // The conflict clause updates the row in place. A REPLACE would delete it first, losing
  // published_revision, which is not listed here, and setting off the cascades that remove its
  // guide data.
  auto written = guide_db_result(database::execute_with_params(
      connection,
      "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET name=excluded.name,"
      "location=excluded.location,kind=excluded.kind,allow_http=excluded.allow_http,"
      "revision=excluded.revision,updated_ms=excluded.updated_ms",
      {Param{saved.id}, Param{saved.name}, Param{saved.location}, Param{saved.kind},
       Param{std::int64_t{saved.allow_http ? 1 : 0}}, Param{saved.revision}, updated}));
  if (!written) return std::unexpected(written.error());
  if (auto bumped = bump_guide_revision(connection); !bumped) return std::unexpected(bumped.error());
  if (auto done = commit(*transaction); !done) return std::unexpected(done.error());
  return saved;
}

Result<void> delete_guide_source(Connection& connection, std::string_view id, std::uint64_t expected_revision) {
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  // Also validates the id and reports a missing source. Under the writer lock the revision it
  // returns cannot change before the DELETE.
  auto stored = read_guide_source_revision(connection, id);
  if (!stored) return std::unexpected(stored.error());
  // The sign test matters because expected_revision is not validated here: a stored -1 casts to
  // the largest unsigned value, which a caller could pass.
  if (*stored < 0 || static_cast<std::uint64_t>(*stored) != expected_revision) return fail("guide-stale-revision");
  auto removed = guide_db_result(
      database::execute_with_params(connection, "DELETE FROM guide_source WHERE id=?1", {Param{id}}));
  if (!removed) return std::unexpected(removed.error());
  if (auto bumped = bump_guide_revision(connection); !bumped) return bumped;
  return commit(*transaction);
}

Result<void> propose_guide_source(Connection& connection, const GuideSource& proposal) {
  // Passing 0 requires the proposal to carry revision 0 and no update time.
  if (auto valid = validate_guide_source(proposal, 0); !valid) return valid;
  const auto url = discovery::parse_url(proposal.location);
  // Validation does not parse a "file" location, so parsing can still fail here. A file proposal
  // whose location does parse is refused by the next check instead.
  if (!url) return fail("guide-invalid-url");
  if (proposal.kind != "url" || proposal.allow_http || url->scheme != "https" || url->fragment) {
    return fail("guide-proposed-source-invalid");
  }
  // EXISTS yields one row holding 0 or 1, so a free id and location come back as 0 rather than as
  // a missing row.
  auto taken = guide_db_result(database::query_value<std::int64_t>(
      connection, "SELECT EXISTS(SELECT 1 FROM guide_source WHERE id=?1 OR location=?2)",
      {Param{proposal.id}, Param{proposal.location}}));
  if (!taken) return std::unexpected(taken.error());
  if (*taken != 0) return fail("guide-proposed-source-conflict");
  auto count = guide_db_result(database::query_value<std::int64_t>(connection, "SELECT count(*) FROM guide_source"));
  if (!count) return std::unexpected(count.error());
  if (*count >= kGuideSourceLimit) return fail("guide-source-limit");
  return {};
}

// Check and insert rely on the caller's transaction to keep the id, the location and the count
// from changing between them.
Result<void> insert_proposed_guide_source(Connection& connection, const GuideSource& proposal) {
  if (auto allowed = propose_guide_source(connection, proposal); !allowed) return allowed;
  // Kind, allow_http and revision are literals because the check has just required those same
  // values.
  auto inserted = guide_db_result(database::execute_with_params(
      connection,
      "INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms,published_revision) "
      "VALUES(?1,?2,?3,'url',0,0,NULL,NULL)",
      {Param{proposal.id}, Param{proposal.name}, Param{proposal.location}}));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace zorvex::guide
