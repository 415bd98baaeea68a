/*
 * Answers three on-demand requests about a provider account: a category list or one category's
 * titles, a title's details, and a series' episodes. Each command hands a request type and a work
 * coroutine to run_vault_command; the work builds the provider query, and fetch_vod_reply checks
 * the request, loads the account and fetches the body. The body is then parsed, either on the work
 * task or through parse_on_pool, and wiped. A last check of the request's scope comes before the
 * answer is built, so errors leave as codes and a parsed result can still be dropped. The works
 * share no mutable state; what they pass along lives in a VodReply in their own frame.
 */
#include "commands/accounts/account_vod_commands.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "accounts/secret_fragments.h"
#include "commands/accounts/account_frame.h"

namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
using accounts::VodQuery;
using accounts::VodSection;
using command_frame::RequestScope;

// One provider reply with what reading it needs; the body and the fragments are zeroed when
// the last holder lets go of them (the parse job wipes them as soon as it is done).
struct VodReply {
  // Supplies the id and revision of the answers, so they name the account as it was loaded.
  accounts::VodAccountAccess access;
  // Held by pointer, as is the body, so that parse_on_pool can wipe both through a const VodReply.
  std::shared_ptr<accounts::SecretFragments> fragments;
  std::shared_ptr<accounts::ZeroisingBytes> body;
};

// The shared start of every on-demand work: the reference, the caller's id check, the
// account, its fragments, and the provider's reply to `query` within `time` from now.
asio::awaitable<Result<VodReply>> fetch_vod_reply(const RequestScope& scope, std::uint8_t schema_version,
                                                  const std::string& account_id, const std::string& expected_revision,
                                                  bool ids_valid,
                                                  std::chrono::milliseconds accounts::VodRequestSettings::*time,
                                                  VodQuery query) {
  // The checks run from cheap to costly, and their order decides the code: a request with both a
  // bad revision and a bad category id answers the reference's code, and neither touches the
  // vault.
  auto revision = accounts::parse_account_reference(schema_version, account_id, expected_revision);
  if (!revision) co_return std::unexpected(revision.error());
  if (!ids_valid) co_return fail("account-vod-reference-invalid");
  auto access = co_await run_vod_request(scope, account_id, *revision);
  if (!access) co_return std::unexpected(access.error());
  // Split off while `access` is still whole; the co_return below moves it away.
  auto fragments = std::make_shared<accounts::SecretFragments>(accounts::split_url_components(access->secret));
  accounts::VodRequestSettings settings = vod_request_settings(scope.app);
  // The clock starts after the account is loaded, so vault work does not eat into the provider's
  // time: with a list time of 30 s, a load of 2 s still leaves the request its full 30 s. `time`
  // is a pointer to member, by which the caller picks the list or the details limit.
  const auto deadline = accounts::AccountClock::now() + settings.*time;
  auto body = co_await accounts::player_api_url(scope.app.runtime(), *access, deadline, scope.shared_admission,
                                                query, std::move(settings.network));
  if (!body) co_return std::unexpected(body.error());
  co_return VodReply{std::move(*access), std::move(fragments),
                     std::make_shared<accounts::ZeroisingBytes>(std::move(*body))};
}

// One signature for the pool's parsers; whatever else a parser needs, such as the section, is
// captured by its lambda.
template <class T>
using VodParse = std::function<Result<T>(std::string_view body, const accounts::SecretFragments& fragments)>;

// `parse` over the reply on the blocking pool, which wipes the body and the fragments when it is
// done; a lost job is "account-parser-failed". Not a coroutine itself: `reply` lives in the
// awaiting work's frame.
template <class T>
asio::awaitable<Result<T>> parse_on_pool(const RequestScope& scope, const VodReply& reply, VodParse<T> parse) {
  // The result must own its data, because the body it was read from is wiped before the job
  // returns. The wipes also run when the parser returns an error.
  std::function<Result<T>()> job = [&reply, parse = std::move(parse)]() -> Result<T> {
    auto parsed = parse(reply.body->view(), *reply.fragments);
    reply.body->wipe();
    reply.fragments->clear();
    return parsed;
  };
  return blocking_job<T>(scope, "account-parser-failed", std::move(job));
}

// The final admission: a refusal replaces what was parsed.
Result<void> final_admission(const RequestScope& scope) { return scope.interrupt(); }

// Without a category the query asks for the section's categories, with one for its titles: series
// and "2" give action=get_series and category_id=2.
VodQuery list_query(const accounts::VodListRequest& request) {
  const bool series = request.section == VodSection::Series;
  if (!request.category_id) return {{"action", series ? "get_series_categories" : "get_vod_categories"}};
  return {{"action", series ? "get_series" : "get_vod_streams"}, {"category_id", *request.category_id}};
}

// Built outside the coroutines: GCC 12 cannot place an initializer list of literal pairs in a
// coroutine frame.
VodQuery details_query(const accounts::VodDetailsRequest& request) {
  // The id's parameter is named after the section: film 6 goes out as vod_id=6, series 3 as
  // series_id=3.
  if (request.section == VodSection::Series) return {{"action", "get_series_info"}, {"series_id", request.item_id}};
  return {{"action", "get_vod_info"}, {"vod_id", request.item_id}};
}

// The same provider action as for a series' details; series_info_work reads the episodes out of
// the reply instead.
VodQuery series_query(const accounts::VodSeriesRequest& request) {
  return {{"action", "get_series_info"}, {"series_id", request.series_id}};
}

