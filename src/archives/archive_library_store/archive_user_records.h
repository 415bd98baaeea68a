// The records of the user's own decisions in the archive library: the favourite request and its
// result, the removal scopes and the one result record the title, file and library removals
// share. The results are written for the front end with camelCase keys in the order below, so
// do not reorder the member tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"

namespace zorvex::archives {

struct FavoriteRequest {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string title_ref;
  std::string expected_revision;  // decimal text
  bool value = false;             // true makes the title a favourite
};

struct ArchiveFavoriteResult {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;  // decimal text, after the operation
  std::string title_ref;
  bool favorite = false;
};

enum class ArchiveRemovalScope : std::uint8_t { Title, File, Library };

struct ArchiveRemovalResult {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;  // decimal text
  std::uint64_t removed_titles = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t removed_favorites = 0;
  std::uint64_t cleared_progress = 0;
  bool cleanup_pending = false;
};

// 64 bytes, each "0" to "9" or "a" to "f": the only form a reference from the front end takes.
inline bool is_archive_reference(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A row count as a removal count (SQLite counts are never negative).
inline std::uint64_t removal_count(std::int64_t rows) { return rows < 0 ? 0 : static_cast<std::uint64_t>(rows); }

std::string serialize_archive_favorite_result(const ArchiveFavoriteResult& result);
std::string serialize_clear_library_result(const ArchiveRemovalResult& result);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::FavoriteRequest> {
  using R = archives::FavoriteRequest;
  static constexpr std::string_view name = "FavoriteRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("titleRef", &R::title_ref), field("expectedRevision", &R::expected_revision), field("value", &R::value));
};

template <>
struct RecordInfo<archives::ArchiveFavoriteResult> {
  using R = archives::ArchiveFavoriteResult;
  static constexpr std::string_view name = "ArchiveFavoriteResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("titleRef", &R::title_ref), field("favorite", &R::favorite));
};

template <>
struct RecordInfo<archives::ArchiveRemovalResult> {
  using R = archives::ArchiveRemovalResult;
  static constexpr std::string_view name = "ArchiveRemovalResult";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("removedTitles", &R::removed_titles), field("removedFiles", &R::removed_files),
      field("removedFavorites", &R::removed_favorites), field("clearedProgress", &R::cleared_progress),
      field("cleanupPending", &R::cleanup_pending));
};

}  // namespace zorvex::record
