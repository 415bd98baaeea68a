/*
 * Turns a preview ticket into stored guide data, or drops the ticket. The three commit commands
 * differ only in the arguments they read, the options they set and the shape of their reply; they
 * meet in run_ticket_commit, which admits the ticket and queues the job. The job verifies the
 * ticket's scope under one storage step, fetches the crosswalk if the source needs it, and writes
 * under a second storage step. The ticket leaves the guide owner only after the job succeeded, so
 * a failed commit can be tried again.
 */
#include "commands/guide/guide_commit_commands.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "commands/frame/request_frame.h"
#include "commands/frame/storage_steps.h"
#include "common/command_arguments.h"
#include "database/connections.h"
#include "database/writer_runners.h"
#include "guide/builtin_guide.h"
#include "guide/cached_connect.h"
#include "guide/native_guide/guide_commits.h"
#include "shell/shell.h"

namespace zorvex::guide_commands {

// Shared by the plain and the matching commit; allow_empty is passed on as the commit's
// confirm_empty.
struct CommitArguments {
  std::string ticket;
  std::int64_t expected_revision = 0;
  bool allow_empty = false;
};

// Carries two expected revisions, one for the guide source and one for the catalog. It has no
// allow_empty, since this commit never confirms an empty guide.
struct ConditionalCommitArguments {
  std::string ticket;
  std::int64_t expected_guide_revision = 0;
  std::string expected_catalog_revision;
  std::optional<guide::ReviewedAliases> aliases;
};

struct DiscardArguments {
  std::string ticket;
};

struct CommitMatchSummary {
  std::int64_t source_revision = 0;
  std::uint64_t matched = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t preserved_mappings = 0;
};

// The matching summary with committed added, because this commit can succeed without storing the
// guide.
struct ConditionalCommitSummary {
  bool committed = false;
  std::int64_t source_revision = 0;
  std::uint64_t matched = 0;
  std::uint64_t unmatched = 0;
  std::uint64_t preserved_mappings = 0;
};

}  // namespace zorvex::guide_commands

namespace zorvex::record {

// The front end also sends a requestId the commits do not read: unknown keys are skipped.
template <>
struct RecordInfo<guide_commands::CommitArguments> {
  using T = guide_commands::CommitArguments;
  static constexpr std::string_view name = "CommitArguments";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  // The quoted names are the keys the front end sends; a member can be renamed freely, but
  // changing a key breaks its callers.
  static constexpr auto members = std::make_tuple(field("ticket", &T::ticket),
                                                  field("expectedRevision", &T::expected_revision),
                                                  field("allowEmpty", &T::allow_empty));
};

template <>
struct RecordInfo<guide_commands::ConditionalCommitArguments> {
  using T = guide_commands::ConditionalCommitArguments;
  static constexpr std::string_view name = "ConditionalCommitArguments";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  // Only aliases is marked as optional; when it is left out, the member stays nullopt and the
  // commit gets no aliases.
  static constexpr auto members = std::make_tuple(
      field("ticket", &T::ticket), field("expectedGuideRevision", &T::expected_guide_revision),
      field("expectedCatalogRevision", &T::expected_catalog_revision),
      field("aliases", &T::aliases, Presence::OptionalDefaulted));
};

template <>
struct RecordInfo<guide_commands::DiscardArguments> {
  using T = guide_commands::DiscardArguments;
  static constexpr std::string_view name = "DiscardArguments";
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
  static constexpr auto members = std::make_tuple(field("ticket", &T::ticket));
};

template <>
struct RecordInfo<guide_commands::CommitMatchSummary> {
  using T = guide_commands::CommitMatchSummary;
  static constexpr std::string_view name = "CommitMatchSummary";
  // This record is only written here, so it sets no rule for unknown keys.
  static constexpr auto members = std::make_tuple(field("sourceRevision", &T::source_revision),
                                                  field("matched", &T::matched), field("unmatched", &T::unmatched),
                                                  field("preservedMappings", &T::preserved_mappings));
};

template <>
struct RecordInfo<guide_commands::ConditionalCommitSummary> {
  using T = guide_commands::ConditionalCommitSummary;
  static constexpr std::string_view name = "ConditionalCommitSummary";
  static constexpr auto members = std::make_tuple(
      field("committed", &T::committed), field("sourceRevision", &T::source_revision), field("matched", &T::matched),
      field("unmatched", &T::unmatched), field("preservedMappings", &T::preserved_mappings));
};

}  // namespace zorvex::record

