// The name suggestion for mapping a catalog channel by hand, over a database an earlier build
// migrated: its channel names were stored in lower case, and the storage preparation gives them
// their normal form, so names with capitals are found without importing the guide again.
#include "guide/mapping_suggestion.h"

#include <gtest/gtest.h>

#include "database/migrations.h"
#include "database/test_support.h"

namespace zorvex::guide {
namespace {

using database::testing::ScratchDirectory;

TEST(MappingSuggestion, NamesOfADatabaseMigratedByAnEarlierBuildAreFound) {
  ScratchDirectory directory;
  // Version 4 as the earlier 3 → 4 step left it: 'News One' and 'NEWS 1' stored as 'news one'
  // and 'news 1'; the source's schedule is its published one.
  database::testing::build_database_at(directory.database(), 4);
  {
    auto c = database::testing::open_raw(directory.database());
    database::testing::exec(c, "UPDATE guide_source SET published_revision=1 WHERE id='g1'");
    database::testing::exec(c, "INSERT INTO guide_channel VALUES('g1','other','[\"Other\"]','other')");
    database::testing::exec(c, "INSERT INTO guide_channel_name VALUES('g1','other',0,'Other','other')");
  }
  database::testing::MemoryArchiveLibrary library(directory.path());
  database::StorageLocation location;
  location.directory = directory.path();
  location.mode = "explicit-directory";
  location.database_present = true;
  auto ready = database::prepare_storage_root(location, library);
  ASSERT_TRUE(ready.has_value()) << ready.error().code << " " << ready.error().context;

  auto connection = database::open_main_database(directory.database(), true, 2);
  ASSERT_TRUE(connection.has_value());
  const struct {
    const char* name;
    const char* match;
    const char* channel;
  } cases[] = {
      {"News One", "display-name", "news.one"},
      {"NEWS  1", "display-name", "news.one"},  // white space collapses, case stays
      {"Other", "display-name", "other"},
      {"news one", "unmatched", nullptr},        // a name of other case is another name
  };
  for (const auto& k : cases) {
    auto suggestion = suggest_guide_mapping(*connection, GuideSuggestionQuery{"g1", 1, 1, std::nullopt, k.name});
    ASSERT_TRUE(suggestion.has_value()) << k.name << ": " << suggestion.error().code;
    EXPECT_EQ(suggestion->match, k.match) << k.name;
    if (k.channel) {
      ASSERT_EQ(suggestion->candidates_preview.size(), 1u) << k.name;
      EXPECT_EQ(suggestion->candidates_preview[0].xmltv_channel_id, k.channel) << k.name;
    }
  }
}

}  // namespace
}  // namespace zorvex::guide
