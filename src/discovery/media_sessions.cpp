#include "discovery/media_sessions.h"

#include "discovery/http_client.h"
#include "discovery/media_fetch.h"

namespace zorvex::discovery {

Result<void> register_media_session(MediaSessionRegistry& registry, std::string_view id) {
  if (registry.closed) return fail("application-closing");
  if (id.empty() || id.size() > kMaxMediaSessionIdBytes) return fail("invalid-media-session");
  if (registry.sessions.contains(std::string(id))) return fail("duplicate-media-session");
  if (registry.sessions.size() >= kMaxMediaSessions) return fail("media-session-limit");
  registry.sessions.emplace(std::string(id), MediaSession{});
  return {};
}

void remove_media_session(MediaSessionRegistry& registry, std::string_view id) {
  registry.sessions.erase(std::string(id));
}

void close_media_sessions(MediaSessionRegistry& registry) {
  registry.closed = true;
  registry.sessions.clear();
}

Result<std::shared_ptr<HttpClient>> media_session_client(MediaSessionRegistry& registry,
                                                                    std::string_view id, bool allow_http) {
  const auto found = registry.sessions.find(std::string(id));
  if (found == registry.sessions.end()) return fail("media-session-closed");
  auto& slot = found->second.clients[allow_http ? 1 : 0];
  if (!slot) {
    // The session's client serves segment after segment: its requests reuse their connections.
    auto settings = media_client_settings(allow_http);
    settings.keep_connections = true;
    slot = std::make_shared<HttpClient>(std::move(settings));
  }
  return slot;
}

}  // namespace zorvex::discovery
