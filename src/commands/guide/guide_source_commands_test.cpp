// The guide source commands through the real command table, on a ready database in a scratch
// directory: the revisions of a save and a removal, the no-change save, the refusals, and the
// guide owner forgetting the source before the storage step.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commands/guide/guide_command_test_support.h"

namespace zorvex::guide_commands {
namespace {

namespace fs = std::filesystem;

// The pieces are joined without JSON escaping, so callers must pass text free of quotes and
// backslashes. The kind is fixed to url; a file source or a bad kind has to be spelled out by
// hand. The tail lands directly after the revision number, so it must bring its own leading comma,
// as in ,"updatedMs":3.
std::string source_json(std::string_view id, std::string_view name, std::string_view location, int revision,
                        std::string_view tail = "") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"(","location":")" +
         std::string(location) + R"(","kind":"url","revision":)" + std::to_string(revision) + std::string(tail) +
         "}";
}

// The expected revision is pasted in as bare text, not as a number, so a test can send values an
// int could not carry, such as 0.5 or the largest 64-bit integer. It is independent of the
// revision inside the source, which lets the refusal cases make the two disagree.
std::string save_args(const std::string& source, std::string_view expected) {
  return R"({"source":)" + source + R"(,"expectedRevision":)" + std::string(expected) + "}";
}

std::string remove_args(std::string_view id, std::string_view expected) {
  return R"({"id":")" + std::string(id) + R"(","expectedRevision":)" + std::string(expected) + "}";
}

class GuideSourceCommands : public testing::GuideCommandTest {
 protected:
  // Reads the revision of the guide as a whole, which moves separately from the revision each
  // source carries.
  std::int64_t guide_revision() { return number("SELECT revision FROM guide_meta"); }
};

TEST_F(GuideSourceCommands, SaveListAndRemoveFollowTheRevisions) {
  EXPECT_EQ(call("guide_sources", "{}"), "ok: []");
  // The starting value is read, not assumed, so the later checks count only the changes made by
  // this test.
  const std::int64_t start = guide_revision();
  const std::string nordic = source_json("s1", "Nordic", "https://guide.test/tv.xml", 0);
  // The text stops just before the revision, so the first save and the unchanged save can share
  // it. It also shows that allowHttp, which the request leaves out, is answered as false.
  const std::string saved =
      R"({"id":"s1","name":"Nordic","location":"https://guide.test/tv.xml","kind":"url","allowHttp":false,)";
  // A new source is sent with revision 0 in both places and comes back stored at 1.
  EXPECT_EQ(call("guide_save_source", save_args(nordic, "0")), "ok: " + saved + R"("revision":1,"updatedMs":null})");
  EXPECT_EQ(guide_revision(), start + 1);

  // Unchanged settings: the stored record, no write and no new guide revision.
  const auto backup = scratch.path() / "zorv.sqlite3.backup";
  // Any backup the first save left is deleted, so a file found at this path afterwards can only
  // come from a later save.
  fs::remove(backup);
  EXPECT_EQ(call("guide_save_source", save_args(source_json("s1", "Nordic", "https://guide.test/tv.xml", 1), "1")),
            "ok: " + saved + R"("revision":1,"updatedMs":null})");
  EXPECT_EQ(guide_revision(), start + 1);
  EXPECT_FALSE(fs::exists(backup));

  // A changed name keeps the stored update time, set meanwhile by an import.
  sql("UPDATE guide_source SET updated_ms=5 WHERE id='s1'");
  // The direct SQL update did not touch the source revision, so 1 is still the right expectation.
  // The rename raises it to 2 and the answer carries the stored 5, although the request sends no
  // update time.
  EXPECT_EQ(call("guide_save_source", save_args(source_json("s1", "Nordic 2", "https://guide.test/tv.xml", 1), "1")),
            R"(ok: {"id":"s1","name":"Nordic 2","location":"https://guide.test/tv.xml","kind":"url",)"
            R"("allowHttp":false,"revision":2,"updatedMs":5})");
  EXPECT_EQ(guide_revision(), start + 2);
  EXPECT_TRUE(fs::exists(backup));  // a changing save takes the pre-write backup

  // The array form of the record, and the listing in byte order of the id.
  EXPECT_EQ(call("guide_save_source",
                 R"({"source":["S0","Upper","tv.xml","file",false,0,null],"expectedRevision":0})"),
            R"(ok: {"id":"S0","name":"Upper","location":"tv.xml","kind":"file","allowHttp":false,)"
            R"("revision":1,"updatedMs":null})");
  // S0 was saved after s1 but must be listed first, because an upper-case S has a lower byte value
  // than a lower-case s.
  const auto listed = call("guide_sources", "{}");
  EXPECT_LT(listed.find(R"("id":"S0")"), listed.find(R"("id":"s1")")) << listed;

  // The mapping is written straight into the table so that the removal below meets a source that
  // is still referred to.
  sql("INSERT INTO guide_mapping(catalog_source_id,app_channel_id,guide_source_id,xmltv_channel_id)"
       " VALUES('c','a','s1','x')");
  // The rename left s1 at revision 2, so 1 is stale. The -1 becomes 18446744073709551615 in the
  // unsigned conversion and matches no stored revision. An unknown id is told apart from a stale
  // one, and an empty id is refused as a field.
  EXPECT_EQ(call("guide_remove_source", remove_args("s1", "1")), "error: guide-stale-revision");
  EXPECT_EQ(call("guide_remove_source", remove_args("s1", "-1")), "error: guide-stale-revision");
  EXPECT_EQ(call("guide_remove_source", remove_args("nope", "1")), "error: guide-source-missing");
  EXPECT_EQ(call("guide_remove_source", remove_args("", "1")), "error: guide-invalid-field");
  EXPECT_EQ(call("guide_remove_source", remove_args("s1", "2")), "ok: null");
  EXPECT_EQ(call("guide_sources", "{}"),
            R"(ok: [{"id":"S0","name":"Upper","location":"tv.xml","kind":"file","allowHttp":false,)"
            R"("revision":1,"updatedMs":null}])");
  // Four writes changed something: the first save, the rename, the save of S0 and the removal of
  // s1. The unchanged save and the four refused removals add nothing.
  EXPECT_EQ(guide_revision(), start + 4);
  // Removing a source leaves its channel mappings in place.
  EXPECT_EQ(number("SELECT count(*) FROM guide_mapping WHERE guide_source_id='s1'"),
            1);

  // A removed id starts again as a new source.
  EXPECT_NE(call("guide_save_source", save_args(nordic, "0")).find(R"("revision":1)"), std::string::npos);
}

