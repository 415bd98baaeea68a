/*
 * Applies one remove, favourite or category change to whole groups of channels inside a write
 * transaction. The request's shape, its two expected revisions, the endpoint projection and the
 * catalog's size are checked first, before anything is written. The selected groups are then
 * collected in a temporary members table, which the later SQL steps read instead of the request's
 * ids. One preference table is changed and renumbered, and revisions move only when the action
 * itself changed a row. The row counts taken before the change double as the first free ordinals,
 * so they must be read before the action runs. The locked entry point wraps all this in the
 * process-wide writer lock and a gated transaction.
 */
#include "catalog/catalog_group_mutation.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>

#include "catalog/bounded_text.h"
#include "catalog/catalog_endpoint_projection.h"
#include "catalog/catalog_projection.h"
#include "catalog/catalog_reads.h"
#include "catalog/pair_capture.h"
#include "catalog/text_folding.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "database/storage_writer_lock.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::InterruptCheck;
using database::SqlResult;

constexpr std::string_view kDatabaseFailed = "catalog-group-database-failed";
// A stored revision at this value cannot be raised by one any more, so check_revisions refuses it.
constexpr std::int64_t kRevisionMax = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kMembers = "temp.catalog_group_members_v1";

// Returns the bare unexpected, not a Result, so one helper serves functions of every result type.
std::unexpected<Error> fail(std::string_view code) { return std::unexpected(Error{std::string(code)}); }

template <class T>
Result<T> mapped(SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kDatabaseFailed);
}

// Lengths are counted in bytes, not characters, and both ends are inclusive: 1 byte and max_bytes
// pass.
bool valid_id(std::string_view id, std::size_t max_bytes) {
  return !id.empty() && id.size() <= max_bytes && !has_control_character(id);
}

// Trimming must leave the size as it was, so "News " (5 bytes, 4 after trimming) is refused, not
// silently shortened. Stored texts therefore compare equal without any clean-up in set_category.
bool valid_category(std::string_view text) {
  return is_bounded_text(text, kGroupCategoryBytes) && trim_white_space(text).size() == text.size();
}

// The preference table an action writes, with its key column.
struct PreferenceTable {
  // Both names are spliced into SQL text, since identifiers cannot be bound as parameters. They
  // must come from the constants below and not from request data.
  std::string_view name;
  std::string_view key;
};
// The insert statements name no columns, so they depend on column order: key then ordinal for
// favorite and removed; channel_id, category, ordinal for the override table.
constexpr PreferenceTable kFavorite{"favorite", "id"};
constexpr PreferenceTable kRemoved{"removed", "id"};
constexpr PreferenceTable kOverride{"channel_category_override", "channel_id"};

Result<std::int64_t> count_rows(Connection& c, std::string_view table) {
  return mapped(database::query_value<std::int64_t>(c, "SELECT count(*) FROM " + std::string(table)));
}

// Ordinals 0, 1, 2... in their previous order, ties broken by key; only moved rows are written.
Result<void> renumber_preference_ordinals(Connection& c, PreferenceTable table) {
  const std::string name(table.name);
  const std::string key(table.key);
  // Rows left by an earlier call would collide with the primary key on id in the insert below.
  if (auto cleared = database::execute_with_params(c, "DELETE FROM temp.catalog_group_order_v1", {}); !cleared) {
    return std::unexpected(database::map_storage_error(cleared.error(), std::string(kDatabaseFailed)));
  }
  // ROW_NUMBER starts at 1, hence the -1. Ordinals 0, 2, 5 become 0, 1, 2.
  const std::string fill = "INSERT INTO temp.catalog_group_order_v1 SELECT " + key +
                           ",ROW_NUMBER() OVER(ORDER BY ordinal," + key + ")-1 FROM " + name;
  if (auto filled = database::execute_with_params(c, fill, {}); !filled) {
    return std::unexpected(database::map_storage_error(filled.error(), std::string(kDatabaseFailed)));
  }
  // The new numbers were fixed in the scratch table beforehand, so writing ordinals here cannot
  // disturb the order they are derived from. With 0, 2, 5 the first row is left alone and the
  // other two are written.
  const std::string update = "UPDATE " + name + " SET ordinal=o.ordinal FROM temp.catalog_group_order_v1 o WHERE " +
                             name + "." + key + "=o.id AND " + name + ".ordinal<>o.ordinal";
  if (auto updated = database::execute_with_params(c, update, {}); !updated) {
    return std::unexpected(database::map_storage_error(updated.error(), std::string(kDatabaseFailed)));
  }
  return {};
}

