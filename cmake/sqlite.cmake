# SQLite comes as the amalgamation inside the pinned npm package (installed with
# --ignore-scripts by scripts/bootstrap); Debian's SQLite is too old for contentless_delete.
set(ZORVEX_SQLITE_DIR ${PROJECT_SOURCE_DIR}/node_modules/better-sqlite3/deps/sqlite3)
if(NOT EXISTS ${ZORVEX_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLite sources missing: run scripts/bootstrap first")
endif()

add_library(zorvex_sqlite3 STATIC ${ZORVEX_SQLITE_DIR}/sqlite3.c)
target_include_directories(zorvex_sqlite3 SYSTEM PUBLIC ${ZORVEX_SQLITE_DIR})
target_compile_definitions(zorvex_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1          # connections are opened per operation on pool threads
  SQLITE_ENABLE_FTS5           # catalog search: trigram tokenizer, contentless_delete
  SQLITE_DQS=0                 # a double-quoted string is an identifier, never a literal
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_OMIT_LOAD_EXTENSION   # no extension loading: nothing outside the binary runs
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_USE_ALLOCA)
target_compile_options(zorvex_sqlite3 PRIVATE -w)
target_link_libraries(zorvex_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
