// Media sessions: the front end's HLS loader opens one per playback, passes its id with every
// fetch, and closes it when the player is torn down. Each session keeps up to two HTTP clients
// (one per address policy: allowHttp false and true) so one playback reuses its connections and
// closing the session drops them all. At most 8 sessions are open at once. A session also holds
// the live streams its player reads (media_stream.h), at most 4; closing the session closes them.
//
// The registry lives in the application state behind the media-session lock ("media-session-lock"); the
// functions here are called with that lock held, and never with the request lock.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"

namespace zorvex::discovery {

class HttpClient;
class MediaStream;

inline constexpr std::size_t kMaxMediaSessions = 8;
inline constexpr std::size_t kMaxMediaSessionIdBytes = 128;
inline constexpr std::size_t kMaxMediaStreamsPerSession = 4;

struct MediaSession {
  std::array<std::shared_ptr<HttpClient>, 2> clients;  // by allowHttp
  std::unordered_map<std::string, std::shared_ptr<MediaStream>> streams;
};

struct MediaSessionRegistry {
  std::unordered_map<std::string, MediaSession> sessions;
  bool closed = false;
};

// Errors, in this order: "application-closing" (registry closed), "invalid-media-session" (id
// not 1..128 bytes), "duplicate-media-session", "media-session-limit".
Result<void> register_media_session(MediaSessionRegistry& registry, std::string_view id);
// Drops the session and its clients and closes its streams; fetches that hold a client finish
// with it. An absent id is not an error.
void remove_media_session(MediaSessionRegistry& registry, std::string_view id);
// Marks the registry closed and drops every session (the close sequence).
void close_media_sessions(MediaSessionRegistry& registry);
// The session's client for `allow_http`, built on first use. Errors: "media-session-closed".
Result<std::shared_ptr<HttpClient>> media_session_client(MediaSessionRegistry& registry,
                                                                    std::string_view id, bool allow_http);

// A new, unopened stream of the session under `stream_id`. Errors: "media-session-closed",
// "invalid-media-stream" (id not 1..128 bytes), "duplicate-media-stream", "media-stream-limit".
Result<std::shared_ptr<MediaStream>> add_media_stream(MediaSessionRegistry& registry, std::string_view session_id,
                                                      std::string_view stream_id);
// The session's stream. Errors: "media-session-closed", "media-stream-closed".
Result<std::shared_ptr<MediaStream>> find_media_stream(MediaSessionRegistry& registry, std::string_view session_id,
                                                       std::string_view stream_id);
// Closes the stream and forgets it; with `only`, only when the id still names that stream. An
// absent session or stream is not an error.
void remove_media_stream(MediaSessionRegistry& registry, std::string_view session_id, std::string_view stream_id,
                         const MediaStream* only = nullptr);

}  // namespace zorvex::discovery
