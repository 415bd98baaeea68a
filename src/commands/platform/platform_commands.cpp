/*
 * Answers platform commands: a handler reads its arguments into a small record, judges them, then
 * replies at once or hands a job to the command frame, whose result becomes the reply. The update
 * commands share one UpdateOwner and build on each other: a check stores the selected release, a
 * download needs that release and stores the verified file, and an install needs that file. The
 * version named by the caller must match the stored one at both later steps. A cancel only sets a
 * flag, which the running download polls. Diagnostics and playback trace go through run_on_store,
 * which binds a managed store to the job.
 */
#include "commands/platform/platform_commands.h"

#include "commands/frame/device_capabilities.h"
#include "commands/frame/native_state.h"
#include "commands/frame/request_frame.h"
#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"
#include "common/record.h"
#include "database/storage_records.h"
#include "platform/app_checksum.h"
#include "platform/app_records.h"
#include "platform/app_identity.h"
#include "platform/donation_page.h"
#include "platform/diagnostic_events_store.h"
#include "platform/playback_trace_store.h"
#include "platform/vpn_status.h"
#include "platform/renderer_recovery.h"
#include "platform/replaced_program.h"
#include "platform/startup_milestones.h"
#include "platform/station_page.h"
#include "platform/update_check.h"
#include "platform/update_download.h"
#include "platform/update_install.h"
#include "platform/update_owner.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace zorvex::platform_commands {
namespace {

// Consumes the resolver, so a handler may call this once and must not touch `call.resolver`
// afterwards. `json` has to be finished JSON text, such as the output of record::write_text or the
// literal null.
void reply(shell::CommandCall& call, std::string json) { std::move(call.resolver).resolve_json(std::move(json)); }

// A blocking job of `call` with no admission: its value written as the reply, `lost` when the
// job is lost.
template <class Job>
void run_blocking_reply(shell::App& app, shell::CommandCall& call, std::string lost, Job job) {
  command_frame::run_request(app, call,
                             {.admission = command_frame::Admission::None, .worker_failed = std::move(lost),
                              .missing_state = {}},
                             std::move(job));
}

// A job on a store of managed state `Store`, admitted as a tracked operation, so nothing starts
// once the application closes and the close waits for a running one.
template <class Store, class Work>
void run_on_store(shell::App& app, shell::CommandCall& call, std::string_view lost, Work work) {
  // The store is looked up before the job is queued, so a call that comes too early is rejected at
  // once and takes no place on a pool.
  auto store = app.try_state<Store>();
  if (!store) return std::move(call.resolver).reject("storage-initializing");
  // `lost` is only a view and the job outlives this function, so callers pass string literals. The
  // lambda holds `store` itself, which keeps the state reachable until `work` has returned.
  command_frame::run_storage_command(
      app, call, {.admission = command_frame::StorageAdmission::Immediate, .worker_failed = lost},
      [store, work = std::move(work)](const command_frame::StorageJob&) { return work(*store); });
}

struct AppendArguments {
  platform::diagnostics::EventInput event;
};

// Members as they arrive, before station_page::check_request judges them. An optional one may be
// absent or null with the same effect. The arrays have fixed lengths, so a `rect` of three numbers
// already fails in the argument reader.
struct WebPageArguments {
  std::string action;
  std::optional<std::string> url;
  std::optional<std::array<double, 4>> rect;
  std::optional<std::array<std::uint32_t, 2>> viewport;
};

// `record` is optional because only the "record" action carries one; playback_trace enforces that
// pairing, since the reader cannot express it.
struct TraceRequest {
  std::string action;
  std::optional<platform::playback_trace::Record> record;
};

// The trace command wraps its arguments in one `request` member, so this outer level exists only
// to match that shape.
struct TraceArguments {
  TraceRequest request;
};

// The answer to a "record" action; the other trace actions answer with the store's report instead.
struct RecordedReply {
  bool active = false;
  bool recorded = true;
};

// Shared by download and install. The version is matched as text against the stored release, so it
// has to be spelled as version_text spells it.
struct VersionArguments {
  std::string version;
};

struct DonationArguments {
  std::string target;
};

}  // namespace
}  // namespace zorvex::platform_commands

