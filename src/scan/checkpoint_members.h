// The bounded readers through which every check of a scan checkpoint, a packed checkpoint and a
// checkpoint mutation reads members of a parsed JSON document, the slot readers of packed tuples,
// and the cancellation check that long walks poll.
//
// Read this file first: checkpoint_fingerprint.h, checkpoint_header.h, checkpoint_writers.h,
// packed_checkpoint.h, checkpoint_document.h and packed_progress.h build on it.
//
// Member lookup on a value that is not an object, or of an absent name, yields JSON null, so an
// absent member and a member set to null fail every reader alike. Lengths count UTF-8 bytes; a
// control character is below U+0020 or from U+007F to U+009F; "blank" is empty or only Unicode
// White_Space. Every reader fails with "scan-checkpoint-invalid". Pure functions; the views they
// return point into the document and live as long as it does.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::scan {

inline constexpr std::string_view kCheckpointInvalid = "scan-checkpoint-invalid";
inline constexpr std::string_view kCheckpointTooLarge = "scan-checkpoint-too-large";

inline std::unexpected<Error> checkpoint_invalid() { return fail(std::string(kCheckpointInvalid)); }

// The caller's cancellation check: success, or the code the long check stops with unchanged.
// An empty function is the check that never fails.
using CancelCheck = std::function<Result<void>()>;

inline Result<void> poll(const CancelCheck& cancel) {
  if (!cancel) return {};
  return cancel();
}
// Long walks poll before items 0, 128, 256, ...
inline Result<void> poll_every_128(const CancelCheck& cancel, std::size_t position) {
  if (position % 128 != 0) return {};
  return poll(cancel);
}

// Runs `step`; a failure passes unchanged, a success becomes "canceled" when the flag is raised
// as the step returns.
Result<void> run_step_or_cancel(const std::function<Result<void>()>& step,
                                const std::atomic<bool>& cancel_flag);

// The named member, or null.
const boost::json::value& member_or_null(const boost::json::value& object, std::string_view name);

// Whether the object holds the member at all (null included).
bool has_member(const boost::json::value& object, std::string_view name);
// Whether the value is a string byte-equal to `text`.
bool is_text(const boost::json::value& value, std::string_view text);

// The value as a non-negative integer written without sign, fraction or exponent.
std::optional<std::uint64_t> non_negative_integer(const boost::json::value& value);

bool is_blank_text(std::string_view utf8);
bool has_control_character(std::string_view utf8);

Result<std::string_view> checkpoint_string_field(const boost::json::value& object,
                                                 std::string_view name, std::size_t byte_limit,
                                                 bool blanks_allowed);
Result<const boost::json::array*> checkpoint_array_field(const boost::json::value& object,
                                                         std::string_view name,
                                                         std::size_t max_count);
Result<std::uint64_t> checkpoint_integer_field(const boost::json::value& object,
                                               std::string_view name, std::uint64_t limit);
// 64 lower-case hexadecimal digits: the value itself, and a named member.
Result<std::string_view> digest_text(const boost::json::value& value);
Result<std::string_view> checkpoint_digest_field(const boost::json::value& object,
                                                 std::string_view name);
// The value is an object whose every member name is in `allowed` (exact comparison).
Result<void> check_allowed_keys(const boost::json::value& value,
                                std::initializer_list<std::string_view> allowed);

// Slot readers of packed tuples: the same rules applied to a slot's value.
Result<std::string_view> packed_text(const boost::json::value& value, std::size_t byte_limit,
                                     bool blanks_allowed);
// A non-negative integer strictly below `bound`.
Result<std::uint64_t> packed_index(const boost::json::value& value, std::uint64_t bound);
// An array of exactly `count` elements.
Result<const boost::json::array*> packed_tuple(const boost::json::value& value,
                                               std::size_t count);
// An array of zero elements (nullptr: absent) or one element (that element).
Result<const boost::json::value*> packed_optional(const boost::json::value& value);

// A string of exactly 43 characters of canonical unpadded base64url for 32 bytes; the bytes as
// 64 lower-case hexadecimal digits.
Result<std::string> decode_packed_digest(const boost::json::value& value);
// The same reading, the 32 bytes themselves.
Result<std::array<std::uint8_t, 32>> decode_packed_digest_bytes(const boost::json::value& value);
// The same reading without the bytes: whether the value is such a string.
bool is_packed_digest(const boost::json::value& value);
// The 32 bytes of 64 lower-case hexadecimal digits as canonical unpadded base64url.
std::string encode_packed_digest(std::string_view hex64);

// The first element that is an object whose `id` is a string byte-equal to `id`, or nullptr.
const boost::json::value* find_entry_by_id(const boost::json::array& entries, std::string_view id);

}  // namespace zorvex::scan
