// Settings of this build: the addresses of the project's web site and of outside services.
// They are constants of the build, kept in one place so a deployment changes them here.
#pragma once

#include <string_view>

namespace zorvex::settings {

// The project's web host, whose page "/zorvex/watch" opens share links in a browser.
inline constexpr std::string_view kPublicWatchHost = "zorvex-player.example.org";

}  // namespace zorvex::settings
