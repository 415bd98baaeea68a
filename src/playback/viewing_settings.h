// The viewing settings: whether adult content is hidden and a buffer profile per provider account,
// stored in two small tables of the main database that the first write needing them creates
// (viewing_settings_v1, account_playback_settings_v1). Nothing is cached: every read goes to the
// database. The functions here run on a connection the caller opened and holds; the commands'
// storage jobs supply it (read-only for reads, read-write under the writer lock for writes).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::database {
class Connection;
}

namespace zorvex::playback {

// An account's buffer profile; stored and written as "fast", "balanced", "smooth".
enum class Buffer : std::uint8_t { Fast, Balanced, Smooth };

struct ViewingSettings {
  std::uint32_t schema_version = 1;
  bool hide_adult = true;                          // true when nothing is stored
  std::map<std::string, Buffer> account_buffers;  // byte order of the account ids
};

struct ViewingSettingsWrite {
  std::uint8_t schema_version = 0;
  std::optional<bool> hide_adult;
  std::optional<std::string> account_id;
  std::optional<Buffer> buffer;
};

// Exactly two shapes, both with schemaVersion 1: hideAdult alone; or accountId (32 lower-case
// hexadecimal characters) with buffer, hideAdult allowed beside them. Error:
// "viewing-settings-invalid".
Result<void> validate_viewing_settings_write(const ViewingSettingsWrite& write);

// Missing tables read as defaults; only accounts still in the vault appear. Creates nothing.
// Error: "viewing-settings-storage" (also for a stored profile text that is no profile).
Result<ViewingSettings> read_viewing_settings_store(database::Connection& connection);

// Validates again, then writes in one transaction (BEGIN DEFERRED) and answers the settings read
// back inside it; on any failure nothing of the call remains. Errors: those of the validation,
// "viewing-settings-storage-policy" (foreign keys off), "account-sign-in-required" (no vault
// table), "account-not-found", "viewing-settings-storage".
Result<ViewingSettings> write_viewing_settings_store(database::Connection& connection,
                                                     const ViewingSettingsWrite& write);

}  // namespace zorvex::playback

namespace zorvex::record {

template <>
struct EnumInfo<playback::Buffer> {
  static constexpr std::array<std::pair<playback::Buffer, std::string_view>, 3> spellings{{
      {playback::Buffer::Fast, "fast"},
      {playback::Buffer::Balanced, "balanced"},
      {playback::Buffer::Smooth, "smooth"},
  }};
};

template <>
struct RecordInfo<playback::ViewingSettings> {
  using R = playback::ViewingSettings;
  static constexpr std::string_view name = "ViewingSettings";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("hideAdult", &R::hide_adult),
                      field("accountBuffers", &R::account_buffers));
};

template <>
struct RecordInfo<playback::ViewingSettingsWrite> {
  using R = playback::ViewingSettingsWrite;
  // The name argument errors quote ("struct Write with 4 elements").
  static constexpr std::string_view name = "Write";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version),
      field("hideAdult", &R::hide_adult, Presence::Optional, Absent::Omit),
      field("accountId", &R::account_id, Presence::Optional, Absent::Omit),
      field("buffer", &R::buffer, Presence::Optional, Absent::Omit));
};

}  // namespace zorvex::record
