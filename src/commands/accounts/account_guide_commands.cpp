/*
 * Carries a guide refresh and the guide reads as chains of awaited steps over one RequestScope,
 * where a failed Result ends the chain and becomes the answer. A refresh hands a RefreshStart from
 * a read-only storage job to the secret read, then an address, a temporary file and a parsed guide
 * to a writing storage job. The fetch time taken after the download sets both the programme window
 * and the stored time. The reads share one template that checks their form first and then runs a
 * callback on a read-only connection.
 */
#include "commands/accounts/account_guide_commands.h"

#include <chrono>
#include <unordered_set>

#include "accounts/account_catalog_answers.h"
#include "accounts/account_guide.h"
#include "accounts/account_guide_owner.h"
#include "accounts/account_guide_queries.h"
#include "accounts/account_guide_requests.h"
#include "accounts/account_m3u.h"
#include "accounts/account_http.h"
#include "accounts/account_records.h"
#include "accounts/account_vault_store.h"
#include "accounts/account_xmltv_reader.h"
#include "accounts/provider_sign_in.h"
#include "commands/accounts/account_frame.h"

namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using accounts::AccountGuideStatus;
using command_frame::RequestScope;
using database::Connection;
using database::InterruptCheck;

// What the read-only step before any network access hands on.
struct RefreshStart {
  // The secret is not in here yet: read_account_secret loads it from this check after the storage
  // job has ended.
  accounts::SignInCheck account;
  // The parser gets a pointer to this set, so the RefreshStart has to outlive the parse job.
  std::unordered_set<std::string> guide_ids;
};

// The deadline is an absolute time counted from this call, so the playlist fetch and the guide
// download each get their own allowance and a slow playlist takes nothing from the download.
accounts::AccountRequest provider_request(const RequestScope& scope, discovery::Url url, std::string origin,
                                          std::chrono::seconds time) {
  return {std::move(url), accounts::AccountClock::now() + time, std::move(origin), scope.shared_admission};
}

// The guide's address: the panel's xmltv.php, or the guide a playlist names in its header.
asio::awaitable<Result<discovery::Url>> guide_address(const RequestScope& scope, const accounts::SignedInAccount& account) {
  // A reference into the caller's account, which must stay alive across the awaits below.
  const std::string& origin = account.descriptor.server_origin;
  if (const auto* xtream = std::get_if<accounts::Xtream>(&account.secret)) {
    // The address is put together from the secret without a request, while the playlist branch has
    // to fetch the playlist first.
    co_return accounts::xtream_login_form(xtream->server_url.reveal(), "xmltv.php", xtream->username.reveal(),
                                          xtream->password.reveal(), std::nullopt, origin);
  }
  // std::get throws on another alternative, so a further kind of secret needs its own branch above
  // this line.
  const auto& playlist = std::get<accounts::Playlist>(account.secret);
  auto address = accounts::check_account_address(playlist.url.reveal(), origin);
  if (!address) co_return failure_of(address);
  std::uint64_t budget = accounts::kAccountGuidePlaylistLimit;
  auto body = co_await accounts::fetch_account_bytes(
      scope.app.runtime(),
      provider_request(scope, *address, origin, std::chrono::seconds(accounts::kAccountGuidePlaylistSeconds)), budget,
      accounts::kAccountGuidePlaylistLimit, catalog_settings(scope.app).network);
  if (!body) co_return failure_of(body);
  auto rest = accounts::playlist_header_rest(body->view());
  if (!rest) co_return failure_of(rest);
  auto named = accounts::find_playlist_guide_url(*rest, origin);
  if (!named) co_return failure_of(named);
  // Two levels of result: an error above means the header could not be used, an empty value here
  // means it names no guide, which has its own code.
  if (!*named) co_return fail("account-guide-not-offered");
  // The named address comes from the provider's file, so it passes the same check against the
  // origin as the playlist address did.
  co_return accounts::check_account_address((*named)->reveal(), origin);
}

// Gathers in one storage job what the refresh must know before it reads a secret or uses the
// network.
asio::awaitable<Result<RefreshStart>> refresh_start(const RequestScope& scope, const accounts::RefreshRequest& request,
                                                    std::int64_t expected, std::int64_t now_ms) {
  auto started = co_await vault_job<RefreshStart>(
      scope, {}, [&](Connection& c, std::uint64_t generation, const InterruptCheck& admit) -> Result<RefreshStart> {
        // A manual refresh skips this check. For an automatic one it comes first, so a guide that
        // is not due ends the job before the sign-in check.
        if (request.automatic) {
          if (auto due = accounts::check_account_guide_due(c, request.account_id, expected, now_ms); !due) {
            return failure_of(due);
          }
        }
        auto account = accounts::require_account_signed_in(c, request.account_id, expected, generation, admit);
        if (!account) return failure_of(account);
        auto ids = accounts::query_account_guide_coverage(c, request.account_id);
        if (!ids) return failure_of(ids);
        return RefreshStart{std::move(*account), std::move(*ids)};
      });
  if (!started) co_return failure_of(started);
  // The generation is dropped here, and the later write is not pinned to it; store_account_guide
  // is given the expected account revision instead.
  co_return std::move(started->value);
}

