/*
 * Keeps a stored state for each catalog projection row, so that grouping and the pay-per-view test
 * need not be worked out again on every read. State 2 means that the channel shares its endpoint
 * key with another, 1 that it is alone and pay-per-view, 0 that it is alone and not, and NULL that
 * it is unknown. Triggers set a row back to unknown when something it was derived from changes,
 * and the refresh then computes the unknown rows. A stored policy name ties the states to the rule
 * that produced them; when it differs, all states are dropped first.
 */
#include "catalog/catalog_group_state.h"

#include "catalog/catalog_sql_functions.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::catalog {
namespace {

using database::Connection;

constexpr const char* kDatabaseFailed = "catalog-query-database-failed";
// Names the rule of the stored pay-per-view flags: change it with is_pay_per_view_text.
constexpr std::string_view kGroupStatePolicy = "alone-own-ppv-v1";

// Gives every SQLite failure in this code the same error code, whatever statement caused it.
template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kDatabaseFailed);
}

// Sets the state of the projection row of channel <id> back to unknown.
std::string forget(std::string_view id) {
  // The argument is pasted in as an SQL expression, such as OLD.channel_id, so pass a column
  // reference and not an id's value. Without a matching projection row the subquery is NULL and
  // nothing is updated.
  return "UPDATE catalog_group_state_v1 SET state=NULL WHERE state IS NOT NULL AND rowid=(SELECT rowid FROM "
         "catalog_projection WHERE channel_id=" +
         std::string(id) + ");";
}

// Every projection row whose channel holds endpoint key <key>.
std::string forget_key(std::string_view key) {
  // A key's number of holders decides state 2, so one change touches all of them: if two channels
  // share a key and one leaves, the other is now alone and must be computed again.
  return "UPDATE catalog_group_state_v1 SET state=NULL WHERE state IS NOT NULL AND rowid IN(SELECT p.rowid FROM "
         "catalog_endpoint_projection_v1 k JOIN catalog_projection p ON p.channel_id=k.channel_id WHERE "
         "k.endpoint_key=" +
         std::string(key) + ");";
}

// The rows for existing projection entries are inserted here because the triggers catch later
// changes only. When a key row is deleted, its channel can no longer be found through the key, so
// that trigger forgets the channel by id as well as the remaining holders.
std::string create_sql() {
  return std::string(
             "CREATE TABLE catalog_group_state_v1(rowid INTEGER PRIMARY KEY,state INTEGER CHECK(state IN(0,1,2)));"
             "CREATE INDEX catalog_group_state_v1_state ON catalog_group_state_v1(state);"
             "CREATE TABLE catalog_group_state_meta_v1(singleton INTEGER PRIMARY KEY CHECK(singleton=1),policy TEXT "
             "NOT NULL);"
             "INSERT INTO catalog_group_state_meta_v1 VALUES(1,'');"
             "INSERT INTO catalog_group_state_v1(rowid,state) SELECT rowid,NULL FROM catalog_projection;"
             "CREATE TRIGGER catalog_group_state_v1_row_added AFTER INSERT ON catalog_projection BEGIN INSERT OR "
             "REPLACE INTO catalog_group_state_v1(rowid,state) VALUES(NEW.rowid,NULL); END;"
             "CREATE TRIGGER catalog_group_state_v1_row_dropped AFTER DELETE ON catalog_projection BEGIN DELETE FROM "
             "catalog_group_state_v1 WHERE rowid=OLD.rowid; END;"
             "CREATE TRIGGER catalog_group_state_v1_row_moved AFTER UPDATE OF rowid,channel_id ON catalog_projection "
             "BEGIN DELETE FROM catalog_group_state_v1 WHERE rowid=OLD.rowid; INSERT OR REPLACE INTO "
             "catalog_group_state_v1(rowid,state) VALUES(NEW.rowid,NULL); END;"
             "CREATE TRIGGER catalog_group_state_v1_keyed AFTER INSERT ON catalog_endpoint_projection_v1 BEGIN ") +
         forget_key("NEW.endpoint_key") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_rekeyed AFTER UPDATE ON catalog_endpoint_projection_v1 BEGIN " +
         forget("OLD.channel_id") + forget_key("OLD.endpoint_key") + forget_key("NEW.endpoint_key") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_unkeyed AFTER DELETE ON catalog_endpoint_projection_v1 BEGIN " +
         forget("OLD.channel_id") + forget_key("OLD.endpoint_key") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_channel_dropped AFTER DELETE ON channel BEGIN " +
         forget("OLD.id") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_channel_renamed AFTER UPDATE OF id,name,category ON channel BEGIN " +
         forget("OLD.id") + forget("NEW.id") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_override_added AFTER INSERT ON channel_category_override BEGIN " +
         forget("NEW.channel_id") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_override_changed AFTER UPDATE ON channel_category_override BEGIN " +
         forget("OLD.channel_id") + forget("NEW.channel_id") +
         " END;"
         "CREATE TRIGGER catalog_group_state_v1_override_dropped AFTER DELETE ON channel_category_override BEGIN " +
         forget("OLD.channel_id") + " END;";
}

