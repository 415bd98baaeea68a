// The proxy's wire rules: which request heads are admitted and with which code the others are
// refused, how upstream types, ranges and first bytes are judged, and the exact reply bytes.
#include "accounts/account_playback_proxy/proxy_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::accounts {
namespace {

// 64 characters, the length the path form needs in its session part. The letter stays within
// lowercase hex, so a refusal below comes from the one thing its case changes.
const std::string kSession(64, 'a');
// Both ends of the lowercase hex alphabet in 64 characters. The leading zeros matter to the case
// that drops one character: the remaining 63 are still valid hex and fail by length alone.
const std::string kMedia = std::string(32, '0') + std::string(32, 'f');
const std::string kHost = "127.0.0.1:4567";
const std::string kPath = "/account/" + kSession + "/media/" + kMedia;

// Stands in for the caller's origin rule and admits exactly one origin, so each Origin case has a
// known answer.
bool own_origin(std::string_view origin) { return origin == "zorvex://app"; }

// Ends every header line and then the head itself with CRLF. With empty headers the result is the
// request line followed by a blank line, which is a complete head without a Host.
std::string head(std::string_view request_line, std::string_view headers = "Host: 127.0.0.1:4567\r\n") {
  return std::string(request_line) + "\r\n" + std::string(headers) + "\r\n";
}

// Each refused case departs from an admissible head in one respect, which ties its code to that
// departure. A repeated Host counts as a malformed request, while a missing, different or oddly
// spelled Host gets the host code.
TEST(ProxyProtocol, AdmitsOnlyTheSessionsOwnMediaPathWithItsHost) {
  struct Case {
    std::string head;
    std::string code;  // empty: admitted
  };
  // The cases that vary headers share this request line. Those that vary the method, path or
  // version build their own and take the default Host header.
  const std::string get = "GET " + kPath + " HTTP/1.1";
  const std::vector<Case> cases = {
      {head(get), ""},
      {head("HEAD " + kPath + " HTTP/1.0"), ""},
      {head(get, "host: 127.0.0.1:4567\r\nContent-Length: 0\r\n"), ""},
      {head(get, "Host: 127.0.0.1:4567\r\nSec-Fetch-Site: cross-site\r\nOrigin: zorvex://app\r\n"), ""},
      {head(get, "Host: 127.0.0.1:4567\r\nSec-Fetch-Site: Cross-Site\r\n"), ""},
      {head("get " + kPath + " HTTP/1.1"), "account-proxy-request-refused"},
      {head("POST " + kPath + " HTTP/1.1"), "account-proxy-request-refused"},
      {head("GET " + kPath + " HTTP/2.0"), "account-proxy-request-refused"},
      {head("GET  " + kPath + " HTTP/1.1"), "account-proxy-request-refused"},
      {head("GET " + kPath + " HTTP/1.1 extra"), "account-proxy-request-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nHost: 127.0.0.1:4567\r\n"), "account-proxy-request-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nno colon here\r\n"), "account-proxy-request-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nContent-Length: 00\r\n"), "account-proxy-request-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nTransfer-Encoding: chunked\r\n"), "account-proxy-request-refused"},
      {head(get) + std::string("\xC3\x28"), "account-proxy-request-refused"},
      // Another session, another token form, anything after the token, a way out of the path.
      {head("GET /account/" + std::string(64, 'b') + "/media/" + kMedia + " HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET /account/" + kSession + "/media/" + kMedia.substr(1) + " HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET /account/" + kSession + "/media/" + kMedia + "0 HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET /account/" + kSession + "/media/" + std::string(64, 'F') + " HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET " + kPath + "?x=1 HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET " + kPath + "/ HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET /account/" + kSession + "/media/../../etc/passwd HTTP/1.1"), "account-proxy-resource-refused"},
      {head("GET /media/" + kMedia + " HTTP/1.1"), "account-proxy-resource-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nRange: bytes=0-99\r\nRange: bytes=0-99\r\n"), "account-proxy-range-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nRange: bytes=0-9,20-29\r\n"), "account-proxy-range-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nOrigin: https://evil.example\r\n"), "account-proxy-origin-refused"},
      {head(get, "Host: 127.0.0.1:4567\r\nSec-Fetch-Site: cross-site\r\n"), "account-proxy-origin-refused"},
      {head(get, ""), "account-proxy-host-refused"},
      {head(get, "Host: localhost:4567\r\n"), "account-proxy-host-refused"},
      {head(get, "Host : 127.0.0.1:4567\r\n"), "account-proxy-host-refused"},
  };
  // The case lists pin fine distinctions: `Content-Length: 0` passes but `00` does not, and
  // `cross-site` without an Origin is refused while the spelling `Cross-Site` passes, so that
  // value is compared by exact case.
  for (const auto& c : cases) {
    const auto parsed = parse_proxy_request(c.head, kSession, kHost, own_origin);
    if (c.code.empty()) {
      // The error is read only when parsing failed, because asking an admitted result for its
      // error is not allowed.
      EXPECT_TRUE(parsed.has_value()) << c.head << (parsed ? "" : parsed.error().code);
    } else {
      // A head admitted by mistake is compared as the word "admitted", so the failure message
      // shows the wrong outcome instead of reading an error that does not exist.
      EXPECT_EQ(parsed ? std::string("admitted") : parsed.error().code, c.code) << c.head;
    }
  }
}