// The value is the number of rows the statement changed; callers rely on it to tell a real change
// from a repeat of the present state.
Result<std::int64_t> execute(Connection& c, std::string_view sql, const std::vector<database::Param>& params) {
  return mapped(database::execute_with_params(c, sql, params));
}

// The two temporary tables, dropped again on every early exit (failures of the drops ignored).
class ScratchTables {
 public:
  explicit ScratchTables(Connection& c) : c_(c) {}
  ScratchTables(const ScratchTables&) = delete;
  ScratchTables& operator=(const ScratchTables&) = delete;
  ~ScratchTables() {
    // Each flag is true only between a successful create and drop(), so after a normal finish the
    // destructor does nothing.
    if (order_) (void)c_.execute_batch("DROP TABLE IF EXISTS temp.catalog_group_order_v1;");
    if (members_) (void)c_.execute_batch("DROP TABLE IF EXISTS temp.catalog_group_members_v1;");
  }

  // There is no IF NOT EXISTS: a leftover table of the same name makes this fail, so old rows can
  // never be taken for the current selection.
  Result<void> create() {
    if (auto made = c_.execute_batch("CREATE TEMP TABLE catalog_group_members_v1(id TEXT PRIMARY KEY,ordinal INTEGER "
                                     "NOT NULL);");
        !made) {
      return std::unexpected(database::map_storage_error(made.error(), std::string(kDatabaseFailed)));
    }
    // Set before the second table is attempted, so that if that one fails the destructor still
    // drops this one.
    members_ = true;
    if (auto made = c_.execute_batch("CREATE TEMP TABLE catalog_group_order_v1(id TEXT PRIMARY KEY,ordinal INTEGER NOT "
                                     "NULL);");
        !made) {
      return std::unexpected(database::map_storage_error(made.error(), std::string(kDatabaseFailed)));
    }
    order_ = true;
    return {};
  }

  Result<void> drop() {
    // Cleared before the batch runs: a failed drop is reported to the caller once and not tried
    // again by the destructor.
    order_ = members_ = false;
    auto dropped =
        c_.execute_batch("DROP TABLE temp.catalog_group_order_v1; DROP TABLE temp.catalog_group_members_v1;");
    if (!dropped) return std::unexpected(database::map_storage_error(dropped.error(), std::string(kDatabaseFailed)));
    return {};
  }

 private:
  Connection& c_;
  bool members_ = false;
  bool order_ = false;
};

struct StoredRevisions {
  // After check_revisions, catalog and view equal what the request expected; preferences is the
  // value the later metadata update compares against.
  std::int64_t catalog = 0;
  std::int64_t view = 0;
  std::int64_t preferences = 0;
};

Result<StoredRevisions> check_revisions(Connection& c, std::int64_t expected_catalog, std::int64_t expected_view) {
  auto read = mapped(read_group_mutation_revisions(c));
  if (!read) return std::unexpected(read.error());
  const auto [catalog, view, preferences, present] = *read;
  // One differing revision is enough to refuse, because the user's choice was made on a state that
  // is no longer stored. This comes before the other tests, so a stale request is reported as
  // stale even if the preferences are absent too.
  if (catalog != expected_catalog || view != expected_view) return fail("catalog-group-revision-stale");
  if (!present) return fail("catalog-group-preferences-required");
  // The preference and view revisions are about to be raised, and in SQLite an integer addition
  // that overflows turns into a floating-point value. The catalog revision may stand at the
  // maximum, since it is not raised here.
  if (preferences == kRevisionMax || view == kRevisionMax || catalog < 0 || view < 0 || preferences < 0) {
    return fail("storage-revision-exhausted");
  }
  return StoredRevisions{catalog, view, preferences};
}

