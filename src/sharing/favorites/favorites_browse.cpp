/*
 * Turns mDNS response datagrams into a list of favourites receivers. take() files the PTR, SRV and
 * A records of a message in three tables, then passes the names it touched to resolved(), which
 * joins instance, service and host into a peer once all three are known. The tables outlive a
 * message, so the records of one receiver may arrive in separate datagrams and in any order.
 * peers() copies out what has been admitted so far.
 */
#include "sharing/favorites/favorites_browse.h"

#include <algorithm>
#include <set>

#include "common/ascii_case.h"
#include "sharing/mdns/dns_message.h"

namespace zorvex::sharing::favorites {

namespace {

// The bytes of a name that must stay out of a listed instance name: C0 and C1 controls and DEL.
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    // A plain char may be signed, and a byte such as 0xC3 would then compare as below 0x20.
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // UTF-8 writes the C1 controls as C2 80 to C2 9F: C2 85 is refused, while C2 A0 passes.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The entry under `key`, made when the table has room for another name; none when it is full.
template <class Map>
typename Map::mapped_type* entry_for(Map& table, const std::string& key) {
  if (auto found = table.find(key); found != table.end()) return &found->second;
  // Known names were answered above, so a full table still takes updates to them.
  if (table.size() >= kMaxTrackedNames) return nullptr;
  return &table[key];
}

}  // namespace

void FavoritesBrowse::take(std::span<const std::uint8_t> message) {
  // The length is tested first so that byte 2 exists; its top bit marks a response.
  if (message.size() < 12 || (message[2] & 0x80) == 0) return;  // queries carry no answers for us
  std::set<std::string> touched;
  // Hosts already cleared by this message: of two flush records for one host, the first empties
  // the list and both addresses stay.
  std::set<std::string> flushed;
  std::vector<std::string> withdrawn;
  (void)mdns::walk_dns_records(message, [&](const mdns::DnsRecord& record) -> Result<void> {
    if (record.type == mdns::kTypePtr && record.owner == kFavoritesService) {
      auto full = mdns::read_rdata_name(message, record, 0, mdns::NameCase::Keep);
      if (!full) return {};
      const std::string key = ascii_lowered(*full);
      if (record.ttl == 0) {
        instances_.erase(key);
        withdrawn.push_back(key);
      } else if (auto* instance = entry_for(instances_, key)) {
        *instance = *full;
        touched.insert(key);
      }
    } else if (record.type == mdns::kTypeSrv && record.data_length >= 7) {
      // SRV data is priority, weight and port, two bytes each, so the target name starts at 6 and
      // the port sits at 4 and 5, big-endian: 0F A0 is 4000.
      auto target = mdns::read_rdata_name(message, record, 6);
      if (!target) return {};
      const auto* data = message.data() + record.data_offset;
      auto* service = entry_for(services_, record.owner);
      if (!service) return {};
      *service = {*target, static_cast<std::uint16_t>((data[4] << 8) | data[5])};
      touched.insert(record.owner);
    } else if (record.type == mdns::kTypeA && record.data_length == 4) {
      boost::asio::ip::address_v4::bytes_type bytes;
      std::copy_n(message.data() + record.data_offset, 4, bytes.begin());
      auto* const held = entry_for(hosts_, record.owner);
      if (!held) return {};
      auto& addresses = *held;
      // A record marked "cache flush" replaces what an earlier message said of its host.
      if (record.cache_flush && flushed.insert(record.owner).second) addresses.clear();
      const boost::asio::ip::address address = boost::asio::ip::address_v4(bytes);
      if (record.ttl == 0) {
        std::erase(addresses, address);
      } else if (std::find(addresses.begin(), addresses.end(), address) == addresses.end() && addresses.size() < 16) {
        addresses.push_back(address);
      }
      // An address names a host, so the instances it may complete are found through their SRV
      // targets.
      for (const auto& [instance, service] : services_) {
        if (service.target == record.owner) touched.insert(instance);
      }
    }
    return {};
  });
  for (const std::string& key : withdrawn) {
    std::erase_if(peers_, [&](const auto& entry) { return ascii_lowered(entry.first) == key; });
  }
  // Resolved after the walk, since an SRV may precede its PTR or A record in the message.
  for (const std::string& key : touched) resolved(key);
}

void FavoritesBrowse::resolved(const std::string& key) {
  const auto instance = instances_.find(key);
  const auto service = services_.find(key);
  if (instance == instances_.end() || service == services_.end()) return;
  const auto host = hosts_.find(service->second.target);
  if (host == hosts_.end()) return;
  if (peers_.size() >= kMaxBrowsedPeers) return;
  const std::string& full = instance->second;
  const std::string suffix = "." + std::string(kFavoritesService);
  // The suffix takes 22 bytes, so a stored name of 23 to 85 bytes leaves 1 to 63 for the instance.
  // The lower bound is tested first, which keeps the subtraction from wrapping.
  if (full.size() + 1 < 24 || full.size() + 1 > 86 || ascii_lowered(full).substr(full.size() - suffix.size()) != suffix) return;
  const std::string name = full.substr(0, full.size() - suffix.size());
  if (has_control_character(name)) return;
  const boost::asio::ip::address* chosen = nullptr;
  for (const auto& address : host->second) {
    if (address.is_v4() && is_private_lan_address(address) &&
        std::find(own_.begin(), own_.end(), address) == own_.end()) {
      chosen = &address;
      break;
    }
  }
  if (!chosen) return;
  const std::string text = chosen->to_string() + ":" + std::to_string(service->second.port);
  if (!parse_favorites_address(text)) return;
  // DNS names ignore letter case: the same instance announced in another case replaces its entry.
  std::erase_if(peers_, [&](const auto& entry) { return equals_ignoring_ascii_case(entry.first, full); });
  peers_[full] = {name, text};
}

std::vector<FavoritesPeer> FavoritesBrowse::peers() const {
  std::vector<FavoritesPeer> out;
  for (const auto& [full, peer] : peers_) out.push_back(peer);
  return out;
}

}  // namespace zorvex::sharing::favorites
