// The pure parts of receiver discovery: the network scope's observation and generations, the
// receiver records and their life, the SSDP answer check, the DLNA description reader and the
// discovery commit. The searches themselves run against real peers in cast_lan_test.cpp.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <limits>
#include <string>
#include <vector>

#include "sharing/casting/cast_discovery.h"
#include "sharing/casting/dlna_description.h"
#include "sharing/casting/mdns_discovery.h"
#include "sharing/casting/network_scope.h"
#include "sharing/casting/receiver_records.h"
#include "sharing/casting/ssdp_discovery.h"

namespace zorvex::sharing::casting {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ScopeInterfaceAddress v4(std::string name, std::string address) {
  return {std::move(name), false, std::move(address), "255.255.255.0", 24, "192.168.1.255"};
}

// Maps success to "ok", so one expected column in a case table can hold both outcomes.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().code; }

TEST(NetworkScope, OnlyPrivateLanAddressesCountAndAreBounded) {
  struct Case {
    const char* what;
    std::vector<ScopeInterfaceAddress> addresses;
    std::string expected;
  };
  std::vector<ScopeInterfaceAddress> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back(v4("eth0", "10.0.0." + std::to_string(i + 1)));
  auto thirty_three = thirty_two;
  thirty_three.push_back(v4("eth1", "192.168.7.7"));
  // These would shrink to a single line once made unique, so the expected failure pins that the
  // limit is applied before duplicates are removed.
  std::vector<ScopeInterfaceAddress> doubled(33, v4("eth0", "10.0.0.1"));
  const std::vector<Case> cases = {
      {"link-local only", {v4("eth0", "169.254.10.20")}, "cast-network-no-lan-interface"},
      {"shared only", {v4("eth0", "100.64.1.1"), v4("lo", "127.0.0.1")}, "cast-network-no-lan-interface"},
      {"public only", {v4("eth0", "203.0.113.5")}, "cast-network-no-lan-interface"},
      {"IPv6 link-local only", {{"eth0", true, "fe80::1", "ffff:ffff:ffff:ffff::", 64, ""}},
       "cast-network-no-lan-interface"},
      {"unique-local IPv6", {{"eth0", true, "fd12::1", "ffff:ffff:ffff:ffff::", 64, ""}}, "ok"},
      {"172.31.255.255", {v4("eth0", "172.31.255.255")}, "ok"},
      {"172.32.0.1", {v4("eth0", "172.32.0.1")}, "cast-network-no-lan-interface"},
      {"32 addresses", thirty_two, "ok"},
      {"33 addresses", thirty_three, "cast-network-interface-limit"},
      {"one address reported 33 times", doubled, "cast-network-interface-limit"},
      {"a name over 256 bytes", {v4(std::string(257, 'n'), "10.1.1.1")}, "cast-network-interface-limit"},
      {"a long name on a public address", {v4(std::string(300, 'n'), "8.8.8.8"), v4("eth0", "10.1.1.1")}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(observe_cast_network(c.addresses, std::nullopt)), c.expected) << c.what;
}

TEST(NetworkScope, DigestFollowsAddressesAndRoutes) {
  const std::vector<ScopeInterfaceAddress> one = {v4("eth0", "192.168.1.5")};
  // The repeated address and the public one must both leave the digest as it is for the single
  // address.
  const std::vector<ScopeInterfaceAddress> twice = {v4("eth0", "192.168.1.5"), v4("eth0", "192.168.1.5"),
                                                    v4("eth0", "8.8.8.8")};
  const std::vector<ScopeRoute> routes = {{2, "0.0.0.0", 0, "192.168.1.1", 100, 4}};
  const std::vector<ScopeRoute> other_gateway = {{2, "0.0.0.0", 0, "192.168.1.254", 100, 4}};
  const auto digest = [](const auto& addresses, const std::optional<std::vector<ScopeRoute>>& table) {
    // value() throws on an error, so an observation that fails unexpectedly fails the test instead
    // of comparing empty digests.
    return observe_cast_network(addresses, table).value();
  };
  EXPECT_EQ(digest(one, routes).digest, digest(twice, routes).digest);  // the same line counts once
  EXPECT_EQ(digest(one, routes).digest.size(), 64u);
  EXPECT_TRUE(digest(one, routes).routes_included);
  EXPECT_FALSE(digest(one, std::nullopt).routes_included);
  // The same addresses with and without routes must not share a digest, or a change in whether
  // routes could be read would go unnoticed.
  EXPECT_NE(digest(one, routes).digest, digest(one, std::nullopt).digest);
  EXPECT_NE(digest(one, routes).digest, digest(one, other_gateway).digest);
  // Only the mask text changes; prefix_length stays 24. A different digest therefore proves that
  // the mask itself is part of the hashed line.
  auto netmask = one;
  netmask[0].netmask = "255.255.0.0";
  EXPECT_NE(digest(one, routes).digest, digest(netmask, routes).digest);
  // One row too many is not an error: the observation succeeds and the routes are left out.
  EXPECT_FALSE(digest(one, std::vector<ScopeRoute>(kMaxScopeRoutes + 1, routes[0])).routes_included);
}

// One state runs through the whole test, so the steps depend on their order: digest a gives
// generation 0, b gives 1, and b again after the reset gives 2.
TEST(NetworkScope, GenerationsMoveOnlyWithTheObservation) {
  NetworkScopeState state;
  // The digests are made up, since cast_network_generation compares them as plain strings and does
  // not compute them.
  const NetworkObservation a{std::string(64, 'a'), true};
  const NetworkObservation b{std::string(64, 'b'), false};
  const auto first = cast_network_generation(state, a).value();
  EXPECT_EQ(first.generation, 0u);
  EXPECT_EQ(first.scope_id.size(), 32u);
  EXPECT_EQ(first.scope_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(first.observation, "interfaces-and-routes");
  // Compares the whole scope, so a repeated observation must not draw a new id either.
  EXPECT_EQ(cast_network_generation(state, a).value(), first);
  const auto second = cast_network_generation(state, b).value();
  EXPECT_EQ(second.generation, 1u);
  EXPECT_NE(second.scope_id, first.scope_id);
  EXPECT_EQ(second.observation, "interfaces-only");
  // A failed read forgets the digest: the same network then starts a new generation.
  state.last_digest.reset();
  EXPECT_EQ(cast_network_generation(state, b).value().generation, 2u);

  // Puts the counter at its maximum, so the next change would wrap to 0. The call below passes a
  // while b is stored, because an equal digest would return early and not reach the limit.
  state.scope->generation = std::numeric_limits<std::uint64_t>::max();
  const auto kept = *state.scope;
  EXPECT_EQ(error_of(cast_network_generation(state, a)), "cast-network-generation-limit");
  // After the refusal both the scope and the digest must be the old ones; a stored digest of a
  // would make the next call with a succeed under the old generation.
  EXPECT_EQ(*state.scope, kept);
  EXPECT_EQ(state.last_digest, b.digest);

  // A digest without a scope has to be set by hand, because cast_network_generation stores the
  // scope before the digest.
  NetworkScopeState broken;
  broken.last_digest = a.digest;
  EXPECT_EQ(error_of(cast_network_generation(broken, a)), "cast-network-unavailable");
}

// Instance and name are the same for every candidate, so two of them differ just in address and
// port unless a test changes more.
ChromecastCandidate chromecast(std::string address, std::uint16_t port = 8009) {
  ChromecastCandidate candidate;
  candidate.instance = "tv-1._googlecast._tcp.local";
  candidate.name = "Cast receiver";
  candidate.address = ip::make_address(address);
  candidate.port = port;
  return candidate;
}

// The ampersand in the name shows up unescaped in the expected record below, as JSON needs no
// escape for it. The control URL is the parameter because the endpoint key is built from it.
DlnaDescription renderer(std::string control_url) {
  return {"Den & Hall", std::move(control_url), "urn:schemas-upnp-org:service:AVTransport:1",
          "http://192.168.1.9:49152/d.xml", "uuid:r-1", "Renderer 2"};
}

TEST(ReceiverRecords, RecordsKeysAndLife) {
  // A Chromecast record leaves out protocolReceiverId and model instead of writing them as null,
  // and its identity counts as unverified, where the DLNA one is protocol-reported.
  EXPECT_EQ(cast_receiver_record(receiver_record_from_candidate(chromecast("192.168.1.20"), "00ff")),
            R"({"id":"00ff","name":"Cast receiver","protocol":"chromecast",)"
            R"("identityStatus":"unverified","cryptographicallyAttested":false})");
  EXPECT_EQ(cast_receiver_record(receiver_record_from_candidate(renderer("http://192.168.1.9:49152/c"), "01")),
            R"({"id":"01","name":"Den & Hall","protocol":"dlna","protocolReceiverId":"uuid:r-1",)"
            R"("model":"Renderer 2","identityStatus":"protocol-reported","cryptographicallyAttested":false})");
  EXPECT_EQ(receiver_endpoint_key(chromecast("192.168.1.20")), "cast:192.168.1.20:8009");
  // An IPv6 address is put in brackets, so its colons cannot be confused with the one before the
  // port.
  EXPECT_EQ(receiver_endpoint_key(chromecast("fd00::5", 8443)), "cast:[fd00::5]:8443");
  EXPECT_EQ(receiver_endpoint_key(renderer("http://192.168.1.9:49152/c")), "dlna:http://192.168.1.9:49152/c");

  const ReceiverNetworkScope scope{3, std::string(32, 'c'), "interfaces-and-routes"};
  // The checks take the time as an argument, so the test moves along the timeline by adding to
  // this instant and needs no waiting.
  const auto issued_at = std::chrono::steady_clock::now();
  const IssuedReceiver issued{scope, chromecast("192.168.1.20"), issued_at, false};
  // The handle is valid for less than 120 seconds: 119.9 s passes and exactly 120 s is expired.
  EXPECT_EQ(error_of(check_issued_receiver(issued, scope, issued_at + 119900ms)), "ok");
  EXPECT_EQ(error_of(check_issued_receiver(issued, scope, issued_at + 120s)), "cast-issued-handle-expired-revalidate");
  // Scope id and observation stay equal and the age is one second, so the lower generation alone
  // must cause the refusal.
  auto older = scope;
  older.generation = 2;
  EXPECT_EQ(error_of(check_issued_receiver(issued, older, issued_at + 1s)), "cast-network-changed");
  const ReceiverTableEntry entry{scope, chromecast("192.168.1.20"), issued_at};
  // Table entries live longer than issued handles, but with the same kind of border: 599 s is
  // usable and 600 s is not.
  EXPECT_TRUE(receiver_entry_usable(entry, scope, issued_at + 599s));
  EXPECT_FALSE(receiver_entry_usable(entry, scope, issued_at + 600s));
  // At age zero the entry cannot be expired, so this result comes from the scope.
  EXPECT_FALSE(receiver_entry_usable(entry, older, issued_at));
}

TEST(DiscoveryInterfaces, PrivateIpv4OnlySortedUniqueAndBounded) {
  std::vector<ip::address> many;
  // Seventeen different private addresses, one more than the limit of 16.
  for (int i = 1; i <= 17; ++i) many.push_back(ip::make_address("10.0.1." + std::to_string(i)));
  EXPECT_EQ(error_of(choose_discovery_interfaces(many)), "cast-discovery-interface-limit");
  // Again 17 addresses, but the first appears twice, leaving 16 different ones. Duplicates do not
  // count here, unlike in observe_cast_network, where they do.
  many.pop_back();
  many.push_back(many.front());
  EXPECT_EQ(choose_discovery_interfaces(many).value().size(), 16u);
  // fd00::1 is a private address but IPv6, so it is not chosen for discovery, although the network
  // scope accepts unique-local IPv6 addresses.
  EXPECT_EQ(error_of(choose_discovery_interfaces({ip::make_address("127.0.0.1"), ip::make_address("fd00::1"),
                                                  ip::make_address("169.254.1.1")})),
            "cast-discovery-no-lan-interface");
}

TEST(SsdpAnswer, OnlyASingleLocationOnTheSendersOwnAddress) {
  const auto sender = ip::make_address("192.168.1.50");
  const std::string good = "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.50:49152/d.xml\r\n\r\n";
  EXPECT_EQ(check_ssdp_answer(good, sender), "http://192.168.1.50:49152/d.xml");
  // Bare line feeds, a lower-case header name, no space after the colon and no closing blank line
  // are all accepted.
  EXPECT_EQ(check_ssdp_answer("HTTP/1.1 200 OK\nlocation:http://192.168.1.50/\n", sender), "http://192.168.1.50/");
  struct Case {
    const char* what;
    std::string datagram;
    const char* sender;
  };
  // Each row breaks one rule of an otherwise acceptable answer. In the public sender row the
  // location matches the sender, so the refusal comes from the address not being private. The row
  // that is not UTF-8 has its bad byte in an unrelated header, which still drops the whole
  // datagram, and the oversized row is padded with spaces after a good location.
  const std::vector<Case> dropped = {
      {"other host", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.51:49152/d.xml\r\n", "192.168.1.50"},
      {"two locations", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.50/a\r\nLocation: http://192.168.1.50/b\r\n",
       "192.168.1.50"},
      {"space before the colon", "HTTP/1.1 200 OK\r\nLOCATION : http://192.168.1.50/a\r\n", "192.168.1.50"},
      {"public sender", "HTTP/1.1 200 OK\r\nLOCATION: http://8.8.8.8/a\r\n", "8.8.8.8"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nLOCATION: http://192.168.1.50/a\r\n", "192.168.1.50"},
      {"not 200", "HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.50/a\r\n", "192.168.1.50"},
      {"https", "HTTP/1.1 200 OK\r\nLOCATION: https://192.168.1.50/a\r\n", "192.168.1.50"},
      {"credentials", "HTTP/1.1 200 OK\r\nLOCATION: http://u:p@192.168.1.50/a\r\n", "192.168.1.50"},
      {"host name", "HTTP/1.1 200 OK\r\nLOCATION: http://renderer.local/a\r\n", "192.168.1.50"},
      {"no location", "HTTP/1.1 200 OK\r\nST: x\r\n", "192.168.1.50"},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nX: \xff\r\nLOCATION: http://192.168.1.50/a\r\n", "192.168.1.50"},
      {"oversized", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.50/a\r\n" + std::string(8200, ' '), "192.168.1.50"},
  };
  for (const auto& c : dropped) EXPECT_EQ(check_ssdp_answer(c.datagram, ip::make_address(c.sender)), std::nullopt) << c.what;
  // Pins the length of the search request, so an added, lost or changed-length header or line
  // ending is noticed.
  EXPECT_EQ(ssdp_search_message().size(), 129u);
}

// Wraps the body in a root and a single device, so a case has to spell out just the elements it is
// about.
std::string device(std::string body) {
  return R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>)" + body + "</device></root>";
}

// Returns a service list with one service; the control URL goes in unescaped, exactly as the case
// gives it.
std::string service(std::string type, std::string control) {
  return "<serviceList><service><serviceType>" + type + "</serviceType><controlURL>" + control +
         "</controlURL></service></serviceList>";
}

// Covers refusals first, then a description that is read, then the limits of the HTTP response.
// Required parts such as the name and the control URL fail the whole description, while an
// unusable model name is merely left out.
TEST(DlnaDescription, ReaderRefusesWhatItMustAndReadsTheRest) {
  const std::string av1 = "urn:schemas-upnp-org:service:AVTransport:1";
  const std::string location = "http://10.0.0.8:49152/d.xml";
  const auto parse = [&](const std::string& text) { return parse_dlna_description(text, location); };
  // Builds balanced elements around one character: depth 2 gives <e><e>x</e></e>.
  const auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // The document type row is written out in full because device() has no place for a DOCTYPE, and
  // it must be refused for the DTD before its entity matters. The size row carries 262144
  // characters of text, so the markup around them takes it over the limit. The embedded device row
  // has a valid service, but one that belongs to the inner device.
  const std::vector<Case> cases = {
      {"document type", "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a 'b'>]><root><device><friendlyName>&a;"
       "</friendlyName>" + service(av1, "/c") + "</device></root>", "dlna-xml-dtd-refused"},
      {"custom entity", device("<friendlyName>&custom;</friendlyName>" + service(av1, "/c")),
       "dlna-xml-entity-refused"},
      {"bad character reference", device("<friendlyName>&#xZZ;</friendlyName>" + service(av1, "/c")),
       "dlna-xml-entity"},
      {"embedded device", device("<friendlyName>A</friendlyName><deviceList><device><friendlyName>B</friendlyName>" +
                                 service(av1, "/c") + "</device></deviceList>"),
       "dlna-embedded-device-identity-unsupported"},
      {"no name", device(service(av1, "/c")), "dlna-device-name"},
      {"name of 513 bytes", device("<friendlyName>" + std::string(513, 'n') + "</friendlyName>" + service(av1, "/c")),
       "dlna-device-name"},
      {"other host", device("<friendlyName>A</friendlyName>" + service(av1, "http://10.0.0.9/c")),
       "dlna-control-policy"},
      {"https", device("<friendlyName>A</friendlyName>" + service(av1, "https://10.0.0.8/c")), "dlna-control-policy"},
      {"empty control URL", device("<friendlyName>A</friendlyName>" + service(av1, "")), "dlna-control-policy"},
      {"no AVTransport", device("<friendlyName>A</friendlyName>" +
                                service("urn:schemas-upnp-org:service:RenderingControl:1", "/c")),
       "dlna-avtransport-missing"},
      {"unbalanced", "<root><device></root>", "dlna-xml-invalid"},
      {"nested without end", device("<friendlyName>A</friendlyName>" + service(av1, "/c") + nested(40)),
       "dlna-xml-depth"},
      {"too large", device("<friendlyName>A</friendlyName><x>" + std::string(262144, 'y') + "</x>"),
       "dlna-xml-limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(parse(c.text)), c.expected) << c.what;
  // Fixes the depth limit from both sides: 33 levels are refused and 32 are read.
  EXPECT_EQ(error_of(read_dlna_xml(nested(33))), "dlna-xml-depth");
  EXPECT_EQ(read_dlna_xml(nested(32)).value().size(), 1u);

  const auto read = parse(device("<friendlyName>Den &amp; Hall</friendlyName><UDN>uuid:1</UDN><modelName>M\tX"
                                 "</modelName>" + service("urn:schemas-upnp-org:service:AVTransport:2", " /ctl?x=1 ")));
  // Stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ(read->friendly_name, "Den & Hall");
  EXPECT_EQ(read->udn, "uuid:1");
  EXPECT_EQ(read->model_name, std::nullopt);  // a tab
  EXPECT_EQ(read->control_url, "http://10.0.0.8:49152/ctl?x=1");
  EXPECT_EQ(read->service_type, "urn:schemas-upnp-org:service:AVTransport:2");
  EXPECT_EQ(read->location, location);
  // A model name of 129 bytes is dropped without an error, whereas a friendly name that is too
  // long is refused in the table above.
  const auto long_model =
      parse(device("<friendlyName>A</friendlyName><modelName>" + std::string(129, 'm') + "</modelName>" +
                   service(av1, "http://10.0.0.8:1234/c")));
  ASSERT_TRUE(long_model);
  EXPECT_EQ(long_model->model_name, std::nullopt);
  EXPECT_EQ(long_model->control_url, "http://10.0.0.8:1234/c");  // another port on the same host

  // The HTTP status alone is enough for this refusal.
  EXPECT_EQ(error_of(read_dlna_response(500, "x")), "dlna-http-action-failed");
  // One byte more than 262144.
  EXPECT_EQ(error_of(read_dlna_response(200, std::string(262145, 'x'))), "dlna-response-limit");
  // 0xC3 starts a two-byte UTF-8 sequence, and the second byte is missing.
  EXPECT_EQ(error_of(read_dlna_response(200, "\xc3")), "dlna-xml-utf8");
}

// GoogleTest builds a new fixture for each test, so every test starts with its own manager, empty
// of what another test stored, and with a lease already taken.
class DiscoveryCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lease starts at now_, so the times passed to the commits below can be read as the age of
    // the search.
    lease_ = begin_cast_discovery(manager_, "commit-1", now_).value();
  }
  std::shared_ptr<CastingManager> manager_ = std::make_shared<CastingManager>();
  // Read once and then offset by hand, which keeps ages and deadlines exact however slowly the
  // test runs.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  DiscoveryLease lease_;
  // Passed to the commits as the current network; known receivers have to match it to be listed.
  ReceiverNetworkScope scope_{0, std::string(32, 'a'), "interfaces-only"};
};

TEST_F(DiscoveryCommit, DuplicatesOnceKnownReceiversAfterAndTheTableReplaced) {
  CastDiscoveryResult result;
  auto second = chromecast("192.168.1.20");
  second.instance = "tv-2._googlecast._tcp.local";  // the same endpoint under another instance
  result.mdns.candidates = {chromecast("192.168.1.20"), second, chromecast("192.168.1.21")};
  result.dlna = std::vector<DlnaDescription>{renderer("http://192.168.1.9:49152/c")};
  {
    // The inner block ends the life of this guard, so the lock on the known table is released
    // before the commit that has to read it.
    auto known = manager_->known.lock().value();
    known->emplace("k-fresh", ReceiverTableEntry{scope_, chromecast("192.168.1.30"), now_});
    // Already 600 seconds old at now_ and 601 at the commit, so it is past the age at which an
    // entry stops being usable.
    known->emplace("k-old", ReceiverTableEntry{scope_, chromecast("192.168.1.31"), now_ - 600s});
    auto other = scope_;
    // This entry is fresh, so its generation is the sole reason for leaving it out.
    other.generation = 9;
    known->emplace("k-other", ReceiverTableEntry{other, chromecast("192.168.1.32"), now_});
    // Its scope and age are both good, so it can disappear only because the commit replaces the
    // table instead of adding to it.
    manager_->discovered.lock().value()->emplace("stale", ReceiverTableEntry{scope_, chromecast("10.0.0.1"), now_});
  }
  const auto records = commit_cast_discovery(*manager_, lease_, scope_, result, now_ + 1s);
  ASSERT_TRUE(records) << records.error().code;
  // An assertion that stops the test, since the lines below index the records up to 3.
  ASSERT_EQ(records->size(), 4u);
  // Looks the entry up by the id in the returned record, which also shows that the answer and the
  // table use the same ids.
  EXPECT_EQ(std::get<ChromecastCandidate>(manager_->discovered.lock().value()->at((*records)[0].id).receiver).instance,
            "tv-1._googlecast._tcp.local");  // the first of two with one key
  EXPECT_EQ((*records)[2].protocol, "dlna");
  // Known receivers come after the discovered ones, under the id they already had.
  EXPECT_EQ((*records)[3].id, "k-fresh");
  const auto table = manager_->discovered.lock().value();
  // The known receiver is part of the answer but is not copied into the discovered table.
  EXPECT_EQ(table->size(), 3u);
  EXPECT_FALSE(table->contains("stale"));
}

TEST_F(DiscoveryCommit, FailuresLeaveTablesAndWarningsAsTheyWere) {
  // A warning from an earlier run, put there so that a failed commit that touches the list can be
  // noticed.
  manager_->warnings.lock().value()->push_back("cast-discovery-membership");
  CastDiscoveryResult failed;
  // One search failed and no candidate was found, so the empty result cannot be taken to mean that
  // there are no receivers.
  failed.dlna = std::unexpected(Error{"dlna-discovery-send"});
  EXPECT_EQ(error_of(commit_cast_discovery(*manager_, lease_, scope_, failed, now_ + 1s)),
            "cast-discovery-incomplete-check-network");
  // This result has no failure in it; nine seconds after the lease began, the time alone makes the
  // commit fail.
  EXPECT_EQ(error_of(commit_cast_discovery(*manager_, lease_, scope_, CastDiscoveryResult{}, now_ + 9s)),
            "cast-discovery-timeout");
  // Starting a second discovery takes over from the first, so the old lease is refused even though
  // it is within its time.
  auto newer = begin_cast_discovery(manager_, "commit-2", now_).value();
  EXPECT_EQ(error_of(commit_cast_discovery(*manager_, lease_, scope_, CastDiscoveryResult{}, now_ + 1s)),
            "cast-discovery-canceled");
  // Checked after all three refusals, so none of them may have changed the list.
  EXPECT_EQ(*manager_->warnings.lock().value(), std::vector<std::string>{"cast-discovery-membership"});
  // Nothing found and nothing failed: an empty answer that replaces the table and the warnings.
  const auto empty = commit_cast_discovery(*manager_, newer, scope_, CastDiscoveryResult{}, now_ + 1s);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(manager_->warnings.lock().value()->empty());
  // The error code of a failed search becomes a warning of its own.
  EXPECT_EQ(merged_warnings(failed), std::vector<std::string>{"dlna-discovery-send"});
}

}  // namespace
}  // namespace zorvex::sharing::casting
