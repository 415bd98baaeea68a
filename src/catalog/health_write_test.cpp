// The health document write against a real main database: the document becomes the stored
// health whole, the health revision counts only changes of the stored text, and every refusal
// leaves the database file byte for byte as it was.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <iterator>

#include "archives/archive_library_store/archive_library.h"
#include "catalog/record_store.h"
#include "catalog/record_writes.h"
#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "database/bootstrap.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

namespace bj = boost::json;
using database::testing::ScratchDirectory;

// One source and one channel with two addresses, so URL ordinals 0 and 1 both have a target. The
// ids, kind, location and addresses are repeated by hand in fingerprint and observation; a change
// here without the same change there turns good records into "health-target-mismatch".
const std::string kCatalog =
    R"({"schemaVersion":1,"sources":[{"id":"s","name":"S","location":"https://a.test/l","kind":"url"}],)"
    R"("channels":[{"id":"c","sourceId":"s","name":"C","category":"News","urls":["https://a.test/1","https://a.test/2"]}]})";

// Worked out from the documented target array, not by the code under test.
std::string fingerprint(int ordinal, std::string_view address) {
  // Position and JSON type both enter the hash: `false` stays a boolean and the ordinal a number.
  // Ordinal 0 hashes "health-target-v1", "s", "url", the source location, false, "c", 0 and the
  // first address.
  const bj::array target{"health-target-v1", "s", "url", "https://a.test/l", false, "c", ordinal, address};
  return lower_hex(sha256(json::json_value_to_text(target)));
}

// The ordinal picks the address as well, so the fingerprint fits the catalog by default and a test
// has to break it on purpose. Evidence follows the verdict: "Reachable" gets an HTTP answer, a
// different verdict gets "host-down".
bj::object observation(int ordinal, std::uint64_t observed_at, std::string_view verdict = "Reachable") {
  const char* address = ordinal == 0 ? "https://a.test/1" : "https://a.test/2";
  bj::object evidence = verdict == "Reachable"
                            ? bj::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}}
                            : bj::object{{"kind", "host-down"}};
  return {{"schemaVersion", 1},  {"channelId", "c"},      {"sourceId", "s"},
          {"checkedUrlOrdinal", ordinal}, {"targetFingerprint", fingerprint(ordinal, address)},
          {"platform", "linux"}, {"observerProfile", "probe"}, {"observedAt", observed_at},
          {"verdict", verdict},  {"evidence", evidence},  {"origin", "local"}};
}

// Keeps the records in the order given. Input may therefore be unsorted, but a text used as the
// expected stored health must list its records in key order, because the comparison is by string.
std::string document(std::initializer_list<bj::object> records) {
  bj::array list;
  for (const auto& r : records) list.push_back(r);
  return json::json_value_to_text(bj::object{{"schemaVersion", 1}, {"records", list}});
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class HealthWriteTest : public ::testing::Test {
 protected:
  // The storage root has to exist before the catalog is written, and the catalog before health,
  // whose records are matched against it. The revision is taken from the answer instead of being
  // assumed, since later writes must name it.
  void SetUp() override {
    archives::ArchiveLibrary library(scratch.path());
    database::StorageLocation location;
    location.directory = scratch.path();
    ASSERT_TRUE(database::prepare_storage_root(location, library).has_value());
    auto stored = write_named_record(storage, "catalog", kCatalog, std::nullopt, {});
    ASSERT_TRUE(stored.has_value()) << stored.error().code;
    catalog_revision = stored->catalog_revision;
  }
  // Revisions travel as text, so malformed ones can be passed. An empty string still counts as a
  // given catalog revision; only an absent one is replaced by the current revision.
  Result<CommitRevisions> write(const std::string& health, const std::string& expected_health,
                                const std::optional<std::string>& expected_catalog = std::nullopt) {
    return locked_write_health(storage, health, expected_catalog.value_or(catalog_revision), expected_health, {});
  }
  // A failed read is reported as a test failure here, because the empty result alone would look
  // the same as no stored health.
  std::optional<std::string> stored_health() {
    auto read = verify_scan_health(storage);
    EXPECT_TRUE(read.has_value()) << read.error().code;
    return read ? read->health : std::nullopt;
  }

  // Declared before `storage`, whose initializer calls it; members are built in declaration order.
  ScratchDirectory scratch;
  database::ReadyStorage storage = scratch.storage();
  std::string catalog_revision;
};

TEST_F(HealthWriteTest, TheDocumentRoundTripsAndTheRevisionCountsOnlyChanges) {
  auto read = verify_scan_health(storage);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(record::write_text(*read),
            R"({"health":null,"catalogRevision":")" + catalog_revision + R"(","healthRevision":"0"})");
  // Keys out of order and records out of order: stored canonically, sorted by key.
  const auto both = document({observation(1, 20), observation(0, 10)});
  const auto first = write(both, "0");
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_EQ(record::write_text(*first),
            R"({"committed":true,"catalogRevision":")" + catalog_revision + R"(","healthRevision":"1"})");
  // Sent as ordinal 1 then 0, read back as 0 then 1.
  EXPECT_EQ(stored_health(), document({observation(0, 10), observation(1, 20)}));
  // The same document again: committed, nothing changed, the revision stays.
  const auto again = write(document({observation(0, 10), observation(1, 20)}), "1");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->health_revision, "1");
  // The written document is the whole health: an older observation replaces a newer one, and
  // a record left out is dropped.
  ASSERT_EQ(write(document({observation(0, 5, "TemporaryUnavailable")}), "1").value().health_revision, "2");
  // The records at times 10 and 20 give way to a single one at time 5, so this write does not
  // weigh ages as validate_health_targets does.
  EXPECT_EQ(stored_health(), document({observation(0, 5, "TemporaryUnavailable")}));
  // An empty document is still a stored document, not null, so going from one record to none is a
  // change and moves the revision from 2 to 3.
  ASSERT_EQ(write(document({}), "2").value().health_revision, "3");
  EXPECT_EQ(stored_health(), document({}));
  EXPECT_EQ(write(document({}), "3").value().catalog_revision, catalog_revision);
}