// A row's state from its channel, its endpoint key and its override; none (still unknown) when
// the channel or its key row is missing. The pay-per-view test is the group's for a group of one.
constexpr std::string_view kFillUnknown =
    "UPDATE catalog_group_state_v1 SET state=(SELECT CASE WHEN (SELECT count(*) FROM catalog_endpoint_projection_v1 "
    "s WHERE s.endpoint_key=k.endpoint_key)>1 THEN 2 WHEN zorv_ppv(c.name,c.category) OR zorv_ppv('',(SELECT "
    "o.category FROM channel_category_override o WHERE o.channel_id=c.id)) THEN 1 ELSE 0 END FROM catalog_projection "
    "p JOIN channel c ON c.id=p.channel_id JOIN catalog_endpoint_projection_v1 k ON k.channel_id=c.id WHERE "
    "p.rowid=catalog_group_state_v1.rowid) WHERE state IS NULL";

}  // namespace

// Brings all states up to date, creating the tables and triggers on first use. It can be called
// again at any time; with an unchanged policy it computes just the rows still unknown.
Result<void> refresh_group_state(Connection& c) {
  auto exists = mapped(database::table_exists(c, kGroupStateTable));
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    if (auto made = mapped(c.execute_batch(create_sql())); !made) return std::unexpected(made.error());
  }
  auto current = group_state_current(c);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    // Runs before the new policy is stored, so a failure here does not leave old states marked as
    // current.
    auto reset = mapped(database::execute_with_params(c, "UPDATE catalog_group_state_v1 SET state=NULL", {}));
    if (!reset) return std::unexpected(reset.error());
    auto stored = mapped(database::execute_with_params(
        c, "UPDATE catalog_group_state_meta_v1 SET policy=?1 WHERE singleton=1", {kGroupStatePolicy}));
    if (!stored) return std::unexpected(stored.error());
  }
  // SQLite keeps such functions per connection, and the fill statement calls zorv_ppv, so they
  // must be registered on this one first.
  if (auto registered = register_ppv_functions(c); !registered) return std::unexpected(registered.error());
  // Three channels on one key count 3 holders and get 2, without the pay-per-view test deciding
  // anything.
  auto filled = mapped(database::execute_with_params(c, kFillUnknown, {}));
  if (!filled) return std::unexpected(filled.error());
  return {};
}

// True means that the policy matches, not that every state is known: rows forgotten since the last
// refresh may still be NULL.
Result<bool> group_state_current(Connection& c) {
  auto exists = mapped(database::table_exists(c, kGroupStateTable));
  // Returns either the error or false; without the table the query below would fail instead of
  // answering.
  if (!exists || !*exists) return exists;
  return mapped(database::query_value<bool>(
      c, "SELECT EXISTS(SELECT 1 FROM catalog_group_state_meta_v1 WHERE singleton=1 AND policy=?1)",
      {kGroupStatePolicy}));
}

}  // namespace zorvex::catalog
