// What the inspection and the refresh of an account answer, and the reference check both run on
// their request before anything else: the account id rule and the expected revision's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "accounts/account_records.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::accounts {

// The report of inspect_iptv_account: the account signed in and its live catalog was acquired;
// nothing was stored and no stream was opened.
struct AccountInspection {
  std::uint8_t schema_version = 1;
  std::string account_id;
  AccountRevision revision;  // as read from the vault
  std::uint64_t channels = 0;
  bool supplied_guide = false;
  std::optional<std::uint64_t> max_connections;  // the sign-in's; none for playlist accounts
  bool playback_verified = false;                // always false: no stream is opened
};

// The answer of a committed refresh_iptv_account: the account revision is the one the caller
// sent (a refresh never changes it), the media revision the newly stored catalog's.
struct AccountRefreshResult {
  std::uint8_t schema_version = 1;
  bool committed = true;
  std::string account_id;
  AccountRevision account_revision;
  std::string media_revision;  // decimal
  std::uint64_t channels = 0;
  std::uint64_t skipped = 0;
  bool cleanup_pending = false;
};

// Schema version 1, an account id of 32 lower-case hexadecimal digits and a revision text of 1
// to 19 ASCII digits without a leading zero ("account-reference-invalid"), at most
// 9223372036854775807 ("account-revision-invalid"). Answers the expected revision.
Result<std::int64_t> check_account_reference(const InspectRequest& request);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::AccountInspection> {
  using R = accounts::AccountInspection;
  static constexpr std::string_view name = "AccountInspection";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("accountId", &R::account_id),
      field("revision", &R::revision), field("channels", &R::channels), field("suppliedGuide", &R::supplied_guide),
      field("maxConnections", &R::max_connections, Presence::Optional, Absent::Null),
      field("playbackVerified", &R::playback_verified));
};

template <>
struct RecordInfo<accounts::AccountRefreshResult> {
  using R = accounts::AccountRefreshResult;
  static constexpr std::string_view name = "AccountRefreshResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed),
      field("accountId", &R::account_id), field("accountRevision", &R::account_revision),
      field("mediaRevision", &R::media_revision), field("channels", &R::channels), field("skipped", &R::skipped),
      field("cleanupPending", &R::cleanup_pending));
};

}  // namespace zorvex::record
