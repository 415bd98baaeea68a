// The companion-television work on a build without a television bridge: the link checks of the
// nearby share address and the answers of each command after its own checks.
#include "sharing/send_to_tv/tv_companion.h"

#include <gtest/gtest.h>

namespace zorvex::sharing::send_to_tv {
namespace {

// The rows go through nearby_app_file_link, which gives a link exactly when check_nearby_link
// accepts its input.
TEST(TvCompanion, NearbyLinkChecksAcceptOnlyAPrivateAddressAPortAndASixDigitCode) {
  struct Row {
    const char* link;
    bool accepted;
  };
  // Several rows sit at a limit: 172.31 is the last accepted network of its range and 172.32 the
  // first refused, and 65535 is the largest port. Codes of five and seven digits stand on either
  // side of the required six.
  for (const Row& row : {Row{"http://192.168.1.5:8123/123456", true}, Row{"http://10.0.0.1:+80/000000", true},
                         Row{"http://172.31.255.1:65535/999999", true}, Row{"http://127.0.0.1:8123/123456", false},
                         Row{"http://169.254.1.5:8123/123456", false}, Row{"http://172.32.0.1:8123/123456", false},
                         Row{"http://192.168.1.5/123456", false}, Row{"http://192.168.1.5:/123456", false},
                         Row{"http://192.168.1.5:+/123456", false}, Row{"http://192.168.1.5:-1/123456", false},
                         Row{"http://192.168.1.5:99999/123456", false}, Row{"http://192.168.1.5:8123/12345", false},
                         Row{"http://192.168.1.5:8123/1234567", false}, Row{"https://192.168.1.5:8123/123456", false},
                         Row{"http://192.168.01.5:8123/123456x", false}, Row{"http://host.lan:8123/123456", false}}) {
    EXPECT_EQ(nearby_app_file_link(row.link).has_value(), row.accepted) << row.link;
  }
  EXPECT_EQ(nearby_app_file_link("http://192.168.1.5:8123/123456"), "http://192.168.1.5:8123/123456/Zorvex.apk");
  EXPECT_EQ(nearby_install_reply_link("http://192.168.1.5:8123/123456", "0123456789abcdef"),
            "zorv://open?reply=http://192.168.1.5:8123/123456/installed/0123456789abcdef");
  // The token must be lower-case hexadecimal of exactly 16 characters: this one fails on its
  // capitals, the next on having only 15.
  EXPECT_FALSE(nearby_install_reply_link("http://192.168.1.5:8123/123456", "0123456789ABCDEF"));
  EXPECT_FALSE(nearby_install_reply_link("http://192.168.1.5:8123/123456", "0123456789abcde"));
}

TEST(TvCompanion, EveryCommandThatPassesItsChecksAnswersThatTheBridgeIsAbsent) {
  EXPECT_EQ(tv_connect("192.168.1.20").error().code, "tv-unavailable");
  EXPECT_EQ(tv_connect("172.31.0.1").error().code, "tv-unavailable");
  // These are in turn a public address, one just past the 172.16/12 range, an IPv6 address, a host
  // name, three octets, an octet above 255 and nothing at all.
  for (const char* refused : {"203.0.113.5", "172.32.0.1", "fd00::1", "tv.local", "192.168.1", "192.168.1.256", ""}) {
    EXPECT_EQ(tv_connect(refused).error().code, "tv-address") << refused;
    EXPECT_EQ(tv_pair_start(refused, "x").error().code, "tv-address") << refused;
  }
  // A long name with control characters is cleaned and cut, never refused.
  std::string name;
  // This makes 200 characters, half of them tabs and newlines. The 100 letters left still exceed
  // the limit, so both the cleaning and the cut are exercised.
  for (int i = 0; i < 50; ++i) name += "a\tb\n";
  EXPECT_EQ(tv_pair_start("10.1.2.3", name).error().code, "tv-unavailable");
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "ab";  // 80 characters
  EXPECT_EQ(clean_pairing_name(name), expected);
  // The accented letters take two bytes each and come through whole, while the DEL at the end is
  // dropped.
  EXPECT_EQ(clean_pairing_name("Télé\x7f"), "Télé");
  EXPECT_EQ(tv_pair_finish(std::string(16, 'x')).error().code, "tv-unavailable");
  EXPECT_EQ(tv_pair_finish(std::string(17, 'x')).error().code, "tv-pair-wrong-code");
  // Counting bytes would give 32 and refuse this code; counting characters gives 16, which is just
  // allowed.
  std::string wide;
  for (int i = 0; i < 16; ++i) wide += "é";  // 16 characters, 32 bytes
  EXPECT_EQ(tv_pair_finish(wide).error().code, "tv-unavailable");
  EXPECT_EQ(tv_pair_finish("").error().code, "tv-unavailable");
  EXPECT_EQ(tv_simple("tvFind").error().code, "tv-unavailable");
  // Disconnecting is the one command here that succeeds, because it turns the bridge's refusal
  // into success.
  EXPECT_TRUE(tv_disconnect());
  EXPECT_EQ(tv_get_helper().error().code, "tv-unavailable");
}

TEST(TvCompanion, SendingTheProgramStartsTheNearbyShareFirst) {
  int starts = 0;
  // Only the start function is set. Its failure returns before the link or the token is asked for,
  // so the other two can stay empty.
  NearbyForTv off{.start = [&] { ++starts; return Result<void>(fail("nearby-no-network")); }};
  EXPECT_EQ(tv_send_zorv(off).error().code, "nearby-no-network");
  EXPECT_EQ(tv_open_zorv(off).error().code, "nearby-no-network");
  // Each of the two commands called start once, and neither tried again after the failure.
  EXPECT_EQ(starts, 2);
  // A share with all three functions working, which gets both commands as far as the bridge. The
  // cases below copy it and change one function each.
  NearbyForTv running{.start = [] { return Result<void>(); },
                      .link = [] { return std::optional<std::string>("http://192.168.1.5:8123/123456"); },
                      .arm_install_report = [] { return std::optional<std::string>("0123456789abcdef"); }};
  EXPECT_EQ(tv_send_zorv(running).error().code, "tv-unavailable");
  EXPECT_EQ(tv_open_zorv(running).error().code, "tv-unavailable");
  NearbyForTv odd = running;
  // The share is active, but its link has a loopback address. The link check refuses it, and the
  // command answers as if the share were off.
  odd.link = [] { return std::optional<std::string>("http://127.0.0.1:8123/123456"); };
  EXPECT_EQ(tv_send_zorv(odd).error().code, "tv-nearby-off");
  NearbyForTv expired = running;
  expired.link = [] { return std::optional<std::string>(); };
  EXPECT_EQ(tv_open_zorv(expired).error().code, "tv-nearby-off");
  NearbyForTv unarmed = running;
  // The link is fine here, so the missing token alone is what stops the command.
  unarmed.arm_install_report = [] { return std::optional<std::string>(); };
  EXPECT_EQ(tv_open_zorv(unarmed).error().code, "tv-nearby-off");
}

}  // namespace
}  // namespace zorvex::sharing::send_to_tv
