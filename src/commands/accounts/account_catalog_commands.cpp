/*
 * Runs two commands on a signed-in account: one acquires the live catalog and reports its figures,
 * the other stores that catalog in place of the account's earlier one. A refresh sweeps leftovers,
 * signs in, acquires the channels, encodes them into pages, protects and writes those pages, and
 * then swaps the new catalog in. The storage generation seen by the sweep is handed to the later
 * steps that open the vault. Each step up to the swap ends the command when it fails; after it,
 * failures only show up in cleanup_pending.
 */
#include "commands/accounts/account_catalog_commands.h"

#include <chrono>
#include <limits>

#include "accounts/account_catalog_answers.h"
#include "accounts/account_media_pages.h"
#include "accounts/account_media_store.h"
#include "accounts/account_operations.h"
#include "accounts/account_records.h"
#include "accounts/account_vault_secrets.h"
#include "accounts/account_vault_store.h"
#include "accounts/live_catalog.h"
#include "commands/accounts/account_frame.h"

namespace zorvex::account_commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using accounts::AcquiredLiveCatalog;
using accounts::EncodedMediaCatalog;
using accounts::SignedInAccount;
using command_frame::RequestScope;
using database::Connection;
using database::InterruptCheck;

// A step that answers nothing, as a storage job's value.
Result<bool> done(const Result<void>& step) {
  // The value is true on every success, so callers test only whether the result holds one.
  if (!step) return failure_of(step);
  return true;
}

asio::awaitable<Result<AcquiredLiveCatalog>> acquire_catalog(const RequestScope& scope,
                                                             const SignedInAccount& account) {
  auto now = clock_ms();
  if (!now) co_return failure_of(now);
  accounts::LiveCatalogAccount target{account.descriptor.id, account.descriptor.server_origin, account.secret};
  co_return co_await accounts::acquire_live_catalog(scope.app.runtime(), *now, std::move(target),
                                                    scope.shared_admission, catalog_settings(scope.app));
}

asio::awaitable<Result<accounts::AccountInspection>> inspect_account_work(const RequestScope& scope,
                                                                          const accounts::InspectRequest& request) {
  // The request is checked before the vault directory is touched. The value it yields is the
  // account revision that sign-in is given to compare against.
  auto expected = accounts::check_account_reference(request);
  if (!expected) co_return failure_of(expected);
  auto directory = admitted_vault_directory(scope);
  if (!directory) co_return failure_of(directory);
  // No storage job has run yet whose generation could be pinned, hence the nullopt.
  auto account = co_await signed_in_account(scope, *directory, request.account_id, *expected, std::nullopt);
  if (!account) co_return failure_of(account);
  auto catalog = co_await acquire_catalog(scope, *account);
  if (!catalog) co_return failure_of(catalog);
  // The account may have changed while the catalog was being acquired, so it is checked again, and
  // the revision reported below comes from this second look.
  auto verified = co_await recheck_account(scope, *account, std::nullopt);
  if (!verified) co_return failure_of(verified);
  if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
  co_return accounts::AccountInspection{.account_id = request.account_id,
                                        .revision = verified->descriptor.revision,
                                        .channels = catalog->channels.size(),
                                        .supplied_guide = catalog->guide_url.has_value(),
                                        .max_connections = catalog->max_connections};
}

// The acquired channels as the media store takes them, in order; the admission before each.
Result<std::vector<accounts::MediaChannel>> media_channels(const RequestScope& scope, AcquiredLiveCatalog& catalog) {
  std::vector<accounts::MediaChannel> channels;
  channels.reserve(catalog.channels.size());
  for (accounts::AcquiredChannel& acquired : catalog.channels) {
    if (auto ok = scope.interrupt(); !ok) return failure_of(ok);
    // The strings are moved out, so the acquired channels must not be read after this. The empty
    // braces stand for the address list, which is filled next.
    accounts::MediaChannel channel{std::move(acquired.id),          std::move(acquired.name),
                                   std::move(acquired.category),    {},
                                   std::move(acquired.provider_id), std::move(acquired.epg_id)};
    // The main address goes first and the alternates follow in their order: a channel with two
    // alternates gets three entries, the main one at index 0.
    channel.urls.reserve(1 + acquired.alternates.size());
    channel.urls.push_back(std::move(acquired.url));
    for (SensitiveString& alternate : acquired.alternates) channel.urls.push_back(std::move(alternate));
    channels.push_back(std::move(channel));
  }
  return channels;
}

