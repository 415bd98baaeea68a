// Stream reference resolution: what account playback asks before it reads any address. A
// channel's stream reference (a random token the channel lists give instead of addresses) is
// turned into the protected media page that holds its addresses, with proof from one snapshot
// that the reference is still granted: an entry of the account's catalog in force, a current
// media reference of the vault, a channel the user has not removed. Playback resolves once at
// the start, again after it decrypted the page (the confirmation must give the same answer),
// and the live authority check resolves while the stream plays.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_media_store.h"
#include "accounts/account_stream_checks.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "common/record.h"
#include "common/sensitive_string.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

// The `request` of start_iptv_playback.
struct ResolveRequest {
  std::uint8_t schema_version = 0;
  std::string account_id;
  std::string expected_account_revision;
  std::string expected_media_revision;
  std::string stream_reference;
};

struct AccountStreamResolution {
  std::string channel_id;
  MediaWriteAuthority authority;  // the requested account, the catalog's secret and revision, the caller's generation
  std::string batch_id;
  std::string page_ref;
  std::string stream_ref;
  std::int64_t media_revision = 0;
  std::uint64_t page_index = 0;    // 0 to 63
  std::uint64_t cipher_bytes = 0;  // 1 to 1,064,960
};

// A playback start after its page was read: the start's resolution and the stream's addresses.
struct PreparedPlayback {
  AccountStreamResolution resolution;
  std::vector<SensitiveString> urls;
};

// Overwrites every address, empties the list and releases it.
void wipe_prepared_playback(PreparedPlayback& record);

bool same_authority(const AccountMediaAuthority& a, const AccountMediaAuthority& b);

// "account-catalog-request-invalid" (schema, account id, stream reference), then
// "account-revision-invalid".
Result<void> check_playback_request(const ResolveRequest& request);

// The reference's page in the caller's snapshot: admission; the entry
// ("account-media-reference-revoked" without one); the user's removal
// ("account-channel-removed"); admission; the ids' form ("account-reference-invalid"); the
// entry's page of the current batch with its current media reference
// ("account-media-reference-revoked"); the row's bounds ("account-media-invalid"); the vault row
// still at the catalog's revision and secret ("account-removed", "account-revision-conflict");
// admission. Storage failures: the media codes.
Result<AccountStreamResolution> resolve_stream_reference(database::Connection& connection, std::string_view account_id,
                                                         std::string_view stream_reference,
                                                         std::uint64_t storage_generation,
                                                         const AdmissionCheck& check);

// The reference resolved again must give the record's answer (secret, account revision and
// generation, batch, page and media revision), else "account-media-reference-revoked". The
// record comes back unchanged, or is wiped on every failure.
Result<PreparedPlayback> confirm_stream_reference(database::Connection& connection, PreparedPlayback record,
                                                  std::uint64_t storage_generation, const AdmissionCheck& check);

struct ResolvedStream {
  AccountStreamResolution resolution;
  AccountMediaAuthority authority;
};

// The playback start's read on a read-only connection: admission; BEGIN DEFERRED; the media
// authority; both expected revisions; the resolution; admission; COMMIT (begin and commit
// failures through account_catalog_storage_error).
Result<ResolvedStream> resolve_stream_transaction(database::Connection& connection, const ResolveRequest& request,
                                                  std::uint64_t storage_generation, const AdmissionCheck& check);

// The confirmation after the page was decrypted: BEGIN DEFERRED; the authority (equal to the
// start's in all five fields, else "account-media-reference-revoked") and both revisions;
// confirm_stream_reference; admission; COMMIT. The record's addresses are wiped on failure.
Result<PreparedPlayback> confirm_stream_transaction(database::Connection& connection, const ResolveRequest& request,
                                                    const AccountMediaAuthority& start, PreparedPlayback record,
                                                    std::uint64_t storage_generation, const AdmissionCheck& check);

// resolve_stream_reference keeping only success: the form the live authority check takes.
Result<void> check_stream_reference(database::Connection& connection, std::string_view account_id,
                                    std::string_view stream_reference, std::uint64_t storage_generation,
                                    const AdmissionCheck& check);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::ResolveRequest> {
  using R = accounts::ResolveRequest;
  static constexpr std::string_view name = "ResolveRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("expectedAccountRevision", &R::expected_account_revision),
      field("expectedMediaRevision", &R::expected_media_revision), field("streamReference", &R::stream_reference));
};

}  // namespace zorvex::record
