/*
 * Checks the probe verdict functions with tables of literal inputs and expected results. Probe
 * records come from result_of, and evidence is written as JSON text and parsed for the comparison,
 * so a case reads like the stored form. The tests follow a finding from classification through its
 * short remembered form and back, then into a full observation. The Retry-After cases run against
 * one fixed current time, so their results do not depend on the clock.
 */
#include "scan/probe_verdicts.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/json/writer.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
namespace json_text = zorvex::json;

// Sets just the four members these functions read; the rest of the record keeps its defaults.
discovery::MediaResourcesResult result_of(std::string status, std::string code, std::optional<std::uint16_t> http,
                                          std::optional<std::string> retry_after = std::nullopt) {
  discovery::MediaResourcesResult result;
  result.status = std::move(status);
  result.reason_code = std::move(code);
  result.http_status = http;
  result.retry_after = std::move(retry_after);
  return result;
}

// The rows pin which signal wins when several are present. A 403 beats "unverified", a "timeout"
// reason beats a 200 status, and "resource-empty" with a 200 is unsupported and not a network
// failure.
TEST(ProbeVerdicts, OutcomesBecomeVerdictsWithEvidence) {
  struct Case {
    ProbeOutcome outcome;
    std::string evidence;
    std::string verdict;
  };
  const Case cases[] = {
      {fail("timeout"), R"({"kind":"timeout"})", "TimedOut"},
      {fail("canceled"), R"({"kind":"canceled"})", "Canceled"},
      {fail("invalid-url"), R"({"kind":"network-failure"})", "TemporaryUnavailable"},
      {result_of("unavailable", "http-status", 451), R"({"kind":"http","status":451})", "AccessDenied"},
      {result_of("unavailable", "http-status", 401), R"({"kind":"http","status":401})", "AccessDenied"},
      {result_of("unavailable", "http-status", 404), R"({"kind":"http","status":404})", "TemporaryUnavailable"},
      {result_of("unavailable", "http-status", 500), R"({"kind":"http","status":500})", "TemporaryUnavailable"},
      {result_of("unavailable", "http-status", 304), R"({"kind":"http","status":304})", "NotChecked"},
      {result_of("unverified", "x", 199), R"({"kind":"http","status":199})", "NotChecked"},
      {result_of("resources-responded", "media-resources-responded", 206),
       R"({"contentRecognized":true,"kind":"http","status":200})", "Reachable"},
      {result_of("resources-responded", "encrypted-resources-responded", std::nullopt),
       R"({"contentRecognized":true,"kind":"http","status":200})", "Reachable"},
      {result_of("unavailable", "slow-first-response", std::nullopt), R"({"kind":"slow"})", "TimedOut"},
      {result_of("unavailable", "timeout", 200), R"({"kind":"timeout"})", "TimedOut"},
      {result_of("unavailable", "dns-failure", std::nullopt), R"({"kind":"network-failure"})",
       "TemporaryUnavailable"},
      {result_of("unavailable", "resource-empty", 200), R"({"kind":"unsupported"})", "UnsupportedHere"},
      {result_of("unverified", "unrecognized", 200), R"({"kind":"unsupported"})", "UnsupportedHere"},
      {result_of("unverified", "unrecognized", 403), R"({"kind":"http","status":403})", "AccessDenied"},
  };
  for (const auto& c : cases) {
    const auto finding = classify_probe_outcome(c.outcome);
    // Boost.JSON compares objects without regard to member order, and signed with unsigned
    // integers by value, so the parsed text can equal the built evidence. The order of members is
    // therefore not tested here.
    EXPECT_EQ(bj::value(finding.evidence), bj::parse(c.evidence)) << c.evidence;
    EXPECT_EQ(finding.verdict, c.verdict) << c.evidence;
  }
}

// The wait is 0 unless the status is 429 or 503 and the header can be read; otherwise it lies
// between 0 and 60,000 ms.
TEST(ProbeVerdicts, RetryAfterAsksForBoundedCooling) {
  // Thu, 01 Jan 2026 00:00:00 GMT
  constexpr std::uint64_t now = 1767225600000;
  struct Case {
    std::uint16_t status;
    std::optional<std::string> retry_after;
    std::uint64_t expected;
  };
  // The rows sit around the edges: 60 seconds is just allowed and 61 is cut to the cap, as is a
  // number too large for 64 bits. The three forms of the same instant, ten seconds after `now`,
  // all give 10000. A date equal to `now`, one before 1970 and a 32nd of January give 0.
  const Case cases[] = {
      {429, " 7 ", 7000},
      {503, "0", 0},
      {429, "60", 60000},
      {429, "61", 60000},
      {429, "99999999999999999999999", 60000},
      {429, "Thu, 01 Jan 2026 00:00:10 GMT", 10000},
      {503, "01 Jan 2026 00:00:10 +0000", 10000},
      {503, "Wed, 31 Dec 2025 19:00:10 -0500", 10000},
      {429, "Thu, 01 Jan 2026 00:05:00 GMT", 60000},
      {429, "Wed, 31 Dec 2025 23:59:59 GMT", 0},
      {429, "Thu, 01 Jan 2026 00:00:00 GMT", 0},
      {429, "Mon, 01 Jan 1962 00:00:00 GMT", 0},
      {429, "soon", 0},
      {429, "Thu, 32 Jan 2026 00:00:10 GMT", 0},
      {429, "", 0},
      {429, std::nullopt, 0},
      {500, "7", 0},
      {200, "7", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_ms(result_of("unavailable", "http-status", c.status, c.retry_after), now), c.expected)
        << c.status << " " << c.retry_after.value_or("<none>");
  }
}

