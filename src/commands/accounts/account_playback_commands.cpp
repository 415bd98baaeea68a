/*
 * Claims a playback start from the process-wide owner, turns the request into an upstream address,
 * and answers with the address of a local proxy that fetches it. Both starts end in serve_start,
 * which opens the proxy and installs its session under the guard of the claimed start. The
 * generation number of that start ties the parts together: it goes to the client as text, into the
 * proxy's authority check, and comes back with a stop. The authority check outlives the command,
 * so it works from copied values and a detached storage admission. The record descriptions map the
 * JSON fields to the structs.
 */
#include "commands/accounts/account_playback_commands.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "accounts/account_address_policy.h"
#include "accounts/account_catalog_owner.h"
#include "accounts/account_live_authority.h"
#include "accounts/account_media_store.h"
#include "accounts/account_playback_owner/live_page.h"
#include "accounts/account_playback_owner/playback_owner.h"
#include "accounts/account_playback_owner/stream_addresses.h"
#include "accounts/account_playback_proxy/proxy_trace.h"
#include "accounts/account_stream_resolution.h"
#include "accounts/account_vod.h"
#include "accounts/provider_sign_in.h"
#include "commands/accounts/account_frame.h"
#include "commands/accounts/account_vod_commands.h"
#include "common/cancellation.h"
#include "discovery/name_resolution.h"
#include "shell/page_origins.h"

namespace zorvex::accounts {

// The `request` of start_iptv_vod_playback.
struct PlayRequest {
  // Zero until the arguments are read; vod_start_work leaves the judgement of the value to
  // parse_account_reference.
  std::uint8_t schema_version = 0;
  std::string account_id;
  // Text in the request; parse_account_reference turns it into the integer that the login request
  // and the later authority checks use.
  std::string expected_revision;
  VodKind kind = VodKind::Movie;
  std::string item_id;
  // May be empty. vod_extension then asks the provider about a film and refuses an episode.
  std::string extension;
};

// The reply of both starts.
struct PlaybackStartResult {
  std::uint8_t schema_version = 1;
  // The 64-bit generation as decimal text, so it stays exact in clients that read JSON numbers as
  // doubles, which lose whole numbers above 2^53. The client hands the same text back to stop the
  // session.
  std::string session_generation;
  std::string media_url;
  std::optional<bool> alternate_available;  // only when true
  std::optional<std::string> media_hint;
};

struct PlaybackStopResult {
  std::uint8_t schema_version = 1;
  std::string session_generation;
  // Keeps its default in the stop reply: a stop that fails is answered with an error, not with
  // false.
  bool stopped = true;
};

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct EnumInfo<accounts::VodKind> {
  // The array size is written out, so a further kind needs both its own row and a larger count.
  static constexpr std::array<std::pair<accounts::VodKind, std::string_view>, 2> spellings{{
      {accounts::VodKind::Movie, "movie"},
      {accounts::VodKind::Episode, "episode"},
  }};
};

template <>
struct RecordInfo<accounts::PlayRequest> {
  using R = accounts::PlayRequest;
  static constexpr std::string_view name = "PlayRequest";
  // No field here carries Presence::Optional, so a client that does not know the extension sends
  // an empty string instead of leaving the key out.
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
                      field("expectedRevision", &R::expected_revision), field("kind", &R::kind),
                      field("itemId", &R::item_id), field("extension", &R::extension));
};

template <>
struct RecordInfo<accounts::PlaybackStartResult> {
  using R = accounts::PlaybackStartResult;
  static constexpr std::string_view name = "PlaybackStartResult";
  // Absent::Omit drops the last two keys when they have no value instead of writing null, so a
  // client has to test for the key itself.
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("sessionGeneration", &R::session_generation),
      field("mediaUrl", &R::media_url),
      field("alternateAvailable", &R::alternate_available, Presence::Optional, Absent::Omit),
      field("mediaHint", &R::media_hint, Presence::Optional, Absent::Omit));
};

