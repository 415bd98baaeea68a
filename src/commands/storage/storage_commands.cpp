#include "commands/storage/storage_commands.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "commands/storage/storage_location_jobs.h"
#include "commands/storage/storage_startup_job.h"
#include "common/command_arguments.h"
#include "catalog/record_store.h"
#include "database/storage_job_frame.h"
#include "commands/frame/native_state.h"
#include "shell/request_registry.h"
#include "platform/startup_milestones.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::storage_commands {
namespace {

namespace asio = boost::asio;
using boost::json::object;
using boost::json::value;

value text_or_null(const std::optional<std::string>& text) {
  return text ? value(*text) : value(nullptr);
}

std::string commit_json(const catalog::CommitRevisions& commit) {
  object reply;
  reply["committed"] = commit.committed;
  reply["catalogRevision"] = commit.catalog_revision;
  reply["healthRevision"] = commit.health_revision;
  if (commit.checkpoint_revision) reply["checkpointRevision"] = *commit.checkpoint_revision;
  return boost::json::serialize(reply);
}

// Replies with the job's JSON text or its code.
void answer(shell::Resolver& resolver, const Result<std::string>& result) {
  if (result) {
    std::move(resolver).resolve_json(*result);
  } else {
    std::move(resolver).reject(result.error().code);
  }
}

// Runs `job` on the blocking pool; a job that throws answers "storage-worker-failed".
template <class Job>
asio::awaitable<Result<std::string>> run_storage_job(shell::App& app, Job& job) {
  try {
    co_return co_await shell::run_blocking(app.runtime(), job);
  } catch (...) {
    co_return fail("storage-worker-failed");
  }
}

// The lock-only job frame: read lock, stored failure code, then `action` on the ready storage.
template <class Action>
Result<std::string> with_ready_storage(database::StorageCell& cell, const Action& action) {
  return database::run_storage_frame(
      cell, {}, [&](const database::ReadyStorage& ready, std::uint64_t) { return action(ready); });
}

struct Context {
  std::shared_ptr<NativeState> state;
  std::shared_ptr<StorageRootState> root;
};

Result<Context> context_of(shell::App& app) {
  auto state = app.try_state<NativeState>();
  auto root = app.try_state<StorageRootState>();
  if (!state || !root) return fail("storage-initializing");
  return Context{std::move(state), std::move(root)};
}

// --- The recovery view.

asio::awaitable<void> answer_recovery_status(shell::App& app, shell::Resolver resolver) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto entered = enter_operation(*context->state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  co_await ensure_storage_started(app);
  const auto& state = *context->state;
  if (state.closing->load()) co_return std::move(resolver).reject("application-closing");
  auto guard = state.storage->read_lock();
  if (!guard) co_return std::move(resolver).reject("storage-lock");
  const auto& contents = **guard;
  const bool healthy = contents.state.is_ready() || state.storage_ready->load();
  const bool explicit_environment = context->root->explicit_environment;
  object reply;
  reply["platform"] = "linux";
  reply["available"] = !explicit_environment && !healthy && context->root->bookmarks.has_value() &&
                       !state.closing->load();
  reply["state"] = state.storage_choice->busy.load() ? "choosing" : healthy ? "healthy" : "failed";
  reply["errorCategory"] = contents.state.is_ready()
                               ? value(nullptr)
                               : value(database::storage_recovery_category(contents.state.failure));
  reply["explicitEnvironment"] = explicit_environment;
  std::move(resolver).resolve_json(boost::json::serialize(reply));
}

// Clears the busy flag of the storage choice when it goes (the command took the flag).
class ChoiceBusy {
 public:
  explicit ChoiceBusy(std::shared_ptr<StorageChoice> choice) : choice_(std::move(choice)) {}
  ChoiceBusy(const ChoiceBusy&) = delete;
  ChoiceBusy& operator=(const ChoiceBusy&) = delete;
  ~ChoiceBusy() { choice_->busy.store(false); }