// Verdicts that say nothing lasting about a target, such as Canceled and NotChecked, must give
// none, and so must a known verdict whose evidence does not fit it.
TEST(ProbeVerdicts, OnlyDefiniteVerdictsAreRemembered) {
  struct Case {
    std::string verdict;
    std::string evidence;
    std::optional<MemoVerdict> expected;
  };
  // Reachable and UnsupportedHere pass with empty or null evidence because the verdict alone
  // decides. For an HTTP verdict the status must be an integer that fits 16 bits: 70000, -1 and
  // the floating-point 403.0 are each refused.
  const Case cases[] = {
      {"Reachable", "{}", MemoVerdict{0, 0}},
      {"UnsupportedHere", "null", MemoVerdict{5, 0}},
      {"AccessDenied", R"({"kind":"http","status":403})", MemoVerdict{1, 403}},
      {"TemporaryUnavailable", R"({"kind":"http","status":500})", MemoVerdict{1, 500}},
      {"AccessDenied", R"({"kind":"http","status":70000})", std::nullopt},
      {"AccessDenied", R"({"kind":"http","status":-1})", std::nullopt},
      {"AccessDenied", R"({"kind":"http","status":403.0})", std::nullopt},
      {"AccessDenied", R"({"kind":"http"})", std::nullopt},
      {"TimedOut", R"({"kind":"slow"})", MemoVerdict{2, 0}},
      {"TimedOut", R"({"kind":"timeout"})", MemoVerdict{3, 0}},
      {"TimedOut", R"({"kind":"http","status":504})", std::nullopt},
      {"TemporaryUnavailable", R"({"kind":"network-failure"})", MemoVerdict{4, 0}},
      {"TemporaryUnavailable", R"({"kind":"host-down"})", std::nullopt},
      {"NotChecked", R"({"kind":"http","status":304})", std::nullopt},
      {"Canceled", R"({"kind":"canceled"})", std::nullopt},
      {"PlayedHere", "{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memo_verdict_of(bj::parse(c.evidence), c.verdict), c.expected) << c.verdict << " " << c.evidence;
  }
}

// Covers each of the codes 0 to 5 and, for code 1, both verdicts that a status can stand for.
TEST(ProbeVerdicts, RememberedVerdictsComeBackWithStandardEvidence) {
  struct Case {
    MemoVerdict memo;
    std::string evidence;
    std::string verdict;
  };
  // The 451 and 500 rows differ only in status, which shows that the status alone picks between
  // AccessDenied and TemporaryUnavailable.
  const Case cases[] = {
      {{0, 0}, R"({"contentRecognized":true,"kind":"http","status":200})", "Reachable"},
      {{1, 451}, R"({"kind":"http","status":451})", "AccessDenied"},
      {{1, 500}, R"({"kind":"http","status":500})", "TemporaryUnavailable"},
      {{2, 0}, R"({"kind":"slow"})", "TimedOut"},
      {{3, 0}, R"({"kind":"timeout"})", "TimedOut"},
      {{4, 0}, R"({"kind":"network-failure"})", "TemporaryUnavailable"},
      {{5, 0}, R"({"kind":"unsupported"})", "UnsupportedHere"},
  };
  // Going out and back again must end at the same memo; a code changed in only one of the two
  // functions would break this loop.
  for (const auto& c : cases) {
    const auto finding = expand_memo_verdict(c.memo);
    EXPECT_EQ(bj::value(finding.evidence), bj::parse(c.evidence));
    EXPECT_EQ(finding.verdict, c.verdict);
    // What comes back is remembered as the same verdict again.
    EXPECT_EQ(memo_verdict_of(bj::value(finding.evidence), finding.verdict), c.memo);
  }
}

// Compares the written text, not the parsed value, because the order of members is the point and a
// value comparison would ignore it.
TEST(ProbeVerdicts, ObservationWritesEveryMemberInNameOrder) {
  // The fingerprint is left null on purpose: the member must still appear, as null, in the text.
  ObservationHead head{bj::value("channel-1"), bj::value("source-1"), bj::value(), bj::value("windows")};
  const auto observation = build_probe_observation(head, 42, expand_memo_verdict({2, 0}));
  EXPECT_EQ(json_text::json_value_to_text(observation),
            R"({"channelId":"channel-1","evidence":{"kind":"slow"},"fingerprint":null,"observedAt":42,)"
            R"("platform":"windows","sourceId":"source-1","verdict":"TimedOut"})");
}

}  // namespace
}  // namespace zorvex::scan
