// What the rest of the program sees of an account's stored media catalog: one account channel
// as the channel queries read it, and the words of a channel name as the account catalog
// compares names (quality words such as "hd" or "4k" are not part of a name).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.h"

namespace zorvex::accounts {

struct AccountMediaEntry {
  std::string id;
  std::string name;
  std::string category;
  std::optional<std::string> provider_id;
  std::optional<std::string> epg_id;
  std::string stream_reference;

  friend bool operator==(const AccountMediaEntry&, const AccountMediaEntry&) = default;
};

// The maximal runs of Unicode alphabetic or numeric characters, each in full Unicode lower
// case, without the quality words "hd", "sd", "4k", "fhd", "uhd", "60fps" and "30fps". Every
// other character separates words; broken UTF-8 counts as a separator.
std::vector<std::string> channel_name_words(std::string_view name);

}  // namespace zorvex::accounts

namespace zorvex::record {

template <>
struct RecordInfo<accounts::AccountMediaEntry> {
  using R = accounts::AccountMediaEntry;
  static constexpr std::string_view name = "AccountMediaEntry";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("category", &R::category),
      field("providerId", &R::provider_id, Presence::Optional, Absent::Null),
      field("epgId", &R::epg_id, Presence::Optional, Absent::Null), field("streamReference", &R::stream_reference));
};

}  // namespace zorvex::record
