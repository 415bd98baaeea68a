#include "sharing/lan/lan_manager.h"

namespace zorvex::sharing::lan {

boost::asio::awaitable<std::optional<std::string>> stop_lan_server(std::shared_ptr<LanManager> manager) {
  std::optional<LanServer> server;
  if (auto slot = manager->server.lock()) server = std::exchange(**slot, std::nullopt);
  if (!server) co_return std::nullopt;
  server->stop.request_stop();
  const bool ended = co_await server->task->wait_idle_for(kLanStopLimit);
  if (!ended) co_return "lan-stop-deadline";
  if (server->failed->load()) co_return "lan-stop-task-failed";
  co_return std::nullopt;
}

}  // namespace zorvex::sharing::lan