template <>
struct RecordInfo<accounts::PlaybackStopResult> {
  using R = accounts::PlaybackStopResult;
  static constexpr std::string_view name = "PlaybackStopResult";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version),
                      field("sessionGeneration", &R::session_generation), field("stopped", &R::stopped));
};

}  // namespace zorvex::record

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using accounts::AccountPlaybackOwner;
using accounts::PlaybackStartResult;
using command_frame::RequestScope;

// Time allowed for the provider's film details; vod_extension adds it to the current clock to get
// a deadline.
constexpr std::chrono::seconds kVodInfoTime{15};

// The account network of the tests (a routed provider) as the proxy's network access.
class LookupResolver final : public discovery::HostResolver {
 public:
  explicit LookupResolver(accounts::AccountHostLookup lookup) : lookup_(std::move(lookup)) {}
  Result<std::vector<discovery::IpAddress>> resolve(std::string_view host) const override {
    // resolve() receives nothing but a host, so the second argument of the lookup is a fixed 0.
    return lookup_(std::string(host), 0);
  }

 private:
  accounts::AccountHostLookup lookup_;
};

// Builds the proxy's network access from the settings that the on-demand requests use, so a route,
// extra certificates or a lookup set there also apply to media fetches. `network` is a local
// object, which is why its members can be moved out one by one.
discovery::NetworkAccess proxy_network(const shell::App& app) {
  accounts::AccountNetwork network = vod_request_settings(app).network;
  discovery::NetworkAccess access{.route = std::move(network.route),
                                  .trusted_certificates_pem = std::move(network.trusted_certificates_pem)};
  // Without a lookup the resolver member keeps its default, so LookupResolver is not built around
  // an empty callable.
  if (network.lookup) access.resolver = std::make_shared<LookupResolver>(std::move(network.lookup));
  return access;
}

// The storage of a request, held by a session's authority checks after the command answered:
// the same storage and closing flag under a cancellation of its own that never fires (its
// sender lives as long as the admission).
std::shared_ptr<database::RequestAdmission> detached_admission(const RequestScope& scope) {
  // Puts the admission and the sender of its cancellation channel into one allocation, so neither
  // can go before the other.
  struct Detached {
    explicit Detached(CancellationSender keep) : sender(std::move(keep)) {}
    database::RequestAdmission admission;
    CancellationSender sender;
  };
  auto [send, receive] = CancellationSender::channel();
  auto detached = std::make_shared<Detached>(std::move(send));
  const auto& from = *scope.shared_admission;
  detached->admission.storage = from.storage;
  detached->admission.storage_ready = from.storage_ready;
  detached->admission.closing = from.closing;
  (*detached->admission.registration.lock())->receiver = std::move(receive);
  // The aliasing constructor: the pointer shows the inner admission but shares ownership of the
  // whole Detached, so the sender lives until the last copy of this pointer is gone.
  return std::shared_ptr<database::RequestAdmission>(detached, &detached->admission);
}

