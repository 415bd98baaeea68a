// The DNS message codec: the query writer's exact bytes, and the name reader against tables of
// well-formed and hostile names (pointer loops, chains, label and name limits, truncation, bad
// UTF-8).
#include "sharing/mdns/dns_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::sharing::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes labels(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (const std::string_view part : parts) {
    out.push_back(static_cast<std::uint8_t>(part.size()));
    out.insert(out.end(), part.begin(), part.end());
  }
  out.push_back(0);
  return out;
}

TEST(DnsQuery, OnePtrQuestionWithTheUnicastFlagIsExact) {
  const std::vector<DnsQuestion> questions{{"_googlecast._tcp.local", kTypePtr}};
  Bytes expected(12, 0);
  expected[5] = 1;
  const Bytes name = labels({"_googlecast", "_tcp", "local"});
  expected.insert(expected.end(), name.begin(), name.end());
  expected.insert(expected.end(), {0x00, 0x0C, 0x80, 0x01});
  EXPECT_EQ(encode_dns_query(questions, true), expected);

  // Without the flag the class is plain IN; the written questions read back.
  const std::vector<DnsQuestion> two{{"a.b", kTypeSrv}, {"host.local", kTypeAaaa}};
  const Bytes query = encode_dns_query(two, false);
  EXPECT_EQ(query[5], 2);
  std::size_t cursor = 12;
  EXPECT_EQ(read_dns_name(query, cursor).value(), "a.b");
  EXPECT_EQ(Bytes(query.begin() + static_cast<long>(cursor), query.begin() + static_cast<long>(cursor) + 4),
            (Bytes{0x00, 0x21, 0x00, 0x01}));
  cursor += 4;
  EXPECT_EQ(read_dns_name(query, cursor).value(), "host.local");
  EXPECT_EQ(cursor + 4, query.size());
}

TEST(DnsName, ReadsNamesAndRefusesHostileOnes) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t start;
    const char* name;  // or the code when `code` is set
    bool code;
    std::size_t cursor_after = 0;  // checked for names
  };
  // 63 one-byte labels and the closing zero: 64 steps, the most a name may take.
  Bytes sixty_three;
  for (int i = 0; i < 63; ++i) sixty_three.insert(sixty_three.end(), {1, 'a'});
  sixty_three.push_back(0);
  std::string sixty_three_name;
  for (int i = 0; i < 63; ++i) sixty_three_name += i ? ".a" : "a";
  Bytes sixty_four = sixty_three;
  sixty_four.insert(sixty_four.begin(), {1, 'a'});
  // 64 distinct pointers, each to the next, ending at a root: the 65th step is never reached.
  Bytes chain;
  for (int i = 0; i < 64; ++i) {
    const int next = 2 * (i + 1);
    chain.insert(chain.end(), {static_cast<std::uint8_t>(0xC0 | (next >> 8)), static_cast<std::uint8_t>(next & 0xFF)});
  }
  chain.push_back(0);
  // Four 63-byte labels are 255 bytes joined; one more label makes 257.
  const std::string l63(63, 'x');
  const Bytes longest = labels({l63, l63, l63, l63});
  const Bytes too_long = labels({l63, l63, l63, l63, "x"});

  const std::vector<Case> cases = {
      {"plain, upper case lowered", labels({"_GoogleCast", "_TCP", "Local"}), 0, "_googlecast._tcp.local", false, 24},
      {"root", Bytes{0}, 0, "", false, 1},
      {"pointer after a label", [] {
         Bytes m = labels({"local"});                    // 0..6
         m.insert(m.end(), {4, 'h', 'o', 's', 't', 0xC0, 0x00});  // 7..13
         return m;
       }(), 7, "host.local", false, 14},
      {"UTF-8 label kept, only ASCII lowered", labels({"K\xc3\x9c\x63he"}), 0, "k\xc3\x9c\x63he", false, 8},
      {"63 one-byte labels", sixty_three, 0, sixty_three_name.c_str(), false, sixty_three.size()},
      {"255-byte name", longest, 0, nullptr, false, longest.size()},
      {"64 one-byte labels", sixty_four, 0, "dns-name-limit", true},
      {"256 bytes or more", too_long, 0, "dns-name-limit", true},
      {"pointer to itself", Bytes{0xC0, 0x00}, 0, "dns-pointer-loop", true},
      {"two pointers in a loop", Bytes{0xC0, 0x02, 0xC0, 0x00}, 0, "dns-pointer-loop", true},
      {"label then pointer back to it", Bytes{1, 'a', 0xC0, 0x00}, 0, "dns-pointer-loop", true},
      {"chain of 64 pointers", chain, 0, "dns-name-limit", true},
      {"pointer past the end", Bytes{0xC0, 0x10}, 0, "dns-truncated", true},
      {"pointer missing its second byte", Bytes{1, 'a', 0xC0}, 0, "dns-truncated", true},
      {"label past the end", Bytes{5, 'a', 'b'}, 0, "dns-truncated", true},
      {"no closing zero", Bytes{1, 'a'}, 0, "dns-truncated", true},
      {"cursor at the end", Bytes{0}, 1, "dns-truncated", true},
      {"length 64", Bytes{64}, 0, "dns-label-limit", true},
      {"extended label type 0x40", Bytes{0x41, 0}, 0, "dns-label-limit", true},
      {"length 191", Bytes{0xBF, 0}, 0, "dns-label-limit", true},
      {"invalid UTF-8", labels({"a\xff"}), 0, "dns-utf8", true},
      {"overlong UTF-8", labels({"\xc0\xaf"}), 0, "dns-utf8", true},
  };
  for (const Case& c : cases) {
    std::size_t cursor = c.start;
    const auto name = read_dns_name(c.message, cursor);
    if (c.code) {
      ASSERT_FALSE(name.has_value()) << c.what;
      EXPECT_EQ(name.error().code, c.name) << c.what;
    } else {
      ASSERT_TRUE(name.has_value()) << c.what << ": " << name.error().code;
      if (c.name != nullptr) {
        EXPECT_EQ(*name, c.name) << c.what;
      } else {
        EXPECT_EQ(name->size(), 255u) << c.what;
      }
      EXPECT_EQ(cursor, c.cursor_after) << c.what;
    }
  }
}

}  // namespace
}  // namespace zorvex::sharing::mdns