// Streams the guide into the temporary file; the fetch time once it is there.
asio::awaitable<Result<std::int64_t>> download_guide(const RequestScope& scope, const accounts::SignedInAccount& account,
                                                     discovery::Url url, accounts::AccountGuideTempFile& file) {
  // Chunks go straight to the file, so the guide is not collected in memory here. This limit
  // covers the download; the unpacked content has a limit of its own when the file is read.
  auto received = co_await accounts::account_catalog_acquire(
      scope.app.runtime(),
      provider_request(scope, std::move(url), account.descriptor.server_origin,
                       std::chrono::seconds(accounts::kAccountGuideDownloadSeconds)),
      [&file](std::string_view chunk) { return file.write(chunk); }, accounts::kAccountGuideDownloadLimit,
      catalog_settings(scope.app).network);
  if (!received) co_return failure_of(received);
  // The file is finished before the clock is read, so a fetch time exists only for a complete
  // file. A failing clock fails the refresh too, as clock_ms returns a Result.
  if (auto finished = file.finish(); !finished) co_return failure_of(finished);
  co_return clock_ms();
}

asio::awaitable<Result<AccountGuideStatus>> refresh_guide_work(const RequestScope& scope,
                                                              const accounts::RefreshRequest& request) {
  // Held in the coroutine's frame, so each return below releases it. It is taken before the
  // request is checked, so a second refresh answers busy even with a bad reference.
  auto permit = accounts::account_guide_owner().try_take();
  if (!permit) co_return failure_of(permit);
  // The reference check takes an InspectRequest, so the three fields that name the account and its
  // revision are copied into one.
  auto expected = accounts::check_account_reference(
      accounts::InspectRequest{request.schema_version, request.account_id, request.expected_revision});
  if (!expected) co_return fail("account-reference-invalid");
  // This time serves the due check; the stored fetch time is read again after the download.
  auto now = clock_ms();
  if (!now) co_return failure_of(now);
  auto directory = admitted_vault_directory(scope);
  if (!directory) co_return failure_of(directory);
  auto start = co_await refresh_start(scope, request, *expected, *now);
  if (!start) co_return failure_of(start);
  if (start->guide_ids.empty()) co_return fail("account-guide-no-ids");
  // The storage job may have taken a while, so the admission is asked again before the secret is
  // read.
  if (auto admitted = scope.interrupt(); !admitted) co_return failure_of(admitted);
  const accounts::ProtectBytes protection = vault_protection();
  const fs::path& dir = *directory;
  // The job borrows locals by reference, which is sound because the coroutine stays suspended
  // here, with its frame alive, until the job has ended.
  auto account = co_await blocking_job<accounts::SignedInAccount>(
      scope, "account-vault-worker-failed",
      [&dir, &start, &protection] { return accounts::read_account_secret(dir, start->account, protection); });
  if (!account) co_return failure_of(account);
  auto url = co_await guide_address(scope, *account);
  if (!url) co_return failure_of(url);

  auto paths = scope.app.paths();
  if (!paths || paths->app_local_data.empty()) co_return fail("account-guide-storage-unavailable");
  // Created after the address is known, so a refused address leaves no file behind. The object
  // outlasts the download and the parse job, which both use it by reference.
  auto file = accounts::AccountGuideTempFile::create(paths->app_local_data);
  if (!file) co_return failure_of(file);
  auto fetched = co_await download_guide(scope, *account, std::move(*url), *file);
  if (!fetched) co_return failure_of(fetched);
  const std::int64_t fetch_ms = *fetched;
  const accounts::GuideAdmission admit = scope.interrupt;
  auto guide = co_await blocking_job<accounts::AccountGuide>(
      scope, "account-guide-read-failed", [&]() -> Result<accounts::AccountGuide> {
        auto content = accounts::read_account_guide_file(file->path(), accounts::kAccountGuideContentMax);
        if (!content) return failure_of(content);
        // The window is laid around the fetch time, not the time the refresh began, so a long
        // download does not shift it into the past.
        auto parsed = accounts::parse_account_xmltv(
            **content, {&start->guide_ids, fetch_ms - accounts::kAccountGuideWindowBeforeMs,
                        fetch_ms + accounts::kAccountGuideWindowAfterMs, accounts::kAccountGuideProgramsMax, admit});
        // Once parsed, the guide in memory is all the store needs. Removing the file inside this
        // job keeps the disk work off the io thread.
        if (parsed) file->remove();
        return parsed;
      });
  if (!guide) co_return failure_of(guide);
  // The write is one job under the writer lock. It gets the expected revision again because the
  // account may have changed while the guide was downloading.
  auto stored = co_await vault_job<AccountGuideStatus>(
      scope, {.read_write = true, .writer_lock = true},
      [&](Connection& c, std::uint64_t, const InterruptCheck& check) {
        return accounts::store_account_guide(c, request.account_id, *expected, *guide, fetch_ms, request.automatic,
                                             check);
      });
  if (!stored) co_return failure_of(stored);
  co_return stored->value;
}

