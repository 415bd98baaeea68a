// The authority record "archive-authority-v1" in the data directory: which library belongs to
// this data directory (its Binding), whether the main database has accepted it (phase
// "prepared", then "active"), and a checksum over both. Written only at start-up under the
// exclusive lock, always as a whole file; read by every library operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_library_store/archive_library_types.h"

namespace zorvex::archives {

enum class WitnessPhase { prepared, active };

struct Witness {
  std::uint8_t schema_version = 1;
  WitnessPhase phase = WitnessPhase::prepared;
  Binding binding;
  std::string checksum;
  friend bool operator==(const Witness&, const Witness&) = default;
};

// The binding as compact JSON, keys in their fixed order (the text stored in both databases).
std::string binding_json(const Binding& binding);
// A database column's text as a Binding: exactly the five keys (or five elements), only white
// space after it. The error is the reader's message.
Result<Binding> parse_archive_binding(std::string_view text);
// The three texts 64 lowercase hexadecimal digits, the revisions not negative.
// Errors: "archive-library-integrity-failed".
Result<void> validate_archive_binding(const Binding& binding);
// SHA-256 of "[1," + the phase as a JSON string + "," + the binding's JSON + "]".
std::string archive_authority_checksum(WitnessPhase phase, const Binding& binding);

// No record when the file does not exist. Errors: "storage-link-refused",
// "archive-library-storage-failed", "archive-library-repair-required" (a directory, a link,
// above 4,096 bytes, unreadable, wrong version, bad binding or checksum).
Result<std::optional<Witness>> read_archive_authority(const std::filesystem::path& data_directory);
// Replaces the record as a whole and reads it back. Errors: "storage-link-refused",
// "archive-library-storage-failed", "archive-library-repair-required" (the read-back differs).
Result<void> write_archive_authority(const std::filesystem::path& data_directory, const Binding& binding,
                                     WitnessPhase phase);

}  // namespace zorvex::archives
