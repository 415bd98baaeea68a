// The favourites commands that start network work: `favorites_receive` (open a receiving
// session, answer its peer record), `favorites_send` (check the arguments, start the sender) and
// `favorites_discover` (browse three seconds for receivers). The sessions' tasks run on a strand
// of the io threads and report only through `favorites_status`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "commands/frame/native_state.h"
#include "commands/sharing/sharing_commands.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "sharing/favorites/favorites_exchange.h"
#include "sharing/favorites/favorites_mdns.h"
#include "sharing/favorites/favorites_owner.h"
#include "shell/app_context.h"
#include "shell/runtime.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::sharing_commands {
namespace favorites = sharing::favorites;
namespace asio = boost::asio;

namespace {

// Also sets how long favorites_discover takes to answer, since its reply waits for the browse to
// end.
constexpr auto kDiscoverWindow = std::chrono::seconds(3);

// Missing state counts as closing, so the commands refuse work when the application's state is
// absent.
bool closing(shell::App& app) {
  const auto state = app.try_state<command_frame::NativeState>();
  return !state || state->closing->load();
}

// "main" and not closing, in the order the commands check: the window's code first.
std::optional<std::string_view> refusal(shell::App& app, const shell::CommandCall& call) {
  // The label is tested first, so another window gets the network code even while the application
  // closes.
  if (call.label != "main") return "favorites-network-unavailable";
  if (closing(app)) return "application-closing";
  return std::nullopt;
}

}  // namespace

// Claims a session, then opens the receiver on a strand and replies from there. Once the claim has
// succeeded, each refusal must go through release, or the session would stay claimed.
void favorites_receive(shell::App& app, shell::CommandCall& call) {
  if (call.label != "main") return std::move(call.resolver).reject("favorites-network-unavailable");
  if (closing(app)) return std::move(call.resolver).reject("application-closing");
  // Arguments are read only after the window and closing checks, so a call from another window is
  // refused without a look at its arguments.
  const record::CommandArguments args(call.name, call.args.get());
  const auto id = args.required<std::string>("id");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  const auto owner = app.try_state<favorites::Owner>();
  if (!owner) return std::move(call.resolver).reject("favorites-network-unavailable");
  auto session = favorites::claim_favorites_session(*owner, *id);
  // Nothing was claimed on this path, so there is nothing to release.
  if (!session) return std::move(call.resolver).reject(session.error().code);
  // The opening coroutine and the receiver it starts both run on this strand, so they never touch
  // the session at the same time.
  auto strand = asio::make_strand(app.runtime().io_executor());
  // The lambda captures nothing on purpose: the closure is gone when the command returns, while
  // parameters are kept in the coroutine frame. App is passed by reference and must outlive the
  // coroutine.
  auto start = [](shell::App& on, shell::CommandCall held, std::shared_ptr<favorites::Owner> slot,
                  std::shared_ptr<favorites::FavoritesSession> claimed,
                  asio::any_io_executor executor) -> asio::awaitable<void> {
    // Gives the session back before rejecting, so a caller that retries on the error does not meet
    // its own old claim.
    const auto release = [&](std::string_view code) {
      favorites::release_favorites_session(*slot, claimed);
      std::move(held.resolver).reject(std::string(code));
    };
    // Checked again because closing may have begun between the command and this coroutine's turn
    // on the strand.
    if (const auto refused = refusal(on, held)) co_return release(*refused);
    auto setup = favorites::open_favorites_receiver(executor, claimed);
    // The session stopped meanwhile: whatever the start found, the command says so.
    if (claimed->canceled.load()) co_return release("favorites-disconnected");
    // Comes after the cancel test, so an open that failed because the session was stopped reports
    // the disconnect and not its own error.
    if (!setup) co_return release(setup.error().code);
    // Opening takes time too; without this check a receiver could be started for an application
    // that began to close meanwhile.
    if (const auto refused = refusal(on, held)) co_return release(*refused);
    const favorites::FavoritesPeer peer{setup->display_name,
                                        setup->bound.address().to_string() + ":" + std::to_string(setup->bound.port())};
    asio::co_spawn(executor, favorites::run_favorites_receiver(std::move(*setup), favorites::ExchangeLimits{}),
                   [](std::exception_ptr failure) {
                     // The pointer is null after a normal end. An exception can only be logged,
                     // since the command's reply does not wait for the receiver.
                     if (failure) shell::log_task_failure("favorites-receiver", failure);
                   });
    std::move(held.resolver).resolve_json(record::write_text(peer));
  };
  // The call is moved into the coroutine frame, so nothing after this statement may use it or its
  // resolver.
  asio::co_spawn(strand, start(app, std::move(call), owner, std::move(*session), strand),
                 [](std::exception_ptr failure) {
                   if (failure) shell::log_task_failure("favorites_receive", failure);
                 });
}

