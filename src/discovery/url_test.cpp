/*
 * Checks `parse_url` against the web-platform test data for hosts and against a fixed table for
 * path escapes and reference resolution. The data-driven tests load JSON from the shared data
 * directory and are skipped when it is absent, while the table test needs no files. For host
 * cases, `special_host_cases` selects and flattens the entries and `parse_case` runs each one,
 * with its base if it has one. Minimum case counts keep a changed data file or filter from turning
 * those tests into loops over nothing.
 */
#include "discovery/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>
#include <fstream>
#include <set>
#include <sstream>

namespace zorvex::discovery {
namespace {

namespace bj = boost::json;

// A file that cannot be opened leaves the text empty, and `bj::parse` throws on that, so the test
// fails instead of running without cases.
bj::value read_json(const std::string& relative) {
  std::ifstream in(std::string(ZORVEX_SHARED_DATA_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return bj::parse(text.str());
}

// Takes whatever precedes the first colon without validating it, so "//h:80" gives "//h". Callers
// must weed out such results.
std::string scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme(text.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return scheme;
}

// Debian's ICU 72 carries the IDNA mapping data of Unicode 15.0; these inputs changed in
// Unicode 15.1 and 16.0 (U+180E and U+206B became ignored, U+04C0 and U+2183 valid
// or mapped, U+2F868 maps to U+36FC, U+1E9E maps to U+00DF), so ICU 72 refuses them or
// maps them the old way.
const std::set<std::string> kUnicodeDataGaps = {
    "look\u180eout.net", "look\u206bout.net", "\u04c0.com",    "\u1e9e.com",
    "\u1e9e.foo.com",    "\u2183.com",        "\U0002f868.com"};

// An empty `base` means the input is parsed on its own. When `failure` is set, `hostname` and
// `port` stay empty and are not compared.
struct HostCase {
  std::string input;
  std::string base;
  bool failure = false;
  std::string hostname;
  std::string port;
};

// Every case of the web-platform URL tests whose scheme (its own, or its base's when it is
// relative) is http, https, ws, wss or ftp: parse failure, hostname and port must match.
std::vector<HostCase> special_host_cases() {
  static const std::set<std::string> schemes = {"http", "https", "ws", "wss", "ftp"};
  std::vector<HostCase> cases;
  const auto data = read_json("url/urltestdata.json");
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.as_object();
    HostCase host_case;
    host_case.input = std::string(c.at("input").as_string());
    if (c.at("base").is_string()) host_case.base = std::string(c.at("base").as_string());
    // The presence of the key marks a failure, whatever its value.
    host_case.failure = c.contains("failure");
    std::string scheme;
    if (host_case.failure) {
      scheme = scheme_of(host_case.input);
      // Failing cases are not asked for a "protocol", so the scheme is judged from the input. A
      // prefix holding "/", "?", "#" or "." belongs to a relative reference or a host, as in
      // "/a:b", and the base's scheme decides instead.
      if (scheme.empty() || scheme.find_first_of("/?#.") != std::string::npos) {
        scheme = scheme_of(host_case.base);
      }
    } else {
      // The protocol is written with its colon, as in "http:", which `scheme_of` needs in order to
      // find the scheme.
      scheme = scheme_of(std::string(c.at("protocol").as_string()));
      host_case.hostname = std::string(c.at("hostname").as_string());
      host_case.port = std::string(c.at("port").as_string());
    }
    if (schemes.contains(scheme)) cases.push_back(std::move(host_case));
  }
  return cases;
}

// A base that does not parse gives its own error as the result of the case.
Result<Url> parse_case(const HostCase& c) {
  if (c.base.empty()) return parse_url(c.input);
  auto base = parse_url(c.base);
  if (!base) return base;
  return parse_url(c.input, *base);
}

TEST(UrlHost, WebPlatformHostCasesOfSpecialSchemes) {
  if (!std::filesystem::is_directory(ZORVEX_SHARED_DATA_DIR)) GTEST_SKIP() << "shared test data not found";
  const auto cases = special_host_cases();
  ASSERT_GT(cases.size(), 300u);
  std::size_t checked = 0;
  for (const auto& c : cases) {
    ++checked;
    SCOPED_TRACE("input <" + c.input + "> base <" + c.base + ">");
    const auto url = parse_case(c);
    if (c.failure) {
      // The streamed message is evaluated only when the expectation fails, which is when `url`
      // holds a value.
      EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
      continue;
    }
    if (!url) {
      // Records the failure and moves on, so one run lists every refused case.
      ADD_FAILURE() << "refused: " << url.error().context;
      continue;
    }
    // The data writes an absent host or port as an empty string, so absent values are compared as
    // "". A default port counts as absent.
    EXPECT_EQ(url->host ? url->host->text : "", c.hostname);
    EXPECT_EQ(url->port ? std::to_string(*url->port) : "", c.port);
  }
  EXPECT_GT(checked, 300u);
}

}  // namespace
}  // namespace zorvex::discovery

namespace zorvex::discovery {
namespace {

// Each name goes through the whole of `parse_url`, so percent-decoding, the forbidden characters
// and the IPv4 reading are tested along with the mapping.
TEST(UrlHost, WebPlatformDomainToAscii) {
  if (!std::filesystem::is_directory(ZORVEX_SHARED_DATA_DIR)) GTEST_SKIP() << "shared test data not found";
  const auto data = read_json("url/toascii.json");
  std::size_t checked = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.as_object();
    const std::string input(c.at("input").as_string());
    // Skipped before counting, so the minimum below covers only names that were really compared.
    if (kUnicodeDataGaps.contains(input)) continue;
    SCOPED_TRACE("input <" + input + ">");
    ++checked;
    const auto host = parse_url("https://" + input + "/");
    // A null output means the name must be refused.
    if (c.at("output").is_null()) {
      EXPECT_FALSE(host.has_value()) << host->href();
    } else if (!host) {
      ADD_FAILURE() << "refused: " << host.error().context;
    } else {
      EXPECT_EQ(host->host->text, c.at("output").as_string());
    }
  }
  EXPECT_GE(checked, 80u);
}

// Escaped slashes must survive as data, yet an escaped dot segment still acts as one: in
// "/a//b/%2e%2E/c" it removes "b" and leaves "/a//c". The empty reference keeps the base's query
// but drops its fragment.
TEST(UrlPath, EscapesStayAsWrittenThroughResolution) {
  const struct {
    const char* input;
    const char* base;  // empty: absolute
    const char* href;
  } rows[] = {
      {"http://example.org/a%2fc", "", "http://example.org/a%2fc"},
      {"/a/%2f/c", "http://example.org/foo/bar", "http://example.org/a/%2f/c"},
      {"http://example.com/foo%41%7a", "", "http://example.com/foo%41%7a"},
      {"http://h/live/u/p%2Fss/7.ts", "", "http://h/live/u/p%2Fss/7.ts"},
      {"http://h/a/./b/../c", "", "http://h/a/c"},
      {"http://h/a/b/..", "", "http://h/a/"},
      {"http://h/../../x", "", "http://h/x"},
      {"http://h/a//b/%2e%2E/c", "", "http://h/a//c"},
      {"../up?q", "http://h/dir/sub/climb?old", "http://h/dir/up?q"},
      {"x", "http://h/dir/file?q#f", "http://h/dir/x"},
      {"", "http://h/dir/file?q#f", "http://h/dir/file?q"},
      {"?n", "http://h/dir/file?q", "http://h/dir/file?n"},
      {"#g", "http://h/dir/file?q", "http://h/dir/file?q#g"},
      {".", "http://h/dir/file", "http://h/dir/"},
  };
  for (const auto& row : rows) {
    // A placeholder value; both branches below replace it.
    Result<Url> url = fail("unset");
    if (*row.base == '\0') {
      url = parse_url(row.input);
    } else {
      auto base = parse_url(row.base);
      ASSERT_TRUE(base) << row.base;
      url = parse_url(row.input, *base);
    }
    // Fatal, unlike the checks in the data-driven tests: the first refused row ends the table,
    // since `href` needs a parsed address.
    ASSERT_TRUE(url) << row.input;
    EXPECT_EQ(url->href(), row.href) << row.input << " against " << row.base;
  }
}

}  // namespace
}  // namespace zorvex::discovery