// Fills either `categories` or `items` and leaves the other empty, depending on whether the
// request names a category.
asio::awaitable<Result<accounts::VodList>> vod_list_work(const RequestScope& scope,
                                                         const accounts::VodListRequest& request) {
  // An absent category is valid, since it asks for the category list; a present one must pass
  // is_vod_id before it may enter the query.
  const bool ids_valid = !request.category_id || accounts::is_vod_id(*request.category_id);
  auto reply = co_await fetch_vod_reply(scope, request.schema_version, request.account_id, request.expected_revision,
                                        ids_valid, &accounts::VodRequestSettings::list_time, list_query(request));
  if (!reply) co_return std::unexpected(reply.error());
  accounts::VodList list{.account_id = reply->access.descriptor.id, .revision = reply->access.descriptor.revision};
  if (!request.category_id) {
    // At most 5,000 short entries: read on the work task.
    auto parsed = accounts::parse_vod_categories(reply->body->view(), *reply->fragments);
    // Wiped before the error check, so a reply that could not be parsed is cleared as early as a
    // good one.
    reply->body->wipe();
    if (!parsed) co_return std::unexpected(parsed.error());
    list.categories = std::move(parsed->categories);
    list.skipped = parsed->skipped;
  } else {
    const bool series = request.section == VodSection::Series;
    // A title list can be far longer than a category list, so it is parsed off the work task.
    // `series` is captured by value, because the parser runs on another thread.
    VodParse<accounts::ParsedVodItems> parse = [series](std::string_view body,
                                                        const accounts::SecretFragments& fragments) {
      return accounts::parse_vod_stream_entry(body, series, fragments);
    };
    auto parsed = co_await parse_on_pool(scope, *reply, std::move(parse));
    if (!parsed) co_return std::unexpected(parsed.error());
    list.items = std::move(parsed->items);
    list.skipped = parsed->skipped;
  }
  // Placed after the parse, so that a request ended in the meantime gets the refusal and not the
  // list.
  if (auto ok = final_admission(scope); !ok) co_return std::unexpected(ok.error());
  co_return list;
}

// Details of both sections go through the pool and are bound by details_time, unlike the two
// list-like works.
asio::awaitable<Result<accounts::VodDetailsResult>> vod_details_work(const RequestScope& scope,
                                                                     const accounts::VodDetailsRequest& request) {
  const bool series = request.section == VodSection::Series;
  auto reply = co_await fetch_vod_reply(scope, request.schema_version, request.account_id, request.expected_revision,
                                        accounts::is_vod_id(request.item_id),
                                        &accounts::VodRequestSettings::details_time, details_query(request));
  if (!reply) co_return std::unexpected(reply.error());
  VodParse<accounts::VodDetails> parse = [series](std::string_view body, const accounts::SecretFragments& fragments) {
    return accounts::parse_vod_info(body, series, fragments);
  };
  auto details = co_await parse_on_pool(scope, *reply, std::move(parse));
  if (!details) co_return std::unexpected(details.error());
  if (auto ok = final_admission(scope); !ok) co_return std::unexpected(ok.error());
  // The item id is echoed from the request, so the caller can match the answer even when the
  // details are empty.
  co_return accounts::VodDetailsResult{.account_id = reply->access.descriptor.id,
                                       .revision = reply->access.descriptor.revision,
                                       .item_id = request.item_id,
                                       .details = std::move(*details)};
}

asio::awaitable<Result<accounts::SeriesInfo>> series_info_work(const RequestScope& scope,
                                                               const accounts::VodSeriesRequest& request) {
  // Bound by list_time although the provider action is the one a series' details use.
  auto reply = co_await fetch_vod_reply(scope, request.schema_version, request.account_id, request.expected_revision,
                                        accounts::is_vod_id(request.series_id),
                                        &accounts::VodRequestSettings::list_time,
                                        series_query(request));
  if (!reply) co_return std::unexpected(reply.error());
  // At most 5,000 episodes: read on the work task.
  auto parsed = accounts::parse_series_info(reply->body->view(), *reply->fragments);
  reply->body->wipe();
  if (!parsed) co_return std::unexpected(parsed.error());
  if (auto ok = final_admission(scope); !ok) co_return std::unexpected(ok.error());
  co_return accounts::SeriesInfo{.account_id = reply->access.descriptor.id,
                                 .revision = reply->access.descriptor.revision,
                                 .episodes = std::move(parsed->episodes),
                                 .skipped = parsed->skipped};
}

}  // namespace

asio::awaitable<Result<accounts::VodAccountAccess>> run_vod_request(const RequestScope& scope,
                                                                    const std::string& account_id,
                                                                    std::int64_t revision) {
  auto directory = accounts::vault_directory(scope.app);
  if (!directory) co_return std::unexpected(directory.error());
  co_return co_await signed_in_account(scope, *directory, account_id, revision, std::nullopt,
                                       RecheckPin::SignInGeneration);
}

accounts::VodRequestSettings vod_request_settings(const shell::App& app) {
  // Returned as a copy: a request keeps the settings it began with, and fetch_vod_reply can move
  // the network out of its copy without touching the managed one.
  if (auto managed = app.try_state<accounts::VodRequestSettings>()) return *managed;
  return {accounts::kVodListTime, accounts::kVodDetailsTime, accounts::account_network_from_environment()};
}

void account_vod_list(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::VodListRequest>(app, call, vod_list_work);
}

void account_vod_details(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::VodDetailsRequest>(app, call, vod_details_work);
}

void account_series_info(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::VodSeriesRequest>(app, call, series_info_work);
}

}  // namespace zorvex::account_commands
