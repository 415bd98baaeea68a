// The pieces of the LAN share server without sockets: the identity files, the pairing host, the
// consumer registry, the request reader and the body and cookie readers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "sharing/lan/consumer_registry.h"
#include "sharing/lan/lan_bodies.h"
#include "sharing/lan/lan_http.h"
#include "sharing/lan/lan_manager.h"
#include "sharing/lan/lan_playlist_check.h"
#include "sharing/lan/lan_routes.h"
#include "sharing/lan/lan_sharing.h"
#include "sharing/lan/lan_token.h"
#include "sharing/lan/pairing_host.h"
#include "sharing/lan/tls_identity.h"

namespace zorvex::sharing::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sixty-four copies of one character, so equal letters name the same token throughout a test. '0'
// to '9' and 'a' to 'f' give lowercase hexadecimal tokens; the cookie test passes 'g' to get one
// that is not hexadecimal.
std::string token(char fill) { return std::string(64, fill); }

// Owns a scratch directory for one test and deletes it with its contents on scope exit, so paths
// taken from it must not be used after the object is gone. The process id is part of the name
// because test processes running side by side would draw the same values from the unseeded rand().
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("lan-parts-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  // The stream is a temporary, closed at the end of its statement, so the bytes are on file before
  // the path is returned. Binary mode keeps the size exact, which the limit cases depend on. A
  // name with a subdirectory needs that directory to exist already.
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

// Puts the base64 text in as given, with no check or padding, so that malformed blocks can be
// built too. The closing newline lets blocks be joined by plain concatenation.
std::string pem(const std::string& label, const std::string& base64) {
  return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
}

TEST(LanIdentity, FilesAreReadOnlyFromAbsoluteLinkFreePathsWithinTheSizeLimit) {
  TempDir dir;
  // These two files sit on either side of the inclusive limit: kIdentityFileLimit bytes are read,
  // one more is refused.
  const auto exact = dir.write("exact", std::string(kIdentityFileLimit, 'x'));
  const auto over = dir.write("over", std::string(kIdentityFileLimit + 1, 'x'));
  const auto empty = dir.write("empty", "");
  fs::create_directory(dir.path / "real");
  dir.write("real/cert.pem", "abc");
  // One link stands in the middle of a path and the other is its last component. Both lead to a
  // readable file, so a refusal can come only from the link itself.
  fs::create_directory_symlink(dir.path / "real", dir.path / "linked");
  fs::create_symlink(dir.path / "real/cert.pem", dir.path / "direct.pem");

  // This read also needs the temporary directory to be reached without links; on a system where it
  // is not, the test fails here before the table starts.
  EXPECT_EQ(read_tls_identity_file(exact.string())->size(), kIdentityFileLimit);
  struct Case {
    std::string path;
    std::string code;
  };
  // Each row has a single defect and names the code for it. An empty file shares the code of an
  // oversized one, and a directory is told apart from a path that does not exist.
  for (const auto& c : {Case{"cert.pem", "tls-identity-absolute-path-required"},
                        Case{over.string(), "tls-identity-size-refused"},
                        Case{empty.string(), "tls-identity-size-refused"},
                        Case{(dir.path / "linked/cert.pem").string(), "tls-identity-link-refused"},
                        Case{(dir.path / "direct.pem").string(), "tls-identity-link-refused"},
                        Case{(dir.path / "real").string(), "tls-identity-file-required"},
                        Case{(dir.path / "absent.pem").string(), "tls-identity-unreadable"}}) {
    const auto read = read_tls_identity_file(c.path);
    ASSERT_FALSE(read.has_value()) << c.path;
    EXPECT_EQ(read.error().code, c.code) << c.path;
  }
}

TEST(LanIdentity, PemBlocksAreParsedStrictly) {
  const std::string block = pem("CERTIFICATE", "AQID");  // bytes 1 2 3
  // Eight certificates are the longest chain accepted; the first row of the table below adds a
  // ninth and gets the size code.
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += block;
  // White space after the last block is allowed, while text between two blocks is refused further
  // down.
  const auto parsed = parse_tls_identity(eight + "\n  \n", IdentityKind::Chain);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->size(), 8u);
  EXPECT_EQ(parsed->front(), std::string("\x01\x02\x03"));

  struct Case {
    std::string text;
    IdentityKind kind;
    std::string code;
  };
  // "AQI" lacks the "=" that two bytes need. In "AQJ=" the letter J is 9, binary 001001, whose
  // last two bits belong to no byte and must be zero; "AQI=" would be the proper form. A second
  // key block gets the chain-size code, since a key file holds one key.
  for (const auto& c : {Case{eight + block, IdentityKind::Chain, "tls-identity-chain-size"},
                        Case{block + pem("PRIVATE KEY", "AQID"), IdentityKind::Chain,
                             "tls-identity-unsupported-key-or-certificate"},
                        Case{pem("PRIVATE KEY", "AQID") + pem("PRIVATE KEY", "AQID"), IdentityKind::Key,
                             "tls-identity-chain-size"},
                        Case{block + "between\n" + block, IdentityKind::Chain, "tls-identity-format"},
                        Case{pem("CERTIFICATE", "AQI"), IdentityKind::Chain, "tls-identity-format"},  // pad missing
                        Case{pem("CERTIFICATE", "AQJ="), IdentityKind::Chain, "tls-identity-format"},  // stray bits
                        Case{"-----BEGIN CERTIFICATE-----\nAQID\n", IdentityKind::Chain, "tls-identity-format"}}) {
    const auto result = parse_tls_identity(c.text, c.kind);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().code, c.code) << c.text;
  }
  // Not starting with the boundary: one DER item, judged later.
  const auto der = parse_tls_identity("\n" + block, IdentityKind::Chain);
  ASSERT_TRUE(der.has_value());
  // The leading newline moves the boundary off the first byte, so the text is passed on whole as a
  // single item and no PEM rule is applied to it.
  EXPECT_EQ(der->size(), 1u);
  // The parser's leniency ends here, where the configuration is built. The chain item is not DER
  // either, yet the code returned is the one for the key.
  EXPECT_EQ(build_lan_tls_config(TlsIdentity{*der, "\x30\x03\x02\x01\x05"}).error().code, "lan-key-invalid");
}

