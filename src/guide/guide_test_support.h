// What the guide's tests share.
#pragma once

#include <string>

namespace zorvex::guide {

// A result's error code, or "ok": one string to compare in a table of cases.
inline std::string result_code(const auto& result) { return result ? "ok" : result.error().code; }

}  // namespace zorvex::guide
