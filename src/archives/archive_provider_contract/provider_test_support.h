// Test-only helpers shared by the provider tests.
#pragma once

#include <string>

#include "common/error.h"

namespace zorvex::archives::testing {

// "ok", or the failure's code: one column of a case table.
template <class T>
std::string code_of(const Result<T>& result) {
  return result ? "ok" : result.error().code;
}

}  // namespace zorvex::archives::testing
