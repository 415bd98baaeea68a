/*
 * Turns the arguments of three preview commands into one PreviewRequest and answers each from a
 * task of its own. That task reads the clock once, checks a receipt if there is one, reads the
 * source's scope on the blocking pool and compares it with the request. Only then does it register
 * the request id and hand the work to the owner, together with callbacks for fetching and parsing.
 * The same instant serves the scope read, the fetch and the parse, so they agree on what now
 * means. The storage generation travels with the scope, which lets a receipt from a replaced
 * storage root be refused.
 */
#include "commands/guide/guide_preview_commands.h"

#include <memory>
#include <utility>

#include "commands/frame/native_state.h"
#include "commands/guide/guide_frame.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/storage_job_frame.h"
#include "guide/builtin_guide.h"
#include "guide/guide_input.h"
#include "guide/guide_rules.h"
#include "guide/mapping_receipts.h"
#include "guide/native_guide/native_guides.h"
#include "guide/retention_scope.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

// The argument records are filled by read_arguments through the RecordInfo specialisations below,
// which tie each member to its argument name.
struct PreviewArguments {
  std::string source_id;
  std::string request_id;
};

struct ProposedPreviewArguments {
  guide::GuideSource source;
  std::string request_id;
};

struct MappedPreviewArguments {
  guide::Receipt receipt;
  std::string request_id;
};

}  // namespace zorvex::guide_commands

