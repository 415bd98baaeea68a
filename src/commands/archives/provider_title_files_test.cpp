// archive_title_files for a title of a public archive provider, through the command table: the
// provider catalog's variants of the title paged with their provider facts, and the refusals of
// a title whose stored item is gone.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "commands/archives/archive_command_test_support.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;

// Each test starts from a library holding one NASA item, A-11, with three variants that differ in
// a single fact each: "large" has a title of its own, "mobile" has no media type, and "orig" keeps
// the plain values. A row of the listing thus shows which fact a field was built from.
class ProviderTitleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside this helper returns from the helper alone, so the failure has to be
    // checked here before the library handle is used.
    testing::make_ready_archive_app(app, state, scratch.path(), library);
    if (HasFatalFailure()) return;
    auto item = archives::testing::nasa_item("A-11");
    item.variants.clear();
    // Variant ids out of order: the page follows the variant id.
    for (const char* id : {"orig", "large", "mobile"}) {
      auto variant = archives::testing::nasa_variant("A-11", id);
      variant.mime_type = "video/mp4";
      variant.size_bytes = "4096";
      item.variants.push_back(std::move(variant));
    }
    // The indices follow the push order above, so 1 is "large" and 2 is "mobile".
    item.variants[1].title = "Launch, large";
    item.variants[2].mime_type.reset();
    // The item is stored together with a raised catalog revision. The 4242 given to store_item is
    // the observation time that the listing later returns as observedMs.
    ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(
                  library, "UPDATE archive_catalog_meta_v1 SET revision=revision+1;",
                  archives::testing::store_item(item, 4242))),
              "ok");
    title_ = archives::provider_item_document_key(archives::ProviderId::nasa, "A-11");
  }

  // The revision is read anew on each call, so a test may seed the library again and still send a
  // current expectedRevision. It travels as a JSON string, while offset and pageSize are numbers.
  std::string files(std::uint64_t offset, std::uint64_t size) {
    return zorvex::testing::outcome_on(
        app, "archive_title_files",
        R"({"request":{"requestId":"files-1","schemaVersion":1,"titleRef":")" + title_ + R"(","expectedRevision":")" +
            std::to_string(archives::testing::catalog_revision(library)) + R"(","offset":)" + std::to_string(offset) +
            R"(,"pageSize":)" + std::to_string(size) + "}}");
  }
  // An outcome without the "ok: " prefix is recorded as a failure and becomes a null value. Any
  // at() on that value then throws, which ends the test there.
  static bj::value body(const std::string& outcome) {
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
    return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
  }

  database::testing::ScratchDirectory scratch;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
  std::string title_;
};

TEST_F(ProviderTitleFiles, PagesTheVariantsWithTheirProviderFacts) {
  // Two of the three rows fit, so one is left behind this page and "more" has to be true.
  const auto first = body(files(0, 2));
  EXPECT_EQ(first.at("titleRef").as_string(), title_);
  EXPECT_EQ(first.at("totalCount").as_int64(), 3);
  EXPECT_TRUE(first.at("more").as_bool());
  const auto& page = first.at("files").as_array();
  ASSERT_EQ(page.size(), 2u);
  // "large" sorts first: its own title; then "mobile", without a media type.
  EXPECT_EQ(page[0].at("fileRef").as_string(),
            archives::provider_file_document_key(archives::ProviderId::nasa, "A-11", "A-11", "large"));
  EXPECT_EQ(page[0].at("title").as_string(), "Launch, large");
  EXPECT_EQ(page[0].at("fileName").as_string(), "A-11~large.mp4");
  EXPECT_EQ(page[0].at("itemId").as_string(), "A-11");
  EXPECT_EQ(page[0].at("format").as_string(), "video/mp4");
  EXPECT_EQ(page[0].at("sizeBytes").as_string(), "4096");
  EXPECT_EQ(page[0].at("availability").as_string(), "unverified");
  EXPECT_EQ(page[0].at("observedMs").as_int64(), 4242);
  const auto& facts = page[0].at("providerFacts");
  EXPECT_EQ(facts.at("providerId").as_string(), "nasa");
  EXPECT_TRUE(facts.at("playbackCandidate").as_bool());
  // The title still ends in .mp4 although this variant's mime_type was reset, so the ending cannot
  // come from the media type.
  EXPECT_EQ(page[1].at("title").as_string(), "A-11~mobile.mp4");
  EXPECT_EQ(page[1].at("format").as_string(), "Not listed");

  const auto rest = body(files(2, 2));
  ASSERT_EQ(rest.at("files").as_array().size(), 1u);
  EXPECT_EQ(rest.at("files").at(0).at("fileName").as_string(), "A-11~orig.mp4");
  EXPECT_FALSE(rest.at("more").as_bool());
  // An offset equal to the total count is still a valid request: it gives an empty page, not an
  // error.
  const auto past = body(files(3, 2));
  EXPECT_TRUE(past.at("files").as_array().empty());
  EXPECT_FALSE(past.at("more").as_bool());
}

TEST_F(ProviderTitleFiles, ARemovedItemIsAStorageFailure) {
  // A removed title whose item row is gone is still a provider title: its listing has no item.
  ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(
                library, "INSERT INTO public_archive_removal_v1 SELECT 'title',title_ref,title_ref FROM "
                         "public_archive_item_v1;DELETE FROM public_archive_variant_v1;DELETE FROM "
                         "public_archive_item_v1;")),
            "ok");
  // The listing answers with a storage error here and not with an empty page, so a vanished item
  // cannot pass for a title without files.
  EXPECT_EQ(files(0, 10), "error: public-archive-storage-failed");
}

}  // namespace
}  // namespace zorvex::archive_commands