// Groups are formed from endpoint keys, so a missing or incomplete table would select too few
// members. Nothing is rebuilt here; the request is refused. Existence is asked first because the
// second query needs the table.
Result<void> check_endpoint_projection(Connection& c) {
  auto exists = endpoint_projection_exists(c);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("catalog-query-projection-stale");
  auto complete = mapped(endpoint_projection_complete(c));
  if (!complete) return std::unexpected(complete.error());
  if (!*complete) return fail("catalog-query-projection-stale");
  return {};
}

Result<void> within_limits(std::int64_t count, std::int64_t bytes) {
  // Both limits are inclusive: exactly 100,000 rows with 20,971,520 bytes still pass.
  if (count > kGroupRowLimit || bytes > kGroupIdByteLimit) return fail("catalog-group-preference-limit");
  return {};
}

// The selection: the group of `channel_id`, then the groups of the further ids, each numbered on
// from the last; a channel already selected keeps its first ordinal.
Result<std::int64_t> select_members(Connection& c, const CatalogGroupRequest& request, const InterruptCheck& check) {
  // em is the requested channel's row and am runs over every row of its group, itself included. A
  // channel absent from endpoint_members yields no rows and no error at this point.
  const std::string join = " FROM endpoint_members em JOIN endpoint_members am ON " + std::string(kEndpointGroupJoin) +
                           " WHERE em.channel_id=?1";
  // Numbered from 0, so a group of three gets 0, 1, 2 in its catalog order. These numbers later
  // decide the order in which new preference rows are appended.
  const std::string first = endpoint_members_cte() + " INSERT INTO " + std::string(kMembers) +
                            " SELECT am.channel_id,ROW_NUMBER() OVER(ORDER BY am.ordinal,am.channel_id)-1" + join;
  if (auto inserted = execute(c, first, {std::string_view(request.channel_id)}); !inserted) {
    return std::unexpected(inserted.error());
  }
  if (!request.more_channel_ids.empty()) {
    // Prepared once and run for each further id. Two ids of one group yield the same members, so
    // OR IGNORE drops the repeats and their first ordinals stand.
    auto more = c.prepare(endpoint_members_cte() + " INSERT OR IGNORE INTO " + std::string(kMembers) +
                          " SELECT am.channel_id,?2+ROW_NUMBER() OVER(ORDER BY am.ordinal,am.channel_id)-1" + join);
    if (!more) return std::unexpected(database::map_storage_error(more.error(), std::string(kDatabaseFailed)));
    for (const auto& id : request.more_channel_ids) {
      if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
      // Read again each round, because the number of rows the previous round added is not known in
      // advance. If it answers 3, a further group of two gets 3 and 4.
      auto next = mapped(read_group_next_ordinal(c));
      if (!next) return std::unexpected(next.error());
      if (auto ran = database::run_prepared(*more, {std::string_view(id), *next}); !ran) {
        return std::unexpected(database::map_storage_error(ran.error(), std::string(kDatabaseFailed)));
      }
    }
  }
  auto count = count_rows(c, kMembers);
  if (!count) return count;
  if (*count > kGroupRowLimit) return fail("catalog-group-preference-limit");
  // Judged on the whole selection: a single id that matches nothing is passed over as long as
  // another one matched.
  if (*count == 0) return fail("catalog-group-selection-stale");
  auto bytes = mapped(read_group_member_bytes(c));
  if (!bytes) return std::unexpected(bytes.error());
  if (auto limited = within_limits(*count, *bytes); !limited) return std::unexpected(limited.error());
  return count;
}

