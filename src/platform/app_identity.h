// What program this is: the identity the page shows and the check the nearby share and the share
// sheet run before they hand the program file out. This build's program file is the installed
// `zorvex` executable; one run from inside the build tree is a development build.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "platform/app_records.h"

namespace zorvex::platform {

// True when `program` lies inside `build_tree` (both made absolute and normal first).
bool is_development_program(const std::filesystem::path& program, const std::filesystem::path& build_tree);

// The identity of the running program: its version, "Linux", "x86_64", "development" or
// "release", no signers, neither official nor split.
AppIdentity build_app_identity(std::string_view version, const std::filesystem::path& program);

// Whether the program file may be handed on: a development build may not. Errors:
// "share-app-development".
Result<void> load_app_identity(std::string_view version, const std::filesystem::path& program);

}  // namespace zorvex::platform
