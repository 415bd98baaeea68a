// Mapping receipts over a ready main database (catalog channel c1 of s1, guide source g1 at
// revision 1 with the channel news.one): the receipt's own rules, the save and what it refuses
// without leaving a trace, the strict and relaxed scope checks after each kind of later change,
// and the schedule status at the edges of its seven days.
#include "guide/mapping_receipts.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "database/connections.h"
#include "database/guide_schema.h"
#include "database/test_support.h"
#include "guide/guide_keys.h"
#include "guide/guide_sources.h"
#include "guide/guide_test_support.h"

namespace zorvex::guide {
namespace {

using database::Connection;
using database::testing::count_of;
using database::testing::exec;

constexpr std::int64_t kReceiptNow = 1'750'000'000'000;
// Seven days in milliseconds (7 * 24 * 3,600,000), written out instead of taken from
// kScheduleHorizonMs, so that changing the constant makes the edge cases below fail.
constexpr std::int64_t kReceiptWeek = 604'800'000;

// The values are positional: schema version, mapping, root generation, catalog revision, guide
// revision, source revision, fingerprint. The numbers differ where they can, so that mixed-up
// fields are easier to notice.
Receipt valid_receipt() {
  return Receipt{1, {"s1", "c1", "g1", "news.one"}, "7", "3", 4, 1, std::string(64, 'a')};
}

TEST(MappingReceiptRules, RefusesEveryBrokenRuleWithOneCode) {
  struct Case {
    const char* name;
    std::function<void(Receipt&)> change;
    const char* code;
  };
  // The size limits are tested from both sides. The root generation is unsigned and ends at
  // 18446744073709551615, while the catalog revision is signed and ends at 9223372036854775807;
  // one more is refused in each case. Zero is refused for the root and the source revision but
  // allowed for the catalog and guide revisions.
  const Case cases[] = {
      {"as issued", [](Receipt&) {}, "ok"},
      {"root 0", [](Receipt& r) { r.root_generation = "0"; }, "guide-mapping-receipt-invalid"},
      {"root +1", [](Receipt& r) { r.root_generation = "+1"; }, "guide-mapping-receipt-invalid"},
      {"root 01", [](Receipt& r) { r.root_generation = "01"; }, "guide-mapping-receipt-invalid"},
      {"root empty", [](Receipt& r) { r.root_generation = ""; }, "guide-mapping-receipt-invalid"},
      {"root with a space", [](Receipt& r) { r.root_generation = " 5"; }, "guide-mapping-receipt-invalid"},
      {"root past 64 bits", [](Receipt& r) { r.root_generation = "18446744073709551616"; },
       "guide-mapping-receipt-invalid"},
      {"root at 64 bits", [](Receipt& r) { r.root_generation = "18446744073709551615"; }, "ok"},
      {"catalog -1", [](Receipt& r) { r.catalog_revision = "-1"; }, "guide-mapping-receipt-invalid"},
      {"catalog -0", [](Receipt& r) { r.catalog_revision = "-0"; }, "guide-mapping-receipt-invalid"},
      {"catalog 05", [](Receipt& r) { r.catalog_revision = "05"; }, "guide-mapping-receipt-invalid"},
      {"catalog past 63 bits", [](Receipt& r) { r.catalog_revision = "9223372036854775808"; },
       "guide-mapping-receipt-invalid"},
      {"catalog 0", [](Receipt& r) { r.catalog_revision = "0"; }, "ok"},
      {"catalog at 63 bits", [](Receipt& r) { r.catalog_revision = "9223372036854775807"; }, "ok"},
      {"schema 2", [](Receipt& r) { r.schema_version = 2; }, "guide-mapping-receipt-invalid"},
      {"source revision 0", [](Receipt& r) { r.source_revision = 0; }, "guide-mapping-receipt-invalid"},
      {"guide revision -1", [](Receipt& r) { r.guide_revision = -1; }, "guide-mapping-receipt-invalid"},
      {"guide revision 0", [](Receipt& r) { r.guide_revision = 0; }, "ok"},
      {"upper-case fingerprint", [](Receipt& r) { r.source_fingerprint = std::string(64, 'A'); },
       "guide-mapping-receipt-invalid"},
      {"63 digits", [](Receipt& r) { r.source_fingerprint = std::string(63, '0'); }, "guide-mapping-receipt-invalid"},
      {"65 digits", [](Receipt& r) { r.source_fingerprint = std::string(65, '0'); }, "guide-mapping-receipt-invalid"},
      {"blank mapping is not looked at", [](Receipt& r) { r.mapping = {}; }, "ok"},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh receipt, so a refusal can come only from that one change.
    Receipt receipt = valid_receipt();
    c.change(receipt);
    EXPECT_EQ(result_code(validate_mapping_receipt(receipt)), c.code) << c.name;
  }
  // "ok" alone would not show a truncated number, so the largest root generation is also compared
  // by value.
  Receipt widest = valid_receipt();
  widest.root_generation = "18446744073709551615";
  EXPECT_EQ(validate_mapping_receipt(widest).value(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(result_code(check_root_generation(7, 7)), "ok");
  EXPECT_EQ(result_code(check_root_generation(7, 8)), "scan-manifest-root-changed");
}

// Runs each step on a connection of its own, opened and closed inside the helper. What a later
// step sees is therefore what an earlier one committed, which is how the tests tell a rolled-back
// save from a finished one.
class MappingReceipts : public ::testing::Test {
 protected:
  void SetUp() override {
    database::testing::make_ready_database(directory_);
    // A second guide channel and a second catalog channel give later tests a valid target to move
    // the mapping to, and room for an unrelated mapping.
    sql("INSERT INTO guide_channel VALUES('g1','news.two','[\"News Two\"]','news two');"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('c2','s1','p2','Two','news',1);");
  }
  Connection open(bool read_only = false) {
    auto connection = database::open_main_database(directory_.database(), read_only, 5);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }
  void sql(std::string_view statements) {
    Connection c = open();
    exec(c, statements);
  }
  std::int64_t number(const std::string& query) {
    Connection c = open(true);
    return count_of(c, query);
  }
  // The root generation is fixed at 42, which the tests expect back as text. An empty admission
  // lets the save through.
  Result<Receipt> save(const GuideMapping& mapping, const database::InterruptCheck& admission = {}) {
    Connection c = open();
    return save_guide_mapping_with_receipt(c, mapping, 42, admission);
  }
  Result<GuideSource> check(const Receipt& receipt, std::int64_t expected, bool strict) {
    Connection c = open(true);
    // check_mapping_scope leaves the transaction to its caller, so the helper has to open one
    // around it.
    exec(c, "BEGIN");
    auto checked = check_mapping_scope(c, receipt, expected, strict);
    exec(c, "COMMIT");
    return checked;
  }
  Result<MappedScheduleStatus> status(const Receipt& receipt, std::int64_t expected, std::int64_t now = kReceiptNow) {
    Connection c = open(true);
    // No BEGIN here, unlike in check(): the function starts its own transaction, and SQLite
    // refuses one inside another.
    return read_mapped_schedule_status(c, receipt, expected, now);
  }
  database::testing::ScratchDirectory directory_;
};

const GuideMapping kMapping{"s1", "c1", "g1", "news.one"};

TEST_F(MappingReceipts, ASaveAnswersTheStateItWroteAndASecondSaveOnlyRaisesTheGuideRevision) {
  const std::int64_t before = number("SELECT revision FROM guide_meta");
  auto first = save(kMapping);
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(first->schema_version, 1);
  EXPECT_EQ(first->mapping, kMapping);
  EXPECT_EQ(first->root_generation, "42");
  EXPECT_EQ(first->catalog_revision, std::to_string(number("SELECT catalog_revision FROM metadata")));
  EXPECT_EQ(first->guide_revision, before + 1);
  EXPECT_EQ(first->source_revision, 1);
  // The expected fingerprint is built from literals, not from the stored row, which pins down the
  // fields it covers: id, location, kind and the plain HTTP flag.
  EXPECT_EQ(first->source_fingerprint,
            guide_source_fingerprint("g1", "https://example.test/g.xml", "url", false).value());
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping WHERE app_channel_id='c1' AND xmltv_channel_id='news.one'"), 1);

  auto second = save(kMapping);
  ASSERT_TRUE(second.has_value());
  // Saving the same mapping again must change nothing but the guide revision, so the first receipt
  // with that one field raised by 1 has to equal the second.
  Receipt expected = *first;
  expected.guide_revision += 1;
  EXPECT_EQ(*second, expected);
  // rfind with position 0 matches only at the very start, so a result of 0 means the text begins
  // this way. This fixes the names and the order of the first members of the JSON.
  EXPECT_EQ(record::write_text(*second).rfind(R"({"schemaVersion":1,"mapping":{"catalogSourceId":"s1",)", 0), 0u);
}

TEST_F(MappingReceipts, ARefusedSaveLeavesNoMappingAndNoRevision) {
  // The channel 'gone' exists in the catalog but is also listed as removed. The source g0 is
  // stored at revision 0, so a mapping to it passes the target check and is refused only by the
  // receipt's own check, after the write.
  sql("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('gone','s1',NULL,'Gone','news',2);"
      "INSERT INTO removed VALUES('gone',0);"
      "INSERT INTO guide_source VALUES('g0','Fresh','https://example.test/f.xml','url',0,0,NULL,NULL);"
      "INSERT INTO guide_channel VALUES('g0','f.one','[\"F\"]','f');");
  int asked = 0;
  // Admits the first question and refuses the second, the one asked right before the commit. The
  // counter is captured by reference, so the copy kept in the case table still counts in `asked`.
  const database::InterruptCheck cancelled_before_commit = [&asked]() -> Result<void> {
    if (++asked == 2) return fail("canceled");
    return {};
  };
  struct Case {
    const char* name;
    GuideMapping mapping;
    database::InterruptCheck admission;
    const char* code;
  };
  // The refusals fall at different stages: "application-closing" before anything is read, the
  // field rules before the transaction, the missing targets inside it, and the last two kinds only
  // after the mapping has been written.
  const Case cases[] = {
      {"removed catalog channel", {"s1", "gone", "g1", "news.one"}, {}, "guide-mapping-target-missing"},
      {"catalog channel of another source", {"s2", "c1", "g1", "news.one"}, {}, "guide-mapping-target-missing"},
      {"unknown guide channel", {"s1", "c1", "g1", "news.nine"}, {}, "guide-mapping-target-missing"},
      {"blank guide channel", {"s1", "c1", "g1", "  "}, {}, "guide-invalid-field"},
      {"source id of 257 bytes", {"s1", "c1", std::string(257, 'g'), "news.one"}, {}, "guide-invalid-field"},
      {"source never stored", {"s1", "c1", "g0", "f.one"}, {}, "guide-mapping-receipt-invalid"},
      {"closing first", kMapping, [] { return Result<void>(fail("application-closing")); }, "application-closing"},
      {"cancelled before the commit", kMapping, cancelled_before_commit, "canceled"},
  };
  // Taken after the setup above, so any difference found in the loop comes from a save.
  const std::int64_t revision = number("SELECT revision FROM guide_meta");
  for (const Case& c : cases) {
    EXPECT_EQ(result_code(save(c.mapping, c.admission)), c.code) << c.name;
    // Counted after every case over a new connection: a write that outlived its refusal would show
    // up here and in the revision below.
    EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 0) << c.name;
    EXPECT_EQ(number("SELECT revision FROM guide_meta"), revision) << c.name;
  }
  // Exactly two questions were asked, which shows that the save reached the second one and did not
  // stop earlier for another reason.
  EXPECT_EQ(asked, 2);
}

// Applies one change at a time to a database that matches the receipt, asks both checks, and then
// restores the rows and revisions. The restore has to cover everything the cases touch, or one
// case would leak into the next.
TEST_F(MappingReceipts, TheStrictCheckBindsTheGuideRevisionAndBothBindEverythingElse) {
  auto receipt = save(kMapping);
  ASSERT_TRUE(receipt.has_value());
  struct Case {
    const char* name;
    const char* change;
    const char* strict;
    const char* relaxed;
  };
  // The two columns differ in one row only, the later guide write. Renaming the source passes both
  // checks because the name is not part of the fingerprint. The changes to location, kind and
  // plain HTTP leave the source's revision at 1, so the fingerprint alone has to catch them.
  const Case cases[] = {
      {"nothing", "", "ok", "ok"},
      {"a later guide write", "UPDATE guide_meta SET revision=revision+1", "guide-mapping-scope-changed", "ok"},
      {"the source renamed", "UPDATE guide_source SET name='Other'", "ok", "ok"},
      {"another mapping", "INSERT INTO guide_mapping VALUES('s1','c2','g1','news.two')", "ok", "ok"},
      {"the source moved", "UPDATE guide_source SET location='https://example.test/h.xml'",
       "guide-mapping-scope-changed", "guide-mapping-scope-changed"},
      {"the source's kind", "UPDATE guide_source SET kind='file'", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"plain HTTP allowed", "UPDATE guide_source SET allow_http=1", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the source's revision", "UPDATE guide_source SET revision=2", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the catalog", "UPDATE metadata SET catalog_revision=catalog_revision+1", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the channel removed", "INSERT INTO removed VALUES('c1',0)", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the mapping retargeted", "UPDATE guide_mapping SET xmltv_channel_id='news.two'", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the mapping removed", "DELETE FROM guide_mapping", "guide-mapping-scope-changed",
       "guide-mapping-scope-changed"},
      {"the source removed", "DELETE FROM guide_source", "guide-source-missing", "guide-source-missing"},
  };
  for (const Case& c : cases) {
    sql(c.change);
    EXPECT_EQ(result_code(check(*receipt, 1, true)), c.strict) << c.name;
    EXPECT_EQ(result_code(check(*receipt, 1, false)), c.relaxed) << c.name;
    // Back to the state the receipt was issued in.
    sql("DELETE FROM removed;DELETE FROM guide_mapping;"
        "INSERT OR REPLACE INTO guide_source VALUES('g1','Guide','https://example.test/g.xml','url',0,1,NULL,NULL);"
        "INSERT OR IGNORE INTO guide_channel VALUES('g1','news.one','[\"News One\"]','news one');"
        "INSERT OR IGNORE INTO guide_channel VALUES('g1','news.two','[\"News Two\"]','news two');"
        "INSERT INTO guide_mapping VALUES('s1','c1','g1','news.one');"
        "UPDATE metadata SET catalog_revision=" + receipt->catalog_revision +
        ";UPDATE guide_meta SET revision=" + std::to_string(receipt->guide_revision));
  }
  // Passing again after the last restore shows that the loop left the database as the receipt
  // describes it.
  auto found = check(*receipt, 1, true);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "g1");
  // The source is still at revision 1, so an expectation of 2 fails although nothing in the
  // database has changed.
  EXPECT_EQ(result_code(check(*receipt, 2, false)), "guide-mapping-scope-changed");
  // The receipt's own rules come first: a source revision of 0 is reported as an invalid receipt,
  // not as a changed scope.
  Receipt broken = *receipt;
  broken.source_revision = 0;
  EXPECT_EQ(result_code(check(broken, 1, false)), "guide-mapping-receipt-invalid");
}

TEST_F(MappingReceipts, AChannelIsListedByItsProgrammesInTheSevenDaysFromNowOfThePublishedSource) {
  auto receipt = save(kMapping);
  ASSERT_TRUE(receipt.has_value());
  // Replaces the whole schedule with a single programme, so the answer depends on that one alone.
  // The times are passed as SQL text, which lets a case give NULL as the stop.
  auto listed_with = [&](const std::string& start, const std::string& stop) {
    sql("DELETE FROM guide_program;INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,"
        "title,search_text) VALUES('g1',0,'news.one'," + start + "," + stop + ",'t','t')");
    auto answered = status(*receipt, 1);
    EXPECT_TRUE(answered.has_value()) << answered.error().code;
    return answered && answered->listed;
  };
  const std::string now = std::to_string(kReceiptNow);
  // This programme would count, as the same one does two lines below, so only the missing
  // publication can make the answer false.
  EXPECT_FALSE(listed_with(now, std::to_string(kReceiptNow + 1))) << "never published";
  sql("UPDATE guide_source SET published_revision=1");
  EXPECT_TRUE(listed_with(now, std::to_string(kReceiptNow + 1)));
  // The end is exclusive: a programme that stops at now is over, and one millisecond more makes it
  // count.
  EXPECT_FALSE(listed_with(std::to_string(kReceiptNow - 10), now)) << "ends exactly now";
  EXPECT_TRUE(listed_with(std::to_string(kReceiptNow - 10), std::to_string(kReceiptNow + 1))) << "runs across now";
  EXPECT_TRUE(listed_with(now, "NULL")) << "no end, starts now";
  EXPECT_FALSE(listed_with(std::to_string(kReceiptNow - 1), "NULL")) << "no end, started before now";
  // The far edge is exclusive too. A start at now plus 604,799,999 is inside the week, while one
  // at now plus 604,800,000 is outside.
  EXPECT_TRUE(listed_with(std::to_string(kReceiptNow + kReceiptWeek - 1), "NULL")) << "last instant of the week";
  EXPECT_FALSE(listed_with(std::to_string(kReceiptNow + kReceiptWeek), std::to_string(kReceiptNow + kReceiptWeek + 1))) << "starts a week on";
  EXPECT_EQ(status(*receipt, 1)->kind, "url");

  // Published at another revision than the caller expects: not listed, though programmes are there.
  EXPECT_TRUE(listed_with(now, "NULL"));
  // Moves the stored source to revision 2 while the receipt still says 1. Only the caller's
  // expected number decides: 1 is now a changed scope, and 2 is accepted and listed.
  sql("UPDATE guide_source SET revision=2,published_revision=2");
  EXPECT_EQ(result_code(status(*receipt, 1)), "guide-mapping-scope-changed");
  EXPECT_TRUE(status(*receipt, 2)->listed);
  // The scope still holds at revision 2, but what is published is revision 1, so the answer is a
  // plain "not listed" and not an error.
  sql("UPDATE guide_source SET published_revision=1");
  EXPECT_FALSE(status(*receipt, 2)->listed);
}

TEST_F(MappingReceipts, TheClockMustLeaveRoomForSevenDays) {
  auto receipt = save(kMapping);
  ASSERT_TRUE(receipt.has_value());
  // 253,401,746,400,000 plus the 604,800,000 of the week lands exactly on the largest allowed
  // instant, so one millisecond later is refused although that instant is itself in range.
  EXPECT_EQ(result_code(status(*receipt, 1, 253'401'746'400'000)), "ok");
  EXPECT_EQ(result_code(status(*receipt, 1, 253'401'746'400'001)), "guide-invalid-instant");
  // The lower end needs no such margin, because the window only reaches forward: the smallest
  // instant passes and the one before it does not.
  EXPECT_EQ(result_code(status(*receipt, 1, database::kGuideInstantMin)), "ok");
  EXPECT_EQ(result_code(status(*receipt, 1, database::kGuideInstantMin - 1)), "guide-invalid-instant");
}

}  // namespace
}  // namespace zorvex::guide
