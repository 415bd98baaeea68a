/*
 * Tests the override checks on JSON values alone, then the stored list against a real table in a
 * scratch database. The limit tests build lists that sit exactly on a limit and then go one step
 * past it. The store tests write through the code under test but look at the table with their own
 * query, and a statement log shows how many upserts and deletes a write ran. Some rows are
 * inserted with plain SQL, because the write function would refuse to produce them.
 */
#include "catalog/channel_categories.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "database/statement_log_test_support.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using zorvex::json::json_value_to_text;
namespace bj = boost::json;
using database::testing::ScratchDirectory;
using database::testing::StatementLog;

// Reduces a result to one string, so that accepted and refused inputs can share a table of
// expected values.
std::string error_or_ok(const Result<bj::array>& result) {
  return result ? "ok" : result.error().code;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Builds the element without checking it, so the tests can use it for invalid texts as well.
bj::object entry(std::string_view id, std::string_view category) {
  return bj::object{{"channelId", id}, {"category", category}};
}

TEST(CategoryOverrideEncode, ElementRules) {
  struct Case {
    std::string name;
    bj::value value;
    std::string expected;
  };
  const std::string k512 = repeat('c', 512);
  // Each length limit appears as a pair, the last accepted size and one byte more. The white space
  // cases differ by member: a leading space is refused in a category but accepted in a channel id,
  // unless the id is blank. Inside a category, U+0085 passes while tab and DEL do not.
  const std::vector<Case> cases = {
      {"not an array", bj::object{}, "record-invalid-category-override"},
      {"element not an object", bj::array{"c1"}, "record-invalid-category-override"},
      {"third member", bj::array{bj::object{{"channelId", "c1"}, {"category", "A"}, {"x", 1}}},
       "record-invalid-category-override"},
      {"category missing", bj::array{bj::object{{"channelId", "c1"}}},
       "record-invalid-category-override"},
      {"category null", bj::array{bj::object{{"channelId", "c1"}, {"category", nullptr}}},
       "record-invalid-category-override"},
      {"channel id a number", bj::array{bj::object{{"channelId", 7}, {"category", "A"}}},
       "record-invalid-category-override"},
      {"category of 512 bytes", bj::array{entry("c1", k512)}, "ok"},
      {"category of 513 bytes", bj::array{entry("c1", k512 + "c")},
       "record-invalid-category-override"},
      {"channel id of 16384 bytes", bj::array{entry(repeat('i', 16384), "A")}, "ok"},
      {"channel id of 16385 bytes", bj::array{entry(repeat('i', 16385), "A")},
       "record-invalid-category-override"},
      {"category with a leading space", bj::array{entry("c1", " News")},
       "record-invalid-category-override"},
      {"category with a trailing ideographic space", bj::array{entry("c1", "News\u3000")},
       "record-invalid-category-override"},
      {"channel id with a leading space", bj::array{entry(" c1", "News")}, "ok"},
      {"blank channel id", bj::array{entry("\u2003 ", "News")},
       "record-invalid-category-override"},
      {"category with U+0085 inside", bj::array{entry("c1", "a\u0085b")}, "ok"},
      {"category with a tab inside", bj::array{entry("c1", "a\tb")},
       "record-invalid-category-override"},
      {"category with DEL", bj::array{entry("c1", "a\x7f")}, "record-invalid-category-override"},
      {"repeated channel id", bj::array{entry("c1", "A"), entry("c1", "B")},
       "record-invalid-category-override"},
      {"ids differing in case", bj::array{entry("c1", "A"), entry("C1", "B")}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_or_ok(encode_category_overrides(&c.value)), c.expected) << c.name;
  }
  // A null pointer stands for an absent member and gives an empty list, unlike a value of the
  // wrong type, which is an error.
  auto absent = encode_category_overrides(nullptr);
  ASSERT_TRUE(absent.has_value());
  EXPECT_TRUE(absent->empty());
}

TEST(CategoryOverrideEncode, CountLimitIsOneHundredThousand) {
  bj::array list;
  // An element takes at most 37 bytes plus a comma, so the list stays near 3.8 million bytes, far
  // below the size limit. Only the count can refuse it.
  for (int i = 0; i < 100000; ++i) list.push_back(entry("c" + std::to_string(i), "A"));
  bj::value at_limit = list;
  EXPECT_EQ(error_or_ok(encode_category_overrides(&at_limit)), "ok");
  list.push_back(entry("extra", "A"));
  bj::value over = std::move(list);
  EXPECT_EQ(error_or_ok(encode_category_overrides(&over)), "record-category-override-limit");
}

TEST(CategoryOverrideEncode, EncodedSizeLimitIsExactly20MiB) {
  constexpr std::size_t kTarget = 20971520;
  // The encoded size of an element with an empty id and a category of one byte, 31 bytes. Each
  // plain ASCII id character then adds exactly one byte.
  const std::size_t base = json_value_to_text(bj::value(entry("", "A"))).size();
  bj::array list;
  std::size_t total = 2;
  // The index prefix keeps ids of equal length distinct, since a repeat would be refused as
  // invalid before the size matters. For example, index 3 with length 16 gives "3-" and fourteen
  // x.
  auto id_of = [](std::size_t index, std::size_t length) {
    std::string id = std::to_string(index) + "-";
    id.resize(length, 'x');
    return id;
  };
  // Adds elements with the longest allowed id while space remains for one more element whose id
  // has at least 16 bytes. This stops at 1277 elements and a total of 20963233 bytes.
  while (total + 1 + base + 16384 + (base + 16) + 1 <= kTarget) {
    total += (list.empty() ? 0 : 1) + base + 16384;
    list.push_back(entry(id_of(list.size(), 16384), "A"));
  }
  // Takes off the comma and the fixed 31 bytes, leaving the id length that fills the list exactly:
  // 20971520 - 20963233 - 1 - 31 = 8255.
  const std::size_t last = kTarget - total - 1 - base;
  // At least 16 bytes leave room for the index and dash, which resize would otherwise cut. Above
  // 16384 the id limit would refuse the element before the size limit is reached.
  ASSERT_GE(last, 16u);
  ASSERT_LE(last, 16384u);
  list.push_back(entry(id_of(list.size(), last), "A"));
  // Confirms the arithmetic above against the real writer, so the next check really runs at the
  // limit.
  ASSERT_EQ(json_value_to_text(bj::value(list)).size(), kTarget);
  bj::value exact = list;
  EXPECT_EQ(error_or_ok(encode_category_overrides(&exact)), "ok");

  // One more category byte makes the text 20971521 bytes, the smallest excess possible.
  list.back().as_object()["category"] = "AB";
  bj::value over = std::move(list);
  EXPECT_EQ(error_or_ok(encode_category_overrides(&over)), "record-category-override-limit");
}

TEST(CategoryOverrideIds, SetOfChannelIds) {
  // The first element has no category and is still accepted, because only channel ids are read.
  const auto list = bj::parse(R"([{"channelId":"b"},{"channelId":"a","category":"x"}])");
  EXPECT_EQ(override_channel_id_set(list.as_array()).value(),
            (std::set<std::string, std::less<>>{"a", "b"}));
  // The last text holds a JSON escape for a control character. It parses without error, so the
  // refusal comes from the id check and not from the parser.
  for (const auto* bad : {R"([{"channelId":" "}])", R"([{"channelId":null}])", R"([{}])",
                          R"(["a"])", "[{\"channelId\":\"a\\u0001\"}]"}) {
    EXPECT_EQ(override_channel_id_set(bj::parse(bad).as_array()).error().code,
              "record-invalid-category-override")
        << bad;
  }
}

// Gives each test its own database with the override table and no rows. No transaction is opened,
// so statements take effect one by one.
class CategoryOverrideStore : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_.emplace(database::testing::open_raw(directory_.database()));
    database::testing::exec(*connection_, database::schema::kCategoryOverrideVersion10);
  }

  Connection& db() { return *connection_; }

  Result<void> write(const bj::value& list) { return write_category_overrides(db(), &list); }

  // The stored rows as "id=category@ordinal", in ordinal order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto statement = db().prepare(
        "SELECT channel_id,category,ordinal FROM channel_category_override ORDER BY ordinal");
    EXPECT_TRUE(statement.has_value());
    // A failed step ends the loop just as the last row does; the missing rows then show up in the
    // caller's comparison.
    while (statement && statement->step().value_or(false)) {
      out.push_back(statement->column_text(0).value() + "=" + statement->column_text(1).value() +
                    "@" + std::to_string(statement->column_int(2).value()));
    }
    return out;
  }

  ScratchDirectory directory_;
  // Optional because the connection can only be opened in SetUp. Declared after the directory, it
  // is destroyed first, while the directory object still exists.
  std::optional<Connection> connection_;
};

