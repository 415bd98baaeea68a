// Failures as values. Every operation of the core returns Result<T>: the value, or an Error
// whose code is a stable kebab-case string ("storage-not-ready", "sqlite-busy", ...). What
// crosses the command boundary is the code, or the evidence document when a network failure
// carries one; the context is for the log line.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace zorvex {

struct Error {
  std::string code;     // stable kebab-case code; callers branch on it
  std::string context;  // optional detail for diagnostics (a path, a URL); never shown to users
  // The evidence document (a JSON text) of a network failure whose caller asked for evidence:
  // what the command rejects with in place of the code.
  std::optional<std::string> evidence;

  // The text a command rejects with.
  const std::string& reply() const { return evidence ? *evidence : code; }

  friend bool operator==(const Error& a, const Error& b) { return a.code == b.code; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string context = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(context)});
}

inline std::unexpected<Error> fail_with_evidence(std::string code, std::string evidence,
                                                 std::string context = {}) {
  return std::unexpected<Error>(Error{std::move(code), std::move(context), std::move(evidence)});
}

}  // namespace zorvex
