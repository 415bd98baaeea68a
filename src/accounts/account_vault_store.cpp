/*
 * Keeps the account rows in SQLite and guards each change with a revision, a storage generation
 * and an optional admission check. A save goes through prepare_account_save, then the secret file
 * is written outside this code, then upsert_vault_account checks that file and repeats the
 * revision decision inside a write transaction. A read pairs require_account_signed_in before the
 * secret is opened with verify_account_unchanged afterwards, so a change in between is noticed.
 * Saves and deletes hand back the secret reference they made obsolete, because the rows are
 * committed first and the file is removed later.
 */
#include "accounts/account_vault_store.h"

#include <filesystem>
#include <system_error>

#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;

// The versions row outlives its account: a delete removes the meta row and marks the version
// inactive, so the id stays taken. The meta row needs its versions row, and a reference row needs
// its meta row, which sets the order of the writes and deletes below. UNIQUE keeps two accounts
// from sharing one secret file.
constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS account_vault_versions_v1("
    "id TEXT PRIMARY KEY,revision INTEGER NOT NULL CHECK(revision>0),active INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS account_vault_meta_v1("
    "id TEXT PRIMARY KEY REFERENCES account_vault_versions_v1(id),name TEXT NOT NULL,kind TEXT NOT NULL,"
    "server_origin TEXT NOT NULL,allow_http INTEGER NOT NULL,revision INTEGER NOT NULL,"
    "secret_ref TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS account_vault_references_v1("
    "reference TEXT PRIMARY KEY,account_id TEXT NOT NULL REFERENCES account_vault_meta_v1(id),"
    "account_revision INTEGER NOT NULL,purpose TEXT NOT NULL);";

std::unexpected<Error> storage_failed() { return fail("account-storage-failed"); }

// An open BEGIN IMMEDIATE transaction, rolled back unless committed.
class WriteTransaction {
 public:
  static Result<WriteTransaction> begin(Connection& connection) {
    // IMMEDIATE takes the write lock at the start and not at the first write, so what is read
    // inside the transaction cannot be changed by another connection before the commit.
    if (!connection.execute_batch("BEGIN IMMEDIATE")) return storage_failed();
    return WriteTransaction(connection);
  }
  // Clears the source, so that only one object ends the transaction; begin's result is moved on
  // its way to the caller.
  WriteTransaction(WriteTransaction&& other) noexcept : connection_(other.connection_) { other.connection_ = nullptr; }
  WriteTransaction& operator=(WriteTransaction&&) = delete;
  ~WriteTransaction() {
    // Each early return of a caller ends here. The result is ignored because a destructor has
    // nobody to report it to.
    if (connection_) (void)connection_->execute_batch("ROLLBACK");
  }
  Result<void> commit() {
    // The connection is given up before the commit is tried, so the destructor sends no ROLLBACK
    // whatever the outcome. Call it once, as a second call would have no connection.
    Connection* connection = std::exchange(connection_, nullptr);
    if (!database::commit_and_finish(*connection)) return storage_failed();
    return {};
  }

 private:
  explicit WriteTransaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

Result<std::int64_t> count_accounts(Connection& connection) {
  auto count = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM account_vault_meta_v1");
  if (!count) return storage_failed();
  return *count;
}

Result<void> execute(Connection& connection, std::string_view sql, const std::vector<Param>& params) {
  if (!database::execute_with_params(connection, sql, params)) return storage_failed();
  return {};
}

// Bounding the expected revision also bounds the successor computed from it in plan_identity.
bool valid_expected_revision(std::int64_t revision) { return revision >= 1 && revision <= kMaxExpectedRevision; }

// The identity of a save: a new identifier, or the named account at its expected revision.
Result<void> plan_identity(Connection& connection, const Put& put, AccountSavePlan& plan) {
  // Id and expected revision come together or not at all: neither means a new account, both mean
  // an update, and one alone is refused below.
  if (!put.account_id && !put.expected_revision) {
    auto count = count_accounts(connection);
    if (!count) return std::unexpected(count.error());
    // An early answer that spares the rest of the preparation. Another save can commit before this
    // one, so decide_upsert counts again under the write lock.
    if (*count >= static_cast<std::int64_t>(kMaxAccounts)) return fail("account-limit");
    auto id = new_account_identifier();
    if (!id) return std::unexpected(id.error());
    plan.descriptor.id = std::move(*id);
    plan.descriptor.revision.value = 1;
    return {};
  }
  if (!put.account_id || !put.expected_revision || !is_lower_hex_32(*put.account_id) ||
      !valid_expected_revision(put.expected_revision->value)) {
    return fail("account-revision-invalid");
  }
  auto stored = read_vault_account(connection, *put.account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("account-removed");
  // The caller edited an older state than the stored one, so saving would overwrite a change it
  // has not seen.
  if ((*stored)->revision.value != put.expected_revision->value) return fail("account-revision-conflict");
  plan.is_update = true;
  plan.expected_revision = put.expected_revision->value;
  plan.descriptor.id = *put.account_id;
  // An update moves exactly one step: expected revision 3 is saved as 4, while the plan keeps the
  // 3 for the check at commit time.
  plan.descriptor.revision.value = put.expected_revision->value + 1;
  return {};
}

// The written secret file as the commit requires it: a regular file, not a link, of 1 to
// 16,384 bytes.
bool secret_file_ready(const std::filesystem::path& path) {
  std::error_code error;
  // Looks at the path itself first, because status and file_size below would follow a link to its
  // target.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, error)) || error) return false;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size >= 1 && size <= kSecretFileBytes;
}

// Whether the stored state lets the plan be written.
Result<void> decide_upsert(Connection& connection, const AccountSavePlan& plan,
                           const std::optional<AccountDescriptor>& meta) {
  auto versions = database::query_value<std::int64_t>(
      connection, "SELECT revision FROM account_vault_versions_v1 WHERE id=?1", {plan.descriptor.id});
  // No row is a normal answer, meaning this id has not been saved before; any other failure stops
  // the save.
  if (!versions && versions.error().kind != database::SqliteFailure::Kind::NoRow) return storage_failed();
  const std::optional<std::int64_t> version = versions ? std::optional(*versions) : std::nullopt;
  // A new account needs both rows absent. An id whose account was deleted still has a versions row
  // and falls through to the conflict below, so it is not brought back as new.
  if (!meta && !plan.is_update && !version) {
    auto count = count_accounts(connection);
    if (!count) return std::unexpected(count.error());
    if (*count >= static_cast<std::int64_t>(kMaxAccounts)) return fail("account-limit");
    return {};
  }
  // An update needs both rows, each at the revision the plan was made from. For a plan from 3 to 4
  // both must still say 3; if another save has already made them 4, the plan is a conflict.
  if (meta && plan.is_update && version && *version == plan.expected_revision &&
      meta->revision.value == plan.expected_revision) {
    return {};
  }
  return fail("account-revision-conflict");
}

Result<void> write_account_rows(Connection& connection, const AccountDescriptor& d) {
  // Written before the meta row, which refers to it. One statement covers both cases: a new id is
  // inserted, a known one gets its new revision.
  if (auto written = execute(connection,
                             "INSERT INTO account_vault_versions_v1(id,revision,active) VALUES(?1,?2,1) "
                             "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision,active=1",
                             {d.id, d.revision.value});
      !written) {
    return written;
  }
  // Replaces all columns but the id, the secret reference included, so the old reference must have
  // been read before this runs.
  if (auto written = execute(
          connection,
          "INSERT INTO account_vault_meta_v1(id,name,kind,server_origin,allow_http,revision,secret_ref) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(id) DO UPDATE SET name=excluded.name,kind=excluded.kind,"
          "server_origin=excluded.server_origin,allow_http=excluded.allow_http,revision=excluded.revision,"
          "secret_ref=excluded.secret_ref",
          {d.id, d.name, account_kind_name(d.kind), d.server_origin, std::int64_t{d.allow_http ? 1 : 0},
           d.revision.value, d.secret_ref});
      !written) {
    return written;
  }
  // References recorded for the account are dropped with each save; for a new account there are
  // none and the delete changes nothing.
  return execute(connection, "DELETE FROM account_vault_references_v1 WHERE account_id=?1", {d.id});
}

}  // namespace

Result<void> admitted(const AdmissionCheck& admit) {
  // An empty check admits; calling an empty std::function would throw.
  if (!admit) return {};
  return admit();
}

Result<void> create_vault_tables(Connection& connection) {
  if (!connection.execute_batch(kCreateTables)) return storage_failed();
  return {};
}

Result<AccountSavePlan> prepare_account_save(Connection& connection, const Put& put, std::uint64_t storage_generation,
                                             const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  auto name = check_account_metadata(put);
  if (!name) return std::unexpected(name.error());
  // Comes before plan_identity, which counts and reads rows and would fail on a new database
  // without the tables.
  if (auto created = create_vault_tables(connection); !created) return std::unexpected(created.error());
  AccountSavePlan plan;
  if (auto identity = plan_identity(connection, put, plan); !identity) return std::unexpected(identity.error());
  auto origin = check_account_fields(put);
  if (!origin) return std::unexpected(origin.error());
  auto secret = serialize_request_secret(put);
  if (!secret) return std::unexpected(secret.error());
  // Asked again after the database and serializing work, so a request refused in the meantime
  // yields no plan.
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  // Each save gets a fresh reference, updates included, so the new secret file is written beside
  // the old one and the old account stays readable until the commit.
  auto secret_ref = new_account_identifier();
  if (!secret_ref) return std::unexpected(secret_ref.error());
  plan.descriptor.name = std::move(*name);
  plan.descriptor.kind = put.kind;
  plan.descriptor.server_origin = std::move(*origin);
  plan.descriptor.allow_http = put.allow_http;
  plan.descriptor.secret_ref = std::move(*secret_ref);
  plan.secret_json = std::move(*secret);
  // Remembered so that upsert_vault_account can tell whether the storage changed since the plan
  // was made. The plan's `secret_path` is not set here, yet the upsert needs it to name the
  // written file.
  plan.storage_generation = storage_generation;
  return plan;
}

Result<UpsertOutcome> upsert_vault_account(Connection& connection, const AccountSavePlan& plan,
                                           std::uint64_t storage_generation, const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (plan.storage_generation != storage_generation) return fail("account-storage-changed");
  // Checked before the transaction opens, so a row is not committed for a file that was not
  // written, and the write lock is not held during the file checks.
  if (!secret_file_ready(plan.secret_path)) return fail("account-vault-unavailable");
  auto transaction = WriteTransaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Read again under the write lock, since the state seen by prepare_account_save may be out of
  // date. It also keeps the old secret reference that the upsert is about to overwrite.
  auto meta = read_vault_account(connection, plan.descriptor.id);
  if (!meta) return std::unexpected(meta.error());
  if (auto decided = decide_upsert(connection, plan, *meta); !decided) return std::unexpected(decided.error());
  if (auto written = write_account_rows(connection, plan.descriptor); !written) {
    return std::unexpected(written.error());
  }
  // The last point at which the save can still be stopped: returning here rolls back the rows
  // written above.
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  UpsertOutcome outcome{plan.descriptor, std::nullopt};
  // Reported only after the commit, when no row uses the old file any longer. A new account
  // replaces nothing and leaves this empty.
  if (*meta) outcome.replaced_secret_ref = (*meta)->secret_ref;
  return outcome;
}

Result<std::string> delete_vault_account(Connection& connection, const Remove& remove, const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (remove.schema_version != 1 || !is_lower_hex_32(remove.account_id) ||
      !valid_expected_revision(remove.expected_revision.value)) {
    return fail("account-reference-invalid");
  }
  // With the tables in place, deleting from a new database answers "account-removed" and not a
  // storage failure.
  if (auto created = create_vault_tables(connection); !created) return std::unexpected(created.error());
  auto transaction = WriteTransaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto stored = read_vault_account(connection, remove.account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("account-removed");
  if ((*stored)->revision.value != remove.expected_revision.value) return fail("account-revision-conflict");
  // The rows that refer to others go first: references, then meta. The versions row stays with a
  // raised revision and active 0, for example 3 becomes 4, so the deleted id cannot be saved as
  // new again.
  for (const std::string_view sql : {
           "DELETE FROM account_vault_references_v1 WHERE account_id=?1",
           "DELETE FROM account_vault_meta_v1 WHERE id=?1",
           "UPDATE account_vault_versions_v1 SET revision=revision+1,active=0 WHERE id=?1",
       }) {
    if (auto done = execute(connection, sql, {remove.account_id}); !done) return std::unexpected(done.error());
  }
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
  // The secret file still exists at this point; the answer tells the caller which one has lost its
  // row.
  return std::move((*stored)->secret_ref);
}

Result<std::optional<AccountDescriptor>> read_vault_account(Connection& connection, std::string_view account_id) {
  auto row = database::query_row<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t,
                                 std::string>(
      connection,
      "SELECT id,name,kind,server_origin,allow_http,revision,secret_ref FROM account_vault_meta_v1 WHERE id=?1",
      {account_id});
  if (!row) {
    // A missing account is an empty optional and not an error; each caller decides what that means
    // for it.
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return std::optional<AccountDescriptor>{};
    return storage_failed();
  }
  auto& [id, name, kind, server_origin, allow_http, revision, secret_ref] = *row;
  const auto stored_kind = account_kind_from_name(kind);
  // A kind that no longer maps to a known one, or a revision below 1, is treated as broken storage
  // and not as a missing account.
  if (!stored_kind || revision <= 0) return storage_failed();
  AccountDescriptor descriptor;
  descriptor.id = std::move(id);
  descriptor.name = std::move(name);
  descriptor.kind = *stored_kind;
  descriptor.server_origin = std::move(server_origin);
  descriptor.allow_http = allow_http != 0;
  descriptor.revision.value = revision;
  descriptor.secret_ref = std::move(secret_ref);
  return std::optional(std::move(descriptor));
}

Result<bool> vault_table_exists(Connection& connection) {
  // Asks SQLite's own schema table, so readers can handle a database without the vault and need
  // not create its tables.
  auto exists = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='account_vault_meta_v1')");
  if (!exists) return storage_failed();
  return *exists;
}

Result<std::vector<AccountDescriptor>> list_vault_accounts(Connection& connection) {
  auto exists = vault_table_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::vector<AccountDescriptor>{};
  // The id breaks ties between equal names, which keeps the order stable. The limit caps the rows
  // read, and a list above kMaxAccounts is refused and not cut short.
  auto ids = database::query_text_column(connection, "SELECT id FROM account_vault_meta_v1 ORDER BY name,id LIMIT 65");
  if (!ids) return storage_failed();
  if (ids->size() > kMaxAccounts) return fail("account-limit");
  // Spelled out as a std::function so that the shared listing routine receives a reader of exactly
  // this type.
  const std::function<Result<std::optional<AccountDescriptor>>(Connection&, std::string_view)> reader =
      read_vault_account;
  return read_listed_vault_accounts<AccountDescriptor>(connection, *ids, reader);
}

Result<SignInCheck> require_account_signed_in(Connection& connection, std::string_view account_id,
                                              std::int64_t expected_revision, std::uint64_t storage_generation,
                                              const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  if (!is_lower_hex_32(account_id)) return fail("account-reference-invalid");
  auto exists = vault_table_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  // Without the table no account was saved here, so the answer asks for a sign-in; an id missing
  // from an existing table is reported as removed instead.
  if (!*exists) return fail("account-sign-in-required");
  auto stored = read_vault_account(connection, account_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("account-removed");
  if ((*stored)->revision.value != expected_revision) return fail("account-revision-conflict");
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  // Pairs the row with the storage generation it was read in. Both travel through
  // read_account_secret to verify_account_unchanged, which compares them with the state at that
  // time.
  return SignInCheck{std::move(**stored), storage_generation};
}

Result<SignedInAccount> verify_account_unchanged(Connection& connection, SignedInAccount account,
                                                 std::uint64_t storage_generation, const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  // Compared before the query, because after a change of storage the rows of this connection say
  // nothing about the account that was read.
  if (account.storage_generation != storage_generation) return fail("account-storage-changed");
  auto stored = read_vault_account(connection, account.descriptor.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return fail("account-removed");
  const AccountDescriptor& row = **stored;
  const AccountDescriptor& seen = account.descriptor;
  // Name and kind need no comparison of their own: a save that changes them also raises the
  // revision. The stored reference must match too, so the secret in hand is the one the row names
  // now.
  if (row.revision != seen.revision || row.secret_ref != seen.secret_ref || row.allow_http != seen.allow_http ||
      row.server_origin != seen.server_origin) {
    return fail("account-revision-conflict");
  }
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  return account;
}

Result<bool> secret_ref_in_use(Connection& connection, std::string_view secret_ref) {
  // EXISTS answers with one row in every case, so an unused reference is false and not a missing
  // row. The query needs the vault table; callers that may run without it ask vault_table_exists
  // first.
  auto used = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM account_vault_meta_v1 WHERE secret_ref=?1)", {secret_ref});
  if (!used) return storage_failed();
  return *used;
}

}  // namespace zorvex::accounts