// The range header is spelled in lowercase with two blanks after the colon, yet the stored value
// is exactly `bytes=5-`: names match in either case and the surrounding blanks are dropped.
TEST(ProxyProtocol, AdmittedRequestCarriesItsMethodRangeAndOrigin) {
  const auto parsed =
      parse_proxy_request(head("HEAD " + kPath + " HTTP/1.1", "Host: 127.0.0.1:4567\r\nrange:  bytes=5-\r\n"
                                                              "Origin: zorvex://app\r\n"),
                          kSession, kHost, own_origin);
  ASSERT_TRUE(parsed) << parsed.error().code;
  EXPECT_EQ(parsed->media_token, kMedia);
  EXPECT_EQ(parsed->range, "bytes=5-");
  EXPECT_EQ(parsed->origin, "zorvex://app");
  EXPECT_TRUE(parsed->is_head);
  EXPECT_FALSE(parsed->is_options);
  // A null origin check is acceptable while the request carries no Origin header, so this
  // preflight passes. The GET below sends one and is refused.
  const auto options = parse_proxy_request(head("OPTIONS " + kPath + " HTTP/1.1"), kSession, kHost, nullptr);
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->is_options);
  // Without an origin check every Origin is refused.
  EXPECT_EQ(parse_proxy_request(head("GET " + kPath + " HTTP/1.1", "Host: 127.0.0.1:4567\r\nOrigin: zorvex://app\r\n"),
                                kSession, kHost, nullptr)
                .error()
                .code,
            "account-proxy-origin-refused");
}

// Parameters, blanks and letter case are dropped before matching, and both playlist spellings
// become one type. The word "refused" is a result in itself, kept for types such as HTML and JSON.
// An unlisted, malformed or absent type falls back to `application/octet-stream`, which leaves the
// decision to the body's first bytes.
TEST(ProxyProtocol, UpstreamMediaTypes) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"video/mp4", "video/mp4"},
      {"Video/X-Matroska; codecs=avc1", "video/x-matroska"},
      {"  video/webm ", "video/webm"},
      {"video/MP2T", "video/mp2t"},
      {"audio/aac", "audio/aac"},
      {"Application/X-MPEGURL; charset=UTF-8", "application/vnd.apple.mpegurl"},
      {"audio/x-mpegurl", "application/vnd.apple.mpegurl"},
      {"text/html; charset=utf-8", "refused"},
      {"application/json", "refused"},
      {"image/png", "application/octet-stream"},
      {"video/mp4\x7F", "application/octet-stream"},
      {std::nullopt, "application/octet-stream"},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(upstream_media_type(header), expected) << header.value_or("<none>");
  }
}

