// Tests only: the private network the casting tests run in. Receivers, renderers and relays need
// private addresses, which exist only inside a network namespace the test creates: the calling
// thread leaves for a fresh namespace (every thread and process it starts afterwards is inside
// it too), its loopback comes up and a veth pair inside it carries kTestLanAddress on
// kTestLanInterface (a real interface: UPnP stacks refuse loopback ones). Nothing leaves that
// namespace.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <string>

namespace zorvex::sharing::testing {

inline constexpr const char* kTestLanAddress = "10.231.0.1";
inline constexpr const char* kTestLanInterface = "zc0";

// False when the namespace cannot be made (not root): the caller skips.
inline bool enter_test_network() {
  static const bool entered = [] {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // IPv6 stays off: link-local addresses arriving late would move the cast network scope.
    const std::string setup = std::string("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 && "
                                          "ip link set lo up && ip link add ") + kTestLanInterface +
                              " type veth peer name zc1 && ip addr add " + kTestLanAddress + "/24 dev " +
                              kTestLanInterface + " && ip link set " + kTestLanInterface + " up && ip link set zc1 up";
    return std::system(setup.c_str()) == 0;
  }();
  return entered;
}

}  // namespace zorvex::sharing::testing
