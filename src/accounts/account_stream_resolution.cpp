/*
 * Resolves stream references by reading the entry, the user's removal, the page row and the vault
 * row through the connection the caller passes. The start, the confirmation and the live check all
 * go through resolve_stream_reference, so a rule added there holds for the three of them. It opens
 * no transaction itself: its reads agree with each other only inside a snapshot, which the two
 * transaction functions open around it. The start returns a resolution and an authority that the
 * caller keeps and hands back to the confirmation. The confirmation takes over the decrypted
 * addresses, and its failures wipe them before the error is returned.
 */
#include "accounts/account_stream_resolution.h"

#include <openssl/crypto.h>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_preferences.h"
#include "accounts/account_records.h"
#include "accounts/account_revision_text.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

using database::Connection;
using database::Param;
using database::SqliteFailure;

// The joins carry the grant rules: the page must belong to the catalog's batch, and the vault
// reference must be a media reference at the catalog's account revision. If one fails, no row
// comes back, just as for an unknown reference. The column order must match the types given to
// query_row and the names its row is unpacked into.
constexpr std::string_view kStreamPageRow =
    "SELECT cat.account_revision,cat.secret_ref,cat.batch_id,cat.revision,p.page_ref,p.page_index,p.cipher_bytes "
    "FROM account_media_entry_v1 e JOIN account_media_catalog_v1 cat ON cat.account_id=e.account_id "
    "JOIN account_media_page_v1 p ON p.page_ref=e.page_ref AND p.account_id=e.account_id AND p.batch_id=cat.batch_id "
    "JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id "
    "AND r.account_revision=cat.account_revision AND r.purpose='media' WHERE e.account_id=?1 AND e.stream_ref=?2";

// The account id and stream reference are left out because the second resolution is asked with the
// start's own values, so they agree by construction.
bool same_answer(const AccountStreamResolution& a, const AccountStreamResolution& b) {
  return a.authority.secret_ref == b.authority.secret_ref &&
         a.authority.account_revision == b.authority.account_revision &&
         a.authority.storage_generation == b.authority.storage_generation && a.batch_id == b.batch_id &&
         a.page_ref == b.page_ref && a.media_revision == b.media_revision;
}

// Takes the record by reference so that the wipe reaches the caller's own addresses and not a
// copy.
Result<PreparedPlayback> refused(PreparedPlayback& record, Error error) {
  wipe_prepared_playback(record);
  return std::unexpected(std::move(error));
}

}  // namespace

void wipe_prepared_playback(PreparedPlayback& record) {
  for (SensitiveString& url : record.urls) url.wipe();
  // Destroys the elements but keeps the capacity, so data() still points at the allocation. The
  // overwrite below has to follow this step, or the destructors would run on zeroed objects.
  record.urls.clear();
  // The list's own buffer held the address objects: clear it before it goes.
  OPENSSL_cleanse(record.urls.data(), record.urls.capacity() * sizeof(SensitiveString));
  // Swapping with an empty temporary frees the buffer at once; clear() alone would keep it
  // allocated.
  std::vector<SensitiveString>().swap(record.urls);
}

bool same_authority(const AccountMediaAuthority& a, const AccountMediaAuthority& b) {
  return a.secret_reference == b.secret_reference && a.media_batch_id == b.media_batch_id &&
         a.server_origin == b.server_origin && a.account_revision == b.account_revision &&
         a.media_revision == b.media_revision;
}

// Looks only at the form of the request and needs no database; whether the account or reference
// exists is decided later, in the transaction.
Result<void> check_playback_request(const ResolveRequest& request) {
  if (request.schema_version != 1 || !is_lower_hex_32(request.account_id) ||
      !is_lower_hex_32(request.stream_reference)) {
    return fail("account-catalog-request-invalid");
  }
  // The account revision is parsed first, so its error is the one returned when both texts are
  // bad. The parsed numbers are dropped, since the later conflict check takes the texts again.
  for (const std::string* text : {&request.expected_account_revision, &request.expected_media_revision}) {
    if (auto parsed = parse_account_revision(*text); !parsed) return std::unexpected(parsed.error());
  }
  return {};
}

