// The media files of a found title and the one road every later user of a file takes: the page
// of a title's playable files, the resolution of a file reference for playback and for download
// (at a known catalog revision, in one read transaction), the check that a remembered file is
// still the same file, and the removal of a file the archive service proved gone.
//
// Every operation runs on a connection of the archive library that its caller opened for one
// operation (archive_library_read / archive_library_write); the resolvers open their own
// transaction except `read_archive_file`, which runs inside the caller's.
//
// Files of the other public archive providers are the provider catalog's: a reference it knows is
// handed to the `ProviderFileCatalog` the caller passes, unchanged both ways. With no provider
// catalog given every reference is read as an Internet Archive one.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "archives/archive_library_store/archive_library_types.h"
#include "archives/archive_playability/playability_rules.h"
#include "common/error.h"
#include "common/record.h"
#include "database/sqlite.h"

namespace zorvex::archives {

inline constexpr std::size_t kTitleFileLimit = 1000;
inline constexpr std::uint64_t kTitleFileOffsetLimit = 1000;
inline constexpr std::uint64_t kTitleFilePageLimit = 50;
inline constexpr std::size_t kFileRowTextBytes = 512;
inline constexpr std::size_t kArchiveFileServerLimit = 3;
inline constexpr std::uint64_t kArchiveFileSizeLimit = 68'719'476'736;  // 2^36

// An Internet Archive file as its eligible row holds it.
struct ArchiveFileRecord {
  std::string item_id;
  std::string file_name;
  std::string size_bytes;  // the stored decimal text
  std::optional<std::string> sha1;
  std::vector<std::string> servers;  // at most 3, in stored order
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> provider_index;
  friend bool operator==(const ArchiveFileRecord&, const ArchiveFileRecord&) = default;
};

// A provider file as the provider catalog resolves it; the selection digest changes whenever
// anything the variant's selection depends on changes. The title reference is the provider
// title's, so a removal of that title finds a session playing the file.
struct ProviderFileRecord {
  std::string file_ref;
  std::string selection_digest;
  std::string title_ref;
  friend bool operator==(const ProviderFileRecord&, const ProviderFileRecord&) = default;
};

using ResolvedArchiveFile = std::variant<ArchiveFileRecord, ProviderFileRecord>;

// What a download starts from: the file with its title.
struct ArchiveDownloadSource {
  ArchiveFileRecord file;
  std::string file_ref;
  std::string title_ref;
  std::string title;
  std::string file_title;  // the stored file title, or the file name
  friend bool operator==(const ArchiveDownloadSource&, const ArchiveDownloadSource&) = default;
};

// The argument `request` of the title files page.
struct FilesQuery {
  std::string request_id;
  std::uint32_t schema_version = 0;
  std::string title_ref;
  std::string expected_revision;
  std::uint64_t offset = 0;
  std::uint64_t page_size = 0;
};

// The provider facts of a provider file, written as the provider catalog gives them.
struct ArchiveTitleFile {
  std::string file_ref;
  std::string title;
  std::string file_name;
  std::string item_id;
  std::string format;
  std::optional<double> duration_seconds;
  std::optional<std::string> size_bytes;
  std::string availability = "unverified";
  std::int64_t observed_ms = 0;
  std::optional<boost::json::value> provider_facts;
};

struct ArchiveTitleFilesPage {
  std::uint32_t schema_version = 1;
  std::string revision;
  std::string title_ref;
  std::uint64_t total_count = 0;
  std::uint64_t offset = 0;
  std::vector<ArchiveTitleFile> files;
  bool more = false;
};

struct DeadFileRemoval {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string revision;
  std::uint64_t confirmed_dead = 0;
  std::uint64_t title_count = 0;
};

// The provider catalog's side of this road. Each member runs on the caller's connection inside
// the caller's transaction; its codes pass through unchanged.
struct ProviderFileCatalog {
  // A stored provider variant, or a removed provider file.
  std::function<Result<bool>(database::Connection&, std::string_view file_ref)> file_known;
  std::function<Result<ProviderFileRecord>(database::Connection&, std::string_view file_ref)> resolve_file;
  // The provider branch of the title files page, the revision already checked.
  std::function<Result<ArchiveTitleFilesPage>(database::Connection&, const FilesQuery&, std::int64_t revision,
                                              const LibraryCheck& admission)>
      list_title;
};

// "archive-file-v1" + item identifier + file name, 64 lower-case hexadecimal digits.
std::string archive_file_ref(std::string_view item_id, std::string_view file_name);

// At most 512 bytes: longer texts keep their first 384 bytes and last 125 bytes (cut on
// character boundaries) around "…".
std::string archive_file_row_text(std::string_view text);

// Errors: "archive-query-invalid", the provider catalog's codes, "archive-revision-invalid",
// "archive-revision-stale", "archive-file-limit", the admission's codes,
// "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ArchiveTitleFilesPage> list_archive_title_files(database::Connection& connection, const FilesQuery& query,
                                                       const LibraryCheck& admission,
                                                       const ProviderFileCatalog& providers = {});

