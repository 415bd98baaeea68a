/*
 * Runs inspect_archive_item_file against a fake Internet Archive item served over loopback and
 * compares its outcome as one line of text. The fixture passes requests to the fake archive; a
 * test then alters the stored record or the served item and inspects again. Both carry over from
 * one step to the next within a test, so the order of the steps matters. One test reads the whole
 * metadata document, the other goes through the file's index.
 */
#include "archives/archive_playability/ia_item_recheck.h"

#include <gtest/gtest.h>

#include "archives/archive_item_files/fake_archive_item.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

using namespace std::chrono_literals;

// An item of 200 files on the loopback metadata service; the stored file is its file 130.
class ItemFileLookup : public testing::ProviderLoopbackTest {
 protected:
  ItemFileLookup() {
    respond_ = [this](const discovery::testing::ReceivedRequest& received, discovery::testing::Connection& connection) {
      archive.serve(received, connection);
    };
    archive.change([](testing::FakeArchiveItem& served) { served.add_files(200); });
    file.item_id = "long_reel_1950";
    file.file_name = "reel-0130.mp4";
    file.size_bytes = "1130";
  }

  // "route <address> <size>", "dead <item>/<file>", or the error code.
  std::string inspect() {
    // Each inspection gets a fresh ten-second deadline, while the network comes from the base
    // fixture's call.
    ArchiveCall c;
    c.deadline = IaClock::now() + 10s;
    c.network = call().network;
    const auto verdict = inspect_archive_item_file(file, c);
    if (!verdict) return verdict.error().code;
    if (const auto* proof = std::get_if<DeadFileProof>(&*verdict)) return "dead " + proof->item_id + "/" + proof->file_name;
    const auto& found = std::get<ArchiveFileInspection>(*verdict);
    return "route " + found.route.url.href() + " " + std::to_string(found.size);
  }

  testing::FakeArchive archive;
  ArchiveFileRecord file;
};

TEST_F(ItemFileLookup, AFileOfTheWholeDocument) {
  EXPECT_EQ(inspect(), "route https://archive.org/download/long_reel_1950/reel-0130.mp4 1130");
  EXPECT_EQ(archive.targets(), std::vector<std::string>{"/metadata/long_reel_1950?extended_err=1"});
  // The served size is still 1130; a stored 1131 is a change, not a proof that the file is gone.
  file.size_bytes = "1131";
  EXPECT_EQ(inspect(), "archive-file-changed");
  // The wrong size 1131 stays in the record, yet the missing name is judged before the size, so
  // the answer is a proof.
  file.file_name = "reel-0999.mp4";
  EXPECT_EQ(inspect(), "dead long_reel_1950/reel-0999.mp4") << "no longer listed at all";
  file.file_name = "reel-0130.mp4";
  archive.change([](testing::FakeArchiveItem& served) { served.deleted = true; });
  EXPECT_EQ(inspect(), "dead long_reel_1950/reel-0130.mp4");
}

TEST_F(ItemFileLookup, AFileFoundThroughTheFilePagesIsReadAtItsIndex) {
  file.provider_index = 130;
  // The header names the item's directory: the route goes to its first node.
  EXPECT_EQ(inspect(), "route https://ia800100.us.archive.org/7/items/long_reel_1950/reel-0130.mp4 1130");
  const auto targets = archive.targets();
  EXPECT_EQ(targets.size(), 11u) << "two headers with the directory and one entry";
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/metadata/long_reel_1950/files/130?extended_err=1"), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/metadata/long_reel_1950?extended_err=1"), 0);

  // An index that does not lead to the stored name is an error and gives no dead-file proof.
  file.provider_index = 131;
  EXPECT_EQ(inspect(), "archive-file-index-changed");
  file.provider_index = 200;
  EXPECT_EQ(inspect(), "archive-file-index-changed");
  file.provider_index = 130;
  // The hook acts on the entry request, which falls between the two header reads, so the second
  // header carries another update time than the first.
  archive.change([this](testing::FakeArchiveItem& served) {
    served.on_request = [this](const std::string& target) {
      if (target.find("/files/130") == std::string::npos) return;
      archive.change([](testing::FakeArchiveItem& changed) { changed.last_updated = 1800000000; });
    };
  });
  EXPECT_EQ(inspect(), "archive-item-scope-changed");
  archive.change([](testing::FakeArchiveItem& served) {
    served.on_request = nullptr;
    served.deleted = true;
  });
  EXPECT_EQ(inspect(), "dead long_reel_1950/reel-0130.mp4");
}

}  // namespace
}  // namespace zorvex::archives
