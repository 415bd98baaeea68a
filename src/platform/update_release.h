// The records of the update check: the program's three-part version and the release document
// that the code-hosting service's release feed answers with. Pure values and readers; fetching
// the feed and choosing the asset are the update check's work.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace zorvex::platform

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
