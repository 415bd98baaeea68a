/*
 * Turns a saved account into its live channels by running address check, download and parse in
 * turn. `acquire_live_catalog` sets up one `Acquisition`, which the helpers share by reference,
 * and takes the playlist or the panel path by the kind of secret. Each parse runs as a job on the
 * blocking pool and holds what it needs by shared pointer or by value. The first error ends the
 * run with its own code, and a catalogue is returned only after a last look at cancellation and
 * deadline.
 */
#include "accounts/live_catalog.h"

#include <utility>
#include <variant>

#include "accounts/account_address_policy.h"
#include "accounts/account_m3u.h"
#include "accounts/provider_live.h"
#include "accounts/provider_sign_in.h"
#include "accounts/secret_fragments.h"
#include "shell/runtime_tasks.h"

namespace zorvex::accounts {
namespace {

namespace asio = boost::asio;

// One acquisition's shared state: one deadline and one budget for every download.
struct Acquisition {
  // A reference: the runtime has to outlive the acquisition.
  shell::Runtime& runtime;
  std::shared_ptr<const LiveCatalogAccount> account;
  std::shared_ptr<database::RequestAdmission> context;
  // A fixed point in time, not a span, so what one step uses up is gone for the next.
  AccountClock::time_point deadline;
  AccountNetwork network;
  // Null until `acquire_live_catalog` fills it in; the reader jobs dereference it, so that comes
  // before any of them.
  std::shared_ptr<const SecretFragments> fragments;
  std::uint64_t budget = kAcquisitionBudget;
};

asio::awaitable<Result<std::shared_ptr<ZeroisingBytes>>> download(Acquisition& acquisition, const discovery::Url& url,
                                                                  std::uint64_t limit) {
  AccountRequest request{url, acquisition.deadline, acquisition.account->server_origin, acquisition.context};
  auto fetched = co_await fetch_account_bytes(acquisition.runtime, std::move(request), acquisition.budget, limit,
                                              acquisition.network);
  if (!fetched) co_return std::unexpected(fetched.error());
  // The shared pointer lets a reader job wipe the body through a const capture, and a copied job
  // still refers to the one buffer. `limit` caps this reply alone, on top of the budget shared by
  // all.
  co_return std::make_shared<ZeroisingBytes>(std::move(*fetched));
}

// A reader job on the blocking pool; a job that ends abnormally is lost.
template <class T, class Job>
asio::awaitable<Result<T>> run_reader_job(shell::Runtime& runtime, Job& job) {
  // A parse error is an ordinary result and passes through. An exception is swallowed and ends in
  // the code below. The job is taken by reference and stays in the caller's frame, which is
  // suspended until this returns.
  try {
    co_return co_await shell::run_blocking(runtime, job);
  } catch (...) {
  }
  co_return fail("account-parser-failed");
}

asio::awaitable<Result<AcquiredLiveCatalog>> acquire_playlist(Acquisition& acquisition, const Playlist& playlist) {
  auto address = check_account_address(playlist.url.reveal(), acquisition.account->server_origin);
  if (!address) co_return std::unexpected(address.error());
  auto body = co_await download(acquisition, *address, kPlaylistReplyLimit);
  if (!body) co_return std::unexpected(body.error());
  // The job captures shared pointers and the deadline, so a pool thread does not touch the
  // acquisition itself.
  auto read = [bytes = std::move(*body), account = acquisition.account, fragments = acquisition.fragments,
               context = acquisition.context, deadline = acquisition.deadline] {
    auto parsed = parse_m3u_playlist(
        PlaylistInput{bytes->view(), account->account_id, account->server_origin, *fragments}, *context, deadline);
    // Only after the parse, which reads through a view of these bytes; done whether it succeeded
    // or not.
    bytes->wipe();
    return parsed;
  };
  auto parsed = co_await run_reader_job<PlaylistCatalog>(acquisition.runtime, read);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return AcquiredLiveCatalog{std::move(parsed->channels), std::move(parsed->guide_url), std::nullopt,
                                parsed->skipped};
}

Result<discovery::Url> panel_address(const Acquisition& acquisition, const Xtream& login, std::string_view endpoint,
                                     std::optional<std::string_view> action) {
  // Without an action the query has only the credentials; that form serves the sign-in and the
  // guide.
  return xtream_login_form(login.server_url.reveal(), endpoint, login.username.reveal(), login.password.reveal(),
                           action, acquisition.account->server_origin);
}

asio::awaitable<Result<XtreamSignIn>> sign_in(Acquisition& acquisition, const Xtream& login, std::int64_t now_ms) {
  auto address = panel_address(acquisition, login, "player_api.php", std::nullopt);
  if (!address) co_return std::unexpected(address.error());
  auto body = co_await download(acquisition, *address, kSignInReplyLimit);
  if (!body) co_return std::unexpected(body.error());
  // A sign-in reply may echo the credentials: the body is zeroed once read.
  auto read = [bytes = std::move(*body), now_ms] {
    auto parsed = parse_xtream_auth(bytes->view(), now_ms);
    bytes->wipe();
    return parsed;
  };
  co_return co_await run_reader_job<XtreamSignIn>(acquisition.runtime, read);
}

asio::awaitable<Result<AcquiredLiveCatalog>> acquire_panel(Acquisition& acquisition, const Xtream& login,
                                                           std::int64_t now_ms) {
  auto signed_in = co_await sign_in(acquisition, login, now_ms);
  if (!signed_in) co_return std::unexpected(signed_in.error());
  // The sign-in was parsed on the pool, so a cancel or the deadline may have come meanwhile; this
  // stops before the next request.
  if (auto going_on = check_account_progress(*acquisition.context, acquisition.deadline); !going_on) {
    co_return std::unexpected(going_on.error());
  }
  auto categories_address = panel_address(acquisition, login, "player_api.php", "get_live_categories");
  if (!categories_address) co_return std::unexpected(categories_address.error());
  auto categories = co_await download(acquisition, *categories_address, kCategoriesReplyLimit);
  if (!categories) co_return std::unexpected(categories.error());
  auto streams_address = panel_address(acquisition, login, "player_api.php", "get_live_streams");
  if (!streams_address) co_return std::unexpected(streams_address.error());
  auto streams = co_await download(acquisition, *streams_address, kStreamsReplyLimit);
  if (!streams) co_return std::unexpected(streams.error());
  // Built before the parse, so a refused guide address ends the run without parsing.
  auto guide = panel_address(acquisition, login, "xmltv.php", std::nullopt);
  if (!guide) co_return std::unexpected(guide.error());

  auto read = [categories = std::move(*categories), streams = std::move(*streams), account = acquisition.account,
               fragments = acquisition.fragments, context = acquisition.context, deadline = acquisition.deadline,
               formats = signed_in->output_formats]() -> Result<XtreamLiveCatalog> {
    // Categories go first because the streams are read against this table. The body is wiped
    // before the check, so it is cleared for a refused table as well.
    auto table = parse_xtream_categories(categories->view(), *fragments, *context, deadline);
    categories->wipe();
    if (!table) return std::unexpected(table.error());
    // Taken from the account the job holds, which keeps the credentials alive through the parse.
    const auto& panel = std::get<Xtream>(account->secret);
    const XtreamLiveContext live{account->account_id,
                                 account->server_origin,
                                 panel.server_url.reveal(),
                                 panel.username.reveal(),
                                 panel.password.reveal(),
                                 formats,
                                 *table,
                                 *fragments};
    auto parsed = parse_xtream_streams(live, streams->view(), *context, deadline);
    streams->wipe();
    return parsed;
  };
  auto parsed = co_await run_reader_job<XtreamLiveCatalog>(acquisition.runtime, read);
  if (!parsed) co_return std::unexpected(parsed.error());
  co_return AcquiredLiveCatalog{std::move(parsed->channels), SensitiveString(guide->href()), signed_in->max_connections,
                                parsed->skipped};
}

}  // namespace

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<AcquiredLiveCatalog>> acquire_live_catalog(shell::Runtime& runtime, std::int64_t now_ms,
                                                                  LiveCatalogAccount account,
                                                                  std::shared_ptr<database::RequestAdmission> context,
                                                                  LiveCatalogSettings settings) {
  // The time starts here, before the first guard, so splitting the secret and checking addresses
  // count too. The account is moved in and read from `acquisition` from now on.
  Acquisition acquisition{runtime,
                          std::make_shared<const LiveCatalogAccount>(std::move(account)),
                          std::move(context),
                          AccountClock::now() + settings.time,
                          std::move(settings.network),
                          nullptr};
  // A request already canceled ends here, before anything is sent.
  if (auto going_on = check_account_progress(*acquisition.context, acquisition.deadline); !going_on) {
    co_return std::unexpected(going_on.error());
  }
  acquisition.fragments = std::make_shared<const SecretFragments>(split_url_components(acquisition.account->secret));
  // Starts as a failure, not as an empty catalogue; both branches replace it.
  Result<AcquiredLiveCatalog> acquired = fail("account-parser-failed");
  if (const auto* playlist = std::get_if<Playlist>(&acquisition.account->secret)) {
    acquired = co_await acquire_playlist(acquisition, *playlist);
  } else {
    acquired = co_await acquire_panel(acquisition, std::get<Xtream>(acquisition.account->secret), now_ms);
  }
  // An error keeps its own code; the guard below is for successes, so a catalogue finished after
  // the deadline is dropped as `account-timeout`.
  if (!acquired) co_return acquired;
  if (auto going_on = check_account_progress(*acquisition.context, acquisition.deadline); !going_on) {
    co_return std::unexpected(going_on.error());
  }
  co_return acquired;
}
#pragma GCC diagnostic pop

}  // namespace zorvex::accounts
