// Small catalogs for the tests of the catalog reads and the apply: an in-memory database with
// the catalog tables, titles and files put in directly, search documents, item records as the
// item reader hands them over, and a dump of every catalog table to compare states.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archives/archive_classification/search_metadata.h"
#include "archives/archive_download_store/download_records.h"
#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_library_store/archive_library_schema.h"
#include "database/query_helpers.h"
#include "database/sqlite.h"

namespace zorvex::archives::testing {

using archive_download_store::archive_file_reference;
using archive_download_store::archive_title_reference;

inline database::Connection catalog_database() {
  // Each open of ":memory:" gives a separate empty database, so tests do not see each other's
  // rows. The checks are EXPECT because gtest allows ASSERT only in functions that return void.
  auto opened = database::Connection::open(":memory:", database::Connection::Mode::Create);
  EXPECT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->execute_batch("PRAGMA foreign_keys=ON;BEGIN;").has_value());
  EXPECT_TRUE(create_archive_catalog_tables(*opened).has_value());
  EXPECT_TRUE(opened->execute_batch("COMMIT;").has_value());
  return std::move(*opened);
}

inline void run_sql(database::Connection& db, const std::string& sql) {
  auto ran = db.execute_batch(sql);
  // A failed ASSERT leaves only this helper; the calling test goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(ran.has_value()) << ran.error().message << " in " << sql;
}

inline std::string search_text_of(const SearchMetadata& metadata) {
  auto text = write_search_metadata_json(metadata);
  EXPECT_TRUE(text.has_value());
  // After a recorded failure the empty text lets the helper return, so the test ends as failed
  // rather than by an exception.
  return text.value_or("");
}

// One row for archive_file_v1. An empty optional is stored as NULL, and `name` comes first so that
// {"film.mp4"} alone describes an eligible file.
struct StoredFile {
  std::string name;
  bool eligible = true;
  std::optional<double> duration;
  std::optional<std::string> file_title;
  std::optional<std::string> identity;
};

// One title with its files. The defaults give an uncurated, searched movie with no year and one
// eligible file, so a test sets only what it is about.
struct StoredTitle {
  std::string item_id;
  std::string title;
  std::optional<std::int64_t> year;
  std::int64_t downloads = 0;
  std::string search_text;
  std::vector<StoredFile> files = {{"film.mp4"}};
  bool curated = false;
  bool searched = true;
  bool favorite = false;
  std::string kind = "movie";
};

inline void store_title(database::Connection& db, const StoredTitle& t) {
  // The references are kept in named strings because the parameters only view them, and they must
  // live until the statement has run. The title row goes in first, since the file and preference
  // rows repeat its reference.
  const std::string ref = archive_title_reference(t.item_id);
  auto title = database::execute_with_params(
      db, "INSERT INTO archive_title_v1 VALUES(?1,?2,?3,?4,?5,?6,?7,NULL,?8,1000,?9)",
      {std::string_view(ref), std::string_view(t.item_id), std::string_view(t.title), std::string_view(t.kind),
       t.year ? database::Param(*t.year) : database::Param(nullptr), std::int64_t{t.curated}, std::int64_t{t.searched},
       t.downloads, std::string_view(t.search_text)});
  ASSERT_TRUE(title.has_value()) << title.error().message;
  std::int64_t index = 0;
  for (const StoredFile& f : t.files) {
    const std::string file_ref = archive_file_reference(t.item_id, f.name);
    // `index++` hands out the file's position in the list: the first file gets 0, the second 1.
    // The count starts again for each title.
    auto file = database::execute_with_params(
        db, "INSERT INTO archive_file_v1 VALUES(?1,?2,?3,?4,'h.264','1000',?5,NULL,'[]',1000,?6,?7,?8,?9)",
        {std::string_view(file_ref), std::string_view(ref), std::string_view(t.item_id), std::string_view(f.name),
         f.duration ? database::Param(*f.duration) : database::Param(nullptr), std::int64_t{f.eligible}, index++,
         f.identity ? database::Param(std::string_view(*f.identity)) : database::Param(nullptr),
         f.file_title ? database::Param(std::string_view(*f.file_title)) : database::Param(nullptr)});
    ASSERT_TRUE(file.has_value()) << file.error().message;
  }
  if (t.favorite) {
    auto favorite = database::execute_with_params(db, "INSERT INTO archive_preferences_v1 VALUES(?1,?2,?3,?4,1)",
                                                  {std::string_view(ref), std::string_view(t.item_id),
                                                   std::string_view(t.title),
                                                   t.year ? database::Param(*t.year) : database::Param(nullptr)});
    ASSERT_TRUE(favorite.has_value()) << favorite.error().message;
  }
}

// Every row of every catalog table, in key order, as text.
inline std::string dump_catalog(database::Connection& db) {
  std::string out;
  // A new catalog table has to be added to this list, or changes to it will not show when two
  // dumps are compared.
  for (const char* table : {"archive_catalog_meta_v1", "archive_title_v1", "archive_file_v1", "archive_preferences_v1",
                            "archive_item_progress_v1", "archive_progress_v1", "archive_removal_v1"}) {
    // A table name cannot be bound as a parameter, so it is joined into the text; the names come
    // only from the list above. The sort keeps the order in which rows were inserted out of the
    // dump.
    auto statement = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY 1,2");
    EXPECT_TRUE(statement.has_value());
    out += std::string(table) + ":\n";
    while (statement && statement->step().value_or(false)) {
      for (int c = 0; c < statement->column_count(); ++c) {
        auto value = statement->column_value(c);
        // Each value becomes text followed by a bar, so a row of 5, NULL and abc reads
        // "5|NULL|abc|". A blob appears as the word alone, without its bytes.
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              // The branches are chosen at compile time because std::to_string accepts neither a
              // string, a null nor a blob.
              if constexpr (std::is_same_v<V, std::nullptr_t>) out += "NULL";
              else if constexpr (std::is_same_v<V, std::string>) out += v;
              else if constexpr (std::is_same_v<V, database::Blob>) out += "blob";
              else out += std::to_string(v);
            },
            *value);
        out += '|';
      }
      out += '\n';
    }
  }
  return out;
}

inline std::int64_t count_rows(database::Connection& db, const std::string& sql) {
  auto count = database::query_value<std::int64_t>(db, sql);
  EXPECT_TRUE(count.has_value()) << sql;
  // No count can be -1, so a failed query cannot pass for an expected number of rows.
  return count.value_or(-1);
}

// An item record with `files` named files (provider index = position) and the names listed.
inline ItemRecord item_record(const std::string& item_id, std::optional<std::int64_t> year, std::uint64_t downloads,
                              std::vector<std::string> files = {"film.mp4"}, std::string kind = "movie") {
  ItemRecord item;
  item.item_id = item_id;
  item.title = "Title " + item_id;
  item.release_year = year;
  item.downloads = downloads;
  item.kind = std::move(kind);
  item.servers = {"ia800100.us.archive.org"};
  // The search document holds only the title; a test that needs more replaces `search_text`
  // afterwards.
  item.search_text = search_text_of(SearchMetadata{.title = item.title});
  std::uint32_t index = 0;
  for (auto& name : files) {
    // The name is copied twice here and moved away only on the next line, so the two statements
    // must keep this order. With its own name as identity, each differently named file is a
    // different original.
    item.files.push_back(ItemFile{.name = name, .size = "1000", .original_identity = name, .provider_index = index++});
    item.listed_names.push_back(std::move(name));
  }
  return item;
}

}  // namespace zorvex::archives::testing