TEST_F(GuideSourceCommands, SaveRefusals) {
  // Stores s1 at revision 1, so the first case below, which still expects 0, is stale. The other
  // cases name s2, which is never stored.
  ASSERT_EQ(call("guide_save_source", save_args(source_json("s1", "A", "https://guide.test/a", 0), "0")).substr(0, 3),
            "ok:");
  struct Case {
    std::string args;
    std::string expected;
  };
  // This is the largest value the signed 64-bit expected revision can hold, so a revision one
  // higher would not fit.
  const std::string max = "9223372036854775807";
  // For the unstored s2, a matching pair of 1 and 1 is stale, while 1 against an expected 0 is an
  // invalid revision, as are a supplied update time and a negative pair. Allowing plain http does
  // not admit a URL with a user name and password.
  for (const Case& c : {
           Case{save_args(source_json("s1", "B", "https://guide.test/a", 0), "0"), "guide-stale-revision"},
           Case{save_args(source_json("s2", "B", "https://guide.test/a", 1), "1"), "guide-stale-revision"},
           Case{save_args(source_json("s2", "B", "https://guide.test/a", 1), "0"), "guide-invalid-source-revision"},
           Case{save_args(source_json("s2", "B", "https://guide.test/a", 0, R"(,"updatedMs":3)"), "0"),
                "guide-invalid-source-revision"},
           Case{save_args(source_json("s2", "B", "https://guide.test/a", -1), "-1"), "guide-invalid-source-revision"},
           Case{save_args(R"({"id":"s2","name":"B","location":"https://x.test/","kind":"url","revision":)" + max + "}",
                          max),
                "guide-invalid-source-revision"},
           Case{save_args(source_json("s2", "B", "http://guide.test/a", 0), "0"), "guide-invalid-url"},
           Case{save_args(source_json("s2", "B", "https://u:p@guide.test/a", 0, R"(,"allowHttp":true)"), "0"),
                "guide-invalid-url"},
           Case{save_args(source_json("s2", " ", "https://guide.test/a", 0), "0"), "guide-invalid-field"},
           Case{save_args(R"({"id":"s2","name":"B","location":"x","kind":"ftp","revision":0})", "0"),
                "guide-invalid-source-kind"},
           Case{save_args(source_json("s2", "B", "https://guide.test/a", 0), "0.5"), "invalid args"},
       }) {
    const auto answer = call("guide_save_source", c.args);
    // Only the start is compared, because an argument error may go on with details. The 7 is the
    // length of "error: ", so for "invalid args" the first 19 characters count.
    EXPECT_EQ(answer.substr(0, 7 + c.expected.size()), "error: " + c.expected) << c.args << " -> " << answer;
  }
  // Plain http passes once allowed.
  EXPECT_EQ(call("guide_save_source",
                 save_args(source_json("s3", "B", "http://guide.test/a", 0, R"(,"allowHttp":true)"), "0"))
                .substr(0, 3),
            "ok:");
}

