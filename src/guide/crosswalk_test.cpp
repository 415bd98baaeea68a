#include "guide/crosswalk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/test_http_server.h"

namespace zorvex::guide {
namespace {

using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using namespace std::chrono_literals;

constexpr std::string_view kSite = "pluto.tv";
const std::string kIdA = "5de94dacb394a300099fa22a";
const std::string kIdB = "63a0e33a45264d000850ed7e";

std::string channel(std::string_view attributes, std::string_view text = "Name") {
  return "<channel " + std::string(attributes) + ">" + std::string(text) + "</channel>";
}
std::string pair(std::string_view xmltv_id, std::string_view site_id) {
  return channel("site=\"pluto.tv\" lang=\"en\" xmltv_id=\"" + std::string(xmltv_id) + "\" site_id=\"" +
                 std::string(site_id) + "\"");
}
std::string document(std::string_view channels) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<channels>\n" + std::string(channels) + "\n</channels>\n";
}
CrosswalkPin pin_of(std::string_view body) { return {lower_hex(sha256(body)), std::string(kSite)}; }

std::string outcome(const Result<ReviewedCrosswalk>& checked) {
  if (!checked) return checked.error().code;
  std::string text = "ok " + std::to_string(checked->canonical.size()) + "/" + std::to_string(checked->ambiguous);
  for (const auto& [identity, id] : checked->canonical) text += " " + identity + "=" + id;
  return text;
}
std::string check(std::string_view body) {
  return outcome(check_crosswalk_download(body, pin_of(body), {}, CrosswalkClock::now() + 20s));
}

TEST(CrosswalkCheck, FilesIdentitiesAndRefusesEveryBrokenShape) {
  const auto good = pair("A.us@SD", kIdA);
  const std::pair<std::string, std::string> cases[] = {
      {document(good + pair("B.us@HD", kIdB)), "ok 2/0 A.us@SD=" + kIdA + " B.us@HD=" + kIdB},
      {document(good + good), "ok 1/0 A.us@SD=" + kIdA},
      {document(good + pair("B.us@SD", kIdA) + pair("B.us@SD", kIdB) + pair("B.us@SD", kIdA)),
       "ok 1/1 A.us@SD=" + kIdA},
      {document(pair("A.us@SD", kIdA) + pair("A.us@SD", kIdB)), "guide-crosswalk-identity-conflict"},
      {document(""), "guide-crosswalk-xml-invalid"},
      // Skipped without error only while `site` is right.
      {document(good + channel("site=\"pluto.tv\" xmltv_id=\"\"")), "ok 1/0 A.us@SD=" + kIdA},
      {document(good + channel("xmltv_id=\"\"")), "guide-crosswalk-authority-invalid"},
      {document(channel("site=\"pluto.tvx\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"")),
       "guide-crosswalk-authority-invalid"},
      {document(channel("site=\"pluto.tv\" site_id=\"" + kIdA + "\"")), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" XMLTV_ID=\"A@B\" site_id=\"" + kIdA + "\"")), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\"")), "guide-crosswalk-xml-invalid"},
      {document(good + "<channel site=\"pluto.tv\" xmltv_id=\"C@D\" site_id=\"" + kIdB + "\"/>"),
       "ok 2/0 A.us@SD=" + kIdA + " C@D=" + kIdB},
      // Identity rules.
      {document(pair("A.us@SD ", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD\xC2\xA0", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("https://A.us@SD", kIdA)), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD", "5DE94DACB394A300099FA22A")), "guide-crosswalk-identity-invalid"},
      {document(pair("A.us@SD", kIdA.substr(1))), "guide-crosswalk-identity-invalid"},
      // Attribute rules: references resolve, controls and repeats are refused.
      {document(pair("A&amp;B&#64;SD", kIdA)), "ok 1/0 A&B@SD=" + kIdA},
      {document(pair("A\tB@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(pair("A\nB@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(pair("A&#x85;B@SD", kIdA)), "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"")),
       "guide-crosswalk-xml-invalid"},
      // Shape rules.
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "x<b/>y")),
       "guide-crosswalk-xml-invalid"},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "T&amp;J<![CDATA[<x>]]>")),
       "ok 1/0 A@B=" + kIdA},
      {document(channel("site=\"pluto.tv\" xmltv_id=\"A@B\" site_id=\"" + kIdA + "\"", "T&#38;J")),
       "guide-crosswalk-xml-invalid"},
      {document("<!-- c -->" + good) + "<!-- after -->", "ok 1/0 A.us@SD=" + kIdA},
      {document(good) + "<channels/>", "guide-crosswalk-xml-invalid"},
      {document(good) + "text", "guide-crosswalk-xml-invalid"},
      {document(good + "stray"), "guide-crosswalk-xml-invalid"},
      {document("<x/>" + good), "guide-crosswalk-xml-invalid"},
      {"<!DOCTYPE channels>" + document(good), "guide-crosswalk-xml-invalid"},
      {document("<?pi x?>" + good), "guide-crosswalk-xml-invalid"},
      {"<other>" + good + "</other>", "guide-crosswalk-xml-invalid"},
      {"<channels>" + good, "guide-crosswalk-xml-invalid"},
      {"<channels>" + good + "</channel>", "guide-crosswalk-xml-invalid"},
      {"<channels>" + good + "</channels>\xFF", "guide-crosswalk-xml-invalid"},
      {"", "guide-crosswalk-too-large"},
  };
  for (const auto& [body, expected] : cases) EXPECT_EQ(check(body), expected) << body;
}

