/*
 * Fetches JSON from a named host while a caller's check can end the work at several points.
 * build_pinned_client resolves the host, refuses it unless all its addresses are public, and makes
 * a client from those addresses. CallWatch repeats the check on its own thread and requests a stop
 * when it fails, and read_policed_json_body reads the reply within its limits. Failures of the
 * check are passed on unchanged; other failures become codes from the caller's PolicedCodes.
 */
#include "archives/archive_provider_net/policed_fetch.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <future>

#include "common/record.h"

namespace zorvex::archives {

namespace bj = boost::json;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kResolvedAddressLimit = 128;

Error code_error(std::string_view code) { return Error{std::string(code)}; }

// Wipes a buffer that held a reply before it is released.
struct WipedBuffer {
  std::string bytes;
  // Runs on each way out of the reader, errors included. OPENSSL_cleanse is used because a plain
  // memset before release may be optimised away.
  ~WipedBuffer() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// The first check runs at once, then one per interval until it fails or the watch is destroyed.
// The check also runs on threads that call failure(), so it must allow concurrent calls.
CallWatch::CallWatch(CallCheck check, milliseconds interval) : check_(std::move(check)) {
  thread_ = std::jthread([this, interval](std::stop_token own) {
    while (!own.stop_requested()) {
      if (auto checked = check_(); !checked) {
        {
          // The error is stored before the stop is requested, so code woken by the stop finds the
          // reason. The lock ends first because stop callbacks run inside request_stop, and one
          // that called failure() would otherwise deadlock.
          std::lock_guard lock(mutex_);
          failure_ = checked.error();
        }
        source_.request_stop();
        return;
      }
      std::mutex sleep_mutex;
      std::unique_lock sleep_lock(sleep_mutex);
      // The condition never holds, so this sleeps for the interval, but a stop request from the
      // destructor wakes it immediately.
      std::condition_variable_any().wait_for(sleep_lock, own, interval, [] { return false; });
    }
  });
}

CallWatch::~CallWatch() {
  // Joining here, before any member is destroyed, keeps the check and the mutex alive for as long
  // as the thread uses them.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::optional<Error> CallWatch::failure() const {
  {
    std::lock_guard lock(mutex_);
    if (failure_) return failure_;
  }
  // Nothing is stored yet, but the check may have begun to fail since the last round, so it is
  // asked again.
  if (auto checked = check_(); !checked) return checked.error();
  return std::nullopt;
}

Result<std::vector<discovery::IpAddress>> resolve_public_host(const std::string& host, const discovery::HostLookup& lookup,
                                                              const PolicedCodes& codes) {
  auto addresses = lookup ? lookup(host) : discovery::system_host_lookup(host);
  if (!addresses || addresses->empty()) return std::unexpected(code_error(codes.dns_unavailable));
  if (addresses->size() > kResolvedAddressLimit) return std::unexpected(code_error(codes.destination_refused));
  for (const auto& address : *addresses) {
    // One address that is not public refuses the host, even among several public ones, since a
    // connection might use any of them.
    if (!discovery::is_public_address(address)) return std::unexpected(code_error(codes.destination_refused));
  }
  return addresses;
}

Result<std::shared_ptr<const discovery::HttpClient>> build_pinned_client(std::string_view host,
                                                                        const ProviderNetworkAccess& network,
                                                                        const CallCheck& check, milliseconds interval,
                                                                        const PolicedCodes& codes,
                                                                        bool hand_back_redirects) {
  if (auto checked = check(); !checked) return std::unexpected(checked.error());
  std::string lowered(host);
  for (auto& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto job = std::async(std::launch::async, [lowered, lookup = network.lookup, codes] {
    try {
      return resolve_public_host(lowered, lookup, codes);
    } catch (...) {
      return Result<std::vector<discovery::IpAddress>>(std::unexpected(code_error(codes.dns_unavailable)));
    }
  });
  while (job.wait_for(interval) != std::future_status::ready) {
    if (auto checked = check(); !checked) {
      job.wait();  // the resolution is not abandoned half-way; its answer is dropped
      return std::unexpected(checked.error());
    }
  }
  auto addresses = job.get();
  if (!addresses) return std::unexpected(addresses.error());
  // A resolution that ends within the first interval never enters the loop, so the check is
  // repeated here.
  if (auto checked = check(); !checked) return std::unexpected(checked.error());
  discovery::HttpClientSettings settings;
  settings.refuse_redirects = true;
  settings.return_redirects = hand_back_redirects;
  settings.connect_timeout = milliseconds(5000);
  settings.read_timeout = milliseconds(5000);
  settings.total_timeout = std::chrono::hours(24);  // the caller's deadline bounds the whole request
  try {
    return std::make_shared<const discovery::HttpClient>(
        settings, discovery::NetworkAccess{std::make_shared<discovery::PinnedResolver>(std::move(*addresses)),
                                           network.route, network.trusted_certificates_pem});
  } catch (...) {
    return std::unexpected(code_error(codes.client_unavailable));
  }
}

Error policed_request_failure(const discovery::HttpError& error, const CallWatch& watch, const PolicedCodes& codes) {
  // A stopped request also surfaces as an HTTP error, so the watch is asked first; otherwise a
  // cancelled call would be reported as a network failure.
  if (auto stopped = watch.failure()) return *stopped;
  if (error.error.redirect_refused) return code_error(codes.response_refused);
  return code_error(codes.network_unavailable);
}

Result<bj::value> read_policed_json_body(discovery::HttpResponse& response, const CallWatch& watch,
                                         const CallCheck& check, std::uint64_t document_limit,
                                         const BudgetCharge& charge, const PolicedCodes& codes) {
  WipedBuffer body;
  while (true) {
    auto chunk = response.read_chunk();
    if (!chunk) return std::unexpected(policed_request_failure(chunk.error(), watch, codes));
    if (!*chunk) break;
    if (auto checked = check(); !checked) return std::unexpected(checked.error());
    const std::uint64_t size = (*chunk)->size();
    // A document of exactly the limit passes. With a limit of 100 and 60 bytes read, a chunk of 50
    // is refused before the shared budget is charged for it.
    if (body.bytes.size() + size > document_limit || !charge(size)) {
      return std::unexpected(code_error(codes.response_limit));
    }
    body.bytes += **chunk;
    OPENSSL_cleanse((*chunk)->data(), (*chunk)->size());
  }
  if (auto checked = check(); !checked) return std::unexpected(checked.error());
  // The project's text reader rather than Boost's parser, which reads a long decimal a few
  // units in the last place off: a version or a size keeps the number its text names.
  auto document = record::read_text<bj::value>(body.bytes);
  if (!document) return std::unexpected(code_error(codes.metadata_invalid));
  return std::move(*document);
}

}  // namespace zorvex::archives
