// Channel health records and the health document (`Payload`): what the program has learnt about
// whether a channel's stream address works, one observation per channel address, platform and
// observer profile. So far this module holds the document reader that every incoming or stored
// health document passes through, with the record rules it applies; the target fingerprint,
// the canonical writer and the merge against the catalog come with the rest of the catalog
// read side. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace zorvex::catalog {

inline constexpr std::size_t kHealthDocumentBytes = 20971520;
inline constexpr std::size_t kHealthRecordLimit = 100000;

// One observation (`Record`). Every member is required in the JSON form.
struct HealthRecord {
  std::uint8_t schema_version = 1;
  std::string channel_id;
  std::string source_id;
  std::uint8_t checked_url_ordinal = 0;
  std::string target_fingerprint;  // 64 lower-case hex digits
  std::string platform;
  std::string observer_profile;
  std::uint64_t observed_at = 0;  // ms since the Unix epoch
  std::string verdict;
  boost::json::value evidence;  // as received
  std::string origin;           // "local" or "imported"
};

// The health text rule: at most `max_bytes` UTF-8 bytes, no character below U+0020 nor U+007F,
// and at least one character that is not a blank (U+0020, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF).
bool is_health_text(std::string_view text, std::size_t max_bytes);

// The identity of a record: the compact JSON text of [channelId, checkedUrlOrdinal, platform,
// observerProfile].
std::string health_record_key(const HealthRecord& record);

// Checks records in order; the first failure is the answer. Errors: "health-too-large" (more
// than 100,000 records, or their estimated size above 20 MiB), "health-invalid-record",
// "health-invalid-evidence", "health-invalid-status", "health-invalid-interval",
// "health-invalid-sample", "health-duplicate-record".
Result<void> validate_health_records(std::span<const HealthRecord> records);

// Reads a health document text into its records, in document order. Errors: "health-too-large"
// (a text above 20 MiB, before parsing), "health-invalid-json" (any failure to read the document
// or a record: malformed JSON, a missing, extra or repeated key, a wrong type, a number breaking
// the health integer rule), "health-unsupported-schema", and the codes of
// validate_health_records.
Result<std::vector<HealthRecord>> parse_health_document(std::string_view text);

}  // namespace zorvex::catalog
