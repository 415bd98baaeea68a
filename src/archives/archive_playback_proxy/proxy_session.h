// The shared record of one archive playback proxy session: what the owner, the proxy's tasks and
// the callbacks all read, behind one short mutex. Also the session lease test (may it still
// serve?), the lease watch built on it, and the session's worker list: the tasks the proxy spawns
// for authority checks and file reads, at most 16 at a time, reaped as they finish and joined
// when the proxy ends.
//
// The mutex is never held across a wait. A holder that throws leaves the session poisoned: from
// then on every lock reads "archive-proxy-refused" and the lease test fails.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "archives/archive_playback_proxy/media_route.h"
#include "common/error.h"
#include "discovery/url.h"
#include "shell/task_end.h"

namespace zorvex::archives {

using ArchiveProxyClock = std::chrono::steady_clock;

inline constexpr std::size_t kArchiveProxyWorkerLimit = 16;
inline constexpr std::chrono::seconds kArchiveProxyLeaseSeconds{59};      // longest gap since touched
inline constexpr std::chrono::seconds kArchiveProxyLifeSeconds{86400};    // age at which serving ends
inline constexpr std::chrono::milliseconds kArchiveProxyLeaseWatchStep{50};

// Each call starts one authority check of the owner.
using ArchiveAuthorityCheck = std::function<boost::asio::awaitable<Result<void>>()>;
// True while the session is still the owner's current one. Called with the session mutex held:
// it must not take the session mutex itself.
using ArchiveLivenessCheck = std::function<bool()>;

// A downloaded file's open handle (defined with the local file checks).
struct VerifiedDownloadFile;

struct ArchiveProxySessionState {
  std::vector<std::string> allowed_hosts;
  std::string expected_path_suffix;  // the route's expected path
  std::string expected_path;         // "/archive/SESSION/FILE.ext", what a request target must be
  std::string host_value;            // "127.0.0.1:PORT", written once by listening
  std::vector<std::shared_ptr<shell::TaskEnd>> workers;
  std::optional<discovery::Url> upstream;
  std::optional<ProviderMediaTarget> provider_target;
  ProviderId provider = ProviderId::loc;
  ArchiveProxyClock::time_point created{};
  ArchiveProxyClock::time_point touched{};
  std::string_view media_type = "video/mp4";
  ArchiveAuthorityCheck authority;
  ArchiveLivenessCheck liveness;
  std::shared_ptr<const VerifiedDownloadFile> local_file;
  std::uint64_t expected_size = 0;
  std::uint64_t generation = 0;
  std::uint64_t request_counter = 0;  // saturating
  bool revoked = false;
};

class ArchiveProxySession {
 public:
  explicit ArchiveProxySession(ArchiveProxySessionState initial) : state_(std::move(initial)) {}

  // Runs `body` on the locked state and returns what it returns (a Result, or a plain value
  // that is wrapped). Poisoned, or `body` throws (which poisons it): "archive-proxy-refused".
  template <class Body>
  auto locked(Body&& body) {
    using Value = std::invoke_result_t<Body&, ArchiveProxySessionState&>;
    using Out = std::conditional_t<is_result<Value>::value, Value, Result<Value>>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return Out(fail("archive-proxy-refused", "session poisoned"));
    try {
      if constexpr (std::is_void_v<Value>) {
        body(state_);
        return Out();
      } else {
        return Out(body(state_));
      }
    } catch (...) {
      poisoned_ = true;
      return Out(fail("archive-proxy-refused", "session holder failed"));
    }
  }

 private:
  template <class T>
  struct is_result : std::false_type {};
  template <class T>
  struct is_result<Result<T>> : std::true_type {};

  std::mutex mutex_;
  bool poisoned_ = false;            // guarded by mutex_
  ArchiveProxySessionState state_;   // guarded by mutex_
};

// The lease test, on the locked state: not revoked, the owner still current, touched at most 59
// whole seconds ago and created less than 86,400 whole seconds ago.
bool archive_proxy_session_alive(const ArchiveProxySessionState& state,
                                 ArchiveProxyClock::time_point now = ArchiveProxyClock::now());
// The lease test through the lock; a poisoned session counts as lease lost.
bool archive_proxy_session_alive(ArchiveProxySession& session);

// Completes once the lease test fails: tested at once, then every 50 ms.
boost::asio::awaitable<void> watch_archive_proxy_lease(std::shared_ptr<ArchiveProxySession> session);

enum class WorkerRefusal : std::uint8_t { lease_lost, full };

// Whether one more worker may be spawned, on the locked state (the caller picks the code).
std::optional<WorkerRefusal> archive_proxy_worker_refusal(const ArchiveProxySessionState& state,
                                                          ArchiveProxyClock::time_point now = ArchiveProxyClock::now());

// Spawns `task` on `executor` and lists its handle, on the locked state; the caller has checked
// `archive_proxy_worker_refusal`. The handle ends abnormally when the task throws.
void spawn_archive_proxy_worker(ArchiveProxySessionState& state, const boost::asio::any_io_executor& executor,
                                boost::asio::awaitable<void> task);

// Moves the finished workers out and waits for them; one that ended abnormally revokes the
// session. Errors: "archive-proxy-work-join-failed", "archive-proxy-refused".
boost::asio::awaitable<Result<void>> join_archive_proxy_work(std::shared_ptr<ArchiveProxySession> session);

// Waits for every worker. Errors: "archive-proxy-work-join-failed" (an abnormal end, or the
// session revoked), "archive-proxy-refused".
boost::asio::awaitable<Result<void>> join_all_archive_proxy_work(std::shared_ptr<ArchiveProxySession> session);

// A one-shot answer from a worker to the task that spawned it. The receiver may be gone: the
// answer is then dropped. `abandon` marks a sender that ended without answering.
template <class T>
struct ArchiveWorkerAnswer {
  shell::JobResultSlot<std::optional<T>> slot;  // absent inside: the sender gave up
  void send(T value) { slot.finish(std::optional<T>(std::move(value))); }
  void abandon() { slot.finish(std::nullopt); }
};

// The body of an authority worker: runs one check and sends its result. An exception escaping the
// check drops the answer (the receiver reads "lost") and ends the worker abnormally.
boost::asio::awaitable<void> run_archive_authority_worker(ArchiveAuthorityCheck check,
                                                          std::shared_ptr<ArchiveWorkerAnswer<Result<void>>> answer);

}  // namespace zorvex::archives
