#include "discovery/media_sessions.h"

#include "discovery/http_client.h"
#include "discovery/media_fetch.h"
#include "discovery/media_stream.h"

namespace zorvex::discovery {

Result<void> register_media_session(MediaSessionRegistry& registry, std::string_view id) {
  if (registry.closed) return fail("application-closing");
  if (id.empty() || id.size() > kMaxMediaSessionIdBytes) return fail("invalid-media-session");
  if (registry.sessions.contains(std::string(id))) return fail("duplicate-media-session");
  if (registry.sessions.size() >= kMaxMediaSessions) return fail("media-session-limit");
  registry.sessions.emplace(std::string(id), MediaSession{});
  return {};
}

namespace {

void close_streams(MediaSession& session) {
  for (auto& [id, stream] : session.streams) stream->close();
  session.streams.clear();
}

MediaSession* find_session(MediaSessionRegistry& registry, std::string_view id) {
  const auto found = registry.sessions.find(std::string(id));
  return found == registry.sessions.end() ? nullptr : &found->second;
}

}  // namespace

void remove_media_session(MediaSessionRegistry& registry, std::string_view id) {
  const auto found = registry.sessions.find(std::string(id));
  if (found == registry.sessions.end()) return;
  close_streams(found->second);
  registry.sessions.erase(found);
}

void close_media_sessions(MediaSessionRegistry& registry) {
  registry.closed = true;
  for (auto& [id, session] : registry.sessions) close_streams(session);
  registry.sessions.clear();
}

Result<std::shared_ptr<MediaStream>> add_media_stream(MediaSessionRegistry& registry, std::string_view session_id,
                                                      std::string_view stream_id) {
  auto* session = find_session(registry, session_id);
  if (!session) return fail("media-session-closed");
  if (stream_id.empty() || stream_id.size() > kMaxMediaSessionIdBytes) return fail("invalid-media-stream");
  if (session->streams.contains(std::string(stream_id))) return fail("duplicate-media-stream");
  if (session->streams.size() >= kMaxMediaStreamsPerSession) return fail("media-stream-limit");
  auto stream = std::make_shared<MediaStream>();
  session->streams.emplace(std::string(stream_id), stream);
  return stream;
}

Result<std::shared_ptr<MediaStream>> find_media_stream(MediaSessionRegistry& registry, std::string_view session_id,
                                                       std::string_view stream_id) {
  auto* session = find_session(registry, session_id);
  if (!session) return fail("media-session-closed");
  const auto found = session->streams.find(std::string(stream_id));
  if (found == session->streams.end()) return fail("media-stream-closed");
  return found->second;
}

void remove_media_stream(MediaSessionRegistry& registry, std::string_view session_id, std::string_view stream_id,
                         const MediaStream* only) {
  auto* session = find_session(registry, session_id);
  if (!session) return;
  const auto found = session->streams.find(std::string(stream_id));
  if (found == session->streams.end() || (only && found->second.get() != only)) return;
  found->second->close();
  session->streams.erase(found);
}

Result<std::shared_ptr<HttpClient>> media_session_client(MediaSessionRegistry& registry,
                                                                    std::string_view id, bool allow_http) {
  auto* session = find_session(registry, id);
  if (!session) return fail("media-session-closed");
  auto& slot = session->clients[allow_http ? 1 : 0];
  if (!slot) {
    // The session's client serves segment after segment: its requests reuse their connections.
    auto settings = media_client_settings(allow_http);
    settings.keep_connections = true;
    slot = std::make_shared<HttpClient>(std::move(settings));
  }
  return slot;
}

}  // namespace zorvex::discovery