// Protects and writes the pages one after another, in page order; each plaintext is wiped once
// protected.
asio::awaitable<Result<std::vector<accounts::WrittenMediaPage>>> write_pages(const RequestScope& scope,
                                                                             const fs::path& dir,
                                                                             EncodedMediaCatalog& catalog) {
  std::vector<accounts::WrittenMediaPage> written;
  const accounts::ProtectBytes protection = vault_protection();
  for (accounts::EncodedMediaPage& page : catalog.pages) {
    if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
    // Built from the authority, the batch and the page's own reference and index, so the
    // protection input is specific to this page.
    const std::string entropy = accounts::media_page_entropy(catalog.authority, catalog.batch_id, page.page_ref,
                                                             page.index);
    // The job borrows entropy, page and protection by reference. They live in this coroutine,
    // which waits for the job before it goes on.
    auto sealed = co_await blocking_job<std::vector<std::uint8_t>>(
        scope, "account-vault-unavailable", [&entropy, &page, &protection] {
          const std::string_view text = page.plaintext.reveal();
          auto out = protection(entropy, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                accounts::ProtectionDirection::Protect);
          // The wipe must follow the protection call, because text is a view of these bytes. It
          // also happens when out holds a failure, so a page cannot be protected a second time
          // from this catalog.
          page.plaintext.wipe();
          return out;
        });
    if (!sealed) co_return failure_of(sealed);
    // The limit applies to the protected bytes, not the plaintext, and a page of exactly the limit
    // passes. An empty result is refused with the same code.
    if (sealed->empty() || sealed->size() > accounts::kMediaProtectedPageBytes) {
      co_return fail("account-media-page-too-large");
    }
    // Checked again because protecting the page took time; a command interrupted meanwhile stops
    // before it creates another file.
    if (auto ok = scope.interrupt(); !ok) co_return failure_of(ok);
    auto path = co_await blocking_job<fs::path>(scope, "account-vault-worker-failed", [&dir, &page, &sealed] {
      return accounts::write_media_page_file(dir, page.page_ref, *sealed);
    });
    // Files of earlier pages stay on disk: if the third page fails, the first two remain, and
    // nothing here removes them. The sweep at the start of a refresh is the step for such
    // leftovers.
    if (!path) co_return failure_of(path);
    // Entries follow page order, and the size recorded is that of the protected bytes.
    written.push_back({std::move(*path), sealed->size()});
  }
  co_return written;
}

// The channels stored as the account's new catalog: encoded under the writer lock with the
// account checked once more, the pages protected and written outside it, then swapped in.
asio::awaitable<Result<accounts::MediaCatalogReplaced>> store_catalog(const RequestScope& scope, const fs::path& dir,
                                                                      const SignedInAccount& account,
                                                                      std::vector<accounts::MediaChannel> channels,
                                                                      std::uint64_t generation) {
  // Both jobs below use these options. The writer lock belongs to each job and is not held while
  // pages are protected and written, so that slower work does not block other writers.
  const VaultJob writer{.read_write = true, .writer_lock = true, .pinned = generation};
  auto encoded = co_await vault_job<EncodedMediaCatalog>(
      scope, writer,
      [&account, &channels](Connection& c, std::uint64_t current, const InterruptCheck& admit)
          -> Result<EncodedMediaCatalog> {
        // The account was read before the catalog was acquired, so it is compared with the stored
        // one before anything is encoded for it.
        auto verified = accounts::verify_account_unchanged(c, account, current, admit);
        if (!verified) return failure_of(verified);
        // This consumes the channels captured by reference, so the job can do its work only once.
        auto split = accounts::encode_media_pages(c, *verified, current, std::move(channels), admit);
        if (!split) return split;
        // The indexes are ensured in this first job, so a failure there ends the refresh before
        // any page file is written.
        if (auto indexed = accounts::ensure_account_media_indexes(c); !indexed) return failure_of(indexed);
        if (auto ok = admit(); !ok) return failure_of(ok);
        return split;
      });
  if (!encoded) co_return failure_of(encoded);
  // The reference stays valid to the end of this coroutine. By the time the swap reads the pages,
  // write_pages has wiped their plaintexts, and the swap works with the written files beside them.
  EncodedMediaCatalog& pages = encoded->value;
  auto written = co_await write_pages(scope, dir, pages);
  if (!written) co_return failure_of(written);
  // Runs only once every page has been written, so the stored catalog is not switched to a batch
  // with pages still to come.
  auto replaced = co_await vault_job<accounts::MediaCatalogReplaced>(
      scope, writer, [&pages, &written](Connection& c, std::uint64_t current, const InterruptCheck& admit) {
        return accounts::replace_media_catalog(c, pages, *written, current, admit);
      });
  if (!replaced) co_return failure_of(replaced);
  co_return std::move(replaced->value);
}

