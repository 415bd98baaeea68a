/*
 * Handles the catalog's shell commands: page queries and their cancellation, health writes and
 * reads, channel checks and group mutations. A typical handler reads its arguments, rejects the
 * call at once if they are bad, describes the admission and locking it wants in a StorageCommand,
 * and leaves the work to a job passed to run_storage_command. Cancelling a query and taking the
 * cancellation snapshot skip that frame and answer directly. Those two and the page query meet in
 * one shared cancellation registry, where a query is noted as received before its job is handed
 * over. Jobs own their inputs by capture, since the handler's locals do not belong to them.
 */
#include "commands/catalog/catalog_commands.h"

#include <chrono>
#include <limits>
#include <memory>

#include "catalog/catalog_group_mutation.h"
#include "catalog/catalog_page_records.h"
#include "catalog/catalog_query.h"
#include "catalog/channel_check.h"
#include "catalog/query_cancellation.h"
#include "catalog/record_store.h"
#include "catalog/record_writes.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_frame.h"
#include "common/clock.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "shell/shell.h"

namespace zorvex::catalog_commands {
namespace {

using command_frame::ReadLock;
using command_frame::run_storage_command;
using command_frame::StorageAdmission;
using command_frame::StorageCommand;
using command_frame::StorageJob;

// The page queries' read-only connections: a first page on a new connection reads every page it
// needs from the file, about three times a warm one. Two are kept, for a page query running
// beside another.
database::ReadConnectionPool& page_connections() {
  // A function-local static is built on first use, and C++ guarantees that happens once even when
  // two jobs arrive together. Every page job therefore shares the same pool.
  static database::ReadConnectionPool pool(2);
  return pool;
}

// The page query's job on the blocking pool, on a read-only connection of its own. The frame's
// interrupt check (closing, or the request id cancelled) is the query's cancel flag: the
// progress handler stops a running statement with it, and a query it stopped answers
// "canceled" as the cancellation's answer.
Result<catalog::CatalogPage> run_page_job(const StorageJob& job, const database::ReadyStorage& ready,
                                          const catalog::CatalogPageQuery& query,
                                          catalog::QueryLifecycle& lifecycle) {
  auto& registry = catalog::query_cancellation_registry();
  catalog::note_query_admitted(lifecycle);
  catalog::mark_catalog_query_stage(registry, query.request_id, "worker-enter");
  catalog::mark_catalog_query_stage(registry, query.request_id, "store-admission");
  catalog::mark_catalog_query_stage(registry, query.request_id, "opening-read");
  // The interrupt check returns a Result whose error means "stop", while the query wants a flag
  // that is true for "stop", hence the negation. Capturing the job by reference is fine because
  // the query runs to its end inside this function.
  const auto cancelled = [&job] { return !job.interrupt(); };
  const auto path = ready.root.database();
  // The lambda is called on the spot so that its early return leaves only the lambda. A failure to
  // get a connection still passes through the closing stage marks and the outcome note below.
  auto page = [&]() -> Result<catalog::CatalogPage> {
    auto lease = page_connections().take(path, std::chrono::seconds(2));
    if (!lease) return std::unexpected(lease.error());
    // Brings together what the query needs from its surroundings: the shared cache, the database
    // path, the cancel flag, a counter for progress callbacks and a hook that files stage marks
    // under this request id.
    const catalog::CatalogQueryRun run{
        &catalog::shared_catalog_query_cache(), path, cancelled, [&registry] { catalog::count_progress_callback(registry); },
        [&registry, &query](std::string_view stage) { catalog::mark_catalog_query_stage(registry, query.request_id, stage); }};
    auto result = catalog::run_catalog_query(lease->connection, query, run);
    // Only a connection whose query ended cleanly is kept for the next page.
    if (result) page_connections().give_back(path, std::move(*lease));
    return result;
  }();
  catalog::mark_catalog_query_stage(registry, query.request_id, "sql-end");
  // Asked once more after the query, and the interrupt wins over whatever the query produced. A
  // page that finished just as the request was cancelled is dropped, and a statement stopped
  // midway reports the interrupt's error instead of its own.
  if (auto interrupted = job.interrupt(); !interrupted) page = std::unexpected(interrupted.error());
  catalog::mark_catalog_query_stage(registry, query.request_id, "worker-joined");
  // Comes after the override above, so the lifecycle records the same success or error that the
  // caller receives. Only the outcome is passed on, not the page.
  catalog::note_query_outcome(lifecycle, page ? Result<void>{} : Result<void>(std::unexpected(page.error())));
  return page;
}

}  // namespace

// Arguments are checked before the query is registered, so a call that cannot be parsed leaves no
// trace in the cancellation registry. The request id is copied into the command before the query
// is moved into the job.
void query_catalog_page(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<catalog::CatalogPageQuery>("query");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  // Held by shared pointer because the job's lambda is not mutable: its captures are const, yet
  // run_page_job must still update the lifecycle they point to.
  auto lifecycle = std::make_shared<catalog::QueryLifecycle>(
      catalog::note_query_received(catalog::query_cancellation_registry(), query->request_id));
  StorageCommand command;
  command.admission = StorageAdmission::Request;
  command.request_id = query->request_id;
  command.read_lock = ReadLock::Interruptible;
  command.worker_failed = "catalog-query-worker-failed";
  run_storage_command(
      app, call, std::move(command),
      [query = std::move(*query), lifecycle](const StorageJob& job,
                                            const database::ReadyStorage& ready) {
        return run_page_job(job, ready, query, *lifecycle);
      });
}

// The request id is optional here, unlike in the other argument records below, so a health write
// can be described without one. The two revisions stay as text, which the job interprets.
struct WriteHealthArguments {
  std::string health;
  std::string expected_catalog_revision;
  std::string expected_health_revision;
  std::optional<std::string> request_id;
};

struct ChannelChecksArguments {
  catalog::ChannelCheckBatch request;
  std::string request_id;
};

// The start of the scan in milliseconds, on the same scale as the clock reading it is compared
// with in record_scan_channel_checks.
struct ScanChannelChecksArguments {
  std::int64_t since_ms = 0;
  std::optional<bool> slow_pass;
  std::string request_id;
};

struct ChannelStartArguments {
  std::string channel_id;
  std::int64_t start_ms = 0;
  std::string request_id;
};

struct RequestArguments {
  std::string request_id;
};

// The request id appears twice in this call, once here and once inside the request.
// mutate_catalog_group insists that the two agree.
struct GroupMutationArguments {
  catalog::CatalogGroupRequest request;
  std::string request_id;
};

}  // namespace zorvex::catalog_commands

