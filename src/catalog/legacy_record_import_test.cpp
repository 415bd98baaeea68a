// The legacy record import under the catalog's record rules, as the start-up runs it: which file
// wins, and which refusal reaches the caller.
#include <gtest/gtest.h>

#include "catalog/record_validation.h"
#include "database/existing_database.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::testing::legacy_snapshot_text;
using database::testing::ScratchDirectory;
using database::testing::touch;

// Serves both as the catalog inside a pair and as the whole text of a split catalog.json. Its
// empty category is accepted by the record rules.
const std::string kCatalog =
    R"({"schemaVersion":1,"sources":[{"id":"s1","name":"One","location":"https://example.test/list.m3u","kind":"url"}],)"
    R"("channels":[{"id":"c1","sourceId":"s1","name":"News","category":"","urls":["https://example.test/1.m3u8"]}]})";

// Shows only which records came back, as in "catalog/-", or the refusal code. It does not show
// which file they were read from; the rows settle that by leaving just one usable file.
std::string import_text(const Result<database::RecordPair>& imported) {
  if (!imported) return imported.error().code;
  return std::string(imported->catalog ? "catalog" : "-") + "/" + (imported->preferences ? "preferences" : "-");
}

TEST(LegacyImport, PairFilesBackupsAndSplitFilesUnderTheRecordRules) {
  const std::string good = legacy_snapshot_text(7, kCatalog);
  // The digest for revision 7. Put into a pair that says revision 8, it leaves well-formed JSON
  // whose checksum no longer fits, which shows that the revision is covered by the digest.
  const std::string old_checksum = database::legacy_record_pair_digest(7, database::RecordPair{kCatalog, std::nullopt});
  // A matching digest is not enough: the pair holding "[]" passes it and is then refused by the
  // record rules. A backup is used when the main file is refused; without one, the main file's own
  // code reaches the caller.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    const char* expected;
  } cases[] = {
      {"no legacy files at all", {}, "-/-"},
      {"an intact pair", {{"record-pair.json", good}}, "catalog/-"},
      {"changed revision with the old checksum",
       {{"record-pair.json", legacy_snapshot_text(8, kCatalog, old_checksum)}}, "legacy-pair-integrity-failed"},
      {"changed revision, intact backup",
       {{"record-pair.json", legacy_snapshot_text(8, kCatalog, old_checksum)}, {"record-pair.json.backup", good}},
       "catalog/-"},
      {"only the backup", {{"record-pair.json.backup", good}}, "catalog/-"},
      {"schema version 2", {{"record-pair.json", legacy_snapshot_text(7, kCatalog, std::nullopt, 2)}},
       "legacy-pair-integrity-failed"},
      {"text after the object", {{"record-pair.json", good + " x"}}, "legacy-pair-invalid"},
      {"not JSON", {{"record-pair.json", "{"}}, "legacy-pair-invalid"},
      {"a catalog that is a number", {{"record-pair.json", R"({"schemaVersion":1,"revision":1,"records":{"catalog":5},"checksum":""})"}},
       "legacy-pair-invalid"},
      {"a negative revision", {{"record-pair.json", R"({"schemaVersion":1,"revision":-1,"records":{},"checksum":""})"}},
       "legacy-pair-invalid"},
      {"intact digest over an invalid catalog", {{"record-pair.json", legacy_snapshot_text(1, "[]")}},
       "record-unsupported-schema"},
      {"split catalog", {{"catalog.json", kCatalog}}, "catalog/-"},
      {"split catalog broken, backup intact", {{"catalog.json", "{"}, {"catalog.json.backup", kCatalog}},
       "catalog/-"},
      {"split catalog broken, no backup", {{"catalog.json", "{"}}, "record-invalid-json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so a backup left by an earlier row cannot rescue a later one.
    ScratchDirectory directory;
    for (const auto& [name, text] : c.files) touch(directory.path() / name, text);
    // The record rules are handed to the importer as an argument, so this test runs the two
    // together.
    EXPECT_EQ(import_text(database::import_legacy_record_pair(directory.path(), legacy_record_checks())), c.expected);
  }
}

}  // namespace
}  // namespace zorvex::catalog
