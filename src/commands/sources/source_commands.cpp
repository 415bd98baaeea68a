/*
 * Connects the source, media and discovery commands to the functions that do the work. A handler
 * reads its arguments first and rejects the call when they do not parse; most then hand a closure
 * to the request or network frame, which runs it and sends the reply it returns. Closures own
 * their arguments because the handler may return before they run. Media streams live in the
 * session registry: opening adds one, reading finds it, and an error, the end or a close removes
 * it. The registry lock covers those lookups but not the network work.
 */
#include "commands/sources/source_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/frame/network_frame.h"
#include "commands/frame/request_frame.h"
#include "commands/sources/source_records.h"
#include "commands/sources/sources_network.h"
#include "common/command_arguments.h"
#include "discovery/discovery_page.h"
#include "discovery/discovery_unavailable.h"
#include "discovery/local_streams.h"
#include "discovery/media_fetch.h"
#include "discovery/media_probe.h"
#include "discovery/media_sessions.h"
#include "discovery/media_stream.h"
#include "discovery/source_checks.h"
#include "discovery/source_directory.h"
#include "shell/shell.h"

namespace zorvex::source_commands {
namespace {

using namespace command_frame;

template <class T>
Result<T> arguments(const shell::CommandCall& call) {
  return record::read_arguments<T>(call.name, call.args.get());
}

// Turns a fetch result into the reply: the error as it is, or the record written as JSON text.
template <class T>
WorkReply json_or_error(const Result<T>& result) {
  if (!result) return error_reply(result.error());
  return json_reply(record::write_text(*result));
}

// A command's registered work on one address, admitted by the closing flag: reads the arguments
// into Args (url, allowHttp, requestId and any more `fetch` takes) and answers with the record
// `fetch` returns, given the arguments, the stop token and the network.
template <class Args, class Fetch>
void run_address_fetch(shell::App& app, shell::CommandCall& call, Fetch fetch) {
  // The fetch function picks the record type, so one path serves playlists, reachability, health
  // and discovery pages.
  auto args = arguments<Args>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  RegisteredCommand command{args->request_id, NetworkAdmission::ClosingFlag};  // before the work takes the arguments
  const auto network = sources_network(app);
  // The arguments move into the closure, which may run after this function has returned; the
  // request id was copied out above.
  run_registered(app, call, std::move(command), [network, fetch, args = std::move(*args)](std::stop_token stop) {
    return json_or_error(fetch(args, std::move(stop), *network));
  });
}

// The media fetch shared by fetch_media and fetch_media_bytes: the session's client or one of
// its own, then the registered fetch; `write` turns the response into the reply.
void run_media_fetch(shell::App& app, shell::CommandCall& call,
                     WorkReply (*write)(discovery::MediaResponse response)) {
  auto args = arguments<MediaFetchArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());

