// Choosing the data directory: the environment, the saved choice of this program file, portable
// mode and the default, with the bookmark file's faults; and the recovery categories.
#include "database/data_directory.h"

#include <gtest/gtest.h>

#include "database/test_support.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::touch;

// Folds a result to "ok" or its error code, so one table can hold passing and failing rows; the
// value of a success is not compared.
std::string code_of(const auto& result) { return result ? "ok" : result.error().code; }

TEST(DataDirectory, RecoveryCategoriesFollowTheFirstMatchingRule) {
  // The rows pin whole codes, not their endings: "sqlite-storage-busy" is busy while
  // "sqlite-maintenance-busy" is internal.
  const std::pair<const char*, const char*> cases[] = {
      {"sqlite-storage-busy", "busy"},
      {"sqlite-maintenance-busy", "internal"},
      {"storage-directory-read-only", "read-only"},
      {"storage-link-refused", "invalid-location"},
      {"sqlite-local-volume-required", "invalid-location"},
      {"storage-choice-invalid-location", "invalid-location"},
      {"storage-directory-invalid", "invalid-data"},
      {"storage-bookmark-invalid", "invalid-data"},
      {"sqlite-unsupported-schema", "invalid-data"},
      {"storage-directory-unavailable", "unavailable"},
      {"storage-bookmark-unavailable", "unavailable"},
      {"storage-initializing", "internal"},
  };
  for (const auto& [code, category] : cases) EXPECT_EQ(storage_recovery_category(code), category) << code;
}

