// The local favourites commands through the real command table, against a store in a scratch
// directory: argument refusals, the round trip, the store's codes passing through, and the
// refusal once the application closes.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog/local_favorites.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "database/test_support.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::catalog_commands {
namespace {

using shell::testing::FakeApp;

// Checks the favourites commands by their exact reply text and by the file they leave on disk. The
// store managed by the app and the tests share one path inside the scratch directory, so a test
// can plant a damaged file before a command runs or look for the file afterwards. The path is
// built from the scratch directory and must be declared after it. No database is prepared here,
// since the commands are expected to work without one.
class LocalFavoritesCommands : public ::testing::Test {
 protected:
  LocalFavoritesCommands() {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    app.manage(std::make_shared<catalog::local_favorites::Store>(path));
  }

  std::string call(std::string_view name, std::string_view args = "{}") {
    return zorvex::testing::outcome_on(app, name, args);
  }

  database::testing::ScratchDirectory scratch;
  std::filesystem::path path = scratch.path() / "data" / catalog::local_favorites::kFileName;
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
};

// Doubles as the reply to a read when no file exists and as the smallest document a save accepts.
constexpr std::string_view kEmpty = R"({"schemaVersion":1,"stations":[],"areas":[],"sites":[]})";
// Spelled exactly as the store writes it, with the same member order and explicit nulls, so one
// text serves as both input and expected reply.
constexpr std::string_view kDocument =
    R"({"schemaVersion":1,"stations":[{"area":"212","tv":null,"radio":{"id":"jazz","name":"Jazz FM",)"
    R"("stream":"http://radio.example/live","codec":"","bitrate":64,"homepage":null,"area":""}}],)"
    R"("areas":[{"area":"02134","label":"Allston"}],"sites":[]})";

TEST_F(LocalFavoritesCommands, SaveThenReadRoundTrip) {
  EXPECT_EQ(call("local_favorites_read"), "ok: " + std::string(kEmpty));
  EXPECT_EQ(call("local_favorites_save", R"({"favorites":)" + std::string(kDocument) + "}"),
            "ok: " + std::string(kDocument));
  EXPECT_EQ(call("local_favorites_read"), "ok: " + std::string(kDocument));
  // The positional form of the argument, and absent optional members written as null.
  EXPECT_EQ(call("local_favorites_save",
                 R"({"favorites":[1,[{"area":"212","radio":{"id":"r","name":"R","stream":"https://r.example/",)"
                 R"("codec":"aac","bitrate":1,"area":"x"}}],[]]})"),
            R"(ok: {"schemaVersion":1,"stations":[{"area":"212","tv":null,"radio":{"id":"r","name":"R",)"
            R"("stream":"https://r.example/","codec":"aac","bitrate":1,"homepage":null,"area":"x"}}],"areas":[],"sites":[]})");
}

TEST_F(LocalFavoritesCommands, RefusalsLeaveTheStoredDocument) {
  ASSERT_EQ(call("local_favorites_save", R"({"favorites":)" + std::string(kDocument) + "}"),
            "ok: " + std::string(kDocument));
  // The first three cases fail while the arguments are decoded, so the store is not reached. The
  // last two decode well and are refused by the store's own code: version -1 stops at decoding,
  // version 2 gets through it.
  const struct {
    const char* args;
    const char* error_start;
  } cases[] = {
      {"{}", "error: invalid args `favorites` for command `local_favorites_save`"},
      {R"({"favorites":{"schemaVersion":1,"stations":[],"areas":[],"extra":1}})", "error: invalid args `favorites`"},
      {R"({"favorites":{"schemaVersion":-1,"stations":[],"areas":[]}})", "error: invalid args `favorites`"},
      {R"({"favorites":{"schemaVersion":2,"stations":[],"areas":[]}})", "error: local-favorites-invalid"},
      {R"({"favorites":{"schemaVersion":1,"stations":[],"areas":[{"area":"123","label":"x"}]}})",
       "error: local-favorites-invalid"},
  };
  for (const auto& row : cases) {
    // Only the start is compared, as a decoding error goes on with details after the argument
    // name.
    EXPECT_TRUE(call("local_favorites_save", row.args).starts_with(row.error_start)) << row.args;
  }
  EXPECT_EQ(call("local_favorites_read"), "ok: " + std::string(kDocument));
}

TEST_F(LocalFavoritesCommands, ACorruptFileIsReportedAndKeptAsideBySave) {
  // Opening an output stream does not create missing directories, so the parent has to exist
  // first.
  std::filesystem::create_directories(path.parent_path());
  // The JSON lacks its closing brace. The temporary stream closes at the end of the statement, so
  // the bytes are in the file before the read.
  std::ofstream(path) << "{\"schemaVersion\":1";
  EXPECT_EQ(call("local_favorites_read"), "error: local-favorites-file-invalid");
  EXPECT_EQ(call("local_favorites_save", R"({"favorites":)" + std::string(kEmpty) + "}"),
            "ok: " + std::string(kEmpty));
  // The save replaced the damaged file, and its old bytes must survive unchanged under the second
  // name.
  std::ifstream aside(path.parent_path() / catalog::local_favorites::kUnreadableFileName);
  std::string kept;
  std::getline(aside, kept);
  EXPECT_EQ(kept, "{\"schemaVersion\":1");
  EXPECT_EQ(call("local_favorites_read"), "ok: " + std::string(kEmpty));
}

TEST_F(LocalFavoritesCommands, NothingRunsOnceTheApplicationCloses) {
  mark_closing(*state);
  EXPECT_EQ(call("local_favorites_read"), "error: application-closing");
  EXPECT_EQ(call("local_favorites_save", R"({"favorites":)" + std::string(kEmpty) + "}"),
            "error: application-closing");
  // The missing file shows that the refused save never wrote anything.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zorvex::catalog_commands
