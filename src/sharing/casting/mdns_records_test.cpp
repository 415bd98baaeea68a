// What casting learns from multicast-DNS messages: well-formed answers built here and by an
// independent implementation (python3-zeroconf, offline), hostile messages (sizes, counts,
// truncation, pointer loops, public addresses, bad TXT strings), capacities, and the questions
// of the next query cycle, whose bytes zeroconf reads back.
#include "sharing/casting/mdns_records.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zorvex::sharing::casting {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// Builds a message: names uncompressed unless a pointer is written by hand.
struct Message {
  // Starts as the 12-byte DNS header, all zero; records are appended behind it.
  Bytes bytes = Bytes(12, 0);
  // Counts what record() appended. Bytes inserted by hand are not in it, so such tests set the
  // header count themselves.
  std::size_t records = 0;

  // Writes a length byte before each label and a zero at the end: "a.local" becomes 1 'a' 5
  // 'local' 0. Letter case is kept, which the upper-case test depends on.
  static Bytes name(std::string_view dotted) {
    Bytes out;
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      const auto label = dotted.substr(0, dot);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
    out.push_back(0);
    return out;
  }
  // declared_length lets the record header state another length than the data has; a negative
  // value means the real size. Returns the message so that calls can be chained.
  Message& record(const Bytes& owner, std::uint16_t type, const Bytes& data, int declared_length = -1) {
    bytes.insert(bytes.end(), owner.begin(), owner.end());
    const auto length = static_cast<std::uint16_t>(declared_length < 0 ? data.size() : static_cast<std::size_t>(declared_length));
    // Type, class 1 (IN), a TTL of zero and the data length, numbers in big-endian order.
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0x00, 0x01, 0, 0, 0, 0,
                               static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    bytes.insert(bytes.end(), data.begin(), data.end());
    ++records;
    // Rewritten on each call, so a header count patched by hand has to be set after the last
    // record().
    bytes[10] = static_cast<std::uint8_t>(records >> 8);  // all in the additional section
    bytes[11] = static_cast<std::uint8_t>(records);
    return *this;
  }
  Message& a(std::string_view host, std::array<std::uint8_t, 4> address) {
    return record(name(host), mdns::kTypeA, Bytes(address.begin(), address.end()));
  }
  Message& aaaa(std::string_view host, std::string_view address) {
    const auto bytes6 = ip::make_address_v6(address).to_bytes();
    return record(name(host), mdns::kTypeAaaa, Bytes(bytes6.begin(), bytes6.end()));
  }
  Message& ptr(std::string_view owner, std::string_view target) {
    return record(name(owner), mdns::kTypePtr, name(target));
  }
  Message& srv(std::string_view owner, std::uint16_t port, std::string_view target) {
    // Priority and weight stay zero; the reader looks only at the port and the target.
    Bytes data{0, 0, 0, 0, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    const Bytes t = name(target);
    data.insert(data.end(), t.begin(), t.end());
    return record(name(owner), mdns::kTypeSrv, data);
  }
  Message& txt(std::string_view owner, std::initializer_list<std::string_view> strings) {
    Bytes data;
    for (const auto s : strings) {
      // The length is a single byte, so a string passed here must not exceed 255 bytes.
      data.push_back(static_cast<std::uint8_t>(s.size()));
      data.insert(data.end(), s.begin(), s.end());
    }
    return record(name(owner), mdns::kTypeTxt, data);
  }
};

// Written in lower case because the tables' keys are lower-cased and the tests compare against it
// directly.
constexpr std::string_view kInstance = "tv-1._googlecast._tcp.local";

// The full set for one receiver: PTR names the instance, SRV gives host and port, TXT the
// descriptive values, and A the host's address.
Message one_receiver() {
  Message m;
  m.ptr("_googlecast._tcp.local", kInstance)
      .srv(kInstance, 8009, "tv-1.local")
      .txt(kInstance, {"id=abc123", "md=Model X", "fn=Living room"})
      .a("tv-1.local", {192, 168, 1, 5});
  return m;
}

// One message is enough for a complete candidate. The address is found through the SRV target
// "tv-1.local", not through the instance name.
TEST(MdnsRecords, ReadsOneReceiverIntoACandidate) {
  MdnsRecordTables tables;
  ASSERT_TRUE(parse_dns_packet(tables, one_receiver().bytes).has_value());
  const auto candidates = collect_mdns_candidates(tables);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].instance, kInstance);
  EXPECT_EQ(candidates[0].name, "Living room");
  EXPECT_EQ(candidates[0].receiver_id, "abc123");
  EXPECT_EQ(candidates[0].model, "Model X");
  EXPECT_EQ(candidates[0].address, ip::make_address("192.168.1.5"));
  EXPECT_EQ(candidates[0].port, 8009);
  // Once everything is known, the next cycle only asks for the service again.
  EXPECT_EQ(build_googlecast_query(tables), (std::vector<mdns::DnsQuestion>{{"_googlecast._tcp.local", mdns::kTypePtr}}));
}

