/*
 * Runs the save, remove and list commands as coroutines that chain database jobs and file jobs
 * within one request scope. Save and remove first obtain an account change, whose directory the
 * later steps use. Their refusals come before the commit; after it, a failed playback stop or file
 * clean-up only sets the pending flag in a successful answer. The list reads the rows and checks
 * each account's secret file inside a single job. The entry points at the end hand these
 * coroutines to the account frame.
 */
#include "commands/accounts/account_vault_commands.h"

#include "accounts/account_media_pages.h"
#include "accounts/account_operations.h"
#include "accounts/account_records.h"
#include "accounts/account_vault_secrets.h"
#include "accounts/account_vault_store.h"
#include "commands/accounts/account_frame.h"
#include "common/command_arguments.h"
#include "shell/shell.h"

namespace zorvex::account_commands {

struct ListArguments {
  std::string request_id;
};

}  // namespace zorvex::account_commands

// An explicit specialization has to be declared from a namespace enclosing the template, so
// zorvex::account_commands is closed around it. It also has to come before
// read_arguments<ListArguments> is used below.
template <>
struct zorvex::record::RecordInfo<zorvex::account_commands::ListArguments> {
  using T = zorvex::account_commands::ListArguments;
  static constexpr std::string_view name = "ListArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &T::request_id));
};

namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
using accounts::AccountDescriptor;
using command_frame::RequestScope;
using database::Connection;
using database::Generational;
using database::InterruptCheck;
namespace fs = std::filesystem;

// For the points between jobs, where no InterruptCheck is handed in: a cancelled request stops
// here and does not start its next step.
Result<void> admitted(const RequestScope& scope) { return scope.interrupt(); }

// What a committed change reports: any clean-up failure or lost clean-up job, or a failed
// playback stop, leaves clean-up pending.
bool pending_after(const Result<void>& playback, bool cleanup_failed) { return !playback || cleanup_failed; }

// The clean-up after a committed change: the released secret file, then (for a removal) the
// media page files no page row references.
Result<bool> clean_up_released(Connection& connection, const fs::path& dir, const std::string& secret_ref,
                               bool media_pages) {
  // A failure here returns before the media sweep, so one error stands for both steps and the
  // caller reports clean-up as pending.
  if (auto removed = accounts::remove_unreferenced_secret(connection, dir, secret_ref); !removed) {
    return std::unexpected(removed.error());
  }
  if (media_pages) {
    if (auto swept = accounts::cleanup_media_pages(connection, dir); !swept) return std::unexpected(swept.error());
  }
  return true;
}

// The coroutine keeps references to scope and put, not copies, so both must outlive every
// suspension up to the answer.
asio::awaitable<Result<accounts::AccountSaveResult>> save_account_work(const RequestScope& scope,
                                                                      const accounts::Put& put) {
  auto change = begin_account_change(scope);
  if (!change) co_return std::unexpected(change.error());

  const fs::path& dir = change->directory;
  // Sweeping has to come before this save writes its own secret file. Until the commit no row
  // names that file, so a later sweep would take it for a leftover and delete it.
  auto swept = co_await vault_job<std::size_t>(
      scope, {.read_write = true, .writer_lock = true},
      [&dir](Connection& c, std::uint64_t, const InterruptCheck& admit) { return accounts::recover_vault_files(c, dir, admit); });
  if (!swept) co_return std::unexpected(swept.error());

  auto prepared = co_await vault_job<accounts::AccountSavePlan>(
      scope, {.read_write = true, .writer_lock = true},
      [&put](Connection& c, std::uint64_t generation, const InterruptCheck& admit) {
        return accounts::prepare_account_save(c, put, generation, admit);
      });
  if (!prepared) co_return std::unexpected(prepared.error());
  // A reference into prepared, not a copy: the secret_path set further down is what the commit job
  // sees through the same plan.
  accounts::AccountSavePlan& plan = prepared->value;
  if (auto ok = admitted(scope); !ok) co_return std::unexpected(ok.error());

  const accounts::ProtectBytes protection = vault_protection();
  // Sealing and file writing run as blocking jobs that ask for neither a connection nor the writer
  // lock.
  auto sealed = co_await blocking_job<std::vector<std::uint8_t>>(
      scope, "account-vault-unavailable", [&plan, &protection] { return accounts::protect_plan_secret(plan, protection); });
  if (!sealed) co_return std::unexpected(sealed.error());
  // The file is written before the row that names it. If a later step fails, the result is an
  // unreferenced file for the next save's sweep, not a row without its secret.
  auto written = co_await blocking_job<fs::path>(scope, "account-vault-worker-failed", [&dir, &plan, &sealed] {
    return accounts::write_vault_secret_file(dir, plan.descriptor.secret_ref, *sealed);
  });
  if (!written) co_return std::unexpected(written.error());
  plan.secret_path = std::move(*written);
  // The last check here before the commit job; a cancellation seen now leaves the rows untouched.
  if (auto ok = admitted(scope); !ok) co_return std::unexpected(ok.error());

  // Pinned to the storage generation the plan carries, so the plan is not applied under another
  // one.
  auto committed = co_await vault_job<accounts::UpsertOutcome>(
      scope, {.read_write = true, .writer_lock = true, .pinned = plan.storage_generation},
      [&plan](Connection& c, std::uint64_t generation, const InterruptCheck& admit) {
        return accounts::upsert_vault_account(c, plan, generation, admit);
      });
  if (!committed) co_return std::unexpected(committed.error());
  // Committed: what follows only decides whether clean-up is pending.
  const accounts::UpsertOutcome& outcome = committed->value;
  const Result<void> playback = co_await stop_account_playback(scope.app, outcome.descriptor.id);
  bool cleanup_failed = false;
  // Without a replaced secret there is no file to release, and only the playback result can leave
  // clean-up pending.
  if (outcome.replaced_secret_ref) {
    const std::string& replaced = *outcome.replaced_secret_ref;
    auto cleaned = co_await vault_job<bool>(
        scope, {.pinned = plan.storage_generation},
        [&dir, &replaced](Connection& c, std::uint64_t, const InterruptCheck&) {
          return clean_up_released(c, dir, replaced, false);
        });
    cleanup_failed = !cleaned;
  }
  // With a failed playback stop and a successful clean-up this gives schemaVersion 1, committed
  // true and cleanupPending true.
  co_return accounts::AccountSaveResult{1, true, outcome.descriptor, pending_after(playback, cleanup_failed)};
}