TEST(LanBindAddress, OnlyPrivateAndLoopbackAddressesAreAccepted) {
  for (const char* accepted : {"10.0.0.1", "127.0.0.1", "172.16.0.1", "172.31.255.255", "192.168.1.20", "::1"}) {
    EXPECT_TRUE(lan_bind_address_allowed(accepted)) << accepted;
  }
  for (const char* refused : {"0.0.0.0", "169.254.1.1", "8.8.8.8", "100.64.0.1", "172.32.0.1", "224.0.0.1", "fe80::1",
                              "fd00::1", "::", "::ffff:127.0.0.1"}) {
    EXPECT_FALSE(lan_bind_address_allowed(refused)) << refused;
  }
}

TEST(LanPairingHost, InvitationIsSpentLockedAndExpiredAsDocumented) {
  // Time is handed in as a millisecond count with each call, so deadlines can be tested to the
  // millisecond without sleeping.
  auto host = *PairingHost::create(token('a'), 0);
  // Expiry: 120,000 ms after the start the secret no longer pairs.
  {
    auto late = *PairingHost::create(token('a'), 0);
    // The right secret is refused at 120000 itself, so the deadline is exclusive: 119999 would be
    // the last millisecond inside it.
    EXPECT_EQ(late.pair_viewer(token('a'), token('1'), 120000).error().code, "pairing-expired-or-locked");
  }
  EXPECT_EQ(host.pair_viewer(token('a') + "0", token('1'), 10).error().code, "pairing-refused");  // longer
  EXPECT_TRUE(host.pair_viewer(token('a'), token('1'), 10).has_value());
  EXPECT_EQ(host.pair_viewer(token('a'), token('2'), 11).error().code, "pairing-expired-or-locked");  // spent
  // An empty secret gets the code of the spent invitation, not "pairing-refused": the invitation's
  // state is judged before the secret is compared.
  EXPECT_EQ(host.pair_viewer("", token('2'), 11).error().code, "pairing-expired-or-locked");

  // Five wrong codes lock the invitation even for the right one; a new invitation clears the count.
  ASSERT_TRUE(host.accept_invitation(token('b'), 20).has_value());
  // Each of the five wrong tries still reports "pairing-refused"; the lock shows only on the
  // sixth, which carries the right secret.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(host.pair_viewer(token('c'), token('2'), 21).error().code, "pairing-refused");
  EXPECT_EQ(host.pair_viewer(token('b'), token('2'), 21).error().code, "pairing-expired-or-locked");
  // The same secret may be offered again. Accepting it starts a new invitation, with neither the
  // lock nor the count of the old one.
  ASSERT_TRUE(host.accept_invitation(token('b'), 22).has_value());
  EXPECT_TRUE(host.pair_viewer(token('b'), token('2'), 22).has_value());

  // A lease ends at its deadline exactly.
  EXPECT_EQ(host.touch_viewer(token('1'), false, 10 + kViewerLeaseMs).error().code, "viewer-unauthorized");
  // The result has two layers: the outer one says that the viewer is known, the inner one is empty
  // while there is no publication.
  EXPECT_FALSE(host.touch_viewer(token('2'), false, 23)->has_value());  // nothing published
  host.close();
  // Closing is final for the host: it takes no new invitation, and viewer 2, whose lease had time
  // left, is gone.
  EXPECT_EQ(host.accept_invitation(token('d'), 30).error().code, "invite-refused");
  EXPECT_EQ(host.touch_viewer(token('2'), false, 31).error().code, "viewer-unauthorized");
}

TEST(LanPairingHost, ViewerLimitCountsTheAttemptAndKeepsTheInvitation) {
  // The viewers are named by the digits from '0' up and the surplus one is '9', so this test holds
  // only while kViewerLimit is at most 9.
  auto host = *PairingHost::create(token('a'), 0);
  const std::string digits = "0123456789";
  for (std::size_t i = 0; i < kViewerLimit; ++i) {
    // A successful pairing spends the invitation, so each round needs a new one before the next
    // viewer can join.
    ASSERT_TRUE(host.accept_invitation(token('a'), 1).has_value());
    ASSERT_TRUE(host.pair_viewer(token('a'), token(digits[i]), 1).has_value());
  }
  ASSERT_TRUE(host.accept_invitation(token('a'), 2).has_value());
  // The secret is right and only the number of viewers stands in the way. The invitation survives
  // this refusal, which is why the last line of the test pairs without accepting another.
  EXPECT_EQ(host.pair_viewer(token('a'), token('9'), 2).error().code, "viewer-limit");
  host.revoke_viewer(token('0'));
  // Revoking an unknown token is harmless, so callers need not look the viewer up first.
  host.revoke_viewer(token('f'));  // names no viewer
  EXPECT_TRUE(host.pair_viewer(token('a'), token('9'), 3).has_value());
}