namespace zorvex::record {

// Ties the names used in the call's arguments to the struct's members. The quoted names are what
// callers send, so changing one breaks them, while a C++ member can be renamed freely if its
// pointer here follows. These specializations must stand before the handlers, because C++ requires
// one to be declared before the first use that would instantiate it.
template <>
struct RecordInfo<catalog_commands::WriteHealthArguments> {
  using R = catalog_commands::WriteHealthArguments;
  static constexpr std::string_view name = "WriteHealthArguments";
  static constexpr auto members = std::make_tuple(
      field("health", &R::health), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedHealthRevision", &R::expected_health_revision), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<catalog_commands::ChannelChecksArguments> {
  using R = catalog_commands::ChannelChecksArguments;
  static constexpr std::string_view name = "ChannelChecksArguments";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<catalog_commands::ScanChannelChecksArguments> {
  using R = catalog_commands::ScanChannelChecksArguments;
  static constexpr std::string_view name = "ScanChannelChecksArguments";
  static constexpr auto members = std::make_tuple(field("sinceMs", &R::since_ms), field("slowPass", &R::slow_pass),
                                                  field("requestId", &R::request_id));
};

template <>
struct RecordInfo<catalog_commands::ChannelStartArguments> {
  using R = catalog_commands::ChannelStartArguments;
  static constexpr std::string_view name = "ChannelStartArguments";
  static constexpr auto members = std::make_tuple(field("channelId", &R::channel_id), field("startMs", &R::start_ms),
                                                  field("requestId", &R::request_id));
};

template <>
struct RecordInfo<catalog_commands::GroupMutationArguments> {
  using R = catalog_commands::GroupMutationArguments;
  static constexpr std::string_view name = "GroupMutationArguments";
  static constexpr auto members = std::make_tuple(field("request", &R::request), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<catalog_commands::RequestArguments> {
  static constexpr std::string_view name = "RequestArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &catalog_commands::RequestArguments::request_id));
};

}  // namespace zorvex::record

namespace zorvex::catalog_commands {

namespace {

// The target type alone selects the fields to read, through its RecordInfo. A failure comes back
// as an error, and the handler has to reject the call with it.
template <class T>
Result<T> arguments(shell::CommandCall& call) {
  return record::read_arguments<T>(call.name, call.args.get());
}

// A clock before the epoch cannot date a check.
Result<std::int64_t> check_clock_now() { return unix_time_ms_or("channel-check-clock-invalid"); }

// The frame of every channel-check command: a required request id, and a job that refuses
// until storage has verified and stops on closing or cancellation.
StorageCommand check_command(std::string request_id) {
  return {.admission = StorageAdmission::Request, .request_id = std::move(request_id), .read_lock = ReadLock::RequestBound};
}

// Runs `job(ready, now, interrupt)` in the channel-check frame, the clock read before admission.
template <class Job>
void run_check_job(shell::App& app, shell::CommandCall& call, std::string request_id, std::int64_t now, Job job) {
  // The time is captured by value, so a check carries the moment its command was handled even if
  // the job starts later. The job is called through a const capture, so it must be callable as
  // const; a plain function pointer works as well as a lambda.
  run_storage_command(
      app, call, check_command(std::move(request_id)),
      [job = std::move(job), now](const StorageJob& scope, const database::ReadyStorage& ready) {
        return job(ready, now, scope.interrupt);
      });
}

}  // namespace

// Does its work right here instead of as a storage job, so a cancellation does not itself go
// through the admission and locking of the query it is meant to stop.
void cancel_catalog_query(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  // The frame's state may not be there, and without it there is no request table to cancel in, so
  // the call is rejected before the registry is touched.
  const auto state = app.try_state<command_frame::NativeState>();
  if (!state) return std::move(call.resolver).reject("request-lock");
  shell::resolve_null_or_error(
      std::move(call.resolver),
      catalog::cancel_catalog_query_request(catalog::query_cancellation_registry(), state->requests, *request_id));
}

// Needs neither arguments nor application state, only the registry, so it has no failure path of
// its own.
void query_cancellation_snapshot(shell::App&, shell::CommandCall& call) {
  std::move(call.resolver)
      .resolve_json(record::write_text(catalog::snapshot_query_cancellations(catalog::query_cancellation_registry())));
}

void write_health(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<WriteHealthArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The revision texts and the document are judged by the job, after its admission.
  StorageCommand command{
      .admission = StorageAdmission::Request, .request_id = args->request_id, .read_lock = ReadLock::Interruptible};
  run_storage_command(
      app, call, std::move(command),
      [args = std::move(*args)](const StorageJob& job, const database::ReadyStorage& ready) {
        return catalog::locked_write_health(ready, args.health, args.expected_catalog_revision,
                                            args.expected_health_revision, job.interrupt);
      });
}

void read_scan_health(shell::App& app, shell::CommandCall& call) {
  // Uses a default command and a job that takes no ReadyStorage. The job instead passes the
  // state's storage and its readiness record to check_storage_revisions, along with the
  // verification to run.
  run_storage_command(app, call, {}, [](const StorageJob& job) {
    const database::RootVerification<catalog::ScanHealth> verify = catalog::verify_scan_health;
    return database::check_storage_revisions(*job.state.storage, *job.state.storage_ready, verify);
  });
}

void record_channel_checks(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<ChannelChecksArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The batch is validated before the clock is read and before the frame is entered, so a bad
  // batch costs no storage work.
  if (auto valid = catalog::validate_channel_checks(args->request); !valid) {
    return shell::reject(std::move(call.resolver), valid.error());
  }
  auto now = check_clock_now();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  // The id is copied while only the request member is moved, so the order in which the compiler
  // evaluates these arguments does not matter.
  run_check_job(app, call, args->request_id, *now,
                [batch = std::move(args->request)](const database::ReadyStorage& ready, std::int64_t at,
                                                   const database::InterruptCheck& interrupt) {
                  return catalog::store_channel_checks(ready, batch, at, interrupt);
                });
}

void record_scan_channel_checks(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<ScanChannelChecksArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto now = check_clock_now();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  // Accepts a start from now back to exactly the window's length ago. With now at 10000, a start
  // of 10000 passes with a difference of 0, and 10001 is refused as being in the future. The first
  // two tests must come first: they keep the start between 0 and now, so the subtraction cannot
  // overflow even for an extreme input.
  if (args->since_ms < 0 || args->since_ms > *now || *now - args->since_ms > catalog::kScanCheckWindowMs) {
    return std::move(call.resolver).reject("channel-check-invalid");
  }
  run_check_job(app, call, args->request_id, *now,
                [since = args->since_ms, slow_pass = args->slow_pass.value_or(false)](
                    const database::ReadyStorage& ready, std::int64_t at, const database::InterruptCheck& interrupt) {
                  return catalog::store_scan_channel_checks(ready, since, at, slow_pass, interrupt);
                });
}

void record_channel_start(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<ChannelStartArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto now = check_clock_now();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  // The start time is not compared with the clock here; both values go to store_channel_start
  // together.
  run_check_job(app, call, args->request_id, *now,
                [id = std::move(args->channel_id), start = args->start_ms](
                    const database::ReadyStorage& ready, std::int64_t at, const database::InterruptCheck& interrupt) {
                  return catalog::store_channel_start(ready, id, start, at, interrupt);
                });
}

void read_channel_checks(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<RequestArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  auto now = check_clock_now();
  if (!now) return shell::reject(std::move(call.resolver), now.error());
  // The loader already has the (ready, now, interrupt) shape that run_check_job calls, so it is
  // passed without a wrapper. Reading therefore needs a valid clock too, and is rejected without
  // one.
  run_check_job(app, call, args->request_id, *now, &catalog::load_channel_checks);
}

void mutate_catalog_group(shell::App& app, shell::CommandCall& call) {
  auto args = arguments<GroupMutationArguments>(call);
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // The two ids are compared while the command is being built, before the request is moved into
  // the job, and the check keeps only the resulting bool. Ids "a1" and "A1" differ, so that call
  // would be refused with catalog-group-invalid-request. Without the check, a cancellation by the
  // registered id could concern a request that names another.
  StorageCommand command{.admission = StorageAdmission::Request,
                         .request_id = args->request_id,
                         // Byte for byte: the id registered is the one the request carries.
                         .arguments_check = [same = args->request_id == args->request.request_id]() -> Result<void> {
                           if (!same) return std::unexpected(Error{"catalog-group-invalid-request"});
                           return {};
                         },
                         .read_lock = ReadLock::RequestBound};
  run_storage_command(
      app, call, std::move(command),
      [request = std::move(args->request)](const StorageJob& job, const database::ReadyStorage& ready) {
        return catalog::locked_mutate_catalog_group(ready, request, job.interrupt);
      });
}

}  // namespace zorvex::catalog_commands
