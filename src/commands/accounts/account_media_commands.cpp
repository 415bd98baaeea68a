/*
 * Four command entry points share one path. run_checked_command reads the arguments, applies the
 * cheap check and hands a work coroutine to run_account_command, and the coroutine does its
 * storage access in vault jobs. The three reads need one job each and return its value unchanged.
 * The preferences write needs two, a snapshot and then a commit bound to the snapshot's
 * generation, and asks for playback to stop only after the commit has succeeded.
 */
#include "commands/accounts/account_media_commands.h"

#include "accounts/account_catalog_owner.h"
#include "accounts/account_channel_query.h"
#include "accounts/account_channel_request.h"
#include "accounts/account_operations.h"
#include "accounts/account_preferences.h"
#include "commands/accounts/account_frame.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
using command_frame::RequestScope;
using database::Connection;
using database::InterruptCheck;

// Carries an error from a result of one value type into a result of another. The argument must
// hold an error, since calling error() on a result that holds a value is undefined.
template <class T>
std::unexpected<Error> failure_of(const Result<T>& result) {
  return std::unexpected(result.error());
}

// One read-only storage step's value, or its code.
template <class T>
asio::awaitable<Result<T>> read_step(const RequestScope& scope, VaultStep<T> step) {
  // The empty options leave out everything the preferences write sets: read_write, writer_lock and
  // pinned. The generation that arrives with the value is dropped, because no later step has to be
  // bound to it.
  auto read = co_await vault_job<T>(scope, {}, std::move(step));
  if (!read) co_return failure_of(read);
  co_return std::move(read->value);
}

// Reads the arguments, refuses a request that fails `check` before its id is registered, then
// runs work(scope, request).
template <class Request, class Check, class Work>
void run_checked_command(shell::App& app, shell::CommandCall& call, Check check, Work work) {
  auto args = record::read_arguments<VaultArguments<Request>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The resolver is moved out only on the refusing paths, so `call` still holds it when
  // run_account_command takes over.
  if (auto checked = check(args->request); !checked) return shell::reject(std::move(call.resolver), checked.error());
  // The work coroutines take the request by reference, so it lives on the heap and the closure
  // below shares ownership. Copying the closure keeps the same address; the closure must outlive
  // the coroutine it starts.
  auto request = std::make_shared<Request>(std::move(args->request));
  run_account_command(app, call, std::move(args->request_id),
                      [request, work](const RequestScope& scope) { return work(scope, *request); });
}

asio::awaitable<Result<accounts::AccountMediaPage>> list_channels_work(const RequestScope& scope,
                                                                       const accounts::ListRequest& request) {
  co_return co_await read_step<accounts::AccountMediaPage>(
      scope, [&request](Connection& c, std::uint64_t, const InterruptCheck& admit) {
        return accounts::read_account_media_page(c, request, admit);
      });
}

asio::awaitable<Result<accounts::AccountChannelPage>> query_channels_work(const RequestScope& scope,
                                                                          const accounts::Query& query) {
  co_return co_await read_step<accounts::AccountChannelPage>(
      scope, [&query](Connection& c, std::uint64_t, const InterruptCheck& admit) {
        return accounts::run_account_channel_query(c, query, admit);
      });
}

asio::awaitable<Result<accounts::AccountCountries>> list_countries_work(const RequestScope& scope,
                                                                        const accounts::CountryRequest& request) {
  co_return co_await read_step<accounts::AccountCountries>(
      scope, [&request](Connection& c, std::uint64_t, const InterruptCheck&) {
        // This query takes no interrupt check, so the one the job offers is left unnamed.
        return accounts::query_account_countries(c, request);
      });
}

// Stops the removed channel's playback through the registered owner; success without one.
asio::awaitable<Result<void>> stop_channel_playback(shell::App& app, std::string account_id, std::string channel_id) {
  // A missing owner and an owner with no stop function both count as success, so an app without
  // playback never reports pending clean-up.
  const auto owner = app.try_state<accounts::AccountPlaybackStop>();
  if (!owner || !owner->stop_channel) co_return Result<void>{};
  co_return co_await owner->stop_channel(std::move(account_id), std::move(channel_id));
}

// Prepares from a read-only snapshot first, so the writer lock is requested only for the second,
// shorter exchange with storage.
asio::awaitable<Result<accounts::AccountPreferencesSaved>> write_preferences_work(
    const RequestScope& scope, const accounts::PreferencesRequest& request) {
  auto snapshot = co_await vault_job<accounts::PreferencesSnapshot>(
      scope, {}, [&request](Connection& c, std::uint64_t generation, const InterruptCheck& admit) {
        return accounts::read_account_preferences(c, request, generation, admit);
      });
  if (!snapshot) co_return failure_of(snapshot);
  // Last chance to give up before the write job is requested; nothing has been stored yet.
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  // Refers into `snapshot`, which stays in this coroutine's frame while the write job uses it.
  const accounts::PreferencesSnapshot& prepared = snapshot->value;
  auto saved = co_await vault_job<accounts::AccountPreferencesSaved>(
      scope, {.read_write = true, .writer_lock = true, .pinned = snapshot->generation},
      [&prepared](Connection& c, std::uint64_t generation, const InterruptCheck& admit) {
        return accounts::write_account_preferences(c, prepared, generation, admit);
      });
  if (!saved) co_return failure_of(saved);
  accounts::AccountPreferencesSaved reply = std::move(saved->value);
  // A repeated removal that changes nothing also names its channel here, so sending the command
  // again retries the stop.
  if (reply.removed_channel) {
    // Committed: a failed stop only leaves clean-up pending.
    auto stopped = co_await stop_channel_playback(scope.app, reply.account_id, *reply.removed_channel);
    reply.cleanup_pending = !stopped;
  }
  co_return reply;
}

// Fills the check slot for a request with nothing to refuse beyond what reading the arguments
// already refuses.
Result<void> no_early_check(const accounts::CountryRequest&) { return {}; }

}  // namespace

void list_iptv_account_channels(shell::App& app, shell::CommandCall& call) {
  run_checked_command<accounts::ListRequest>(app, call, accounts::check_list_request, list_channels_work);
}

void query_iptv_account_channels(shell::App& app, shell::CommandCall& call) {
  run_checked_command<accounts::Query>(app, call, accounts::validate_account_channel_query, query_channels_work);
}

void list_iptv_account_countries(shell::App& app, shell::CommandCall& call) {
  run_checked_command<accounts::CountryRequest>(app, call, no_early_check, list_countries_work);
}

void write_iptv_account_preferences(shell::App& app, shell::CommandCall& call) {
  run_checked_command<accounts::PreferencesRequest>(app, call, accounts::validate_preferences_request,
                                                    write_preferences_work);
}

}  // namespace zorvex::account_commands

#pragma GCC diagnostic pop
