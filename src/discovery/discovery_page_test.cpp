/*
 * Exercises `inspect_discovery_input` end to end against small servers started inside each test,
 * plus `looks_like_html` on its own. The ordinary path talks plain HTTP straight to the server's
 * address. The public listing goes through the `PublicListing` fixture, whose resolver table and
 * route lead public-looking names to a local TLS server and note in `routed_` which addresses were
 * asked for. Failures are compared by their reply string, so these tests also fix the error codes
 * and, where several rules would refuse an address, which one answers first.
 */
#include "discovery/discovery_page.h"

#include <gtest/gtest.h>

#include "discovery/address_policy.h"
#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using std::chrono::milliseconds;
using testing::Connection;
using testing::ReceivedRequest;
using testing::serving;
using testing::TestHttpServer;

const std::string kPage = "<!DOCTYPE html><html><body><a href=\"list.m3u\">x</a></body></html>";

// `type` goes out unchanged as the Content-Type value, so a test can pass odd case, padding or
// parameters. The extra header must bring its own line end.
std::string html_response(std::string_view body, std::string_view type = "text/html") {
  return TestHttpServer::response(200, body, "Content-Type: " + std::string(type) + "\r\n");
}

TEST(DiscoveryPage, OrdinaryPages) {
  // Served as text/plain, so the type does not help: the page passes only because the byte-order
  // mark, line break and spaces are skipped before the doctype is looked for.
  const auto server = serving(html_response("\xef\xbb\xbf\r\n  " + kPage, "text/plain"));
  const std::string address = server.url("");
  const auto page = inspect_discovery_input(address, true, false);
  ASSERT_TRUE(page.has_value()) << page.error().reply();
  EXPECT_EQ(page->page_url, address);  // as passed, without the added "/"
  EXPECT_EQ(page->response_url, server.url("/"));
  // The mark and white space are skipped for the test only; the returned text still holds them.
  EXPECT_TRUE(page->html.starts_with("\xef\xbb\xbf\r\n"));

  EXPECT_EQ(inspect_discovery_input(address, false, false).error().reply(), "url-policy-refused");
  // 204 counts as success, so its empty body gets as far as the HTML test and fails there. 304
  // below is stopped earlier, by its status.
  EXPECT_EQ(
      inspect_discovery_input(serving(TestHttpServer::response(204, "")).url("/"), true, false)
          .error().reply(),
      "discovery-not-html");
  EXPECT_EQ(
      inspect_discovery_input(serving(TestHttpServer::response(304, "")).url("/"), true, false)
          .error().reply(),
      "http-304");
  const TestHttpServer moved([](const ReceivedRequest& request, Connection& c) {
    c.send(request.target == "/old" ? TestHttpServer::response(301, "", "Location: /new\r\n")
                                    : html_response(kPage));
  });
  EXPECT_EQ(inspect_discovery_input(moved.url("/old"), true, false)->response_url,
            moved.url("/new"));
}