TEST(ProxyProtocol, UpstreamContentRanges) {
  // Accepted text comes back unchanged. `5-5/6` is a range of a single byte, since both ends are
  // inclusive, and `*` stands for an unknown total.
  const std::vector<std::string> accepted = {"bytes 0-99/100", "bytes 0-99/*", "bytes 5-5/6"};
  for (const auto& text : accepted) {
    const auto range = upstream_content_range(text);
    ASSERT_TRUE(range) << text;
    EXPECT_EQ(range->value_or("<absent>"), text);
  }
  // With a total of 100 the last valid position is 99, so `0-100/100` fails by one. The entry with
  // 80 digits checks that a number too large for an integer is refused and not wrapped.
  const std::vector<std::string> refused = {"bytes 0-100/100", "bytes 5-4/10", "bytes -5/10", "bytes 0-99",
                                            "items 0-9/10",    "bytes 0-9/x",  "bytes 0-9/10\x01",
                                            "bytes " + std::string(80, '1') + "-1/2"};
  for (const auto& text : refused) {
    const auto range = upstream_content_range(text);
    EXPECT_EQ(range ? std::string("accepted") : range.error().code, "account-proxy-range-refused") << text;
  }
  // A missing header is a success holding no value, which differs from a header that is present
  // but unusable. A plain 200 answer therefore passes.
  const auto absent = upstream_content_range(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
}

TEST(ProxyProtocol, FirstBytesDecideTypePagePlaylistAndContinuity) {
  // 377 bytes is the shortest body that shows three transport stream sync bytes: packets are 188
  // bytes long, so they fall at 0, 188 and 376. Cutting the text to 376 bytes removes the third
  // one, and the type is no longer recognised.
  std::string ts(377, '\0');
  ts[0] = ts[188] = ts[376] = 0x47;
  EXPECT_EQ(sniff_media_type(std::string("\x1A\x45\xDF\xA3", 4)), "video/x-matroska");
  // The explicit length keeps the leading zero bytes, which would otherwise end the string. The
  // literal is split because the `f` of `ftyp` would be read as another digit of the hex escape.
  EXPECT_EQ(sniff_media_type(std::string("\0\0\0\x20" "ftypisom", 12)), "video/mp4");
  EXPECT_EQ(sniff_media_type(ts), "video/mp2t");
  EXPECT_EQ(sniff_media_type(ts.substr(0, 376)), std::nullopt);
  EXPECT_EQ(sniff_media_type("plain words here"), std::nullopt);

  // A byte order mark and any blanks before the markup are skipped, and the tag matches in either
  // case. The unfinished `<!doc` further down is not enough to count as a page.
  EXPECT_TRUE(starts_like_page("\xEF\xBB\xBF\r\n\n  <!DOCTYPE html><html>"));
  EXPECT_TRUE(starts_like_page("<HTML>"));
  EXPECT_TRUE(starts_like_page(" <?xml version='1.0'?>"));
  EXPECT_FALSE(starts_like_page("<!doc"));
  EXPECT_FALSE(starts_like_page(std::string("\x1A\x45\xDF\xA3", 4)));

  // Either sign is sufficient: the declared type decides even when the body says nothing, and the
  // `#EXTM3U` mark decides even under a video type.
  EXPECT_TRUE(is_playlist_response("application/vnd.apple.mpegurl", "x"));
  EXPECT_TRUE(is_playlist_response("video/mp2t", "\xEF\xBB\xBF #EXTM3U\n"));
  EXPECT_FALSE(is_playlist_response("video/mp4", "ftyp"));

  // AAC and transport stream types count as continuous by name, without looking at the body. The
  // generic type needs the sync bytes, while a declared `audio/mpeg` is not overruled by them.
  EXPECT_TRUE(is_continuous_media("audio/aac", ""));
  EXPECT_TRUE(is_continuous_media("video/mp2t", ""));
  EXPECT_TRUE(is_continuous_media("application/octet-stream", ts));
  EXPECT_FALSE(is_continuous_media("audio/mpeg", ts));
  EXPECT_FALSE(is_continuous_media("video/mp4", ts.substr(0, 376)));
}

// Whole replies are compared byte for byte, so a change in header order, spelling or line ends
// fails here as well as a change in meaning.
TEST(ProxyProtocol, StatusCodesAndReplyBytes) {
  // Each status of the table has its own code; every other one is a plain refusal.
  for (const int status : {401, 403, 404, 405, 406, 429, 458, 500, 502, 503, 509}) {
    EXPECT_EQ(upstream_status_code(static_cast<std::uint16_t>(status)), "account-proxy-upstream-" + std::to_string(status));
  }
  for (const int status : {100, 204, 400, 402, 407, 410, 418, 451, 501, 504, 599}) {
    EXPECT_EQ(upstream_status_code(static_cast<std::uint16_t>(status)), "account-proxy-upstream-refused") << status;
  }

  // No length is given, so the body is announced as chunked. The next reply passes zero, which is
  // a known length and yields `Content-Length: 0`; its origin also adds the cross-origin headers.
  EXPECT_EQ(proxy_response_head(206, "video/mp4", std::nullopt, "bytes 0-9/10", std::nullopt),
            "HTTP/1.1 206 Response\r\nContent-Type: video/mp4\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\nTransfer-Encoding: chunked\r\n"
            "Content-Range: bytes 0-9/10\r\n\r\n");
  EXPECT_EQ(proxy_response_head(204, "text/plain", 0, std::nullopt, "zorvex://app"),
            "HTTP/1.1 204 Response\r\nContent-Type: text/plain\r\nConnection: close\r\nCache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
            "Access-Control-Allow-Origin: zorvex://app\r\nVary: Origin\r\nAccess-Control-Allow-Methods: GET,HEAD,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Range\r\nAccess-Control-Expose-Headers: Content-Range,Accept-Ranges\r\n\r\n");
  // The size line is hexadecimal without padding: 300 is 256 + 44, hence `12c`. The CRLF after the
  // data is not part of that count.
  EXPECT_EQ(proxy_chunk(std::string(300, 'x')), "12c\r\n" + std::string(300, 'x') + "\r\n");
  EXPECT_EQ(proxy_failure_reply("account-proxy-timeout"),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
            "X-Zorv-Proxy-Error: account-proxy-timeout\r\n\r\n");
}

}  // namespace
}  // namespace zorvex::accounts
