/*
 * Runs the judging and the name cleaning over tables of made-up adapters and texts, then lists the
 * real interfaces once. In the judging table the rows start from up(), an adapter that passes the
 * state checks, so a row matches or fails on its words unless a flag is changed.
 */
#include "platform/vpn_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvex::platform {
namespace {

NetworkAdapter up(std::string description, std::string kind = {}) {
  return {.loopback = false, .up = true, .has_unicast = true, .ppp = false,
          .description = std::move(description), .friendly_name = std::move(kind)};
}

TEST(VpnStatus, TheFirstUpVpnAdapterNamesTheAnswer) {
  // ppp0 contains no VPN word, so this row rests on the flag alone.
  NetworkAdapter ppp = up("ppp0");
  ppp.ppp = true;
  // The kind wireguard would match for this adapter and the next, so the flags are what rules them
  // out.
  NetworkAdapter down = up("wg-down", "wireguard");
  down.up = false;
  NetworkAdapter unaddressed = up("wg-bare", "wireguard");
  unaddressed.has_unicast = false;
  NetworkAdapter loop = up("lo", "vpn");
  loop.loopback = true;
  const struct {
    const char* label;
    std::vector<NetworkAdapter> adapters;
    VpnStatus expected;
  } cases[] = {
      {"none", {up("eth0"), up("wlan0")}, {false, std::nullopt}},
      {"wireguard", {up("eth0"), up("wg0", "wireguard")}, {true, "wg0"}},
      {"ppp without a vpn word", {ppp}, {true, "ppp0"}},
      {"a tunnel word wins over a vpn word", {up("teredo-vpn"), up("isatap openvpn")}, {false, std::nullopt}},
      {"down or without an address", {down, unaddressed}, {false, std::nullopt}},
      {"loopback never", {loop}, {false, std::nullopt}},
      {"first in order", {up("proton0"), up("mullvad0")}, {true, "proton0"}},
      {"blank description falls back", {up("  ", "nordlynx")}, {true, "nordlynx"}},
      {"control characters leave the fallback", {up("\t", "\x01vpn")}, {true, "vpn"}},
  };
  for (const auto& row : cases) EXPECT_EQ(judge_vpn_adapters(row.adapters), row.expected) << row.label;
}

TEST(VpnStatus, NamesAreCleanedAndBounded) {
  // The 63-letter row shows the order of the steps: the cut at 64 keeps one space, which trimming
  // then removes.
  const struct {
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {"  Zorv VPN  ", "Zorv VPN"},
      {"a\x01" "b\x7f" "c\xc2\x85" "d", "abcd"},
      {std::string(100, 'x'), std::string(64, 'x')},
      {std::string(63, 'x') + "  tail", std::string(63, 'x')},
      {"\x01\x02 ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : cases) EXPECT_EQ(clean_adapter_name(row.text), row.expected) << row.text;
}

TEST(VpnStatus, ThisMachineListsItsInterfaces) {
  const auto adapters = list_network_adapters();
  ASSERT_TRUE(adapters.has_value());
  // Needs a machine with a loopback interface in its list.
  EXPECT_TRUE(std::any_of(adapters->begin(), adapters->end(), [](const NetworkAdapter& a) { return a.loopback; }));
}

}  // namespace
}  // namespace zorvex::platform