// One read-only storage step under `pinned`, on the blocking pool.
template <class T>
asio::awaitable<Result<T>> storage_step(shell::Runtime& runtime, std::shared_ptr<database::RequestAdmission> context,
                                        std::uint64_t pinned, VaultStep<T> step) {
  // Context, pinned generation and step are captured by value, because the function is handed to
  // another thread. The references inside it refer only to locals of that same run.
  std::function<Result<T>()> run = [context, pinned, step]() -> Result<T> {
    const database::InterruptCheck admit = [context] { return database::admit_request(*context); };
    // The checks made from `pinned` guard the frame, and the generation that the frame reports is
    // passed on to the step as its second argument.
    return database::run_storage_frame(
        *context->storage, database::work_context_checks(*context, pinned),
        [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<T> {
          // The connection callback can return only Result<void>, so the step's own result leaves
          // through this variable. A step that fails therefore still counts as a completed run,
          // and its error is returned by the move at the end.
          std::optional<Result<T>> value;
          auto ran = detail::with_vault_connection(ready, VaultJob{}, admit, [&](database::Connection& connection) {
            value = step(connection, generation, admit);
            return Result<void>{};
          });
          // When the run fails, the callback may not have been called and `value` may be empty, so
          // this return has to come before the dereference.
          if (!ran) return std::unexpected(ran.error());
          return std::move(*value);
        });
  };
  // Turns an exception from the pool or from the step into an ordinary error, so the authority
  // check that awaits this refuses the fetch instead of throwing into the proxy.
  try {
    co_return co_await shell::run_blocking(runtime, run);
  } catch (...) {
    co_return fail(std::string(kWorkLost));
  }
}

// Whether a live session may still fetch: still the current generation, the account's catalog
// unchanged since the start and the stream reference still granted. A storage writer at work
// delays the answer instead of failing it (the account catalog authority's waits and retries).
accounts::ProxyAuthority live_authority(shell::Runtime& runtime, std::shared_ptr<database::RequestAdmission> context,
                                        accounts::ResolveRequest request, accounts::AccountMediaAuthority start,
                                        std::uint64_t storage_generation, std::uint64_t generation) {
  // The proxy calls this after live_start_work has returned, so all but the runtime is copied; the
  // runtime is a reference and must outlive the session. A coroutine lambda reads its captures
  // from the closure object, so whoever calls it must keep that object alive until the awaited
  // answer is there.
  return [&runtime, context, request, start, storage_generation, generation]() -> asio::awaitable<Result<void>> {
    // `expected` and the two generations are fixed at the start, while current_session reads the
    // owner's generation anew at each call. A session that was replaced shows up as a difference
    // between the two.
    accounts::LiveAuthorityRequest check{
        .storage = context->storage,
        .writer = &database::process_storage_writer_lock(),
        .admit = [context] { return database::admit_request(*context); },
        .account_id = request.account_id,
        .stream_reference = request.stream_reference,
        .expected = start,
        .storage_generation = storage_generation,
        .session_generation = generation,
        .current_session = [] { return accounts::account_playback_owner().generation(); },
        .trace = [](int phase, std::string_view text) {
          accounts::trace_account_playback_error(true, static_cast<accounts::AuthorityPhase>(phase), text);
        }};
    co_return co_await accounts::account_catalog_authority(runtime, std::move(check));
  };
}

// The on-demand counterpart of live_authority. There is no catalog entry to look at again, so it
// asks whether the session is still the current one and whether the account is still signed in at
// `revision`, under the storage generation seen at the start.
accounts::ProxyAuthority vod_authority(shell::Runtime& runtime, std::shared_ptr<database::RequestAdmission> context,
                                       std::string account_id, std::int64_t revision,
                                       std::uint64_t storage_generation, std::uint64_t generation) {
  return [&runtime, context, account_id, revision, storage_generation,
          generation]() -> asio::awaitable<Result<void>> {
    // Compared first because it needs no storage access. A session started as generation 7 is
    // refused here as soon as the owner reports 8.
    if (accounts::account_playback_owner().generation() != generation) {
      accounts::trace_account_playback_error(true, accounts::AuthorityPhase::generation_before,
                                             "account-playback-session-replaced");
      co_return fail("account-playback-session-replaced");
    }
    // `account_id` refers to the copy inside the outer closure, so the step has to finish before
    // that closure goes; the await below waits for it.
    const VaultStep<bool> check = [&account_id, revision](database::Connection& connection, std::uint64_t stored,
                                                          const database::InterruptCheck& admit) -> Result<bool> {
      auto signed_in = accounts::require_account_signed_in(connection, account_id, revision, stored, admit);
      if (!signed_in) return failure_of(signed_in);
      // The value carries no meaning. storage_step needs some result type, and the caller looks
      // only at success or failure.
      return true;
    };
    auto checked = co_await storage_step<bool>(runtime, context, storage_generation, check);
    if (!checked) {
      accounts::trace_account_playback_error(true, accounts::AuthorityPhase::vod_verify, checked.error().code);
      co_return failure_of(checked);
    }
    co_return Result<void>{};
  };
}

// The protected page file of the resolved stream, unprotected on the blocking pool.
asio::awaitable<Result<SensitiveString>> read_live_page(const RequestScope& scope, const fs::path& directory,
                                                        const accounts::AccountStreamResolution& resolution) {
  auto path = accounts::media_page_path(directory, resolution.page_ref);
  if (!path) co_return failure_of(path);
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  // The job borrows `path` and `resolution` by reference. Both belong to suspended coroutine
  // frames, which is sound only as long as the job is awaited right here.
  auto sealed = co_await blocking_job<std::vector<std::uint8_t>>(
      scope, "account-vault-worker-failed", [&path, &resolution]() -> Result<std::vector<std::uint8_t>> {
        std::error_code error;
        // The codes separate two situations: a page file that is missing or has the wrong length
        // leads to a new sign-in, while one that exists but cannot be opened reports the vault as
        // unavailable.
        if (!fs::is_regular_file(*path, error)) return fail("account-sign-in-required");
        std::ifstream in(*path, std::ios::binary);
        if (!in) return fail("account-vault-unavailable");
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The resolution carries the protected size, so a cut-off file is refused before anything
        // tries to unprotect it. With 4096 bytes on record, a file of 4095 ends here.
        if (bytes.size() != resolution.cipher_bytes) return fail("account-sign-in-required");
        return bytes;
      });
  if (!sealed) co_return failure_of(sealed);
  // Authority, batch, page reference and page index all go into the entropy, which binds the bytes
  // to their place in the catalog. All four must match the values the page was protected with.
  const std::string entropy = accounts::media_page_entropy(resolution.authority, resolution.batch_id,
                                                           resolution.page_ref, resolution.page_index);
  const accounts::ProtectBytes protection = vault_protection();
  auto opened = co_await blocking_job<SensitiveString>(
      scope, "account-sign-in-required", [&entropy, &sealed, &protection]() -> Result<SensitiveString> {
        auto plain = protection(entropy, *sealed, accounts::ProtectionDirection::Unprotect);
        if (!plain) return fail("account-sign-in-required");
        SensitiveString text(std::string(plain->begin(), plain->end()));
        // A vector frees its memory without clearing it, so the plain bytes are overwritten once
        // `text` holds its own copy.
        OPENSSL_cleanse(plain->data(), plain->size());
        return text;
      });
  if (!opened) co_return fail("account-sign-in-required");
  co_return std::move(*opened);
}

// Overwrites the candidate copies when the start is done with them.
struct WipedTexts {
  // A reference, not a copy: the vector must be declared before this object and stay alive until
  // after its destructor.
  std::vector<std::string>& texts;
  // Running in a destructor covers each way out of the scope, early co_return and exceptions
  // included.
  ~WipedTexts() {
    for (std::string& text : texts) OPENSSL_cleanse(text.data(), text.size());
  }
};

// The proxy session of a start, installed under the owner, and the reply.
asio::awaitable<Result<PlaybackStartResult>> serve_start(const RequestScope& scope, accounts::PlaybackStart& start,
                                                         accounts::AccountProxyConfig& config, std::string account_id,
                                                         std::string media_key, std::optional<bool> alternate,
                                                         std::optional<std::string> hint) {
  auto proxy = co_await accounts::account_playback_proxy_listen(scope.app.runtime(), std::move(config));
  if (!proxy) co_return failure_of(proxy);
  // Taken before `*proxy` is moved into the session below, since the reply still needs the address
  // after that move.
  const std::string media_address = proxy->media_address();
  accounts::AccountPlaybackSession session{std::move(account_id), std::move(media_key), media_address,
                                           std::move(*proxy)};
  const std::function<Result<void>()> admit = [&scope] { return scope.interrupt(); };
  // Opening the listener can take a while, so `admit` lets the install ask once more whether the
  // request is still wanted.
  auto installed = co_await accounts::install_playback_session(accounts::account_playback_owner(), start.guard,
                                                               session, admit);
  if (!installed) co_return failure_of(installed);
  co_return PlaybackStartResult{.session_generation = std::to_string(start.generation),
                                .media_url = media_address,
                                .alternate_available = alternate,
                                .media_hint = std::move(hint)};
}

// Uses two storage transactions with file work between them. The first resolves the stream
// reference to a protected page, the page is read outside any transaction, and the second confirms
// the result under the first one's storage generation. An address is chosen and a proxy opened
// only after that confirmation.
asio::awaitable<Result<PlaybackStartResult>> live_start_work(const RequestScope& scope,
                                                             const accounts::ResolveRequest& request, bool alternate) {
  // Stays in this frame to the end, because serve_start installs the session with its guard and
  // its generation.
  auto start = co_await accounts::begin_playback_start(accounts::account_playback_owner());
  if (!start) co_return failure_of(start);
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  if (auto valid = accounts::check_playback_request(request); !valid) co_return failure_of(valid);
  auto directory = admitted_vault_directory(scope);
  if (!directory) co_return failure_of(directory);
  const VaultStep<accounts::ResolvedStream> resolve =
      [&request](database::Connection& connection, std::uint64_t generation, const database::InterruptCheck& admit) {
        return accounts::resolve_stream_transaction(connection, request, generation, admit);
      };
  auto resolved = co_await vault_job<accounts::ResolvedStream>(scope, {}, resolve);
  if (!resolved) co_return failure_of(resolved);
  // Pins the confirming transaction below and later the session's authority checks, so both refer
  // to the storage state in which the stream was resolved.
  const std::uint64_t storage_generation = resolved->generation;
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  auto page = co_await read_live_page(scope, *directory, resolved->value.resolution);
  if (!page) co_return failure_of(page);
  auto urls = accounts::read_live_candidates(page->reveal(), request.stream_reference, scope.interrupt);
  // Wiped before `urls` is tested, so a page that could not be read is cleared as well.
  page->wipe();
  if (!urls) co_return failure_of(urls);
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  // Hands the authority and resolution of the first transaction back together with the addresses
  // found in the page, so that a catalog changed in the meantime is noticed before playback
  // begins.
  const VaultStep<accounts::PreparedPlayback> confirm =
      [&request, &resolved, &urls](database::Connection& connection, std::uint64_t generation,
                                   const database::InterruptCheck& admit) {
        return accounts::confirm_stream_transaction(connection, request, resolved->value.authority,
                                                    accounts::PreparedPlayback{resolved->value.resolution, *urls},
                                                    generation, admit);
      };
  auto confirmed = co_await vault_job<accounts::PreparedPlayback>(scope, {.pinned = storage_generation}, confirm);
  urls->clear();
  if (!confirmed) co_return failure_of(confirmed);
  const std::string& origin = resolved->value.authority.server_origin;
  auto candidates = accounts::check_candidate_origins(confirmed->value.urls, origin, scope.interrupt);
  // Comes before the test of `candidates`, so a refused origin leaves no prepared addresses behind
  // either. `candidates` holds its own strings and stays usable.
  accounts::wipe_prepared_playback(confirmed->value);
  if (!candidates) co_return failure_of(candidates);
  // Declared after `candidates` and therefore destroyed before it, while the strings it overwrites
  // still exist.
  const WipedTexts wiped{*candidates};
  if (candidates->empty()) co_return fail("account-media-unavailable");
  // The remembered extension is what media_observer below recorded for the same account in an
  // earlier playback, so the choice can take into account which container worked.
  const auto chosen =
      accounts::choose_stream_address(*candidates, accounts::remembered_extension(request.account_id), alternate);
  auto hint = accounts::media_hint_for_address(chosen.address);
  shell::App& app = scope.app;
  const std::uint64_t generation = start->generation;
  // The callbacks written here are called after this coroutine has ended, so they copy the
  // generation, account and address. `app` is held by reference and must outlive the proxy.
  accounts::AccountProxyConfig config{
      .primary_url = chosen.address,
      .source_origin = origin,
      .authority = live_authority(app.runtime(), detached_admission(scope), request, resolved->value.authority,
                                  storage_generation, generation),
      .generation = generation,
      .busy_notifier = [&app, generation] { (void)app.emit("account-playback-busy", "\"" + std::to_string(generation) + "\""); },
      .media_observer = [account = request.account_id, address = chosen.address] {
        accounts::record_working_extension(account, address);
      },
      .own_origin = [](std::string_view page_origin) { return shell::is_page_origin(page_origin); },
      .network = proxy_network(app)};
  // The channel ID becomes the session's media key, which lets the removal of that channel find
  // the session. A false alternate_available turns into nullopt, so the reply has the key with
  // true or not at all.
  co_return co_await serve_start(scope, *start, config, request.account_id,
                                 resolved->value.resolution.channel_id,
                                 chosen.alternate_available ? std::optional<bool>(true) : std::nullopt, std::move(hint));
}

// The film's container from the provider, when the catalog did not name one.
asio::awaitable<Result<std::string>> vod_extension(const RequestScope& scope, const accounts::PlayRequest& request,
                                                   const accounts::VodAccountAccess& access) {
  // An extension from the request is passed on unchecked; vod_stream_url judges it later and
  // refuses one such as "exe".
  if (!request.extension.empty()) co_return request.extension;
  // The provider is asked only about a film whose ID has 1 to 32 digits: "1001" qualifies, while
  // "12a", an empty ID and an episode do not. An ID of digits alone also needs no escaping in the
  // query.
  const bool asks = request.kind == accounts::VodKind::Movie && !request.item_id.empty() &&
                    request.item_id.size() <= 32 &&
                    request.item_id.find_first_not_of("0123456789") == std::string::npos;
  if (!asks) co_return fail("account-vod-format-unknown");
  const accounts::VodQuery query = {{"action", "get_vod_info"}, {"vod_id", request.item_id}};
  auto body = co_await accounts::player_api_url(scope.app.runtime(), access, accounts::AccountClock::now() + kVodInfoTime,
                                                scope.shared_admission, query, vod_request_settings(scope.app).network);
  if (!body) co_return failure_of(body);
  auto extension = accounts::read_vod_container_info(body->view());
  // Wiped before the result is looked at, so an answer without a container is cleared too.
  body->wipe();
  // An answer that names no container ends with the same code as an item that is not asked about,
  // while a failed request keeps its own error above.
  if (!extension) co_return fail("account-vod-format-unknown");
  co_return *extension;
}

// Needs no catalog lookup or confirming transaction: the address is put together from the
// account's login, the kind, the item ID and the extension. The parsed revision is used for the
// login here and again by the session's authority check.
asio::awaitable<Result<PlaybackStartResult>> vod_start_work(const RequestScope& scope,
                                                            const accounts::PlayRequest& request) {
  auto start = co_await accounts::begin_playback_start(accounts::account_playback_owner());
  if (!start) co_return failure_of(start);
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  auto revision = accounts::parse_account_reference(request.schema_version, request.account_id,
                                                    request.expected_revision);
  if (!revision) co_return failure_of(revision);
  auto access = co_await run_vod_request(scope, request.account_id, *revision);
  if (!access) co_return failure_of(access);
  auto extension = co_await vod_extension(scope, request, *access);
  if (!extension) co_return failure_of(extension);
  auto address = accounts::vod_stream_url(*access, request.kind, request.item_id, *extension);
  if (!address) co_return failure_of(address);
  const std::uint64_t generation = start->generation;
  // Unlike the live configuration, this one sets `progressive` and has no busy_notifier or
  // media_observer, so on-demand playback emits no busy event from here and does not touch the
  // remembered extension.
  accounts::AccountProxyConfig config{
      .primary_url = std::string(address->reveal()),
      .source_origin = access->descriptor.server_origin,
      .authority = vod_authority(scope.app.runtime(), detached_admission(scope), request.account_id, *revision,
                                 access->storage_generation, generation),
      .generation = generation,
      .progressive = true,
      .own_origin = [](std::string_view page_origin) { return shell::is_page_origin(page_origin); },
      .network = proxy_network(scope.app)};
  // The configuration made its own copy of the address above, so the wipe does not affect the
  // proxy.
  address->wipe();
  // The prefix sets on-demand keys apart from plain channel IDs: film 1001 gets the key
  // "vod-1001", which differs from a channel ID of "1001".
  co_return co_await serve_start(scope, *start, config, request.account_id, "vod-" + request.item_id, std::nullopt,
                                 accounts::vod_media_hint(*extension));
}

struct LiveArguments {
  accounts::ResolveRequest request;
  // A missing value counts as false; start_iptv_playback applies that default.
  std::optional<bool> alternate;
  std::string request_id;
};

struct StopArguments {
  // Kept as the client's text. stop_playback_work receives it unparsed, and the reply repeats it.
  std::string session_generation;
};

}  // namespace
}  // namespace zorvex::account_commands

