/*
 * Saves a guide mapping together with a receipt of the database state it was written against, and
 * later compares such a receipt with the state then stored. The save writes first and reads the
 * revisions back inside the same transaction, so the receipt describes its own write. The scope
 * check rereads those values and stops at the first difference; it opens no transaction and relies
 * on the caller's, as the schedule status does for it. Failures travel as error codes, and an
 * early return leaves the transaction uncommitted.
 */
#include "guide/mapping_receipts.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <tuple>

#include "database/query_helpers.h"
#include "database/runners.h"
#include "guide/guide_keys.h"
#include "guide/guide_mappings.h"
#include "guide/guide_rules.h"
#include "guide/guide_sources.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::Param;

// The first code means the receipt itself is malformed; the second means it is well formed but the
// database has moved on since.
constexpr std::string_view kReceiptInvalid = "guide-mapping-receipt-invalid";
constexpr std::string_view kScopeChanged = "guide-mapping-scope-changed";

bool is_ascii_digits(std::string_view text) {
  // The empty text needs its own test, because all_of answers true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, no sign and no leading zero ("0" alone is zero), within 64 unsigned bits.
std::optional<std::uint64_t> canonical_unsigned(std::string_view text) {
  // With leading zeros refused, each number has exactly one spelling, so "7" passes and "07" does
  // not.
  if (!is_ascii_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so what can still fail is the size: 18446744073709551615 fits, and
  // one more makes from_chars report out of range.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Upper-case digits are refused because the scope check compares fingerprints as plain text, where
// "A" and "a" would differ.
bool is_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct StoredRevisions {
  std::int64_t catalog = 0;
  std::int64_t guide = 0;
};

Result<StoredRevisions> read_stored_revisions(Connection& connection) {
  // Both revisions come from one statement, so they belong to the same moment. Each table is held
  // to its singleton row, which keeps the join to a single row.
  auto row = guide_db_result(database::query_row<std::int64_t, std::int64_t>(
      connection,
      "SELECT m.catalog_revision,g.revision FROM metadata m,guide_meta g WHERE m.singleton=1 AND g.singleton=1"));
  if (!row) return std::unexpected(row.error());
  return StoredRevisions{std::get<0>(*row), std::get<1>(*row)};
}

// Runs a yes-or-no query over the mapping's four ids, bound as catalog source, channel, guide
// source, guide channel. With `channel_first` the first two trade places, for SQL that has the
// channel id as ?1; a wrong flag would compare each id with the other's column and find nothing.
Result<bool> query_flag(Connection& connection, std::string_view sql, const GuideMapping& mapping,
                        bool channel_first) {
  std::vector<Param> params{Param{mapping.catalog_source_id}, Param{mapping.app_channel_id},
                            Param{mapping.guide_source_id}, Param{mapping.xmltv_channel_id}};
  if (channel_first) std::swap(params[0], params[1]);
  return guide_db_result(database::query_value<bool>(connection, sql, params));
}

Result<void> ask_admission(const database::InterruptCheck& admission) { return database::ask_check(admission); }

}  // namespace

Result<std::uint64_t> validate_mapping_receipt(const Receipt& receipt) {
  const auto root = canonical_unsigned(receipt.root_generation);
  // `root` is tested before it is dereferenced. All the rules share one code, so the caller learns
  // that the receipt is bad but not which rule it broke.
  const bool valid = root && *root != 0 && receipt.schema_version == 1 && receipt.guide_revision >= 0 &&
                     receipt.source_revision >= 1 && database::parse_revision_text(receipt.catalog_revision) &&
                     is_fingerprint(receipt.source_fingerprint);
  if (!valid) return fail(std::string(kReceiptInvalid));
  return *root;
}

Result<void> check_root_generation(std::uint64_t expected, std::uint64_t actual) {
  if (expected != actual) return fail("scan-manifest-root-changed");
  return {};
}

Result<GuideSource> find_guide_source(Connection& connection, std::string_view source_id) {
  auto found = read_guide_source(connection, source_id);
  // There are two layers here: the outer result fails on a database error, while an empty inner
  // optional means that no such source is stored.
  if (!found) return std::unexpected(found.error());
  if (!*found) return fail("guide-source-missing");
  return std::move(**found);
}

Result<Receipt> save_guide_mapping_with_receipt(Connection& connection, const GuideMapping& mapping,
                                                std::uint64_t root_generation,
                                                const database::InterruptCheck& admission) {
  // The admission and the field rules come before the transaction, so a save refused by either
  // never takes the write lock.
  if (auto admitted = ask_admission(admission); !admitted) return std::unexpected(admitted.error());
  if (auto valid = validate_guide_mapping(mapping); !valid) return std::unexpected(valid.error());
  // IMMEDIATE takes SQLite's write lock at once, so no other connection can remove the channel or
  // raise a revision between the checks below and the commit.
  auto transaction = begin_guide_transaction(connection, "BEGIN IMMEDIATE");
  if (!transaction) return std::unexpected(transaction.error());
  // Unlike a plain save, a channel the user removed cannot take a receipt.
  auto present = query_flag(connection,
                            "SELECT EXISTS(SELECT 1 FROM channel c WHERE c.id=?1 AND c.source_id=?2 AND NOT EXISTS("
                            "SELECT 1 FROM removed r WHERE r.id=c.id)) AND EXISTS(SELECT 1 FROM guide_channel WHERE "
                            "guide_source_id=?3 AND id=?4)",
                            mapping, true);
  if (!present) return std::unexpected(present.error());
  if (!*present) return fail("guide-mapping-target-missing");
  auto source = find_guide_source(connection, mapping.guide_source_id);
  if (!source) return std::unexpected(source.error());
  if (auto written = upsert_guide_mapping(connection, mapping); !written) return std::unexpected(written.error());
  // The revision has to be raised before it is read back: if it was 4, the receipt must say 5, or
  // a strict check would fail right after the save.
  if (auto bumped = bump_guide_revision(connection); !bumped) return std::unexpected(bumped.error());
  auto revisions = read_stored_revisions(connection);
  if (!revisions) return std::unexpected(revisions.error());
  auto fingerprint = source_fingerprint_of(*source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  Receipt receipt{.schema_version = 1,
                  .mapping = mapping,
                  .root_generation = std::to_string(root_generation),
                  .catalog_revision = std::to_string(revisions->catalog),
                  .guide_revision = revisions->guide,
                  .source_revision = source->revision,
                  .source_fingerprint = std::move(*fingerprint)};
  // A receipt that its own check would refuse (a source never stored at revision 1 or more, a
  // negative catalog revision) is never handed out.
  if (auto valid = validate_mapping_receipt(receipt); !valid) return std::unexpected(valid.error());
  // This is the last point at which the save can be called off. The mapping and the new revision
  // are written by now but not committed.
  if (auto admitted = ask_admission(admission); !admitted) return std::unexpected(admitted.error());
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return receipt;
}

// Makes several separate reads, which agree with each other only inside one transaction; without
// it, another connection could commit between them.
Result<GuideSource> check_mapping_scope(Connection& connection, const Receipt& receipt,
                                        std::int64_t expected_source_revision, bool strict) {
  if (auto valid = validate_mapping_receipt(receipt); !valid) return std::unexpected(valid.error());
  auto revisions = read_stored_revisions(connection);
  if (!revisions) return std::unexpected(revisions.error());
  // Comparing text is enough, since the receipt's revision has already passed as canonical and
  // to_string writes the same form.
  if (std::to_string(revisions->catalog) != receipt.catalog_revision) return fail(std::string(kScopeChanged));
  if (strict && revisions->guide != receipt.guide_revision) return fail(std::string(kScopeChanged));
  auto mapped = query_flag(connection,
                           "SELECT EXISTS(SELECT 1 FROM guide_mapping m JOIN channel c ON c.id=m.app_channel_id AND "
                           "c.source_id=m.catalog_source_id JOIN guide_channel h ON h.guide_source_id=m.guide_source_id "
                           "AND h.id=m.xmltv_channel_id WHERE m.catalog_source_id=?1 AND m.app_channel_id=?2 AND "
                           "m.guide_source_id=?3 AND m.xmltv_channel_id=?4 AND NOT EXISTS(SELECT 1 FROM removed r "
                           "WHERE r.id=c.id))",
                           receipt.mapping, false);
  if (!mapped) return std::unexpected(mapped.error());
  // `mapped` is judged only after this lookup, so a deleted source answers "guide-source-missing"
  // even though its mapping may be gone as well.
  auto source = find_guide_source(connection, receipt.mapping.guide_source_id);
  if (!source) return std::unexpected(source.error());
  // The stored revision is held against the caller's number, not the receipt's. A receipt issued
  // at source revision 1 therefore still holds at revision 2 if the caller expects 2.
  if (!*mapped || source->revision != expected_source_revision) return fail(std::string(kScopeChanged));
  auto fingerprint = source_fingerprint_of(*source);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  if (*fingerprint != receipt.source_fingerprint) return fail(std::string(kScopeChanged));
  return std::move(*source);
}

Result<MappedScheduleStatus> read_mapped_schedule_status(Connection& connection, const Receipt& receipt,
                                                         std::int64_t expected_source_revision, std::int64_t now_ms) {
  if (auto valid = validate_guide_instant(now_ms); !valid) return std::unexpected(valid.error());
  // Subtracting from the constant tests the upper end before the sum is formed, so `horizon`
  // always stays within the instant range.
  if (now_ms > database::kGuideInstantMax - kScheduleHorizonMs) return fail("guide-invalid-instant");
  const std::int64_t horizon = now_ms + kScheduleHorizonMs;
  auto transaction = begin_guide_transaction(connection, "BEGIN DEFERRED");
  if (!transaction) return std::unexpected(transaction.error());
  auto source = check_mapping_scope(connection, receipt, expected_source_revision, false);
  if (!source) return std::unexpected(source.error());
  // NULL stands for a source that was never published, hence the optional inside the result.
  auto published = guide_db_result(database::query_value<std::optional<std::int64_t>>(
      connection, "SELECT published_revision FROM guide_source WHERE id=?1", {Param{source->id}}));
  if (!published) return std::unexpected(published.error());
  // A programme counts if it starts before the horizon and ends after now. With now at 1000, one
  // from 990 to 1000 is over and one from 990 to 1001 is running. Without a stop time it counts
  // only from a start at 1000 or later, as nothing shows that an earlier one is still on.
  auto scheduled = guide_db_result(database::query_value<bool>(
      connection,
      "SELECT EXISTS(SELECT 1 FROM guide_program WHERE guide_source_id=?1 AND channel_id=?2 AND start_ms<?3 AND "
      "((stop_ms IS NOT NULL AND stop_ms>?4) OR (stop_ms IS NULL AND start_ms>=?4)))",
      {Param{source->id}, Param{receipt.mapping.xmltv_channel_id}, Param{horizon}, Param{now_ms}}));
  if (!scheduled) return std::unexpected(scheduled.error());
  if (auto committed = guide_db_result(transaction->commit()); !committed) return std::unexpected(committed.error());
  return MappedScheduleStatus{source->kind, *published && **published == expected_source_revision && *scheduled};
}

}  // namespace zorvex::guide
