/*
 * Answers commands from the page, turning each CommandCall into a JSON reply or a rejection
 * through the call's resolver. A typical handler checks its arguments in order, looks up the
 * managed state it needs by type, acts on it and resolves. The first failed check decides the
 * rejection and ends the handler. Answering moves the resolver out of the call, so a path must
 * answer once and then stop. Capability probes and the readers of process-wide data use no managed
 * state.
 */
#include "lib/shell_commands.h"

#include "accounts/account_playback_proxy/timing.h"
#include "catalog/query_cancellation.h"
#include "common/command_arguments.h"
#include "guide/native_guide/native_guides.h"
#include "common/json/writer.h"
#include "database/storage_records.h"
#include "commands/frame/native_state.h"
#include "shell/request_registry.h"
#include "platform/startup_milestones.h"
#include "platform/renderer_recovery.h"
#include "platform/update_owner.h"
#include "shell/runtime_tasks.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "archives/archive_download_owner/archive_download_owner.h"
#include "shell/shell.h"

namespace zorvex::shell_commands {
namespace {

// Expects finished JSON text and adds no quoting: passing "null" sends the JSON value null, not a
// string. The call's resolver is spent afterwards.
void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }


}  // namespace

// The probes' replies are constants that the front end checks key by key; a missing probe
// switches the feature off there.
void scan_batch_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"scanBatch":1})");
}

void scan_window_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"scanWindow":1,"maxChunks":4})");
}

void scan_checkpoint_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"advance":1,"packedReference":3})");
}

void scan_candidate_manifest_capabilities(shell::App&, shell::CommandCall& call) {
  reply(call, R"({"schemaVersion":1,"candidateManifest":1})");
}

std::string scan_resume_capabilities_reply(std::optional<std::uint8_t> window_version,
                                           std::optional<std::uint8_t> take_timing_version) {
  // The object is left open here and closed by the return, so the optional parts can be appended
  // in between. Window version 1, or none, gives just {"schemaVersion":1,"boundedResume":1}.
  std::string text = R"({"schemaVersion":1,"boundedResume":1)";
  if (window_version == 2) {
    text += R"(,"commitWindow":{"schemaVersion":2,"maxObservations":240,"maxRequestBytes":1048576,)"
            R"("maxActiveProbes":16,"maxHeldRows":256,"maxCacheBytes":20971520,"publicationDelayMs":10000})";
    // Take timing is offered only together with window version 2; asking for timing version 1
    // alone changes nothing. Its object stands beside commitWindow, not inside it, since the text
    // above has already closed that one.
    if (take_timing_version == 1) text += R"(,"takeTiming":{"schemaVersion":1,"maxCoolingDelayMs":60000})";
  }
  return text + "}";
}

void scan_resume_capabilities(shell::App&, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto window_version = args.optional<std::uint8_t>("windowVersion");
  // Two layers are at work: the outer result fails when the argument cannot be read, while an
  // absent argument is a success holding nullopt. Only the first is rejected; the inner optional
  // is passed on below as it is.
  if (!window_version) return std::move(call.resolver).reject(window_version.error());
  const auto take_timing_version = args.optional<std::uint8_t>("takeTimingVersion");
  if (!take_timing_version) return std::move(call.resolver).reject(take_timing_version.error());
  reply(call, scan_resume_capabilities_reply(*window_version, *take_timing_version));
}

void get_native_startup_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(native_startup_milestones()));
}

void get_native_root_selection_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(root_selection_milestones()));
}

void update_cancel(shell::App& app, shell::CommandCall& call) {
  // Only raises a flag and does not wait for a download to notice it. The reply is null even when
  // no owner is registered, so it does not tell whether anything was cancelled.
  if (auto owner = app.try_state<platform::UpdateOwner>()) owner->download_cancel.store(true);
  reply(call, "null");
}

void update_restart(shell::App&, shell::CommandCall& call) {
  // Records the request only; this handler does not end the process itself.
  platform::mark_restart_requested();
  reply(call, "null");
}

void cancel_playlist(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return std::move(call.resolver).reject(request_id.error());
  const auto state = app.try_state<NativeState>();
  // A missing state is rejected with the same code that cancel_catalog_query uses, so the page can
  // treat both cancellations alike.
  if (!state) return std::move(call.resolver).reject("request-lock");
  shell::resolve_null_or_error(std::move(call.resolver), cancel_request(app, *state, *request_id));
}