// These specialisations have to be declared before the first read_arguments that uses them, which
// is why the namespace is closed here and opened again afterwards. The strings in members are the
// argument names callers send, so changing one changes the command's interface.
template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::PreviewArguments> {
  using T = zorvex::guide_commands::PreviewArguments;
  static constexpr std::string_view name = "PreviewArguments";
  static constexpr auto members = std::make_tuple(field("sourceId", &T::source_id), field("requestId", &T::request_id));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::ProposedPreviewArguments> {
  using T = zorvex::guide_commands::ProposedPreviewArguments;
  static constexpr std::string_view name = "ProposedPreviewArguments";
  static constexpr auto members = std::make_tuple(field("source", &T::source), field("requestId", &T::request_id));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide_commands::MappedPreviewArguments> {
  using T = zorvex::guide_commands::MappedPreviewArguments;
  static constexpr std::string_view name = "MappedPreviewArguments";
  static constexpr auto members = std::make_tuple(field("receipt", &T::receipt), field("requestId", &T::request_id));
};

namespace zorvex::guide_commands {
namespace {

namespace asio = boost::asio;

// `reads` (Result<RetentionScope>()) inside one read transaction.
template <class Reads>
Result<guide::RetentionScope> in_read_transaction(database::Connection& connection, Reads reads) {
  // The transaction makes several reads see one state of the database. Without it, a write between
  // the receipt check and the source read could pair a valid receipt with a newer source.
  auto transaction = database::Transaction::begin(connection, "BEGIN");
  if (!transaction) return std::unexpected(guide::guide_db_error(transaction.error()));
  auto scope = reads();
  // A failed read keeps its own error and skips the commit.
  if (!scope) return scope;
  // A commit that fails discards the scope, although the reads themselves succeeded.
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(guide::guide_db_error(committed.error()));
  }
  return scope;
}

// The scope of the previewed source, read in one read transaction of the job's own connection.
struct ScopeReader {
  // There is one call operator for each alternative of PreviewedSource, picked by std::visit. A
  // new alternative without its own operator does not compile.
  database::Connection& connection;
  std::int64_t instant;

  // A stored source goes straight to the guide function, without in_read_transaction, unlike the
  // two forms below.
  Result<guide::RetentionScope> operator()(const std::string& source_id) const {
    return guide::commit_guide_mapping_scope(connection, source_id, instant);
  }
  Result<guide::RetentionScope> operator()(const guide::GuideSource& proposal) const {
    return in_read_transaction(connection,
                               [&] { return guide::propose_retention_scope(connection, proposal, instant); });
  }
  // The receipt's scope must still hold (strictly, at the receipt's source revision) in the same
  // read as the source's own scope.
  Result<guide::RetentionScope> operator()(const guide::Receipt& receipt) const {
    return in_read_transaction(connection, [&]() -> Result<guide::RetentionScope> {
      // The receipt's own source revision is passed as the expected one, so a source edited since
      // the mapping was saved is refused here, before its scope is read.
      if (auto held = guide::check_mapping_scope(connection, receipt, receipt.source_revision, true); !held) {
        return std::unexpected(held.error());
      }
      return guide::require_guide_source(connection, receipt.mapping.guide_source_id, instant);
    });
  }
};

// Runs on a blocking thread. The generation handed in by the storage frame is returned with the
// scope, since a generation fetched later might already belong to another root.
Result<guide::PreviewRead> read_previewed_source(command_frame::NativeState& state, const PreviewedSource& source,
                                                 std::int64_t instant) {
  return database::run_storage_frame(
      *state.storage, database::FrameChecks{},
      [&](const database::ReadyStorage& ready, std::uint64_t generation) -> Result<guide::PreviewRead> {
        auto scope = on_read_connection(ready, [&](database::Connection& connection) {
          return std::visit(ScopeReader{connection, instant}, source);
        });
        if (!scope) return std::unexpected(scope.error());
        // The scope is put behind a shared pointer to const, so later steps can hold it without
        // copying and cannot change it.
        return guide::PreviewRead{std::make_shared<const guide::RetentionScope>(std::move(*scope)), generation};
      });
}

// Step 4 on the blocking pool; the operation guard goes with the job. Not inlined: g++ 12 takes
// an inlined coroutine frame allocation for a mismatched delete.
[[gnu::noinline]] asio::awaitable<Result<guide::PreviewRead>> read_on_pool(
    shell::App& app, std::shared_ptr<command_frame::NativeState> state, const PreviewedSource& source,
    std::int64_t instant) {
  // The operation is entered before the job is queued, so an application that is already closing
  // refuses the preview instead of starting a storage read.
  auto operation = command_frame::enter_operation(*state);
  if (!operation) co_return std::unexpected(operation.error());
  // Should the job be copied on its way to the pool, the copies share this one guard, and the
  // operation is not ended once for each copy.
  auto guard = std::make_shared<shell::OperationGuard>(std::move(*operation));
  // The source is captured by reference. That holds because it lives in the request of
  // run_preview_steps, whose frame stays suspended until this read is awaited to its end. Starting
  // the job without awaiting it would leave the reference dangling.
  auto job = [state, &source, instant, guard] {
    auto read = read_previewed_source(*state, source, instant);
    // Ends the operation as soon as the read is over, without waiting for the last owner of the
    // job to go.
    guard->end();
    return read;
  };
  // Exceptions from the job or from the pool become an error code here; coded failures come back
  // as the job's result and pass through unchanged.
  try {
    co_return co_await shell::run_blocking(app.runtime(), job);
  } catch (...) {
    co_return fail("guide-worker-failed");
  }
}

// Location, flag and network are taken by value because a coroutine keeps its parameters in its
// own frame, while the callback that starts it returns at once.
asio::awaitable<Result<guide::GuideFileBytes>> fetch_previewed(shell::Runtime& runtime, std::string location,
                                                               bool allow_http, std::int64_t now_ms,
                                                               guide::CancelFlag flag,
                                                               discovery::NetworkAccess network) {
  co_return co_await guide::fetch_guide_input(runtime, std::move(location), allow_http, now_ms, std::move(flag),
                                              std::move(network));
}

asio::awaitable<Result<guide::ParsedGuide>> parse_previewed(shell::Runtime& runtime, guide::GuideFileBytes bytes,
                                                            std::string location, std::int64_t now_ms,
                                                            guide::CancelFlag flag, shell::OperationGuard guard) {
  // The job owns its bytes and text, so it does not depend on this coroutine's frame. The flag is
  // copied, not moved, because the waiting call below needs it too: one cancellation reaches both
  // the parser and the wait.
  auto job = [bytes = std::move(bytes), location = std::move(location), now_ms, flag,
              guard = std::move(guard)]() mutable {
    auto parsed = guide::run_guide_parse_job(std::move(bytes), location, now_ms, *flag);
    guard.end();
    return parsed;
  };
  co_return co_await guide::await_guide_parse_job<guide::ParsedGuide>(runtime, std::move(job), std::move(flag));
}

// The owner's part of the preview, with the application's fetch and parse.
guide::PreviewInOwner owner_preview(shell::App& app, const std::shared_ptr<command_frame::NativeState>& state,
                                    std::shared_ptr<guide::NativeGuides> guides, PreviewRequest request,
                                    guide::PreviewRead read, std::stop_token cancellation, std::int64_t instant) {
  shell::Runtime& runtime = app.runtime();
  // With nothing registered, a default NetworkAccess is used.
  const auto registered = app.try_state<GuidePreviewNetwork>();
  discovery::NetworkAccess network = registered ? registered->access : discovery::NetworkAccess{};
  // The request's parts are moved out one by one, but its source is only looked at, to tell
  // whether it is a proposal. The callbacks run later, so they hold the state by shared pointer
  // and the instant and network by value; only the runtime is held by reference and must outlive
  // them.
  return guide::PreviewInOwner{
      .guides = std::move(guides),
      .request_id = std::move(request.request_id),
      .read = std::move(read),
      .bytes = std::move(request.bytes),
      .upload = std::move(request.upload),
      .proposed = std::holds_alternative<guide::GuideSource>(request.source),
      .cancellation = std::move(cancellation),
      .enter_operation = [state] { return command_frame::enter_operation(*state); },
      .fetch = [&runtime, instant, network](const guide::GuideSource& fetched, guide::CancelFlag flag) {
        return fetch_previewed(runtime, fetched.location, fetched.allow_http, instant, std::move(flag), network);
      },
      .parse = [&runtime, instant](guide::GuideFileBytes bytes, std::string location, guide::CancelFlag flag,
                                   shell::OperationGuard guard) {
        return parse_previewed(runtime, std::move(bytes), std::move(location), instant, std::move(flag),
                               std::move(guard));
      },
  };
}

// Owns the resolver, since the command call may be gone when the preview ends. Each path hands it
// over once, so the caller gets a single answer.
asio::awaitable<void> answer_task(shell::App& app, shell::Resolver resolver, PreviewRequest request) {
  auto summary = co_await run_guide_preview(app, std::move(request));
  if (!summary) {
    shell::reject(std::move(resolver), summary.error());
  } else {
    std::move(resolver).resolve_json(record::write_text(*summary));
  }
}

asio::awaitable<Result<guide::PreviewSummary>> run_preview_steps(shell::App& app, PreviewRequest request) {
  const auto now_ms = guide::guide_now_ms();
  if (!now_ms) co_return std::unexpected(now_ms.error());
  // Points into the request, so it may be used only until the request is moved to the owner at the
  // end.
  const auto* receipt = std::get_if<guide::Receipt>(&request.source);
  std::uint64_t receipt_root = 0;
  if (receipt) {
    // Needs neither storage nor application state, so a malformed receipt is refused before any
    // work is queued. The result is the receipt's root generation as a number, kept for the
    // comparison after the read.
    auto valid = guide::validate_mapping_receipt(*receipt);
    if (!valid) co_return std::unexpected(valid.error());
    receipt_root = *valid;
  }
  const auto state = app.try_state<command_frame::NativeState>();
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!state || !guides) co_return fail("application-closing");

  auto read = co_await read_on_pool(app, state, request.source, *now_ms);
  if (!read) co_return std::unexpected(read.error());
  if (receipt) {
    // Can only be checked now, against the generation the scope was really read under. A receipt
    // saved under generation 3 with a scope read under 4 ends here.
    if (auto same = guide::check_root_generation(receipt_root, read->root_generation); !same) {
      co_return std::unexpected(same.error());
    }
  }
  const guide::GuideSource& source = read->scope->source;
  // The upload was admitted for one revision of the source. Admitted at revision 4 and read back
  // at 5, it would apply to settings that have since changed.
  if (request.upload && request.upload->source_revision != source.revision) co_return fail("guide-stale-revision");
  // The source's kind has to fit the way the input arrives: bytes given with the request, or none,
  // in which case the location is fetched.
  if (auto input = guide::check_preview_input(source.kind, request.bytes.has_value()); !input) {
    co_return std::unexpected(input.error());
  }

  // Registered only after the checks, so a preview refused above never takes up its request id.
  // The registration is a local of this coroutine and therefore lives until the owner's part has
  // finished.
  auto registration = command_frame::register_request(*state, request.request_id);
  if (!registration) co_return std::unexpected(registration.error());
  // Without a receiver this stays an empty token, which never reports a stop.
  std::stop_token cancellation;
  if (registration->receiver) cancellation = registration->receiver->stop_token();

  // The registration goes last, releasing the request id once the ticket is stored.
  co_return co_await guide::run_preview_in_owner(
      owner_preview(app, state, guides, std::move(request), std::move(*read), cancellation, *now_ms));
}

}  // namespace

// Not a coroutine itself: it moves the request into the frame of run_preview_steps and returns
// that awaitable. The application is passed by reference and must outlive the preview.
asio::awaitable<Result<guide::PreviewSummary>> run_guide_preview(shell::App& app, PreviewRequest request) {
  return run_preview_steps(app, std::move(request));
}

// Takes the resolver out of the call, so the caller must not answer the call after this.
void answer_guide_preview(shell::App& app, shell::CommandCall& call, PreviewRequest request) {
  shell::spawn_task(app.runtime(), call.name, answer_task(app, std::move(call.resolver), std::move(request)));
}

// The id becomes the string alternative of the source, and bytes stay absent, so the kind check
// asks for a source that can be fetched.
void guide_preview(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<PreviewArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  answer_guide_preview(app, call, PreviewRequest{.source = std::move(args->source_id),
                                                 .request_id = std::move(args->request_id)});
}

// Holding a GuideSource is what marks the preview as proposed, both for the scope read and in the
// owner's part.
void guide_preview_proposed_source(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ProposedPreviewArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  answer_guide_preview(app, call, PreviewRequest{.source = std::move(args->source),
                                                 .request_id = std::move(args->request_id)});
}

// The receipt alternative switches on the extra checks: its own validity, its scope in the
// database and its storage root.
void guide_preview_mapped(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<MappedPreviewArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  answer_guide_preview(app, call, PreviewRequest{.source = std::move(args->receipt),
                                                 .request_id = std::move(args->request_id)});
}

}  // namespace zorvex::guide_commands
