// The path resolver's directories on Linux, from the XDG base-directory variables.
#pragma once

#include <functional>
#include <string_view>

#include "shell/shell.h"

namespace zorvex::shell {

using GetEnv = std::function<const char*(const char*)>;

// Roaming application data is $XDG_CONFIG_HOME/<identifier> (default ~/.config), local
// application data $XDG_DATA_HOME/<identifier> (default ~/.local/share), downloads
// $XDG_DOWNLOAD_DIR (default ~/Downloads). Relative XDG values are ignored, as the XDG rules say.
// Errors: "app-data-dir-unavailable" when neither the variable nor an absolute HOME is set.
Result<AppPaths> resolve_app_paths(std::string_view identifier, const GetEnv& getenv);

}  // namespace zorvex::shell
