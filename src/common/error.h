// Failures as values. Every operation of the core returns Result<T>: the value, or an Error
// whose code is a stable kebab-case string ("storage-not-ready", "sqlite-busy", ...). The code
// is the only part that crosses the command boundary; the context is for the log line.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zorvex {

struct Error {
  std::string code;     // stable kebab-case code; callers branch on it
  std::string context;  // optional detail for diagnostics (a path, a URL); never shown to users

  friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string context = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(context)});
}

}  // namespace zorvex