// Runs small messages that all parse without error but differ in which values get into the tables.
// Refusing a value is not a parse failure, so each case checks the resulting candidate instead of
// an error code.
TEST(MdnsRecords, BelievesOnlyWhatTheRulesAllow) {
  struct Case {
    const char* what;
    Message message;
    // The one candidate's address, name, id and model; an empty address: no candidate.
    std::string address;
    // The defaults are what a candidate shows when no TXT value was accepted, so a case lists only
    // what differs.
    std::string name = "Cast receiver";
    std::optional<std::string> id = std::nullopt;
    std::optional<std::string> model = std::nullopt;
  };
  // An SRV without an address yields no candidate, so the records a case adds decide the outcome.
  // There is no PTR either: candidates come from the services table, not from the set of
  // instances.
  const auto base = [] {
    Message m;
    m.srv(kInstance, 8009, "tv-1.local");
    return m;
  };
  std::vector<Case> cases;
  cases.push_back({"public A", base().a("tv-1.local", {8, 8, 8, 8}), ""});
  cases.push_back({"link-local A", base().a("tv-1.local", {169, 254, 1, 1}), ""});
  cases.push_back({"172.32 is outside 172.16/12", base().a("tv-1.local", {172, 32, 0, 1}), ""});
  cases.push_back({"172.31 is inside", base().a("tv-1.local", {172, 31, 0, 1}), "172.31.0.1"});
  cases.push_back({"A with 5 data bytes", base().record(Message::name("tv-1.local"), mdns::kTypeA, Bytes{10, 0, 0, 1, 0}), ""});
  cases.push_back({"loopback AAAA", base().aaaa("tv-1.local", "::1"), ""});
  cases.push_back({"unique-local AAAA", base().aaaa("tv-1.local", "fd00::5"), "fd00::5"});
  // Here the A replaces the stored AAAA; in the next case the AAAA finds the entry taken. Both
  // orders must end with the IPv4 address.
  cases.push_back({"AAAA then A", base().aaaa("tv-1.local", "fd00::5").a("tv-1.local", {192, 168, 1, 5}), "192.168.1.5"});
  cases.push_back({"A then AAAA", base().a("tv-1.local", {192, 168, 1, 5}).aaaa("tv-1.local", "fd00::5"), "192.168.1.5"});
  cases.push_back({"last A wins", base().a("tv-1.local", {10, 0, 0, 1}).a("tv-1.local", {10, 0, 0, 2}), "10.0.0.2"});
  // Opposite to the A rule just above: an AAAA only fills an empty entry, so the first one stays.
  cases.push_back({"first AAAA wins", base().aaaa("tv-1.local", "fd00::1").aaaa("tv-1.local", "fd00::2"), "fd00::1"});
  // The instance, the SRV target and the A owner are each spelled in a different case; the join
  // works only if the target and the A owner are both lower-cased.
  cases.push_back({"upper-case names match", [] {
                     Message m;
                     m.srv("TV-1._GoogleCast._TCP.Local", 8009, "TV-1.Local").a("tv-1.LOCAL", {10, 1, 2, 3});
                     return m;
                   }(), "10.1.2.3"});
  cases.push_back({"SRV port 0 dropped", [] {
                     Message m;
                     m.srv(kInstance, 0, "tv-1.local").a("tv-1.local", {10, 1, 2, 3});
                     return m;
                   }(), ""});
  // The address is acceptable, but the SRV owner does not end in the cast service name, so no
  // service is stored.
  cases.push_back({"SRV of another service", [] {
                     Message m;
                     m.srv("tv-1._airplay._tcp.local", 7000, "tv-1.local").a("tv-1.local", {10, 1, 2, 3});
                     return m;
                   }(), ""});
  // The tab is refused in "id" but kept in "fn". The empty "id=" is refused too, "xx" has no known
  // prefix, and "ID=" does not match because the prefixes are case-sensitive.
  cases.push_back({"TXT values", base().a("tv-1.local", {10, 0, 0, 9}).txt(kInstance, {"id=a\tb", "fn=a\tb", "md=M", "id=", "xx", "ID=upper"}),
                   "10.0.0.9", "a\tb", std::nullopt, "M"});
  // The empty "fn=" is a stored value, so the name becomes empty and does not fall back to "Cast
  // receiver". The second record changes the id without touching the name.
  cases.push_back({"later TXT values replace", base().a("tv-1.local", {10, 0, 0, 9}).txt(kInstance, {"id=1", "fn="}).txt(kInstance, {"id=2"}),
                   "10.0.0.9", "", "2"});
  // Two different refusals: 0xFF is not UTF-8 at all, while C2 85 is valid UTF-8 for the control
  // character U+0085, which the strict id refuses.
  cases.push_back({"TXT of bad UTF-8 skipped, next taken", base().a("tv-1.local", {10, 0, 0, 9}).txt(kInstance, {"fn=\xff", "id=\xc2\x85", "md=ok"}),
                   "10.0.0.9", "Cast receiver", std::nullopt, "ok"});
  cases.push_back({"C1 control in id refused", base().a("tv-1.local", {10, 0, 0, 9}).txt(kInstance, {"id=a\xc2\x9f", "md=\x7f"}),
                   "10.0.0.9"});
  // One TXT string holds at most 255 bytes, so only the model's bound of 128 can be passed.
  const std::string long_id = "id=" + std::string(252, 'i');
  const std::string model_128 = "md=" + std::string(128, 'm');
  const std::string model_129 = "md=" + std::string(129, 'm');
  // The 129-byte model comes last, so this also shows that a refused value does not displace the
  // accepted one.
  cases.push_back({"longest id taken, model of 129 bytes not", base().a("tv-1.local", {10, 0, 0, 9}).txt(kInstance, {long_id, model_128, model_129}),
                   "10.0.0.9", "Cast receiver", std::string(252, 'i'), std::string(128, 'm')});
  for (const Case& c : cases) {
    // Fresh tables for each case, since the cases reuse the same instance and host names.
    MdnsRecordTables tables;
    const auto parsed = parse_dns_packet(tables, c.message.bytes);
    // Must hold before the candidates are looked at; an ASSERT here ends the whole test, while the
    // EXPECT checks below let the remaining cases run.
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error().code;
    const auto candidates = collect_mdns_candidates(tables);
    if (c.address.empty()) {
      EXPECT_TRUE(candidates.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(candidates.size(), 1u) << c.what;
    EXPECT_EQ(candidates[0].address, ip::make_address(c.address)) << c.what;
    EXPECT_EQ(candidates[0].name, c.name) << c.what;
    EXPECT_EQ(candidates[0].receiver_id, c.id) << c.what;
    EXPECT_EQ(candidates[0].model, c.model) << c.what;
  }
}

// Each message must fail with the exact code listed. Where good records come before the bad one,
// they must still produce their candidate, which shows that a failure does not roll the tables
// back.
TEST(MdnsRecords, RefusesHostileMessagesAndKeepsWhatCameBefore) {
  // Overwrites the four section counts at offsets 4, 6, 8 and 10, whatever the message really
  // contains. It works on a copy, so the argument is unchanged.
  const auto with_counts = [](Message m, std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
    const std::array<std::uint16_t, 4> counts{qd, an, ns, ar};
    for (std::size_t i = 0; i < 4; ++i) {
      m.bytes[4 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
      m.bytes[5 + 2 * i] = static_cast<std::uint8_t>(counts[i]);
    }
    return m;
  };
  const auto kept = [] {  // an A and an SRV that a later failure must not undo
    Message m;
    m.a("tv-1.local", {192, 168, 1, 5}).srv(kInstance, 8009, "tv-1.local");
    return m;
  };
  struct Case {
    const char* what;
    Bytes message;
    const char* code;
    // Left false for messages that fail before any record has been read.
    bool keeps = false;  // the A and SRV before the failure stay
  };
  // The first count case adds up to 1 + 100 + 100 + 56 = 257, one more than the 256 records
  // accepted at the end of this test. The counts are refused as such: the message has no data
  // behind its header.
  std::vector<Case> cases = {
      {"11 bytes", Bytes(11, 0), "dns-packet-limit"},
      {"9001 bytes", Bytes(9001, 0), "dns-packet-limit"},
      {"counts sum to 257", with_counts(Message{}, 1, 100, 100, 56).bytes, "dns-record-limit"},
      {"counts of 65535 each", with_counts(Message{}, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF).bytes, "dns-record-limit"},
      {"answers beyond the data", with_counts(Message{}, 0, 3, 0, 0).bytes, "dns-truncated"},
      {"question without type and class", [&] {
         Message m = with_counts(Message{}, 1, 0, 0, 0);
         const Bytes n = Message::name("a.local");
         m.bytes.insert(m.bytes.end(), n.begin(), n.end());
         // Only the question's type; the two bytes of its class are left out.
         m.bytes.insert(m.bytes.end(), {0, 1});
         return m.bytes;
       }(), "dns-truncated"},
      {"question name a pointer loop", [&] {
         Message m = with_counts(Message{}, 1, 0, 0, 0);
         // The question begins right after the header at offset 12, so the pointer C0 0C refers to
         // itself.
         m.bytes.insert(m.bytes.end(), {0xC0, 12, 0, 12, 0, 1});
         return m.bytes;
       }(), "dns-pointer-loop"},
  };
  {
    Message m = kept();
    // Declares 40 bytes of data where only 4 follow, at the very end of the message.
    m.record(Message::name("x.local"), mdns::kTypeA, Bytes{10, 0, 0, 1}, 40);
    cases.push_back({"record data past the end", m.bytes, "dns-truncated", true});
  }
  {
    Message m = kept();
    // Owner "x", a full type and one byte of the class, so the fixed part of the record breaks
    // off.
    m.bytes.insert(m.bytes.end(), {1, 'x', 0, 0x00, 0x01, 0x00});
    // kept() counted two records; without raising the count to three the reader would stop before
    // the broken one.
    m.bytes[11] = 3;
    cases.push_back({"record head cut short", m.bytes, "dns-truncated", true});
  }
  {
    Message m = kept();
    // The size before the insertion is the offset at which the pointer will land: 95 here, so it
    // fits in the pointer's low byte.
    m.bytes.insert(m.bytes.end(), {0xC0, static_cast<std::uint8_t>(m.bytes.size())});  // owner points at itself
    m.bytes.insert(m.bytes.end(), {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10, 0, 0, 1});
    m.bytes[11] = 3;
    cases.push_back({"owner pointer loop", m.bytes, "dns-pointer-loop", true});
  }
  {
    Message m = kept();
    m.txt(kInstance, {"id=1"});
    m.bytes.back() = 'x';
    // The record's data is a length byte and four characters, so the fifth byte from the end is
    // the length, changed from 4 to 9.
    m.bytes[m.bytes.size() - 5] = 9;  // the string claims 9 bytes of a 5-byte record
    cases.push_back({"TXT string past its data", m.bytes, "dns-txt", true});
  }
  {
    Message m = kept();
    Bytes target = Message::name(kInstance);
    // The target takes 29 bytes and 28 are declared, so just the closing zero falls outside the
    // record.
    m.record(Message::name("_googlecast._tcp.local"), mdns::kTypePtr, target, static_cast<int>(target.size()) - 1);
    m.bytes.push_back(0);  // the name's bytes still end inside the message
    cases.push_back({"PTR target beyond its data", m.bytes, "dns-rdata-truncated", true});
  }
  {
    Message m = kept();
    // Six fixed bytes with port 0x1F49 (8009), then the name "host". The declared 8 bytes end
    // after its first letter, although the complete name is present in the message.
    Bytes data{0, 0, 0, 0, 0x1F, 0x49, 4, 'h', 'o', 's', 't', 0};
    m.record(Message::name("tv-2._googlecast._tcp.local"), mdns::kTypeSrv, data, 8);
    cases.push_back({"SRV target beyond its data", m.bytes, "dns-rdata-truncated", true});
  }
  {
    Message m = kept();
    // C0 FF points to offset 255 in a message of 142 bytes. The owner is the instance kept()
    // already stored, so the check also shows that a failed SRV leaves the earlier entry alone.
    m.record(Message::name(kInstance), mdns::kTypeSrv, Bytes{0, 0, 0, 0, 0x1F, 0x49, 0xC0, 0xFF}, 8);
    cases.push_back({"SRV target pointer past the end", m.bytes, "dns-truncated", true});
  }
  for (const Case& c : cases) {
    MdnsRecordTables tables;
    const auto parsed = parse_dns_packet(tables, c.message);
    // Has to stop the test, because error() may only be read from a failed result.
    ASSERT_FALSE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed.error().code, c.code) << c.what;
    if (c.keeps) {
      // A candidate needs both the A and the SRV, so one check covers both records.
      EXPECT_EQ(collect_mdns_candidates(tables).size(), 1u) << c.what;
    }
  }
  // 256 records in all is the most a message may carry.
  Message full = with_counts(Message{}, 0, 0, 0, 0);
  // The count no longer fits in one byte: 256 is written as 1, 0. The last 56 hosts find the table
  // full and are dropped without failing the message.
  for (int i = 0; i < 256; ++i) full.a("h" + std::to_string(i) + ".local", {10, 0, 0, 1});
  MdnsRecordTables tables;
  EXPECT_TRUE(parse_dns_packet(tables, full.bytes).has_value());
  EXPECT_EQ(tables.addresses.size(), 200u);  // the hosts table's capacity
}

// Offers 120 instances to tables that hold 100, then updates one that is already known. A full
// table must go on accepting changes to its own keys.
TEST(MdnsRecords, CapacitiesDropNewKeysButUpdateKnownOnes) {
  MdnsRecordTables tables;
  // Split in two because of the packet size: 60 instances take about 7,100 bytes, while all 120
  // would exceed the 9,001 bytes refused in the test above.
  for (int batch = 0; batch < 2; ++batch) {
    Message m;
    for (int i = 0; i < 60; ++i) {
      const std::string instance = "r" + std::to_string(batch * 60 + i) + "._googlecast._tcp.local";
      m.ptr("_googlecast._tcp.local", instance).srv(instance, 8009, "tv-1.local");
    }
    ASSERT_TRUE(parse_dns_packet(tables, m.bytes).has_value());
  }
  EXPECT_EQ(tables.instances.size(), 100u);
  EXPECT_EQ(tables.services.size(), 100u);
  // Names arrive in numeric order, so r0 to r99 fill the table and r100 to r119 are dropped.
  EXPECT_FALSE(tables.services.contains("r119._googlecast._tcp.local"));
  Message update;
  // r0 is stored already, so its port goes from 8009 to 9000 despite the full table. The single A
  // record serves all 100 services, which share the host, and so completes every candidate at
  // once.
  update.srv("r0._googlecast._tcp.local", 9000, "tv-1.local").a("tv-1.local", {10, 0, 0, 1});
  ASSERT_TRUE(parse_dns_packet(tables, update.bytes).has_value());
  EXPECT_EQ(tables.services.at("r0._googlecast._tcp.local").port, 9000);
  EXPECT_EQ(collect_mdns_candidates(tables).size(), 100u);
}

// Three instances in different states: "a" lacks its friendly name, "b" lacks both the SRV and the
// name, and "c" is known only by its SRV, so nothing is asked about "c" itself.
TEST(MdnsRecords, QueryCycleAsksForWhatIsMissing) {
  MdnsRecordTables tables;
  Message m;
  m.ptr("_googlecast._tcp.local", "b._googlecast._tcp.local")
      .ptr("_googlecast._tcp.local", "a._googlecast._tcp.local")
      .ptr("_googlecast._tcp.local", "other._airplay._tcp.local")  // not an instance of the service
      .srv("a._googlecast._tcp.local", 8009, "host-a.local")
      .srv("c._googlecast._tcp.local", 8009, "host-a.local")
      .txt("b._googlecast._tcp.local", {"id=no-name"});
  ASSERT_TRUE(parse_dns_packet(tables, m.bytes).has_value());
  // Within one name the numeric type decides the order: TXT (16) comes before SRV (33), and A (1)
  // before AAAA (28).
  const std::vector<mdns::DnsQuestion> expected = {
      {"_googlecast._tcp.local", mdns::kTypePtr},
      {"a._googlecast._tcp.local", mdns::kTypeTxt},
      {"b._googlecast._tcp.local", mdns::kTypeTxt},  // a TXT without "fn=" is asked again
      {"b._googlecast._tcp.local", mdns::kTypeSrv},
      {"host-a.local", mdns::kTypeA},  // asked once for two services
      {"host-a.local", mdns::kTypeAaaa},
  };
  EXPECT_EQ(build_googlecast_query(tables), expected);
}

// ---- against python3-zeroconf (offline: packets are only built and parsed) ----

std::string run(const std::string& command) {
  // Collects the command's standard output. It stays empty when the pipe cannot be opened, and the
  // caller's own checks then fail.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer;
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  // Called after reading to the end, so the command is not cut off while writing. A non-zero
  // status marks the test as failed but still returns the output read so far.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// ZORVEX_ZEROCONF_PEER must be defined by the build as a string with the script's path. The
// command line goes through the shell unquoted, so the path must not contain spaces.
const std::string kPeer = std::string("/usr/bin/python3 ") + ZORVEX_ZEROCONF_PEER;

// The process id keeps parallel test processes apart, and the name separates the tests within one
// process. The caller removes the directory.
std::filesystem::path scratch(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / ("zorvex-mdns-" + std::to_string(getpid()) + "-" + name);
  std::filesystem::create_directories(dir);
  return dir;
}

// Parses a message that the other implementation encoded, so a misunderstanding shared by the
// hand-written builder and the reader would show up here.
TEST(MdnsZeroconf, ReadsAnswersZeroconfWrites) {
  const auto dir = scratch("answers");
  run(kPeer + " answers " + dir.string());
  std::ifstream in(dir / "receivers.bin", std::ios::binary);
  // The parentheses around the first argument are needed; without them the line would declare a
  // function. The bytes are in memory before the directory is removed, so a later failed check
  // leaves nothing behind.
  const Bytes message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // A missing file reads as an empty vector, and a bare header is 12 bytes; either one ends the
  // test here with a clear cause.
  ASSERT_GT(message.size(), 12u);

  MdnsRecordTables tables;
  const auto parsed = parse_dns_packet(tables, message);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().code;
  // The instance without a usable address is still counted here, since the PTR alone puts it in
  // the set.
  EXPECT_EQ(tables.instances.size(), 4u);
  const auto candidates = collect_mdns_candidates(tables);
  ASSERT_EQ(candidates.size(), 3u);  // the receiver with only a public address has none
  EXPECT_EQ(candidates[0].instance, "kitchen-9f._googlecast._tcp.local");
  EXPECT_EQ(candidates[0].address, ip::make_address("fd12:3456::9"));
  EXPECT_EQ(candidates[0].port, 8443);
  EXPECT_EQ(candidates[0].name, "Kitchen");
  EXPECT_EQ(candidates[0].receiver_id, "9f");
  EXPECT_EQ(candidates[0].model, std::nullopt);
  EXPECT_EQ(candidates[1].instance, "living-room-1a2b._googlecast._tcp.local");
  EXPECT_EQ(candidates[1].address, ip::make_address("192.168.1.20"));  // A wins over the AAAA before it
  EXPECT_EQ(candidates[1].port, 8009);
  // C3 A9 is U+00E9 in UTF-8; it must come through byte for byte.
  EXPECT_EQ(candidates[1].name, "Living Room \xc3\xa9");
  EXPECT_EQ(candidates[1].receiver_id, "1a2b3c4d");
  EXPECT_EQ(candidates[1].model, "Chromecast Ultra");
  EXPECT_EQ(candidates[2].instance, "odd-5._googlecast._tcp.local");
  EXPECT_EQ(candidates[2].address, ip::make_address("10.0.0.5"));
  // The friendly name may contain a tab, unlike the id and the model.
  EXPECT_EQ(candidates[2].name, "Tab\there");
  EXPECT_EQ(candidates[2].receiver_id, std::nullopt);
  EXPECT_EQ(candidates[2].model, std::nullopt);
}

// Encodes a query from partly filled tables and has the other implementation list its questions.
// This covers the byte layout, which the comparison of question lists further up does not reach.
TEST(MdnsZeroconf, ZeroconfReadsOurQueries) {
  MdnsRecordTables tables;
  Message m;
  m.ptr("_googlecast._tcp.local", "Living-Room._googlecast._tcp.local").srv("x._googlecast._tcp.local", 8009, "host-x.local");
  ASSERT_TRUE(parse_dns_packet(tables, m.bytes).has_value());
  const auto questions = build_googlecast_query(tables);
  // One for the service, SRV and TXT for the instance known only by its PTR, and A and AAAA for
  // the host of "x".
  ASSERT_EQ(questions.size(), 5u);
  const auto dir = scratch("query");
  const auto file = dir / "query.bin";
  // The flag applies to each question, so it is expected in every line of the peer's output.
  for (const bool unicast : {true, false}) {
    const Bytes query = mdns::encode_dns_query(questions, unicast);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the peer opens it. The second pass overwrites the first.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(query.data()), static_cast<long>(query.size()));
    const std::string u = unicast ? "true" : "false";
    // One line per question, in the order they were sent: name, type number and unicast flag. The
    // instance arrived as "Living-Room" and is asked for in lower case.
    EXPECT_EQ(run(kPeer + " read-query " + file.string()),
              "[\"_googlecast._tcp.local.\", 12, " + u + "]\n"
              "[\"host-x.local.\", 1, " + u + "]\n"
              "[\"host-x.local.\", 28, " + u + "]\n"
              "[\"living-room._googlecast._tcp.local.\", 16, " + u + "]\n"
              "[\"living-room._googlecast._tcp.local.\", 33, " + u + "]\n");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorvex::sharing::casting
