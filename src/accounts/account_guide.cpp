/*
 * Keeps one programme guide per account in SQLite and decides when it may be replaced. A store
 * runs its checks, upserts the head row, deletes the old programmes, inserts the new ones and
 * commits, all in one transaction. Reads join the head to the active vault revision, so a guide
 * drops out of force when that revision changes, without a row being deleted. The due check builds
 * on the same two reads, and an automatic store repeats it inside its own transaction.
 */
#include "accounts/account_guide.h"

#include <limits>
#include <set>

#include "catalog/guide_update_policy.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;

constexpr std::string_view kStorageFailed = "account-guide-storage-failed";
// Used as a modulus, so it must not be zero. A smaller stride notices a cancellation sooner but
// calls the admission check more often.
constexpr std::size_t kProgramStride = 4096;  // programmes between two admission checks

// The foreign keys form a chain from replay to programme to head to vault row, and SQLite follows
// the cascades only on connections with foreign key enforcement on. Because of IF NOT EXISTS, a
// column changed here does not reach a database that already has the table.
constexpr std::string_view kGuideTables =
    "CREATE TABLE IF NOT EXISTS account_guide_v1("
    "account_id TEXT PRIMARY KEY REFERENCES account_vault_meta_v1(id) ON DELETE CASCADE,"
    "account_revision INTEGER NOT NULL,revision INTEGER NOT NULL CHECK(revision>0),"
    "fetched_ms INTEGER NOT NULL,programs INTEGER NOT NULL,channels INTEGER NOT NULL,skipped INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS account_guide_program_v1("
    "account_id TEXT NOT NULL REFERENCES account_guide_v1(account_id) ON DELETE CASCADE,"
    "epg_id TEXT NOT NULL,start_ms INTEGER NOT NULL,stop_ms INTEGER,ordinal INTEGER NOT NULL,"
    "title TEXT NOT NULL,description TEXT,categories TEXT NOT NULL,"
    "PRIMARY KEY(account_id,epg_id,start_ms,ordinal)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS account_guide_program_time_v1 ON account_guide_program_v1(account_id,start_ms);"
    "CREATE TABLE IF NOT EXISTS account_guide_replay_v1("
    "owner_id TEXT NOT NULL,listing_epg_id TEXT NOT NULL,listing_start_ms INTEGER NOT NULL,"
    "listing_ordinal INTEGER NOT NULL,original_air_date TEXT,previous_air_date TEXT,"
    "PRIMARY KEY(owner_id,listing_epg_id,listing_start_ms,listing_ordinal),"
    "FOREIGN KEY(owner_id,listing_epg_id,listing_start_ms,listing_ordinal) REFERENCES "
    "account_guide_program_v1(account_id,epg_id,start_ms,ordinal) ON DELETE CASCADE) WITHOUT ROWID;";

// A guide stored under account revision 4 yields no row once the vault row says 5, although its
// programmes are still on disk.
constexpr std::string_view kSummary =
    "SELECT g.revision,g.fetched_ms,g.programs,g.channels,g.skipped FROM account_guide_v1 g "
    "JOIN account_vault_meta_v1 m ON m.id=g.account_id AND m.revision=g.account_revision "
    "JOIN account_vault_versions_v1 v ON v.id=m.id AND v.revision=m.revision AND v.active=1 "
    "WHERE g.account_id=?1";

constexpr std::string_view kVaultRevision =
    "SELECT m.revision FROM account_vault_meta_v1 m JOIN account_vault_versions_v1 v ON v.id=m.id AND "
    "v.revision=m.revision AND v.active=1 WHERE m.id=?1";

// The conflict branch updates the head in place; a REPLACE would delete the row first and set off
// the cascade to its programmes.
constexpr std::string_view kUpsertHead =
    "INSERT INTO account_guide_v1(account_id,account_revision,revision,fetched_ms,programs,channels,skipped) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(account_id) DO UPDATE SET account_revision=?2,revision=?3,"
    "fetched_ms=?4,programs=?5,channels=?6,skipped=?7";

constexpr std::string_view kInsertProgram =
    "INSERT INTO account_guide_program_v1(account_id,epg_id,start_ms,stop_ms,ordinal,title,description,categories) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)";

// Names no columns, so the six values must follow the column order of the CREATE TABLE.
constexpr std::string_view kInsertReplay = "INSERT INTO account_guide_replay_v1 VALUES(?1,?2,?3,?4,?5,?6)";

std::unexpected<Error> storage_failed() { return fail(std::string(kStorageFailed)); }

