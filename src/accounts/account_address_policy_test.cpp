/*
 * Pins the account address policy with tables of inputs and the exact code or normalised address
 * expected of them. Address rows go in as text, redirect rows are parsed first, and resolution
 * rows replace the lookup with a fixed answer, so these tables need no network. One further test
 * asks the system resolver for localhost. The last table feeds hand-built client errors to the
 * classifier.
 */
#include "accounts/account_address_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::accounts {
namespace {

using discovery::IpAddress;

// Folds a result into one text, so that a table row can expect either an error code or "ok " and
// the normalised address.
std::string outcome(const Result<discovery::Url>& result) {
  return result ? "ok " + result->href() : result.error().code;
}

// The highest byte is the first number of the dotted form: 0x7F000001 is 127.0.0.1.
IpAddress v4(std::uint32_t value) { return IpAddress::v4(value); }

// The rows with a private literal name the same address as their origin, so the origin check
// passes and the refusal comes from the public address rule that follows it.
TEST(AccountAddressPolicy, AddressRulesInOrder) {
  const std::string https = "https://provider.example";
  const std::string longest = "https://provider.example/" + std::string(16384 - 25, 'a');
  // Guards the hand-counted 25: with a wrong length the two limit rows would no longer sit on
  // either side of the boundary.
  ASSERT_EQ(longest.size(), 16384U);
  const struct {
    std::string address;
    std::string origin;
    std::string expected;
  } rows[] = {
      {"", https, "account-address-invalid"},
      {longest, https, "ok " + longest},
      {longest + "a", https, "account-address-invalid"},
      {"https://provider.example/a\tb", https, "account-address-invalid"},
      {"https://provider.example/a\nb", https, "account-address-invalid"},
      {"https://provider.example/a\xC2\x85", https, "account-address-invalid"},  // U+0085
      {"https://provider.example/a\x7F", https, "account-address-invalid"},
      {"provider.example/live", https, "account-address-invalid"},
      {"https://user@provider.example/", https, "account-address-invalid"},
      {"https://:pw@provider.example/", https, "account-address-invalid"},
      {"ftp://provider.example/", https, "account-address-invalid"},
      {"https://provider.example/list#", https, "account-origin-refused"},
      {"https://provider.example/list#top", https, "account-origin-refused"},
      {"HTTPS://PROVIDER.Example:443/Live?x=1", https, "ok https://provider.example/Live?x=1"},
      {"http://provider.example/live", https, "account-origin-refused"},
      {"https://provider.example:8443/live", https, "account-origin-refused"},
      {"https://other.example/live", https, "account-origin-refused"},
      {"https://provider.example:8443/live", "https://provider.example:8443", "ok https://provider.example:8443/live"},
      {"http://provider.example:80/", "http://provider.example", "ok http://provider.example/"},
      // International names compare in their ASCII form.
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example", "ok https://xn--bcher-kva.example/"},
      {"https://10.0.0.5/get", "https://10.0.0.5", "account-destination-refused"},
      {"https://[::1]/get", "https://[::1]", "account-destination-refused"},
      {"https://[fe80::1]/get", "https://[fe80::1]", "account-destination-refused"},
      {"http://127.0.0.1:8080/get", "http://127.0.0.1:8080", "account-destination-refused"},
      // Another spelling of a private address is the same address.
      {"http://0x7f.1/get", "http://127.0.0.1", "account-destination-refused"},
      {"https://93.184.216.34/get", "https://93.184.216.34", "ok https://93.184.216.34/get"},
  };
  for (const auto& row : rows) {
    // The address is cut to 80 bytes in the message, because the limit rows are over 16000 bytes
    // long.
    EXPECT_EQ(outcome(check_account_address(row.address, row.origin)), row.expected)
        << row.address.substr(0, 80) << " against " << row.origin;
  }
}

// The same http scheme is refused for an https account and accepted for an http one, so the
// account's origin decides those rows and not the target alone.
TEST(AccountAddressPolicy, RedirectTargets) {
  const struct {
    std::string target;
    std::string account_origin;
    bool accepted;
  } rows[] = {
      {"http://provider.example/next", "https://provider.example", false},  // no downgrade
      {"https://cdn.example:8443/next", "https://provider.example", true},  // may leave the origin
      {"https://cdn.example/next", "http://provider.example", true},
      {"http://cdn.example/next", "http://provider.example", true},
      {"https://cdn.example/next#part", "https://provider.example", false},
      {"https://user:pw@cdn.example/next", "https://provider.example", false},
      {"https://10.1.2.3/next", "https://provider.example", false},
      {"https://cdn.example/next", "https://provider.example", true},
  };
  for (const auto& row : rows) {
    auto target = discovery::parse_url(row.target);
    // A target that does not parse ends the test here, since check_redirect needs a parsed
    // address.
    ASSERT_TRUE(target) << row.target;
    const auto checked = check_redirect(*target, row.account_origin);
    EXPECT_EQ(checked.has_value(), row.accepted) << row.target << " from " << row.account_origin;
    if (!checked) {
      // The inner reason, such as a fragment or a private literal, must not surface as the code.
      EXPECT_EQ(checked.error().code, "account-redirect-refused") << row.target;
    }
  }
}

TEST(AccountAddressPolicy, ResolutionRefusesTheWholeAnswer) {
  // The returned lookup holds its own copy of the answer and gives it for whatever host and port
  // it is asked.
  const auto answering = [](Result<std::vector<IpAddress>> answer) {
    return [answer](const std::string&, std::uint16_t) { return answer; };
  };
  const IpAddress public_one = v4(0x5DB8D822);   // 93.184.216.34
  const IpAddress private_one = v4(0x0A000001);  // 10.0.0.1
  // The limit counts answers, not distinct addresses, so 128 copies of one address are enough to
  // reach it.
  const std::vector<IpAddress> full(128, public_one);
  std::vector<IpAddress> over = full;
  over.push_back(public_one);
  const struct {
    const char* name;
    Result<std::vector<IpAddress>> answer;
    std::string expected;
  } rows[] = {
      {"one public", std::vector{public_one}, "ok 1"},
      {"128 public", full, "ok 128"},
      {"129 public", over, "account-destination-refused"},
      {"public then private", std::vector{public_one, private_one}, "account-destination-refused"},
      {"loopback", std::vector{v4(0x7F000001)}, "account-destination-refused"},
      {"empty", std::vector<IpAddress>{}, "account-dns-failed"},
      {"lookup failure", fail("dns-failure"), "account-dns-failed"},
  };
  for (const auto& row : rows) {
    // A success is written as "ok " and the number of addresses, which shows that none was
    // dropped: 128 in gives "ok 128".
    const auto resolved = resolve_account_host("provider.example", 443, answering(row.answer));
    EXPECT_EQ(resolved ? "ok " + std::to_string(resolved->size()) : resolved.error().code, row.expected) << row.name;
  }
}

TEST(AccountAddressPolicy, SystemLookupOfLoopbackNameIsRefused) {
  // Without a test reroute, a name that the system resolves to this machine never passes.
  const auto resolved = resolve_account_host("localhost", 80, system_account_lookup);
  // A success must end the test here, because the next line reads error(), which a successful
  // result does not hold.
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().code, "account-destination-refused");
}

// The refused redirect and the empty error have no code of their own and show the fallback. The
// connectivity row shows that a failure while connecting is not by itself a DNS or TLS failure.
TEST(AccountAddressPolicy, ClientFailuresMapToAccountCodes) {
  using Kind = discovery::ErrorCause::Kind;
  const struct {
    const char* name;
    discovery::HttpClientError error;
    std::string_view expected;
  } rows[] = {
      {"timeout", {.timed_out = true}, "account-timeout"},
      {"dns", {.while_connecting = true, .causes = {{Kind::dns_failure, 0}}}, "account-dns-failed"},
      {"tls", {.while_connecting = true, .causes = {{Kind::tls, 0}}}, "account-tls-failed"},
      {"connectivity", {.while_connecting = true, .causes = {{Kind::io_error, 111}}}, "account-network-failed"},
      {"redirect refused", {.redirect_refused = true}, "account-network-failed"},
      {"other", {}, "account-network-failed"},
  };
  for (const auto& row : rows) EXPECT_EQ(classify_acquisition_failure(row.error), row.expected) << row.name;
}

}  // namespace
}  // namespace zorvex::accounts