// Runs a guide read: the account reference and the command's checks of form before anything
// else, then the request id and `read` as one read-only storage job.
template <class T, class Check, class Read>
void run_guide_read(shell::App& app, shell::CommandCall& call, Check check, Read read) {
  auto args = record::read_arguments<VaultArguments<accounts::ReadRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Just the success of this check counts; the read gets its account id through the query that
  // `check` returns.
  auto account = accounts::resolve_guide_account_request(args->request);
  if (!account) return shell::reject(std::move(call.resolver), account.error());
  auto query = check(args->request);
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  using Query = std::decay_t<decltype(*query)>;
  // Copies of the work's closure share this one query. The coroutine reads `held` and `read` out
  // of the closure, which therefore has to outlive it.
  auto held = std::make_shared<Query>(std::move(*query));
  run_account_command(app, call, std::move(args->request_id),
                      [held, read](const RequestScope& scope) -> asio::awaitable<Result<T>> {
                        auto value = co_await vault_job<T>(
                            scope, {}, [&](Connection& c, std::uint64_t, const InterruptCheck&) { return read(c, *held); });
                        if (!value) co_return failure_of(value);
                        co_return std::move(value->value);
                      });
}

// The form check for reads that take nothing beyond the account reference; it cannot fail.
Result<std::string> account_only(const accounts::ReadRequest& request) { return request.account_id; }

// The revision a listed or programme reply carries: the summary's, 0 without a guide.
Result<std::int64_t> reply_revision(Connection& c, std::string_view account_id) {
  auto summary = accounts::read_account_guide_summary(c, account_id);
  if (!summary) return failure_of(summary);
  // An account without a guide is no error here, so the listed and programme reads can answer
  // revision 0 with empty lists.
  return *summary ? (*summary)->revision : 0;
}

}  // namespace

void refresh_iptv_account_guide(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::RefreshRequest>(app, call, refresh_guide_work);
}

void read_iptv_account_guide_status(shell::App& app, shell::CommandCall& call) {
  // The reply type is an optional, so an account without a guide succeeds with null.
  run_guide_read<std::optional<AccountGuideStatus>>(app, call, account_only,
                                                    [](Connection& c, const std::string& account_id) {
                                                      return accounts::read_account_guide_summary(c, account_id);
                                                    });
}

void read_iptv_account_guide_channels(shell::App& app, shell::CommandCall& call) {
  run_guide_read<std::vector<accounts::AccountGuideChannel>>(
      app, call, account_only,
      [](Connection& c, const std::string& account_id) { return accounts::query_account_guide_channels(c, account_id); });
}

void read_iptv_account_guide_listed(shell::App& app, shell::CommandCall& call) {
  run_guide_read<accounts::AccountGuideListed>(
      app, call, accounts::listed_query,
      [](Connection& c, const accounts::ListedSearchQuery& query) -> Result<accounts::AccountGuideListed> {
        // Read in the same job and on the same connection as the list it is sent with; a failure
        // here skips the search.
        auto revision = reply_revision(c, query.account_id);
        if (!revision) return failure_of(revision);
        auto listed = accounts::search_account_guide_listed(c, query);
        if (!listed) return failure_of(listed);
        return accounts::AccountGuideListed{*revision, std::move(listed->epg_ids), std::move(listed->channel_ids),
                                            std::move(listed->ppv_channel_ids), std::move(listed->first_starts_ms)};
      });
}

void read_iptv_account_guide_programs(shell::App& app, shell::CommandCall& call) {
  run_guide_read<accounts::AccountGuidePrograms>(
      app, call, accounts::program_page_query,
      [](Connection& c, const accounts::ProgramPageQuery& query) -> Result<accounts::AccountGuidePrograms> {
        auto revision = reply_revision(c, query.account_id);
        if (!revision) return failure_of(revision);
        auto programs = accounts::query_account_guide_programs(c, query);
        if (!programs) return failure_of(programs);
        // The revision travels with the page, so a caller can notice between two pages that the
        // guide was replaced.
        return accounts::AccountGuidePrograms{*revision, std::move(*programs)};
      });
}

}  // namespace zorvex::account_commands
