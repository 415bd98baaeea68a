/*
 * Sends GET and POST requests through curl and lets the caller pull the body in pieces. send()
 * checks the headers and then takes one hop at a time: start_hop() resolves the host, limits new
 * connections to the addresses found and runs the transfer up to the final response head.
 * Redirects are followed here and not by curl, so that each target passes the redirect rule and
 * gets its own addresses. Later reads advance the same transfer through drive(), while the curl
 * callbacks fill the shared Impl state. One total deadline spans the hops and the reads after
 * them.
 */
#include "common/ascii_case.h"
#include "discovery/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "discovery/address_policy.h"

namespace zorvex::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A response head larger than this is refused: no server we read needs more.
constexpr std::size_t kHeadBytesLimit = 256 * 1024;
// Longest single wait inside the transfer loop, so time-outs are checked regularly.
constexpr milliseconds kLongestPoll{250};

// curl's global set-up must come before other curl calls and must run once for the process, even
// when several threads create clients at the same time.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  // Setting bit 0x20 folds capital letters onto small ones: 'A' (0x41) becomes 0x61. The
  // neighbours stay outside the range, since '@' becomes 0x60 and '[' becomes 0x7b.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           kTokenPunctuation.find(c) != std::string_view::npos;
  });
}

// A header value may not end the header line early or smuggle another header.
bool is_safe_value(std::string_view value) {
  // The explicit length 3 is needed because the set contains a zero byte, at which a plain literal
  // would end.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Reads address and port out of a socket address, converting both from network byte order where a
// number is needed. A family other than IPv4 and IPv6 gives no target, which on_open_socket treats
// as a refusal.
std::optional<SocketTarget> target_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return SocketTarget{IpAddress::v4(ntohl(v4->sin_addr.s_addr)), ntohs(v4->sin_port)};
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    IpAddress ip;
    ip.family = IpAddress::Family::v6;
    std::memcpy(ip.bytes.data(), v6->sin6_addr.s6_addr, 16);
    return SocketTarget{ip, ntohs(v6->sin6_port)};
  }
  return std::nullopt;
}

// Overwrites address and port and leaves the other fields as curl filled them. The structure must
// already be of the target's family. The address bytes are stored in network order, so they are
// copied without conversion.
void write_target(const SocketTarget& target, sockaddr* address) {
  if (target.address.family == IpAddress::Family::v4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    std::memcpy(&v4->sin_addr.s_addr, target.address.bytes.data(), 4);
    v4->sin_port = htons(target.port);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    std::memcpy(v6->sin6_addr.s6_addr, target.address.bytes.data(), 16);
    v6->sin6_port = htons(target.port);
  }
}

HttpError timeout_error(bool while_connecting, std::string detail) {
  return HttpError{HttpClientError{
      .timed_out = true, .while_connecting = while_connecting, .detail = std::move(detail)}};
}

// For failures that have neither a time-out nor a curl code behind them; the detail text tells
// them apart.
HttpError network_error(std::string detail) {
  return HttpError{
      HttpClientError{.causes = {{ErrorCause::Kind::other, 0}}, .detail = std::move(detail)}};
}

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return true;
    default:
      return false;
  }
}

// Sorts a curl result into time-out, name lookup, TLS or other input/output failure. `connected`
// means ready for the request, TLS included, so a break during the handshake still counts as while
// connecting.
HttpError error_of_transfer(CURLcode code, bool connected, long os_errno) {
  HttpClientError error;
  error.detail = curl_easy_strerror(code);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    error.timed_out = true;
    error.while_connecting = !connected;
    return HttpError{error};
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    error.while_connecting = true;
    error.causes.push_back({ErrorCause::Kind::dns_failure, 0});
  } else if (is_tls_error(code)) {
    // Counted as connecting whatever `connected` says, because these codes concern setting up the
    // secure channel.
    error.while_connecting = true;
    error.causes.push_back({ErrorCause::Kind::tls, static_cast<int>(code)});
  } else {
    error.while_connecting = !connected || code == CURLE_COULDNT_CONNECT;
    error.causes.push_back({ErrorCause::Kind::io_error, static_cast<int>(os_errno)});
  }
  return HttpError{error};
}

}  // namespace