Result<AccountStreamResolution> resolve_stream_reference(Connection& connection, std::string_view account_id,
                                                         std::string_view stream_reference,
                                                         std::uint64_t storage_generation, const AdmissionCheck& check) {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // The channel is read on its own before the page because the removal check needs its id. A
  // removed channel is therefore reported as removed even if its page would no longer be found.
  auto channel = database::query_value<std::string>(
      connection, "SELECT channel_id FROM account_media_entry_v1 WHERE account_id=?1 AND stream_ref=?2",
      {Param(account_id), Param(stream_reference)});
  // NoRow must be caught before the general mapping, or a reference without an entry would be
  // reported as a storage failure.
  if (!channel && channel.error().kind == SqliteFailure::Kind::NoRow) return fail("account-media-reference-revoked");
  if (!channel) return std::unexpected(account_media_storage_error(channel.error()));
  auto removed = channel_removed_preference(connection, account_id, *channel);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return fail("account-channel-removed");
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // Follows the first lookup, so an ill-formed reference without an entry has already been
  // answered as revoked and does not reach this code.
  if (!is_lower_hex_32(account_id) || !is_lower_hex_32(stream_reference)) return fail("account-reference-invalid");
  auto row = database::query_row<std::int64_t, std::string, std::string, std::int64_t, std::string, std::int64_t,
                                 std::int64_t>(connection, kStreamPageRow, {Param(account_id), Param(stream_reference)});
  // The entry exists at this point, so no row means that its page is of another batch or that its
  // vault reference no longer fits the catalog.
  if (!row && row.error().kind == SqliteFailure::Kind::NoRow) return fail("account-media-reference-revoked");
  if (!row) return std::unexpected(account_media_storage_error(row.error()));
  auto& [account_revision, secret_ref, batch_id, revision, page_ref, page_index, cipher_bytes] = *row;
  // The values are compared while still signed: page_index 63 passes and 64 is refused, and -1
  // must be stopped here because the unsigned casts below would turn it into a huge number.
  if (account_revision < 1 || revision < 1 || page_index < 0 || page_index >= static_cast<std::int64_t>(kMediaPagesMax) ||
      cipher_bytes < 1 || cipher_bytes > static_cast<std::int64_t>(kMediaProtectedPageBytes) ||
      !is_lower_hex_32(secret_ref) || !is_lower_hex_32(batch_id) || !is_lower_hex_32(page_ref)) {
    return fail("account-media-invalid");
  }
  // The row's strings are moved out, so they must not be used after this. The generation is the
  // caller's, not a stored value, which lets a confirmation notice that storage was reopened in
  // between.
  AccountStreamResolution resolution{
      std::move(*channel),
      MediaWriteAuthority{std::string(account_id), std::move(secret_ref), account_revision, storage_generation},
      std::move(batch_id),
      std::move(page_ref),
      std::string(stream_reference),
      revision,
      static_cast<std::uint64_t>(page_index),
      static_cast<std::uint64_t>(cipher_bytes)};
  // The query compared the catalog only with its own reference row. This compares it with the
  // vault row, so an account saved again at revision 2 is refused while its catalog is still at 1.
  if (auto current = verify_media_authority(connection, resolution.authority, storage_generation); !current) {
    return std::unexpected(current.error());
  }
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return resolution;
}

Result<PreparedPlayback> confirm_stream_reference(Connection& connection, PreparedPlayback record,
                                                  std::uint64_t storage_generation, const AdmissionCheck& check) {
  // Refers into record, so record must stay in place until the comparison is done.
  const AccountStreamResolution& start = record.resolution;
  auto fresh = resolve_stream_reference(connection, start.authority.account_id, start.stream_ref, storage_generation,
                                        check);
  // The second resolution's own code is kept, so a channel removed since the start is reported as
  // removed and not as a revoked reference.
  if (!fresh) return refused(record, fresh.error());
  if (auto ok = check(); !ok) return refused(record, ok.error());
  if (!same_answer(*fresh, start)) return refused(record, Error{"account-media-reference-revoked", {}});
  if (auto ok = check(); !ok) return refused(record, ok.error());
  return record;
}

Result<ResolvedStream> resolve_stream_transaction(Connection& connection, const ResolveRequest& request,
                                                  std::uint64_t storage_generation, const AdmissionCheck& check) {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // A deferred SQLite transaction fixes its snapshot at the first read, so the authority and the
  // resolution below describe the same state.
  auto snapshot = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(account_catalog_storage_error(snapshot.error()));
  auto authority = load_account_media_authority(connection, request.account_id);
  if (!authority) return std::unexpected(authority.error());
  // The result is a success when the revisions agree, so !conflict is the branch with the
  // conflict. With stored revisions 1 and 2, a request for 1 and 1 fails on the media revision.
  if (auto conflict = media_revision_conflict(*authority, request.expected_account_revision,
                                              request.expected_media_revision);
      !conflict) {
    return std::unexpected(conflict.error());
  }
  auto resolution =
      resolve_stream_reference(connection, request.account_id, request.stream_reference, storage_generation, check);
  if (!resolution) return std::unexpected(resolution.error());
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // Nothing was written, yet a failed commit still discards the answer.
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(account_catalog_storage_error(committed.error()));
  }
  return ResolvedStream{std::move(*resolution), std::move(*authority)};
}

Result<PreparedPlayback> confirm_stream_transaction(Connection& connection, const ResolveRequest& request,
                                                    const AccountMediaAuthority& start, PreparedPlayback record,
                                                    std::uint64_t storage_generation, const AdmissionCheck& check) {
  auto snapshot = database::Transaction::begin(connection, "BEGIN DEFERRED");
  if (!snapshot) return refused(record, account_catalog_storage_error(snapshot.error()));
  auto authority = load_account_media_authority(connection, request.account_id);
  if (!authority) return refused(record, authority.error());
  if (auto conflict = media_revision_conflict(*authority, request.expected_account_revision,
                                              request.expected_media_revision);
      !conflict) {
    return refused(record, conflict.error());
  }
  // Needed besides the revision check, which knows only the request's two numbers: this also
  // catches a changed secret, batch or origin.
  if (!same_authority(*authority, start)) return refused(record, Error{"account-media-reference-revoked", {}});
  // The addresses move out of record here, so the failures after this line must wipe *confirmed
  // instead.
  auto confirmed = confirm_stream_reference(connection, std::move(record), storage_generation, check);
  // Already wiped by confirm_stream_reference, so the error passes through as it is.
  if (!confirmed) return confirmed;
  if (auto ok = check(); !ok) return refused(*confirmed, ok.error());
  if (auto committed = snapshot->commit(); !committed) {
    return refused(*confirmed, account_catalog_storage_error(committed.error()));
  }
  return confirmed;
}

Result<void> check_stream_reference(Connection& connection, std::string_view account_id,
                                    std::string_view stream_reference, std::uint64_t storage_generation,
                                    const AdmissionCheck& check) {
  // Runs the full resolution, so the live check refuses with the same codes as a playback start.
  auto resolved = resolve_stream_reference(connection, account_id, stream_reference, storage_generation, check);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

}  // namespace zorvex::accounts
