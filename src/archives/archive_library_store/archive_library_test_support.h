// Ready storage for the tests of the modules above the archive library: a main database brought to
// the current version through the start-up path with the real archive library beside it, as the
// program leaves a data directory.
#pragma once

#include <string_view>

#include "archives/archive_library_store/archive_library.h"
#include "database/test_support.h"

namespace zorvex::archives::testing {

inline Result<database::ReadyStorage> prepare_database_in(const std::filesystem::path& data_directory) {
  ArchiveLibrary library(data_directory);
  return database::testing::prepare_database_in(data_directory, library);
}

// With `rows` rows in `removed` when asked.
inline void make_ready_database(const database::testing::ScratchDirectory& directory, int rows = 0) {
  ArchiveLibrary library(directory.path());
  database::testing::make_ready_database(directory, library, rows);
}

// With `sql` run on it afterwards.
inline void make_ready_database_with(const database::testing::ScratchDirectory& directory, std::string_view sql) {
  ArchiveLibrary library(directory.path());
  database::testing::make_ready_database_with(directory, library, sql);
}

}  // namespace zorvex::archives::testing
