/*
 * Pins the exact texts and rule names that stored downloads, local bookmarks and command replies
 * depend on. The cases start from sound records supplied by the shared test support, change one
 * thing, and compare the outcome with a literal value or the name of the first broken rule. Stored
 * documents are written, read back and damaged, while replies are mostly compared as whole strings
 * because member order is part of their form. The tests use no store file and share no state, so
 * they can run in any order.
 */
#include "archives/archive_download_store/download_records.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <limits>

#include "archives/archive_download_store/download_store_test_support.h"

namespace zorvex::archives::archive_download_store {
namespace {

using testing::bookmark_for;
using testing::saved_for;

// These digests are written out as literals so that a change to the hashing shows up here. Stored
// entries carry the references and are checked against recomputed ones, so a different formula
// would turn existing entries into faulty ones.
TEST(DownloadRecordReferences, MatchTheCatalogExamples) {
  EXPECT_EQ(archive_title_reference("abc"), "901fae175cffa61713c0aac43fcb81658e7fdf3fab1c7200af86d4718c494019");
  EXPECT_EQ(archive_file_reference("abc", "abc.mp4"),
            "862cdea5b889a5f824f4de6fccce2982849bd967e54abada79b5b07013095a62");
}

// The SHA-1 and its verified flag are cleared together, because an entry with no SHA-1 that still
// claims to be verified breaks a rule of its own.
TEST(DownloadSavedDocument, AbsentSha1IsWrittenAsNullAndReadBackAbsent) {
  Saved entry = saved_for(1);
  entry.provider_sha1.reset();
  entry.provider_sha1_verified = false;
  const std::string text = write_saved_json(entry);
  // The fragment spans three neighbouring members, so it checks both the explicit null and the
  // position of provider_sha1 between its neighbours.
  EXPECT_NE(text.find("\"size_bytes\":\"4\",\"provider_sha1\":null,\"local_sha256\""), std::string::npos) << text;
  // No blank may follow a comma or a colon in the compact form. The search covers the whole text,
  // so it holds only while the sample's own values contain neither pair.
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  auto back = read_saved(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, entry);

  // A missing provider_sha1 reads as absent too.
  const std::string without = std::string(text).replace(text.find("\"provider_sha1\":null,"), 21, "");
  // The 21 characters cut out are the member, its null and the comma after it, which leaves valid
  // JSON with 13 members.
  auto missing = read_saved(without);
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->provider_sha1.has_value());
}

TEST(DownloadSavedDocument, ArrayFormInDeclarationOrder) {
  const Saved entry = saved_for(2);
  boost::json::array elements;
  // A Boost.JSON object iterates in insertion order, which after parsing is the order of the text.
  // The values therefore land in the array in declaration order, which the array form needs
  // because it has no names to match by.
  const auto object = boost::json::parse(write_saved_json(entry)).as_object();
  for (const auto& member : object) elements.push_back(member.value());
  auto back = read_saved(boost::json::serialize(elements));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, entry);

  // Dropping the last value leaves 13 of 14. The array form has no way to tell which member is
  // absent, so the error names the expected length instead of a field.
  elements.pop_back();
  auto shorter = read_saved(boost::json::serialize(elements));
  ASSERT_FALSE(shorter.has_value());
  EXPECT_NE(shorter.error().message.find("struct Saved with 14 elements"), std::string::npos)
      << shorter.error().message;
}

TEST(DownloadSavedDocument, RefusesBrokenTexts) {
  const std::string good = write_saved_json(saved_for(3));
  // Only the first match is replaced, which suffices because the document is flat and its one
  // closing brace is the end of the object. If a fragment no longer occurs, find gives npos and
  // replace throws, so an outdated case fails loudly instead of testing the unchanged text.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"missing tombstoned", replaced(",\"tombstoned\":false", ""), "missing field `tombstoned`"},
      {"extra member", replaced("}", ",\"note\":\"x\"}"), "unknown field `note`"},
      {"repeated member", replaced("}", ",\"tombstoned\":true}"), "duplicate field `tombstoned`"},
      {"size as a number", replaced("\"size_bytes\":\"4\"", "\"size_bytes\":4"), "invalid type"},
      {"negative completion", replaced("\"completed_ms\":1700000000000", "\"completed_ms\":-1"), "invalid value"},
      {"trailing text", good + "x", ""},
  };
  // An empty expected message is found in every string, so the trailing text case demands a
  // refusal without fixing its wording.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_saved(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
}

