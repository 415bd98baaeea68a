/*
 * Tests the address policy through parsed addresses, since the policy functions take a Url and the
 * spelling tricks are settled by the parser. Tables of address and expected result drive the
 * admission, public host and range edge tests, with each row traced by its text so a failure names
 * it. The redirect tests build their own history of visited addresses, because the policy keeps no
 * state and counts redirects from what the caller passes in. Public rows stand beside refused
 * ones, so neither a policy that admits everything nor one that refuses everything can pass.
 */
#include "discovery/address_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "discovery/ip_address.h"

namespace zorvex::discovery {
namespace {

// A text that does not parse marks the test as failed but lets it go on with an empty Url, so the
// later checks still run and report.
Url parsed(std::string_view text) {
  auto url = parse_url(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Url{});
}

struct AdmissionCase {
  std::string address;
  bool allow_http;
  std::string expected;  // "" for admitted, else the code
};

TEST(AddressPolicy, AdmissionUnderTheGeneralPolicy) {
  const std::vector<AdmissionCase> cases = {
      {"HTTPS://Example.COM/list.m3u", false, ""},
      {"http://example.com/", false, "url-policy-refused"},
      {"http://example.com/", true, ""},
      {"ftp://example.com/", true, "url-policy-refused"},
      {"file:///etc/passwd", true, "url-policy-refused"},
      {"data:text/plain,x", true, "url-policy-refused"},
      // Private hosts are the general policy's business on purpose: streams on the home LAN.
      {"http://192.168.1.20:8080/live.m3u8", true, ""},
      {"https://localhost/", false, ""},
      {"https://user@example.com/", false, "url-policy-refused"},
      {"https://:secret@example.com/", false, "url-policy-refused"},
      {"https://user:pw@example.com/", false, "url-policy-refused"},
      {"https://example.com@10.0.0.1/", false, "url-policy-refused"},
      {"/relative/path", false, "invalid-url"},
      {"https://", false, "invalid-url"},
      {"https://exa mple.com/", false, "invalid-url"},
      {"https://[fe80::1%25eth0]/", false, "invalid-url"},  // zone ids are not hosts
      {"https://[::1/", false, "invalid-url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto url = admit_address(c.address, c.allow_http);
    // Success is turned into an empty string, so one comparison covers both admitted rows and
    // error codes.
    EXPECT_EQ(url ? std::string() : url.error().code, c.expected);
  }
}

TEST(AddressPolicy, AddressLimitIsCheckedBeforeParsing) {
  const std::string prefix = "https://example.com/";
  // The prefix is 20 bytes, so 16364 letters bring the address to exactly 16384 bytes, which the
  // policy still takes because it refuses only sizes above the limit.
  const std::string at_limit = prefix + std::string(kAddressLimit - prefix.size(), 'a');
  EXPECT_TRUE(admit_address(at_limit, false).has_value());
  // One byte more, 16385, is refused. The text would otherwise parse like the one before it, so
  // the size alone gives this error.
  EXPECT_EQ(admit_address(at_limit + "a", false).error().code, "invalid-url");
}

struct PublicCase {
  std::string address;
  bool is_public;
};

// Every spelling of a non-public address must be refused; the admitted public forms show the
// test is not refusing everything.
TEST(AddressPolicy, HostIsPublicHoldsAgainstHostileSpellings) {
  const std::vector<PublicCase> cases = {
      {"https://example.com/", true},
      {"https://example.com:443/", true},
      {"https://EXAMPLE.com/x", true},
      {"https://93.184.216.34/", true},
      {"https://[2606:4700::1111]/", true},
      {"https://[::ffff:93.184.216.34]/", true},
      {"https://b\xc3\xbc"
       "cher.example/",
       true},
      {"https://example.com:8443/", false},
      {"http://example.com/", false},
      {"https://localhost/", false},
      {"https://example.com./", false},
      {"https://user@example.com/", false},
      // IPv4 spellings of loopback and private addresses.
      {"https://127.0.0.1/", false},
      {"https://127.1/", false},
      {"https://2130706433/", false},
      {"https://0x7f000001/", false},
      {"https://0x7f.1/", false},
      {"https://0177.0.0.1/", false},
      {"https://017700000001/", false},
      {"https://127.0.0.1./", false},
      {"https://%31%32%37.0.0.1/", false},
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", false},  // full-width digits
      {"https://10.1.2.3/", false},
      {"https://0xa.0x1.0x2.0x3/", false},
      {"https://167772161/", false},
      {"https://172.16.0.1/", false},
      {"https://192.168.0.1/", false},
      {"https://169.254.169.254/", false},
      {"https://100.64.0.1/", false},
      {"https://0.0.0.0/", false},
      {"https://0/", false},
      {"https://255.255.255.255/", false},
      {"https://224.0.0.1/", false},
      {"https://198.18.0.1/", false},
      {"https://203.0.113.9/", false},
      // IPv6: loopback, unspecified, mapped and compatible IPv4, NAT64, 6to4, Teredo, ULA,
      // link-local, documentation.
      {"https://[::1]/", false},
      {"https://[0:0:0:0:0:0:0:1]/", false},
      {"https://[::]/", false},
      {"https://[::ffff:127.0.0.1]/", false},
      {"https://[::ffff:7f00:1]/", false},
      {"https://[::ffff:10.0.0.1]/", false},
      {"https://[::127.0.0.1]/", false},
      {"https://[::8.8.8.8]/", false},
      {"https://[64:ff9b::7f00:1]/", false},
      {"https://[2002:7f00:1::]/", false},
      {"https://[2001:0:4136:e378::1]/", false},
      {"https://[fc00::1]/", false},
      {"https://[fe80::1]/", false},
      {"https://[2001:db8::1]/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto url = parse_url(c.address);
    // Every row has to parse, so that a refusal comes from the policy and not from the parser. A
    // row that does not parse ends the whole test here, and the rows after it are not run.
    ASSERT_TRUE(url.has_value()) << url.error().context;
    EXPECT_EQ(host_is_public(*url), c.is_public) << url->href();
  }
}

TEST(AddressPolicy, IsPublicAddressRangeEdges) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"9.255.255.255", true},   {"11.0.0.0", true},
      {"100.63.255.255", true},  {"100.128.0.0", true},
      {"172.15.255.255", true},  {"172.32.0.0", true},
      {"198.17.255.255", true},  {"198.20.0.0", true},
      {"223.255.255.255", true}, {"192.1.0.0", true},
      {"198.51.101.1", true},    {"2001:200::1", true},
      {"2001:1ff::1", false},    {"2001:db8::", false},
      {"3ffe::1", false},        {"3fff::1", false},
      {"4000::1", false},        {"1fff::1", false},
      {"::ffff:8.8.8.8", true},  {"::ffff:192.168.1.1", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    // The literals go straight to the IP parser, without brackets or a Url, so this test covers
    // the range table apart from the host rules.
    const auto address = parse_ip_literal(text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(is_public_address(*address), expected);
  }
}

TEST(AddressPolicy, RedirectPolicyRules) {
  const Url first = parsed("https://example.com/a");
  const Url target = parsed("https://cdn.example.net/b");
  // The history starts with the first address, as the policy expects, so its size is one more than
  // the number of redirects already followed.
  std::vector<Url> visited = {first};

  EXPECT_TRUE(redirect_policy({}, target, visited).has_value());
  // The target is the one just allowed, so the refusal can come only from refuse_all.
  EXPECT_EQ(redirect_policy({.refuse_all = true}, target, visited).error().code,
            "redirect-policy-refused");
  // https to http only with allow_http; credentials never; the target need not be public.
  EXPECT_FALSE(redirect_policy({}, parsed("http://example.com/"), visited).has_value());
  EXPECT_TRUE(redirect_policy({.allow_http = true}, parsed("http://example.com/"), visited));
  EXPECT_FALSE(redirect_policy({}, parsed("https://u:p@example.com/"), visited).has_value());
  EXPECT_TRUE(redirect_policy({}, parsed("https://192.168.1.1/"), visited).has_value());
  // The first address and four redirects are allowed; the fifth redirect is refused.
  for (int i = 0; i < 3; ++i) visited.push_back(target);
  // The history now holds four entries, the first address and three redirects, so this call judges
  // the fourth redirect: 4 is below the limit of 5.
  EXPECT_TRUE(redirect_policy({}, target, visited).has_value());
  visited.push_back(target);
  // With five entries the same target is refused, which shows that the count decides and not the
  // address.
  EXPECT_FALSE(redirect_policy({}, target, visited).has_value());
}

TEST(AddressPolicy, RedirectKeepsOrigin) {
  const Url first = parsed("https://listing.example.org/page");
  // Host case and an explicit default port do not change an origin, so this spelling equals the
  // first address's origin.
  EXPECT_TRUE(redirect_keeps_origin(first, parsed("https://LISTING.example.org:443/other")));
  EXPECT_FALSE(redirect_keeps_origin(first, parsed("https://other.example.org/")));
  EXPECT_FALSE(redirect_keeps_origin(first, parsed("http://listing.example.org/")));
  // A public page redirecting to a private or loopback address is refused, however spelt.
  EXPECT_FALSE(redirect_keeps_origin(first, parsed("https://10.0.0.8/admin")));
  EXPECT_FALSE(redirect_keeps_origin(first, parsed("https://0x7f.1/")));
  EXPECT_FALSE(redirect_keeps_origin(first, parsed("https://[::ffff:c0a8:101]/")));
  const Url private_first = parsed("https://192.168.1.1/");
  // Both sides are the same address, so the origins cannot differ; the refusal comes from the
  // public host check on the target.
  EXPECT_FALSE(redirect_keeps_origin(private_first, private_first));
}

}  // namespace
}  // namespace zorvex::discovery
