/*
 * Decides whether a playback session may still serve, and keeps account of the worker coroutines
 * spawned for it. Spawning lists a handle in the session state, and the coroutine's completion
 * callback ends that handle. Both joins take handles out under the session lock and await them
 * only after releasing it. The reaping join turns an abnormal end into a revocation, which the
 * lease test reads, so the lease watch and later spawn checks see it too.
 */
#include "archives/archive_playback_proxy/proxy_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace zorvex::archives {
namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::seconds;

using WorkerHandles = std::vector<std::shared_ptr<shell::TaskEnd>>;

// Waits for every handle; true when one of them ended abnormally.
asio::awaitable<bool> wait_for_workers(WorkerHandles handles) {
  bool abnormal = false;
  // An abnormal end does not cut the loop short, so no task in the list is still running when this
  // returns.
  for (auto& handle : handles) {
    co_await handle->wait();
    abnormal = abnormal || handle->abnormal();
  }
  co_return abnormal;
}

}  // namespace

bool archive_proxy_session_alive(const ArchiveProxySessionState& state, ArchiveProxyClock::time_point now) {
  // An unset liveness check counts as a lost lease; calling the empty function would throw and
  // poison the session.
  if (state.revoked || !state.liveness || !state.liveness()) return false;
  // The casts drop fractions: 59.999 s since the last touch counts as 59 and passes, 60 s fails.
  // The age limit is strict, so 86,400 s already fails.
  return duration_cast<seconds>(now - state.touched) <= kArchiveProxyLeaseSeconds &&
         duration_cast<seconds>(now - state.created) < kArchiveProxyLifeSeconds;
}

bool archive_proxy_session_alive(ArchiveProxySession& session) {
  return session.locked([](const ArchiveProxySessionState& state) { return archive_proxy_session_alive(state); })
      .value_or(false);
}

asio::awaitable<void> watch_archive_proxy_lease(std::shared_ptr<ArchiveProxySession> session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (archive_proxy_session_alive(*session)) {
    timer.expires_after(kArchiveProxyLeaseWatchStep);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::optional<WorkerRefusal> archive_proxy_worker_refusal(const ArchiveProxySessionState& state,
                                                          ArchiveProxyClock::time_point now) {
  // The lease is tested first, so a dead session with a full list reports lease_lost.
  if (!archive_proxy_session_alive(state, now)) return WorkerRefusal::lease_lost;
  if (state.workers.size() >= kArchiveProxyWorkerLimit) return WorkerRefusal::full;
  return std::nullopt;
}

void spawn_archive_proxy_worker(ArchiveProxySessionState& state, const asio::any_io_executor& executor,
                                asio::awaitable<void> task) {
  auto end = std::make_shared<shell::TaskEnd>();
  state.workers.push_back(end);
  // The callback shares ownership of the handle, which may have left the list by the time the task
  // ends.
  asio::co_spawn(executor, std::move(task), [end](std::exception_ptr failure) { end->finish(failure != nullptr); });
}

asio::awaitable<Result<void>> join_archive_proxy_work(std::shared_ptr<ArchiveProxySession> session) {
  auto finished = session->locked([](ArchiveProxySessionState& state) {
    WorkerHandles done;
    // Running workers stay listed and keep counting towards the limit.
    std::erase_if(state.workers, [&done](const std::shared_ptr<shell::TaskEnd>& handle) {
      if (!handle->ended()) return false;
      done.push_back(handle);
      return true;
    });
    return done;
  });
  if (!finished) co_return std::unexpected(finished.error());
  if (!co_await wait_for_workers(std::move(*finished))) co_return Result<void>{};
  auto revoked = session->locked([](ArchiveProxySessionState& state) { state.revoked = true; });
  if (!revoked) co_return std::unexpected(revoked.error());
  co_return fail("archive-proxy-work-join-failed", "a worker ended abnormally");
}

asio::awaitable<Result<void>> join_all_archive_proxy_work(std::shared_ptr<ArchiveProxySession> session) {
  auto all = session->locked([](ArchiveProxySessionState& state) { return std::exchange(state.workers, {}); });
  if (!all) co_return std::unexpected(all.error());
  if (co_await wait_for_workers(std::move(*all))) co_return fail("archive-proxy-work-join-failed", "a worker ended abnormally");
  // Catches a revocation by an earlier reap, whose failed handle is no longer in the list.
  auto revoked = session->locked([](const ArchiveProxySessionState& state) { return state.revoked; });
  if (!revoked) co_return std::unexpected(revoked.error());
  if (*revoked) co_return fail("archive-proxy-work-join-failed", "session revoked");
  co_return Result<void>{};
}

asio::awaitable<void> run_archive_authority_worker(ArchiveAuthorityCheck check,
                                                   std::shared_ptr<ArchiveWorkerAnswer<Result<void>>> answer) {
  try {
    auto result = co_await check();
    answer->send(std::move(result));
  } catch (...) {
    // The receiver is released first; the rethrow then reaches the spawn callback, which marks the
    // handle abnormal.
    answer->abandon();
    throw;
  }
}

}  // namespace zorvex::archives