namespace zorvex::record {

// The specialisations have to stand in the record namespace, and ahead of the first read_arguments
// or write_text that uses the type. That is why the command namespace is closed here and opened
// again below.
template <>
struct RecordInfo<platform_commands::AppendArguments> {
  using T = platform_commands::AppendArguments;
  static constexpr std::string_view name = "AppendArguments";
  static constexpr auto members = std::make_tuple(field("event", &T::event));
};

template <>
struct RecordInfo<platform_commands::WebPageArguments> {
  using T = platform_commands::WebPageArguments;
  static constexpr std::string_view name = "WebPageArguments";
  static constexpr auto members = std::make_tuple(field("action", &T::action), field("url", &T::url),
                                                  field("rect", &T::rect), field("viewport", &T::viewport));
};

template <>
struct RecordInfo<platform_commands::TraceRequest> {
  using T = platform_commands::TraceRequest;
  static constexpr std::string_view name = "TraceRequest";
  static constexpr auto members = std::make_tuple(field("action", &T::action), field("record", &T::record));
};

template <>
struct RecordInfo<platform_commands::TraceArguments> {
  using T = platform_commands::TraceArguments;
  static constexpr std::string_view name = "TraceArguments";
  static constexpr auto members = std::make_tuple(field("request", &T::request));
};

template <>
struct RecordInfo<platform_commands::RecordedReply> {
  using T = platform_commands::RecordedReply;
  static constexpr std::string_view name = "RecordedReply";
  static constexpr auto members = std::make_tuple(field("active", &T::active), field("recorded", &T::recorded));
};

template <>
struct RecordInfo<platform_commands::VersionArguments> {
  using T = platform_commands::VersionArguments;
  static constexpr std::string_view name = "VersionArguments";
  static constexpr auto members = std::make_tuple(field("version", &T::version));
};

template <>
struct RecordInfo<platform_commands::DonationArguments> {
  using T = platform_commands::DonationArguments;
  static constexpr std::string_view name = "DonationArguments";
  static constexpr auto members = std::make_tuple(field("target", &T::target));
};

}  // namespace zorvex::record

namespace zorvex::platform_commands {

void get_native_startup_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(platform::native_startup_milestones()));
}

void get_native_root_selection_milestones(shell::App&, shell::CommandCall& call) {
  reply(call, record::write_text(platform::root_selection_milestones()));
}

// Two different stages can fail here: the application state may not be registered yet, or it is
// registered and its storage cannot report. The second case passes on the storage's own error
// code.
void runtime_info(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  const auto info = database::storage_runtime_info(*state->storage);
  if (!info) return std::move(call.resolver).reject(info.error().code);
  reply(call, record::write_text(*info));
}

// The answer comes from a task of the asynchronous runtime, as every start-up probe of the page.
void renderer_recovery_bootstrap(shell::App& app, shell::CommandCall& call) {
  // Admission::None lets this probe run without being counted as an operation, so a close does not
  // wait for it.
  command_frame::run_request(
      app, call, {.admission = command_frame::Admission::None, .pool = command_frame::Pool::Io, .missing_state = {}},
      [] { return Result<platform::RendererRecovery>(platform::renderer_recovery_state()); });
}

