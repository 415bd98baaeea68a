#pragma once

#include <string_view>

namespace zorvex {

// The platform name this desktop build reports and stamps on stream checks, snapshots and
// resume plans: one name everywhere, so checks made by the page and by the core compare equal.
inline constexpr std::string_view kDesktopPlatform = "linux";

}  // namespace zorvex