// The nested position uses camelCase members inside a snake_case document, and its missing
// duration is written as null. Both are part of the stored form, so the fragment is compared
// literally.
TEST(DownloadLocalBookmarkDocument, RoundTripsAndNamesItsArrayLength) {
  const LocalBookmark bookmark = bookmark_for(4);
  const std::string text = write_local_bookmark_json(bookmark);
  EXPECT_NE(text.find("\"position\":{\"positionMs\":4,\"durationMs\":null,\"completed\":false,\"observedMs\":"),
            std::string::npos)
      << text;
  auto back = read_local_bookmark(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, bookmark);
  // Five strings stand for every member but the position. The reader must report the length of 6
  // and not a type error for one of the elements.
  auto shorter = read_local_bookmark(R"(["a","b","c","d","e"])");
  ASSERT_FALSE(shorter.has_value());
  EXPECT_NE(shorter.error().message.find("struct LocalBookmark with 6 elements"), std::string::npos);
}

TEST(DownloadTexts, SizesAndRevisions) {
  // The bounds are tried on both sides: 68719476736 is accepted and one more is refused, 1 is
  // accepted and 0 is refused. The 23-digit text does not fit in 64 bits and must be refused, not
  // wrapped into a small number that looks valid.
  const struct {
    const char* text;
    std::optional<std::uint64_t> size;
  } sizes[] = {{"1", 1},
               {"68719476736", 68'719'476'736},
               {"0", std::nullopt},
               {"007", std::nullopt},
               {"+7", std::nullopt},
               {"68719476737", std::nullopt},
               {"", std::nullopt},
               {" 7", std::nullopt},
               {"99999999999999999999999", std::nullopt}};
  for (const auto& c : sizes) EXPECT_EQ(parse_download_size(c.text), c.size) << c.text;

  // Unlike a size, a revision may be 0, which is where a new store begins. The upper end is the
  // largest signed 64-bit value, matching SQLite's INTEGER. The 20-digit text has the value 1 but
  // is refused for its leading zeros.
  const struct {
    const char* text;
    std::optional<std::int64_t> revision;
  } revisions[] = {{"0", 0},
                   {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                   {"01", std::nullopt},
                   {"9223372036854775808", std::nullopt},
                   {"-1", std::nullopt},
                   {"+1", std::nullopt},
                   {"", std::nullopt},
                   {"00000000000000000001", std::nullopt}};
  for (const auto& c : revisions) {
    auto parsed = check_download_revision(c.text);
    if (c.revision) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.revision);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().code, "archive-download-revision-invalid");
    }
  }
}

