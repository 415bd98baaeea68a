// The small rules applied to single values wherever archive data enters or leaves the program:
// search result identifiers and counts, item metadata flags, digests, years and file names, the
// freshness of a proof that a file is gone, the identity of a title's artwork, the phrase the
// content classification looks for, and the two-check step of the download store's commit. Each
// rule has one definition here; the catalog, the providers, the item reader and the download
// store call it. No rule keeps state; the dead-file proof reads the archive clock.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_playability/playability_rules.h"
#include "common/error.h"

namespace zorvex::archives {

inline constexpr std::size_t kSearchIdentifierLimit = 100;
inline constexpr std::size_t kItemFileNameLimit = 1024;
inline constexpr std::int64_t kDeadProofFreshnessMs = 120'000;

// One search result's "identifier" (absent when missing or not a string): 1 to 100 bytes of
// ASCII letters, digits, ".", "_" and "-", beginning with a letter or a digit, and not yet on
// its page (`page` collects the page's identifiers, byte for byte; an accepted one is added).
bool accept_search_identifier(std::optional<std::string_view> identifier, std::set<std::string>& page);

// Absent or anything but the boolean true or the exact string "true": false.
bool json_flag(const boost::json::value* value);

// An integer written without fraction or exponent and within the signed 64-bit range; anything
// else (absent, 5.0, 1e3, out of range, a string) gives none.
std::optional<std::int64_t> json_i64(const boost::json::value* value);

// A search result's download count: json_i64, with none and negative values counted as 0.
std::int64_t search_download_count(const boost::json::value* value);

// The 40 characters with ASCII capitals in small form.
std::string lowercase_sha1_hex(std::string_view forty);

// The provider digest an item file's "sha1" text gives: exactly 40 hexadecimal digits (either
// case), stored in small letters; anything else gives none (and is no error).
std::optional<std::string> provider_sha1_of(std::optional<std::string_view> text);

// Four characters: four digits, or "+" or "-" and three digits (the signed value); else none.
std::optional<std::int64_t> parse_year_digits(std::string_view four);

// Split at every "/" keeping empty pieces: true when any piece is empty, "." or "..". An empty
// name is one empty piece.
bool has_unsafe_path_segment(std::string_view name);

// Archive text: at most `limit` bytes of UTF-8, not blank once Unicode white space is trimmed,
// no control character (U+0000 to U+001F, U+007F to U+009F).
bool accept_archive_text(std::string_view text, std::size_t limit);

// An item file name as the item reader and the download store accept it: archive text of at
// most 1,024 bytes, not beginning with "/", holding no "\", and no unsafe path segment.
bool accept_item_file_name(std::string_view name);

// Observed 0 to 120,000 ms before `now_ms` (none: the clock failed, so not fresh); a proof from
// the future, or one whose age overflows, is not fresh.
bool dead_proof_is_fresh(const DeadFileProof& proof, std::optional<std::int64_t> now_ms);

// Whether the artwork chosen now differs from the one the title recorded: nothing recorded is
// never a change; a recorded one and none now is; otherwise the five members byte for byte,
// the digest counting as equal only when both are absent or both hold the same bytes.
bool artwork_identity_changed(const std::optional<Artwork>& recorded, const std::optional<Artwork>& current);

// Three consecutive words exactly "adopt", "a", "pet".
bool has_adopt_a_pet(const std::vector<std::string>& words);

// The download store's two checks: the first (the job's admission) and, only when it passes, the
// second (the download's shared continue check). The first failure's code is the result.
Result<void> run_store_closure(const std::function<Result<void>()>& first,
                               const std::function<Result<void>()>& second);

}  // namespace zorvex::archives