TEST(LanPairingHost, PublicationsAdmitResourcesUnderTheirOwnRevisionOnly) {
  auto host = *PairingHost::create(token('a'), 0);
  ASSERT_TRUE(host.pair_viewer(token('a'), token('1'), 1).has_value());
  const auto first = *host.publish(token('e'));
  EXPECT_EQ(first.revision, 1u);
  // Publishing alone does not make the entry token usable; it has to be tied to an upstream
  // address under the current revision. Authorization then hands back that address.
  ASSERT_TRUE(host.admit_published(1, token('e'), "https://example.test/a.m3u8").has_value());
  EXPECT_EQ(*host.authorize_viewer(token('1'), 1, token('e'), 2), "https://example.test/a.m3u8");
  // A revision ahead of the current one gets the same code as one left behind: only an exact match
  // passes.
  EXPECT_EQ(host.authorize_viewer(token('1'), 2, token('e'), 2).error().code, "obsolete-revision");
  // All or nothing: a duplicate in the list admits nothing.
  EXPECT_EQ(host.admit(1, {{token('3'), "u"}, {token('3'), "v"}}).error().code, "invalid-resource-id");
  // Proves that the first of the two duplicates was not kept when the second was refused.
  EXPECT_EQ(host.authorize_viewer(token('1'), 1, token('3'), 2).error().code, "resource-not-admitted");
  ASSERT_TRUE(host.touch_viewer(token('1'), true, 3).has_value());
  // The resource is still admitted and the revision current, so the pause alone causes this
  // refusal.
  EXPECT_EQ(host.authorize_viewer(token('1'), 1, token('e'), 3).error().code, "viewer-paused");
  host.withdraw_publication();
  EXPECT_EQ(host.publish(token('f'))->revision, 2u);  // the sequence continues
  // An empty list is still measured against the revision, so it does not succeed trivially.
  EXPECT_EQ(host.admit(1, {}).error().code, "obsolete-revision");
  // 4,000 admitted: 97 more are refused, 96 fit.
  std::vector<std::pair<std::string, std::string>> many;
  // "%064x" pads the counter with zeros to 64 digits, giving distinct tokens of the right length;
  // the 65th byte holds the terminating NUL.
  for (int i = 0; i < 4097; ++i) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", i);
    many.emplace_back(id, "u");
  }
  // 4000 + 97 = 4097 is one over the limit of 4096, and 4000 + 96 meets it. The refused batch must
  // leave nothing behind or the last one would not fit, and what was admitted under revision 1 no
  // longer counts.
  ASSERT_TRUE(host.admit(2, {many.begin(), many.begin() + 4000}).has_value());
  EXPECT_EQ(host.admit(2, {many.begin() + 4000, many.begin() + 4097}).error().code, "resource-limit");
  EXPECT_TRUE(host.admit(2, {many.begin() + 4000, many.begin() + 4096}).has_value());
}

TEST(LanSecretTable, OnlyTheWholeTokenFindsItsEntry) {
  SecretTable<int> table;
  const std::string first(64, 'a');
  // The two tokens differ in their last character only, so a lookup that compared just a prefix
  // would mix them up.
  std::string second = first;
  second.back() = 'b';
  table.insert_or_assign(first, 1);
  table.insert_or_assign(second, 2);
  ASSERT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.find(first) && table.find(second));
  EXPECT_EQ(*table.find(first), 1);
  EXPECT_EQ(*table.find(second), 2);
  // One character short, one too long, the wrong letter case, and empty: a near miss must not be
  // taken for the entry.
  for (const std::string& near : {first.substr(0, 63), first + "a", std::string(64, 'A'), std::string()}) {
    EXPECT_FALSE(table.contains(near)) << near;
  }
  table.erase(first.substr(0, 63));  // not a token of the table: nothing goes
  EXPECT_EQ(table.size(), 2u);
  table.erase(first);
  EXPECT_FALSE(table.contains(first));
  EXPECT_TRUE(table.contains(second));
}