bj::value list_of(std::initializer_list<std::pair<const char*, const char*>> pairs) {
  bj::array list;
  for (const auto& [id, category] : pairs) list.push_back(entry(id, category));
  return list;
}

TEST_F(CategoryOverrideStore, ReadsBackInTheUsersOrder) {
  // The ids are deliberately out of alphabetical order, so a read sorted by id would fail. The
  // space in " c3" must survive storage.
  ASSERT_TRUE(write(list_of({{"c2", "Sport"}, {"c1", "News"}, {" c3", "Kids"}})));
  EXPECT_EQ(rows(), (std::vector<std::string>{"c2=Sport@0", "c1=News@1", " c3=Kids@2"}));
  auto read = read_category_overrides(db());
  ASSERT_TRUE(read.has_value()) << read.error().code;
  // Comparing the text also checks order. The writer puts category before channelId, although the
  // objects are built the other way round.
  EXPECT_EQ(json_value_to_text(bj::value(*read)),
            R"([{"category":"Sport","channelId":"c2"},{"category":"News","channelId":"c1"},)"
            R"({"category":"Kids","channelId":" c3"}])");
  auto map = load_category_override_map(db());
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (CategoryOverrideMap{{"c1", "News"}, {"c2", "Sport"}, {" c3", "Kids"}}));
}

