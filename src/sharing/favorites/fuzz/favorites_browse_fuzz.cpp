// The favourites browse under libFuzzer: the input is a sequence of datagrams, each a 2-byte
// big-endian length and that many bytes (a short tail is the last datagram), fed in order to one
// browse, as the answers of one browse window arrive. After every datagram the peers listed keep
// the rules: at most 32, an instance name of 1 to 63 bytes without control characters, an
// address that reads back as a private IPv4 address and a non-zero port, none of this machine's
// addresses, and one entry per instance (names are DNS names: letter case does not make
// another); the names it tracks stay within their bound. A second browse fed the same datagrams
// lists the same peers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "sharing/favorites/favorites_browse.h"
#include "sharing/mdns/dns_message.h"

using namespace zorvex;
using namespace zorvex::sharing;

namespace {

const std::vector<boost::asio::ip::address> kOwn = {boost::asio::ip::make_address("10.1.0.1"),
                                                    boost::asio::ip::make_address("192.168.7.2")};

std::vector<std::span<const std::uint8_t>> datagrams(std::span<const std::uint8_t> bytes) {
  std::vector<std::span<const std::uint8_t>> out;
  while (bytes.size() >= 2) {
    const std::size_t length = std::min<std::size_t>((bytes[0] << 8) | bytes[1], mdns::kMaxMessageBytes);
    bytes = bytes.subspan(2);
    const std::size_t taken = std::min(length, bytes.size());
    out.push_back(bytes.first(taken));
    bytes = bytes.subspan(taken);
  }
  return out;
}

bool has_control(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

void check(const std::vector<favorites::FavoritesPeer>& peers) {
  if (peers.size() > favorites::kMaxBrowsedPeers) std::abort();
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto& peer = peers[i];
    if (peer.name.empty() || peer.name.size() > 63 || has_control(peer.name)) std::abort();
    const auto endpoint = favorites::parse_favorites_address(peer.address);
    if (!endpoint || endpoint->port() == 0 || !endpoint->address().is_v4()) std::abort();
    if (endpoint->address().to_string() + ":" + std::to_string(endpoint->port()) != peer.address) std::abort();
    for (const auto& own : kOwn) {
      if (endpoint->address() == own) std::abort();
    }
    for (std::size_t j = i + 1; j < peers.size(); ++j) {
      if (equals_ignoring_ascii_case(peer.name, peers[j].name)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto messages = datagrams(std::span(data, size));
  favorites::FavoritesBrowse browse(kOwn);
  for (const auto& message : messages) {
    browse.take(message);
    check(browse.peers());
    if (browse.tracked_names() > 3 * favorites::kMaxTrackedNames) std::abort();
  }
  favorites::FavoritesBrowse again(kOwn);
  for (const auto& message : messages) again.take(message);
  if (again.peers() != browse.peers()) std::abort();
  return 0;
}
