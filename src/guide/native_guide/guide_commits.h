// The commit of a preview ticket, the owner's and storage's parts: the admission of the commit
// (the ticket read, not taken; its revision and empty-schedule checks; the commit operation
// under the ticket's flag), the re-check of the ticket's retention scope before the writer lock
// is taken, and the write itself, with or without matching. The command frame around them
// (request tracking under the ticket's request id, the storage locks) is the commit commands'.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/commit_matching.h"
#include "guide/guide_records.h"
#include "guide/native_guide/native_guides.h"

namespace zorvex::guide {

// What one commit command asks.
struct TicketCommit {
  std::string ticket_id;
  std::int64_t expected_revision = 0;
  bool confirm_empty = false;
  bool match = false;
  std::optional<std::string> expected_catalog_revision;  // the conditional commit only
  std::optional<ReviewedAliases> aliases;                // the conditional commit only
};

// A copy of the ticket (it stays in the owner until the commit succeeds) and the commit's
// operation, keyed "commit-" plus the ticket id; ending the operation ends the commit.
struct AdmittedCommit {
  PreviewTicket ticket;
  GuideOperation operation;
};

// Errors: "guide-owner-lock", "application-closing", "guide-preview-expired",
// "guide-stale-revision", "guide-empty-confirmation-required", "canceled", "guide-commit-busy".
Result<AdmittedCommit> admit_ticket_commit(NativeGuides& guides, const TicketCommit& commit);

// The ticket's retention scope still holds, in a read transaction of its own on a read-only
// connection. Errors: "guide-retention-scope-stale", check_retention_scope's, mapped storage
// codes.
Result<void> verify_ticket_scope(database::Connection& connection, const RetentionScope& scope);

// The write on a read-write connection under the storage writer lock: the plain import, or the
// commit with matching. `identities` is the reviewed crosswalk, for the default guide source.
// Errors: commit_previewed_guide's and commit_guide_import's.
Result<GuideCommitOutcome> write_ticket_commit(database::Connection& connection, const PreviewTicket& ticket,
                                               const TicketCommit& commit,
                                               std::shared_ptr<const CrosswalkIdentities> identities,
                                               std::int64_t now_ms);

}  // namespace zorvex::guide