  // A shared slot rather than a plain client: the work's closure is built while the slot is still
  // empty, and the hook fills it later. Copying the inner pointer into the closure would capture
  // null.
  auto client = std::make_shared<std::shared_ptr<discovery::HttpClient>>();
  RegisteredCommand command{args->request_id, NetworkAdmission::Operation};
  const auto state = app.try_state<NativeState>();
  // Captures this function's locals by reference, so it has to run before the function returns. An
  // error from it means there is no client to fetch with.
  command.before_registration = [&]() -> Result<void> {
    // Without a session the fetch gets a client of its own, set up for this call's allow_http, and
    // shares nothing with other calls.
    if (!args->session_id) {
      *client = std::make_shared<discovery::HttpClient>(discovery::media_client_settings(args->allow_http));
      return {};
    }
    auto sessions = state->media_sessions.lock();
    if (!sessions) return std::unexpected(sessions.error());
    // The lock covers only finding the client; the fetch itself runs later without it, so a slow
    // transfer does not hold up other sessions.
    auto found = discovery::media_session_client(**sessions, *args->session_id, args->allow_http);
    if (!found) return std::unexpected(found.error());
    *client = std::move(*found);
    return {};
  };
  // Only `range` is moved out of the arguments here, because the hook still reads the session id
  // and allow_http after this closure is built.
  run_registered(app, call, std::move(command),
                 [client, write, url = args->url, allow_http = args->allow_http,
                  range = std::move(args->range)](std::stop_token stop) {
                   auto media = discovery::fetch_media_range(**client, url, allow_http, range, std::move(stop));
                   if (!media) return error_reply(std::move(media.error()));
                   return write(std::move(*media));
                 });
}

// Packs status, address, headers and timing as JSON text and joins the raw body to it, so the
// bytes do not pass through JSON. Also used for the first answer of a stream.
WorkReply media_frame(discovery::MediaResponse media) {
  const MediaFrameHeader header{media.status, std::move(media.url), std::move(media.headers), media.timing};
  auto frame = discovery::assemble_media_frame(record::write_text(header), media.body);
  if (!frame) return error_reply(std::move(frame.error()));
  return bytes_reply(std::move(*frame));
}

// The same reply as one JSON record: the body is copied into a byte vector inside it, where
// media_frame keeps it outside the header.
WorkReply media_json(discovery::MediaResponse media) {
  const MediaFetchReply reply{media.status, std::move(media.url), std::move(media.headers),
                              std::vector<std::uint8_t>(media.body.begin(), media.body.end()), media.timing};
  return json_reply(record::write_text(reply));
}

// Runs `step` on the media-session registry under its lock.
template <class Step>
auto with_media_sessions(NativeState& state, Step step) -> decltype(step(std::declval<discovery::MediaSessionRegistry&>())) {
  // A failed lock is returned as the step's own result type, so a step has to return a Result. The
  // lock lasts until the step has returned, so steps should stay short and leave network work to
  // the caller.
  auto sessions = state.media_sessions.lock();
  if (!sessions) return std::unexpected(sessions.error());
  return step(**sessions);
}

// A stream that answered with an error status, ended or failed is dropped from its session.
void forget_stream(NativeState& state, const std::string& session_id, const std::string& stream_id,
                   const discovery::MediaStream& stream) {
  (void)with_media_sessions(state, [&](discovery::MediaSessionRegistry& sessions) -> Result<void> {
    // The stream itself is passed with the ids, unlike in close_media_stream, which gives only the
    // ids. A failed lock is ignored because the caller already has its own answer to send.
    discovery::remove_media_stream(sessions, session_id, stream_id, &stream);
    return {};
  });
}

// The header carries only the ended flag, so the last piece can bring bytes and the end mark
// together.
WorkReply stream_piece_frame(discovery::MediaStreamPiece piece) {
  auto frame = discovery::assemble_media_frame(record::write_text(MediaStreamPieceHeader{piece.ended}), piece.body);
  if (!frame) return error_reply(std::move(frame.error()));
  return bytes_reply(std::move(*frame));
}

// A registered, cancellable stream command inside one tracked operation: `work` runs on the
// network pool with the application state, the arguments and the request's stop token.
template <class Args, class Work>
void run_stream_command(shell::App& app, shell::CommandCall& call, Work work) {
  auto args = arguments<Args>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The state is looked up before registration, and a missing one rejects the call, so `work` can
  // take it by reference.
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("application-closing");
  // Copies the request id before the arguments move into the closure below.
  RegisteredCommand command{args->request_id, NetworkAdmission::Operation};
  run_registered(app, call, std::move(command), [state, work, args = std::move(*args)](std::stop_token stop) {
    return work(*state, args, std::move(stop));
  });
}

MediaResourcesReply media_resources_reply(discovery::MediaResourcesResult result) {
  MediaResourcesReply reply{std::move(result.status), std::move(result.reason_code), result.checked_resources,
                            std::move(result.request_id)};
  // Zero retries leave the field unset instead of writing 0; two retries are reported as 2.
  if (result.header_retry_count != 0) reply.header_retry_count = result.header_retry_count;
  reply.header_retry_reason = std::move(result.header_retry_reason);
  reply.http_status = result.http_status;
  reply.retry_after = std::move(result.retry_after);
  return reply;
}

// The list's file work on the blocking pool, inside one tracked operation.
template <class Job>
void run_list_job(shell::App& app, shell::CommandCall& call, Job job) {
  run_request(app, call,
              {.admission = Admission::Operation, .worker_failed = "discovery-unavailable-worker-failed"},
              [job = std::move(job)](const RequestScope& scope) -> WorkReply {
                // The store is looked up inside the job. A missing one answers with the same code
                // as a failed worker, so the caller sees a single failure for both.
                auto store = scope.app.try_state<discovery::DiscoveryUnavailableStore>();
                if (!store) return error_reply(Error{"discovery-unavailable-worker-failed"});
                return job(*store);
              });
}

}  // namespace