// Drops the SQLite error kind, so a caller that must tell "no row" from a real failure has to look
// at the raw result instead of passing it through here.
template <class T>
Result<T> guide_storage(database::SqlResult<T> result) {
  if (!result) return storage_failed();
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// Absent text is bound as SQL NULL, which keeps it distinct from an empty string.
Param optional_text(const std::optional<std::string>& text) {
  return text ? Param(std::string_view(*text)) : Param(nullptr);
}

Param optional_int(const std::optional<std::int64_t>& value) { return value ? Param(*value) : Param(nullptr); }

// A programme without a stop time does not count, even if it starts later. With now_ms at 1000, a
// stop at 1000 is not enough and one at 1001 is.
bool reaches_future(const AccountGuide& guide, std::int64_t now_ms) {
  for (const auto& program : guide.programs) {
    if (program.stop_ms && *program.stop_ms > now_ms) return true;
  }
  return false;
}

// Counts distinct epg_ids whatever the order of the programmes: "a", "a", "b" gives 2. The set
// holds views into the guide's own strings, so no id is copied.
std::int64_t count_channels(const AccountGuide& guide) {
  std::set<std::string_view> ids;
  for (const auto& program : guide.programs) ids.insert(program.epg_id);
  return static_cast<std::int64_t>(ids.size());
}

// Reads the head directly rather than through kSummary, so numbering goes on from a guide that is
// no longer in force: 7 is followed by 8 even after the vault revision changed. The first guide
// gets 1, which satisfies the CHECK on the column.
Result<std::int64_t> next_guide_revision(Connection& connection, std::string_view account_id) {
  auto stored = database::query_value<std::optional<std::int64_t>>(
      connection, "SELECT revision FROM account_guide_v1 WHERE account_id=?1", {Param(account_id)});
  if (!stored && stored.error().kind == database::SqliteFailure::Kind::NoRow) return 1;
  if (!stored || !*stored) return storage_failed();
  // Tested before the addition because signed overflow is undefined.
  if (**stored == std::numeric_limits<std::int64_t>::max()) return storage_failed();
  return **stored + 1;
}

// An account without an active vault version is refused with the same code as one at a different
// revision.
Result<void> require_vault_revision(Connection& connection, std::string_view account_id, std::int64_t expected) {
  auto revision = read_account_vault_revision(connection, account_id);
  if (!revision) return std::unexpected(revision.error());
  if (!*revision || **revision != expected) return fail("account-revision-conflict");
  return {};
}

// Prepares both statements once and reruns them for each programme. The account's old rows must be
// gone and its head row present, or the primary key and the foreign key refuse the inserts.
Result<void> insert_programs(Connection& connection, std::string_view account_id, const AccountGuide& guide,
                             const GuideAdmission& admit) {
  auto program_insert = guide_storage(connection.prepare(kInsertProgram));
  if (!program_insert) return std::unexpected(program_insert.error());
  auto replay_insert = guide_storage(connection.prepare(kInsertReplay));
  if (!replay_insert) return std::unexpected(replay_insert.error());
  for (std::size_t index = 0; index < guide.programs.size(); ++index) {
    // Index 0 counts too, so 10,000 programmes are checked at 0, 4096 and 8192. An empty guide
    // gets no check here and depends on the one before the commit.
    if (index % kProgramStride == 0) {
      if (auto admitted = admit(); !admitted) return admitted;
    }
    const AccountGuideProgram& p = guide.programs[index];
    const std::string categories = write_account_guide_categories(p.categories);
    auto stored = guide_storage(database::run_prepared(
        *program_insert, {Param(account_id), Param(std::string_view(p.epg_id)), Param(p.start_ms),
                          optional_int(p.stop_ms), Param(p.ordinal), Param(std::string_view(p.title)),
                          optional_text(p.description), Param(std::string_view(categories))}));
    if (!stored) return stored;
    // The replay row follows its programme because its foreign key points there. A replay with
    // neither date still gets a row, with two NULLs, and that row alone marks the rerun.
    if (!p.replay) continue;
    auto replay = guide_storage(database::run_prepared(
        *replay_insert, {Param(account_id), Param(std::string_view(p.epg_id)), Param(p.start_ms), Param(p.ordinal),
                         optional_text(p.replay->original_air_date), optional_text(p.replay->previous_air_date)}));
    if (!replay) return replay;
  }
  return {};
}

}  // namespace

Result<void> ensure_account_guide_tables(Connection& connection) {
  return guide_storage(connection.execute_batch(kGuideTables));
}

