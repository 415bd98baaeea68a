/*
 * Goes through the playlist once without copying it: variable references are sought in the whole
 * text first, then each line starting with # is held against the refused prefixes and its URI
 * attributes are checked for quotes.
 */
#include "sharing/lan/lan_playlist_check.h"

#include <array>

namespace zorvex::sharing::lan {

namespace {

constexpr std::array<std::string_view, 6> kRefusedTags = {
    "#EXT-X-DEFINE:", "#EXT-X-CONTENT-STEERING:", "#EXT-X-PART:",
    "#EXT-X-PRELOAD-HINT:", "#EXT-X-SERVER-CONTROL:", "#EXT-X-SKIP:",
};

bool uri_attributes_quoted(std::string_view line) {
  std::size_t at = 0;
  while ((at = line.find("URI=", at)) != std::string_view::npos) {
    const auto open = at + 4;
    if (open >= line.size() || line[open] != '"') return false;
    const auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    // Resuming past the closing quote keeps a URI= inside the quoted value, as in URI="a?URI=b",
    // from being taken for another attribute.
    at = close + 1;
  }
  return true;
}

}  // namespace

bool check_lan_playlist_features(std::string_view playlist) {
  if (playlist.find("{$") != std::string_view::npos) return false;
  while (!playlist.empty()) {
    const auto end = playlist.find('\n');
    auto line = playlist.substr(0, end);
    // A last line without a newline consumes all that is left, which ends the loop.
    playlist.remove_prefix(end == std::string_view::npos ? playlist.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() != '#') continue;
    for (const auto tag : kRefusedTags) {
      if (line.starts_with(tag)) return false;
    }
    if (!uri_attributes_quoted(line)) return false;
  }
  return true;
}

}  // namespace zorvex::sharing::lan
