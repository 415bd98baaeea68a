/*
 * Sends one multicast search, collects the locations that answering devices announce, and then
 * downloads and parses the description behind each. run_ssdp_discovery drives the whole path: each
 * datagram passes check_ssdp_answer, accepted locations gather in a set, and only after the
 * receive window closes does fetch_dlna_description run for them in turn. Socket and libcurl are
 * both used without blocking, with short timer waits in between, so the executor's thread stays
 * free for other work. Failure to set up or send ends the discovery, while a bad answer or a
 * failed fetch costs only that device.
 */
#include "sharing/casting/ssdp_discovery.h"

#include <curl/curl.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <memory>
#include <set>

#include "common/ascii_case.h"
#include "discovery/text_scan.h"
#include "sharing/casting/mdns_discovery.h"
#include "sharing/casting/mdns_records.h"

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zorvex::sharing::casting {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n"
    "\r\n";
static_assert(kSearch.size() == 129);

constexpr std::chrono::milliseconds kFetchPoll{5};

}  // namespace

// Outside the anonymous namespace: the fetch's coroutine frame holds one.
namespace ssdp_detail {

// Compares parsed addresses rather than text, so two spellings of one IPv6 address match. Text
// that does not parse gives false.
bool same_address(std::string_view host, const ip::address& sender) {
  boost::system::error_code error;
  const auto address = ip::make_address(host, error);
  return !error && address == sender;
}

// State shared between fetch_dlna_text and its libcurl callback. The flags keep the reason for an
// abort, because libcurl reports the same write error for either one.
struct Transfer {
  std::string body;
  bool over_limit = false;
  bool not_success = false;
  CURL* easy = nullptr;
};

// Returning a count other than the bytes offered makes libcurl abort the transfer, so both
// refusals return 0 after setting their flag.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    transfer->not_success = true;  // the body of a failed answer is not read
    return 0;
  }
  const std::size_t bytes = size * count;
  // Tested before the append, so the body never grows past kMaxDlnaBody; a body of exactly that
  // size still passes.
  if (transfer->body.size() + bytes > kMaxDlnaBody) {
    transfer->over_limit = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

}  // namespace ssdp_detail

std::string_view ssdp_search_message() { return kSearch; }

