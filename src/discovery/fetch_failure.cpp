/*
 * Turns a failed request or a refused HTTP status into an `Error`. For a client error, the code
 * and the stage are worked out separately from the same flags and then joined in
 * `make_fetch_failure`. The status path builds its own error, because its code and its evidence
 * category differ. Both paths share `evidence_json`, and no state is kept between calls.
 */
#include "discovery/fetch_failure.h"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace zorvex::discovery {

namespace {

// The cause at index 15 is still looked at, the one at index 16 is not.
constexpr std::size_t kCauseWalkLimit = 16;
constexpr std::size_t kRetryAfterLimit = 128;

bool names_dns(const ErrorCause& cause) {
  if (cause.kind == ErrorCause::Kind::dns_failure) return true;
  // The resolver codes that say the name does not resolve (now or at all). Linux stands in
  // for the Windows Sockets host-not-found family here.
  if (cause.kind != ErrorCause::Kind::resolver_error) return false;
  return cause.code == EAI_NONAME || cause.code == EAI_AGAIN || cause.code == EAI_FAIL ||
         cause.code == EAI_NODATA;
}

// The evidence document, written by hand-ordered Boost.JSON members (an object keeps the
// insertion order, which is the order of the keys).
std::string evidence_json(std::string_view category, FetchStage stage,
                          std::optional<std::uint16_t> status,
                          const std::optional<std::string>& retry_after) {
  boost::json::object document;
  document["category"] = category;
  document["phase"] = stage_name(stage);
  if (status) document["status"] = *status;
  if (retry_after) document["retryAfter"] = *retry_after;
  return boost::json::serialize(document);
}

bool retry_after_usable(std::string_view value) {
  // The character test also refuses bytes from 0x80 up, whether `char` is signed (they are
  // negative) or unsigned (they exceed 0x7e). An empty value passes.
  return value.size() <= kRetryAfterLimit &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

std::string_view stage_name(FetchStage stage) {
  switch (stage) {
    case FetchStage::connect:
      return "connect";
    case FetchStage::headers:
      return "headers";
    case FetchStage::body:
      return "body";
    case FetchStage::unknown:
      break;
  }
  return "unknown";
}

std::string_view request_error_code(const HttpClientError& error) {
  // Tested first, so a time-out while connecting stays "timeout" even if a cause names DNS or TLS.
  if (error.timed_out) return "timeout";
  if (!error.while_connecting)
    return error.redirect_refused ? "redirect-refused" : "network-failure";
  // An empty chain gives 0 here, and the answer is then "connectivity-failure".
  const std::size_t examined = std::min(error.causes.size(), kCauseWalkLimit);
  for (std::size_t i = 0; i < examined; ++i) {
    // Position in the chain decides, not kind: io_error, tls, dns_failure gives "tls-failure".
    if (names_dns(error.causes[i])) return "dns-failure";
    if (error.causes[i].kind == ErrorCause::Kind::tls) return "tls-failure";
  }
  return "connectivity-failure";
}

Error make_fetch_failure(std::string_view code, FetchStage stage, bool evidence,
                         std::string context) {
  Error failure{std::string(code), std::move(context)};
  if (evidence) failure.evidence = evidence_json(code, stage, std::nullopt, std::nullopt);
  return failure;
}

Error classify_fetch_error(const HttpClientError& error, std::string_view stage_hint,
                                 bool evidence) {
  FetchStage stage = FetchStage::unknown;
  // The hint outranks the flags, so a time-out in the body is reported at "body". Hints other than
  // "body" have no effect.
  if (stage_hint == "body") {
    stage = FetchStage::body;
  } else if (error.while_connecting) {
    stage = FetchStage::connect;
  } else if (error.redirect_refused) {
    stage = FetchStage::headers;
  }
  return make_fetch_failure(request_error_code(error), stage, evidence, error.detail);
}

Error http_status_failure(std::uint16_t status, const std::optional<std::string>& retry_after,
                          bool evidence, std::string context) {
  Error failure{"http-" + std::to_string(status), std::move(context)};
  if (!evidence) return failure;
  std::optional<std::string> usable;
  // An unusable header only loses its key; the failure and its status are still reported.
  if (retry_after && retry_after_usable(*retry_after)) usable = retry_after;
  failure.evidence = evidence_json("http", FetchStage::headers, status, usable);
  return failure;
}

std::string_view fetch_failure_code_name(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kFixed = {
      "timeout",          "dns-failure",        "tls-failure",         "invalid-url",
      "redirect-refused", "url-policy-refused", "connectivity-failure"};
  // Returns the matching literal rather than the argument, so the result stays valid after the
  // caller's string is gone.
  for (const auto fixed : kFixed) {
    if (code == fixed) return fixed;
  }
  return "network-failure";
}

}  // namespace zorvex::discovery