// The connection cache shared by the requests of one client; curl asks for one lock per kind
// of shared data.
struct ConnectionShare {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  ConnectionShare() {
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &ConnectionShare::lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &ConnectionShare::unlock);
    // curl hands this pointer back to lock and unlock, so the object must stay at its address as
    // long as the handle exists; that is why copying is deleted.
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~ConnectionShare() { curl_share_cleanup(handle); }
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionShare*>(self)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionShare*>(self)->locks.at(static_cast<std::size_t>(data)).unlock();
  }
};

// One hop of a request: a curl transfer with its pinned addresses, driven by the caller's
// thread only when it asks for the head or for body bytes.
struct HttpResponse::Impl {
  std::shared_ptr<ConnectionShare> share;  // outlives the easy handle: declared first
  Url url;
  std::vector<IpAddress> pinned;
  std::uint16_t port = 0;
  ConnectRoute route;
  std::stop_token stop;
  milliseconds read_timeout{};
  Clock::time_point total_deadline;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* resolve_entries = nullptr;
  curl_slist* request_headers = nullptr;

  std::uint16_t status = 0;
  std::vector<HttpHeader> head;
  std::size_t head_bytes = 0;
  bool head_complete = false;
  // Body bytes received but not yet handed to the caller.
  std::string pending;
  bool paused = false;
  // `done` says that curl has ended the transfer, `finished` that the caller has been told of the
  // end or of an error. Between the two, pending bytes can still be waiting to be read.
  bool done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool was_connected = false;
  std::function<void(double)> on_connected;  // cleared once it was called
  // Start of the current wait for data; renewed by header and body callbacks, and by drive() when
  // a new wait begins.
  Clock::time_point last_activity;
  std::optional<Clock::time_point> head_deadline;  // cleared once the head has arrived

  ~Impl() {
    // The easy handle leaves the multi handle before either is freed, as curl requires. The lists
    // go last because curl keeps pointers to them and does not copy them. The null checks matter
    // when start_hop gives up before creating the handles.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(resolve_entries);
    curl_slist_free_all(request_headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t bytes = size * count;
    // The count is not reset between responses, so interim heads use up the same limit. Returning
    // 0 makes curl abort the transfer, and transfer_error() then recognises the cause by this
    // count.
    impl.head_bytes += bytes;
    if (impl.head_bytes > kHeadBytesLimit) return 0;
    impl.last_activity = Clock::now();
    std::string_view line(data, bytes);
    while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // Every response (1xx ones included) starts its own head.
      impl.head.clear();
      impl.status = 0;
      // Reads the three characters after the first space. "HTTP/2 200" has its space at 6 and a
      // length of 10, which is just enough. With a shorter or unreadable line the status stays 0
      // and the head is not taken as complete.
      const auto space = line.find(' ');
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::from_chars(line.data() + space + 1, line.data() + space + 4, impl.status);
      }
    } else if (line.empty()) {
      // The blank line after an interim 1xx head does not end the wait; the final response follows
      // with its own status line.
      if (impl.status >= 200) impl.head_complete = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (value.starts_with(' ') || value.starts_with('\t')) value.remove_prefix(1);
      while (value.ends_with(' ') || value.ends_with('\t')) value.remove_suffix(1);
      impl.head.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return bytes;
  }

