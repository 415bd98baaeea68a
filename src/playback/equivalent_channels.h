// Equivalent live channels: the other catalog channels that carry the same programme as a selected
// one right now, so the player can offer them when its stream fails. Two channels are equivalent
// when the reviewed guide crosswalk maps both to the same XMLTV channel of one published, fresh
// guide source, they lie in the same country, region and state, and they agree in their
// pay-per-view flag. Without a fresh guide and exactly one programme on air the list is the
// selected channel alone. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::database {
class Connection;
}

namespace zorvex::playback {

struct PublicQuery {
  std::string channel_id;
  std::string catalog_revision;  // canonical decimal
};

struct PublicEquivalents {
  std::string channel_id;
  std::string catalog_revision;
  std::optional<std::int64_t> valid_until_ms;  // null: not derived from the guide
  std::vector<std::string> candidates;         // the selected channel first, 16 at most
};

inline constexpr std::size_t kEquivalentCandidates = 16;

// 1 to 16,384 bytes, no character below U+0020 or in U+007F..U+009F. Error:
// "equivalent-source-invalid".
Result<void> validate_source_text(std::string_view text);

// A non-negative decimal integer written exactly as it formats back (no sign, no leading zero, no
// white space; "0" is one). Error: "equivalent-source-invalid".
Result<std::uint64_t> parse_canonical_revision(std::string_view text);

// Runs in one deferred read transaction of its own on `connection` (read-only), rolled back at the
// end. `now_ms` is the current time. Errors: "equivalent-source-invalid", "equivalent-source-stale"
// (the stored catalog revision moved), "equivalent-source-storage", and the codes of the
// projection check and the pay-per-view function registration.
Result<PublicEquivalents> find_equivalent_live_channels(database::Connection& connection, const PublicQuery& query,
                                                        std::int64_t now_ms);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct RecordInfo<playback::PublicQuery> {
  using R = playback::PublicQuery;
  static constexpr std::string_view name = "PublicQuery";
  static constexpr auto members =
      std::make_tuple(field("channelId", &R::channel_id), field("catalogRevision", &R::catalog_revision));
};

template <>
struct RecordInfo<playback::PublicEquivalents> {
  using R = playback::PublicEquivalents;
  static constexpr std::string_view name = "PublicEquivalents";
  static constexpr auto members = std::make_tuple(
      field("channelId", &R::channel_id), field("catalogRevision", &R::catalog_revision),
      field("validUntilMs", &R::valid_until_ms, Presence::Optional, Absent::Null), field("candidates", &R::candidates));
};

}  // namespace zorvex::record
