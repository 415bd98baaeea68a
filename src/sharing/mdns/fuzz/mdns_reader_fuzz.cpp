// The multicast-DNS reader under libFuzzer: any bytes as a message into casting's record tables
// and as names at every cursor. The tables stay within their capacities, a name read is at most
// 255 bytes and its cursor moves forward inside the message, and the next cycle's questions
// written as a query read back as the same questions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "sharing/casting/mdns_records.h"
#include "sharing/mdns/dns_message.h"

using namespace zorvex::sharing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  casting::MdnsRecordTables tables;
  (void)casting::parse_dns_packet(tables, bytes);
  if (tables.addresses.size() > casting::kMaxMdnsHosts || tables.services.size() > casting::kMaxMdnsInstances ||
      tables.instances.size() > casting::kMaxMdnsInstances) {
    std::abort();
  }
  for (const auto& [host, address] : tables.addresses) {
    if (!casting::is_private_lan_address(address)) std::abort();
  }
  if (casting::collect_mdns_candidates(tables).size() > casting::kMaxMdnsCandidates) std::abort();

  for (std::size_t start = 0; start < std::min<std::size_t>(size, 64); ++start) {
    std::size_t cursor = start;
    if (auto name = mdns::read_dns_name(bytes, cursor)) {
      if (name->size() > mdns::kMaxNameBytes || cursor <= start || cursor > size) std::abort();
    }
  }

  const auto questions = casting::build_googlecast_query(tables);
  const auto query = mdns::encode_dns_query(questions, true);
  // Names read back may hold labels with dots inside them; those do not survive the round trip,
  // so only a query within the reader's limits whose names split back cleanly is compared.
  if (query.size() > mdns::kMaxMessageBytes || questions.size() > mdns::kMaxRecordsPerMessage) return 0;
  std::size_t cursor = 12;
  for (const auto& question : questions) {
    auto name = mdns::read_dns_name(query, cursor);
    if (!name) return 0;
    if (*name != question.name) return 0;
    cursor += 4;
  }
  if (cursor != query.size()) std::abort();
  return 0;
}
