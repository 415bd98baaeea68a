// The channel logo lookup: the request limits, the expected catalog revision and the provider
// rules, against this schema's own tables.
#include "catalog/channel_logo.h"

#include <gtest/gtest.h>

#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

using database::Connection;
using database::InterruptCheck;
using database::testing::exec;
using database::testing::open_raw;
using database::testing::ScratchDirectory;

// The provider ids of the channel logo step, read at the catalog revision the page expects.
TEST(ChannelLogoLookup, ProvidersAtTheExpectedRevisionAndRowFailures) {
  ScratchDirectory directory;
  // 'long' gets a provider id of 1025 characters, 'gone' is also listed in `removed`, and 'blob'
  // stores bytes where text is expected. The revision is set to 7, so a lookup must name "7".
  archives::testing::make_ready_database_with(
      directory,
      "UPDATE metadata SET catalog_revision=7;"
      "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
      "('long','s1',printf('%.*c',1025,'p'),'L','news',1),"
      "('gone','s1','pg','G','news',2),"
      "('blob','s1',x'ff00','B','news',3);"
      "INSERT INTO removed(id,ordinal) VALUES('gone',0);");
  // Turns either outcome into one string, the error code or "id=provider;" for each entry with "-"
  // for no provider, so a single comparison checks both the values and their order.
  const auto lookup = [&](std::vector<std::string> ids, std::string revision) {
    auto found = lookup_channel_logo_provider(directory.storage(), ids, revision, {});
    if (!found) return found.error().code;
    std::string text;
    for (const auto& entry : found->entries) text += entry.channel_id + "=" + entry.provider_id.value_or("-") + ";";
    return text;
  };
  // An overlong, removed or unknown channel still gets its entry, in request order, and does not
  // fail the others.
  EXPECT_EQ(lookup({"c1", "long", "gone", "missing"}, "7"), "c1=p1;long=-;gone=-;missing=-;");
  // The revision is not matched by number alone: "07" is stale although it equals 7.
  EXPECT_EQ(lookup({"c1"}, "07"), "channel-logo-catalog-stale");
  EXPECT_EQ(lookup({"c1"}, "8"), "channel-logo-catalog-stale");
  EXPECT_EQ(lookup({"c1", "c1"}, "7"), "channel-logo-request-invalid");
  EXPECT_EQ(lookup({}, "7"), "channel-logo-request-invalid");
  // A provider id that cannot be read as text is a failed row read, not an absent provider.
  EXPECT_EQ(lookup({"c1", "blob"}, "7"), "sqlite-operation-failed");
}

// Works on a database that already holds c1 with provider p1 and answers to revision "3".
TEST(ChannelLogoLookup, RequestLimitsRevisionAndProviderRules) {
  ScratchDirectory directory;
  database::testing::build_database_at(directory.database(), 5);
  {
    // The inner block ends the raw connection's life before the lookups open the same database.
    Connection connection = open_raw(directory.database());
    exec(connection,
         "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
         "('gone','s1','p2','Gone','x',1),('long','s1',printf('%.*c',1025,'x'),'Long','x',2);"
         "INSERT INTO removed VALUES('gone',0);");
  }
  const auto storage = directory.storage();
  const InterruptCheck admitted = [] { return Result<void>{}; };
  // The loop below makes the ids distinct, c0 to c32, so this request can be refused only for its
  // count and not for a duplicate.
  std::vector<std::string> too_many(33, "c");
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] += std::to_string(i);
  for (const auto& ids : std::vector<std::vector<std::string>>{
           too_many, {}, {""}, {"c1", "c1"}}) {
    EXPECT_EQ(lookup_channel_logo_provider(storage, ids, "3", admitted).error().code,
              "channel-logo-request-invalid");
  }
  EXPECT_EQ(lookup_channel_logo_provider(storage, {"c1"}, "03", admitted).error().code,
            "channel-logo-catalog-stale");
  auto found = lookup_channel_logo_provider(storage, {"long", "c1", "gone", "unknown"}, "3", admitted);
  ASSERT_TRUE(found.has_value());
  // Stops the test here on a wrong count, since the lines below index the entries.
  ASSERT_EQ(found->entries.size(), 4u);
  // 'long' is asked for ahead of c1, so the entries are shown to follow the request and not the
  // table's ordinals.
  EXPECT_FALSE(found->entries[0].provider_id.has_value());
  EXPECT_EQ(found->entries[1].provider_id, "p1");
  EXPECT_FALSE(found->entries[2].provider_id.has_value());
  EXPECT_FALSE(found->entries[3].provider_id.has_value());
  // The check refuses on its third call. The lookup must therefore ask at least three times for
  // these two ids, and must hand the check's own code back unchanged.
  int calls = 0;
  EXPECT_EQ(lookup_channel_logo_provider(storage, {"c1", "long"}, "3",
                                         [&]() -> Result<void> {
                                           if (++calls == 3) return fail("application-closing");
                                           return {};
                                         })
                .error()
                .code,
            "application-closing");
}

}  // namespace
}  // namespace zorvex::catalog