TEST(LanConsumers, LeasesCountAgainstLimitsAndEndWithTheirConsumer) {
  ConsumerRegistry registry;
  const auto deadline = MonoClock::now() + 30s;
  ASSERT_TRUE(registry.register_consumer(token('1'), deadline).has_value());
  // Registering a known token is an error, not a renewal; extending a deadline goes through touch.
  EXPECT_EQ(registry.register_consumer(token('1'), deadline).error().code, "consumer-already-registered");
  EXPECT_EQ(registry.register_consumer("", deadline).error().code, "consumer-token-invalid");
  // No revision has been set yet, so a media lease for revision 1 is refused until set_revision
  // makes it current.
  EXPECT_EQ(registry.check(token('1'), LeaseKind::Media, 1).error().code, "consumer-revision-stale");
  ASSERT_TRUE(registry.set_revision(1).has_value());
  {
    std::vector<ConsumerLease> leases;
    // Four media leases are the most one consumer may hold at a time. They are kept in the vector
    // because a lease holds its place for as long as its object lives.
    for (int i = 0; i < 4; ++i) leases.push_back(*registry.check(token('1'), LeaseKind::Media, 1));
    EXPECT_EQ(registry.check(token('1'), LeaseKind::Media, 1).error().code, "consumer-media-limit");
    // Destroying one lease frees its place at once, so the next check succeeds and the count is
    // back at four.
    leases.pop_back();
    leases.push_back(*registry.check(token('1'), LeaseKind::Media, 1));
    EXPECT_EQ(registry.media_leases(), 4u);
    // Pausing ends media leases, not request leases; a second pause does not count again.
    auto request = *registry.check(token('1'), LeaseKind::Request);
    // A consumer may hold one request lease at a time, counted apart from its four media leases.
    EXPECT_EQ(registry.check(token('1'), LeaseKind::Request).error().code, "consumer-control-limit");
    ASSERT_TRUE(registry.touch(token('1'), true, deadline).has_value());
    EXPECT_FALSE(lan_lease_is_current(leases.front()));
    EXPECT_TRUE(lan_lease_is_current(request));
    EXPECT_EQ(registry.check(token('1'), LeaseKind::Media, 1).error().code, "consumer-paused");
    ASSERT_TRUE(registry.touch(token('1'), false, deadline).has_value());
    EXPECT_FALSE(lan_lease_is_current(leases.front()));  // unpausing does not revive them
    // Drops the ended leases before asking for a new one, so that the check below does not depend
    // on whether an ended lease still takes up a place.
    leases.clear();
    auto checked = registry.check(token('1'), LeaseKind::Media, 1);
    ASSERT_TRUE(checked.has_value()) << checked.error().code;
    // The lease is moved out of the result, so `fresh` is now the one object that holds the place.
    auto fresh = std::move(*checked);
    ASSERT_TRUE(registry.set_revision(1).has_value());  // the same revision changes nothing
    EXPECT_TRUE(lan_lease_is_current(fresh));
    EXPECT_EQ(registry.set_revision(0).error().code, "consumer-revision-stale");
    // Moving on to a higher revision ends the media leases of the one before it, so a stream of
    // the old publication cannot continue under the new one.
    ASSERT_TRUE(registry.set_revision(2).has_value());
    EXPECT_FALSE(lan_lease_is_current(fresh));
    ASSERT_TRUE(registry.revoke(token('1')).has_value());
    EXPECT_FALSE(lan_lease_is_current(request));
  }
  // The leases went out of scope with the block above, and both counters must return to zero even
  // though those leases had been ended by pause, revision change or revocation first.
  EXPECT_EQ(registry.media_leases(), 0u);
  EXPECT_EQ(registry.request_leases(), 0u);
  ASSERT_TRUE(registry.stop().has_value());
  // The consumer was revoked earlier, yet the code is that of the stopped registry: stopping is
  // judged before the token.
  EXPECT_EQ(registry.check(token('1'), LeaseKind::Request).error().code, "consumer-owner-stopped");
}

TEST(LanConsumers, LeaseEndedWakesOnRevocationAndAtTheDeadline) {
  ConsumerRegistry registry;
  ASSERT_TRUE(registry.register_consumer(token('1'), MonoClock::now() + 30s).has_value());
  ASSERT_TRUE(registry.register_consumer(token('2'), MonoClock::now() + 30s).has_value());
  auto revoked = *registry.check(token('1'), LeaseKind::Request);
  auto expiring = *registry.check(token('2'), LeaseKind::Request);
  // Moves the deadline from 30 s to 150 ms after the lease was handed out. The wait below must
  // therefore follow the consumer's current deadline, not the one in force when the lease was
  // taken.
  ASSERT_TRUE(registry.touch(token('2'), false, MonoClock::now() + 150ms).has_value());

  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  MonoClock::time_point revoked_at{}, expired_at{};
  // Both coroutines write to locals of the test by reference. That is sound because io.run() does
  // not return until they have finished, while those locals are still alive.
  boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<void> {
    co_await lan_lease_ended(revoked);
    revoked_at = MonoClock::now();
  }, boost::asio::detached);
  boost::asio::co_spawn(strand, [&]() -> boost::asio::awaitable<void> {
    co_await lan_lease_ended(expiring);
    expired_at = MonoClock::now();
  }, boost::asio::detached);
  // Spawning only queues the coroutines; they first run inside io.run(), so the start time is
  // taken before either of them begins to wait.
  const auto start = MonoClock::now();
  // Revokes from another thread while io.run() occupies this one, so the wake-up has to cross
  // threads to reach the waiting coroutine.
  std::thread revoker([&] {
    std::this_thread::sleep_for(50ms);
    (void)registry.revoke(token('1'));
  });
  io.run();
  revoker.join();
  // The revocation comes about 50 ms after the start, with 10 ms of slack below. The upper bound
  // of 140 ms lies before the other consumer's deadline, so this wake-up cannot be due to that
  // one.
  EXPECT_GE(revoked_at - start, 40ms);
  EXPECT_LT(revoked_at - start, 140ms);
  // The 150 ms began at touch, slightly before `start`, hence the lower bound of 140 ms. One
  // second is generous for a slow machine but far from the original 30 s.
  EXPECT_GE(expired_at - start, 140ms);
  EXPECT_LT(expired_at - start, 1s);
}

