// The mapping commands through the real command table, over the guide source g (channels
// news.one and news.two) and the catalog channels c1 and gone (listed in `removed`) of s1: the
// plain mapping commands and their refusals, the receipt save and the schedule status under the
// receipt it answered, and the channel coverage.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "commands/guide/guide_command_test_support.h"
#include "database/storage_writer_lock.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide_commands {
namespace {

// Pastes the texts into the JSON as they are, without escaping, so a caller that needs a control
// character must pass the JSON escape itself. The field order is also that of the answer to
// guide_mappings, which the tests compare as exact text.
std::string mapping_json(std::string_view app_channel, std::string_view xmltv_channel,
                         std::string_view catalog_source = "s1") {
  return R"({"catalogSourceId":")" + std::string(catalog_source) + R"(","appChannelId":")" + std::string(app_channel) +
         R"(","guideSourceId":"g","xmltvChannelId":")" + std::string(xmltv_channel) + R"("})";
}

class GuideMappingCommands : public testing::GuideCommandTest {
 protected:
  // Source g starts without a published revision or programmes; tests that need a schedule add
  // both. The channel gone has a row in channel as well as in removed, so refusing it has to come
  // from the removal, not from a missing channel.
  GuideMappingCommands() {
    sql("INSERT INTO guide_source VALUES('g','Guide','https://guide.test/g.xml','url',0,1,NULL,NULL);"
        "INSERT INTO guide_channel VALUES('g','news.one','[\"News One\"]','news one'),"
        "('g','news.two','[\"News Two\"]','news two');"
        "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('gone','s1',NULL,'Gone','news',1);"
        "INSERT INTO removed VALUES('gone',0);");
  }
  // An accepted plain save or removal raises this by one, and a refusal leaves it alone, so the
  // tests compare it with a value taken just before instead of a fixed number.
  std::int64_t guide_revision() { return number("SELECT revision FROM guide_meta"); }
  std::string save(std::string_view app_channel, std::string_view xmltv_channel) {
    return call("guide_save_mapping", R"({"mapping":)" + mapping_json(app_channel, xmltv_channel) + "}");
  }
  // The guide side is fixed to news.one, so the outcome varies with the catalog channel, the
  // request id and the state of the storage.
  std::string save_receipt(std::string_view app_channel, std::string_view request_id) {
    return call("guide_save_mapping_receipt", R"({"mapping":)" + mapping_json(app_channel, "news.one") +
                                                  R"(,"requestId":")" + std::string(request_id) + R"("})");
  }
  // The receipt goes in as raw JSON, which lets a test send an altered or array form. The revision
  // is a separate argument and may differ from the one inside the receipt.
  std::string status(const std::string& receipt, std::int64_t revision, std::string_view request_id) {
    return call("guide_mapped_schedule_status", R"({"receipt":)" + receipt + R"(,"expectedSourceRevision":)" +
                                                    std::to_string(revision) + R"(,"requestId":")" +
                                                    std::string(request_id) + R"("})");
  }
  // The read lock is a temporary that ends with this statement, so a following command is not
  // blocked by it.
  std::uint64_t generation() { return (*state->storage->read_lock())->generation; }
};

TEST_F(GuideMappingCommands, MappingsAreListedSavedAndRemovedOneByOne) {
  EXPECT_EQ(call("guide_mappings", "{}"), "ok: []");
  const std::int64_t before = guide_revision();
  EXPECT_EQ(save("c1", "news.one"), "ok: null");
  EXPECT_EQ(save("c1", "news.one"), "ok: null");
  // Saving the same mapping twice counts twice: the second save changes no target but still raises
  // the revision.
  EXPECT_EQ(guide_revision(), before + 2);
  EXPECT_EQ(save("c1", "news.two"), "ok: null");  // a second target replaces the first
  EXPECT_EQ(save("gone", "news.one"), "ok: null");  // a removed channel keeps its plain mapping
  EXPECT_EQ(call("guide_mappings", "{}"),
            "ok: [" + mapping_json("c1", "news.two") + "," + mapping_json("gone", "news.one") + "]");

  EXPECT_EQ(call("guide_remove_mapping", R"({"catalogSourceId":"s1","appChannelId":"c1"})"), "ok: null");
  EXPECT_EQ(call("guide_mappings", "{}"), "ok: [" + mapping_json("gone", "news.one") + "]");
  const std::int64_t removed = guide_revision();
  // Removing a mapping that does not exist is no error, and it still raises the revision by one.
  EXPECT_EQ(call("guide_remove_mapping", R"({"catalogSourceId":"s1","appChannelId":"never"})"), "ok: null");
  EXPECT_EQ(guide_revision(), removed + 1);
}

