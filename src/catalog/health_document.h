// Channel health records and the health document (`Payload`): what the program has learnt about
// whether a channel's stream address works, one observation per channel address, platform and
// observer profile. This module holds the document reader that every incoming or stored health
// document passes through, the record rules it applies, the canonical writer and the target
// fingerprint that ties a record to one catalog address. Pure functions.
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

// The record as a JSON value; the writer orders its keys, which makes it the canonical form.
boost::json::value health_record_value(const HealthRecord& record);

// The identity of a record: the compact JSON text of [channelId, checkedUrlOrdinal, platform,
// observerProfile].
std::string health_record_key(const HealthRecord& record);
// The start every key of the channel's records shares, and no key of another channel has.
std::string health_key_channel_prefix(std::string_view channel_id);

// The size of the record's compact JSON in the document.
std::size_t record_text_size(const HealthRecord& record);

// Orders record keys as the front end's string comparison does (UTF-16 code units).
bool health_key_less(std::string_view a, std::string_view b);
// Sorts records by key in that order.
void sort_health_records(std::vector<HealthRecord>& records);

// The target address rule: `address` is a health text of at most 16,384 bytes that parses as an
// absolute http or https URL without user name or password; plain http only when the source's
// `allowHttp` is true. Error: "health-target-invalid".
Result<void> check_health_target_url(const boost::json::value& source, const boost::json::value& address);

// SHA-256, as 64 lower-case hex digits, of the compact JSON array ["health-target-v1", source id,
// kind, location, allowHttp, channel id, ordinal, urls[ordinal]] after the target checks.
// Error: "health-target-invalid".
Result<std::string> health_target_fingerprint(const boost::json::value& source,
                                              const boost::json::value& channel, std::uint64_t ordinal);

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

// The canonical document text of the records in the given order (callers sort first): compact,
// every object's keys in ascending byte order. Errors: the codes of validate_health_records,
// "health-too-large" for a text above 20 MiB.
Result<std::string> encode_health_document(std::span<const HealthRecord> records);

}  // namespace zorvex::catalog
