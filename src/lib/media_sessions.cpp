/*
 * Keeps the registry of open media sessions and answers the commands that open and close them. A
 * session holds up to two HTTP clients, created by media_session_client when first asked for and
 * shared by later fetches. The registry functions take no lock themselves; the commands call them
 * while holding the one around NativeState's registry.
 */
#include "lib/media_sessions.h"

#include "common/command_arguments.h"
#include "discovery/http_client.h"
#include "discovery/media_fetch.h"
#include "lib/native_state.h"
#include "shell/shell.h"

namespace zorvex {

// The order of the checks decides which code the caller sees: with the registry full, opening an
// id that is already open reports the duplicate, not the limit.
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
  // Nothing here clears the flag again, so a late open cannot refill the registry after it was
  // emptied.
  registry.closed = true;
  registry.sessions.clear();
}

// The caller shares ownership of the client, so a fetch under way keeps it alive after its session
// is removed.
Result<std::shared_ptr<discovery::HttpClient>> media_session_client(MediaSessionRegistry& registry,
                                                                    std::string_view id, bool allow_http) {
  const auto found = registry.sessions.find(std::string(id));
  if (found == registry.sessions.end()) return fail("media-session-closed");
  // Slot 1 allows plain HTTP and slot 0 does not; keeping them apart means a strict fetch never
  // gets the lenient client.
  auto& slot = found->second.clients[allow_http ? 1 : 0];
  if (!slot) {
    // The session's client serves segment after segment: its requests reuse their connections.
    auto settings = discovery::media_client_settings(allow_http);
    settings.keep_connections = true;
    slot = std::make_shared<discovery::HttpClient>(std::move(settings));
  }
  return slot;
}

namespace {

Result<std::string> session_id(shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto id = args.required<std::string>("sessionId");
  if (!id) return fail(id.error());
  return std::move(*id);
}

void reply(shell::CommandCall& call, const Result<void>& result) {
  shell::resolve_null_or_error(std::move(call.resolver), result);
}

}  // namespace

void open_media_session(shell::App& app, shell::CommandCall& call) {
  const auto id = session_id(call);
  if (!id) return std::move(call.resolver).reject(id.error().code);
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("application-closing");
  auto operation = enter_operation(*state);  // ends when this command returns
  if (!operation) return reply(call, std::unexpected(operation.error()));
  auto registry = state->media_sessions.lock();
  if (!registry) return reply(call, std::unexpected(registry.error()));
  reply(call, register_media_session(**registry, *id));
}

// Unlike opening, this does not enter an operation, so sessions can still be closed once the
// application is closing.
void close_media_session(shell::App& app, shell::CommandCall& call) {
  const auto id = session_id(call);
  if (!id) return std::move(call.resolver).reject(id.error().code);
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("media-session-lock");
  auto registry = state->media_sessions.lock();
  if (!registry) return reply(call, std::unexpected(registry.error()));
  remove_media_session(**registry, *id);  // neither closing nor the id's length is checked
  reply(call, {});
}

}  // namespace zorvex