// A request sweeps the state once; what it then asks of the pairing host and the registry judges
// its own entry: a passed lease refuses and removes that entry as the sweep would have, and frees
// its place.
TEST(LanExpiry, APassedLeaseRefusesItsOwnEntryAsTheSweepWould) {
  auto host = *PairingHost::create(token('a'), 0);
  ASSERT_TRUE(host.pair_viewer(token('a'), token('1'), 0).has_value());
  ASSERT_TRUE(host.touch_viewer(token('1'), true, 5).has_value());  // paused: the lease ends at 30005
  // At 30004 the lease dating from the pairing at 0 would have ended at 30000, so the touch at 5
  // did renew it. The pause is reported although no revision was ever published: it is judged
  // first.
  EXPECT_EQ(host.authorize_viewer(token('1'), 1, token('e'), 30004).error().code, "viewer-paused");
  EXPECT_EQ(host.authorize_viewer(token('1'), 1, token('e'), 30005).error().code, "viewer-unauthorized");
  // The refusal above removed the viewer, and the touch that follows cannot bring it back.
  EXPECT_FALSE(host.has_viewer(token('1')));
  EXPECT_EQ(host.touch_viewer(token('1'), false, 30005).error().code, "viewer-unauthorized");

  ConsumerRegistry registry;
  const auto deadline = MonoClock::now() + 50ms;
  ASSERT_TRUE(registry.register_consumer(token('1'), deadline).has_value());
  ASSERT_TRUE(registry.register_consumer(token('2'), MonoClock::now() + 30s).has_value());
  auto request = *registry.check(token('1'), LeaseKind::Request);
  std::this_thread::sleep_until(deadline + 1ms);
  EXPECT_FALSE(lan_lease_is_current(request));
  // `request` still exists, yet the code is not "consumer-control-limit": the passed deadline is
  // judged before the number of leases.
  EXPECT_EQ(registry.check(token('1'), LeaseKind::Request).error().code, "consumer-unauthorized");
  EXPECT_EQ(registry.touch(token('1'), false, MonoClock::now() + 30s).error().code, "consumer-unauthorized");
  // The second consumer, whose deadline is 30 s away, is unaffected by the removal of the first.
  EXPECT_TRUE(registry.touch(token('2'), false, MonoClock::now() + 30s).has_value());
  EXPECT_TRUE(registry.register_consumer(token('1'), MonoClock::now() + 30s).has_value());  // its place is free
}