 private:
  std::shared_ptr<StorageChoice> choice_;
};

enum class LocationCommand { Retry, Choose };

asio::awaitable<void> answer_location_command(shell::App& app, shell::Resolver resolver,
                                              LocationCommand command, std::string path) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto entered = enter_operation(*context->state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  co_await ensure_storage_started(app);
  auto& state = *context->state;
  if (state.closing->load()) co_return std::move(resolver).reject("application-closing");
  if (command == LocationCommand::Choose) {
    if (context->root->explicit_environment) {
      co_return std::move(resolver).reject("storage-explicit-environment-restart-required");
    }
    auto guard = state.storage->read_lock();
    if (!guard) co_return std::move(resolver).reject("storage-lock");
    // Working storage is never switched: nothing of the new directory is touched.
    if (state.storage_ready->load() || (**guard).state.is_ready()) {
      co_return std::move(resolver).reject("storage-healthy-switch-refused");
    }
  }
  bool expected = false;
  if (!state.storage_choice->busy.compare_exchange_strong(expected, true)) {
    co_return std::move(resolver).reject("storage-choice-busy");
  }
  auto busy = std::make_unique<ChoiceBusy>(state.storage_choice);
  const LocationJobContext job_context{state, *context->root, state.storage_choice->generation.load()};
  auto job = [job_context, command, path, keep = *context]() -> Result<std::string> {
    if (command == LocationCommand::Retry) {
      auto mode = retry_storage_blocking(job_context);
      if (!mode) return std::unexpected(mode.error());
      object reply;
      reply["dataMode"] = *mode;
      reply["retryReady"] = true;
      return boost::json::serialize(reply);
    }
    if (auto chosen = choose_storage_directory_blocking(job_context, path); !chosen) {
      return std::unexpected(chosen.error());
    }
    return R"({"dataMode":"explicit-directory","restartPersistent":true})";
  };
  const auto result = co_await run_storage_job(app, job);
  busy.reset();  // before the reply: a status asked right after it no longer says "choosing"
  answer(resolver, result);
}

// --- The record store.

asio::awaitable<void> answer_read_record(shell::App& app, shell::Resolver resolver,
                                         std::string name) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto entered = enter_operation(*context->state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  co_await ensure_storage_started(app);
  if (context->state->closing->load()) co_return std::move(resolver).reject("application-closing");
  auto job = [cell = context->state->storage, name]() -> Result<std::string> {
    return with_ready_storage(*cell, [&](const database::ReadyStorage& ready) -> Result<std::string> {
      auto text = catalog::read_named_record(ready, name);
      if (!text) return std::unexpected(text.error());
      return boost::json::serialize(text_or_null(*text));
    });
  };
  const auto result = co_await run_storage_job(app, job);
  answer(resolver, result);
}

std::string verified_pair_json(const catalog::VerifiedStoredPair& pair) {
  object reply;
  reply["catalog"] = text_or_null(pair.catalog);
  reply["preferences"] = text_or_null(pair.preferences);
  reply["health"] = text_or_null(pair.health);
  reply["catalogRevision"] = pair.catalog_revision;
  reply["healthRevision"] = pair.health_revision;
  return boost::json::serialize(reply);
}

asio::awaitable<void> answer_read_record_pair(shell::App& app, shell::Resolver resolver) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto* milestones = startup_milestones();
  const bool traced = milestones != nullptr && milestones->claim_first_read();
  const auto trace = [traced](NativeMilestone milestone, std::optional<MilestoneOutcome> outcome = {}) {
    if (traced) record_startup_milestone(milestone, outcome);
  };
  Result<std::string> result = fail("application-closing");
  if (auto entered = enter_operation(*context->state)) {
    co_await ensure_storage_started(app);
    trace(NativeMilestone::ReadPairStartupJoined);
    if (!context->state->closing->load()) {
      trace(NativeMilestone::ReadPairWorkerQueued);
      auto job = [state = context->state, trace]() -> Result<std::string> {
        trace(NativeMilestone::ReadPairWorkerStarted);
        trace(NativeMilestone::ReadPairSnapshotStarted);
        const database::RootVerification<catalog::VerifiedStoredPair> verify =
            catalog::verify_stored_pair;
        auto pair = database::check_storage_revisions(*state->storage, *state->storage_ready, verify);
        trace(NativeMilestone::ReadPairSnapshotFinished,
              pair ? MilestoneOutcome::Succeeded : MilestoneOutcome::Failed);
        if (!pair) return std::unexpected(pair.error());
        return verified_pair_json(*pair);
      };
      result = co_await run_storage_job(app, job);
    }
  }
  if (traced) milestones->finish_first_read(result.has_value());
  answer(resolver, result);
}

// The registration of the request id when one is given; dropping it releases the id.
// Null without an id: such a request cannot be canceled.
Result<std::shared_ptr<Poisonable<RequestRegistration>>> register_optional(
    NativeState& state, const std::optional<std::string>& id) {
  if (!id) return nullptr;
  auto holder = std::make_shared<Poisonable<RequestRegistration>>("request-lock");
  auto registry = state.requests.lock();
  if (!registry) return std::unexpected(registry.error());
  auto registration = register_request_id(**registry, *id);
  if (!registration) return std::unexpected(registration.error());
  if (auto slot = holder->lock()) **slot = std::move(*registration);
  return holder;
}

