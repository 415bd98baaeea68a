// The scripts each backend puts into the page before the bundle (generated from shims/*.js).
#pragma once

#include <string_view>

namespace zorvex::shell {

std::string_view desktop_shim_script();
std::string_view bridge_shim_script();

}  // namespace zorvex::shell
