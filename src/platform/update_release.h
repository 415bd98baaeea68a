// The records of the update check: the program's three-part version, the release document that
// the code-hosting service's release feed answers with, and the choice of the one release file
// for this platform. Pure values and readers; fetching the feed is the update check's work
// (update_check.h).
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::platform {

// A release version, major first; compared lexicographically.
struct VersionTriplet {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionTriplet&, const VersionTriplet&) = default;
};

// Appends the three numbers in decimal joined by "." (0.1.33).
void format_version_triplet(std::string& out, const VersionTriplet& version);
std::string version_text(const VersionTriplet& version);

// Unicode White_Space trimmed, one leading lower-case "v" dropped, then exactly three parts of 1
// to 9 ASCII digits joined by "." (leading zeros allowed); anything else is none.
std::optional<VersionTriplet> parse_version_triplet(std::string_view text);

// One downloadable file of a release. The feed sends many more members; they are skipped.
struct GitHubAsset {
  std::string name;
  std::uint64_t size = 0;
  std::string browser_download_url;
  std::optional<std::string> digest;  // "sha256:" and 64 hexadecimal digits, when the feed has one
  std::optional<std::string> state;   // the upload state ("uploaded")
};

// The latest release as the feed answers it (snake_case keys, unknown members skipped). A
// member that is present must still have its form: a `draft` that is not a boolean or an
// `assets` that is not an array fails the whole document.
struct GitHubRelease {
  std::string tag_name;
  std::optional<std::string> name;
  std::optional<std::string> body;
  bool draft = false;
  bool prerelease = false;
  std::optional<std::string> published_at;
  std::optional<std::string> html_url;
  std::vector<GitHubAsset> assets;
};

// The largest release document read; one byte more is "update-release-invalid".
inline constexpr std::size_t kReleaseDocumentLimit = 1048576;
// The largest release file accepted (512 MiB).
inline constexpr std::uint64_t kReleaseFileLimit = 536870912;

// What a successful check leaves for the download: the one file of a newer release that passed
// every check.
struct CheckedRelease {
  std::string asset_name;
  std::string download_url;
  std::string sha256;  // 64 lower-case hexadecimal digits
  VersionTriplet version;
  std::uint64_t size = 0;  // as the feed states it
};

// The latest release as the About view shows it (camelCase, every member written).
struct ReleaseSummary {
  std::string version;
  std::string title;
  std::string notes;
  std::optional<std::string> published;
  std::optional<std::string> releasePage;
  std::uint64_t bytes = 0;  // the chosen file's size; 0 when the release is not newer
};

// The reply of update_check.
struct UpdateCheckResult {
  std::string installed;
  std::optional<ReleaseSummary> latest;
  bool newer = false;
};

// The reply and, for a newer release whose file passed every check, what the download needs.
struct UpdateSelection {
  UpdateCheckResult reply;
  std::optional<CheckedRelease> checked;
};

// The repository's web address ("https://host/owner/name", no trailing slash): the release pages
// are under it + "/releases/", the files under it + "/releases/download/".
struct ReleaseOrigin {
  std::string_view repository_web;
  std::string_view platform;      // "windows", "android", "linux"
  std::string_view architecture;  // "x86_64", "aarch64", "arm"
};

// The end of the release file's name for a platform ("Linux-x86_64"), or none when the
// platform has no release file.
std::optional<std::string_view> release_file_suffix(std::string_view platform, std::string_view architecture);

// The release compared with the installed version and, when newer, its one file for the
// platform checked: name, address, size, state and digest. Errors: "update-no-release",
// "update-release-invalid", "update-platform-unsupported", "update-asset-missing",
// "update-asset-invalid", "update-unverifiable".
Result<UpdateSelection> select_update_asset(const GitHubRelease& release, const VersionTriplet& installed,
                                            const ReleaseOrigin& origin);

// The feed's body as received: at most kReleaseDocumentLimit bytes, read as a GitHubRelease
// ("update-release-invalid" otherwise), then select_update_asset.
Result<UpdateSelection> read_update_feed(std::string_view body, const VersionTriplet& installed,
                                         const ReleaseOrigin& origin);

}  // namespace zorvex::platform

template <>
struct zorvex::record::RecordInfo<zorvex::platform::ReleaseSummary> {
  using R = zorvex::platform::ReleaseSummary;
  static constexpr std::string_view name = "ReleaseSummary";
  static constexpr auto members = std::make_tuple(
      field("version", &R::version), field("title", &R::title), field("notes", &R::notes),
      field("published", &R::published, Presence::Optional, Absent::Null),
      field("releasePage", &R::releasePage, Presence::Optional, Absent::Null), field("bytes", &R::bytes));
};

template <>
struct zorvex::record::RecordInfo<zorvex::platform::UpdateCheckResult> {
  using R = zorvex::platform::UpdateCheckResult;
  static constexpr std::string_view name = "UpdateCheckResult";
  static constexpr auto members =
      std::make_tuple(field("installed", &R::installed),
                      field("latest", &R::latest, Presence::Optional, Absent::Null), field("newer", &R::newer));
};

template <>
struct zorvex::record::RecordInfo<zorvex::platform::GitHubAsset> {
  using R = zorvex::platform::GitHubAsset;
  static constexpr std::string_view name = "GitHubAsset";
  static constexpr auto members = std::make_tuple(
      field("name", &R::name), field("size", &R::size), field("browser_download_url", &R::browser_download_url),
      field("digest", &R::digest), field("state", &R::state));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct zorvex::record::RecordInfo<zorvex::platform::GitHubRelease> {
  using R = zorvex::platform::GitHubRelease;
  static constexpr std::string_view name = "GitHubRelease";
  static constexpr auto members = std::make_tuple(
      field("tag_name", &R::tag_name), field("name", &R::name), field("body", &R::body),
      field("draft", &R::draft, Presence::Defaulted), field("prerelease", &R::prerelease, Presence::Defaulted),
      field("published_at", &R::published_at), field("html_url", &R::html_url),
      field("assets", &R::assets, Presence::Defaulted));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};
