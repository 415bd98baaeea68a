// The nearby download owner: at most one share of the program file on the local network at a
// time, its counters, and why the last share ended. Commands read its status; the window's
// destruction and `nearby_stop` end the share. The serve loop that fills the counters arrives
// with the share itself (`nearby_start`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "common/poisonable.h"
#include "common/record.h"

namespace zorvex::sharing::nearby_download {

enum class EndReason : std::uint8_t { Guesses, Network };
enum class CheckIn : std::uint8_t { Same, Different };

// Addresses tracked by the wrong-code and visitor tables of one share.
inline constexpr std::size_t kTrackedAddresses = 1024;
// Wrong codes after which the share ends, and per address after which it is refused.
inline constexpr std::uint32_t kShareGuessLimit = 20;
inline constexpr std::uint32_t kAddressGuessLimit = 4;

// Shared by the owner, the serve loop and every connection of one share.
struct ShareCounters {
  // Wrong-code requests per peer address, and of all peers together.
  Poisonable<std::map<std::string, std::uint32_t>> failures{"nearby-unavailable"};
  std::atomic<std::uint32_t> total_failures{0};
  // The one installed report the share still takes (16 lowercase hexadecimal digits).
  Poisonable<std::optional<std::string>> install_id{"nearby-unavailable"};
  Poisonable<std::set<std::string>> visitors{"nearby-unavailable"};
  std::atomic<std::uint32_t> downloads{0};
  std::atomic<std::uint32_t> completed{0};
  Poisonable<std::optional<CheckIn>> check_in{"nearby-unavailable"};
  std::atomic<bool> closed{false};
};

// Counts one wrong-code request of `peer`: its own count while the table has room, the share's
// total always.
void record_failed_guess(ShareCounters& counters, const std::string& peer);
// More than four wrong codes from `peer`; a poisoned table counts as blocked.
bool address_blocked(ShareCounters& counters, const std::string& peer);

// The kinds of program file a share may serve; this platform serves its Linux build.
enum class FileKind : std::uint8_t { AndroidAll, Android64, Windows, Linux };

// The program file of one share: found, measured and hashed once before the listener opens.
struct ServedFile {
  std::filesystem::path path;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t size = 0;
  std::string download_name;
  std::string content_type;
  std::string hint;
  FileKind kind = FileKind::Linux;
  std::optional<std::string> signer_fingerprint;
};

// This platform's served file: the installed program under its own name.
ServedFile desktop_served_file(std::filesystem::path path, std::string sha256, std::uint64_t size);

struct NearbyShare {
  std::string url;
  std::chrono::steady_clock::time_point expires;
  std::shared_ptr<ShareCounters> counters = std::make_shared<ShareCounters>();
  std::stop_source stop;
};

struct NearbyStatus {
  bool active = false;
  std::optional<std::string> url;
  std::uint64_t expires_in_ms = 0;
  std::uint32_t visitors = 0;
  std::uint32_t downloads = 0;
  std::uint32_t completed = 0;
  std::optional<EndReason> ended;
  std::optional<CheckIn> check_in;
  friend bool operator==(const NearbyStatus&, const NearbyStatus&) = default;
};

class NearbyOwner {
 public:
  Poisonable<std::optional<NearbyShare>> share{"nearby-unavailable"};
  Poisonable<std::optional<EndReason>> end_reason{"nearby-unavailable"};
};

// The share's status as the front end shows it; a share past its expiry or stopped already
// reads inactive. A poisoned lock reads as inactive (or, for the end reason, none).
NearbyStatus nearby_status_snapshot(NearbyOwner& owner,
                                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A new install check-in id for the active share, replacing the earlier one, with its result
// reset; none without an active share, a random source or a lock.
std::optional<std::string> issue_install_check_in(NearbyOwner& owner,
                                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Ends the current share whatever it is; the end reason is left as it is.
void stop_nearby_share(NearbyOwner& owner);

// Ends the current share only when it is the one at `url`, then records why.
void finish_nearby_share(NearbyOwner& owner, std::string_view url, std::optional<EndReason> reason);

}  // namespace zorvex::sharing::nearby_download

template <>
struct zorvex::record::EnumInfo<zorvex::sharing::nearby_download::EndReason> {
  using E = zorvex::sharing::nearby_download::EndReason;
  static constexpr std::array<std::pair<E, std::string_view>, 2> spellings{{
      {E::Guesses, "guesses"}, {E::Network, "network"},
  }};
};

template <>
struct zorvex::record::EnumInfo<zorvex::sharing::nearby_download::CheckIn> {
  using E = zorvex::sharing::nearby_download::CheckIn;
  static constexpr std::array<std::pair<E, std::string_view>, 2> spellings{{
      {E::Same, "same"}, {E::Different, "different"},
  }};
};

template <>
struct zorvex::record::RecordInfo<zorvex::sharing::nearby_download::NearbyStatus> {
  using S = zorvex::sharing::nearby_download::NearbyStatus;
  static constexpr std::string_view name = "NearbyStatus";
  static constexpr auto members = std::make_tuple(
      field("active", &S::active), field("url", &S::url, Presence::Optional, Absent::Null),
      field("expiresInMs", &S::expires_in_ms), field("visitors", &S::visitors),
      field("downloads", &S::downloads), field("completed", &S::completed),
      field("ended", &S::ended, Presence::Optional, Absent::Null),
      field("checkIn", &S::check_in, Presence::Optional, Absent::Null));
};