TEST_F(HealthWriteTest, RefusalsLeaveTheDatabaseFileAsItWas) {
  // Brings the health revision to 1, which makes "1" current and "0" stale in the rows below.
  ASSERT_TRUE(write(document({observation(0, 10)}), "0").has_value());
  // 2^63, one more than a signed 64-bit integer holds, so it is refused as invalid and not as
  // stale.
  const std::string one_above = "9223372036854775808";
  bj::object wrong_target = observation(0, 11);
  // Still 64 hex digits like a real SHA-256 text, so only the value is wrong, not the shape.
  wrong_target["targetFingerprint"] = std::string(64, 'a');
  bj::object unknown_channel = observation(0, 11);
  unknown_channel["channelId"] = "z";
  struct Case {
    std::string health;
    std::string expected_catalog;
    std::string expected_health;
    std::string code;
  };
  const std::string next = document({observation(0, 12)});
  // Rows using `next` carry a good document, so their refusal comes from a revision. Appending "1"
  // to the catalog revision adds a digit, not one: "3" would become "31", well formed but not
  // current. The last row is 20 MiB plus one byte of spaces, and gets the size code although it is
  // not JSON either.
  const std::vector<Case> cases = {
      {next, catalog_revision, "0", "health-revision-stale"},
      {next, catalog_revision + "1", "1", "catalog-revision-stale"},
      {next, "007", "1", "catalog-revision-invalid"},
      {next, "", "1", "catalog-revision-invalid"},
      {next, "+1", "1", "catalog-revision-invalid"},
      {next, " 1", "1", "catalog-revision-invalid"},
      {next, one_above, "1", "catalog-revision-invalid"},
      {next, catalog_revision, "00", "health-revision-invalid"},
      {next, catalog_revision, one_above, "health-revision-invalid"},
      {document({wrong_target}), catalog_revision, "1", "health-target-mismatch"},
      {document({unknown_channel}), catalog_revision, "1", "health-target-mismatch"},
      {R"({"schemaVersion":2,"records":[]})", catalog_revision, "1", "health-unsupported-schema"},
      {R"({"schemaVersion":1,"records":[],"x":1})", catalog_revision, "1", "health-invalid-json"},
      {std::string(20971521, ' '), catalog_revision, "1", "health-too-large"},
  };
  const auto before = file_bytes(scratch.database());
  for (const auto& c : cases) {
    const auto refused = write(c.health, c.expected_health, c.expected_catalog);
    ASSERT_FALSE(refused.has_value()) << c.code;
    EXPECT_EQ(refused.error().code, c.code) << c.expected_catalog << "/" << c.expected_health;
    // Compared inside EXPECT_TRUE so that a failure prints the code and not two whole database
    // files.
    EXPECT_TRUE(file_bytes(scratch.database()) == before) << c.code;
  }
  EXPECT_EQ(stored_health(), document({observation(0, 10)}));
  // The boundary values of the revision text are read as revisions (and are stale here).
  EXPECT_EQ(write(next, "9223372036854775807").error().code, "health-revision-stale");
  // With a catalog revision of 0 the write below would name the current revision and be committed
  // instead of refused.
  ASSERT_NE(catalog_revision, "0");
  EXPECT_EQ(write(next, "1", "0").error().code, "catalog-revision-stale");
}

}  // namespace
}  // namespace zorvex::catalog