// A tracked operation on the network pool, so the close waits for the one feed request (at most
// its 20-second limit) and nothing starts once the application closes.
void update_check(shell::App& app, shell::CommandCall& call) {
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Network,
       .worker_failed = "update-unavailable"},
      [owner = app.try_state<platform::UpdateOwner>(),
       version = app.context().package.version](const command_frame::RequestScope&)
          -> Result<platform::UpdateCheckResult> {
        // The installed version is needed twice, to build the feed settings and to select a
        // release against it, so an unreadable version ends the job before any network traffic.
        const auto installed = platform::parse_version_triplet(version);
        if (!installed) return fail("update-version-unknown", version);
        // Judged inside the job, so a missing owner travels the same reply path as the other
        // failures, after admission has been decided.
        if (!owner) return fail("update-unavailable", "no update owner");
        auto selection = platform::fetch_latest_release(platform::default_update_feed(*installed), *installed);
        if (!selection) return std::unexpected(std::move(selection.error()));
        // The lock is taken only after the feed has answered, so a slow network does not block
        // others who need `checked`. A failed fetch returns earlier and leaves the previously
        // checked release in place.
        auto checked = owner->checked.lock();
        if (!checked) return std::unexpected(std::move(checked.error()));
        **checked = std::move(selection->checked);
        // Returned after the release is stored, so a caller that receives this reply can ask for
        // the download straight away and find it.
        return std::move(selection->reply);
      });
}

namespace {

// The private directory of downloaded release files, under the per-user local data.
Result<std::filesystem::path> update_storage_dir(const shell::App& app) {
  // An empty base path is refused because appending to it would give the relative path "updates",
  // which depends on the working directory.
  const auto paths = app.paths();
  if (!paths || paths->app_local_data.empty()) return fail("update-storage-unavailable", "no local data directory");
  auto directory = paths->app_local_data / "updates";
  std::error_code error;
  // With an error_code the call reports failure without throwing, and a directory that already
  // exists counts as success.
  std::filesystem::create_directories(directory, error);
  if (error) return fail("update-storage-unavailable", error.message());
  return directory;
}

// Admits one download at a time; the download's end (any outcome) lets the next one in.
class BusyDownload {
 public:
  // exchange sets the flag and returns its former value in one step, so two simultaneous calls
  // cannot both be admitted. The first sees false and gets admitted_ = true; the second sees true
  // and gets admitted_ = false.
  explicit BusyDownload(platform::UpdateOwner& owner) : owner_(owner), admitted_(!owner.busy.exchange(true)) {}
  // A copy would clear the flag a second time on destruction, possibly while another download
  // holds it.
  BusyDownload(const BusyDownload&) = delete;
  BusyDownload& operator=(const BusyDownload&) = delete;
  ~BusyDownload() {
    // Only the admitted instance clears the flag. A refused one must leave it set, because it
    // belongs to the download still running.
    if (admitted_) owner_.busy.store(false);
  }
  bool admitted() const { return admitted_; }

