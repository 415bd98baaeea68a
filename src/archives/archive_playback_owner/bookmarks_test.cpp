// The bookmark rules that need no store: which playing files can be proven, the revision text
// and the position bounds of a save.
#include "archives/archive_playback_owner/bookmarks.h"

#include <gtest/gtest.h>

namespace zorvex::archives {
namespace {

// Turns a result into text, so success and each error code compare in one way.
std::string outcome(const auto& result) { return result ? "ok" : result.error().code; }

// Starts from one record that passes and breaks a single property per case, so each refusal has
// one cause.
TEST(ArchiveBookmarkRules, OnlyAnInternetArchiveFileWithASha1IsProven) {
  const ArchiveFileRecord good{.item_id = "night_train_1954", .file_name = "reel 1/night.mp4", .size_bytes = "1000",
                               .sha1 = std::string(40, 'a')};
  const std::string ref = archive_file_ref(good.item_id, good.file_name);
  EXPECT_EQ(outcome(bookmark_identity_check(ref, good)), "ok");
  const struct {
    std::string name;
    std::function<void(ArchiveFileRecord&)> change;
  } cases[] = {
      {"no sha1", [](ArchiveFileRecord& f) { f.sha1.reset(); }},
      {"upper-case sha1", [](ArchiveFileRecord& f) { f.sha1 = std::string(40, 'A'); }},
      {"short sha1", [](ArchiveFileRecord& f) { f.sha1 = std::string(39, 'a'); }},
      {"size with a leading zero", [](ArchiveFileRecord& f) { f.size_bytes = "01000"; }},
      {"size above 2^36", [](ArchiveFileRecord& f) { f.size_bytes = "68719476737"; }},
      {"a dot-dot segment", [](ArchiveFileRecord& f) { f.file_name = "a/../b.mp4"; }},
      {"a space in the item", [](ArchiveFileRecord& f) { f.item_id = "night train"; }},
  };
  for (const auto& c : cases) {
    // Each case changes a fresh copy, so no earlier change carries over.
    ArchiveFileRecord changed = good;
    c.change(changed);
    // The reference follows the changed names, so only the rule under test can refuse.
    EXPECT_EQ(outcome(bookmark_identity_check(archive_file_ref(changed.item_id, changed.file_name), changed)),
              "archive-bookmark-identity-unproven")
        << c.name;
  }
  // Here the record is good and only the reference is wrong: it does not belong to the item and
  // file name.
  EXPECT_EQ(outcome(bookmark_identity_check(std::string(64, 'a'), good)), "archive-bookmark-identity-unproven");
  // A provider file is the other kind of resolved file and is refused although its reference is a
  // valid one.
  EXPECT_EQ(outcome(bookmark_identity_check(ref, ResolvedArchiveFile(ProviderFileRecord{ref, "digest", std::string(64, 't')}))),
            "archive-bookmark-identity-unproven");
}

TEST(ArchiveBookmarkRules, RevisionTextsAndPositionBounds) {
  // The last text is 2^63 - 1, the highest revision; the list below ends with the number after it,
  // which no longer fits.
  for (const char* text : {"0", "42", "9223372036854775807"}) EXPECT_EQ(outcome(parse_bookmark_revision(text)), "ok") << text;
  for (const char* text : {"042", "+1", "-1", "", "9223372036854775808"}) {
    EXPECT_EQ(outcome(parse_bookmark_revision(text)), "archive-bookmark-revision-invalid") << text;
  }
  // The longest position is 604'800'000 ms, and one millisecond more fails. The other refusals are
  // a position of 10 past a duration of 5, a duration of zero, and an observation time of 2^53.
  const struct {
    BookmarkPosition position;
    std::string code;
  } cases[] = {
      {{604'800'000, std::nullopt, false, 1}, "ok"},
      {{10, 5, false, 1}, "archive-bookmark-position-invalid"},
      {{0, 0, false, 1}, "archive-bookmark-position-invalid"},
      {{604'800'001, std::nullopt, false, 1}, "archive-bookmark-position-invalid"},
      {{1, std::nullopt, false, 9'007'199'254'740'992}, "archive-bookmark-position-invalid"},
  };
  for (const auto& c : cases) {
    // The revision "0" is valid, so only the position can decide the outcome.
    EXPECT_EQ(outcome(check_bookmark_save_input("0", c.position)), c.code) << c.position.position_ms;
  }
}

}  // namespace
}  // namespace zorvex::archives
