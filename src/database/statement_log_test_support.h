// A test helper that records the statements a connection runs (through SQLite's trace hook), so
// a test can prove that a write ran no statement, or ran exactly the statements it should, in
// order. Only writes count: reads are left out of `writes()`.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "database/sqlite.h"

namespace zorvex::database::testing {

class StatementLog {
 public:
  explicit StatementLog(Connection& connection) : connection_(connection) {
    sqlite3_trace_v2(connection_.handle(), SQLITE_TRACE_PROFILE, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(connection_.handle(), 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The expanded text of every INSERT, UPDATE or DELETE run since the last clear().
  const std::vector<std::string>& writes() const { return writes_; }
  void clear() { writes_.clear(); }

 private:
  // The profile event comes once per finished run of a statement; the statement event would
  // come again for each trigger program a run starts (foreign key actions among them).
  static int record(unsigned, void* self, void* statement, void*) {
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    if (expanded == nullptr) return 0;
    std::string text(expanded);
    sqlite3_free(expanded);
    if (text.starts_with("INSERT") || text.starts_with("UPDATE") || text.starts_with("DELETE")) {
      static_cast<StatementLog*>(self)->writes_.push_back(std::move(text));
    }
    return 0;
  }

  Connection& connection_;
  std::vector<std::string> writes_;
};

}  // namespace zorvex::database::testing