void favorites_send(shell::App& app, shell::CommandCall& call) {
  if (call.label != "main") return std::move(call.resolver).reject("favorites-network-unavailable");
  if (closing(app)) return std::move(call.resolver).reject("application-closing");
  const record::CommandArguments args(call.name, call.args.get());
  const auto id = args.required<std::string>("id");
  if (!id) return shell::reject(std::move(call.resolver), id.error());
  const auto address = args.required<std::string>("address");
  if (!address) return shell::reject(std::move(call.resolver), address.error());
  auto payload = args.required<std::string>("payload");
  if (!payload) return shell::reject(std::move(call.resolver), payload.error());
  // The size is counted in bytes, not characters. An empty payload is refused with the same code
  // as one over the limit.
  if (payload->empty() || payload->size() > favorites::kMaxFavoritesList) {
    return std::move(call.resolver).reject("favorites-list-too-large");
  }
  // Parsed before the claim, so a bad address leaves no session behind.
  const auto receiver = favorites::parse_favorites_address(*address);
  if (!receiver) return std::move(call.resolver).reject(receiver.error().code);
  const auto owner = app.try_state<favorites::Owner>();
  if (!owner) return std::move(call.resolver).reject("favorites-network-unavailable");
  auto session = favorites::claim_favorites_session(*owner, *id);
  if (!session) return std::move(call.resolver).reject(session.error().code);
  // Closing may have begun since the first check. The session is claimed by now, so this refusal
  // has to release it before rejecting.
  if (const auto refused = refusal(app, call)) {
    favorites::release_favorites_session(*owner, *session);
    return std::move(call.resolver).reject(std::string(*refused));
  }
  // The session and payload move into the sender, which carries on after the command has answered.
  asio::co_spawn(asio::make_strand(app.runtime().io_executor()),
                 favorites::run_favorites_sender(std::move(*session), *receiver, std::move(*payload),
                                                 favorites::ExchangeLimits{}),
                 [](std::exception_ptr failure) {
                   if (failure) shell::log_task_failure("favorites-sender", failure);
                 });
  // Confirms only that the sender was started; it says nothing about whether the receiver was
  // reached.
  std::move(call.resolver).resolve_json("null");
}

// Claims no session, so its failure paths have nothing to release. The window and closing checks
// run once, before the browse begins.
void favorites_discover(shell::App& app, shell::CommandCall& call) {
  if (const auto refused = refusal(app, call)) return std::move(call.resolver).reject(std::string(*refused));
  // Captures nothing, as in favorites_receive: the resolver is a parameter and so survives in the
  // frame while the browse is suspended.
  auto task = [](shell::Resolver resolver) -> asio::awaitable<void> {
    auto peers = co_await favorites::browse_favorites_peers(kDiscoverWindow);
    // A failed browse rejects with its own code; otherwise the result is written as it came,
    // without filtering.
    if (!peers) co_return std::move(resolver).reject(peers.error().code);
    std::move(resolver).resolve_json(record::write_text(*peers));
  };
  asio::co_spawn(asio::make_strand(app.runtime().io_executor()), task(std::move(call.resolver)),
                 [](std::exception_ptr failure) {
                   if (failure) shell::log_task_failure("favorites_discover", failure);
                 });
}

}  // namespace zorvex::sharing_commands
