/*
 * Carries a stored preview ticket to its guide write in three steps, between which the caller does
 * its own locking. Admission yields a copy of the ticket; the scope check takes a retention scope
 * such as the ticket's, and the write uses the ticket's scope, parsed guide and cancel flag.
 */
#include "guide/native_guide/guide_commits.h"

#include <utility>

#include "guide/guide_replacement.h"
#include "guide/guide_rules.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

Result<AdmittedCommit> admit_ticket_commit(NativeGuides& guides, const TicketCommit& commit) {
  auto ticket = read_preview_ticket(guides, commit.ticket_id);
  if (!ticket) return std::unexpected(ticket.error());
  if (commit.expected_revision != ticket->source_revision) return fail("guide-stale-revision");
  // Channels alone are no schedule.
  const bool no_programs = !ticket->guide || ticket->guide->programs.empty();
  if (no_programs && !commit.confirm_empty) return fail("guide-empty-confirmation-required");
  // Admitted last, so a commit refused for its revision or a missing confirmation never starts an
  // operation.
  auto operation = admit_guide_commit(guides, commit.ticket_id, ticket->flag);
  if (!operation) return std::unexpected(operation.error());
  return AdmittedCommit{std::move(*ticket), std::move(*operation)};
}

Result<void> verify_ticket_scope(database::Connection& connection, const RetentionScope& scope) {
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  if (auto held = check_retention_scope(connection, scope); !held) return held;
  return guide_db_result(transaction->commit());
}

Result<GuideCommitOutcome> write_ticket_commit(database::Connection& connection, const PreviewTicket& ticket,
                                               const TicketCommit& commit,
                                               std::shared_ptr<const CrosswalkIdentities> identities,
                                               std::int64_t now_ms) {
  const ImportContext context{*ticket.scope, commit.aliases, std::move(identities), false, commit.confirm_empty};
  static const ParsedGuide kNoSchedule;
  // A ticket without a guide is written as an empty schedule; admission lets that through only
  // with confirm_empty.
  const ParsedGuide& parsed = ticket.guide ? *ticket.guide : kNoSchedule;
  // Stands in for a ticket without a flag. It is a local, so the reference to it must not be kept
  // beyond this call.
  const std::atomic<bool> never{false};
  const std::atomic<bool>& cancel = ticket.flag ? *ticket.flag : never;
  if (commit.match) {
    return commit_guide_import(connection, context, commit.expected_catalog_revision, parsed, now_ms, cancel);
  }
  // Without matching, the expected catalog revision plays no part; only the guide revision comes
  // back from the import.
  auto revision = commit_previewed_guide(connection, context, parsed, now_ms, cancel);
  if (!revision) return std::unexpected(revision.error());
  return GuideCommitOutcome{*revision, 0, 0, 0, true};
}

}  // namespace zorvex::guide
