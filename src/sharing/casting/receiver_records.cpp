/*
 * Turns a discovery candidate into a record under an id the caller supplies, derives a text key
 * from its endpoint, and judges by age and network scope whether a stored entry or an issued
 * handle still counts. The two time rules take the current time as an argument and change nothing,
 * so removing stale entries is left to the caller.
 */
#include "sharing/casting/receiver_records.h"

#include <utility>

#include "common/hex.h"

namespace zorvex::sharing::casting {

Result<std::string> new_receiver_id() {
  auto id = random_lower_hex(16);
  if (!id) return fail("cast-id-entropy");
  return std::move(*id);
}

ReceiverRecord receiver_record_from_candidate(const DiscoveredReceiver& candidate, std::string id) {
  ReceiverRecord record;
  record.id = std::move(id);
  if (const auto* cast = std::get_if<ChromecastCandidate>(&candidate)) {
    record.name = cast->name;
    record.protocol = kProtocolChromecast;
    record.protocol_receiver_id = cast->receiver_id;
    record.model = cast->model;
  } else {
    const auto& dlna = std::get<DlnaDescription>(candidate);
    record.name = dlna.friendly_name;
    record.protocol = kProtocolDlna;
    record.protocol_receiver_id = dlna.udn;
    record.model = dlna.model_name;
  }
  // The status rests only on whether the device reported an id of its own. Nothing here proves
  // that id, which is why the attestation flag stays false in both cases.
  record.identity_status = record.protocol_receiver_id ? kIdentityProtocolReported : kIdentityUnverified;
  record.cryptographically_attested = false;
  return record;
}

std::string cast_receiver_record(const ReceiverRecord& record) { return record::write_text(record); }

std::string receiver_endpoint_key(const DiscoveredReceiver& candidate) {
  if (const auto* cast = std::get_if<ChromecastCandidate>(&candidate)) {
    const std::string host = cast->address.to_string();
    return "cast:" + (cast->address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(cast->port);
  }
  return "dlna:" + std::get<DlnaDescription>(candidate).control_url;
}

Result<void> check_issued_receiver(const IssuedReceiver& issued, const ReceiverNetworkScope& current,
                                   std::chrono::steady_clock::time_point now) {
  // Age is tested before scope, so a handle that is both old and from another network reports
  // expiry.
  if (now - issued.issued_at >= kIssuedHandleLife) return fail("cast-issued-handle-expired-revalidate");
  if (issued.scope != current) return fail("cast-network-changed");
  return {};
}

bool receiver_entry_usable(const ReceiverTableEntry& entry, const ReceiverNetworkScope& current,
                           std::chrono::steady_clock::time_point now) {
  return now - entry.recorded_at < kReceiverEntryLife && entry.scope == current;
}

}  // namespace zorvex::sharing::casting