// base + new past the row limit refuses the insert.
Result<void> check_growth(Connection& c, std::int64_t base, SqlResult<std::int64_t> (*count_new)(Connection&)) {
  auto fresh = mapped(count_new(c));
  if (!fresh) return std::unexpected(fresh.error());
  // apply_catalog_group_mutation has already held base to the row limit. With 99,990 rows, 10 new
  // ones pass and 11 are refused.
  if (base + *fresh > kGroupRowLimit) return fail("catalog-group-preference-limit");
  return {};
}

// Inserts the selected channels missing from `table` after its last ordinal; the inserted count.
Result<std::int64_t> insert_missing(Connection& c, PreferenceTable table, std::int64_t base,
                                    SqlResult<std::int64_t> (*count_new)(Connection&)) {
  // Checked before the insert, so a refusal leaves the table untouched.
  if (auto grown = check_growth(c, base, count_new); !grown) return std::unexpected(grown.error());
  const std::string name(table.name);
  const std::string key(table.key);
  // base is the table's row count, which is also the next free ordinal while ordinals run 0 to
  // n-1; the renumbering after each action keeps them so. With base 7, three new channels get 7,
  // 8, 9. Channels already present keep their rows and are not counted.
  return execute(c,
                 "INSERT INTO " + name + " SELECT g.id,?1+ROW_NUMBER() OVER(ORDER BY g.ordinal,g.id)-1 FROM " +
                     std::string(kMembers) + " g WHERE NOT EXISTS(SELECT 1 FROM " + name + " x WHERE x." + key +
                     "=g.id)",
                 {base});
}

// Leaves gaps in the ordinals, which finish in apply_action closes. Selected channels without a
// row add nothing to the count.
Result<std::int64_t> delete_selected(Connection& c, PreferenceTable table) {
  return execute(c,
                 "DELETE FROM " + std::string(table.name) + " WHERE " + std::string(table.key) + " IN(SELECT id FROM " +
                     std::string(kMembers) + ")",
                 {});
}

Result<std::int64_t> set_category(Connection& c, std::string_view category, std::int64_t base) {
  // Only members without an override add rows, so only they count towards the limit. Tested before
  // the update so that a refusal comes before either write.
  if (auto grown = check_growth(c, base, &count_group_members_without_override); !grown) {
    return std::unexpected(grown.error());
  }
  // Rows that already hold this text are skipped, which keeps them out of the changed count and so
  // avoids raising revisions for nothing.
  auto updated = execute(c,
                         "UPDATE channel_category_override SET category=?1 WHERE channel_id IN(SELECT id FROM " +
                             std::string(kMembers) + ") AND category<>?1",
                         {category});
  if (!updated) return updated;
  auto inserted = execute(c,
                          "INSERT INTO channel_category_override SELECT g.id,?1,?2+ROW_NUMBER() OVER(ORDER BY "
                          "g.ordinal,g.id)-1 FROM " +
                              std::string(kMembers) +
                              " g WHERE NOT EXISTS(SELECT 1 FROM channel_category_override o WHERE o.channel_id=g.id)",
                          {category, base});
  if (!inserted) return inserted;
  // The two statements touch separate members. In a group of five with two already on this text,
  // one on another and two without override, the sum is 1 + 2 = 3.
  return *updated + *inserted;
}

struct ActionOutcome {
  // Rows the action itself wrote or deleted; rows moved by the renumbering are not included.
  std::int64_t changed = 0;
  bool category = false;
};

