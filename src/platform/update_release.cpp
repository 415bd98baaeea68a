/*
 * Turns the text of a release feed into the reply for the user and, for a newer release, the one
 * file to download. read_update_feed bounds and parses the document, then select_update_asset
 * compares versions and checks the file. The file's name and address are not taken on trust from
 * the feed: both are rebuilt from the parsed version, the tag and the origin, and must match
 * exactly. The first failing check ends the work with its error code.
 */
#include "platform/update_release.h"

#include <algorithm>
#include <cctype>

#include "discovery/text_scan.h"

namespace zorvex::platform {
namespace {

bool is_control(char32_t c) { return (c < 0x20 && c != 0x0A) || (c >= 0x7F && c <= 0x9F); }

// Control characters (all but the line feed) removed, the first `limit` characters kept, then
// White_Space trimmed at both ends. The feed's texts are valid UTF-8 (the JSON reader checks).
std::string cleaned_text(std::string_view text, std::size_t limit) {
  std::string kept;
  // Counts kept code points, not bytes; removed control characters do not use up the limit.
  std::size_t count = 0;
  while (!text.empty() && count < limit) {
    const auto [code_point, length] = discovery::next_code_point(text);
    if (!is_control(code_point)) {
      kept.append(text.substr(0, length));
      ++count;
    }
    // Advancing by at least one byte guarantees that the loop ends even if a length of 0 were
    // reported.
    text.remove_prefix(std::max<std::size_t>(length, 1));
  }
  // Trimming comes after the cut, so white space at the start counts toward the limit and the
  // result can be shorter than `limit`.
  return std::string(discovery::trim_white_space(kept));
}

// Accepts exactly 7 + 64 = 71 bytes, with hexadecimal digits of either case; select_update_asset
// lower-cases them afterwards.
bool is_sha256_digest(std::string_view digest) {
  constexpr std::string_view prefix = "sha256:";
  if (!digest.starts_with(prefix) || digest.size() != prefix.size() + 64) return false;
  return std::ranges::all_of(digest.substr(prefix.size()),
                             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

void format_version_triplet(std::string& out, const VersionTriplet& version) {
  out += std::to_string(version.major);
  out += '.';
  out += std::to_string(version.minor);
  out += '.';
  out += std::to_string(version.patch);
}

std::string version_text(const VersionTriplet& version) {
  std::string text;
  format_version_triplet(text, version);
  return text;
}

std::optional<VersionTriplet> parse_version_triplet(std::string_view text) {
  text = discovery::trim_white_space(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::uint64_t parts[3] = {};
  for (int index = 0; index < 3; ++index) {
    const std::size_t dot = text.find('.');
    const std::string_view part = index < 2 ? text.substr(0, dot) : text;
    // At most nine digits keeps each part at or below 999999999, so the sum below cannot overflow
    // 64 bits.
    if ((index < 2 && dot == std::string_view::npos) || part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      parts[index] = parts[index] * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (index < 2) text.remove_prefix(dot + 1);
  }
  return VersionTriplet{parts[0], parts[1], parts[2]};
}

std::optional<std::string_view> release_file_suffix(std::string_view platform, std::string_view architecture) {
  if (platform == "windows" && architecture == "x86_64") return "Windows-x64.exe";
  if (platform == "android" && (architecture == "arm" || architecture == "aarch64")) return "Android.apk";
  if (platform == "linux" && architecture == "x86_64") return "Linux-x86_64";
  return std::nullopt;
}

Result<UpdateSelection> select_update_asset(const GitHubRelease& release, const VersionTriplet& installed,
                                            const ReleaseOrigin& origin) {
  if (release.draft || release.prerelease) return fail("update-no-release");
  const auto version = parse_version_triplet(release.tag_name);
  if (!version) return fail("update-release-invalid", "tag " + release.tag_name);
  const std::string page_prefix = std::string(origin.repository_web) + "/releases/";

  UpdateSelection selection;
  ReleaseSummary& summary = selection.reply.latest.emplace();
  selection.reply.installed = version_text(installed);
  summary.version = version_text(*version);
  // A page address outside the repository or over 512 bytes is left out of the reply; it does not
  // fail the check.
  if (release.html_url && release.html_url->starts_with(page_prefix) && release.html_url->size() <= 512) {
    summary.releasePage = release.html_url;
  }
  selection.reply.newer = *version > installed;
  // File checks run just for a newer release, so an equal or older one still answers with its
  // texts on a platform that has no file.
  if (selection.reply.newer) {
    const auto suffix = release_file_suffix(origin.platform, origin.architecture);
    if (!suffix) return fail("update-platform-unsupported");
    // The name uses the normalised version while the address below uses the tag as written: tag
    // "v0.1.34" gives "Zorvex-0.1.34-Linux-x86_64" under "download/v0.1.34/".
    const std::string expected_name = "Zorvex-" + summary.version + "-" + std::string(*suffix);
    const auto asset = std::ranges::find(release.assets, expected_name, &GitHubAsset::name);
    if (asset == release.assets.end()) return fail("update-asset-missing", expected_name);
    const std::string expected_url = page_prefix + "download/" + release.tag_name + "/" + expected_name;
    if (asset->browser_download_url != expected_url) return fail("update-asset-invalid", asset->browser_download_url);
    // An absent state passes; a state that is present must be "uploaded".
    if (asset->size < 1 || asset->size > kReleaseFileLimit || (asset->state && *asset->state != "uploaded")) {
      return fail("update-asset-invalid", "size or state");
    }
    if (!asset->digest || !is_sha256_digest(*asset->digest)) return fail("update-unverifiable");
    // Skips the 7 characters of "sha256:"; is_sha256_digest has already established that 64 digits
    // follow.
    std::string digits = asset->digest->substr(7);
    std::ranges::transform(digits, digits.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    selection.checked = CheckedRelease{asset->name, asset->browser_download_url, std::move(digits), *version,
                                       asset->size};
    summary.bytes = asset->size;
  }
  summary.title = cleaned_text(release.name.value_or(""), 200);
  // Runs after cleaning, so a name made up of control characters and spaces also gets the fallback
  // title.
  if (summary.title.empty()) summary.title = "Zorvex " + summary.version;
  summary.notes = cleaned_text(release.body.value_or(""), 4000);
  if (release.published_at && release.published_at->size() <= 40) summary.published = release.published_at;
  return selection;
}

Result<UpdateSelection> read_update_feed(std::string_view body, const VersionTriplet& installed,
                                         const ReleaseOrigin& origin) {
  // The size is tested before parsing, so an oversized body costs no parsing work.
  if (body.size() > kReleaseDocumentLimit) return fail("update-release-invalid", "document over 1 MiB");
  auto release = record::read_text<GitHubRelease>(body);
  if (!release) return fail("update-release-invalid", release.error().text());
  return select_update_asset(*release, installed, origin);
}

}  // namespace zorvex::platform