namespace zorvex::record {

template <>
struct RecordInfo<account_commands::LiveArguments> {
  using R = account_commands::LiveArguments;
  static constexpr std::string_view name = "LiveArguments";
  // `requestId` stands beside `request`, not inside it, and `alternate` is the one key that may be
  // missing.
  static constexpr auto members =
      std::make_tuple(field("request", &R::request), field("alternate", &R::alternate, Presence::Optional),
                      field("requestId", &R::request_id));
};

template <>
struct RecordInfo<account_commands::StopArguments> {
  using R = account_commands::StopArguments;
  static constexpr std::string_view name = "StopArguments";
  static constexpr auto members = std::make_tuple(field("sessionGeneration", &R::session_generation));
};

}  // namespace zorvex::record

namespace zorvex::account_commands {

void start_iptv_playback(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<LiveArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The work goes on after this function has returned, and live_start_work takes the request by
  // reference. Shared ownership in the closure keeps the arguments in place for it.
  auto held = std::make_shared<LiveArguments>(std::move(*args));
  run_account_command(app, call, held->request_id, [held](const RequestScope& scope) {
    return live_start_work(scope, held->request, held->alternate.value_or(false));
  });
}

void start_iptv_vod_playback(shell::App& app, shell::CommandCall& call) {
  // vod_start_work already has the shape of a handler, a scope and the parsed request, so it needs
  // no closure of its own.
  run_vault_command<accounts::PlayRequest>(app, call, vod_start_work);
}

void stop_iptv_playback(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<StopArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto text = std::make_shared<std::string>(std::move(args->session_generation));
  // If the worker is lost, nobody can tell whether the session was already ended, which is why
  // that code says unconfirmed.
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Counted,
       .pool = command_frame::Pool::Io,
       .worker_failed = "account-playback-stop-unconfirmed"},
      [text](const RequestScope&) -> asio::awaitable<Result<accounts::PlaybackStopResult>> {
        auto stopped = co_await accounts::stop_playback_work(accounts::account_playback_owner(), *text);
        if (!stopped) co_return failure_of(stopped);
        // Repeats the requested generation, not the current one. Stopping a session that has been
        // replaced succeeds under its old number and leaves the newer session running.
        co_return accounts::PlaybackStopResult{.session_generation = *text};
      });
}

// Wraps the owner's two stops as callbacks, one for a whole account and one for a single channel.
// The lambdas capture nothing and take their strings by value, so each coroutine frame owns its
// arguments across the await.
accounts::AccountPlaybackStop account_playback_stop() {
  return {.stop = [](std::string account_id) -> asio::awaitable<Result<void>> {
            co_return co_await accounts::stop_account_playback(accounts::account_playback_owner(), account_id);
          },
          .stop_channel = [](std::string account_id, std::string channel_id) -> asio::awaitable<Result<void>> {
            co_return co_await accounts::stop_channel_playback(accounts::account_playback_owner(), account_id,
                                                               channel_id);
          }};
}

}  // namespace zorvex::account_commands
#pragma GCC diagnostic pop
