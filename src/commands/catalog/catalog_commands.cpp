#include "commands/catalog/catalog_commands.h"

#include <chrono>
#include <memory>

#include "catalog/catalog_page_records.h"
#include "catalog/catalog_query.h"
#include "catalog/query_cancellation.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_frame.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "shell/shell.h"

namespace zorvex::catalog_commands {
namespace {

// The page query's job on the blocking pool, on a read-only connection of its own. The frame's
// interrupt check (closing, or the request id cancelled) is the query's cancel flag: the
// progress handler stops a running statement with it, and a query it stopped answers
// "canceled" as the cancellation's answer.
Result<catalog::CatalogPage> run_page_job(const storage_commands::StorageJob& job, const database::ReadyStorage& ready,
                                          const catalog::CatalogPageQuery& query,
                                          catalog::QueryLifecycle& lifecycle) {
  auto& registry = catalog::query_cancellation_registry();
  catalog::note_query_admitted(lifecycle);
  catalog::mark_catalog_query_stage(registry, query.request_id, "worker-enter");
  catalog::mark_catalog_query_stage(registry, query.request_id, "store-admission");
  catalog::mark_catalog_query_stage(registry, query.request_id, "opening-read");
  const auto cancelled = [&job] { return !job.interrupt(); };
  const auto path = ready.root.database();
  auto page = [&]() -> Result<catalog::CatalogPage> {
    auto connection = database::open_database_checked(path, std::chrono::seconds(2));
    if (!connection) return std::unexpected(connection.error());
    const catalog::CatalogQueryRun run{
        &catalog::shared_catalog_query_cache(), path, cancelled, [&registry] { catalog::count_progress_callback(registry); },
        [&registry, &query](std::string_view stage) { catalog::mark_catalog_query_stage(registry, query.request_id, stage); }};
    return catalog::run_catalog_query(*connection, query, run);
  }();
  catalog::mark_catalog_query_stage(registry, query.request_id, "sql-end");
  if (auto interrupted = job.interrupt(); !interrupted) page = std::unexpected(interrupted.error());
  catalog::mark_catalog_query_stage(registry, query.request_id, "worker-joined");
  catalog::note_query_outcome(lifecycle, page ? Result<void>{} : Result<void>(std::unexpected(page.error())));
  return page;
}

}  // namespace

void query_catalog_page(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto query = args.required<catalog::CatalogPageQuery>("query");
  if (!query) return shell::reject(std::move(call.resolver), query.error());
  auto lifecycle = std::make_shared<catalog::QueryLifecycle>(
      catalog::note_query_received(catalog::query_cancellation_registry(), query->request_id));
  storage_commands::StorageCommand command;
  command.admission = storage_commands::Admission::Request;
  command.request_id = query->request_id;
  command.read_lock = storage_commands::ReadLock::Interruptible;
  command.worker_failed = "catalog-query-worker-failed";
  storage_commands::run_storage_command(
      app, call, std::move(command),
      [query = std::move(*query), lifecycle](const storage_commands::StorageJob& job,
                                            const database::ReadyStorage& ready) {
        return run_page_job(job, ready, query, *lifecycle);
      });
}

void cancel_catalog_query(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  const auto request_id = args.required<std::string>("requestId");
  if (!request_id) return shell::reject(std::move(call.resolver), request_id.error());
  const auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("request-lock");
  shell::resolve_null_or_error(
      std::move(call.resolver),
      catalog::cancel_catalog_query_request(catalog::query_cancellation_registry(), state->requests, *request_id));
}

void query_cancellation_snapshot(shell::App&, shell::CommandCall& call) {
  std::move(call.resolver)
      .resolve_json(record::write_text(catalog::snapshot_query_cancellations(catalog::query_cancellation_registry())));
}

}  // namespace zorvex::catalog_commands