Result<ActionOutcome> apply_action(Connection& c, const GroupAction& action, std::int64_t favorites,
                                   std::int64_t removed, std::int64_t overrides) {
  // Shared ending of all three actions: the table is renumbered even when no row changed, and the
  // count passed on is the one from before that step.
  const auto finish = [&c](Result<std::int64_t> changed, PreferenceTable table,
                           bool category) -> Result<ActionOutcome> {
    if (!changed) return std::unexpected(changed.error());
    if (auto renumbered = renumber_preference_ordinals(c, table); !renumbered) {
      return std::unexpected(renumbered.error());
    }
    return ActionOutcome{*changed, category};
  };
  if (std::holds_alternative<GroupRemove>(action)) {
    // Favourites and category overrides of removed channels stay.
    return finish(insert_missing(c, kRemoved, removed, &count_group_members_not_removed), kRemoved, false);
  }
  if (const auto* favorite = std::get_if<GroupFavorite>(&action)) {
    // Turning the flag on adds only the missing rows, turning it off deletes the present ones, so
    // repeating a request changes nothing.
    return finish(favorite->value ? insert_missing(c, kFavorite, favorites, &count_group_members_not_favorite)
                                  : delete_selected(c, kFavorite),
                  kFavorite, false);
  }
  const auto& category = std::get<GroupCategory>(action);
  // No value means clearing, done by deleting the rows; a text updates or inserts them.
  return finish(category.value ? set_category(c, *category.value, overrides) : delete_selected(c, kOverride),
                kOverride, true);
}

// The members' projection rows, in selection order, 64 ids at a time.
Result<void> refresh_member_projection(Connection& c, const InterruptCheck& check) {
  // The ids are read in full first, so no select on the members table stays open while the
  // projection is being updated.
  auto ids = mapped(database::query_text_column(c, "SELECT id FROM " + std::string(kMembers) + " ORDER BY ordinal"));
  if (!ids) return std::unexpected(ids.error());
  const std::span<const std::string> all(*ids);
  // update_catalog_projection takes at most 64 ids per call, so 150 members go as 64, 64 and 22.
  // The check between batches lets a long refresh be interrupted.
  for (std::size_t at = 0; at < all.size(); at += kGroupProjectionBatch) {
    if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
    if (auto updated = update_catalog_projection(c, all.subspan(at, std::min(kGroupProjectionBatch, all.size() - at)));
        !updated) {
      return updated;
    }
  }
  return {};
}

}  // namespace

Result<void> validate_catalog_group_request(const CatalogGroupRequest& request) {
  // The tests stop at the first failure, so the size cap on the further ids is applied before each
  // of them is scanned.
  const bool shape_ok =
      request.schema_version == 1 && valid_id(request.request_id, kGroupRequestIdBytes) &&
      valid_id(request.channel_id, kGroupChannelIdBytes) && request.more_channel_ids.size() <= kGroupMoreChannelIds &&
      (request.more_channel_ids.empty() || std::holds_alternative<GroupRemove>(request.action)) &&
      std::ranges::all_of(request.more_channel_ids, [](const std::string& id) { return valid_id(id, kGroupChannelIdBytes); });
  if (!shape_ok) return fail("catalog-group-invalid");
  // An absent category value skips the text rules, since it asks for the override to be cleared.
  if (const auto* category = std::get_if<GroupCategory>(&request.action);
      category && category->value && !valid_category(*category->value)) {
    return fail("catalog-group-invalid-category");
  }
  return {};
}

