// The host names of the public archive provider services: settings of this build, shared by
// the address policy, the search requests and every provider reader. Each is compared byte for
// byte with the host as the URL parser reports it, so each must be lower-case ASCII.
#pragma once

#include <string_view>

namespace zorvex::archives {

inline constexpr std::string_view kLocWebHost = "www.loc.gov";          // website and its JSON views
inline constexpr std::string_view kLocMediaHost = "tile.loc.gov";       // media storage and streaming
inline constexpr std::string_view kNasaApiHost = "images-api.nasa.gov";  // search and asset lists
inline constexpr std::string_view kNasaAssetHost = "images-assets.nasa.gov";
inline constexpr std::string_view kCommonsWebHost = "commons.wikimedia.org";  // the wiki and its API
inline constexpr std::string_view kCommonsUploadHost = "upload.wikimedia.org";
inline constexpr std::string_view kCreativeCommonsHost = "creativecommons.org";  // licence pages

}  // namespace zorvex::archives
