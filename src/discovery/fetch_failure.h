// The one failure vocabulary of every discovery fetch: an `Error` whose code is a kebab-case code
// ("dns-failure", "http-404") and, when the command asks for evidence, whose evidence is the
// compact JSON text {"category":...,"phase":...,"status"?:...,"retryAfter"?:...} naming the
// stage of the exchange it happened at; the command answers with the evidence when present, else
// the code. Pure functions, thread-safe; nothing here retries or logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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

// The failure `code`; with `evidence`, also the evidence document of that category and stage.
Error make_fetch_failure(std::string_view code, FetchStage stage, bool evidence,
                         std::string context = {});

// `request_error_code` with the stage: "body" when `stage_hint` is "body", otherwise connect,
// headers (redirect) or unknown. The client's detail is the context.
Error classify_fetch_error(const HttpClientError& error, std::string_view stage_hint,
                           bool evidence);

// The failure of a response whose status the caller does not accept: code "http-503"; with
// `evidence`, the document with category "http", phase "headers", the status and the
// Retry-After value when it is usable (0x20 to 0x7E only, at most 128 bytes).
Error http_status_failure(std::uint16_t status, const std::optional<std::string>& retry_after,
                          bool evidence, std::string context = {});

// Reduces a failure code to a fixed code: "timeout", "dns-failure", "tls-failure",
// "invalid-url", "redirect-refused", "url-policy-refused" and "connectivity-failure" stand;
// everything else is "network-failure".
std::string_view fetch_failure_code_name(std::string_view code);

}  // namespace zorvex::discovery