TEST(LanRequestReader, EachRequestIsJudgedByTheByteRules) {
  const std::string ok = "GET /viewer.js HTTP/1.1\r\n\r\n";
  struct Case {
    std::string bytes;
    RequestReader::Step step;
  };
  using S = RequestReader::Step;
  // The slash and 255 letters make 256 bytes, the longest target accepted; the row after it adds
  // one letter and is refused.
  const std::string target256 = "/" + std::string(255, 'a');
  const std::string head_pad = "GET / HTTP/1.1\r\nX-Pad: ";
  // The head is filled to exactly 16384 bytes, its closing blank line included: 23 for the start,
  // 16357 of padding and 4 for the two line ends. Subtracting 3 instead of 4 in the table gives
  // 16385, which is refused.
  const std::string exact_head = head_pad + std::string(16384 - head_pad.size() - 4, 'p') + "\r\n\r\n";
  // A declared body of 2048 bytes is the largest accepted. 2049 is refused from the head alone,
  // before a byte of the body has arrived.
  const std::string post2048 = "POST /pair HTTP/1.1\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x');
  // Some rows mark finer lines: a length may carry a plus sign but not a minus, even before zero;
  // header names are compared without regard to case, so two cookie headers count as a repeat; an
  // empty header value is fine, while a space before the colon is not.
  for (const auto& c : std::vector<Case>{
           {ok, S::Complete},
           {"GET " + target256 + " HTTP/1.1\r\n\r\n", S::Complete},
           {"GET " + target256 + "a HTTP/1.1\r\n\r\n", S::Refused},
           {exact_head, S::Complete},
           {head_pad + std::string(16384 - head_pad.size() - 3, 'p') + "\r\n\r\n", S::Refused},
           {"HEAD / HTTP/1.1\r\n\r\n", S::Refused},
           {"get / HTTP/1.1\r\n\r\n", S::Refused},
           {"GET / HTTP/1.0\r\n\r\n", S::Refused},
           {"GET  / HTTP/1.1\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1 x\r\n\r\n", S::Refused},
           {"GET /media?x=1 HTTP/1.1\r\n\r\n", S::Refused},
           {"GET /a%2e HTTP/1.1\r\n\r\n", S::Refused},
           {"GET /a\\b HTTP/1.1\r\n\r\n", S::Refused},
           {"GET a HTTP/1.1\r\n\r\n", S::Refused},
           {"\r\nGET / HTTP/1.1\r\n\r\n", S::Refused},
           {"POST /pair HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", S::Complete},
           {"POST /pair HTTP/1.1\r\nContent-Length: -0\r\n\r\n", S::Refused},
           {"POST /pair HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", S::Refused},
           {"POST /pair HTTP/1.1\r\nContent-Length: 2049\r\n\r\n", S::Refused},
           {post2048, S::Complete},
           {"POST /pair HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\nCookie: a=1\r\ncookie: b=2\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\nCookie: a=1\r\nOrigin: x\r\n\r\n", S::Complete},
           {"GET / HTTP/1.1\r\nX_Y: 1\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\nX-Y : 1\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\nX-Y:\r\n\r\n", S::Complete},
           {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\n folded: 1\r\n\r\n", S::Refused},
           {"GET / HTTP/1.1\r\nX-Y: \xff\r\n\r\n", S::Refused},
           {"POST /pair HTTP/1.1\r\nContent-Length: 1\r\n\r\nab", S::Refused},  // surplus
           {ok + ok, S::Refused},                                                 // pipelined
           {"GET / HTTP/1.1\r\n", S::More},
       }) {
    // A new reader for each row, so that a refusal or leftover bytes cannot affect the next one.
    RequestReader reader;
    EXPECT_EQ(reader.feed(c.bytes), c.step) << c.bytes.substr(0, 80);
  }
  // A head that grows past the limit without its blank line is refused as it arrives.
  RequestReader growing;
  // The first piece is 16 + 3 + 16000 = 16019 bytes, still under the limit; the second brings the
  // total to 17043.
  EXPECT_EQ(growing.feed("GET / HTTP/1.1\r\nX: " + std::string(16000, 'a')), RequestReader::Step::More);
  EXPECT_EQ(growing.feed(std::string(1024, 'a')), RequestReader::Step::Refused);
  // Values keep their text, trimmed.
  RequestReader reader;
  // The extra space after "Origin:" and the space and tab before the line end are there to be
  // trimmed off.
  ASSERT_EQ(reader.feed("POST /state HTTP/1.1\r\nOrigin:  https://a:1 \t\r\nRange: bytes=0-\r\nContent-Length: 2\r\n\r\n{}"),
            RequestReader::Step::Complete);
  const auto request = reader.take();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/state");
  EXPECT_EQ(request.origin, "https://a:1");
  EXPECT_EQ(request.range, "bytes=0-");
  EXPECT_EQ(request.body, "{}");
  // A header that was not sent is left unset, which keeps it distinct from one sent with an empty
  // value.
  EXPECT_FALSE(request.cookie.has_value());
}

TEST(LanResponses, EveryHeadCarriesTheFixedHeadersBeforeTheExtraOnes) {
  auto limited = lan_error_response(429, "viewer-request-limit");
  limited.headers.emplace_back("Retry-After", "1");
  // The whole head is compared, so the order of the headers is fixed as well. The length is 10
  // bytes up to the code, 20 for the code and 2 to close, 32 in all.
  EXPECT_EQ(lan_response_head(limited),
            "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: 32\r\n"
            "Connection: close\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
            "Referrer-Policy: no-referrer\r\nRetry-After: 1\r\n\r\n");
  EXPECT_EQ(limited.body, R"({"error":"viewer-request-limit"})");
  // 500 and 416 get the reason text of 503, so the number alone tells these statuses apart.
  for (const std::uint16_t status : {std::uint16_t{500}, std::uint16_t{503}, std::uint16_t{416}}) EXPECT_EQ(lan_reason_text(status), "Service Unavailable");
  LanResponse empty;
  empty.content_type = "text/plain";
  // An empty body still announces its length of zero instead of leaving the header out.
  EXPECT_NE(lan_response_head(empty).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST(LanBodies, PairAndHeartbeatBodiesAreStrict) {
  EXPECT_EQ(read_pair_body(R"({"secret":"ab"})"), "ab");
  // A pairing body may be wrapped in an array of exactly one object; the heartbeat reader refuses
  // the same wrapping below. The value comes back with its escapes resolved.
  EXPECT_EQ(read_pair_body(R"( [ {"secret":"a\"b"} ] )"), "a\"b");
  // Unlike the control reader, this one does not skip unknown members: the extra "x" is enough for
  // a refusal.
  for (const char* bad : {R"({"secret":"a","secret":"b"})", R"({"secret":"a","x":1})", R"({"secret":1})", R"({})",
                          R"({"secret":"a"} x)", R"([{"secret":"a"},{"secret":"a"}])"}) {
    EXPECT_FALSE(read_pair_body(bad).has_value()) << bad;
  }
  EXPECT_EQ(read_heartbeat_body(R"({"paused":true})"), true);
  EXPECT_EQ(read_heartbeat_body(R"({"paused": false} )"), false);
  for (const char* bad : {R"({"paused":"true"})", R"({"paused":true,"paused":false})", R"([{"paused":true}])"}) {
    EXPECT_FALSE(read_heartbeat_body(bad).has_value()) << bad;
  }
}

TEST(LanBodies, ControlBodiesNeedTheirThreeMembersOnceAndSkipOthers) {
  const auto body = parse_remote_control_body(
      R"({"sequence":18446744073709551615,"revision":2,"action":"select","channelId":"c","x":[{"y":"}"}],"z":null})");
  ASSERT_TRUE(body.has_value());
  // 18446744073709551615 is the largest 64-bit unsigned value and must arrive exactly, which a
  // detour through a double would not allow.
  EXPECT_EQ(body->sequence, 18446744073709551615u);
  // The skipped member before the end holds a closing brace inside a string, so skipping has to
  // follow strings and not merely count brackets.
  EXPECT_EQ(body->channel_id, "c");
  // A volume of zero is a value that was given: comparing the optional with 0.0 would fail if it
  // had been left unset.
  EXPECT_EQ(parse_remote_control_body(R"({"sequence":1,"revision":0,"action":"volume","volume":0})")->volume, 0.0);
  for (const char* bad : {R"({"sequence":1,"revision":0,"action":"jump"})", R"({"sequence":1.5,"revision":0,"action":"next"})",
                          R"({"sequence":1,"revision":0,"action":"next","muted":"yes"})",
                          R"({"sequence":1,"revision":0,"action":"next","x":1,"x":2})",
                          R"({"sequence":1,"revision":0,"action":"next",})", R"({"sequence":1,"revision":0,"action":"next"} 1)",
                          R"([{"sequence":1,"revision":0,"action":"next"}])"}) {
    EXPECT_FALSE(parse_remote_control_body(bad).has_value()) << bad;
  }
}