// The write jobs' frame: interrupt check, read lock, interrupt check, stored failure, action.
template <class Action>
Result<std::string> run_checked_write(NativeState& state, const database::InterruptCheck& check,
                                      const Action& action) {
  return database::run_storage_frame(
      *state.storage, database::interrupt_checks(check),
      [&](const database::ReadyStorage& ready, std::uint64_t) { return action(ready); });
}

struct WriteRequest {
  std::string name;  // write_record_receipt; empty for the pair
  std::string contents;
  std::optional<std::string> expected_catalog_revision;
  std::optional<std::string> request_id;
  catalog::RecordPairWrite<catalog::CheckpointMutation> pair;
};

enum class WriteCommand { Pair, Receipt };

asio::awaitable<void> answer_checked_write(shell::App& app, shell::Resolver resolver,
                                           WriteCommand command, WriteRequest request) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto state = context->state;
  if (state->closing->load()) co_return std::move(resolver).reject("application-closing");
  auto registration = register_optional(*state, request.request_id);
  if (!registration) co_return std::move(resolver).reject(registration.error().code);
  auto entered = enter_operation(*state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  const std::optional<std::string> request_id = request.request_id;
  auto job = [state, command, request = std::move(request),
              registration = *registration]() -> Result<std::string> {
    const database::InterruptCheck check = [&] {
      return database::check_closing_or_canceled(*state->closing, registration.get());
    };
    return run_checked_write(*state, check, [&](const database::ReadyStorage& ready) -> Result<std::string> {
      auto written = command == WriteCommand::Pair
                         ? catalog::locked_write_record_pair(ready, request.pair, check)
                         : catalog::locked_write_record_receipt(ready, request.name, request.contents,
                                                                 request.expected_catalog_revision,
                                                                 check);
      if (!written) return std::unexpected(written.error());
      return commit_json(*written);
    });
  };
  const auto result = co_await run_storage_job(app, job);
  if (request_id) {
    // Released before the reply, so the page may use the id again at once.
    auto registry = state->requests.lock();
    if (!registry) co_return std::move(resolver).reject("request-lock");
    release_request_id(**registry, *request_id);
  }
  answer(resolver, result);
}

asio::awaitable<void> answer_write_record(shell::App& app, shell::Resolver resolver,
                                          std::string name, std::string contents) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto entered = enter_operation(*context->state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  auto job = [state = context->state, name, contents = std::move(contents)]() -> Result<std::string> {
    return with_ready_storage(*state->storage, [&](const database::ReadyStorage& ready) -> Result<std::string> {
      auto written = catalog::locked_write_record(ready, name, contents, *state->closing);
      if (!written) return std::unexpected(written.error());
      return "null";
    });
  };
  const auto result = co_await run_storage_job(app, job);
  answer(resolver, result);
}

asio::awaitable<void> answer_guide_capture(shell::App& app, shell::Resolver resolver) {
  auto context = context_of(app);
  if (!context) co_return std::move(resolver).reject(context.error().code);
  auto entered = enter_operation(*context->state);
  if (!entered) co_return std::move(resolver).reject(entered.error().code);
  auto job = [state = context->state]() -> Result<std::string> {
    // Readiness is asked under the lock only: the capture needs a verified storage.
    const database::InterruptCheck verified = [&]() -> Result<void> {
      if (!state->storage_ready->load()) return fail("storage-not-ready");
      return {};
    };
    return database::run_storage_frame(
        *state->storage, {{}, verified, std::nullopt},
        [](const database::ReadyStorage& ready, std::uint64_t) -> Result<std::string> {
          auto capture = catalog::read_record_capture(ready);
          if (!capture) return std::unexpected(capture.error());
          object reply;
          reply["catalog"] = text_or_null(capture->catalog);
          reply["preferences"] = text_or_null(capture->preferences);
          reply["catalogRevision"] = capture->catalog_revision;
          return boost::json::serialize(reply);
        });
  };
  const auto result = co_await run_storage_job(app, job);
  answer(resolver, result);
}

void spawn(shell::App& app, shell::CommandCall& call, asio::awaitable<void> task) {
  shell::spawn_task(app.runtime(), call.name, std::move(task));
}

}  // namespace