namespace zorvex::guide_commands {
namespace {

using guide::GuideCommitOutcome;
using OutcomeReply = std::function<command_frame::JsonText(const GuideCommitOutcome&)>;

// The admission of the request, and the ticket's own flag (a discard, a newer operation on the
// source, the owner's close).
database::InterruptCheck commit_interrupt(const command_frame::RequestScope& scope, const guide::CancelFlag& flag) {
  // The scope is captured by reference and the flag by copy, so the returned check must not
  // outlive the request's scope. Admission is asked first: when the request has been refused and
  // the ticket cancelled as well, the caller sees the admission's code.
  return [&scope, flag]() -> Result<void> {
    if (auto admitted = scope.interrupt(); !admitted) return admitted;
    if (guide::is_cancelled(flag)) return fail("canceled");
    return {};
  };
}

// The reviewed crosswalk the default guide source's retention needs; none for every other source.
Result<std::shared_ptr<const guide::CrosswalkIdentities>> crosswalk_for(const guide::GuideSource& source,
                                                                        const database::InterruptCheck& admission) {
  // A null pointer with no error means that no crosswalk is needed, which the write step passes on
  // unchanged.
  if (!guide::is_builtin_default_source(source)) return std::shared_ptr<const guide::CrosswalkIdentities>{};
  auto crosswalk = guide::fetch_reviewed_crosswalk(admission);
  if (!crosswalk) return std::unexpected(crosswalk.error());
  // A fetch can succeed and still bring no identities. That must be an error here, because
  // returning the null pointer would look like a source that needs none.
  if (!crosswalk->identities) return fail("guide-retention-identity-unavailable");
  return crosswalk->identities;
}

// The ticket's scope re-checked on a read-only connection, before the writer lock is taken.
Result<void> verify_scope_step(const command_frame::StorageJob& job, const guide::PreviewTicket& ticket) {
  // Passing the ticket's root generation makes the step refuse a storage root that changed since
  // the preview. The bool carries no information; the step just needs a value type, and the
  // outcome lies in success or error.
  auto verified = command_frame::storage_step<bool>(
      job, ticket.root_generation, [&](const database::ReadyStorage& ready) -> Result<bool> {
        auto connection = database::open_main_database(ready.root.database(), true, database::kBusySeconds);
        if (!connection) return std::unexpected(connection.error());
        // Dereferences the scope without a check: commit_ticket_job has already refused a ticket
        // that has none.
        if (auto held = guide::verify_ticket_scope(*connection, *ticket.scope); !held) {
          return std::unexpected(held.error());
        }
        return true;
      });
  if (!verified) return std::unexpected(verified.error());
  return {};
}

// The write under the storage writer lock, after the pre-write backup, at the clock read then.
Result<GuideCommitOutcome> write_step(const command_frame::StorageJob& job, const guide::PreviewTicket& ticket,
                                      const guide::TicketCommit& commit,
                                      const std::shared_ptr<const guide::CrosswalkIdentities>& identities,
                                      const database::InterruptCheck& interrupt) {
  // The root generation is checked again, since the storage root may have changed between the
  // verification and this step.
  auto written = command_frame::storage_step<GuideCommitOutcome>(
      job, ticket.root_generation, [&](const database::ReadyStorage& ready) -> Result<GuideCommitOutcome> {
        // Waiting by polling lets a cancelled request or a discarded ticket end the wait instead
        // of queueing behind another writer. The lock is held until the lambda returns, so it
        // covers the backup and the whole write.
        auto writer = database::process_storage_writer_lock().lock_polling(interrupt);
        if (!writer) return std::unexpected(writer.error());
        return database::run_admitted_write<GuideCommitOutcome>(
            ready, interrupt, [&](database::Connection& connection) -> Result<GuideCommitOutcome> {
              // Read inside the write because the wait for the lock and the backup can take long;
              // a time taken earlier would already be old when it is stored.
              auto now = guide::guide_now_ms();
              if (!now) return std::unexpected(now.error());
              return guide::write_ticket_commit(connection, ticket, commit, identities, *now);
            });
      });
  if (!written) return std::unexpected(written.error());
  return written->value;
}

// Runs the steps in order of cost and commitment: the read-only check comes first, so a stale
// ticket fails before the fetch and before the writer lock. The fetch sits between the two storage
// steps, so neither the storage read lock nor the writer lock is held while it runs.
Result<GuideCommitOutcome> commit_ticket_job(const command_frame::RequestScope& scope,
                                             const guide::PreviewTicket& ticket, const guide::TicketCommit& commit) {
  if (!ticket.scope) return fail("guide-retention-scope-missing");
  const command_frame::StorageJob job = scope.job();
  if (auto verified = verify_scope_step(job, ticket); !verified) return std::unexpected(verified.error());
  auto identities = crosswalk_for(ticket.scope->source, scope.interrupt);
  if (!identities) return std::unexpected(identities.error());
  // From here on the ticket's flag counts too. The check right after it catches a discard that
  // arrived during the verification or the fetch, before the write step begins.
  const database::InterruptCheck interrupt = commit_interrupt(scope, ticket.flag);
  if (auto admitted = interrupt(); !admitted) return std::unexpected(admitted.error());
  return write_step(job, ticket, commit, *identities, interrupt);
}

// Admission happens on the calling thread, so an unknown or refused ticket is rejected without
// starting a job.
void run_ticket_commit(shell::App& app, shell::CommandCall& call, guide::TicketCommit commit, OutcomeReply reply) {
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("application-closing");
  auto admitted = guide::admit_ticket_commit(*guides, commit);
  if (!admitted) return shell::reject(std::move(call.resolver), admitted.error());
  // The job runs on the blocking pool after this function has returned, so the admitted ticket and
  // its operation live in a shared object that the job keeps alive.
  auto held = std::make_shared<guide::AdmittedCommit>(std::move(*admitted));
  const std::string request_id = held->ticket.request_id;
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Request,
       .request_id = request_id,
       .pool = command_frame::Pool::Blocking,
       .worker_failed = "scan-manifest-worker-failed",
       .needs_storage_root = true},
      [held, guides, commit = std::move(commit), reply = std::move(reply)](
          const command_frame::RequestScope& scope) -> Result<command_frame::JsonText> {
        auto outcome = commit_ticket_job(scope, held->ticket, commit);
        // Ends the operation on success and failure alike, before the ticket is dropped or an
        // error is returned.
        held->operation.end();
        // A failed commit leaves the ticket for a retry while it lives.
        if (!outcome) return std::unexpected(outcome.error());
        (void)guide::take_guide_ticket(*guides, commit.ticket_id);
        // The result of dropping the ticket is ignored because the write is already done and must
        // be reported as such. An outcome with committed false is no error either, so it also uses
        // up the ticket.
        return reply(*outcome);
      });
}