TEST(CrosswalkCheck, CountsEveryChannelAndIdentityAgainstTheLimits) {
  const auto id = [](std::size_t n) {
    std::string hex = "000000000000000000000000" + std::to_string(n);
    return hex.substr(hex.size() - 24);
  };
  std::string skipped;
  for (int n = 0; n < 4; ++n) skipped += channel("site=\"pluto.tv\" xmltv_id=\"\"");
  std::string channels = skipped;
  for (std::size_t n = 0; n < 1020; ++n) channels += pair("C" + std::to_string(n) + "@SD", id(n));
  EXPECT_EQ(check(document(channels)).substr(0, 9), "ok 1020/0");
  EXPECT_EQ(check(document(channels + pair("C0@SD", id(0)))), "guide-crosswalk-too-large");
  std::string distinct;
  for (std::size_t n = 0; n < 1025; ++n) distinct += pair("C" + std::to_string(n) + "@SD", id(n));
  EXPECT_EQ(check(document(distinct)), "guide-crosswalk-too-large");
}

TEST(CrosswalkCheck, ChecksSizeAndDigestBeforeReadingAnything) {
  const auto body = document(pair("A.us@SD", kIdA));
  auto other = body;
  other[other.size() - 2] = ' ';  // still valid XML
  EXPECT_EQ(outcome(check_crosswalk_download(other, pin_of(body), {}, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-hash-mismatch");
  // Exactly at the limit is read; one byte more is not.
  auto padded = body + "<!--" + std::string(kCrosswalkBodyLimit - body.size() - 7, 'p') + "-->";
  ASSERT_EQ(padded.size(), kCrosswalkBodyLimit);
  EXPECT_EQ(check(padded), "ok 1/0 A.us@SD=" + kIdA);
  EXPECT_EQ(check(padded + " "), "guide-crosswalk-too-large");
}

TEST(CrosswalkCheck, StopsOnCancellationAndTheDeadline) {
  const auto body = document(pair("A.us@SD", kIdA));
  const database::InterruptCheck refused = [] { return Result<void>(std::unexpected(Error{"canceled"})); };
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), refused, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-cancelled");
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), {}, CrosswalkClock::now())),
            "guide-crosswalk-timeout");
  // Admission that fails after a few events ends the parse in the middle.
  int events = 0;
  const database::InterruptCheck later = [&events]() -> Result<void> {
    if (++events > 3) return std::unexpected(Error{"canceled"});
    return {};
  };
  EXPECT_EQ(outcome(check_crosswalk_download(body, pin_of(body), later, CrosswalkClock::now() + 20s)),
            "guide-crosswalk-cancelled");
}

}  // namespace
}  // namespace zorvex::guide
