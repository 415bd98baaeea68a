// The media page sweep over a scratch vault directory and exact fixture catalogs: which names it
// takes, that only a catalog in force keeps its page, and the refusals that delete nothing.
#include "accounts/account_media_pages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "accounts/account_catalog_test_support.h"

namespace zorvex::accounts {
namespace {

using testing::code_of;
using testing::kAccount;

namespace fs = std::filesystem;

const std::string kPage = "a" + std::string(31, '6');  // the fixture catalog's page

// Starts with one account and a catalog whose single page is `kPage`. The vault directory does not
// exist until `touch` creates it, and the page file is not written by the constructor.
class MediaPageSweep : public testing::CatalogFixture {
 protected:
  MediaPageSweep() {
    add_account(kAccount);
    add_catalog(kAccount, {{1, "One", "News"}});
  }
  fs::path vault() const { return scratch_.path() / "vault"; }
  void touch(const std::string& name) {
    fs::create_directories(vault());
    std::ofstream(vault() / name) << "x";
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(vault())) found.insert(entry.path().filename().string());
    return found;
  }
  Result<void> sweep() { return cleanup_media_pages(db(), vault()); }
};

// Runs the sweep twice over the same files: once with the catalog in force, once after the account
// has moved on.
TEST_F(MediaPageSweep, TakesPendingAndUnusedPagesOnly) {
  EXPECT_EQ(code_of(sweep()), "<ok>");  // no directory yet
  const std::string unused(32, 'd');
  // Each name misses a rule narrowly: upper-case hex, too short a name, the pending prefix without
  // its last dash, an unrelated name, and a different suffix.
  const std::set<std::string> left_alone{std::string(32, 'D') + ".zvam", "x.zvam", ".zvam-pending", "notes.txt",
                                         std::string(32, 'e') + ".zvav"};
  for (const std::string& name : left_alone) touch(name);
  // Only the first of these four may survive. The last is the bare pending prefix, which is enough
  // to count as pending.
  for (const std::string& name : {kPage + ".zvam", unused + ".zvam", std::string(".zvam-pending-abc123"),
                                  std::string(".zvam-pending-")}) {
    touch(name);
  }
  ASSERT_EQ(code_of(sweep()), "<ok>");
  std::set<std::string> kept = left_alone;
  kept.insert(kPage + ".zvam");
  EXPECT_EQ(names(), kept);
  // Saved again: the page row is still there, but its catalog is no longer in force.
  resave_account(kAccount, 2, 'c');
  ASSERT_EQ(code_of(sweep()), "<ok>");
  EXPECT_EQ(names(), left_alone);
  // The sweep deletes files, not rows: the outdated page row stays in its table.
  EXPECT_EQ(count("SELECT count(*) FROM account_media_page_v1"), 1);
  EXPECT_EQ(code_of(remove_unreferenced_page_file(db(), vault(), kPage)), "<ok>");  // already gone
}

// The directory carrying a page name is refused while listing, so the pending file beside it
// survives whichever of the two is listed first.
TEST_F(MediaPageSweep, RefusalsDeleteNothing) {
  touch(".zvam-pending-a1");
  fs::create_directories(vault() / (std::string(32, 'f') + ".zvam"));
  EXPECT_EQ(code_of(sweep()), "account-vault-path-invalid");
  EXPECT_TRUE(fs::exists(vault() / ".zvam-pending-a1"));
  fs::remove(vault() / (std::string(32, 'f') + ".zvam"));

  // With the pending file that is still there, 8,191 files make exactly 8,192 entries. The sweep
  // then removes the pending one, and two new files bring the total to 8,193, one too many.
  for (int i = 0; i < 8191; ++i) touch("n" + std::to_string(i));
  ASSERT_EQ(names().size(), 8192u);
  EXPECT_EQ(code_of(sweep()), "<ok>");  // 8,192 entries: swept
  touch(".zvam-pending-a2");
  touch("one-more");
  EXPECT_EQ(code_of(sweep()), "account-media-cleanup-limit");
  EXPECT_TRUE(fs::exists(vault() / ".zvam-pending-a2"));
  EXPECT_EQ(code_of(cleanup_media_pages(db(), "relative/vault")), "account-vault-path-invalid");
  // This callback refuses at its first call, before anything is listed.
  const AdmissionCheck closing = [] { return fail("application-closing"); };
  EXPECT_EQ(code_of(cleanup_media_pages(db(), vault(), closing)), "application-closing");
  EXPECT_TRUE(fs::exists(vault() / ".zvam-pending-a2"));
}

// Unlike the sweep, the direct call reports a page in use as an error.
TEST_F(MediaPageSweep, ASinglePageInUseStays) {
  touch(kPage + ".zvam");
  EXPECT_EQ(code_of(remove_unreferenced_page_file(db(), vault(), kPage)), "account-media-still-referenced");
  EXPECT_TRUE(fs::exists(vault() / (kPage + ".zvam")));
}

}  // namespace
}  // namespace zorvex::accounts
