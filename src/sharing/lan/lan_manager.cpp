#include "sharing/lan/lan_manager.h"

#include <boost/asio/ip/address.hpp>

#include "sharing/lan/lan_state.h"
#include "shell/runtime_tasks.h"

namespace zorvex::sharing::lan {

boost::asio::awaitable<void> SlotLock::lock() {
  auto arm = [this](std::function<void()> wake) {
    std::unique_lock guard(mutex_);
    if (held_) return waiters_.push_back(std::move(wake));
    held_ = true;
    guard.unlock();
    wake();
  };
  co_await shell::suspend_until(arm);
}

void SlotLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());  // the lock passes straight to the next waiter
    waiters_.pop_front();
  }
  next();
}

bool lan_bind_address_allowed(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  return !error && lan_bind_address_allowed(address);
}

bool lan_bind_address_allowed(const boost::asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6() == boost::asio::ip::address_v6::loopback();
  const auto value = address.to_v4().to_uint();
  return (value >> 24) == 10 || (value >> 24) == 127 || (value >> 20) == ((172u << 4) | 1u) || (value >> 16) == ((192u << 8) | 168u);
}

boost::asio::awaitable<std::optional<std::string>> stop_server_run(std::shared_ptr<LanManager> manager) {
  co_await manager->slot.lock();
  struct Release {
    SlotLock& slot;
    ~Release() { slot.unlock(); }
  } release{manager->slot};

  std::shared_ptr<shell::OperationTracker> task;
  std::shared_ptr<std::atomic<bool>> failed;
  {
    auto slot = manager->server.lock();
    if (!slot) co_return slot.error().code;
    auto& server = **slot;
    if (!server) co_return std::nullopt;
    if (server->marked_failed) co_return "lan-stop-task-failed";
    if (server->state) {
      if (auto tables = server->state->tables.lock()) {
        auto& t = **tables;
        t.host.close();
        (void)server->state->registry.stop();
        t.sessions.clear();
        t.controllers.clear();
        t.upstream_tokens.clear();
        t.pending_controller.reset();
        t.pending_commands.clear();  // their waiting requests end unconfirmed
        server->state->control_queue.close();
      }
    }
    server->stop.request_stop();
    task = server->task;
    failed = server->failed;
  }
  const bool ended = co_await task->wait_idle_for(kLanStopLimit);
  auto slot = manager->server.lock();
  if (!slot) co_return slot.error().code;
  auto& server = **slot;
  if (!ended) co_return "lan-stop-deadline";
  if (failed->load()) {
    if (server) server->marked_failed = true;
    co_return "lan-stop-task-failed";
  }
  server.reset();
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> stop_lan_server(std::shared_ptr<LanManager> manager) {
  manager->closing.exchange(true);
  co_return co_await stop_server_run(std::move(manager));
}

}  // namespace zorvex::sharing::lan
