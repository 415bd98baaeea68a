// What the cleanup's seal and apply ask about a catalog channel and its addresses: whether the
// cleanup may touch it at all, whether a source of the round still carries it (by transport
// address or by identity key), whether its live event has ended, and what the stored channel
// health says about one of its addresses. All of it reads only, on the caller's transaction.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "sources/cleanup_round.h"
#include "sources/snapshot_status.h"

namespace zorvex::sources {

// The profile under which the cleanup stores the results of its own probes.
inline constexpr std::string_view kCleanupProbeProfile = "source-cleanup-v1/top-level-http/max-20000/sequential";
inline constexpr std::uint64_t kCleanupRecentReachableMs = 604'800'000;  // 7 days
inline constexpr std::uint64_t kCleanupEvidenceWindowMs = 86'400'000;    // 24 hours

// One probed target: the HTTP status when an answer came, and whether its body was media.
struct CleanupProbeResult {
  std::string target_key;
  std::uint64_t observed_at = 0;
  std::optional<std::uint16_t> status;
  bool content_recognized = false;
  friend bool operator==(const CleanupProbeResult&, const CleanupProbeResult&) = default;
};

// What the stored health says about one address of a channel.
struct TargetEvidence {
  enum class Kind : std::uint8_t { NoEvidence, RecentlyReachable, NotGone, GoneObserved, GoneConfirmed };
  Kind kind = Kind::NoEvidence;
  std::uint64_t observed_at = 0;              // GoneObserved and GoneConfirmed
  std::optional<CleanupProbeResult> confirmed;  // GoneConfirmed
};

// Lower-case hex SHA-256 of the canonical JSON text of the value.
std::string cleanup_digest(const boost::json::value& value);

// Names one probe target: the same address with the other HTTP grant is another target.
std::string cleanup_target_key(std::string_view url, bool allow_http);

// False for ids of account, archive and partner channels, which the cleanup never touches.
bool is_source_channel_id(const boost::json::value& channel);

// The id is among the preferences' favorites or removed channels.
bool read_favorite_removed_lists(const boost::json::value& preferences, std::string_view id);

// The comparison form of a name: NFKC, trimmed, lower case.
std::string fold_text(std::string_view text);

// A channel of the "live events" category whose name pairs two sides ("A vs B").
bool is_live_event_channel(const boost::json::value& channel);

// The text opens with a bracketed tag naming a registered sport or league ("[NBA] ...").
bool has_registered_sports_token(std::string_view text);

// Whether the scan checkpoint allows live events to expire: its stored job passes review.
// Errors: the checkpoint read's codes.
Result<bool> scan_checkpoint_allows_expiry(database::Connection& connection, std::int64_t catalog_revision);

struct EntryChannelNames {
  bool has_available = false;
  std::set<std::string, std::less<>> event_names;  // folded, sports-tagged names only
};

// The folded sports-tagged names of the source's available snapshot entries. Errors: storage
// codes, the check's.
Result<EntryChannelNames> read_entry_channel_names(database::Connection& connection, std::string_view source_id,
                                                   const database::InterruptCheck& check);

// An available snapshot entry of a source of the round carries the address. Errors: storage codes.
Result<bool> sources_sharing_transport(database::Connection& connection, std::string_view url, const Round& round);

// A source of the round still lists the channel under its provider or metadata key. Errors:
// "source-cleanup-invalid", "source-snapshot-invalid", storage codes.
Result<bool> provider_entry_available(database::Connection& connection, const boost::json::value& channel,
                                      const Round& round);

// The newest qualifying stored observation of one address of the channel. Errors:
// "source-cleanup-invalid", the health target and health document codes, storage codes.
Result<TargetEvidence> read_channel_health_rows(database::Connection& connection, const boost::json::value& source,
                                                const boost::json::value& channel, std::uint64_t ordinal,
                                                std::string_view platform, std::uint64_t now_ms,
                                                std::string_view target_key);

}  // namespace zorvex::sources