  // Takes a piece while it fits the chunk limit, else pauses the transfer (curl hands the same
  // piece again once the chunk was taken): a chunk is then handed out whole, never cut and
  // moved, and a chunk of several pieces grows its buffer once.
  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& impl = *static_cast<Impl*>(self);
    const size_t bytes = size * count;
    // An empty buffer takes a piece of any size, otherwise a piece above the limit could not be
    // accepted at all. read_chunk_until cuts such a piece up.
    if (!impl.pending.empty() && impl.pending.size() + bytes > kHttpChunkLimit) {
      impl.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!impl.pending.empty() && impl.pending.capacity() < impl.pending.size() + bytes) {
      impl.pending.reserve(kHttpChunkLimit);
    }
    impl.pending.append(data, bytes);
    impl.last_activity = Clock::now();
    return bytes;
  }

  // Only connections to the pinned addresses are opened.
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address) {
    const auto& impl = *static_cast<Impl*>(self);
    // Runs before curl opens a new connection. Both the address and the port must match what
    // start_hop pinned, so a lookup result from elsewhere is not used.
    const auto target = target_of(&address->addr);
    if (purpose != CURLSOCKTYPE_IPCXN || !target || target->port != impl.port ||
        std::find(impl.pinned.begin(), impl.pinned.end(), target->address) == impl.pinned.end()) {
      return CURL_SOCKET_BAD;
    }
    if (impl.route) {
      const auto routed = impl.route(*target);
      // The socket below is created with the family curl chose, and the address is rewritten in
      // place, so a route may change the address but not its family.
      if (routed.address.family != target->address.family) return CURL_SOCKET_BAD;
      write_target(routed, &address->addr);
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // For https an established TCP connection is not enough: the TLS handshake must have finished
  // too, which curl shows by a time above 0.
  bool connected() const {
    curl_off_t connect_time = 0, tls_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    if (connect_time <= 0) return false;
    if (url.scheme != "https") return true;
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &tls_time);
    return tls_time > 0;
  }

  // Hands the set-up time to `on_connected` once the connection is ready: curl's own clock from
  // the end of the (pinned) name lookup to the connection, TLS included for https.
  void report_connection() {
    if (!on_connected || !connected()) return;
    curl_off_t lookup = 0, ready = 0;
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(easy, url.scheme == "https" ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &ready);
    // Cleared before the call, so drive() can come here in each round and still report once per
    // hop. The times are in microseconds: a lookup at 1500 and readiness at 26500 give 25.0
    // milliseconds.
    const auto report = std::exchange(on_connected, nullptr);
    report(static_cast<double>(std::max<curl_off_t>(0, ready - lookup)) / 1000.0);
  }

  HttpError transfer_error() const {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    // Checked first because curl itself would just report a failed write for a header callback
    // that returned 0.
    if (head_bytes > kHeadBytesLimit) return network_error("response head too large");
    // connected() is asked again because a transfer can connect and fail within one round, before
    // drive() has set was_connected.
    return error_of_transfer(result, was_connected || connected(), os_errno);
  }

  void collect_messages() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      // The result is copied at once, since curl's message does not stay valid once the handle is
      // removed.
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        done = true;
        result = message->data.result;
      }
    }
  }

  // Runs the transfer until `satisfied` holds, it ends, or `give_up` passes; an error for a
  // time-out or a stop.
  template <class Condition>
  std::optional<HttpError> drive(Condition satisfied,
                                 std::optional<Clock::time_point> give_up = std::nullopt) {
    // A stop request can come from another thread while this one sleeps in the poll.
    // curl_multi_wakeup may be called from any thread, and the callback is unregistered before
    // drive() returns.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi); });
    // Each wait for data starts when the caller asks for data, not when it last got some.
    if (was_connected) last_activity = Clock::now();
    for (;;) {
      if (stop.stop_requested()) return HttpError{HttpClientError{.detail = "canceled"}, true};
      int running = 0;
      curl_multi_perform(multi, &running);
      collect_messages();
      report_connection();
      // Tested before the deadlines, so data that arrived in this round is used even if time has
      // just run out.
      if (satisfied() || done) return std::nullopt;
      const auto now = Clock::now();
      // Passing `give_up` is not an error: the transfer stays alive, and the caller has to look at
      // the state to see whether anything arrived.
      if (give_up && now >= *give_up) return std::nullopt;
      if (!was_connected && connected()) {
        was_connected = true;
        last_activity = now;
      }
      if (now >= total_deadline) return timeout_error(!was_connected, "total time-out");
      if (head_deadline && now >= *head_deadline) {
        return HttpError{HttpClientError{.detail = "head deadline"}, false, true};
      }
      auto wait = std::chrono::duration_cast<milliseconds>(
          std::min({total_deadline, head_deadline.value_or(total_deadline),
                    give_up.value_or(total_deadline)}) -
          now);
      // The read time-out starts with the connection; until then curl's own connect time-out
      // applies.
      if (was_connected) {
        const auto read_left =
            std::chrono::duration_cast<milliseconds>(last_activity + read_timeout - now);
        if (read_left <= milliseconds::zero()) return timeout_error(false, "read time-out");
        wait = std::min(wait, read_left);
      }
      // The lower bound prevents a busy loop: 0.4 milliseconds left is cut to 0 above and would
      // make the poll return at once. The upper bound makes the loop look at the deadlines at
      // least about four times a second.
      wait = std::clamp(wait, milliseconds(1), kLongestPoll);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

// These members are defined here because Impl must be a complete type for them. A moved-from
// response has no Impl, so the accessors must not be called on it.
HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

std::uint16_t HttpResponse::status() const { return impl_->status; }
const Url& HttpResponse::url() const { return impl_->url; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return impl_->head; }

// Gives the first header of that name in any letter case. The view points into this response and
// must not outlive it.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& header : impl_->head) {
    if (equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// The length the server declared, not the number of bytes received. A sign, trailing text as in
// "12, 12" or a number beyond 64 bits gives no value instead of a partial one.
std::optional<std::uint64_t> HttpResponse::content_length() const {
  const auto text = header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return length;
}

std::expected<std::optional<std::string>, HttpError> HttpResponse::read_chunk() {
  return read_chunk_until(std::nullopt);
}

// Three outcomes besides an error: a non-empty string is body data, an empty string means
// `give_up` passed with nothing received, and no string means the end of the body. Bytes already
// pending are returned without touching the network. After an error, further calls report the end.
std::expected<std::optional<std::string>, HttpError> HttpResponse::read_chunk_until(
    std::optional<std::chrono::steady_clock::time_point> give_up) {
  auto& impl = *impl_;
  if (impl.finished) return std::optional<std::string>{};
  if (impl.pending.empty() && !impl.done) {
    if (auto error = impl.drive([&] { return !impl.pending.empty(); }, give_up)) {
      impl.finished = true;
      return std::unexpected(*error);
    }
    if (impl.pending.empty() && !impl.done) return std::optional<std::string>(std::string());
  }
  if (!impl.pending.empty()) {
    // A buffer within the limit is handed over whole by the swap; only a single piece larger than
    // the limit has to be cut.
    std::string chunk;
    if (impl.pending.size() <= kHttpChunkLimit) {
      chunk.swap(impl.pending);
    } else {
      chunk = impl.pending.substr(0, kHttpChunkLimit);
      impl.pending.erase(0, kHttpChunkLimit);
    }
    if (impl.paused) {
      // Reset before resuming, because curl may call on_body from inside curl_easy_pause. If that
      // call pauses again, its flag must survive.
      impl.paused = false;
      curl_easy_pause(impl.easy, CURLPAUSE_CONT);
    }
    return std::optional<std::string>(std::move(chunk));
  }
  // Reached once the pending bytes are used up, so data received before a failure is delivered
  // first and the error follows.
  impl.finished = true;
  if (impl.result != CURLE_OK) return std::unexpected(impl.transfer_error());
  return std::optional<std::string>{};
}

HttpClient::HttpClient(HttpClientSettings settings, NetworkAccess network)
    : settings_(std::move(settings)), network_(std::move(network)) {
  if (!network_.resolver) network_.resolver = std::make_shared<CachingResolver>();
  if (settings_.keep_connections) {
    ensure_curl_initialised();
    // Shared ownership lets a response outlive the client that made it, as its Impl holds the
    // share too. Without a share, the connections of a hop end with its handles.
    share_ = std::make_shared<ConnectionShare>();
  }
}

namespace {

// Builds curl's form for preset lookups, HOST:PORT:ADDRESS,ADDRESS, with IPv6 addresses in
// brackets because they contain colons themselves.
std::string resolve_entry(const Url& url, std::uint16_t port,
                          const std::vector<IpAddress>& addresses) {
  std::string entry = url.host->text + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const auto text = to_string(addresses[i]);
    entry += addresses[i].family == IpAddress::Family::v6 ? "[" + text + "]" : text;
  }
  return entry;
}

// A fragment is not part of an HTTP request, so it is removed from a copy and the caller's address
// keeps it.
std::string request_target(const Url& url) {
  Url without_fragment = url;
  without_fragment.fragment.reset();
  return without_fragment.href();
}

// What stays the same across the hops of one request, both deadlines included, so a redirect gains
// no extra time. Most members are references and must not outlive the send() call that builds the
// plan.
struct HopPlan {
  const HttpClientSettings& settings;
  const NetworkAccess& network;
  const std::shared_ptr<ConnectionShare>& share;
  const std::vector<HttpHeader>& headers;
  std::stop_token stop;
  Clock::time_point total_deadline;
  std::optional<Clock::time_point> head_deadline;
  const std::string* post_body = nullptr;  // a POST of these bytes instead of a GET
};

// Resolves and pins the hop's host, configures the transfer and runs it up to its final head.
std::expected<std::unique_ptr<HttpResponse::Impl>, HttpError> start_hop(const Url& url,
                                                                        const HopPlan& plan) {
  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->url = url;
  impl->route = plan.network.route;
  impl->share = plan.share;
  impl->stop = plan.stop;
  impl->read_timeout = plan.settings.read_timeout;
  impl->total_deadline = plan.total_deadline;
  impl->head_deadline = plan.head_deadline;
  impl->on_connected = plan.settings.on_connected;
  // Taken before the name lookup, so that resolving uses up part of the connect time-out.
  const auto hop_start = Clock::now();
  const auto port = url.effective_port();
  if (!port || !url.host) return std::unexpected(network_error("address without host or port"));
  impl->port = *port;
  std::string_view host = url.host->text;
  // The host text of an IPv6 address includes its brackets: "[::1]" becomes "::1".
  if (url.host->kind == HostKind::ipv6) host = host.substr(1, host.size() - 2);
  const bool literal = url.host->kind == HostKind::ipv4 || url.host->kind == HostKind::ipv6;
  if (literal) {
    impl->pinned.push_back(*parse_ip_literal(host));
  } else {
    auto addresses = plan.network.resolver->resolve(host);
    if (!addresses) {
      return std::unexpected(
          HttpError{HttpClientError{.while_connecting = true,
                                    .causes = {{ErrorCause::Kind::dns_failure, 0}},
                                    .detail = addresses.error().context}});
    }
    impl->pinned = std::move(*addresses);
    impl->resolve_entries =
        curl_slist_append(nullptr, resolve_entry(url, *port, impl->pinned).c_str());
  }
  const auto now = Clock::now();
  const auto connect_left =
      std::chrono::duration_cast<milliseconds>(hop_start + plan.settings.connect_timeout - now);
  const auto total_left = std::chrono::duration_cast<milliseconds>(plan.total_deadline - now);
  // The lookup may have used up the time. Leaving here also keeps 0 from reaching curl below,
  // where a connect time-out of 0 means its default. With 10 seconds for connecting, 3 spent on
  // the lookup and 5 left in total, curl gets 5.
  if (connect_left <= milliseconds::zero() || total_left <= milliseconds::zero()) {
    return std::unexpected(timeout_error(true, "time-out during name resolution"));
  }
  if (plan.head_deadline && now >= *plan.head_deadline) {
    return std::unexpected(HttpError{HttpClientError{.detail = "head deadline"}, false, true});
  }
  for (const auto& header : plan.headers) {
    impl->request_headers =
        curl_slist_append(impl->request_headers, (header.name + ": " + header.value).c_str());
  }

  impl->multi = curl_multi_init();
  impl->easy = curl_easy_init();
  if (!impl->multi || !impl->easy) return std::unexpected(network_error("curl handles"));
  CURL* easy = impl->easy;
  const std::string target = request_target(url);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (plan.post_body != nullptr) {
    // The size must be set before the copy is made: curl then copies that many bytes, whereas
    // without it the body would end at its first zero byte.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan.post_body->size()));
    curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, plan.post_body->c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // A redirect followed by curl would bypass the rule in send() and go to a host that was not
  // pinned.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // The empty string also switches off proxies named in the environment. A connection to a proxy
  // would go to an address that is not pinned, and on_open_socket would refuse it.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (!plan.settings.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, plan.settings.user_agent.c_str());
  if (plan.settings.idle_connection_age) {
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(plan.settings.idle_connection_age->count()));
  }
  if (plan.settings.idle_connections) curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, *plan.settings.idle_connections);
  // The body is passed on as the server encoded it, so a compressed response stays compressed.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(connect_left, total_left).count()));
  // The total time-out is kept by the transfer loop against one deadline for all hops, so
  // deadlines of callers that started earlier always come first.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, impl->resolve_entries);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->request_headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header);
  // curl keeps this raw pointer for the whole transfer. It stays valid when the response is moved,
  // because that moves the owning pointer and not the Impl itself.
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get());
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HttpResponse::Impl::on_open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, impl.get());
  if (impl->share) curl_easy_setopt(easy, CURLOPT_SHARE, impl->share->handle);
  if (!plan.network.trusted_certificates_pem.empty()) {
    curl_blob trusted{const_cast<char*>(plan.network.trusted_certificates_pem.data()),
                      plan.network.trusted_certificates_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &trusted);
  }
  curl_multi_add_handle(impl->multi, easy);

  impl->last_activity = Clock::now();
  auto* raw = impl.get();
  // Body bytes may arrive in the same round as the head; they wait in `pending` for the first
  // read.
  if (auto error = raw->drive([raw] { return raw->head_complete; })) return std::unexpected(*error);
  // The head deadline has done its work; left in place, it would cut off the reading of the body.
  raw->head_deadline.reset();
  if (!raw->head_complete) {
    // Looked at only when no head arrived. If the head is complete but the transfer has already
    // failed, the hop still succeeds and the error appears on reading.
    if (raw->result != CURLE_OK) return std::unexpected(raw->transfer_error());
    return std::unexpected(network_error("transfer ended without a response head"));
  }
  return impl;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::get(
    const Url& url, const std::vector<HttpHeader>& headers, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> head_deadline) const {
  return send(url, headers, nullptr, std::move(stop), head_deadline);
}

std::expected<HttpResponse, HttpError> HttpClient::post(const Url& url, const std::vector<HttpHeader>& headers,
                                                        const std::string& body, std::stop_token stop) const {
  return send(url, headers, &body, std::move(stop), std::nullopt);
}

std::expected<HttpResponse, HttpError> HttpClient::send(
    const Url& url, const std::vector<HttpHeader>& headers, const std::string* post_body, std::stop_token stop,
    std::optional<std::chrono::steady_clock::time_point> head_deadline) const {
  // Needed here as well, because a client that does not keep connections has not done it in its
  // constructor.
  ensure_curl_initialised();
  for (const auto& header : headers) {
    if (!is_token(header.name) || !is_safe_value(header.value)) {
      return std::unexpected(network_error("invalid request header " + header.name));
    }
  }
  const HopPlan plan{settings_,    network_, share_,
                     headers,      stop,     Clock::now() + settings_.total_timeout,
                     head_deadline, post_body};
  // Used when the settings have no redirect rule of their own; such a rule replaces this policy
  // and does not add to it.
  const RedirectPolicy policy{settings_.refuse_redirects, settings_.allow_http};
  // Holds the addresses requested so far, the first one included, and goes to the rule before the
  // new target is added.
  std::vector<Url> visited{url};
  Url current = url;
  for (;;) {
    auto hop = start_hop(current, plan);
    if (!hop) return std::unexpected(hop.error());
    HttpResponse response(std::move(*hop));
    const auto location = response.header("Location");
    // A redirect status without Location cannot be followed, so that response goes to the caller
    // like a normal one.
    if (settings_.return_redirects || !is_redirect(response.status()) || !location) return response;
    // Location may be relative and is resolved against the address of this hop, not the one first
    // asked for.
    auto target = parse_url(*location, current);
    if (!target) {
      return std::unexpected(
          HttpError{HttpClientError{.redirect_refused = true, .detail = "unreadable Location"}});
    }
    const auto decision = settings_.redirect_rule ? settings_.redirect_rule(*target, visited)
                                                  : redirect_policy(policy, *target, visited);
    if (!decision) {
      return std::unexpected(
          HttpError{HttpClientError{.redirect_refused = true, .detail = decision.error().code}});
    }
    visited.push_back(*target);
    current = std::move(*target);
  }
}

}  // namespace zorvex::discovery