TEST_F(GuideMappingCommands, ASaveIsRefusedOrAcceptedByItsTextsAndTargets) {
  // Sits exactly on the accepted length. Its channel is inserted below so that the 16,384 byte
  // case finds its target; with one byte more the text check answers first, though no such channel
  // exists either.
  const std::string long_id(16'384, 'x');
  sql("INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES('" + long_id +
      "','s1',NULL,'Long','news',2);"
      "INSERT INTO guide_channel VALUES('g','news\tthree','[\"Three\"]','three');");
  struct Case {
    const char* name;
    std::string mapping;
    const char* outcome;
  };
  // The refusals show two stages: malformed texts give guide-invalid-field, well-formed texts
  // without a matching row give guide-mapping-target-missing. In the tab case the JSON escape is
  // decoded to the real tab stored in the guide channel's id.
  const Case cases[] = {
      {"unknown guide channel", mapping_json("c1", "news.nine"), "error: guide-mapping-target-missing"},
      {"unknown catalog channel", mapping_json("c9", "news.one"), "error: guide-mapping-target-missing"},
      {"catalog source of 257 bytes", mapping_json("c1", "news.one", std::string(257, 's')),
       "error: guide-invalid-field"},
      {"spaces only", mapping_json("   ", "news.one"), "error: guide-invalid-field"},
      {"app channel of 16,385 bytes", mapping_json(long_id + "x", "news.one"), "error: guide-invalid-field"},
      {"app channel of 16,384 bytes", mapping_json(long_id, "news.one"), "ok: null"},
      {"a tab inside", mapping_json("c1", "news\\tthree"), "ok: null"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, since the accepted ones move the revision on.
    const std::int64_t before = guide_revision();
    EXPECT_EQ(call("guide_save_mapping", R"({"mapping":)" + c.mapping + "}"), c.outcome) << c.name;
    EXPECT_EQ(guide_revision(), before + (std::string_view(c.outcome) == "ok: null" ? 1 : 0)) << c.name;
  }
  // The two accepted cases use different catalog channels, the long id and c1, so neither replaced
  // the other.
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 2);
  // With a field left out, the answer must name it, so only the field's name is looked for, not
  // the whole message.
  EXPECT_NE(call("guide_save_mapping", R"({"mapping":{"catalogSourceId":"s1","appChannelId":"c1"}})").find("guideSourceId"),
            std::string::npos);
  EXPECT_EQ(call("guide_remove_mapping", R"({"catalogSourceId":"","appChannelId":"c1"})"),
            "error: guide-invalid-field");
  (*state->storage->write_lock())->state = database::StorageState::failed("storage-initializing");
  EXPECT_EQ(call("guide_mappings", "{}"), "error: storage-initializing");
  // The storage is still in its failed state here, so the next answer also shows that closing is
  // reported ahead of the storage state.
  command_frame::mark_closing(*state);
  EXPECT_EQ(save("c1", "news.one"), "error: application-closing");
}

TEST_F(GuideMappingCommands, AReceiptTellsWhetherTheMappedChannelHasItsWeekLoaded) {
  const std::string saved = save_receipt("c1", "r-1");
  ASSERT_EQ(saved.rfind("ok: ", 0), 0u) << saved;
  // Drops the four characters of "ok: " and leaves the receipt's JSON.
  const std::string receipt = saved.substr(4);
  const auto fields = boost::json::parse(receipt).as_object();
  EXPECT_EQ(fields.at("rootGeneration").as_string(), std::to_string(generation()));
  EXPECT_EQ(fields.at("sourceRevision").as_int64(), 1);
  // The receipt carries the revision as it stands after its own save, not the one before it.
  EXPECT_EQ(fields.at("guideRevision").as_int64(), guide_revision());
  EXPECT_EQ(status(receipt, 1, "st-1"), R"(ok: {"kind":"url","listed":false})");

  // The programme runs from one hour before now to one hour after, so it is still on when the
  // command reads the clock a little later.
  const std::int64_t now = guide::guide_now_ms().value();
  sql("UPDATE guide_source SET published_revision=1;"
      "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES('g',0,"
      "'news.one'," + std::to_string(now - 3'600'000) + "," + std::to_string(now + 3'600'000) + ",'On now','x')");
  EXPECT_EQ(status(receipt, 1, "st-1"), R"(ok: {"kind":"url","listed":true})");
  // Another mapping raises the guide revision; the status still answers for this receipt.
  EXPECT_EQ(save("gone", "news.two"), "ok: null");
  EXPECT_EQ(status(receipt, 1, "st-2"), R"(ok: {"kind":"url","listed":true})");
  // The source is still at revision 1, so an expected revision of 2 is refused even though the
  // receipt itself holds.
  EXPECT_EQ(status(receipt, 2, "st-3"), "error: guide-mapping-scope-changed");

  // The receipt's own check comes before the request id: a cancelled id does not hide it.
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"st-4"})"), "ok: null");
  // Changes a copy, so the good receipt stays available for the calls that follow.
  auto broken = fields;
  broken["rootGeneration"] = "0";
  EXPECT_EQ(status(boost::json::serialize(broken), 1, "st-4"), "error: guide-mapping-receipt-invalid");
  // A cancellation that arrives before its request is kept for that id. The refused call above did
  // not use it up, so the first call to get as far as registration meets it.
  EXPECT_EQ(status(receipt, 1, "st-4"), "error: canceled");

  // A storage root replaced since the save: the receipt belongs to another storage.
  { ASSERT_TRUE(state->storage->begin_generation().has_value()); }
  EXPECT_EQ(status(receipt, 1, "st-5"), "error: scan-manifest-root-changed");
  // The database rows are the same under the new generation; only the receipt was out of date. A
  // fresh save therefore gives one that finds the programme again.
  const std::string renewed = save_receipt("c1", "r-2");
  ASSERT_EQ(renewed.rfind("ok: ", 0), 0u) << renewed;
  EXPECT_EQ(status(renewed.substr(4), 1, "st-5"), R"(ok: {"kind":"url","listed":true})");
}