TEST(DiscoveryPage, AddressAndSizeLimits) {
  const auto server = serving(html_response(kPage));
  const std::string prefix = server.url("/");
  // Exactly `kAddressLimit` bytes, prefix included; one more "a" is refused.
  const std::string at_limit = prefix + std::string(kAddressLimit - prefix.size(), 'a');
  EXPECT_TRUE(inspect_discovery_input(at_limit, true, false).has_value());
  // The address is plain http on a private host, which the public listing would refuse by policy.
  // Getting the size code on both paths shows that the length is checked first.
  for (const bool public_listing : {false, true}) {
    EXPECT_EQ(inspect_discovery_input(at_limit + "a", true, public_listing).error().reply(),
              "discovery-url-too-large");
  }
  // "<html>" is 6 bytes, so the body is exactly 2097152 bytes, the largest accepted.
  std::string full = "<html>" + std::string(kDiscoveryPageLimit - 6, ' ');
  EXPECT_TRUE(
      inspect_discovery_input(serving(html_response(full)).url("/"), true, false).has_value());
  // Announces one byte over the limit but sends only 6 bytes, then holds the connection open. The
  // refusal has to come from the Content-Length header, not from counting the body.
  const TestHttpServer announced([](const ReceivedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 2097153\r\n\r\n<html>");
    c.hold(milliseconds(10000));  // never read
  });
  EXPECT_EQ(inspect_discovery_input(announced.url("/"), true, false).error().reply(),
            "discovery-page-too-large");
  // With no Content-Length the body ends when the connection closes, so only counting the bytes as
  // they arrive can find the one past the limit.
  const auto unannounced = serving("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + full + "x");
  EXPECT_EQ(inspect_discovery_input(unannounced.url("/"), true, false).error().reply(),
            "discovery-page-too-large");
}

TEST(DiscoveryPage, HtmlTest) {
  // Each case is the text, whether the answer is of HTML type, and the expected result. The div
  // and XML cases come in pairs: a bare "<" is enough only with the HTML type. Empty text fails
  // even then.
  const std::tuple<std::string, bool, bool> cases[] = {
      {"\xef\xbb\xbf\xef\xbb\xbf\n\n <!DOCTYPE HTML>", false, true},
      {"<HTML lang=en>", false, true},
      {"<div>x</div>", true, true},
      {"<div>x</div>", false, false},
      {"<?xml version=\"1.0\"?><html>", true, true},
      {"<?xml version=\"1.0\"?><html>", false, false},
      {"", true, false},
      {"hello <html>", true, false},
      {std::string(600, ' ') + "<html>", false, true},  // white space is skipped first
  };
  for (const auto& [text, html_type, expected] : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(looks_like_html(text, html_type), expected);
  }
  // The content type decides "of HTML type".
  const std::pair<std::string, bool> types[] = {{"text/html; charset=utf-8", true},
                                                {" Application/XHTML+xml ", true},
                                                {"text/htmlx", false},
                                                {"text/plain", false}};
  // "<div>" passes only for an answer of HTML type, so success here shows how the header was read:
  // case and outer spaces are ignored, parameters are cut off, and "text/htmlx" shows that a
  // matching prefix is not enough.
  for (const auto& [type, expected] : types) {
    SCOPED_TRACE(type);
    const auto result =
        inspect_discovery_input(serving(html_response("<div>", type)).url("/"), true, false);
    EXPECT_EQ(result.has_value(), expected);
  }
}

TEST(DiscoveryPage, SingleBytePage) {
  // E9 would start a three-byte UTF-8 sequence, but "<" follows, so the body is not UTF-8. In
  // ISO-8859-1 the byte is U+00E9, which becomes C3 A9 in the decoded text.
  const std::string latin = "<html>caf\xe9</html>";
  const TestHttpServer server([latin](const ReceivedRequest& request, Connection& c) {
    if (request.target == "/plain") {
      c.send(html_response(latin, "text/plain"));
    } else if (request.target == "/moved") {
      c.send(TestHttpServer::response(302, "", "Location: /latin\r\n"));
    } else {
      c.send(html_response(latin));
    }
  });
  // The exception applies to this one address: "/other" sends the same bytes and type and is still
  // refused.
  const DiscoveryPageSettings settings{server.url("/latin")};
  EXPECT_EQ(inspect_discovery_input(server.url("/latin"), true, false, settings)->html,
            "<html>caf\xc3\xa9</html>");
  EXPECT_EQ(inspect_discovery_input(server.url("/other"), true, false, settings).error().reply(),
            "discovery-invalid-utf8");
  // The page address matches the setting here, but the text/plain type rules the exception out.
  const DiscoveryPageSettings plain{server.url("/plain")};
  EXPECT_EQ(inspect_discovery_input(server.url("/plain"), true, false, plain).error().reply(),
            "discovery-invalid-utf8");
  // The setting names the first address, but the answer comes from "/latin". Both the page and the
  // final address must match, so the redirect loses the exception.
  const DiscoveryPageSettings redirected{server.url("/moved")};
  EXPECT_EQ(inspect_discovery_input(server.url("/moved"), true, false, redirected).error().reply(),
            "discovery-invalid-utf8");
}

// The public listing needs https on the default port of a public host: the test serves it over
// TLS under a test name that resolves to a public address, routed to its own loopback server.
class PublicListing : public ::testing::Test {
 protected:
  // "/hop/N" redirects N times before it serves the page: "/hop/2" leads to "/hop/1", then to
  // "/hop/0". The certificate covers both names, and both resolve, so a refused "/elsewhere" comes
  // from the redirect rule and not from TLS or name lookup.
  PublicListing()
      : identity_(testing::make_self_signed_identity({"listing.example", "other.example"})),
        server_(
            [](const ReceivedRequest& request, Connection& c) {
              const auto& target = request.target;
              if (target.starts_with("/hop/")) {
                const int hop = std::stoi(target.substr(5));
                c.send(hop == 0
                           ? html_response(kPage)
                           : TestHttpServer::response(
                                 302, "", "Location: /hop/" + std::to_string(hop - 1) + "\r\n"));
              } else if (target == "/elsewhere") {
                c.send(
                    TestHttpServer::response(302, "", "Location: https://other.example/hop/0\r\n"));
              } else if (target == "/port") {
                c.send(TestHttpServer::response(302, "",
                                                "Location: https://listing.example:8443/\r\n"));
              } else if (target == "/private") {
                c.send(TestHttpServer::response(302, "", "Location: https://10.0.0.7/\r\n"));
              } else {
                c.send(html_response(kPage));
              }
            },
            identity_) {}

  // `listing_addresses` is what listing.example resolves to. The fixture's own certificate is
  // passed along so that the client can accept the self-signed server.
  NetworkAccess network(std::vector<IpAddress> listing_addresses) const {
    return {std::make_shared<testing::TableResolver>(std::map<std::string, std::vector<IpAddress>>{
                {"listing.example", std::move(listing_addresses)},
                {"other.example", {testing::ip("93.184.216.35")}}}),
            testing::loopback_route(server_.port(), routed_), identity_.certificate_pem};
  }

  // Each address must be a valid IP literal, as the parse result is dereferenced unchecked.
  // `allow_http` is true on purpose: the listing must refuse http all the same.
  Result<DiscoveryPage> fetch(std::string_view url,
                              std::vector<std::string> addresses = {"93.184.216.34"}) {
    std::vector<IpAddress> ips;
    for (const auto& text : addresses) ips.push_back(*parse_ip_literal(text));
    return inspect_discovery_input(url, true, true, {}, {}, network(std::move(ips)));
  }

  // Must stay declared before `server_`, which is constructed from it; members are initialised in
  // declaration order.
  testing::TlsIdentity identity_;
  TestHttpServer server_;
  std::shared_ptr<std::vector<std::string>> routed_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(PublicListing, FetchesPublicHttpsPages) {
  const auto page = fetch("https://listing.example/teams");
  ASSERT_TRUE(page.has_value()) << page.error().reply();
  EXPECT_EQ(page->html, kPage);
  EXPECT_EQ(*routed_, std::vector<std::string>{"93.184.216.34"});
  // Four redirects within the origin are followed; the fifth is refused.
  EXPECT_TRUE(fetch("https://listing.example/hop/4").has_value());
  EXPECT_EQ(fetch("https://listing.example/hop/5").error().reply(), "redirect-refused");
}

TEST_F(PublicListing, RefusesWhatIsNotPublic) {
  // The first group fails before any request: wrong scheme or port, loopback written in
  // hexadecimal, a private IPv4 address mapped into IPv6, a host without a dot, a trailing dot,
  // user information. The last three start at an accepted address and fail on the redirect that
  // the server sends.
  const std::pair<std::string, std::string> refused[] = {
      {"http://listing.example/", "url-policy-refused"},
      {"https://listing.example:8443/", "url-policy-refused"},
      {"https://127.0.0.1/", "url-policy-refused"},
      {"https://0x7f.1/", "url-policy-refused"},
      {"https://[::ffff:10.0.0.1]/", "url-policy-refused"},
      {"https://listing/", "url-policy-refused"},
      {"https://listing.example./", "url-policy-refused"},
      {"https://u@listing.example/", "url-policy-refused"},
      {"not an address", "invalid-url"},
      {"https://listing.example/elsewhere", "redirect-refused"},
      {"https://listing.example/port", "redirect-refused"},
      {"https://listing.example/private", "redirect-refused"},
  };
  for (const auto& [url, code] : refused) {
    SCOPED_TRACE(url);
    EXPECT_EQ(fetch(url).error().reply(), code);
  }
  // A name that resolves only to private addresses is never connected to.
  routed_->clear();
  // Once the private and loopback addresses are dropped none is left, which is reported like a
  // name that does not resolve.
  EXPECT_EQ(fetch("https://listing.example/", {"10.0.0.5", "127.0.0.1", "::1"}).error().reply(),
            "dns-failure");
  EXPECT_TRUE(routed_->empty());
  // With a private and a public address, only the public one is tried.
  ASSERT_TRUE(fetch("https://listing.example/", {"192.168.1.2", "93.184.216.34"}).has_value());
  EXPECT_EQ(*routed_, std::vector<std::string>{"93.184.216.34"});
}

}  // namespace
}  // namespace zorvex::discovery
