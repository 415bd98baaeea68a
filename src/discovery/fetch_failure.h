// The one failure vocabulary of every discovery fetch: a kebab-case code plus the stage of the
// exchange it happened at, sent as the bare code ("dns-failure", "http-404") or, when the
// command asks for evidence, as the compact JSON text
// {"category":...,"phase":...,"status"?:...,"retryAfter"?:...}. Pure functions, thread-safe;
// nothing here retries or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::discovery {

enum class FetchStage : std::uint8_t { connect, headers, body, unknown };

std::string_view stage_name(FetchStage stage);

// What the HTTP client (http_client.h) reports about a failed request, in the terms the
// classification needs: whether it timed out, arose while connecting, or was stopped by the
// redirect hook, and its chain of causes, the error itself first.
struct ErrorCause {
  enum class Kind : std::uint8_t {
    dns_failure,     // our resolver found no (admissible) address
    tls,             // handshake, certificate or TLS protocol failure
    resolver_error,  // a getaddrinfo code (EAI_*)
    io_error,        // an errno value
    other,
  };
  Kind kind = Kind::other;
  int code = 0;
};

struct HttpClientError {
  bool timed_out = false;
  bool while_connecting = false;
  bool redirect_refused = false;
  std::vector<ErrorCause> causes;
  std::string detail;  // for the log line only
};

// "timeout", "dns-failure", "tls-failure", "connectivity-failure", "redirect-refused" or
// "network-failure", by the first rule that applies (time-out anywhere; not while connecting:
// redirect or network; while connecting: the first of at most 16 causes that names DNS or TLS,
// else connectivity).
std::string_view request_error_code(const HttpClientError& error);

// A failure text in plain form (the code) or, with `evidence`, the JSON evidence document.
std::string make_fetch_failure(std::string_view code, FetchStage stage, bool evidence);

// `request_error_code` with the stage: "body" when `stage_hint` is "body", otherwise connect,
// headers (redirect) or unknown.
std::string classify_fetch_error(const HttpClientError& error, std::string_view stage_hint,
                                 bool evidence);

// The failure of a response whose status the caller does not accept: "http-503", or the
// evidence document with category "http", phase "headers", the status and the Retry-After
// value when it is usable (0x20 to 0x7E only, at most 128 bytes).
std::string http_status_failure(std::uint16_t status, const std::optional<std::string>& retry_after,
                                bool evidence);

// Reduces a failure text to a fixed code: the exact texts "timeout", "dns-failure",
// "tls-failure", "invalid-url", "redirect-refused", "url-policy-refused" and
// "connectivity-failure" stand; everything else is "network-failure".
std::string_view fetch_failure_code_name(std::string_view failure);

}  // namespace zorvex::discovery