TEST_F(GuideMappingCommands, TheReceiptArgumentReadsInEitherFormWithItsRevisionsAsText) {
  const std::string saved = save_receipt("c1", "r-1");
  ASSERT_EQ(saved.rfind("ok: ", 0), 0u) << saved;
  auto fields = boost::json::parse(saved.substr(4)).as_object();
  // The array form has no names, so the order of the elements decides: the mapping comes second,
  // itself an array of catalog source, app channel, guide source and guide channel.
  boost::json::array as_array{fields.at("schemaVersion"),
                              boost::json::array{"s1", "c1", "g", "news.one"},
                              fields.at("rootGeneration"),
                              fields.at("catalogRevision"),
                              fields.at("guideRevision"),
                              fields.at("sourceRevision"),
                              fields.at("sourceFingerprint")};
  EXPECT_EQ(status(boost::json::serialize(as_array), 1, "st-1"), R"(ok: {"kind":"url","listed":false})");
  // The catalog revision travels as text, unlike the guide and source revisions, which are
  // numbers. A plain 7 must be refused with the argument's name and the type found.
  fields["catalogRevision"] = 7;
  const std::string numeric = status(boost::json::serialize(fields), 1, "st-2");
  EXPECT_NE(numeric.find("invalid args `receipt`"), std::string::npos) << numeric;
  EXPECT_NE(numeric.find("invalid type: integer `7`, expected a string"), std::string::npos) << numeric;
  fields.erase("catalogRevision");
  EXPECT_NE(status(boost::json::serialize(fields), 1, "st-3").find("catalogRevision"), std::string::npos);
}

