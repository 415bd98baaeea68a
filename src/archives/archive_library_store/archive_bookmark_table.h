// The stored bookmarks of streamed Internet Archive files, as a table: the rules a stored row
// must keep (its file identity and its position), the bookmark revision's one row, and the check
// of the whole table that every save and every integrity check of the library runs. The saves and
// reads of one bookmark build on these (archive_playback_owner/bookmarks.h). Each function runs
// on the caller's connection and transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "archives/archive_download_store/download_records.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::archives {

// At most this many rows, and at most this many counted bytes: the byte lengths of the five
// identity columns plus kBookmarkRowOverhead a row.
inline constexpr std::int64_t kBookmarkRowLimit = 10'000;
inline constexpr std::int64_t kBookmarkByteBudget = 4'194'304;
inline constexpr std::int64_t kBookmarkRowOverhead = 192;

// A file reference (64 lowercase hexadecimal digits, the digest of the item and file name), an
// item identifier of ASCII letters, digits, "-", "." and "_" (1 to 100 bytes), an accepted item
// file name, a canonical size from 1 to 2^36 and a SHA-1 of 40 lowercase hexadecimal digits.
bool valid_bookmark_identity(std::string_view file_ref, std::string_view item_id, std::string_view file_name,
                             std::string_view size, std::string_view sha1);

// A stored row's position columns as a position: none when a value is negative, `completed` is
// neither 0 nor 1, or the position breaks the bounds of a save (archive_download_store::valid_position).
std::optional<archive_download_store::Position> stored_bookmark_position(std::int64_t position_ms,
                                                                         std::optional<std::int64_t> duration_ms,
                                                                         std::int64_t completed,
                                                                         std::int64_t observed_ms);

// The revision of the one meta row. Errors: "archive-bookmark-invalid" (not exactly one row, or a
// negative revision), "archive-bookmark-storage-failed" (a statement, or no singleton row; busy
// and full storage keep their own codes).
Result<std::int64_t> read_archive_bookmark_revision(database::Connection& connection);

// The whole table: the revision first, then every row's identity, completion flag and position,
// the row limit and the byte budget. Errors: the revision's, "archive-bookmark-invalid" (a row
// breaks a rule), "archive-bookmark-limit" (a row past 10,000 or past the budget),
// "archive-bookmark-storage-failed" (a statement or a column of the wrong type).
Result<void> read_archive_bookmarks(database::Connection& connection);

}  // namespace zorvex::archives
