// The guide's migration steps and the text, instant and name rules they share with the guide.
#include "database/guide_schema.h"

#include <gtest/gtest.h>

#include "database/migrations.h"
#include "database/test_support.h"

namespace zorvex::database {
namespace {

using testing::build_database_at;
using testing::count_of;
using testing::exec;
using testing::open_raw;
using testing::ScratchDirectory;

// Turns success into "ok", so tables can list passes and refusals in one column.
std::string code_of(const Result<void>& result) { return result ? "ok" : result.error().code; }

// The limit counts bytes: the two-byte C3 A9 passes at 2 and fails at 1, though it is one
// character. Control characters and broken UTF-8 are refused whether or not the text is required;
// blank text is refused only when it is.
TEST(GuideTextRule, LimitsBlanksAndControlCharacters) {
  const struct {
    // A std::string rather than a literal, since one row carries a zero byte that would end a C
    // string after its first character.
    std::string text;
    std::size_t limit;
    bool required;
    const char* code;
  } cases[] = {
      {std::string(8, 'a'), 8, true, "ok"},
      {std::string(9, 'a'), 8, true, "guide-invalid-field"},
      {"\xc3\xa9", 2, true, "ok"},  // bytes, not characters
      {"\xc3\xa9", 1, true, "guide-invalid-field"},
      {"  \t", 16, true, "guide-invalid-field"},
      {"\xe3\x80\x80", 16, true, "guide-invalid-field"},  // ideographic space is white space
      {"", 16, false, "ok"},
      {"", 16, true, "guide-invalid-field"},
      {"a\xc2\x85" "b", 16, true, "ok"},  // U+0085 and the rest of U+007F upward pass
      {"a\x7f", 16, true, "ok"},
      {std::string("a\0b", 3), 16, true, "guide-invalid-field"},
      {"a\x1b", 16, true, "guide-invalid-field"},
      {"a\tb\r\nc", 16, true, "ok"},
      {"a\xff", 16, false, "guide-invalid-field"},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(validate_guide_text(c.text, c.limit, c.required)), c.code) << c.text;
  }
}

TEST(GuideInstantRule, BothEndsIncluded) {
  EXPECT_EQ(code_of(validate_guide_instant(kGuideInstantMin)), "ok");
  EXPECT_EQ(code_of(validate_guide_instant(kGuideInstantMax)), "ok");
  // One millisecond past either end is already outside.
  EXPECT_EQ(code_of(validate_guide_instant(kGuideInstantMin - 1)), "guide-invalid-instant");
  EXPECT_EQ(code_of(validate_guide_instant(kGuideInstantMax + 1)), "guide-invalid-instant");
}

// The em spaces first become plain spaces through NFKC and then collapse into one, while the
// full-width letters become ASCII "News" by the same folding. Letter case must come through both
// steps untouched, because lookups compare against this form.
TEST(GuideChannelName, NormalFormKeepsCaseAndCollapsesGuideWhiteSpace) {
  const struct {
    const char* name;
    const char* normal;
  } cases[] = {
      {"  News\xe2\x80\x83\xe2\x80\x83One \t", "News One"},          // em spaces, tab, ends
      {"\xef\xbc\xae\xef\xbd\x85\xef\xbd\x97\xef\xbd\x93", "News"},  // full-width letters
      {"NEWS one", "NEWS one"},                                     // case stays
      {"a\xc2\x85" "b", "a\xc2\x85" "b"},                           // U+0085 is no separator
      {"\xef\xbb\xbf" "x\xc2\xa0y", "x y"},                         // BOM and no-break space
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_guide_channel_name(c.name), c.normal) << c.name;
}

// The version-3 database of the fixtures: one guide channel with two names, no name table.
class ChannelNameStep : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for every test, so each starts from its own version 3
  // file.
  void SetUp() override { build_database_at(directory_.database(), 3); }
  // Every call opens another connection to the same file. The tests hold theirs in locals, which
  // end before the fixture removes its directory.
  Connection connection() { return open_raw(directory_.database()); }
  ScratchDirectory directory_;
};