TEST_F(GuideMappingCommands, AReceiptIsNotSavedForARemovedChannelOrACancelledRequest) {
  const std::int64_t before = guide_revision();
  // The plain save accepts this same channel; the receipt save does not.
  EXPECT_EQ(save_receipt("gone", "r-1"), "error: guide-mapping-target-missing");
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r-2"})"), "ok: null");
  EXPECT_EQ(save_receipt("c1", "r-2"), "error: canceled");
  // Comes last because the flag stays down for the rest of the test.
  state->storage_ready->store(false);
  EXPECT_EQ(save_receipt("c1", "r-3"), "error: storage-not-ready");
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 0);
  EXPECT_EQ(guide_revision(), before);
}

TEST_F(GuideMappingCommands, AReceiptSaveWaitingForTheWriterLockEndsWhenItsRequestIsCancelled) {
  // Dispatched by hand because call returns the reply itself, and here the test has to act while
  // no reply exists yet.
  shell::testing::RecordedCall recorded(
      "main", "guide_save_mapping_receipt", R"({"mapping":)" + mapping_json("c1", "news.one") + R"(,"requestId":"r-9"})");
  {
    // Holding the process-wide writer lock forces the save to wait. The lock ends with the inner
    // block, after the cancelled answer has been checked.
    auto writer = database::process_storage_writer_lock().lock();
    ASSERT_TRUE(writer.has_value());
    dispatch_command(app, recorded.call);
    EXPECT_EQ(zorvex::testing::outcome_of(recorded, std::chrono::milliseconds(200)), "no reply");  // still waiting
    EXPECT_EQ(call("cancel_playlist", R"({"requestId":"r-9"})"), "ok: null");
    // Answered while the lock is still held: the wait gave up.
    EXPECT_EQ(zorvex::testing::outcome_of(recorded, std::chrono::seconds(10)), "error: canceled");
  }
  // The lock is free again by now, and the cancelled save must not have written its mapping late.
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping"), 0);
}

TEST_F(GuideMappingCommands, TheChannelCoverageAnswersUnderItsRequestId) {
  sql("UPDATE guide_source SET published_revision=1;"
      "INSERT INTO guide_program(guide_source_id,ordinal,channel_id,start_ms,stop_ms,title,search_text) VALUES"
      "('g',0,'news.one',1000,2000,'t','t')");
  auto coverage = [&](std::int64_t end, std::string_view request_id) {
    return call("guide_channel_coverage", R"({"query":{"schemaVersion":1,"sourceId":"g","xmltvChannelId":"news.one",)"
                                          R"("startMs":0,"endMs":)" + std::to_string(end) +
                                              R"(,"expectedSourceRevision":1,"expectedPublishedRevision":1},)"
                                              R"("requestId":")" + std::string(request_id) + R"("})");
  };
  // The programme covers 1000 to 2000 of the window 0 to 3000. That leaves 1000 ms covered and two
  // gaps, 0 to 1000 and 2000 to 3000.
  EXPECT_EQ(coverage(3000, "cov-1"),
            R"(ok: {"schemaVersion":1,"startMs":0,"endMs":3000,"status":"assessed","reason":null,"sourceRevision":1,)"
            R"("publishedRevision":1,"coveredMs":1000,"gapCount":2,"gaps":[{"startMs":0,"endMs":1000},)"
            R"({"startMs":2000,"endMs":3000}],"gapsComplete":true,"unknownEndCount":0})");
  // A window from 0 to 0 is empty and is refused. It reuses cov-1, which the finished call before
  // it has released.
  EXPECT_EQ(coverage(0, "cov-1"), "error: guide-invalid-query-bounds");
  EXPECT_EQ(call("cancel_playlist", R"({"requestId":"cov-2"})"), "ok: null");
  EXPECT_EQ(coverage(3000, "cov-2"), "error: canceled");
}

}  // namespace
}  // namespace zorvex::guide_commands
