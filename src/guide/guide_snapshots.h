// The guide's read snapshots: the guide's reads of "zorv.sqlite3" run in one read snapshot with
// the engine's snapshot runner, and a failure of its BEGIN or COMMIT is
// "guide-database-operation-failed" (the SQLite error is dropped).
#pragma once

#include <functional>
#include <string_view>

#include "database/runners.h"

namespace zorvex::guide {

inline Error guide_snapshot_error(const database::SqliteFailure&) {
  return Error{"guide-database-operation-failed", {}};
}

template <class T>
Result<T> run_guide_snapshot(const database::ReadyStorage& storage,
                             const std::function<Result<T>(database::Connection&)>& reads) {
  return database::run_read_snapshot<T>(storage, database::kBusySeconds, reads,
                                        guide_snapshot_error);
}

// A mapped preview must name the source of its mapping scope, compared in length and bytes,
// before anything is read. Errors: "guide-mapping-scope-changed".
inline Result<void> check_mapping_scope(std::string_view scope_source_id,
                                        std::string_view request_source_id) {
  if (scope_source_id != request_source_id) return fail("guide-mapping-scope-changed");
  return {};
}

}  // namespace zorvex::guide