Result<std::optional<AccountGuideStatus>> read_account_guide_summary(Connection& connection,
                                                                     std::string_view account_id) {
  // Without this probe, kSummary would fail on a missing table and report a storage failure
  // instead of no guide. The creation batch makes the programme table after the head table, so
  // finding it implies the head.
  auto tables = guide_storage(database::query_value<std::int64_t>(
      connection, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='account_guide_program_v1'"));
  if (!tables) return std::unexpected(tables.error());
  if (*tables < 1) return std::nullopt;
  auto row = database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>(
      connection, kSummary, {Param(account_id)});
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!row) return storage_failed();
  // The order here must match both the select list of kSummary and the fields of
  // AccountGuideStatus; all five are integers, so the compiler would not notice a swap.
  const auto& [revision, fetched_ms, programs, channels, skipped] = *row;
  return AccountGuideStatus{revision, fetched_ms, programs, channels, skipped};
}

Result<std::optional<std::int64_t>> read_account_vault_revision(Connection& connection, std::string_view account_id) {
  auto revision = database::query_value<std::int64_t>(connection, kVaultRevision, {Param(account_id)});
  if (!revision && revision.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!revision) return storage_failed();
  return *revision;
}

// Opens no transaction of its own, so its separate reads are sure to agree with each other only
// when the caller has one open.
Result<void> check_account_guide_due(Connection& connection, std::string_view account_id,
                                     std::int64_t expected_account_revision, std::int64_t now_ms) {
  if (auto on = catalog::require_automatic_guide_updates(connection); !on) return on;
  if (auto current = require_vault_revision(connection, account_id, expected_account_revision); !current) {
    return current;
  }
  auto summary = read_account_guide_summary(connection, account_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return fail("account-guide-not-cached");
  // Subtracting on the limit side keeps this test from overflowing and makes the addition below
  // well defined.
  if ((*summary)->fetched_ms > std::numeric_limits<std::int64_t>::max() - kAccountGuideDueMs) {
    return fail("account-clock-unavailable");
  }
  // A fetch at 1,000,000 is refused up to 11,799,999 and allowed from 11,800,000. A clock that
  // reads earlier than the fetch is refused too.
  if (now_ms < (*summary)->fetched_ms + kAccountGuideDueMs) return fail("account-guide-not-due");
  return {};
}

Result<AccountGuideStatus> store_account_guide(Connection& connection, std::string_view account_id,
                                               std::int64_t expected_account_revision, const AccountGuide& guide,
                                               std::int64_t now_ms, bool automatic, const GuideAdmission& admit) {
  // Runs ahead of the transaction, so the tables stay even when the store is refused further down.
  if (auto tables = ensure_account_guide_tables(connection); !tables) return std::unexpected(tables.error());
  // A deferred transaction takes the write lock only at its first write, after the checks have
  // read; another connection writing in between could make that step fail as busy, hence the
  // writer lock asked of the caller.
  auto transaction = guide_storage(database::Transaction::begin(connection, "BEGIN DEFERRED"));
  if (!transaction) return std::unexpected(transaction.error());
  if (automatic) {
    if (auto due = check_account_guide_due(connection, account_id, expected_account_revision, now_ms); !due) {
      return std::unexpected(due.error());
    }
    // Keeps a fetched guide that is already over from replacing the stored one. A store that is
    // not automatic skips this and accepts even an empty guide.
    if (!reaches_future(guide, now_ms)) return fail("account-guide-no-future-schedule");
  }
  if (auto current = require_vault_revision(connection, account_id, expected_account_revision); !current) {
    return std::unexpected(current.error());
  }
  auto revision = next_guide_revision(connection, account_id);
  if (!revision) return std::unexpected(revision.error());
  const AccountGuideStatus status{*revision, now_ms, static_cast<std::int64_t>(guide.programs.size()),
                                  count_channels(guide), static_cast<std::int64_t>(guide.skipped)};
  // The head goes in before the programmes because they reference it, and on a first store there
  // is none yet.
  auto head = guide_storage(database::execute_with_params(
      connection, kUpsertHead,
      {Param(account_id), Param(expected_account_revision), Param(status.revision), Param(status.fetched_ms),
       Param(status.programs), Param(status.channels), Param(status.skipped)}));
  if (!head) return std::unexpected(head.error());
  // The new guide replaces the old one whole, with no merging. Programmes present in both would
  // otherwise clash on the primary key; the replay rows go by cascade.
  auto cleared = guide_storage(database::execute_with_params(
      connection, "DELETE FROM account_guide_program_v1 WHERE account_id=?1", {Param(account_id)}));
  if (!cleared) return std::unexpected(cleared.error());
  if (auto inserted = insert_programs(connection, account_id, guide, admit); !inserted) {
    return std::unexpected(inserted.error());
  }
  // Catches a cancellation that arrived after the last stride check.
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  if (automatic) {
    if (auto on = catalog::require_automatic_guide_updates(connection); !on) return std::unexpected(on.error());
  }
  if (auto committed = guide_storage(transaction->commit()); !committed) return std::unexpected(committed.error());
  return status;
}

std::string write_account_guide_categories(const std::vector<catalog::GuideCategory>& categories) {
  return record::write_text(categories);
}

// A parse failure is swallowed, so the caller cannot tell damaged text from a programme stored
// without categories.
std::vector<catalog::GuideCategory> read_account_guide_categories(std::string_view text) {
  auto read = record::read_text<std::vector<catalog::GuideCategory>>(text);
  return read ? std::move(*read) : std::vector<catalog::GuideCategory>{};
}

}  // namespace zorvex::accounts