// The reply is a bare JSON number: source revision 7 answers 7, not an object.
command_frame::JsonText revision_reply(const GuideCommitOutcome& outcome) {
  return {std::to_string(outcome.source_revision)};
}

// The summary is filled by position, and its three counts share one type, so a swapped pair would
// compile and report wrong numbers. Keep the order equal to the struct's.
command_frame::JsonText match_reply(const GuideCommitOutcome& outcome) {
  return {record::write_text(
      CommitMatchSummary{outcome.source_revision, outcome.matched, outcome.unmatched, outcome.preserved_mappings})};
}

command_frame::JsonText conditional_reply(const GuideCommitOutcome& outcome) {
  return {record::write_text(ConditionalCommitSummary{outcome.committed, outcome.source_revision, outcome.matched,
                                                      outcome.unmatched, outcome.preserved_mappings})};
}

// The caller must pair match with a fitting reply: without matching, revision_reply leaves the
// counts out.
void run_plain_or_matched(shell::App& app, shell::CommandCall& call, bool match, OutcomeReply reply) {
  auto args = record::read_arguments<CommitArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_ticket_commit(app, call,
                    {.ticket_id = std::move(args->ticket),
                     .expected_revision = args->expected_revision,
                     .confirm_empty = args->allow_empty,
                     .match = match},
                    std::move(reply));
}

}  // namespace

void guide_commit(shell::App& app, shell::CommandCall& call) { run_plain_or_matched(app, call, false, revision_reply); }

void guide_commit_and_match(shell::App& app, shell::CommandCall& call) {
  run_plain_or_matched(app, call, true, match_reply);
}

void guide_commit_if_matched(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ConditionalCommitArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // Matching is always on here, and the catalog revision is handed over so that a commit against a
  // changed catalog is refused as stale.
  run_ticket_commit(app, call,
                    {.ticket_id = std::move(args->ticket),
                     .expected_revision = args->expected_guide_revision,
                     .confirm_empty = false,
                     .match = true,
                     .expected_catalog_revision = std::move(args->expected_catalog_revision),
                     .aliases = std::move(args->aliases)},
                    conditional_reply);
}

// Taking the ticket out of the owner is the whole job. The owner pointer and the ticket id are
// captured by value because the job may run after this function has returned.
void guide_discard(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<DiscardArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  const auto guides = app.try_state<guide::NativeGuides>();
  if (!guides) return std::move(call.resolver).reject("guide-owner-lock");
  // Counted without the closing check: a discard also works while the application closes.
  command_frame::run_request(
      app, call,
      {.admission = command_frame::Admission::Counted,
       .pool = command_frame::Pool::Blocking,
       .worker_failed = "guide-worker-failed"},
      [guides, ticket = std::move(args->ticket)]() { return guide::take_guide_ticket(*guides, ticket); });
}

}  // namespace zorvex::guide_commands