// Inside the caller's transaction. Errors: the provider catalog's codes,
// "archive-file-unavailable" (removed, ineligible or no row), "archive-file-invalid" (a row
// breaking the file rules), "archive-database-failed", "sqlite-busy", "sqlite-storage-full".
Result<ResolvedArchiveFile> read_archive_file(database::Connection& connection, std::string_view file_ref,
                                              const ProviderFileCatalog& providers = {});

// The reference still resolves to the same file (duration and provider index not compared).
// Errors: "archive-file-invalid", "archive-file-changed", read_archive_file's codes.
Result<void> resolve_archive_file(database::Connection& connection, std::string_view file_ref,
                                  const ResolvedArchiveFile& expected, const ProviderFileCatalog& providers = {});

// The file at `expected_revision`, in one deferred transaction. Errors: "archive-file-invalid",
// "archive-revision-invalid", "archive-revision-stale", read_archive_file's codes.
Result<ResolvedArchiveFile> check_archive_file_revision(database::Connection& connection, std::string_view file_ref,
                                                        std::string_view expected_revision,
                                                        const ProviderFileCatalog& providers = {});

// As check_archive_file_revision, then the title. Errors: its codes,
// "public-archive-download-unsupported" (a provider file).
Result<ArchiveDownloadSource> resolve_download_source(database::Connection& connection, std::string_view file_ref,
                                                      std::string_view expected_revision,
                                                      const ProviderFileCatalog& providers = {});

// Milliseconds since the Unix epoch, for the proof's freshness.
using ArchiveClock = std::function<Result<std::int64_t>()>;

// In one immediate transaction: the row removed when the proof names it, every title left
// without an eligible file with it, and the revision raised by one; nothing when the file is
// already gone. Errors: "archive-dead-proof-invalid", "archive-clock-invalid",
// "archive-revision-invalid", "archive-revision-stale", "archive-revision-exhausted", the
// admission's codes, the namespace advance's codes, "archive-database-failed", "sqlite-busy",
// "sqlite-storage-full".
Result<DeadFileRemoval> remove_dead_archive_file(database::Connection& connection, std::string_view file_ref,
                                                 std::string_view expected_revision, const DeadFileProof& proof,
                                                 const LibraryCheck& admission, const ArchiveClock& clock = {});

std::string write_archive_title_files_json(const ArchiveTitleFilesPage& page);
std::string write_dead_file_removal_json(const DeadFileRemoval& removal);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::FilesQuery> {
  using R = archives::FilesQuery;
  static constexpr std::string_view name = "FilesQuery";
  static constexpr auto members = std::make_tuple(
      field("requestId", &R::request_id), field("schemaVersion", &R::schema_version), field("titleRef", &R::title_ref),
      field("expectedRevision", &R::expected_revision), field("offset", &R::offset), field("pageSize", &R::page_size));
};

template <>
struct RecordInfo<archives::ArchiveTitleFile> {
  using R = archives::ArchiveTitleFile;
  static constexpr std::string_view name = "ArchiveFileRow";
  static constexpr auto members = std::make_tuple(
      field("fileRef", &R::file_ref), field("title", &R::title), field("fileName", &R::file_name),
      field("itemId", &R::item_id), field("format", &R::format),
      field("durationSeconds", &R::duration_seconds, Presence::Optional, Absent::Null),
      field("sizeBytes", &R::size_bytes, Presence::Optional, Absent::Null), field("availability", &R::availability),
      field("observedMs", &R::observed_ms), field("providerFacts", &R::provider_facts, Presence::Optional, Absent::Omit));
};

template <>
struct RecordInfo<archives::ArchiveTitleFilesPage> {
  using R = archives::ArchiveTitleFilesPage;
  static constexpr std::string_view name = "ArchiveTitleFiles";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("revision", &R::revision), field("titleRef", &R::title_ref),
      field("totalCount", &R::total_count), field("offset", &R::offset), field("files", &R::files),
      field("more", &R::more));
};

template <>
struct RecordInfo<archives::DeadFileRemoval> {
  using R = archives::DeadFileRemoval;
  static constexpr std::string_view name = "DeadFileRemoval";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed), field("revision", &R::revision),
      field("confirmedDead", &R::confirmed_dead), field("titleCount", &R::title_count));
};

}  // namespace zorvex::record
