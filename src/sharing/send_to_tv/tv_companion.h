// The companion-television commands' own work. This desktop build has no television bridge:
// each command checks its arguments, forms the request the bridge would receive (a method name
// and a JSON payload), drops it unsent and answers "tv-unavailable" (`tv_disconnect` succeeds:
// a disconnect from nothing). The two that send the program first start the nearby download of
// it, whose failure code they pass on unchanged. The link checks of the nearby share address
// are here too.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::sharing::send_to_tv {

inline constexpr std::size_t kMaxPairingName = 80;  // characters
inline constexpr std::size_t kMaxPairingCode = 16;  // characters

// What the bridge would receive.
struct BridgeRequest {
  std::string method;
  std::string payload;  // a JSON object
};

// The nearby download as the television commands use it (the nearby owner provides it).
struct NearbyForTv {
  std::function<Result<void>()> start;  // starts or reuses the share; its code on failure
  std::function<std::optional<std::string>()> link;  // the active share's address
  std::function<std::optional<std::string>()> arm_install_report;  // a fresh 16-hex token
};

// The three private IPv4 ranges, as four decimal octets.
bool is_television_address(std::string_view host);

// Control characters removed, then the first 80 characters.
std::string clean_pairing_name(std::string_view name);

// "http://" + private IPv4 + ":" + a 16-bit port ("+" allowed before it) + "/" + six digits;
// a copy of the link, or absent.
std::optional<std::string> check_nearby_link(std::string_view link);
// The link + "/Zorvex.apk".
std::optional<std::string> nearby_app_file_link(std::string_view link);
// "zorv://open?reply=" + link + "/installed/" + token (16 of 0-9a-f).
std::optional<std::string> nearby_install_reply_link(std::string_view link, std::string_view token);

// The bridge is absent: every request ends here ("tv-unavailable").
Result<void> send_to_bridge(const BridgeRequest& request);

// The commands' work. Errors as their Parts say: "tv-address", "tv-pair-wrong-code",
// "tv-nearby-off", the nearby download's codes, and "tv-unavailable" for every request that
// passed its checks.
Result<void> tv_connect(std::string_view host);
Result<void> tv_pair_start(std::string_view host, std::string_view name);
Result<void> tv_pair_finish(std::string_view code);
Result<void> tv_simple(std::string_view method);  // tvFind, tvForget, tvStatus
Result<void> tv_disconnect();
Result<void> tv_get_helper();
Result<void> tv_send_zorv(const NearbyForTv& nearby);
Result<void> tv_open_zorv(const NearbyForTv& nearby);

}  // namespace zorvex::sharing::send_to_tv