TEST_F(ChannelNameStep, FillsTheNamesWithTheirNormalForms) {
  Connection c = connection();
  // The doubled backslash leaves a JSON escape in the stored text, so the ideographic space comes
  // into being only when the step parses the array. The name is then kept with its blanks, and its
  // normal form becomes "Kids TV".
  exec(c, "INSERT INTO guide_channel VALUES('g1','kids','[\" Kids\\u3000TV \"]','kids tv')");
  ASSERT_EQ(code_of(migrate_guide_channel_names(c)), "ok");
  EXPECT_EQ(*read_user_version(c), 4);
  // Two names from the fixture's channel and one from the channel added above.
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel_name"), 3);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel_name WHERE channel_id='news.one' AND "
                        "((ordinal=0 AND normalized_name='News One') OR "
                        "(ordinal=1 AND normalized_name='NEWS 1'))"),
            2);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_channel_name WHERE channel_id='kids' AND "
                        "name=' Kids\xe3\x80\x80TV ' AND normalized_name='Kids TV'"),
            1);
  EXPECT_EQ(code_of(migrate_guide_channel_names(c)), "ok");  // at 4: nothing to do
}

// With no channel to read, the fill ends at its first step. The table, its companion object and
// the new version must be there all the same, or later code would find version 4 without its
// schema.
TEST_F(ChannelNameStep, WithoutChannelsCreatesTheEmptyTable) {
  Connection c = connection();
  exec(c, "DELETE FROM guide_channel");
  ASSERT_EQ(code_of(migrate_guide_channel_names(c)), "ok");
  EXPECT_EQ(*read_user_version(c), 4);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM sqlite_schema WHERE name IN "
                        "('guide_channel_name','guide_channel_name_exact')"),
            2);
}

TEST_F(ChannelNameStep, AnInvalidStoredChannelLeavesVersion3WithoutTheTable) {
  std::string names_33 = "[";
  // Builds ["n0","n1",...,"n32"], 33 valid names and so one more than kGuideMaxChannelNames
  // allows. The comma goes in front of every name but the first.
  for (int i = 0; i < 33; ++i) names_33 += (i ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  names_33 += "]";
  const struct {
    std::string names_json;
    const char* code;
  } cases[] = {
      {"[]", "guide-invalid-stored-channel"},
      {names_33, "guide-invalid-stored-channel"},
      {"[\"a\",1]", "guide-invalid-stored-channel"},
      {"{\"a\":1}", "guide-invalid-stored-channel"},
      {"[\"a\"] x", "guide-invalid-stored-channel"},
      {"[\"   \"]", "guide-invalid-field"},
      {"[\"" + std::string(513, 'n') + "\"]", "guide-invalid-field"},
      {"  ", "guide-database-operation-failed"},  // the stored text itself fails its rule
  };
  // The rows share one database, so each relies on the rollback of the one before it: a step that
  // got through would leave version 4, and the next row would return "ok" early.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names_json);
    Connection db = connection();
    // No WHERE is needed, as the fixture holds a single channel.
    exec(db, "UPDATE guide_channel SET names_json='" + c.names_json + "'");
    EXPECT_EQ(code_of(migrate_guide_channel_names(db)), c.code);
    EXPECT_EQ(*read_user_version(db), 3);
    // The step creates the table before it reads any names, so its absence shows that the rollback
    // covered the schema as well as the rows.
    EXPECT_EQ(count_of(db, "SELECT count(*) FROM sqlite_schema WHERE name='guide_channel_name'"), 0);
    // Autocommit is back on, so the failed step left no transaction open on the connection.
    EXPECT_TRUE(db.autocommit());
  }
}

// At version 2 the step must succeed without touching the schema, which the unchanged object count
// shows. Versions 0 and 5 lie just outside the 1 to 4 it accepts.
TEST(GuideSchemaStep, RunsOnlyAtVersion1AndRefusesUnknownVersions) {
  ScratchDirectory directory;
  build_database_at(directory.database(), 2);
  Connection c = open_raw(directory.database());
  const auto tables = count_of(c, "SELECT count(*) FROM sqlite_schema");
  EXPECT_EQ(code_of(create_guide_schema(c)), "ok");
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM sqlite_schema"), tables);
  for (int version : {0, 5}) {
    exec(c, "PRAGMA user_version=" + std::to_string(version));
    EXPECT_EQ(code_of(create_guide_schema(c)), "sqlite-unsupported-schema");
  }
  // The name step starts from 3 and passes over 4; at 2 it must refuse, since the step in between
  // has not run.
  exec(c, "PRAGMA user_version=2");
  EXPECT_EQ(code_of(migrate_guide_channel_names(c)), "sqlite-unsupported-schema");

  ScratchDirectory fresh;
  build_database_at(fresh.database(), 1);
  Connection one = open_raw(fresh.database());
  ASSERT_EQ(code_of(create_guide_schema(one)), "ok");
  EXPECT_EQ(*read_user_version(one), 2);
  EXPECT_EQ(count_of(one, "SELECT revision FROM guide_meta WHERE singleton=1"), 0);
}