// Every row is refused by all three readers: each breaks one rule of the reader it aims at and
// misses the members the other two require.
TEST(LanBodies, HostileBodiesAreRefusedWhateverTheReader) {
  // Left without its closing brace on purpose, so that rows can append a member and then close the
  // object.
  const std::string control = R"({"sequence":1,"revision":0,"action":"next")";
  // 128 nested arrays inside the control object go past the bound, while the 100 further down are
  // still accepted.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The literal after \x01 is split because the "b" would otherwise be read as part of the
  // hexadecimal escape. The NUL is built with a count, since a string made from a literal would
  // end at it.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"empty", ""},
      {"white space only", " \r\n\t"},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"paused":true})"},
      {"nesting past the reader's bound", control + R"(,"x":)" + deep + "}"},
      {"unclosed nesting", control + R"(,"x":[[[[)" + "}"},
      {"invalid UTF-8 in a value", "{\"secret\":\"\xFF\"}"},
      {"overlong UTF-8", "{\"secret\":\"\xC0\xAF\"}"},
      {"UTF-16 surrogate in UTF-8", "{\"secret\":\"\xED\xA0\x80\"}"},
      {"invalid UTF-8 in a skipped member", control + ",\"x\":\"\xC3\x28\"}"},
      {"invalid UTF-8 in a skipped key", control + ",\"\xC3\x28\":1}"},
      {"raw control character in a string", "{\"secret\":\"a\x01" "b\"}"},
      {"NUL before the object", std::string(1, '\0') + R"({"paused":true})"},
      {"lone surrogate escape", R"({"secret":"\ud800"})"},
      {"duplicate known member", control + R"(,"channelId":"a","channelId":"b"})"},
      {"duplicate skipped member", control + R"(,"x":{},"x":{}})"},
      {"sequence as text", R"({"sequence":"1","revision":0,"action":"next"})"},
      {"sequence with a fraction", R"({"sequence":1.0,"revision":0,"action":"next"})"},
      {"sequence with an exponent", R"({"sequence":1e0,"revision":0,"action":"next"})"},
      {"negative sequence", R"({"sequence":-1,"revision":0,"action":"next"})"},
      {"sequence past 64 bits", R"({"sequence":18446744073709551616,"revision":0,"action":"next"})"},
      {"revision as a boolean", R"({"sequence":1,"revision":true,"action":"next"})"},
      {"action as a number", R"({"sequence":1,"revision":0,"action":5})"},
      {"action in another case", R"({"sequence":1,"revision":0,"action":"Next"})"},
      {"muted as text", control + R"(,"muted":"yes"})"},
      {"volume as text", control + R"(,"volume":"0.5"})"},
      {"channel id as a number", control + R"(,"channelId":7})"},
      {"paused as null", R"({"paused":null})"},
      {"secret as null", R"({"secret":null})"},
      {"second object after", R"({"paused":true}{})"},
      {"trailing comma", R"({"paused":true},)"},
      {"positional pairing body", R"(["a"])"},
      {"positional element in the array", R"([["a"]])"},
      {"empty array", "[]"},
      {"array for the heartbeat", R"([true])"},
      {"positional control body", R"([1,0,"next",null,null,null])"},
  };
  for (const auto& [name, body] : refused) {
    EXPECT_FALSE(read_pair_body(body).has_value()) << name;
    EXPECT_FALSE(read_heartbeat_body(body).has_value()) << name;
    EXPECT_FALSE(parse_remote_control_body(body).has_value()) << name;
  }
  // Within the bounds: a skipped member nested 100 deep, null for an absent optional, escapes.
  EXPECT_TRUE(parse_remote_control_body(control + R"(,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"));
  // Null stands for an absent member with the three optional ones only; the rows above show it
  // refused for the required "paused" and "secret".
  const auto nulls = parse_remote_control_body(control + R"(,"channelId":null,"muted":null,"volume":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->channel_id || nulls->muted || nulls->volume);
  EXPECT_EQ(read_pair_body(R"({"secret":"\u00e9\n"})"), "\xC3\xA9\n");
}

