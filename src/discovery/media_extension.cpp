/*
 * Folds the letter case of the extension in its own copy and then looks for the whole string in a
 * fixed list.
 */
#include "discovery/media_extension.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zorvex::discovery {

std::optional<std::string> normalize_media_extension(std::optional<std::string> extension) {
  static constexpr std::array<std::string_view, 11> kAccepted = {
      "ts", "mp4", "mkv", "m4v", "mov", "avi", "flv", "mpg", "webm", "m3u8", "mpeg"};
  if (!extension) return std::nullopt;
  // Bytes outside A to Z pass unchanged and no locale is consulted; 'M' (77) becomes 'm' (109).
  std::transform(extension->begin(), extension->end(), extension->begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (std::find(kAccepted.begin(), kAccepted.end(), *extension) == kAccepted.end()) {
    return std::nullopt;
  }
  return extension;
}

}  // namespace zorvex::discovery
