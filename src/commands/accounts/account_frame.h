// The frame of the account commands (save, remove, list, and later inspect and refresh): the
// arguments read, the request id registered and admitted once (commands/frame/request_frame.h),
// the work as a task of its own on the io thread, awaited; each storage step of the work a job
// on the blocking pool that runs, in order: admit_request, the storage read lock, the pinned
// storage generation when the job has one ("scan-manifest-root-changed"), admit_request again,
// the stored failure code, then the step on its own connection (read-write ones after the backup
// gate and, for writers, inside the storage writer lock). A job that is lost answers its
// work's code.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts/account_operations.h"
#include "accounts/account_vault_secrets.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "common/error.h"
#include "database/storage_job_frame.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::account_commands {

// The arguments of an account command with a `request` record.
template <class Request>
struct VaultArguments {
  Request request;
  std::string request_id;
};

}  // namespace zorvex::account_commands

template <class Request>
struct zorvex::record::RecordInfo<zorvex::account_commands::VaultArguments<Request>> {
  using T = zorvex::account_commands::VaultArguments<Request>;
  static constexpr std::string_view name = "VaultArguments";
  static constexpr auto members = std::make_tuple(field("request", &T::request), field("requestId", &T::request_id));
};

namespace zorvex::account_commands {

// The answer of a lost storage job or work task.
inline constexpr std::string_view kWorkLost = "scan-manifest-worker-failed";

// Runs an account command's work (a coroutine over the RequestScope) with its request id.
template <class Work>
void run_account_command(shell::App& app, shell::CommandCall& call, std::string request_id, Work work) {
  command_frame::run_request(app, call,
                             {.admission = command_frame::Admission::Request,
                              .request_id = std::move(request_id),
                              .pool = command_frame::Pool::Io,
                              .worker_failed = std::string(kWorkLost)},
                             std::move(work));
}

// Reads `request` and `requestId`, then runs work(scope, request) as the command's work.
template <class Request, class Work>
void run_vault_command(shell::App& app, shell::CommandCall& call, Work work) {
  auto args = record::read_arguments<VaultArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto request = std::make_shared<Request>(std::move(args->request));
  run_account_command(app, call, std::move(args->request_id),
                      [request, work](const command_frame::RequestScope& scope) { return work(scope, *request); });
}

struct VaultJob {
  bool read_write = false;
  bool writer_lock = false;
  std::optional<std::uint64_t> pinned;  // the storage generation the job must still see
  std::string_view lost = kWorkLost;
};

// A storage step: the connection, the storage generation the job runs under, the admission.
template <class T>
using VaultStep = std::function<Result<T>(database::Connection&, std::uint64_t, const database::InterruptCheck&)>;

namespace detail {
Result<void> with_vault_connection(const database::ReadyStorage& ready, const VaultJob& job,
                                   const database::InterruptCheck& admit,
                                   const std::function<Result<void>(database::Connection&)>& run);
}  // namespace detail

// One storage step as a job on the blocking pool; its value comes back with the generation the
// job ran under.
template <class T>
boost::asio::awaitable<Result<database::Generational<T>>> vault_job(const command_frame::RequestScope& scope,
                                                                    VaultJob job, VaultStep<T> step) {
  auto run = [&scope, &job, &step]() -> Result<database::Generational<T>> {
    database::RequestAdmission& context = *scope.admission;
    const database::InterruptCheck admit = [&context] { return database::admit_request(context); };
    return database::run_storage_frame(
        *context.storage, database::work_context_checks(context, job.pinned),
        [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<database::Generational<T>> {
          std::optional<Result<T>> value;
          auto ran = detail::with_vault_connection(ready, job, admit, [&](database::Connection& connection) {
            value = step(connection, generation, admit);
            return Result<void>{};
          });
          if (!ran) return std::unexpected(ran.error());
          if (!*value) return std::unexpected(value->error());
          return database::Generational<T>{std::move(**value), generation};
        });
  };
  try {
    co_return co_await shell::run_blocking(scope.app.runtime(), run);
  } catch (...) {
    co_return fail(std::string(job.lost));
  }
}

// Any other blocking job of the work (protection, secret files); a lost one answers `lost`.
template <class T>
boost::asio::awaitable<Result<T>> blocking_job(const command_frame::RequestScope& scope, std::string_view lost,
                                               std::function<Result<T>()> job) {
  try {
    co_return co_await shell::run_blocking(scope.app.runtime(), job);
  } catch (...) {
    co_return fail(std::string(lost));
  }
}

// The first steps of every account work: the vault directory ("account-vault-path-unavailable"),
// then the admission.
Result<std::filesystem::path> admitted_vault_directory(const command_frame::RequestScope& scope);

// What a save, removal or refresh holds until it answers: the account gate's permit and the
// vault directory.
struct AccountChange {
  accounts::AccountOperationGate::Permit permit;
  std::filesystem::path directory;
};

// The first steps of a save, removal or refresh: the account gate, taken without waiting
// ("account-busy"), then admitted_vault_directory.
Result<AccountChange> begin_account_change(const command_frame::RequestScope& scope);

// The platform's data protection for the vault (the shared protection routine).
accounts::ProtectBytes vault_protection();

// The vault row read again in a storage job, unchanged since the secret was read
// (`verify_account_unchanged`), under the storage generation `pinned` when given.
boost::asio::awaitable<Result<accounts::SignedInAccount>> recheck_account(const command_frame::RequestScope& scope,
                                                                          const accounts::SignedInAccount& account,
                                                                          std::optional<std::uint64_t> pinned);

// Which storage generation the recheck after the secret read must still see: `pinned` as the
// sign-in check did, or the one the sign-in check ran under.
enum class RecheckPin : std::uint8_t { AsSignIn, SignInGeneration };

// An account at the expected revision with its secret: the sign-in check in a storage job (its
// codes), the admission, the secret read from its file on the blocking pool (its codes,
// "account-vault-worker-failed" when lost), then `recheck_account`.
boost::asio::awaitable<Result<accounts::SignedInAccount>> signed_in_account(
    const command_frame::RequestScope& scope, const std::filesystem::path& dir, const std::string& account_id,
    std::int64_t expected, std::optional<std::uint64_t> pinned, RecheckPin recheck = RecheckPin::AsSignIn);

// Stops the account's playback through the registered owner; success without one.
boost::asio::awaitable<Result<void>> stop_account_playback(shell::App& app, std::string account_id);

}  // namespace zorvex::account_commands
