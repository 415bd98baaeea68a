// The SSDP half of a cast discovery: one M-SEARCH for media renderers, 3 seconds of answers
// (each checked: a private sender, "HTTP/1.1 200", exactly one LOCATION on the sender's own
// address), then the device description of every distinct location, fetched one after another
// over plain http (no proxy, no redirect, 2 s to connect, 4 s in all). The fetch is polled on
// the calling task, so dropping the coroutine ends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sharing/casting/dlna_description.h"
#include "sharing/casting/receiver_records.h"

namespace zorvex::sharing::casting {

inline constexpr std::size_t kMaxSsdpAnswer = 8192;
inline constexpr std::size_t kMaxSsdpAnswers = 512;
inline constexpr std::size_t kMaxSsdpLocations = 100;
inline constexpr std::chrono::seconds kSsdpWindow{3};

// The exact search datagram (129 bytes).
std::string_view ssdp_search_message();

// The location an answer announces, or nothing when the answer is refused.
std::optional<std::string> check_ssdp_answer(std::string_view datagram, const boost::asio::ip::address& sender);

// Told each description as it is read (measurements and tests; not required).
using DescriptionProgress = std::function<void(const DlnaDescription&)>;

// Errors: "dlna-discovery-bind", "dlna-discovery-send". Failed descriptions only drop their device.
boost::asio::awaitable<Result<std::vector<DlnaDescription>>> run_ssdp_discovery(DescriptionProgress progress = {});

// The description's text, not yet read as XML. Errors: "dlna-client", "dlna-description",
// "dlna-http-action-failed", "dlna-response", "dlna-response-limit", "dlna-xml-utf8".
boost::asio::awaitable<Result<std::string>> fetch_dlna_text(std::string location);

// fetch_dlna_text, then parse_dlna_description with its codes.
boost::asio::awaitable<Result<DlnaDescription>> fetch_dlna_description(std::string location);

}  // namespace zorvex::sharing::casting