void storage_recovery_status(shell::App& app, shell::CommandCall& call) {
  spawn(app, call, answer_recovery_status(app, std::move(call.resolver)));
}

void retry_storage(shell::App& app, shell::CommandCall& call) {
  spawn(app, call, answer_location_command(app, std::move(call.resolver), LocationCommand::Retry, {}));
}

void choose_storage_directory(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto path = args.required<std::string>("path");
  if (!path) return std::move(call.resolver).reject(path.error());
  spawn(app, call,
        answer_location_command(app, std::move(call.resolver), LocationCommand::Choose, std::move(*path)));
}

void read_record(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto name = args.required<std::string>("name");
  if (!name) return std::move(call.resolver).reject(name.error());
  spawn(app, call, answer_read_record(app, std::move(call.resolver), std::move(*name)));
}

void read_record_pair(shell::App& app, shell::CommandCall& call) {
  spawn(app, call, answer_read_record_pair(app, std::move(call.resolver)));
}

void write_record(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  auto name = args.required<std::string>("name");
  if (!name) return std::move(call.resolver).reject(name.error());
  auto contents = args.required<std::string>("contents");
  if (!contents) return std::move(call.resolver).reject(contents.error());
  spawn(app, call,
        answer_write_record(app, std::move(call.resolver), std::move(*name), std::move(*contents)));
}

void write_record_pair(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  WriteRequest request;
  const auto read_text = [&](std::string_view key, std::optional<std::string>& out, bool required) {
    if (required) {
      auto v = args.required<std::string>(key);
      if (!v) return std::optional<std::string>(v.error());
      out = std::move(*v);
      return std::optional<std::string>();
    }
    auto v = args.optional<std::string>(key);
    if (!v) return std::optional<std::string>(v.error());
    out = std::move(*v);
    return std::optional<std::string>();
  };
  auto& pair = request.pair;
  std::optional<std::string> checkpoint_revision;
  const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
      {"catalog", &pair.pair.catalog},
      {"preferences", &pair.pair.preferences},
      {"health", &pair.health},
      {"expectedCatalogRevision", &pair.expected_catalog_revision},
      {"expectedHealthRevision", &pair.expected_health_revision}};
  for (const auto& [key, out] : texts) {
    const bool required = key == "catalog" || key == "preferences";
    if (auto error = read_text(key, *out, required)) return std::move(call.resolver).reject(*error);
  }
  if (const auto* checkpoint = call.args->if_contains("scanCheckpoint"); checkpoint && !checkpoint->is_null()) {
    if (!checkpoint->is_object()) {
      return std::move(call.resolver).reject("command write_record_pair invalid type for key scanCheckpoint");
    }
    pair.checkpoint = *checkpoint;
  }
  if (auto error = read_text("expectedCheckpointRevision", checkpoint_revision, false)) {
    return std::move(call.resolver).reject(*error);
  }
  if (auto error = read_text("requestId", request.request_id, false)) {
    return std::move(call.resolver).reject(*error);
  }
  if (pair.checkpoint.has_value() != checkpoint_revision.has_value()) {
    return std::move(call.resolver).reject("scan-checkpoint-revision-required");
  }
  pair.checkpoint_revision = checkpoint_revision.value_or("");
  spawn(app, call,
        answer_checked_write(app, std::move(call.resolver), WriteCommand::Pair, std::move(request)));
}

void write_record_receipt(shell::App& app, shell::CommandCall& call) {
  const record::CommandArguments args(call.name, call.args.get());
  WriteRequest request;
  auto name = args.required<std::string>("name");
  if (!name) return std::move(call.resolver).reject(name.error());
  auto contents = args.required<std::string>("contents");
  if (!contents) return std::move(call.resolver).reject(contents.error());
  auto revision = args.optional<std::string>("expectedCatalogRevision");
  if (!revision) return std::move(call.resolver).reject(revision.error());
  auto id = args.optional<std::string>("requestId");
  if (!id) return std::move(call.resolver).reject(id.error());
  request.name = std::move(*name);
  request.contents = std::move(*contents);
  request.expected_catalog_revision = std::move(*revision);
  request.request_id = std::move(*id);
  spawn(app, call,
        answer_checked_write(app, std::move(call.resolver), WriteCommand::Receipt, std::move(request)));
}

void read_guide_capture(shell::App& app, shell::CommandCall& call) {
  spawn(app, call, answer_guide_capture(app, std::move(call.resolver)));
}

}  // namespace zorvex::storage_commands