 private:
  // A plain reference, so the owner has to outlive this object; the job in update_download holds
  // it for the whole run.
  platform::UpdateOwner& owner_;
  bool admitted_;
};

// Runs the whole transfer on the job's thread: copies the checked release, takes the single
// download slot, empties the directory, fetches the file and records it for the install. Returning
// early at any step releases the slot through BusyDownload.
Result<platform::UpdateDownloadResult> run_update_download(const command_frame::RequestScope& scope,
                                                           platform::UpdateOwner& owner, const std::string& version) {
  std::optional<platform::CheckedRelease> checked;
  {
    // The release is copied inside this short scope, so the lock is not held during the transfer
    // and a new check can store its result meanwhile. This download then keeps working from its
    // own copy.
    auto guard = owner.checked.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    checked = **guard;
  }
  // With 1.5.0 stored by the last check, a request for "1.4.0" fails here, and so does any request
  // made before a check has selected a release.
  if (!checked || platform::version_text(checked->version) != version) return fail("update-not-checked", version);
  // It must be a named local: a temporary would give the slot back at the end of the statement.
  // Here it lasts until the function returns, after the file has been recorded.
  const BusyDownload busy(owner);
  if (!busy.admitted()) return fail("update-busy");
  // Reset only once admitted. Otherwise a refused second call would wipe out a cancel meant for
  // the running download, while without the reset an old cancel would stop this one at its first
  // poll.
  owner.download_cancel.store(false);
  const auto directory = update_storage_dir(scope.app);
  if (!directory) return std::unexpected(directory.error());
  // The directory holds one download at a time. Its files go first, then the record that pointed
  // to them, so an install cannot match a record left from an earlier download.
  platform::clear_update_directory(*directory);
  if (auto downloaded = owner.downloaded.lock()) **downloaded = std::nullopt;

  auto feed = platform::default_update_feed(checked->version);
  // The feed's default limit is meant for the short release request; the file transfer gets its
  // own.
  feed.total_timeout = platform::kUpdateDownloadTimeout;
  platform::DownloadControl control;
  // Polled by the transfer: a cancel and a closing application both end it. `closing` is a copied
  // handle, while `owner` is a reference that stays valid because the calling job holds the owner.
  control.stopped = [&owner, closing = scope.state->closing] { return owner.download_cancel.load() || closing->load(); };
  control.progress = [&app = scope.app](const platform::UpdateProgress& progress) {
    app.emit("update-progress", record::write_text(progress));  // nobody listening changes nothing
  };
  auto file = platform::download_update(feed, *checked, *directory, control);
  if (!file) return std::unexpected(std::move(file.error()));
  // Recorded only after download_update has succeeded. A failed or cancelled transfer therefore
  // leaves no entry, and a later install answers "update-not-downloaded".
  auto downloaded = owner.downloaded.lock();
  if (!downloaded) return std::unexpected(std::move(downloaded.error()));
  **downloaded = std::move(*file);
  // The size is the one the checked release states, not a count of the bytes received.
  return platform::UpdateDownloadResult{version, checked->size, true};
}

// Works from a copy of the recorded download and changes nothing until the version, the file's
// digest and the program path have all been accepted.
Result<platform::UpdateInstallResult> run_update_install(platform::UpdateOwner& owner, const std::string& version) {
  std::optional<platform::DownloadedUpdate> downloaded;
  {
    // Copied under the lock and released at once, because hashing and replacing files can take
    // long.
    auto guard = owner.downloaded.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    downloaded = **guard;
  }
  if (!downloaded || platform::version_text(downloaded->version) != version) return fail("update-not-downloaded", version);
  // The file may have changed on disk since it was verified: checked before the folder is touched.
  const auto digest = platform::hash_update_file(downloaded->path);
  // Any failure to hash the file, not only its absence, is reported under this code.
  if (!digest) return fail("update-file-missing", downloaded->path.string());
  if (*digest != downloaded->sha256) return fail("update-digest-mismatch", "the downloaded file changed");
  // The running program's path is not used directly: program_to_replace decides which file is the
  // one to replace, and may refuse.
  const auto program = platform::program_to_replace(platform::running_program());
  if (!program) return std::unexpected(program.error());
  if (auto installed = platform::install_update(downloaded->path, *program, downloaded->sha256); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return platform::UpdateInstallResult{};
}

}  // namespace

// A tracked operation on the network pool for the whole transfer: the close waits for it, and
// the closing flag ends it as a cancel does.
void update_download(shell::App& app, shell::CommandCall& call) {
  // The command's name is passed along because the reader puts it in its error text, as in
  // "invalid args `rect` for command `web_page`".
  auto args = record::read_arguments<VersionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Network,
       .worker_failed = "update-storage-unavailable"},
      [owner = app.try_state<platform::UpdateOwner>(), version = std::move(args->version)](
          const command_frame::RequestScope& scope) -> Result<platform::UpdateDownloadResult> {
        if (!owner) return fail("update-unavailable", "no update owner");
        return run_update_download(scope, *owner, version);
      });
}