void fetch_playlist(shell::App& app, shell::CommandCall& call) {
  run_address_fetch<AddressArguments>(app, call, [](const AddressArguments& args, std::stop_token stop,
                                                    const SourcesNetwork& network) {
    return discovery::fetch_playlist_text(args.url, args.allow_http, std::move(stop), network.access);
  });
}

// Differs from fetch_media_bytes only in the writer: the fetch, the session lookup and the errors
// are the same.
void fetch_media(shell::App& app, shell::CommandCall& call) { run_media_fetch(app, call, &media_json); }

void fetch_media_bytes(shell::App& app, shell::CommandCall& call) { run_media_fetch(app, call, &media_frame); }

void open_media_stream(shell::App& app, shell::CommandCall& call) {
  run_stream_command<MediaStreamArguments>(app, call, [](NativeState& state, const MediaStreamArguments& args,
                                                         std::stop_token stop) {
    // Adds the stream to its session before any network work, so close_media_stream can already
    // find it by id while the open is still waiting.
    auto stream = with_media_sessions(state, [&](discovery::MediaSessionRegistry& sessions) {
      return discovery::add_media_stream(sessions, args.session_id, args.stream_id);
    });
    if (!stream) return error_reply(std::move(stream.error()));
    auto head = (*stream)->open(args.url, args.allow_http, std::move(stop));
    // The stream is dropped on failure or on a status outside 200 to 299, but an answered status
    // still reaches the caller: 404 forgets the stream and returns the 404 frame, while 206 keeps
    // it for reading.
    if (!head || head->status < 200 || head->status > 299) forget_stream(state, args.session_id, args.stream_id, **stream);
    // Comes after the removal, which also has to happen when there is no head to send.
    if (!head) return error_reply(std::move(head.error()));
    return media_frame(std::move(*head));
  });
}

void read_media_stream(shell::App& app, shell::CommandCall& call) {
  run_stream_command<StreamReadArguments>(app, call, [](NativeState& state, const StreamReadArguments& args,
                                                        std::stop_token stop) {
    // Only the lookup holds the lock; the blocking read below goes through the handle, so other
    // streams can be opened or closed meanwhile.
    auto stream = with_media_sessions(state, [&](discovery::MediaSessionRegistry& sessions) {
      return discovery::find_media_stream(sessions, args.session_id, args.stream_id);
    });
    if (!stream) return error_reply(std::move(stream.error()));
    auto piece = (*stream)->read(std::move(stop));
    // The last piece is still sent after its stream is dropped, so the caller gets its bytes
    // together with the end mark and need not close the stream.
    if (!piece || piece->ended) forget_stream(state, args.session_id, args.stream_id, **stream);
    if (!piece) return error_reply(std::move(piece.error()));
    return stream_piece_frame(std::move(*piece));
  });
}

// Works directly on the calling thread without registering a request, so it needs no request id
// and does not wait for the network pool.
void close_media_stream(shell::App& app, shell::CommandCall& call) {
  const auto args = arguments<StreamArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("media-session-lock");
  shell::resolve_null_or_error(
      std::move(call.resolver), with_media_sessions(*state, [&](discovery::MediaSessionRegistry& sessions) -> Result<void> {
        // Removal by ids alone. The reply is null whether or not the stream was still there, which
        // suits a close that follows the automatic removal at the end.
        discovery::remove_media_stream(sessions, args->session_id, args->stream_id);
        return {};
      }));
}

void inspect_source(shell::App& app, shell::CommandCall& call) {
  run_address_fetch<AddressArguments>(app, call, [](const AddressArguments& args, std::stop_token stop,
                                                    const SourcesNetwork& network) {
    return discovery::inspect_source_reachability(args.url, args.allow_http, std::move(stop), network.access);
  });
}

void inspect_health_source(shell::App& app, shell::CommandCall& call) {
  run_address_fetch<BudgetArguments>(app, call, [](const BudgetArguments& args, std::stop_token stop,
                                                   const SourcesNetwork& network) {
    return discovery::inspect_health_target(args.url, args.allow_http, args.budget_ms, std::move(stop),
                                            network.access);
  });
}

void inspect_media_resources(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<BudgetArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto network = sources_network(app);
  // The arguments are copied here, not moved, because the request id is needed twice: in the
  // probe's input and for the registration below.
  discovery::MediaProbeInput input{args->url, args->allow_http, args->budget_ms, std::nullopt, args->request_id};
  run_registered(app, call, {args->request_id, NetworkAdmission::Operation},
                 [network, input = std::move(input)](std::stop_token stop) {
                   auto result = discovery::probe_media_resources(input, std::move(stop), network->access);
                   if (!result) return error_reply(std::move(result.error()));
                   return json_reply(record::write_text(media_resources_reply(std::move(*result))));
                 });
}

