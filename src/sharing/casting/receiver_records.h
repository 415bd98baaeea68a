// What casting knows of a receiver and of the local network it was found on: the network scope
// the cast commands compare, the two kinds of discovery candidate, the record the front end sees
// (a random receiver id, never an address), the entries of the receiver and handle tables and the
// rules that decide whether such an entry may still be used.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/record.h"
#include "sharing/casting/mdns_records.h"

namespace zorvex::sharing::casting {

inline constexpr std::string_view kObservationInterfacesAndRoutes = "interfaces-and-routes";
inline constexpr std::string_view kObservationInterfacesOnly = "interfaces-only";

// The identity of the local network as this process sees it. Two scopes are equal when all three
// fields are; a new scope id is drawn with every change of the observed network.
struct ReceiverNetworkScope {
  std::uint64_t generation = 0;
  std::string scope_id;     // 32 lowercase hexadecimal digits
  std::string observation;  // kObservationInterfacesAndRoutes or kObservationInterfacesOnly
  friend bool operator==(const ReceiverNetworkScope&, const ReceiverNetworkScope&) = default;
};

// A DLNA media renderer as its device description states it.
struct DlnaDescription {
  std::string friendly_name;  // 1 to 512 bytes
  std::string control_url;    // absolute http URL on the location's host
  std::string service_type;   // "urn:schemas-upnp-org:service:AVTransport:" and its version
  std::string location;       // the description's http URL on the device's private address
  std::optional<std::string> udn;         // 1 to 512 bytes, no control characters
  std::optional<std::string> model_name;  // 1 to 128 bytes, no control characters
  friend bool operator==(const DlnaDescription&, const DlnaDescription&) = default;
};

// A discovery candidate: a Chromecast receiver (mDNS) or a DLNA renderer (SSDP).
using DiscoveredReceiver = std::variant<ChromecastCandidate, DlnaDescription>;

inline constexpr std::string_view kProtocolChromecast = "chromecast";
inline constexpr std::string_view kProtocolDlna = "dlna";
inline constexpr std::string_view kIdentityProtocolReported = "protocol-reported";
inline constexpr std::string_view kIdentityUnverified = "unverified";

// What the front end sees of a receiver; the id is what it hands back to validate or cast.
struct ReceiverRecord {
  std::string id;  // 32 lowercase hexadecimal digits, drawn for this issue
  std::string name;
  std::string protocol;  // kProtocolChromecast or kProtocolDlna
  std::optional<std::string> protocol_receiver_id;  // Chromecast TXT "id", DLNA UDN
  std::optional<std::string> model;
  std::string identity_status;  // kIdentityProtocolReported or kIdentityUnverified
  bool cryptographically_attested = false;
  friend bool operator==(const ReceiverRecord&, const ReceiverRecord&) = default;
};
using CastReceiverRecord = ReceiverRecord;

inline constexpr std::chrono::seconds kReceiverEntryLife{600};
inline constexpr std::chrono::seconds kIssuedHandleLife{120};
inline constexpr std::size_t kMaxDiscoveredReceivers = 100;
inline constexpr std::size_t kMaxKnownReceivers = 8;
inline constexpr std::size_t kMaxIssuedHandles = 100;

// A receiver of the discovered or the known receiver table.
struct ReceiverTableEntry {
  ReceiverNetworkScope scope;  // the scope under which it was found or added
  DiscoveredReceiver receiver;
  std::chrono::steady_clock::time_point recorded_at;
};

// A validated receiver, kept under its handle for the cast start.
struct IssuedReceiver {
  ReceiverNetworkScope scope;  // the scope current at issue
  DiscoveredReceiver receiver;
  std::chrono::steady_clock::time_point issued_at;
  bool unverified_acknowledged = false;  // issued though its identity could not be rechecked
};
using IssuedHandleEntry = IssuedReceiver;

// 16 bytes of the system random source as 32 lowercase hexadecimal digits: receiver ids, handles
// and scope ids. Error: "cast-id-entropy".
Result<std::string> new_receiver_id();

ReceiverRecord receiver_record_from_candidate(const DiscoveredReceiver& candidate, std::string id);

// The record as compact JSON, keys in the record's order, absent optional keys left out.
std::string cast_receiver_record(const ReceiverRecord& record);

// "cast:" and the socket address (IPv6 in brackets), or "dlna:" and the control URL.
std::string receiver_endpoint_key(const DiscoveredReceiver& candidate);

// Errors: "cast-issued-handle-expired-revalidate" from 120 seconds after issue,
// "cast-network-changed" once the scope differs.
Result<void> check_issued_receiver(const IssuedReceiver& issued, const ReceiverNetworkScope& current,
                                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A table entry is usable for 600 seconds and only under the scope it was recorded in.
bool receiver_entry_usable(const ReceiverTableEntry& entry, const ReceiverNetworkScope& current,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zorvex::sharing::casting

template <>
struct zorvex::record::RecordInfo<zorvex::sharing::casting::ReceiverNetworkScope> {
  using S = zorvex::sharing::casting::ReceiverNetworkScope;
  static constexpr std::string_view name = "ReceiverNetworkScope";
  static constexpr auto members = std::make_tuple(field("generation", &S::generation),
                                                  field("scopeId", &S::scope_id),
                                                  field("observation", &S::observation));
};

template <>
struct zorvex::record::RecordInfo<zorvex::sharing::casting::ReceiverRecord> {
  using S = zorvex::sharing::casting::ReceiverRecord;
  static constexpr std::string_view name = "CastReceiverRecord";
  static constexpr auto members = std::make_tuple(
      field("id", &S::id), field("name", &S::name), field("protocol", &S::protocol),
      field("protocolReceiverId", &S::protocol_receiver_id), field("model", &S::model),
      field("identityStatus", &S::identity_status),
      field("cryptographicallyAttested", &S::cryptographically_attested));
};