TEST(LanRoutes, CookiesAndMediaPathsAreReadExactly) {
  const std::string hex = token('a');
  struct Case {
    std::string cookie;
    std::optional<std::string> token;
  };
  // In the second row the first cookie has the right name but only 63 digits; the search goes on
  // to the later one, whose uppercase digits are accepted and returned as sent. A space before "="
  // changes the name, and one after it spoils the value.
  for (const auto& c : std::vector<Case>{
           {"other=1; vyt_viewer=" + hex, hex},
           {"vyt_viewer=" + hex.substr(1) + "; vyt_viewer=" + token('B'), token('B')},
           {"vyt_viewer=" + hex + "0", std::nullopt},
           {"vyt_viewer =" + hex, std::nullopt},
           {"vyt_viewer= " + hex, std::nullopt},
           {"vyt_viewer=" + token('g'), std::nullopt},
       }) {
    LanRequest request;
    request.cookie = c.cookie;
    const auto found = find_viewer_cookie(request);
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, c.token) << c.cookie;
  }
  const auto path = parse_media_path("/media/12/" + hex);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->revision, 12u);
  // The revision must consist of digits alone, so "+1" fails here although a Content-Length may
  // carry the sign. Dot segments are not resolved, and nothing may follow the token.
  for (const std::string& bad : std::vector<std::string>{"/media/12/" + hex.substr(1), "/media/x/" + hex, "/media/12/" + hex + "/",
                                "/media//" + hex, "/media/+1/" + hex, "/other/1/" + hex, "/media/1/../" + hex}) {
    EXPECT_FALSE(parse_media_path(bad).has_value()) << bad;
  }
}

TEST(LanPlaylistCheck, OnlyPlaylistsWhoseAddressesTheRewriterReachesPass) {
  const std::string master =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"en\",URI=\"audio/en.m3u8\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nlow/index.m3u8\n";
  struct Case {
    std::string text;
    bool accepted;
  };
  // An unquoted or unclosed URI is refused because the rewriter could not replace it. Tags are
  // matched by their whole name and exact case: PART-INF passes where PART does not, and the
  // lowercase define is not taken for the tag. An empty text has nothing to object to.
  for (const auto& c : std::vector<Case>{
           {master, true},
           {"", true},
           {"#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\r\nseg1.ts\r\n", true},
           {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=key.bin\n", false},
           {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\n", false},
           {"#EXTM3U\n#EXT-X-MAP:URI=", false},
           {"#EXTM3U\nseg{$n}.ts\n", false},
           {"#EXTM3U\n#EXT-X-PART-INF:PART-TARGET=1.0\n", true},
           {"#EXTM3U\n#EXT-X-PART:DURATION=1,URI=\"p.ts\"\n", false},
           {"#EXTM3U\n#ext-x-define:NAME=\"x\"\n", true},
           {"#EXTM3U\n#EXT-X-DEFINE:NAME=\"x\"\n", false},
           {"#EXTM3U\r\n#EXT-X-SERVER-CONTROL:CAN-SKIP-UNTIL=6\r\n", false},
       }) {
    EXPECT_EQ(check_lan_playlist_features(c.text), c.accepted) << c.text;
  }
}

TEST(LanSharing, ControllerScopesAndLabelsAreChecked) {
  struct Case {
    std::vector<std::string> ids;
    std::vector<ControllerChannel> labels;
    std::string code;
  };
  // The first four rows break the rule for an id or for the list as a whole. A repeated id falls
  // under the label code instead, and so does a second label for one channel, even with the same
  // name.
  for (const auto& c : std::vector<Case>{
           {{}, {}, "controller-channel-scope-invalid"},
           {{std::string(257, 'a')}, {}, "controller-channel-scope-invalid"},
           {{"a\tb"}, {}, "controller-channel-scope-invalid"},
           {{""}, {}, "controller-channel-scope-invalid"},
           {{"x", "x"}, {}, "controller-labels-invalid"},
           {{"x"}, {{"x", "   "}}, "controller-labels-invalid"},
           {{"x"}, {{"z", "Other"}}, "controller-labels-invalid"},
           {{"x"}, {{"x", std::string(161, 'n')}}, "controller-labels-invalid"},
           {{"x", "y"}, {{"x", "A"}, {"x", "B"}}, "controller-labels-invalid"},
           {{"x"}, {{"x", "A"}, {"x", "A"}}, "controller-labels-invalid"},
       }) {
    const auto grant = controller_grant(c.ids, c.labels);
    ASSERT_FALSE(grant.has_value());
    EXPECT_EQ(grant.error().code, c.code);
  }
  const auto grant = controller_grant({"x", "y"}, {{"y", " News "}});
  ASSERT_TRUE(grant.has_value());
  ASSERT_EQ(grant->channels.size(), 2u);
  // Channels keep the order of the ids, not that of the labels. "x" has no label, so it gets a
  // numbered name, counted from one.
  EXPECT_EQ(grant->channels[0].name, "Channel 1");
  EXPECT_EQ(grant->channels[1].name, " News ");  // stored as sent
}

}  // namespace
}  // namespace zorvex::sharing::lan
