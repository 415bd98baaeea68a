/*
 * Checks the failure codes, the stages and the exact evidence text, key order included. Client
 * errors run through a table, each once without and once with evidence. The other tests cover the
 * limit of the cause walk, the Retry-After filter at and beyond its bounds, and the reduction of
 * codes to the fixed set.
 */
#include "discovery/fetch_failure.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>

namespace zorvex::discovery {
namespace {

using Kind = ErrorCause::Kind;

// One client error with its expected outcome. `plain` serves twice: as the reply without evidence
// and as the code when evidence is present.
struct ClassifyCase {
  const char* name;
  HttpClientError error;
  const char* stage_hint;
  const char* plain;
  const char* evidence;
};

TEST(FetchFailure, ClassificationOfClientErrors) {
  // Members not named in an initializer keep their defaults, so each row states only the flags and
  // causes that matter to it. The row with `io_error` before `tls` shows that the walk goes past a
  // cause that names neither DNS nor TLS.
  const ClassifyCase cases[] = {
      {"connect time-out",
       {.timed_out = true, .while_connecting = true},
       "unknown",
       "timeout",
       R"({"category":"timeout","phase":"connect"})"},
      {"read time-out in body",
       {.timed_out = true},
       "body",
       "timeout",
       R"({"category":"timeout","phase":"body"})"},
      {"refused redirect",
       {.redirect_refused = true},
       "unknown",
       "redirect-refused",
       R"({"category":"redirect-refused","phase":"headers"})"},
      {"reset after connect",
       {.causes = {{Kind::io_error, ECONNRESET}}},
       "unknown",
       "network-failure",
       R"({"category":"network-failure","phase":"unknown"})"},
      {"own resolver",
       {.while_connecting = true, .causes = {{Kind::dns_failure, 0}}},
       "unknown",
       "dns-failure",
       R"({"category":"dns-failure","phase":"connect"})"},
      {"system resolver",
       {.while_connecting = true, .causes = {{Kind::resolver_error, EAI_NONAME}}},
       "unknown",
       "dns-failure",
       R"({"category":"dns-failure","phase":"connect"})"},
      {"tls under io",
       {.while_connecting = true, .causes = {{Kind::io_error, EIO}, {Kind::tls, 0}}},
       "unknown",
       "tls-failure",
       R"({"category":"tls-failure","phase":"connect"})"},
      {"refused",
       {.while_connecting = true, .causes = {{Kind::io_error, ECONNREFUSED}}},
       "unknown",
       "connectivity-failure",
       R"({"category":"connectivity-failure","phase":"connect"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error plain = classify_fetch_error(c.error, c.stage_hint, false);
    EXPECT_EQ(plain.reply(), c.plain);
    EXPECT_FALSE(plain.evidence);
    // With evidence the code stays the plain one: callers branch on it.
    const Error with_evidence = classify_fetch_error(c.error, c.stage_hint, true);
    EXPECT_EQ(with_evidence.reply(), c.evidence);
    EXPECT_EQ(with_evidence.code, c.plain);
  }
}

TEST(FetchFailure, CauseWalkStopsAfterSixteen) {
  HttpClientError error{.while_connecting = true};
  // Fifteen neutral causes put the DNS failure at index 15, the sixteenth and last one examined.
  error.causes.assign(15, {Kind::other, 0});
  error.causes.push_back({Kind::dns_failure, 0});
  EXPECT_EQ(request_error_code(error), "dns-failure");
  // One more cause in front moves the DNS failure to index 16, past the limit, so only the general
  // connecting code is left.
  error.causes.insert(error.causes.begin(), {Kind::other, 0});
  EXPECT_EQ(request_error_code(error), "connectivity-failure");
}

TEST(FetchFailure, HttpStatusAndRetryAfter) {
  EXPECT_EQ(http_status_failure(404, std::nullopt, false).reply(), "http-404");
  // Without evidence the Retry-After value leaves no trace in the reply.
  EXPECT_EQ(http_status_failure(429, "120", false).reply(), "http-429");
  EXPECT_EQ(http_status_failure(429, "120", true).reply(),
            R"({"category":"http","phase":"headers","status":429,"retryAfter":"120"})");
  EXPECT_EQ(http_status_failure(429, "120", true).code, "http-429");
  // An empty value has no bad character and is within the length limit, so its key is written with
  // an empty string, unlike an absent value.
  EXPECT_EQ(http_status_failure(503, "", true).reply(),
            R"({"category":"http","phase":"headers","status":503,"retryAfter":""})");
  // One value for each way to be refused: 200 bytes against a limit of 128, a tab below 0x20, 0x7f
  // just above 0x7e, and bytes outside ASCII.
  const std::string unusable[] = {std::string(200, '1'), "1\t2", "a\x7f", "\xc3\xa9"};
  for (const auto& value : unusable) {
    EXPECT_EQ(http_status_failure(429, value, true).reply(),
              R"({"category":"http","phase":"headers","status":429})");
  }
  // Exactly 128 bytes is still accepted, which pins the comparison as inclusive.
  const std::string at_limit(128, '1');
  EXPECT_EQ(
      http_status_failure(429, at_limit, true).reply(),
      R"({"category":"http","phase":"headers","status":429,"retryAfter":")" + at_limit + "\"}");
}

TEST(FetchFailure, RefusedAddressEvidenceAndCodeNames) {
  EXPECT_EQ(make_fetch_failure("url-policy-refused", FetchStage::unknown, true).reply(),
            R"({"category":"url-policy-refused","phase":"unknown"})");
  EXPECT_EQ(make_fetch_failure("url-policy-refused", FetchStage::unknown, false).reply(),
            "url-policy-refused");
  EXPECT_EQ(fetch_failure_code_name("dns-failure"), "dns-failure");
  EXPECT_EQ(fetch_failure_code_name("slow-connect"), "network-failure");
  // Status codes are not in the fixed set, so the number is lost in the reduction.
  EXPECT_EQ(fetch_failure_code_name("http-404"), "network-failure");
  // The comparison is case-sensitive and takes the whole text, so neither a capital letter nor an
  // evidence document containing a known code matches.
  EXPECT_EQ(fetch_failure_code_name("Timeout"), "network-failure");
  EXPECT_EQ(fetch_failure_code_name(R"({"category":"timeout","phase":"connect"})"),
            "network-failure");
}

}  // namespace
}  // namespace zorvex::discovery