// The recursive query fills the table with 1000 sources, g0001 to g1000, each at revision 1.
TEST_F(GuideSourceCommands, TheSourceLimitRefusesOnlyANewSource) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000)"
       " INSERT INTO guide_source(id,name,location,kind,allow_http,revision)"
       " SELECT printf('g%04d',i),'G','https://guide.test/'||i,'url',0,1 FROM n");
  EXPECT_EQ(call("guide_save_source", save_args(source_json("new", "N", "https://guide.test/n", 0), "0")),
            "error: guide-source-limit");
  // The id is padded but the location is not, so g0001 is stored with the path /1. Sending that
  // same location makes this a pure rename, which passes with the table full.
  EXPECT_NE(call("guide_save_source", save_args(source_json("g0001", "Renamed", "https://guide.test/1", 1), "1"))
                .find(R"("revision":2)"),
            std::string::npos);
}

TEST_F(GuideSourceCommands, SaveAndRemoveForgetTheSourceEvenWhenTheWriteIsRefused) {
  // The test keeps its own share of each flag, so it can still read them after the owner has
  // dropped its entries.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto other = std::make_shared<std::atomic<bool>>(false);
  {
    // The inner block ends this guard before the first command, so the commands run with the
    // owner's state unlocked.
    auto owner = guides->state.lock();
    (*owner)->source_generations["s1"] = {1, flag};
    (*owner)->source_generations["s2"] = {2, other};
    (*owner)->tickets["t1"] = guide::PreviewTicket{.source_id = "s1", .request_id = "r1", .generation = 1, .flag = flag, .created = std::chrono::steady_clock::now()};
    (*owner)->tickets["t2"] = guide::PreviewTicket{.source_id = "s2", .request_id = "r2", .generation = 2, .flag = other, .created = std::chrono::steady_clock::now()};
  }
  // No source s1 is stored, so the write is refused, yet its flag must be set: the forgetting
  // happens before the storage job is started.
  EXPECT_EQ(call("guide_save_source", save_args(source_json("s1", "A", "https://guide.test/a", 3), "3")),
            "error: guide-stale-revision");
  EXPECT_TRUE(flag->load());
  // Forgetting s1 must not reach the work of s2.
  EXPECT_FALSE(other->load());
  EXPECT_EQ(call("guide_remove_source", remove_args("s2", "1")), "error: guide-source-missing");
  EXPECT_TRUE(other->load());
  EXPECT_TRUE((*guides->state.lock())->tickets.empty());
}

TEST_F(GuideSourceCommands, StorageStateAndClosingAnswerBeforeAnyStorageWork) {
  (*state->storage->write_lock())->state = database::StorageState::failed("storage-initializing");
  EXPECT_EQ(call("guide_sources", "{}"), "error: storage-initializing");
  EXPECT_EQ(call("guide_save_source", save_args(source_json("s1", "A", "https://guide.test/a", 0), "0")),
            "error: storage-initializing");
  // The storage state is still the failed one set above, so the changed answer shows that closing
  // is asked before the storage state.
  command_frame::mark_closing(*state);
  EXPECT_EQ(call("guide_sources", "{}"), "error: application-closing");
  EXPECT_EQ(call("guide_remove_source", remove_args("s1", "1")), "error: application-closing");
}

}  // namespace
}  // namespace zorvex::guide_commands