Result<CatalogGroupReceipt> apply_catalog_group_mutation(Connection& c, const CatalogGroupRequest& request,
                                                        const InterruptCheck& check) {
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  if (auto valid = validate_catalog_group_request(request); !valid) return std::unexpected(valid.error());
  // Revisions travel as text, so they are parsed here; text that does not parse gets its own code,
  // distinct from a stale revision.
  const auto expected_catalog = database::parse_revision_text(request.expected_catalog_revision);
  if (!expected_catalog) return fail("catalog-group-invalid-revision");
  const auto expected_view = database::parse_revision_text(request.expected_view_revision);
  if (!expected_view) return fail("catalog-group-invalid-revision");

  auto stored = check_revisions(c, *expected_catalog, *expected_view);
  if (!stored) return std::unexpected(stored.error());
  if (auto projected = check_endpoint_projection(c); !projected) return std::unexpected(projected.error());
  // Bounds the catalog before the grouping statements, which work over the whole of it, are run.
  auto catalog_size = mapped(count_channels_and_id_bytes(c));
  if (!catalog_size) return std::unexpected(catalog_size.error());
  if (auto limited = within_limits(std::get<0>(*catalog_size), std::get<1>(*catalog_size)); !limited) {
    return std::unexpected(limited.error());
  }

  // Lives to the end of the function, so every return below drops whatever tables were created.
  ScratchTables scratch(c);
  if (auto created = scratch.create(); !created) return std::unexpected(created.error());
  // Counts all selected channels, including those already in the requested state, so it can be
  // above zero when nothing changes.
  auto affected = select_members(c, request, check);
  if (!affected) return std::unexpected(affected.error());

  std::int64_t counts[3] = {};
  // The order of this list must match the favorites, removed, overrides parameters of
  // apply_action, as the counts are passed by position.
  for (int i = 0; const auto table : {kFavorite, kRemoved, kOverride}) {
    auto rows = count_rows(c, table.name);
    if (!rows) return std::unexpected(rows.error());
    if (*rows > kGroupRowLimit) return fail("catalog-group-preference-limit");
    counts[i++] = *rows;
  }

  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  auto outcome = apply_action(c, request.action, counts[0], counts[1], counts[2]);
  if (!outcome) return std::unexpected(outcome.error());
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());

  if (outcome->changed != 0) {
    // The refresh must follow the override write, because it derives the members' rows from what
    // is stored by then.
    if (outcome->category) {
      if (auto refreshed = refresh_member_projection(c, check); !refreshed) return std::unexpected(refreshed.error());
    }
    // The comparison with the revision read at the start makes this a guarded step: no matching
    // metadata row means zero rows changed, which the next test reports as stale.
    auto raised =
        execute(c, "UPDATE metadata SET revision=revision+1 WHERE singleton=1 AND revision=?1", {stored->preferences});
    if (!raised) return std::unexpected(raised.error());
    if (*raised != 1) return fail("catalog-group-revision-stale");
    // Raised once for the whole mutation, however many members or batches it covered.
    if (auto bumped = bump_catalog_view_revision(c, true); !bumped) return std::unexpected(bumped.error());
  }

  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  // Read back instead of computed, so the receipt is right both after a raise and when nothing
  // changed.
  auto view = mapped(read_catalog_view_revision(c));
  if (!view) return std::unexpected(view.error());
  // Dropped explicitly so that a failure fails the mutation; the destructor would ignore it.
  if (auto dropped = scratch.drop(); !dropped) return std::unexpected(dropped.error());
  return CatalogGroupReceipt{1, true, std::to_string(*expected_catalog), std::to_string(*view), *affected};
}

Result<CatalogGroupReceipt> locked_mutate_catalog_group(const database::ReadyStorage& storage,
                                                       const CatalogGroupRequest& request,
                                                       const InterruptCheck& check) {
  // The guard lives until the function returns, so the lock also covers the commit and the write
  // note below.
  auto guard = database::process_storage_writer_lock().lock();
  if (!guard) return std::unexpected(guard.error());
  auto written = database::run_gated_write<CatalogGroupReceipt>(
      storage, check, database::kBusySeconds, [&](Connection& c) -> Result<CatalogGroupReceipt> {
        auto receipt = apply_catalog_group_mutation(c, request, check);
        // An error returned from this callback makes the write fail as a whole, so neither
        // preferences nor revisions are kept.
        if (!receipt) return receipt;
        // The preference record must still be storable after the change.
        if (auto captured = capture_record_pair(c); !captured) return std::unexpected(captured.error());
        return receipt;
      });
  // Only a write that succeeded is noted, and that includes one whose request changed no row.
  if (written) database::note_database_write();
  return written;
}

}  // namespace zorvex::catalog
