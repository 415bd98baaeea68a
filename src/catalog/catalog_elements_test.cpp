/*
 * Checks the id collectors, the table id reader and the window health walk on small inputs, for
 * both the good result and the error code. The table test runs real SQL on a database in a scratch
 * directory. The health test passes in its own reader, which records the texts it is given and so
 * shows how far the walk got.
 */
#include "catalog/catalog_elements.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using zorvex::json::json_value_to_text;
namespace bj = boost::json;

TEST(CatalogIds, CollectIndexAndSet) {
  const auto list = bj::parse(R"([{"id":"b"},{"id":"a"},{"id":"b","x":1}])").as_array();
  auto ids = collect_catalog_ids(list);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "a", "b"}));

  CatalogIdIndex index;
  ASSERT_TRUE(index_catalog_ids(list, index));
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("a").position, 1u);
  EXPECT_EQ(index.at("b").position, 0u);
  // Address equality shows that the index points into the list instead of holding a copy, and that
  // the first b won over the one at position 2.
  EXPECT_EQ(index.at("b").element, &list[0]);

  CatalogIdSet set;
  ASSERT_TRUE(collect_catalog_id_set(list, set));
  EXPECT_EQ(set, (CatalogIdSet{"a", "b"}));

  // One input per way an id can be bad: a number, an absent key, and an element that is not an
  // object.
  for (const auto* bad : {R"([{"id":"a"},{"id":7}])", R"([{"name":"x"}])", R"(["a"])"}) {
    const auto invalid = bj::parse(bad).as_array();
    EXPECT_EQ(collect_catalog_ids(invalid).error().code, "catalog-invalid") << bad;
    CatalogIdIndex other_index;
    EXPECT_EQ(index_catalog_ids(invalid, other_index).error().code, "catalog-invalid") << bad;
    CatalogIdSet other_set;
    EXPECT_EQ(collect_catalog_id_set(invalid, other_set).error().code, "catalog-invalid") << bad;
  }
}

TEST(TableIds, ReadsEachTableInIdOrder) {
  database::testing::ScratchDirectory directory;
  Connection connection = database::testing::open_raw(directory.database());
  database::testing::exec(connection, database::schema::kVersion1);
  const std::array<std::string_view, 2> tables{"favorite", "removed"};
  auto empty = read_table_ids(connection, tables);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (std::vector<std::vector<std::string>>{{}, {}}));

  // z goes in before a, so a result in insertion order would fail the check below.
  database::testing::exec(connection,
                "INSERT INTO favorite VALUES('z',0),('a',1);"
                "INSERT INTO removed VALUES('m',0)");
  auto filled = read_table_ids(connection, tables);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(*filled, (std::vector<std::vector<std::string>>{{"a", "z"}, {"m"}}));

  // Both failures carry the same code: the missing table passes the name check and fails in
  // SQLite, while the crafted name is refused at its semicolon. The count at the end shows that
  // removed still exists with its one row.
  const std::array<std::string_view, 2> missing{"favorite", "no_such_table"};
  EXPECT_EQ(read_table_ids(connection, missing).error().code, "sqlite-operation-failed");
  const std::array<std::string_view, 1> crafted{"favorite; DROP TABLE removed"};
  EXPECT_EQ(read_table_ids(connection, crafted).error().code, "sqlite-operation-failed");
  EXPECT_EQ(database::testing::count_of(connection, "SELECT count(*) FROM removed"), 1);
}

TEST(WindowHealth, EachChunkIsReadBackAndTheFirstRefusalEndsTheWalk) {
  std::vector<std::string> seen;
  const std::function<Result<std::vector<std::string>>(std::string_view)> reader =
      [&](std::string_view text) -> Result<std::vector<std::string>> {
    // Recorded before the refusal, so a refused chunk counts as seen.
    seen.emplace_back(text);
    if (text.find("bad") != std::string_view::npos) return fail("health-invalid-integer");
    return std::vector<std::string>{std::string(text)};
  };
  const std::vector<bj::array> chunks{bj::array{bj::object{{"verdict", "Reachable"}}},
                                        bj::array{bj::object{{"verdict", "bad"}}},
                                        bj::array{}};
  auto refused = check_window_health_records<std::string>(chunks, reader);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "health-invalid-integer");
  ASSERT_EQ(seen.size(), 2u);  // the third chunk is not examined
  // records comes first although the payload is built with schemaVersion first, so this pins the
  // writer's key order.
  EXPECT_EQ(seen[0], R"({"records":[{"verdict":"Reachable"}],"schemaVersion":1})");

  seen.clear();
  // An empty chunk still yields a document and its own entry in the result.
  const std::vector<bj::array> good{chunks[0], chunks[2]};
  auto checked = check_window_health_records<std::string>(good, reader);
  ASSERT_TRUE(checked.has_value());
  ASSERT_EQ(checked->size(), 2u);
  EXPECT_EQ((*checked)[1].front(), R"({"records":[],"schemaVersion":1})");
}

}  // namespace
}  // namespace zorvex::catalog
