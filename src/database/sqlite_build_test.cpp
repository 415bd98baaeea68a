// The SQLite we compile must offer what the main database relies on: a recent enough version,
// FTS5 with the trigram tokenizer and contentless_delete, the JSON functions and the progress
// handler. A build with the wrong options fails here, not in a user's library.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// An in-memory database of its own for each test, so no table carries over from one to the next.
// Every statement must be finalized before the destructor runs, because sqlite3_close refuses to
// close a connection that still has one.
struct Database {
  sqlite3* handle = nullptr;
  Database() {
    EXPECT_EQ(sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
  }
  ~Database() { sqlite3_close(handle); }

  void exec(const std::string& sql) {
    char* error = nullptr;
    const int status = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // SQLite allocates the message only on failure. The text is copied into the test output before
    // the free below, which does nothing for a null pointer.
    EXPECT_EQ(status, SQLITE_OK) << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }

  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(handle);
    std::vector<std::string> values;
    // Starts as SQLITE_DONE so that a failed prepare, which leaves the statement null and skips
    // the loop, is reported once and not a second time by the status check below.
    int status = SQLITE_DONE;
    while (statement && (status = sqlite3_step(statement)) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(statement, 0);
      // SQL NULL becomes an empty string, so callers cannot tell the two apart in the result.
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    EXPECT_EQ(status, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(handle);
    sqlite3_finalize(statement);
    return values;
  }
};

TEST(SqliteBuild, VersionIsAtLeast353) {
  Database db;
  const auto version = db.column("SELECT sqlite_version()");
  ASSERT_EQ(version.size(), 1u);
  // The number is major * 1000000 + minor * 1000 + patch, so 3053000 stands for 3.53.0.
  EXPECT_GE(sqlite3_libversion_number(), 3053000) << version[0];
}

TEST(SqliteBuild, ContentlessDeleteTrigramIndexInsertsMatchesAndDeletes) {
  Database db;
  db.exec(
      "CREATE VIRTUAL TABLE search USING fts5(text, tokenize='trigram case_sensitive 1', "
      "content='', contentless_delete=1, detail=none)");
  db.exec("INSERT INTO search(rowid, text) VALUES (1, 'Nordic News HD'), (2, 'Sports Arena')");
  // detail=none keeps no positions: a query is a set of trigrams, not a phrase.
  const std::string news = "SELECT rowid FROM search WHERE search MATCH 'New AND ews'";
  EXPECT_EQ(db.column(news), std::vector<std::string>{"1"});
  // case_sensitive 1: a different case does not match.
  EXPECT_TRUE(db.column("SELECT rowid FROM search WHERE search MATCH 'new'").empty());
  // The index keeps no copy of the text (content=''), so deleting by rowid alone depends on
  // contentless_delete=1. The query for row 2 afterwards shows that only row 1 left the index.
  db.exec("DELETE FROM search WHERE rowid = 1");
  EXPECT_TRUE(db.column(news).empty());
  EXPECT_EQ(db.column("SELECT rowid FROM search WHERE search MATCH 'Are AND ena'"),
            std::vector<std::string>{"2"});
}

TEST(SqliteBuild, JsonFunctionsAreCompiledIn) {
  Database db;
  EXPECT_EQ(db.column("SELECT json_extract('{\"a\":[1,2,3]}', '$.a[2]')"),
            std::vector<std::string>{"3"});
}

TEST(SqliteBuild, ProgressHandlerInterruptsAStatement) {
  Database db;
  int calls = 0;
  // The handler runs about every 100 virtual machine instructions. Counting to ten million takes
  // far more than 300, so the third call surely comes and stops the statement before its first
  // row.
  sqlite3_progress_handler(
      db.handle, 100,
      [](void* counter) {
        return ++*static_cast<int*>(counter) >= 3 ? 1 : 0;  // non-zero interrupts
      },
      &calls);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                               "WHERE i < 10000000) SELECT count(*) FROM n",
                               -1, &statement, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(statement), SQLITE_INTERRUPT);
  sqlite3_finalize(statement);
  EXPECT_GE(calls, 3);
}

TEST(SqliteBuild, ExtensionLoadingIsNotCompiledIn) {
  Database db;
  char* error = nullptr;
  const int status = sqlite3_exec(db.handle, "SELECT load_extension('libnothing')", nullptr,
                                  nullptr, &error);
  EXPECT_NE(status, SQLITE_OK);
  sqlite3_free(error);
}

}  // namespace
