/*
 * Feeds handwritten request heads to the proxy's parser and compares the outcome with a fixed
 * session: one path, one Host value and a file of 1000 bytes. The helpers build a valid GET head
 * to which a test adds a single deviation, so a refusal can be traced to that change. The range
 * grammar and the head reader are also called directly, because their limits are easier to hit
 * without a full request around them.
 */
#include "archives/archive_playback_proxy/proxy_request.h"

#include <gtest/gtest.h>

namespace zorvex::archives {
namespace {

const std::string kToken(64, 'a');
const std::string kFile(64, '3');
// Must stay below `kToken` and `kFile`: strings at namespace scope are initialised in order of
// definition within a file.
const std::string kPath = "/archive/" + kToken + "/" + kFile + ".mp4";
constexpr std::string_view kHost = "127.0.0.1:41234";

// Sets the three session fields that the parser reads and leaves the rest at their defaults.
ArchiveProxySessionState session_state() {
  ArchiveProxySessionState state;
  state.expected_path = kPath;
  state.host_value = std::string(kHost);
  state.expected_size = 1000;
  return state;
}

// Each header in `headers` must bring its own CRLF; the one added last forms the blank line. With
// no headers the result still ends in CRLF CRLF.
std::string head(std::string_view request_line, std::string_view headers) {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}
std::string get_head(std::string_view headers) {
  return head("GET " + kPath + " HTTP/1.1", headers);
}
std::string host_line() { return "Host: " + std::string(kHost) + "\r\n"; }

// Compares by code alone, so a table row does not show which check refused the head; `context`
// would tell.
std::string code_of(const Result<ArchiveProxyRequest>& result) { return result ? "ok" : result.error().code; }

TEST(ArchiveProxyRequest, PlainGetIsAdmitted) {
  auto request = parse_archive_proxy_request(get_head(host_line()), session_state());
  ASSERT_TRUE(request) << request.error().context;
  // One assertion covers all the defaults: a plain GET leaves every flag false and the origin
  // unset.
  EXPECT_FALSE(request->has_range || request->is_head || request->is_options || request->origin);

  // The open range "990-" must be filled in from the session's size, giving 999 as the inclusive
  // end.
  auto ranged = parse_archive_proxy_request(
      head("HEAD " + kPath + " HTTP/1.0", host_line() + "Range: bytes=990-\r\nOrigin: zorvex://app\r\n"),
      session_state());
  ASSERT_TRUE(ranged) << ranged.error().context;
  EXPECT_TRUE(ranged->is_head);
  EXPECT_EQ(ranged->range_start, 990u);
  EXPECT_EQ(ranged->range_end, 999u);
  EXPECT_EQ(ranged->origin, "zorvex://app");
}

// The accepted rows mark the borders of the refusals: a zero Content-Length, a cross-site request
// that names a known Origin, spaces around a value, and a header name in mixed case. The refused
// targets each differ from `kPath` in one respect, such as letter case or an added query. "Host :
// x" passes since its name keeps the space and so does not count as a second Host.
TEST(ArchiveProxyRequest, HostileOrMalformedHeadsAreRefused) {
  const std::string upper_token(64, 'A');
  const struct {
    std::string head;
    std::string_view code;
  } cases[] = {
      {get_head(host_line() + "Content-Length: 0\r\n"), "ok"},
      {get_head(host_line() + "Sec-Fetch-Site: same-site\r\n"), "ok"},
      {get_head(host_line() + "Sec-Fetch-Site: cross-site\r\nOrigin: https://zorvex.localhost\r\n"), "ok"},
      {get_head(host_line() + "X-Other:   spaced   \r\nUser-Agent: v\r\n"), "ok"},
      {get_head("hOsT: " + std::string(kHost) + " \r\n"), "ok"},
      {head("GET " + kPath + "?x=1 HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET /archive/" + upper_token + "/" + kFile + ".mp4 HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET /archive/" + kToken + "/../" + kFile + ".mp4 HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET http://127.0.0.1:41234" + kPath + " HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET /archive/" + kToken + "/" + kFile + ".webm HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("get " + kPath + " HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("POST " + kPath + " HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET " + kPath + " HTTP/2.0", host_line()), "archive-proxy-refused"},
      {head("GET  " + kPath + " HTTP/1.1", host_line()), "archive-proxy-refused"},
      {head("GET " + kPath + " HTTP/1.1 ", host_line()), "archive-proxy-refused"},
      {get_head("Host: localhost:41234\r\n"), "archive-proxy-refused"},
      {get_head("Host: 127.0.0.1\r\n"), "archive-proxy-refused"},
      {get_head("Host: 127.0.0.2:41234\r\n"), "archive-proxy-refused"},
      {get_head(""), "archive-proxy-refused"},
      {get_head(host_line() + "Range: bytes=0-\r\nRange: bytes=0-\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "host: " + std::string(kHost) + "\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Host : x\r\n"), "ok"},  // another name: ignored
      {get_head(host_line() + "NoColonHere\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Content-Length: 00\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Transfer-Encoding: identity\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Sec-Fetch-Site: cross-site\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Origin: ZORVEX://app\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Origin: http://evil.example\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "Range: bytes=1000-\r\n"), "archive-proxy-range-unsatisfiable"},
      {get_head(host_line() + "Range: items=0-\r\n"), "archive-proxy-refused"},
      {get_head(host_line() + "X-Bad: \xff\xfe\r\n"), "archive-proxy-refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(parse_archive_proxy_request(c.head, session_state())), c.code) << c.head;
  }
}

TEST(ArchiveProxyRequest, RangeGrammarAgainstAThousandBytes) {
  // Rows with an error code leave `start` and `end` at 0, and those values are never compared.
  const struct {
    std::string_view spec;
    std::string_view code;
    std::uint64_t start = 0, end = 0;
  } cases[] = {
      {"0-", "ok", 0, 999},
      {"990-5000", "ok", 990, 999},
      {"-10", "ok", 990, 999},
      {"-5000", "ok", 0, 999},
      {"999-999", "ok", 999, 999},
      {"0-18446744073709551615", "ok", 0, 999},
      {"1000-", "archive-proxy-range-unsatisfiable"},
      {"5-3", "archive-proxy-range-unsatisfiable"},
      {"-0", "archive-proxy-refused"},
      {"-", "archive-proxy-refused"},
      {" 1-2", "archive-proxy-refused"},
      {"1 -2", "archive-proxy-refused"},
      {"0-1,3-4", "archive-proxy-refused"},
      {"+1-2", "archive-proxy-refused"},
      {"12", "archive-proxy-refused"},
      {"0-18446744073709551616", "archive-proxy-refused"},
  };
  // The two longest numbers surround the 64-bit limit: 18446744073709551615 parses and is clamped
  // to 999, while one more is refused as a number. A start at or past the end is unsatisfiable,
  // but "-0" is a refusal, because a suffix of no bytes is treated as bad form.
  for (const auto& c : cases) {
    const auto range = parse_archive_proxy_range("bytes=" + std::string(c.spec), 1000);
    // Stops the test at the first mismatch, so `range` is not read below when the outcome was
    // unexpected.
    ASSERT_EQ(range ? "ok" : range.error().code, c.code) << c.spec;
    if (range) {
      EXPECT_EQ(range->start, c.start) << c.spec;
      EXPECT_EQ(range->end, c.end) << c.spec;
    }
  }
  // The unit is case-sensitive, and "bytes" without its "=" is too short to match.
  EXPECT_FALSE(parse_archive_proxy_range("Bytes=0-", 1000));
  EXPECT_FALSE(parse_archive_proxy_range("bytes", 1000));
  EXPECT_FALSE(parse_archive_proxy_range("bytes=" + std::string(63, '0') + "-1", 1000));  // 65 after the unit
  // 62 zeros plus "-1" make exactly 64 bytes. Leading zeros are allowed, so this is the range 0 to
  // 1, and the line above fails on length alone.
  EXPECT_TRUE(parse_archive_proxy_range("bytes=" + std::string(62, '0') + "-1", 1000));
}

TEST(ArchiveProxyRequest, HeadReaderTakesExactlyOneHeadOfAtMost8192Bytes) {
  const std::string minimal = get_head(host_line());
  // Three bytes are fewer than the terminator itself; the next case lacks just the final line
  // feed. Both must wait for more input and not fail.
  EXPECT_EQ(archive_proxy_head_progress(minimal.substr(0, 3)).value(), HeadProgress::need_more);
  EXPECT_EQ(archive_proxy_head_progress(minimal.substr(0, minimal.size() - 1)).value(), HeadProgress::need_more);
  EXPECT_EQ(archive_proxy_head_progress(minimal).value(), HeadProgress::complete);
  EXPECT_FALSE(archive_proxy_head_progress(minimal + "x"));          // a body byte along with the head
  // The search stops at the first blank line, so the second head counts as surplus bytes even
  // though it is valid by itself.
  EXPECT_FALSE(archive_proxy_head_progress(minimal + minimal));      // a pipelined second request

  const std::string base = get_head(host_line() + "X-Pad: \r\n");
  std::string exact = base;
  // Four bytes from the end is just before CRLF CRLF, so the padding extends the X-Pad value and
  // the head stays well formed.
  exact.insert(base.size() - 4, std::string(kArchiveProxyHeadLimit - base.size(), 'p'));
  ASSERT_EQ(exact.size(), kArchiveProxyHeadLimit);
  EXPECT_EQ(archive_proxy_head_progress(exact).value(), HeadProgress::complete);
  // A head of the full size must also parse, so the reader and the parser agree on what is
  // acceptable.
  EXPECT_TRUE(parse_archive_proxy_request(exact, session_state()));
  std::string over = exact;
  // One more padding byte makes 8193, which is refused although the head is complete.
  over.insert(base.size() - 4, "p");
  EXPECT_FALSE(archive_proxy_head_progress(over));
}

}  // namespace
}  // namespace zorvex::archives
