// What the grouped catalog query may take from each projection row without forming its endpoint
// group: whether the channel is alone on its endpoint key, and then whether it is pay-per-view.
// Nearly every channel of a real catalog is alone on its key, so a first page can count and walk
// those by the sort index and form only the few shared groups.
//
// One state per catalog_projection row (same rowid): 0 alone and free, 1 alone and pay-per-view,
// 2 sharing its key, NULL not known. Triggers on the tables the state is read from (the
// projection rows, the endpoint keys, the channels' names and categories, the category
// overrides) set it back to NULL in the writing transaction, whoever writes; the catalog
// projection's own writes fill the unknown states again before they commit. A reader treats an
// unknown state like a shared key, so a state it finds is never stale.
#pragma once

#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

inline constexpr std::string_view kGroupStateTable = "catalog_group_state_v1";

// Creates the state table with its triggers when it is missing (the endpoint projection must
// exist), forgets every state computed under another pay-per-view rule, and fills the unknown
// states. Runs inside the caller's write transaction. Errors: the storage codes (fallback
// "catalog-query-database-failed"), "ppv-query-storage-failed".
Result<void> refresh_group_state(database::Connection& c);

// Whether the states exist and were computed under this program's rule; when not, the query
// forms every group itself. Errors: the storage codes (fallback "catalog-query-database-failed").
Result<bool> group_state_current(database::Connection& c);

}  // namespace zorvex::catalog