// Refuses malformed arguments at once, then leaves the work to run_update_install on the blocking
// pool, since hashing and replacing a file are disk work. As a tracked operation it also holds the
// close back until the replacement has ended.
void update_install(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<VersionArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Blocking,
       .worker_failed = "update-install-failed"},
      [owner = app.try_state<platform::UpdateOwner>(),
       version = std::move(args->version)]() -> Result<platform::UpdateInstallResult> {
        if (!owner) return fail("update-unavailable", "no update owner");
        return run_update_install(*owner, version);
      });
}

// The target is judged before anything else; the launch runs as a tracked operation on the
// blocking pool, so the close waits for it, and it starts nothing once the application closes.
void open_donation(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DonationArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The caller sends only a target name, and the page opened is the one donation_page returns for
  // it. An unknown target ends here, before anything is queued.
  const auto page = platform::donation_page(args->target);
  if (!page) return std::move(call.resolver).reject("donation-target-refused");
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Operation, .pool = command_frame::Pool::Blocking,
       .worker_failed = "donation-browser-unavailable"},
      [page = std::string(*page), target = std::move(args->target)](
          const command_frame::RequestScope& scope) -> Result<platform::DonationOpen> {
        // Admission happened earlier, and the job may have waited in the pool since then, so the
        // flag is read again just before the browser starts.
        if (scope.state->closing->load()) return fail("application-closing");
        if (auto opened = platform::open_in_browser(page); !opened) return std::unexpected(std::move(opened.error()));
        return platform::DonationOpen{true, target};
      });
}

// Does not wait for the transfer to stop: the reply comes at once and the download ends at its
// next poll. With no download running the flag simply stays set until the next admitted one clears
// it.
void update_cancel(shell::App& app, shell::CommandCall& call) {
  if (auto owner = app.try_state<platform::UpdateOwner>()) owner->download_cancel.store(true);
  reply(call, "null");
}

// Only leaves a mark, which whoever takes the restart request consumes; the command itself does
// not end the program.
void update_restart(shell::App&, shell::CommandCall& call) {
  platform::mark_restart_requested();
  reply(call, "null");
}

void app_checksum(shell::App& app, shell::CommandCall& call) {
  // The path is resolved here and moved into the job, so only the hashing runs on the pool.
  run_blocking_reply(app, call, "identity-file-unavailable",
                     [program = platform::running_program()] { return platform::app_checksum(program); });
}

// Answers on the calling thread without a job. A missing application state is reported as
// "application-closing" here, unlike in runtime_info.
void device_capabilities(shell::App& app, shell::CommandCall& call) {
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state) return std::move(call.resolver).reject("application-closing");
  const auto capabilities = command_frame::device_capabilities_work(*state);
  if (!capabilities) return shell::reject(std::move(call.resolver), capabilities.error());
  reply(call, record::write_text(*capabilities));
}

void app_identity(shell::App& app, shell::CommandCall& call) {
  reply(call, record::write_text(platform::build_app_identity(app.context().package.version, platform::running_program())));
}

void read_diagnostic_events(shell::App& app, shell::CommandCall& call) {
  run_on_store<platform::diagnostics::Store>(app, call, "diagnostics-worker-failed", [](auto& store) {
    return platform::diagnostics::read_diagnostic_events_locked(store);
  });
}

// The event is parsed before the store is looked up, so malformed input gets the argument error
// even while the store is not ready.
void append_diagnostic_event(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<AppendArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_on_store<platform::diagnostics::Store>(app, call, "diagnostics-worker-failed",
                                             [event = std::move(args->event)](auto& store) {
                                               return platform::diagnostics::append_diagnostic_event_locked(store, event);
                                             });
}

void clear_diagnostic_events(shell::App& app, shell::CommandCall& call) {
  run_on_store<platform::diagnostics::Store>(app, call, "diagnostics-worker-failed", [](auto& store) {
    return platform::diagnostics::clear_diagnostic_events_locked(store);
  });
}