// Each row: the stored list, the new list, how many upserts and deletes the write may run, and
// the rows afterwards.
TEST_F(CategoryOverrideStore, WritesOnlyWhatChanged) {
  struct Case {
    std::string name;
    bj::value before;
    bj::value after;
    std::size_t upserts;
    std::size_t deletes;
    std::vector<std::string> rows;
  };
  // Position counts as much as category: moving c to the front shifts all three rows, hence 3
  // upserts. Removing the last row shifts nothing and costs one delete, while removing the first
  // also renumbers the two rows behind it.
  const std::vector<Case> cases = {
      {"same list again",
       list_of({{"a", "A"}, {"b", "B"}}),
       list_of({{"a", "A"}, {"b", "B"}}),
       0,
       0,
       {"a=A@0", "b=B@1"}},
      {"last moved to the front",
       list_of({{"a", "A"}, {"b", "B"}, {"c", "C"}}),
       list_of({{"c", "C"}, {"a", "A"}, {"b", "B"}}),
       3,
       0,
       {"c=C@0", "a=A@1", "b=B@2"}},
      {"one category changed",
       list_of({{"a", "A"}, {"b", "B"}, {"c", "C"}}),
       list_of({{"a", "A"}, {"b", "X"}, {"c", "C"}}),
       1,
       0,
       {"a=A@0", "b=X@1", "c=C@2"}},
      {"last removed",
       list_of({{"a", "A"}, {"b", "B"}, {"c", "C"}}),
       list_of({{"a", "A"}, {"b", "B"}}),
       0,
       1,
       {"a=A@0", "b=B@1"}},
      {"first removed",
       list_of({{"a", "A"}, {"b", "B"}, {"c", "C"}}),
       list_of({{"b", "B"}, {"c", "C"}}),
       2,
       1,
       {"b=B@0", "c=C@1"}},
      {"one appended",
       list_of({{"a", "A"}}),
       list_of({{"a", "A"}, {"z", "Z"}}),
       1,
       0,
       {"a=A@0", "z=Z@1"}},
      {"emptied", list_of({{"a", "A"}, {"b", "B"}}), bj::array{}, 0, 2, {}},
  };
  for (const auto& c : cases) {
    // Empties the table so that no case depends on the rows left by the one before.
    database::testing::exec(db(), "DELETE FROM channel_category_override");
    ASSERT_TRUE(write(c.before)) << c.name;
    // Created after the first write, so that only the statements of the second are counted.
    StatementLog log(db());
    ASSERT_TRUE(write(c.after)) << c.name;
    std::size_t upserts = 0, deletes = 0;
    for (const auto& statement : log.writes()) {
      if (statement.starts_with("INSERT")) ++upserts;
      if (statement.starts_with("DELETE")) ++deletes;
    }
    EXPECT_EQ(upserts, c.upserts) << c.name;
    EXPECT_EQ(deletes, c.deletes) << c.name;
    EXPECT_EQ(rows(), c.rows) << c.name;
  }
}