void acknowledge_cleanup(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return std::move(call.resolver).reject(request_id.error());
  const auto generation = args.required<std::uint64_t>("generation");
  if (!generation) return std::move(call.resolver).reject(generation.error());
  // The result is converted to a CleanupResult before the state is looked up, so a value that does
  // not convert never reaches the close owner.
  const auto result = args.required<platform::CleanupResult>("result");
  if (!result) return std::move(call.resolver).reject(result.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("close-owner-lock");
  // The request id and generation go in together as one key, so an acknowledgement names one
  // particular round of closing and not just a request.
  shell::resolve_null_or_error(std::move(call.resolver),
                               state->close_owner.apply_cleanup_ack({*request_id, *generation}, *result));
}

void force_exit(shell::App& app, shell::CommandCall& call) {
  // A storage choice or retry still running finds itself outdated.
  if (const auto state = app.try_state<NativeState>()) mark_closing(*state);
  app.exit(0);
  reply(call, "null");  // may not reach the page before the process ends
}

void runtime_info(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<NativeState>();
  // Setup registers NativeState without waiting for storage, so there are two ways to fail: no
  // state yet gives this code, while a state whose storage cannot answer gives the storage error's
  // own code below.
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  const auto info = database::storage_runtime_info(*state->storage);
  if (!info) return std::move(call.resolver).reject(info.error().code);
  reply(call, record::write_text(*info));
}

void nearby_status(shell::App& app, shell::CommandCall& call) {
  const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>();
  // A missing owner is answered with a default status instead of a rejection, so the page gets the
  // same shape of reply either way.
  if (!owner) return reply(call, record::write_text(sharing::nearby_download::NearbyStatus{}));
  reply(call, record::write_text(sharing::nearby_download::nearby_status_snapshot(*owner)));
}

// Always answers null; the event lets every view of the share refresh.
void nearby_stop(shell::App& app, shell::CommandCall& call) {
  if (const auto owner = app.try_state<sharing::nearby_download::NearbyOwner>()) {
    sharing::nearby_download::stop_nearby_share(*owner);
  }
  // Sent after the stop, so a view that reacts by asking for the status does not read it from
  // before the stop. It is sent even when there was no owner to stop.
  app.emit("nearby-share-changed", "null");
  reply(call, "null");
}

void cast_cancel_discovery(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return std::move(call.resolver).reject(request_id.error());
  const auto casting = app.try_state<sharing::casting::CastingManager>();
  if (!casting) return std::move(call.resolver).reject("cast-discovery-owner-lock");
  shell::resolve_null_or_error(std::move(call.resolver), sharing::casting::cancel_cast_discovery(*casting, *request_id));
}

// The favourites commands read the session id first; the owner is always registered by setup.
template <class Act>
void with_favorites(shell::App& app, shell::CommandCall& call, Act act) {
  // Shared front part of the favourites commands: a bad id is rejected before the owner is looked
  // up, and act runs only when both are there.
  const record::CommandArguments args(call.name, call.args.get());
  const auto id = args.required<std::string>("id");
  if (!id) return std::move(call.resolver).reject(id.error());
  const auto owner = app.try_state<sharing::favorites::Owner>();
  if (!owner) return std::move(call.resolver).reject("favorites-network-unavailable");
  // Nothing is sent after act returns, so act must answer the call on each of its paths. It runs
  // before this function ends, which is why the callers may capture by reference and why the owner
  // and id must not be kept beyond it.
  act(*owner, *id, args);
}

void favorites_status(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    reply(call, sharing::favorites::write_favorites_status(sharing::favorites::read_favorites_status(owner, id)));
  });
}

void favorites_approve(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto& args) {
    // The word template is needed because args is a generic lambda parameter, so its type is
    // unknown when the lambda is parsed. The code is read after the id, so a call lacking both is
    // rejected for the id.
    const auto code = args.template required<std::string>("code");
    if (!code) return std::move(call.resolver).reject(code.error());
    shell::resolve_null_or_error(std::move(call.resolver), sharing::favorites::approve_favorites_code(owner, id, *code));
  });
}