TEST(DataDirectory, ChosenLocationsAreChecked) {
  ScratchDirectory scratch;
  // The link points back at the scratch directory, so "link/data" still leads inside it and is
  // refused for passing through a link, not for where it ends.
  fs::create_symlink(scratch.path(), scratch.path() / "link");
  // "new/deeper" is not created here, so a location can pass before it exists. The bytes c2 85 are
  // well-formed UTF-8 for the control character U+0085, while a lone ff is not UTF-8. The 16385
  // slashes are one byte over the limit.
  const std::pair<std::string, const char*> cases[] = {
      {(scratch.path() / "new" / "deeper").string(), "ok"},
      {"", "storage-choice-invalid-location"},
      {"relative/dir", "storage-choice-invalid-location"},
      {(scratch.path() / "a" / ".." / "b").string(), "storage-choice-invalid-location"},
      {(scratch.path() / "tab\there").string(), "storage-choice-invalid-location"},
      {(scratch.path() / "c1\xc2\x85").string(), "storage-choice-invalid-location"},
      {(scratch.path() / "bad\xff").string(), "storage-choice-invalid-location"},
      {std::string(16385, '/'), "storage-choice-invalid-location"},
      {(scratch.path() / "link" / "data").string(), "storage-link-refused"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(code_of(normalize_storage_location(text)), code) << text;
}

class LocateTest : public ::testing::Test {
 protected:
  fs::path app_data() const { return scratch.path() / "app"; }
  fs::path program() const { return scratch.path() / "bin" / "Zorvex"; }
  BookmarkLocation bookmark() const { return storage_bookmark_digest(app_data(), program()).value(); }
  // The key comes from the same two paths as in bookmark(), so a file written there is the one
  // looked up here. Without an argument the variable counts as unset, which is not the same as set
  // but empty.
  Result<DataDirectoryChoice> locate(std::optional<std::string> variable = std::nullopt) const {
    return locate_data_directory(app_data(), storage_bookmark_digest(app_data(), program()),
                                 LaunchFacts{std::move(variable), program()});
  }
  // Stores raw text without going through write_storage_bookmark, so a test can plant malformed
  // documents.
  void write_bookmark_text(const std::string& text) const {
    fs::create_directories(bookmark().choices_directory);
    touch(storage_bookmark_path(bookmark()), text);
  }
  ScratchDirectory scratch;
};

TEST_F(LocateTest, TheKeyIgnoresCaseAndSeparatorSpelling) {
  const auto a = storage_bookmark_digest(app_data(), "/Opt/ZORVEX/zorvex").value();
  const auto b = storage_bookmark_digest(app_data(), "/opt/zorvex/ZORVEX").value();
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key.size(), 64u);
  EXPECT_NE(a.key, storage_bookmark_digest(app_data(), "/opt/other/zorvex").value().key);
  EXPECT_EQ(a.choices_directory, app_data() / "storage-choices");
}

// The steps build on one another: the flag file and then the bookmark stay in place while a
// stronger source is added, so each new answer shows precedence and not just the absence of the
// others.
TEST_F(LocateTest, OrderOfTheFourWays) {
  EXPECT_EQ(locate()->mode, "application-data");
  EXPECT_EQ(locate()->directory, app_data());
  fs::create_directories(program().parent_path() / "vyt-portable.flag");  // a directory: no
  EXPECT_EQ(locate()->mode, "application-data");
  // The directory has to go before a regular file can take the same name.
  fs::remove(program().parent_path() / "vyt-portable.flag");
  touch(program().parent_path() / "vyt-portable.flag");
  EXPECT_EQ(locate()->directory, program().parent_path() / "data");
  EXPECT_EQ(locate()->mode, "portable");

  const fs::path chosen = scratch.path() / "chosen";
  // The chosen directory must exist before the lookup; the last step shows that a missing one is
  // an error.
  fs::create_directories(chosen);
  ASSERT_TRUE(write_storage_bookmark(bookmark(), chosen.string()).has_value());
  EXPECT_EQ(locate()->directory, chosen);
  EXPECT_EQ(locate()->mode, "explicit-directory");
  EXPECT_EQ(locate("/env/dir")->directory, "/env/dir");
  // A relative variable is an error and is not skipped, although a usable bookmark and the
  // portable flag are both present.
  EXPECT_EQ(locate("relative").error().code, "storage-directory-invalid");
  // The bookmark still names the removed directory and the flag file is still there, so the error
  // shows that the lookup does not fall back to portable mode.
  fs::remove(chosen);
  EXPECT_EQ(locate().error().code, "storage-choice-directory-unavailable");
}

TEST_F(LocateTest, AFaultyBookmarkFailsInsteadOfFallingBack) {
  const std::string dir = scratch.path().string();
  const std::string key = bookmark().key;
  const auto document = [&](const std::string& members) { return "{" + members + "}"; };
  // The first row is valid, and each later JSON row spoils one thing: version, key, an extra
  // member, a repeated member, a missing member, a relative directory. The relative one gets the
  // location code because its document is otherwise in order.
  const std::pair<std::string, const char*> cases[] = {
      {document(R"("schemaVersion":1,"executableKey":")" + key + R"(","directory":")" + dir + "\""), "ok"},
      {document(R"("schemaVersion":2,"executableKey":")" + key + R"(","directory":")" + dir + "\""), "storage-bookmark-invalid"},
      {document(R"("schemaVersion":1,"executableKey":")" + std::string(64, 'a') + R"(","directory":")" + dir + "\""), "storage-bookmark-invalid"},
      {document(R"("schemaVersion":1,"executableKey":")" + key + R"(","directory":")" + dir + R"(","extra":1)"), "storage-bookmark-invalid"},
      {document(R"("schemaVersion":1,"executableKey":")" + key + R"(","directory":")" + dir + R"(","directory":")" + dir + "\""), "storage-bookmark-invalid"},
      {document(R"("schemaVersion":1,"executableKey":")" + key + R"(")"), "storage-bookmark-invalid"},
      {document(R"("schemaVersion":1,"executableKey":")" + key + R"(","directory":"relative")"), "storage-choice-invalid-location"},
      {"not json", "storage-bookmark-invalid"},
  };
  for (const auto& [text, code] : cases) {
    write_bookmark_text(text);
    EXPECT_EQ(code_of(locate()), code) << text;
  }
  // Exactly 20000 bytes is read; one more is refused. Spaces after the object are allowed.
  std::string text = document(R"("schemaVersion":1,"executableKey":")" + key + R"(","directory":")" + dir + "\"");
  // A document of 300 bytes would get 19700 spaces. The subtraction is unsigned, so the document
  // must not already exceed 20000 bytes.
  text.append(20000 - text.size(), ' ');
  write_bookmark_text(text);
  EXPECT_EQ(code_of(locate()), "ok");
  // The object is unchanged, so the length of 20001 alone causes the refusal.
  write_bookmark_text(text + " ");
  EXPECT_EQ(code_of(locate()), "storage-bookmark-invalid");
}

TEST_F(LocateTest, ALinkAboveTheChoicesIsRefusedEvenWithoutABookmark) {
  fs::create_directories(scratch.path() / "real");
  fs::create_symlink(scratch.path() / "real", app_data());
  EXPECT_EQ(locate().error().code, "storage-link-refused");
}

}  // namespace
}  // namespace zorvex::database