// Splits into two jobs on the same store: "record" validates and writes one entry, any other known
// action returns a report. Every argument error is folded into "playback-trace-invalid", including
// those of the reader.
void playback_trace(shell::App& app, shell::CommandCall& call) {
  namespace trace = platform::playback_trace;
  auto args = record::read_arguments<TraceArguments>(call.name, call.args.get());
  if (!args) return std::move(call.resolver).reject("playback-trace-invalid");
  auto& request = args->request;
  const auto action = trace::parse_trace_action(request.action);
  const bool recording = request.action == "record";
  // A "record" action must bring a record, and any other must be a known action without one. So
  // "start" with a record is refused, and so is "record" alone; after this check both dereferences
  // below are valid.
  if ((recording && !request.record) || (!recording && (!action || request.record))) {
    return std::move(call.resolver).reject("playback-trace-invalid");
  }
  if (!recording) {
    return run_on_store<trace::Store>(app, call, "playback-trace-worker",
                                      [action = *action](auto& store) { return trace::run_playback_trace_action(store, action); });
  }
  run_on_store<trace::Store>(app, call, "playback-trace-worker",
                             [record = std::move(*request.record)](auto& store) -> Result<RecordedReply> {
                               // Checked before the write, so a rejected record does not reach the
                               // store. The two stages tell the trace functions whether a failure
                               // belongs to the command's input or to saving.
                               if (auto valid = trace::validate_playback_trace_record(record, trace::TraceStage::Command);
                                   !valid) {
                                 return std::unexpected(valid.error());
                               }
                               if (auto written = trace::write_playback_trace(store, record, trace::TraceStage::Save);
                                   !written) {
                                 return std::unexpected(written.error());
                               }
                               // `active` is asked for after the write, so the reply describes the
                               // state the write left behind.
                               return RecordedReply{.active = trace::playback_trace_active(store), .recorded = true};
                             });
}

void export_playback_trace(shell::App& app, shell::CommandCall& call) {
  namespace trace = platform::playback_trace;
  run_on_store<trace::Store>(app, call, "playback-trace-worker", [](auto& store) -> Result<void> {
    // The report is read only to let a store failure show under its own code; its content is
    // dropped, as a successful read still ends in the unsupported answer.
    auto report = trace::run_playback_trace_action(store, trace::TraceAction::Read);
    if (!report) return std::unexpected(report.error());
    return fail("playback-trace-export-unsupported");
  });
}

void vpn_status(shell::App& app, shell::CommandCall& call) {
  run_blocking_reply(app, call, "vpn-status-failed", []() -> Result<platform::VpnStatus> {
    // A failed listing is returned as an error and is not judged as an empty list, which would
    // read as "not connected".
    auto adapters = platform::list_network_adapters();
    if (!adapters) return std::unexpected(adapters.error());
    return platform::judge_vpn_adapters(*adapters);
  });
}

void web_page(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<WebPageArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  std::optional<std::array<double, 2>> viewport;
  // The checker takes doubles, and every 32-bit value converts exactly: [1280, 720] becomes
  // {1280.0, 720.0}. An absent viewport stays absent.
  if (args->viewport) viewport = std::array<double, 2>{double((*args->viewport)[0]), double((*args->viewport)[1])};
  // Judged before the surface is looked up, so an invalid request gets the same answer whether or
  // not the window has a child page.
  auto request = platform::station_page::check_request(args->action, args->url, args->rect, viewport);
  if (!request) return std::move(call.resolver).reject(request.error().code);
  // The handler runs on the window's loop, where the page surface lives; only "status" answers
  // later (it waits for the page's title).
  const auto slot = app.try_state<shell::PageSurfaceSlot>();
  // A missing slot and a slot without a surface both arrive as a null pointer, which run answers
  // itself.
  platform::station_page::run(slot ? slot->surface.get() : nullptr, *request,
                              [resolver = std::move(call.resolver)](Result<std::string> answer) mutable {
                                if (!answer) return std::move(resolver).reject(answer.error().code);
                                std::move(resolver).resolve_json(std::move(*answer));
                              });
}

}  // namespace zorvex::platform_commands