std::optional<std::string> check_ssdp_answer(std::string_view datagram, const ip::address& sender) {
  if (datagram.size() > kMaxSsdpAnswer || !is_private_lan_address(sender) || !discovery::is_valid_utf8(datagram)) {
    return std::nullopt;
  }
  // Without any newline, end is npos: the whole datagram counts as the first line, the loop below
  // does not run, and the answer is refused for having no location.
  std::size_t end = datagram.find('\n');
  std::string_view first = datagram.substr(0, end);
  if (first.ends_with('\r')) first.remove_suffix(1);
  if (first.size() < 12 || !first.starts_with("HTTP/1.1 200")) return std::nullopt;
  std::optional<std::string_view> location;
  int locations = 0;
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = datagram.find('\n', start);
    const std::string_view line = datagram.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (colon == 8 && equals_ignoring_ascii_case(line.substr(0, 8), "location")) {
      ++locations;
      location = discovery::trim_white_space(line.substr(colon + 1));
    }
  }
  // Two location lines are refused even when they are equal. Passing this test also guarantees
  // that the optional dereferenced below holds a value.
  if (locations != 1) return std::nullopt;
  const auto url = boost::urls::parse_absolute_uri(*location);
  if (!url || url->scheme_id() != boost::urls::scheme::http || url->has_userinfo()) return std::nullopt;
  // An IP literal equal to the sender (same family): IPv6 literals come in brackets.
  if (url->host_type() == boost::urls::host_type::ipv4) {
    if (!ssdp_detail::same_address(url->host_address(), sender)) return std::nullopt;
  } else if (url->host_type() == boost::urls::host_type::ipv6) {
    if (!ssdp_detail::same_address(url->host_address(), sender)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return std::string(*location);
}

// The location is taken by value so that the coroutine frame owns the text across suspensions. The
// multi handle is declared after the easy handle and is therefore destroyed first, also when the
// coroutine is dropped in mid-transfer.
boost::asio::awaitable<Result<std::string>> fetch_dlna_text(std::string location) {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  const std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) co_return fail("dlna-client");
  ssdp_detail::Transfer transfer;
  transfer.easy = easy.get();
  CURL* handle = easy.get();
  // The chain stops at the first option that fails, and then no transfer starts. Redirects stay
  // off because only the announced location was matched against the sender; following one could
  // lead to a different host. NOSIGNAL keeps libcurl from using signals for its timeouts, which
  // matters in a process with several threads.
  const bool configured =
      curl_easy_setopt(handle, CURLOPT_URL, location.c_str()) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 2000L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 4000L) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &ssdp_detail::on_body) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_multi_add_handle(multi.get(), handle) == CURLM_OK;
  if (!configured) co_return fail("dlna-client");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  CURLcode outcome = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      // Any code but CURLE_OK would do: outcome is only compared with CURLE_OK after the loop.
      outcome = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    // The transfer's own result arrives only through this queue, so it is drained after each
    // perform and before the loop decides whether to end.
    while (const CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        outcome = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    timer.expires_after(kFetchPoll);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  curl_multi_remove_handle(multi.get(), handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The flags go first because an abort by the callback also leaves outcome as an error. A 404
  // with a body would otherwise be reported as "dlna-response" instead of
  // "dlna-http-action-failed".
  if (transfer.not_success) co_return fail("dlna-http-action-failed");
  if (transfer.over_limit) co_return fail("dlna-response-limit");
  // A status of 0 means that no HTTP response was received, as with a refused connection; any
  // other status means the transfer broke after the answer had begun.
  if (outcome != CURLE_OK) co_return fail(status == 0 ? "dlna-description" : "dlna-response");
  co_return read_dlna_response(static_cast<std::uint16_t>(status), std::move(transfer.body));
}

boost::asio::awaitable<Result<DlnaDescription>> fetch_dlna_description(std::string location) {
  // The location is copied into the fetch, not moved, because the parser needs it afterwards.
  auto text = co_await fetch_dlna_text(location);
  if (!text) co_return std::unexpected(text.error());
  co_return parse_dlna_description(*text, location);
}

boost::asio::awaitable<Result<std::vector<DlnaDescription>>> run_ssdp_discovery(DescriptionProgress progress) {
  const auto executor = co_await boost::asio::this_coro::executor;
  ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(ip::udp::v4(), error);
  // Port 0 lets the system choose a free port; devices send their answers back to it.
  if (!error) socket.bind({ip::address_v4::any(), 0}, error);
  if (!error) socket.non_blocking(true, error);
  if (error) co_return fail("dlna-discovery-bind");
  const ip::udp::endpoint group{ip::make_address_v4("239.255.255.250"), 1900};
  socket.send_to(boost::asio::buffer(kSearch.data(), kSearch.size()), group, 0, error);
  if (error) co_return fail("dlna-discovery-send");
  const auto deadline = Clock::now() + kSsdpWindow;
  std::array<char, kMaxSsdpAnswer + 1> buffer{};  // one byte more, so an oversized answer shows
  // A set, so a device that answers several times with the same location is fetched once.
  std::set<std::string> locations;
  std::size_t answers = 0;
  boost::asio::steady_timer timer(executor);
  bool receiving = true;
  while (receiving && answers < kMaxSsdpAnswers && Clock::now() < deadline) {
    ip::udp::endpoint sender;
    const std::size_t size = socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
    if (error == boost::asio::error::would_block) {
      const auto left = deadline - Clock::now();
      // The wait is cut to the time left so that it does not overrun the window: with 2 ms left it
      // sleeps 2 ms at most.
      timer.expires_after(std::min<Clock::duration>(kDiscoveryPollInterval, left));
      co_await timer.async_wait(boost::asio::use_awaitable);
      continue;
    }
    // An oversized datagram is one bad answer, not a broken socket. Where the platform truncates
    // without an error, the size becomes kMaxSsdpAnswer + 1 and check_ssdp_answer refuses it.
    if (error && error != boost::asio::error::message_size) {
      receiving = false;  // what was collected is kept
      continue;
    }
    // Refused and oversized answers count too, so a flood of useless datagrams also ends the loop
    // at kMaxSsdpAnswers.
    ++answers;
    if (error) continue;  // longer than the buffer
    auto location = check_ssdp_answer(std::string_view(buffer.data(), size), sender.address());
    if (location && locations.size() < kMaxSsdpLocations) locations.insert(std::move(*location));
  }
  socket.close(error);
  std::vector<DlnaDescription> descriptions;
  // Fetches run one at a time, so unresponsive devices add up: 100 locations at the 4 second limit
  // take about 400 seconds.
  for (const auto& location : locations) {
    auto description = co_await fetch_dlna_description(location);
    if (!description) continue;
    // The callback may be empty, and it must run before the description is moved into the result.
    if (progress) progress(*description);
    descriptions.push_back(std::move(*description));
  }
  co_return descriptions;
}

}  // namespace zorvex::sharing::casting

#pragma GCC diagnostic pop
