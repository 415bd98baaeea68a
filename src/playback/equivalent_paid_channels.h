// Equivalent paid channels: the other channels of the same provider account that carry the same
// programme as a selected account channel right now. Two account channels are equivalent when
// they share the account guide's channel id, their categories name the same country, their
// names reduce to the same name key and they agree in their pay-per-view flag; the account guide
// must be fresh and show exactly one programme on air. Otherwise the list is the selected
// channel alone. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_media.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::database {
class Connection;
}

namespace zorvex::playback {

struct PaidQuery {
  std::string account_id;
  std::string account_revision;  // canonical decimal, not 0
  std::string media_revision;    // canonical decimal, not 0
  std::string channel_id;
};

struct PaidEquivalents {
  std::string account_id;
  std::string account_revision;
  std::string media_revision;
  std::string channel_id;
  std::optional<std::int64_t> valid_until_ms;            // null: not derived from the guide
  std::vector<accounts::AccountMediaEntry> candidates;  // the selected channel first, 16 at most
};

// The words of the name (accounts::channel_name_words) without the leading "us", "tv", "usa",
// "raw" and "the", joined by single spaces. Those words stay where they are not at the front.
std::string channel_name_key(std::string_view name);

// The pay-per-view text test on the channel's name or category; failing both, on the user's
// override category of the channel, if any. Error: "equivalent-source-storage".
Result<bool> account_channel_ppv_flag(database::Connection& connection, std::string_view account_id,
                                      std::string_view channel_id, const accounts::AccountMediaEntry& entry);

// Runs in one deferred read transaction of its own on `connection` (read-only), rolled back at the
// end. `now_ms` is the current time. Errors: "equivalent-source-invalid", "equivalent-source-stale"
// (the account, its media catalog or the channel is not at the asked revisions, or the channel
// was removed), "equivalent-source-storage" (a missing account table included).
Result<PaidEquivalents> find_equivalent_paid_channels(database::Connection& connection, const PaidQuery& query,
                                                      std::int64_t now_ms);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct RecordInfo<playback::PaidQuery> {
  using R = playback::PaidQuery;
  static constexpr std::string_view name = "PaidQuery";
  static constexpr auto members =
      std::make_tuple(field("accountId", &R::account_id), field("accountRevision", &R::account_revision),
                      field("mediaRevision", &R::media_revision), field("channelId", &R::channel_id));
};

template <>
struct RecordInfo<playback::PaidEquivalents> {
  using R = playback::PaidEquivalents;
  static constexpr std::string_view name = "PaidEquivalents";
  static constexpr auto members = std::make_tuple(
      field("accountId", &R::account_id), field("accountRevision", &R::account_revision),
      field("mediaRevision", &R::media_revision), field("channelId", &R::channel_id),
      field("validUntilMs", &R::valid_until_ms, Presence::Optional, Absent::Null), field("candidates", &R::candidates));
};

}  // namespace zorvex::record
