// The LAN share manager: the one share server of this installation (none until `start_server`)
// and the stop that the close sequence awaits. Pairing, viewers and the relay join it with the
// server itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/poisonable.h"
#include "shell/operation_tracker.h"

namespace zorvex::sharing::lan {

inline constexpr std::chrono::milliseconds kLanStopLimit{2000};

// The running server: its stop signal and its task, which counts 1 on `task` while it runs and
// raises `failed` when it ends abnormally.
struct LanServer {
  std::stop_source stop;
  std::shared_ptr<shell::OperationTracker> task = std::make_shared<shell::OperationTracker>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

struct LanManager {
  Poisonable<std::optional<LanServer>> server{"lan-server-lock"};
};

// Stops the server, if one runs, and waits for its task at most 2000 ms. Errors (as codes):
// "lan-stop-deadline", "lan-stop-task-failed"; none when stopped or when nothing ran.
boost::asio::awaitable<std::optional<std::string>> stop_lan_server(std::shared_ptr<LanManager> manager);

}  // namespace zorvex::sharing::lan