// Several changes break more than one rule, so the expected names also fix the order of the
// checks. An upper-case download_ref no longer matches managed_name, yet download_ref is reported.
// A malformed file_name also invalidates file_ref, yet file_name is reported. The well-formed
// "other.mp4" gets past the name rule and fails at file_ref.
TEST(DownloadEntryRules, EachBrokenRuleIsFound) {
  ASSERT_EQ(saved_entry_fault(saved_for(5)), std::nullopt);
  using Change = std::function<void(Saved&)>;
  const struct {
    const char* name;
    Change change;
    const char* rule;
  } cases[] = {
      {"upper-case hex reference", [](Saved& e) { e.download_ref[0] = 'A'; }, "download_ref"},
      {"upper-case managed suffix", [](Saved& e) { e.managed_name = e.download_ref + ".MP4"; }, "managed_name"},
      {"sha1 absent but verified", [](Saved& e) { e.provider_sha1.reset(); }, "provider_sha1_verified"},
      {"sha1 present, not verified", [](Saved& e) { e.provider_sha1_verified = false; }, "provider_sha1_verified"},
      {"upper-case sha1", [](Saved& e) { e.provider_sha1 = std::string(40, 'A'); }, "provider_sha1"},
      {"file reference of another file", [](Saved& e) { e.file_name = "other.mp4"; }, "file_ref"},
      {"title reference of another item", [](Saved& e) { e.title_ref = archive_title_reference("x"); }, "title_ref"},
      {"blank title", [](Saved& e) { e.title = " \u3000\t"; }, "title"},
      {"C1 control in title", [](Saved& e) { e.title = "a\u0085b"; }, "title"},
      {"DEL in file title", [](Saved& e) { e.file_title = "a\x7f"; }, "file_title"},
      {"title of 1025 bytes", [](Saved& e) { e.title = std::string(1025, 't'); }, "title"},
      {"space in item id", [](Saved& e) { e.item_id = "item 5"; }, "item_id"},
      {"item id of 101 bytes", [](Saved& e) { e.item_id = std::string(101, 'i'); }, "item_id"},
      {"absolute file name", [](Saved& e) { e.file_name = "/film.mp4"; }, "file_name"},
      {"backslash", [](Saved& e) { e.file_name = "a\\film.mp4"; }, "file_name"},
      {"empty part", [](Saved& e) { e.file_name = "a//film.mp4"; }, "file_name"},
      {"dot part", [](Saved& e) { e.file_name = "a/./film.mp4"; }, "file_name"},
      {"dot-dot part", [](Saved& e) { e.file_name = "../film.mp4"; }, "file_name"},
      {"trailing slash", [](Saved& e) { e.file_name = "film/"; }, "file_name"},
      {"size zero", [](Saved& e) { e.size_bytes = "0"; }, "size_bytes"},
      {"local digest short", [](Saved& e) { e.local_sha256.pop_back(); }, "local_sha256"},
      {"completion at 2^53", [](Saved& e) { e.completed_ms = 9'007'199'254'740'992; }, "completed_ms"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sound entry, so one change cannot hide or cause the fault of
    // the next.
    Saved entry = saved_for(5);
    c.change(entry);
    EXPECT_EQ(saved_entry_fault(entry), std::optional<std::string_view>(c.rule)) << c.name;
  }
  // Single slashes between ordinary parts are allowed. The reference has to be recomputed, since
  // it is derived from the file name and the old one would be reported as a file_ref fault.
  Saved nested = saved_for(6);
  nested.file_name = "dir/sub/film.mp4";
  nested.file_ref = archive_file_reference(nested.item_id, nested.file_name);
  EXPECT_EQ(saved_entry_fault(nested), std::nullopt);
}

// The size "5" is valid by itself. The fault is found only because the identity is derived from
// the size together with the item, the file name and the local digest.
TEST(DownloadBookmarkRules, IdentityAndPosition) {
  ASSERT_EQ(local_bookmark_fault(bookmark_for(7)), std::nullopt);
  LocalBookmark other_size = bookmark_for(7);
  other_size.size_bytes = "5";  // the identity was made for size 4
  EXPECT_EQ(local_bookmark_fault(other_size), std::optional<std::string_view>("identity"));

  // Position 10 with duration 5 lies past the end, while 5 of 5 is a finished file and passes. A
  // duration of 0 is refused even at position 0, because a known duration starts at 1 and an
  // unknown one is null.
  const struct {
    Position position;
    bool valid;
  } positions[] = {
      {{604'800'000, std::nullopt, false, 0}, true},
      {{604'800'001, std::nullopt, false, 0}, false},
      {{10, 5, false, 0}, false},
      {{5, 5, true, 0}, true},
      {{0, 0, false, 0}, false},
      {{0, 604'800'001, false, 0}, false},
      {{0, std::nullopt, false, 9'007'199'254'740'991}, true},
      {{0, std::nullopt, false, 9'007'199'254'740'992}, false},
  };
  for (const auto& c : positions) {
    EXPECT_EQ(valid_position(c.position), c.valid) << c.position.position_ms << " " << c.position.observed_ms;
  }
}

// The check looks at the written text because an absent cleanupPending must leave no member at
// all, unlike provider_sha1, which is written as null. The closing brace right after `available`
// confirms that nothing follows.
TEST(DownloadEntryViews, CleanupPendingOnlyForTombstonesWithTheirFile) {
  Saved entry = saved_for(8);
  const std::string live = record::write_text(download_entry_view(entry, true));
  EXPECT_EQ(live.find("cleanupPending"), std::string::npos) << live;
  EXPECT_NE(live.find("\"sizeBytes\":\"4\",\"completedMs\":1700000000000,\"integrity\":\"sha1-verified\","
                      "\"available\":true}"),
            std::string::npos)
      << live;

  // The same file_present value now means the opposite for the user: the file of a removed entry
  // still waits to be deleted, so the entry is not available.
  entry.tombstoned = true;
  const auto pending = download_entry_view(entry, true);
  EXPECT_FALSE(pending.available);
  EXPECT_EQ(pending.cleanup_pending, std::optional<bool>(true));
  EXPECT_EQ(download_entry_view(entry, false).cleanup_pending, std::nullopt);

  entry.provider_sha1.reset();
  entry.provider_sha1_verified = false;
  EXPECT_EQ(download_entry_view(entry, false).integrity, "size-verified");
}

TEST(DownloadEntryViews, TextsAreBoundedForTheList) {
  struct Case {
    std::string stored, shown;
  };
  // In the last two cases the limit meets another rule. The two-byte character would end at byte
  // 1025, so it is dropped whole and 1023 bytes remain. Splitting "://" lengthens the other text
  // from 1024 to 1025 bytes, and the expected result stops after "h:/" without a dangling space.
  const std::vector<Case> cases{
      {"Plain title", "Plain title"},
      {"See https://example.org/x", "See https:/ /example.org/x"},
      {"a:///b", "a:/ //b"},
      {"hidden\u200Bmark\u202Eand\u00ADsoft", "hiddenmarkandsoft"},  // format characters
      {"tab\there", "tabhere"},
      {std::string(1023, 'x') + "\u00E9", std::string(1023, 'x')},  // cut on a character boundary
      {std::string(1020, 'y') + "h://", std::string(1020, 'y') + "h:/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_view_text(c.stored), c.shown) << c.stored.substr(0, 40);
    EXPECT_LE(bounded_view_text(c.stored).size(), kMaxTextBytes);
  }
  // This entry would not pass the stored entry rules, yet the view is still built. Callers that
  // need a sound entry must check it before asking for a view.
  Saved entry;
  entry.title = "Watch http://x";
  entry.file_title = "File\u200B";
  entry.file_name = "a.mp4";
  const auto view = download_entry_view(entry, true);
  EXPECT_EQ(view.title, "Watch http:/ /x");
  EXPECT_EQ(view.file_title, "File");
  EXPECT_EQ(view.file_name, "a.mp4");
}

// The initialisers leave out schema_version, committed and stopped, so the expected texts also pin
// the default values of these members.
TEST(DownloadReplies, MembersInDeclarationOrder) {
  EXPECT_EQ(write_download_list_json(DownloadList{.revision = "3"}),
            R"({"schemaVersion":1,"revision":"3","entries":[]})");
  EXPECT_EQ(
      write_download_remove_json(
          DownloadRemoveResult{.revision = "4", .changed = true, .download_ref = "r", .cleanup_pending = true}),
      R"({"schemaVersion":1,"committed":true,"revision":"4","changed":true,"downloadRef":"r","cleanupPending":true})");
  EXPECT_EQ(write_downloads_stopped_json(DownloadsStopped{.cleanup_pending = false}),
            R"({"schemaVersion":1,"stopped":true,"cleanupPending":false})");
  const std::string started = write_download_start_json(
      DownloadStartResult{.revision = "1", .changed = true, .entry = download_entry_view(saved_for(9), true)});
  EXPECT_TRUE(started.starts_with(R"({"schemaVersion":1,"committed":true,"revision":"1","changed":true,"entry":{)"))
      << started;
}

// The version is read into one byte, so 256 is a number of the right kind but out of range, while
// the string "1" is refused for its type. An unknown member is refused even when all the required
// ones are present.
TEST(DownloadRemoveRequest, ReadsBothFormsAndItsByteVersion) {
  auto object = record::read_value<RemoveRequest>(
      boost::json::parse(R"({"schemaVersion":1,"downloadRef":"r","expectedRevision":"2"})"));
  ASSERT_TRUE(object.has_value()) << object.error().message;
  EXPECT_EQ(object->expected_revision, "2");
  auto array = record::read_value<RemoveRequest>(boost::json::parse(R"([1,"r","2"])"));
  ASSERT_TRUE(array.has_value()) << array.error().message;
  EXPECT_EQ(array->download_ref, "r");

  const struct {
    const char* text;
    const char* message;
  } refused[] = {
      {R"(["1","r","2"])", "expected u8"},
      {R"([256,"r","2"])", "invalid value"},
      {R"({"schemaVersion":1,"downloadRef":"r"})", "missing field `expectedRevision`"},
      {R"({"schemaVersion":1,"downloadRef":"r","expectedRevision":"2","extra":1})", "unknown field `extra`"},
  };
  for (const auto& c : refused) {
    auto read = record::read_value<RemoveRequest>(boost::json::parse(c.text));
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace zorvex::archives::archive_download_store
