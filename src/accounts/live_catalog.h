// The live channel list of one saved account, read from its provider: the M3U playlist of a
// playlist account, or the sign-in, live categories and live streams of a player_api panel.
// Every download goes through `fetch_account_bytes` (account_http.h) one after another under
// one deadline (20 s from the start) and one byte budget (20 MiB) for the whole acquisition; each
// reply is parsed on the blocking pool by its reader. Nothing is stored: the refresh stores the
// result, the inspection only reports on it. Every downloaded body is zeroed when released.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accounts/account_channels.h"
#include "accounts/account_http.h"
#include "accounts/account_records.h"
#include "common/error.h"
#include "common/sensitive_string.h"
#include "database/storage_cell.h"
#include "shell/runtime.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kAcquisitionBudget = 20'971'520;
inline constexpr std::uint64_t kPlaylistReplyLimit = 20'971'520;
inline constexpr std::uint64_t kSignInReplyLimit = 262'144;
inline constexpr std::uint64_t kCategoriesReplyLimit = 2'097'152;
inline constexpr std::uint64_t kStreamsReplyLimit = 20'971'520;
inline constexpr std::chrono::milliseconds kAcquisitionTime{20000};

// What the acquisition reads of a signed-in account.
struct LiveCatalogAccount {
  std::string account_id;     // 32 lower-case hexadecimal digits
  std::string server_origin;  // as stored with the account
  Secret secret;
};

struct AcquiredLiveCatalog {
  std::vector<AcquiredChannel> channels;  // in the reader's order
  // player_api: the account's "xmltv.php" address (never requested here); playlist: the
  // guide address its header names, if any. Carries credentials.
  std::optional<SensitiveString> guide_url;
  std::optional<std::uint64_t> max_connections;  // the sign-in's; always absent for playlists
  std::uint64_t skipped = 0;
};

// Tests shorten the time and route the network; production leaves both as they are.
struct LiveCatalogSettings {
  std::chrono::milliseconds time = kAcquisitionTime;
  AccountNetwork network;
};

// `now_ms`: the caller's clock in milliseconds since the Unix epoch (judges the sign-in's
// expiry). Errors: the admission's codes, "account-timeout" (the deadline at a guard, or the
// fetch's), the address and request codes of `check_account_address`, `xtream_login_form` and
// `fetch_account_bytes` ("account-response-too-large" once the budget is spent among them), the
// readers' codes, "account-parser-failed" (a reader job was lost).
boost::asio::awaitable<Result<AcquiredLiveCatalog>> acquire_live_catalog(
    shell::Runtime& runtime, std::int64_t now_ms, LiveCatalogAccount account,
    std::shared_ptr<database::RequestAdmission> context, LiveCatalogSettings settings = {});

}  // namespace zorvex::accounts