// Names stored as an earlier build's 3 → 4 step left them (lower(trim())) take their normal form;
// a name whose stored form was already lower case but is not its normal form is caught as well.
TEST(GuideChannelNameRepair, StoredFormsBecomeTheNormalForm) {
  ScratchDirectory directory;
  build_database_at(directory.database(), 4);
  Connection c = open_raw(directory.database());
  // The rows reach the repair by different conditions of its query. "BBC One" differs from its
  // stored form, "news  24" equals it but has two blanks in a row, and the tab and the ligature
  // fall outside printable ASCII. "already normal" meets none of them and isn't read at all.
  const struct {
    const char* name;
    const char* stored;
    const char* normal;
  } cases[] = {
      {"BBC One", "bbc one", "BBC One"},
      {" Kids TV ", "kids tv", "Kids TV"},
      {"news  24", "news  24", "news 24"},               // two blanks, already lower case
      {"sport\ttv", "sport\ttv", "sport tv"},            // a tab
      {"\xef\xac\x81lm", "\xef\xac\x81lm", "film"},        // the fi ligature
      {"already normal", "already normal", "already normal"},
      {"\xc3\x89" "CRAN", "\xc3\x89" "cran", "\xc3\x89" "CRAN"},  // lower() lowered the ASCII letters only
  };
  // Clears the fixture's own names, so ordinals 0 to 6 belong to the rows above and the later
  // lookup by ordinal alone finds one row.
  exec(c, "DELETE FROM guide_channel_name");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto insert = c.prepare("INSERT INTO guide_channel_name VALUES('g1','news.one',?1,?2,?3)");
    ASSERT_TRUE(insert.has_value());
    ASSERT_TRUE(run_prepared(*insert, {static_cast<std::int64_t>(i), std::string_view(cases[i].name),
                                       std::string_view(cases[i].stored)})
                    .has_value());
  }
  // The repair opens no transaction of its own, so the test supplies one as a caller would.
  exec(c, "BEGIN IMMEDIATE");
  ASSERT_EQ(code_of(renormalize_guide_channel_names(c)), "ok");
  exec(c, "COMMIT");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto stored = query_value<std::string>(
        c, "SELECT normalized_name FROM guide_channel_name WHERE ordinal=?1", {static_cast<std::int64_t>(i)});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, cases[i].normal) << cases[i].name;
  }
  // total_changes() counts the rows this connection has changed since it was opened. An equal
  // count after the second run proves that no update ran, which comparing the stored text could
  // not show.
  const auto changes = count_of(c, "SELECT total_changes()");
  ASSERT_EQ(code_of(renormalize_guide_channel_names(c)), "ok");  // nothing left to rewrite
  EXPECT_EQ(count_of(c, "SELECT total_changes()"), changes);
}

TEST(GuideCategoryColumns, OnlyTheMissingColumnIsAdded) {
  ScratchDirectory directory;
  Connection c = open_raw(directory.database());
  // A table made by hand with one of the two category columns, a state between the usual versions.
  // The function looks at the columns and not at user_version, so no version needs to be set.
  exec(c, "CREATE TABLE guide_program(guide_source_id TEXT,ordinal INTEGER,categories_json TEXT)");
  exec(c, "INSERT INTO guide_program VALUES('g',0,'[{\"text\":\"x\"}]')");
  ASSERT_EQ(code_of(ensure_guide_program_category_columns(c)), "ok");
  // The old row takes the default '[]' in the new column, and its existing JSON stays as it was.
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM guide_program WHERE categories_key='[]' AND "
                        "categories_json='[{\"text\":\"x\"}]'"),
            1);
  ASSERT_EQ(code_of(ensure_guide_program_category_columns(c)), "ok");  // both there: no change
  // Three columns from the start and one added; a second addition would have failed on the
  // duplicate name.
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM pragma_table_info('guide_program')"), 4);
}

}  // namespace
}  // namespace zorvex::database
