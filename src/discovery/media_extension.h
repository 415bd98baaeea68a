// The container extensions that provider catalogs may name for a film or an episode. Pure,
// thread-safe.
#pragma once

#include <optional>
#include <string>

namespace zorvex::discovery {

// The lower-cased extension when it is one of ts, mp4, mkv, m4v, mov, avi, flv, mpg, webm,
// m3u8 and mpeg; absent otherwise. Only ASCII letters are folded and nothing is trimmed, so
// ".mp4", " mp4" and "mpeg4" are all absent.
std::optional<std::string> normalize_media_extension(std::optional<std::string> extension);

}  // namespace zorvex::discovery
