/*
 * Turns multicast-DNS answers into tables and joins those tables into Chromecast candidates.
 * parse_dns_packet hands the records of one message to take_record, which files the usable ones
 * and passes over the rest without an error. Messages may split a receiver's records in any way,
 * since everything meets in the tables the caller keeps between calls. build_googlecast_query
 * reads the gaps in them as the next questions. collect_mdns_candidates starts from the services
 * and follows each target to its address, so an SRV and an address record are the least a
 * candidate needs.
 */
#include "sharing/casting/mdns_records.h"

#include <algorithm>
#include <array>

#include "discovery/text_scan.h"

namespace zorvex::sharing::casting {

namespace {

using mdns::DnsRecord;

// The mask keeps the high half of the second byte: 172.31 gives 0x1F & 0xF0 = 16 and passes,
// 172.32 gives 32 and does not. Link-local 169.254 addresses are not counted as private here.
bool is_private_v4(const boost::asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Inserts or replaces, except that a key not yet present is dropped at capacity.
template <class Map, class Value>
void put(Map& table, std::size_t capacity, const std::string& key, Value&& value) {
  if (auto found = table.find(key); found != table.end()) {
    found->second = std::forward<Value>(value);
  } else if (table.size() < capacity) {
    table.emplace(key, std::forward<Value>(value));
  }
}

// A refused value leaves an earlier one in place. Strict fields (id, md) also refuse empty text
// and control characters; the friendly name does not, so "fn=" stores an empty name. The value
// must already be valid UTF-8.
void take_txt_value(std::map<std::string, std::string>& table, const std::string& owner, std::string_view value,
                    std::size_t max_bytes, bool strict) {
  if (value.size() > max_bytes) return;
  if (strict && (value.empty() || has_control_character(value))) return;
  put(table, kMaxMdnsInstances, owner, std::string(value));
}

// An unusable record returns success so that the walk goes on; only malformed names or TXT data
// return an error. The subspan is unchecked, so the record's data must lie inside the message.
Result<void> take_record(MdnsRecordTables& tables, std::span<const std::uint8_t> message, const DnsRecord& record) {
  const auto data = message.subspan(record.data_offset, record.data_length);
  switch (record.type) {
    case mdns::kTypeA: {
      if (record.data_length != 4) return {};
      const boost::asio::ip::address_v4 address({data[0], data[1], data[2], data[3]});
      // put replaces, so the last private A of a host wins, also over an AAAA stored before it.
      if (is_private_v4(address)) put(tables.addresses, kMaxMdnsHosts, record.owner, boost::asio::ip::address(address));
      return {};
    }
    case mdns::kTypeAaaa: {
      // The mask lets first bytes 0xFC and 0xFD through, which is fc00::/7. The length test has to
      // come first, as data may be empty.
      if (record.data_length != 16 || (data[0] & 0xFE) != 0xFC) return {};
      // An A record wins over AAAA in any order: AAAA only fills an empty entry.
      if (tables.addresses.contains(record.owner) || tables.addresses.size() >= kMaxMdnsHosts) return {};
      boost::asio::ip::address_v6::bytes_type bytes;
      std::copy(data.begin(), data.end(), bytes.begin());
      tables.addresses.emplace(record.owner, boost::asio::ip::address(boost::asio::ip::address_v6(bytes)));
      return {};
    }
    case mdns::kTypePtr: {
      if (record.owner != kGooglecastService) return {};
      // The whole message is passed along with the record because a compressed name can point back
      // outside its own data.
      auto target = mdns::read_rdata_name(message, record, 0);
      if (!target) return std::unexpected(std::move(target.error()));
      if (mdns::name_has_suffix(*target, kGooglecastService) &&
          (tables.instances.contains(*target) || tables.instances.size() < kMaxMdnsInstances)) {
        tables.instances.insert(std::move(*target));
      }
      return {};
    }
    case mdns::kTypeSrv: {
      // Six bytes of priority, weight and port, then at least one byte of target name.
      if (!mdns::name_has_suffix(record.owner, kGooglecastService) || record.data_length < 7) return {};
      // Big-endian: 0x1F, 0x49 is 31 * 256 + 73 = 8009.
      const auto port = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
      auto target = mdns::read_rdata_name(message, record, 6);
      if (!target) return std::unexpected(std::move(target.error()));
      // The target is read before this test, so a malformed name is an error even with port 0.
      // Port 0 leaves an earlier entry as it was.
      if (port != 0) put(tables.services, kMaxMdnsInstances, record.owner, MdnsService{std::move(*target), port});
      return {};
    }
    case mdns::kTypeTxt: {
      if (!mdns::name_has_suffix(record.owner, kGooglecastService)) return {};
      auto strings = mdns::read_txt_strings(message, record);
      if (!strings) return std::unexpected(std::move(strings.error()));
      for (const std::string_view text : *strings) {
        // Skips this one string, not the record; the control character scan further on relies on
        // valid text.
        if (!discovery::is_valid_utf8(text)) continue;
        if (text.starts_with("id=")) {
          take_txt_value(tables.receiver_ids, record.owner, text.substr(3), 512, true);
        } else if (text.starts_with("md=")) {
          take_txt_value(tables.models, record.owner, text.substr(3), 128, true);
        } else if (text.starts_with("fn=")) {
          take_txt_value(tables.friendly_names, record.owner, text.substr(3), 512, false);
        }
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

bool is_private_lan_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_private_v4(address.to_v4());
  return (address.to_v6().to_bytes()[0] & 0xFE) == 0xFC;
}

Result<void> parse_dns_packet(MdnsRecordTables& tables, std::span<const std::uint8_t> message) {
  return mdns::walk_dns_records(message, [&](const DnsRecord& record) { return take_record(tables, message, record); });
}

std::vector<mdns::DnsQuestion> build_googlecast_query(const MdnsRecordTables& tables) {
  std::vector<mdns::DnsQuestion> questions{{std::string(kGooglecastService), mdns::kTypePtr}};
  for (const std::string& instance : tables.instances) {
    // Only names learned from a PTR are asked about here. An instance known by its SRV alone gets
    // no TXT question.
    if (!tables.services.contains(instance)) questions.push_back({instance, mdns::kTypeSrv});
    if (!tables.friendly_names.contains(instance)) questions.push_back({instance, mdns::kTypeTxt});
  }
  for (const auto& [instance, service] : tables.services) {
    if (tables.addresses.contains(service.target)) continue;
    questions.push_back({service.target, mdns::kTypeA});
    questions.push_back({service.target, mdns::kTypeAaaa});
  }
  // std::unique drops adjacent duplicates only, and services sharing a host have added the same
  // two questions more than once.
  std::sort(questions.begin(), questions.end());
  questions.erase(std::unique(questions.begin(), questions.end()), questions.end());
  return questions;
}

std::optional<ChromecastCandidate> build_mdns_candidate(const MdnsRecordTables& tables, const std::string& instance,
                                                        const MdnsService& service) {
  const auto address = tables.addresses.find(service.target);
  if (address == tables.addresses.end()) return std::nullopt;
  ChromecastCandidate candidate{instance, "Cast receiver", std::nullopt, std::nullopt, address->second, service.port};
  if (auto found = tables.friendly_names.find(instance); found != tables.friendly_names.end()) {
    candidate.name = found->second;
  }
  if (auto found = tables.receiver_ids.find(instance); found != tables.receiver_ids.end()) {
    candidate.receiver_id = found->second;
  }
  if (auto found = tables.models.find(instance); found != tables.models.end()) candidate.model = found->second;
  return candidate;
}

std::vector<ChromecastCandidate> collect_mdns_candidates(const MdnsRecordTables& tables) {
  std::vector<ChromecastCandidate> candidates;
  for (const auto& [instance, service] : tables.services) {
    // Services without an address do not count towards the limit. The map's key order gives the
    // result its order.
    if (candidates.size() >= kMaxMdnsCandidates) break;
    if (auto candidate = build_mdns_candidate(tables, instance, service)) candidates.push_back(std::move(*candidate));
  }
  return candidates;
}

bool has_control_character(std::string_view text) {
  while (!text.empty()) {
    // Decodes code points because single bytes would mislead: U+00C9 is the bytes C3 89, and 0x89
    // alone would look like a control character.
    const auto [code_point, length] = discovery::next_code_point(text);
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return true;
    text.remove_prefix(length);
  }
  return false;
}

}  // namespace zorvex::sharing::casting