void favorites_take(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    const auto list = sharing::favorites::take_received_favorites(owner, id);
    if (!list) return reply(call, "null");
    json::Writer out;
    // The list is sent as a JSON string, not as embedded JSON: the writer adds the quotation marks
    // and escapes those inside, and the page has to parse the text itself.
    out.string(*list);
    reply(call, out.take());
  });
}

void favorites_stop(shell::App& app, shell::CommandCall& call) {
  with_favorites(app, call, [&](sharing::favorites::Owner& owner, const std::string& id, const auto&) {
    sharing::favorites::stop_favorites_session(owner, std::string_view(id));
    reply(call, "null");
  });
}

void cancel_catalog_query(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return std::move(call.resolver).reject(request_id.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("request-lock");
  // The cancellation is given both the registry, which is reached without the application, and the
  // request records of NativeState. That is why this command needs the state while the snapshot
  // below does not.
  shell::resolve_null_or_error(
      std::move(call.resolver),
      catalog::cancel_catalog_query_request(catalog::query_cancellation_registry(), state->requests, *request_id));
}

void query_cancellation_snapshot(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(catalog::snapshot_query_cancellations(catalog::query_cancellation_registry())));
}

void account_playback_start_timing(shell::App&, shell::CommandCall& call) {
  const auto timing = accounts::read_proxy_timing();
  // No timing is a normal answer here and becomes null, not a rejection.
  reply(call, timing ? record::write_text(*timing) : "null");
}

void archive_download_status(shell::App&, shell::CommandCall& call) {
  const auto status = archives::archive_download_status_snapshot(archives::archive_download_owner());
  // The snapshot has two layers: a failed read is rejected with its code, while a successful read
  // without a status is answered with null. The double dereference below removes both.
  if (!status) return std::move(call.resolver).reject(status.error().code);
  reply(call, *status ? record::write_text(**status) : "null");
}

// The answer comes from a task of the asynchronous runtime, as every start-up probe of the page.
void renderer_recovery_bootstrap(shell::App& app, shell::CommandCall& call) {
  // The answer is given from a task that can run after this handler has returned, so the resolver
  // is moved out of the call into storage the task shares.
  auto resolver = std::make_shared<shell::Resolver>(std::move(call.resolver));
  // The resolver is a parameter and not a capture on purpose. Coroutine parameters are moved into
  // the coroutine's frame, whereas captures stay in the lambda object, which is gone once this
  // handler returns.
  auto body = [](std::shared_ptr<shell::Resolver> answer) -> boost::asio::awaitable<void> {
    std::move(*answer).resolve_json(record::write_text(platform::renderer_recovery_state()));
    co_return;
  };
  shell::spawn_task(app.runtime(), "renderer-recovery-bootstrap", body(std::move(resolver)));
}

void guide_file_append(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return std::move(call.resolver).reject(upload_id.error());
  const auto offset = args.required<std::uint64_t>("offset");
  if (!offset) return std::move(call.resolver).reject(offset.error());
  const auto bytes = args.required<std::vector<std::uint8_t>>("bytes");
  if (!bytes) return std::move(call.resolver).reject(bytes.error());
  const auto state = app.try_state<NativeState>();
  // Only a state that is present and closing refuses the upload; a missing state lets it pass to
  // the guide owner check. As the arguments come first, a malformed call is reported as such even
  // during closing.
  if (state && state->closing->load()) return std::move(call.resolver).reject("application-closing");
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  // The offset and bytes are passed on unchecked against each other; append_guide_upload decides
  // whether they fit, and its error code becomes the rejection.
  const auto received = guide::append_guide_upload(*guides, *upload_id, *offset, *bytes);
  if (!received) return std::move(call.resolver).reject(received.error().code);
  // The count is joined in as bare digits and needs no escaping: 4096 gives
  // {"receivedBytes":4096}.
  reply(call, R"({"receivedBytes":)" + std::to_string(*received) + "}");
}

// Answers null whether or not the upload existed; no closing check.
void guide_file_discard(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto upload_id = args.required<std::string>("uploadId");
  if (!upload_id) return std::move(call.resolver).reject(upload_id.error());
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  // The page can still see a rejection, for an unreadable id, a missing guide owner or an error
  // returned by the discard itself.
  shell::resolve_null_or_error(std::move(call.resolver), guide::discard_guide_upload(*guides, *upload_id));
}

}  // namespace zorvex::shell_commands