TEST_F(CategoryOverrideStore, AbsentMemberRemovesEveryOverride) {
  ASSERT_TRUE(write(list_of({{"a", "A"}, {"b", "B"}})));
  // Passes the null pointer itself, which the write helper cannot do because it takes the address
  // of a value.
  ASSERT_TRUE(write_category_overrides(db(), nullptr));
  EXPECT_TRUE(rows().empty());
  auto read = read_category_overrides(db());
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

TEST_F(CategoryOverrideStore, InvalidListWritesNothing) {
  ASSERT_TRUE(write(list_of({{"a", "A"}})));
  StatementLog log(db());
  // The first b is valid and the second repeats its id. The whole list is checked before any
  // statement runs, so not even the first is written.
  auto written = write(list_of({{"b", "B"}, {"b", "C"}}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "record-invalid-category-override");
  EXPECT_TRUE(log.writes().empty());
  EXPECT_EQ(rows(), std::vector<std::string>{"a=A@0"});
}

TEST_F(CategoryOverrideStore, StoredGapInOrdinalsIsRefusedByEveryRead) {
  // Plain SQL creates the gap, since a write numbers its rows without one.
  database::testing::exec(db(), "INSERT INTO channel_category_override VALUES('a','A',0),('b','B',2)");
  EXPECT_EQ(read_category_overrides(db()).error().code, "record-invalid-category-override");
  EXPECT_EQ(load_category_override_map(db()).error().code, "record-invalid-category-override");
  // The new list is valid by itself; the write fails because it reads the stored list before
  // changing anything.
  EXPECT_EQ(write(list_of({{"a", "A"}})).error().code, "record-invalid-category-override");
}

TEST_F(CategoryOverrideStore, StoredBlankIdIsRefusedByTheMapButNotTheRead) {
  // The ordinal and lengths are fine, so the plain read accepts the row; only the map checks the
  // id for blankness.
  database::testing::exec(db(), "INSERT INTO channel_category_override VALUES(' ','A',0)");
  EXPECT_TRUE(read_category_overrides(db()).has_value());
  EXPECT_EQ(load_category_override_map(db()).error().code, "record-invalid-category-override");
}

TEST(CategoryOverrideStoreOld, MissingTableMapsToTheStorageCode) {
  ScratchDirectory directory;
  // The table belongs to version 10, so a database built at version 9 lacks it and the read
  // reports a storage error, not an empty list.
  database::testing::build_database_at(directory.database(), 9);
  Connection connection = database::testing::open_raw(directory.database());
  EXPECT_EQ(read_category_overrides(connection).error().code, "sqlite-operation-failed");
}

}  // namespace
}  // namespace zorvex::catalog
