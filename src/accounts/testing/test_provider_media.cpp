// The test provider's media from files: a progressive transport stream for "<n>.ts", an HLS
// playlist for "<n>.m3u8" whose segments are served under "/hls/", and the on-demand files as
// "vod.<extension>", all from the directory the test made them in
// (TestProviderSettings::media_directory).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts::testing {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A segment name as ffmpeg writes them: letters, digits, "_" and "-", then ".ts".
bool plain_segment_name(std::string_view name) {
  if (name.size() < 4 || !name.ends_with(".ts")) return false;
  for (const char c : name.substr(0, name.size() - 3)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace

std::optional<TestProviderMedia> TestProvider::live_media(std::string_view path) const {
  if (settings_.media_directory.empty()) return std::nullopt;
  const std::filesystem::path directory(settings_.media_directory);
  if (path.starts_with("/hls/")) {
    const std::string_view name = path.substr(5);
    if (!plain_segment_name(name)) return std::nullopt;
    auto body = read_file(directory / std::string(name));
    if (!body) return std::nullopt;
    return TestProviderMedia{std::move(*body), "video/mp2t"};
  }
  if (!path.contains("/live/")) return std::nullopt;
  if (path.ends_with(".ts")) {
    auto body = read_file(directory / "live.ts");
    if (!body) return std::nullopt;
    return TestProviderMedia{std::move(*body), "video/mp2t"};
  }
  if (!path.ends_with(".m3u8")) return std::nullopt;
  auto playlist = read_file(directory / "index.m3u8");
  if (!playlist) return std::nullopt;
  // Segment lines become absolute addresses on the provider's own origin.
  std::istringstream lines(*playlist);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') line = origin() + "/hls/" + line + token_query();
    out += line + "\n";
  }
  return TestProviderMedia{std::move(out), "application/vnd.apple.mpegurl"};
}

std::optional<TestProviderMedia> TestProvider::vod_media(std::string_view path) const {
  if (settings_.media_directory.empty() || !is_vod_file_path(path)) return std::nullopt;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = path.substr(dot + 1);
  if (extension.empty() || extension.size() > 8 ||
      !std::ranges::all_of(extension, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
    return std::nullopt;
  }
  auto body = read_file(std::filesystem::path(settings_.media_directory) / ("vod." + std::string(extension)));
  if (!body) return std::nullopt;
  return TestProviderMedia{std::move(*body), "video/mp4"};
}

}  // namespace zorvex::accounts::testing
