// The sources area's commands: the network commands of the discovery layer (playlist download,
// media fetch and frame, source and health checks, media probe, discovery pages, the source
// directory, local stations), the discovery-unavailable list and the cancellation of a request
// by its id. Each network handler reads its argument record (source_records.h), admits the call
// and hands the work to network_frame.h (or, for the list's file work, to the blocking pool); the
// work itself lives in src/discovery. The cancellation answers at once.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::source_commands {

void fetch_playlist(shell::App& app, shell::CommandCall& call);
void fetch_media(shell::App& app, shell::CommandCall& call);
void fetch_media_bytes(shell::App& app, shell::CommandCall& call);
void inspect_source(shell::App& app, shell::CommandCall& call);
void inspect_health_source(shell::App& app, shell::CommandCall& call);
void inspect_media_resources(shell::App& app, shell::CommandCall& call);
void inspect_discovery_page(shell::App& app, shell::CommandCall& call);
void inspect_source_directory(shell::App& app, shell::CommandCall& call);
void local_streams_scan(shell::App& app, shell::CommandCall& call);
// Media sessions (argument sessionId): one per playback, holding its HTTP clients.
void open_media_session(shell::App& app, shell::CommandCall& call);
void close_media_session(shell::App& app, shell::CommandCall& call);
// Live streams of a media session (discovery/media_stream.h), the transport of raw MPEG-TS
// channels. open_media_stream (url, allowHttp, requestId, sessionId, streamId) answers the
// response head as a media frame with an empty body, and keeps the stream for a 2xx status;
// read_media_stream (sessionId, streamId, requestId) answers the next piece of the body as a
// frame whose header is {"ended"}; both are cancellable by their requestId, which also ends the
// stream. A stream that ended or failed is forgotten. close_media_stream (sessionId, streamId)
// ends the upstream and answers null; an unknown id is not an error. Errors besides the media
// fetch's: "media-session-closed", "invalid-media-stream", "duplicate-media-stream",
// "media-stream-limit", "media-stream-closed", "media-stream-busy".
void open_media_stream(shell::App& app, shell::CommandCall& call);
void read_media_stream(shell::App& app, shell::CommandCall& call);
void close_media_stream(shell::App& app, shell::CommandCall& call);
void read_discovery_unavailable(shell::App& app, shell::CommandCall& call);
void record_discovery_unavailable(shell::App& app, shell::CommandCall& call);
// The request cancellation (argument requestId): cancel_request of the frame (network requests,
// scan resume, guide operations). Answers null; an id not registered yet is cancelled when it
// comes. Errors: "request-lock" (also before setup registered the application state) and those
// of cancel_request.
void cancel_playlist(shell::App& app, shell::CommandCall& call);

// The source snapshot commands (source_snapshot_commands.cpp): begin, append (a page of at most
// 64 entries) and promote a stage, the status of a source's snapshot, and the page of entries
// due for a stream check. Each reads {"request", "requestId"}, registers the request id
// (cancellable through cancel_playlist) and runs one storage action on the blocking pool; begin,
// append and promote hold the storage writer lock.
void begin_source_snapshot(shell::App& app, shell::CommandCall& call);
void append_source_snapshot(shell::App& app, shell::CommandCall& call);
void promote_source_snapshot(shell::App& app, shell::CommandCall& call);
void source_snapshot_status(shell::App& app, shell::CommandCall& call);
void list_source_snapshot_checks(shell::App& app, shell::CommandCall& call);

// Turns the checked entries of promoted snapshots into a sealed scan candidate manifest and the
// stored scan checkpoint of its job, with "source-activation-progress" events on the way
// (activation_command.cpp).
void activate_source_snapshot_checks(shell::App& app, shell::CommandCall& call);

// The source cleanup round (source_snapshot_commands.cpp, same frame): begin plans the sources
// and opens the round under the writer lock; cancel deletes it; finish seals the round, probes
// its doubtful addresses one at a time (cleanup_probe_phase.h) and applies the results, deleting
// the round when anything fails after the seal.
void begin_source_cleanup(shell::App& app, shell::CommandCall& call);
void cancel_source_cleanup(shell::App& app, shell::CommandCall& call);
void finish_source_cleanup(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::source_commands