void inspect_discovery_page(shell::App& app, shell::CommandCall& call) {
  run_address_fetch<DiscoveryPageArguments>(app, call, [](const DiscoveryPageArguments& args, std::stop_token stop,
                                                          const SourcesNetwork& network) {
    const discovery::DiscoveryPageSettings settings{network.single_byte_page_address};
    // An absent flag counts as false, so a page is a public listing only when the caller says so.
    const bool public_listing = args.public_listing.value_or(false);
    // The listing access is used only when the flag is set and such an access is configured. With
    // the flag set but none configured the general access is used, and the flag is still passed on
    // as true.
    const auto& access = public_listing && network.public_listing_access ? *network.public_listing_access : network.access;
    return discovery::inspect_discovery_input(args.url, args.allow_http, public_listing, settings, std::move(stop), access);
  });
}

void inspect_source_directory(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<DirectoryArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto network = sources_network(app);
  run_registered(app, call, {args->request_id, NetworkAdmission::Operation, "directory-canceled"},
                 [network, url = args->url](std::stop_token stop) {
                   const discovery::SourceDirectorySettings settings{network->directory_api_base};
                   // The cache is the shared one, not one per request, so separate searches work
                   // on the same cache object.
                   auto result = discovery::search_source_directory(url, discovery::DirectoryCache::shared(), settings,
                                                                    std::move(stop), network->access);
                   if (!result) {
                     // The error carries the searched address and the serialized details beside
                     // its code, so the caller gets more than the bare code.
                     return error_reply(Error{result.error().code, url,
                                              discovery::serialize_directory_error(result.error())});
                   }
                   return json_reply(discovery::write_directory_result(*result));
                 });
}

void local_streams_scan(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<AreaArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto network = sources_network(app);
  // This command passes no request id, so cancel_playlist has no id to reach it by; the work still
  // receives a stop token.
  run_unregistered(app, call, [network, code = std::move(args->area_code)](std::stop_token stop) {
    const discovery::LocalStreamsSettings settings{network->knowledge_base_query_base, network->radio_mirrors};
    auto area = discovery::scan_local_streams(code, settings, std::move(stop), network->access);
    if (!area) return error_reply(std::move(area.error()));
    return json_reply(discovery::write_local_area(*area));
  });
}

void read_discovery_unavailable(shell::App& app, shell::CommandCall& call) {
  run_list_job(app, call, [](discovery::DiscoveryUnavailableStore& store) {
    // The time is read inside the job, so entries are judged by the moment the file is read, not
    // by when the call was queued.
    auto now = discovery::discovery_unavailable_now_ms();
    if (!now) return error_reply(std::move(now.error()));
    auto entries = store.read_live(*now);
    if (!entries) return error_reply(std::move(entries.error()));
    return json_reply(record::write_text(*entries));
  });
}

void record_discovery_unavailable(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<UnavailableArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Built before the job is queued so that the closure owns the entries; the strings are moved out
  // of the arguments, which are not used again.
  std::vector<discovery::UnavailableEntry> entries;
  entries.reserve(args->entries.size());
  // The last field is only a placeholder zero; the current time goes to the store separately, read
  // once for the whole batch.
  for (auto& input : args->entries) entries.push_back({std::move(input.location), std::move(input.reason), 0});
  run_list_job(app, call, [entries = std::move(entries)](discovery::DiscoveryUnavailableStore& store) {
    auto now = discovery::discovery_unavailable_now_ms();
    if (!now) return error_reply(std::move(now.error()));
    auto written = store.record(entries, *now);
    if (!written) return error_reply(std::move(written.error()));
    // The reply is a bare JSON number: a returned count of 3 is sent as the text 3.
    return json_reply(std::to_string(*written));
  });
}

// Answers at once, also while closing: a cancellation must still reach work that is running.
void cancel_playlist(shell::App& app, shell::CommandCall& call) {
  const auto args = arguments<CancelArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Goes straight to the state on the calling thread, without the frame's admission or a worker,
  // so a cancellation is not queued behind the work it is meant to stop.
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("request-lock");
  shell::resolve_null_or_error(std::move(call.resolver), cancel_request(app, *state, args->request_id));
}

}  // namespace zorvex::source_commands