asio::awaitable<Result<accounts::AccountRemoveResult>> remove_account_work(const RequestScope& scope,
                                                                          const accounts::Remove& remove) {
  auto change = begin_account_change(scope);
  if (!change) co_return std::unexpected(change.error());
  const std::string account_id = remove.account_id;
  const fs::path& dir = change->directory;
  auto deleted = co_await vault_job<std::string>(
      scope, {.read_write = true, .writer_lock = true},
      [&remove](Connection& c, std::uint64_t, const InterruptCheck& admit) {
        return accounts::delete_vault_account(c, remove, admit);
      });
  if (!deleted) co_return std::unexpected(deleted.error());
  // Committed: the account's rows and, by their cascades, its stored media are gone.
  const Result<void> playback = co_await stop_account_playback(scope.app, account_id);
  // The deletion returns the secret reference because the row that held it is gone and could not
  // be asked afterwards.
  const std::string& secret_ref = deleted->value;
  // The clean-up runs even if playback could not be stopped, and its job ignores the interrupt
  // check it is given.
  auto cleaned = co_await vault_job<bool>(
      scope, {.read_write = true, .writer_lock = true, .pinned = deleted->generation},
      [&dir, &secret_ref](Connection& c, std::uint64_t, const InterruptCheck&) {
        return clean_up_released(c, dir, secret_ref, true);
      });
  co_return accounts::AccountRemoveResult{1, true, pending_after(playback, !cleaned)};
}

asio::awaitable<Result<std::vector<AccountDescriptor>>> list_accounts_work(const RequestScope& scope) {
  auto directory = admitted_vault_directory(scope);
  if (!directory) co_return std::unexpected(directory.error());
  const fs::path& dir = *directory;
  auto listed = co_await vault_job<std::vector<AccountDescriptor>>(
      scope, {}, [&dir](Connection& c, std::uint64_t, const InterruptCheck& admit) -> Result<std::vector<AccountDescriptor>> {
        if (auto ok = admit(); !ok) return std::unexpected(ok.error());
        auto accounts = accounts::list_vault_accounts(c);
        if (!accounts) return accounts;
        for (AccountDescriptor& account : *accounts) {
          // Each account costs a look at its secret file, so the check is repeated per account and
          // a cancelled list ends early with an error, not a partial array.
          if (auto ok = admit(); !ok) return std::unexpected(ok.error());
          accounts::mark_sign_in_required(account, dir);
        }
        if (auto ok = admit(); !ok) return std::unexpected(ok.error());
        return accounts;
      });
  if (!listed) co_return std::unexpected(listed.error());
  co_return std::move(listed->value);
}

}  // namespace

void save_iptv_account(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::Put>(app, call, save_account_work);
}

void remove_iptv_account(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::Remove>(app, call, remove_account_work);
}

void list_iptv_accounts(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ListArguments>(call.name, call.args.get());
  // Rejecting moves the resolver out of the call, so the function must return here.
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_account_command(app, call, std::move(args->request_id), list_accounts_work);
}

}  // namespace zorvex::account_commands