asio::awaitable<Result<accounts::AccountRefreshResult>> refresh_account_work(const RequestScope& scope,
                                                                           const accounts::InspectRequest& request) {
  // The permit is held in this coroutine until it ends, so it covers the sweep, the swap and the
  // final clean-up. Without one the command fails before it looks at the request.
  auto permit = accounts::account_operation_gate().try_take();
  if (!permit) co_return failure_of(permit);
  auto expected = accounts::check_account_reference(request);
  if (!expected) co_return failure_of(expected);
  auto directory = admitted_vault_directory(scope);
  if (!directory) co_return failure_of(directory);
  const fs::path& dir = *directory;

  // Leftovers of an earlier refresh that did not finish.
  auto swept = co_await vault_job<bool>(scope, {.read_write = true, .writer_lock = true},
                                        [&dir](Connection& c, std::uint64_t, const InterruptCheck& admit) {
                                          return done(accounts::cleanup_media_pages(c, dir, admit));
                                        });
  if (!swept) co_return failure_of(swept);
  // Every later job runs under the storage root the sweep saw.
  const std::uint64_t generation = swept->generation;
  // Signing in is pinned to the sweep's generation, unlike in the inspection, which has none to
  // pass.
  auto account = co_await signed_in_account(scope, dir, request.account_id, *expected, generation);
  if (!account) co_return failure_of(account);
  auto catalog = co_await acquire_catalog(scope, *account);
  if (!catalog) co_return failure_of(catalog);
  // Kept aside because the catalog is emptied of its channel data in the next step, while this
  // count is needed for the answer.
  const std::uint64_t skipped = catalog->skipped;
  auto channels = media_channels(scope, *catalog);
  if (!channels) co_return failure_of(channels);

  auto replaced = co_await store_catalog(scope, dir, *account, std::move(*channels), generation);
  if (!replaced) co_return failure_of(replaced);

  // Committed: what follows only decides whether clean-up is pending.
  const Result<void> playback = co_await stop_account_playback(scope.app, request.account_id);
  // Names the pages that the swap made obsolete; the list belongs to replaced, which outlives the
  // job that reads it.
  const std::vector<std::string>& old_pages = replaced->replaced_pages;
  // Must come after the swap, since until then the stored catalog still uses these pages. The
  // admission check passed to the job is ignored, unlike in the sweep, because the new catalog is
  // already in place.
  auto removed = co_await vault_job<bool>(
      scope, {.pinned = generation}, [&dir, &old_pages](Connection& c, std::uint64_t, const InterruptCheck&) {
        return done(accounts::remove_replaced_media_pages(c, dir, old_pages));
      });
  // The command succeeds even when clean-up did not: if playback stopped but the old pages could
  // not be removed, the answer carries the new revision with cleanup_pending true. The account
  // revision is the one the request was checked for, as a refresh changes only the media.
  co_return accounts::AccountRefreshResult{.account_id = request.account_id,
                                           .account_revision = {*expected},
                                           .media_revision = replaced->media_revision,
                                           .channels = replaced->channels,
                                           .skipped = skipped,
                                           .cleanup_pending = !removed || !playback};
}

}  // namespace

void inspect_iptv_account(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::InspectRequest>(app, call, inspect_account_work);
}

// Takes the same request type as the inspection, so the caller names the account and the revision
// it expects here too.
void refresh_iptv_account(shell::App& app, shell::CommandCall& call) {
  run_vault_command<accounts::InspectRequest>(app, call, refresh_account_work);
}

}  // namespace zorvex::account_commands
