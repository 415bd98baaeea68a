// Reading a DLNA renderer's UPnP device description: a bounded XML reader (no document type
// declaration, no custom entity, at most 32 open elements, at most 256 KiB) that yields the
// elements' own texts, and the description reader that takes the friendly name, UDN, model
// and the AVTransport control address under a strict address policy (plain http, same host as
// the description). The AVTransport client reads its SOAP answers with the same XML reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sharing/casting/receiver_records.h"

namespace zorvex::sharing::casting {

inline constexpr std::size_t kMaxDlnaBody = 262144;
inline constexpr std::size_t kMaxDlnaDepth = 32;
inline constexpr std::string_view kAvTransportPrefix = "urn:schemas-upnp-org:service:AVTransport:";

// (local name, own text trimmed), in the order the elements close, non-empty texts only.
using DlnaElements = std::vector<std::pair<std::string, std::string>>;

// Errors: "dlna-xml-limit", "dlna-xml-invalid", "dlna-xml-depth", "dlna-xml-dtd-refused",
// "dlna-xml-entity" (a malformed character reference), "dlna-xml-entity-refused" (a named
// reference other than lt, gt, amp, quot and apos).
Result<DlnaElements> read_dlna_xml(std::string_view text);

// The first element of that name when it has 1 to `limit` bytes and no control character
// (later elements of the same name are not looked at).
std::optional<std::string> find_dlna_value(const DlnaElements& elements, std::string_view name, std::size_t limit);

// Errors: those of read_dlna_xml, "dlna-embedded-device-identity-unsupported",
// "dlna-device-name", "dlna-avtransport-missing", "dlna-control-url", "dlna-control-policy".
Result<DlnaDescription> parse_dlna_description(std::string_view text, std::string_view location);

// A whole answer: errors "dlna-http-action-failed" (status outside 200..299, the body unread),
// "dlna-response-limit" (over 256 KiB), "dlna-xml-utf8".
Result<std::string> read_dlna_response(std::uint16_t status, std::string body);

}  // namespace zorvex::sharing::casting
