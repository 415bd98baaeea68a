/*
 * Runs the full check and the range reads against real files in a scratch store. The fixture
 * records one finished download and keeps its revision and reference; a test then alters the file,
 * the store arguments or the caller's check and compares the resulting error code. Each test must
 * call record before check.
 */
#include "archives/archive_playback_proxy/local_download_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "archives/archive_download_store/download_store_test_support.h"

namespace zorvex::archives {
namespace {

namespace store = archive_download_store;
namespace st = archive_download_store::testing;
namespace fs = std::filesystem;

// Bytes follow a pattern that repeats after 256 positions, so a range read from a wrong offset
// normally shows up. `size` must be at least 8, or the replacement would lengthen the string.
std::string mp4_like(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
  bytes.replace(4, 4, "ftyp");
  return bytes;
}

// Sets access and modification time together. The content stays as it is, which isolates the time
// comparison.
void set_mtime(const fs::path& path, long seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// A store holding one finished download of `bytes` (its entry made from the real content).
class LocalDownloadFileTest : public ::testing::Test {
 protected:
  // Each recording starts from a fresh data directory.
  void record(const std::string& bytes) {
    scratch_.reset();
    scratch_.emplace();
    directory_ = st::make_store(*scratch_);
    const auto source = st::source_for(1, std::to_string(bytes.size()));
    auto finished = st::finished_for(1, source);
    // The digest comes from the given bytes, so a later overwrite of the file no longer matches
    // the entry.
    finished.local_sha256 = st::digest_of(bytes);
    path_ = directory_ / finished.managed_name;
    st::write_bytes(path_, bytes);
    auto completed = store::complete_download_entry(directory_, source, finished, {});
    ASSERT_TRUE(completed) << completed.error().code;
    revision_ = completed->revision;
    ref_ = finished.download_ref;
  }
  // Uses whatever `revision_` and `ref_` hold now, which lets tests spoil one of them before
  // calling.
  Result<std::shared_ptr<const VerifiedDownloadFile>> check(store::DownloadCheck c = {}) {
    return check_local_download_file(directory_, ref_, revision_, c);
  }
  std::string check_code(store::DownloadCheck c = {}) {
    auto checked = check(std::move(c));
    return checked ? "ok" : checked.error().code;
  }

  std::optional<database::testing::ScratchDirectory> scratch_;
  fs::path directory_;
  fs::path path_;
  std::string revision_;
  std::string ref_;
};

TEST_F(LocalDownloadFileTest, AProvenFileIsReadInBoundedRanges) {
  const auto bytes = mp4_like(200000);
  record(bytes);
  auto file = check();
  ASSERT_TRUE(file) << file.error().code;
  EXPECT_EQ((*file)->entry->download_ref, ref_);
  ASSERT_TRUE((*file)->summary);
  EXPECT_TRUE((*file)->summary->available);
  EXPECT_EQ(read_local_download_range(**file, 0, 65536).value(), bytes.substr(0, 65536));
  EXPECT_EQ(read_local_download_range(**file, 199990, 10).value(), bytes.substr(199990));
  // An empty range exactly at the end is allowed, since 200000 + 0 does not exceed the size.
  EXPECT_EQ(read_local_download_range(**file, 200000, 0).value(), "");
  EXPECT_EQ(read_local_download_range(**file, 0, 65537).error().code, "archive-download-file-changed");
  // 199991 + 10 is 200001, one byte past the end; the line above with 65537 is one over the read
  // limit.
  EXPECT_EQ(read_local_download_range(**file, 199991, 10).error().code, "archive-download-file-changed");
  EXPECT_EQ(read_local_download_range(**file, UINT64_MAX, 2).error().code, "archive-download-file-changed");
  // The handle does not stop a change of the file's times: the next read notices it.
  set_mtime(path_, 1'000'000'000);
  // The size and bytes are the same as before, so only the last-write time can cause this refusal.
  EXPECT_EQ(read_local_download_range(**file, 0, 10).error().code, "archive-download-file-changed");
}

TEST_F(LocalDownloadFileTest, AlteredFilesAreRefused) {
  const auto bytes = mp4_like(5000);
  const struct {
    std::string_view what;
    std::string content;
    std::string_view code;
  } cases[] = {
      {"last byte altered", bytes.substr(0, 4999) + "\x7f", "archive-download-file-corrupt"},
      {"appended to", bytes + "x", "archive-download-file-changed"},
      {"truncated", bytes.substr(0, 4000), "archive-download-file-changed"},
  };
  // The altered last byte keeps the size at 5000 and changes 0xdc to 0x7f, so it takes the digest
  // to find it. The other two cases differ in size from the entry.
  for (const auto& c : cases) {
    record(bytes);
    st::write_bytes(path_, c.content);
    EXPECT_EQ(check_code(), c.code) << c.what;
  }
  std::string no_box = bytes;
  no_box.replace(4, 4, "moov");
  record(no_box);  // the digest matches, the file-type box is missing
  EXPECT_EQ(check_code(), "archive-download-file-corrupt");
  record(bytes);
  fs::remove(path_);
  EXPECT_EQ(check_code(), "archive-download-file-missing");
}

TEST_F(LocalDownloadFileTest, TheStoreMustStillHoldTheEntry) {
  record(mp4_like(5000));
  const auto good_revision = revision_;
  // "0" is well formed but not the store's revision, while "01" below already fails as a revision
  // text.
  revision_ = "0";
  EXPECT_EQ(check_code(), "archive-download-revision-stale");
  revision_ = "01";
  EXPECT_EQ(check_code(), "archive-download-revision-invalid");
  revision_ = good_revision;
  ref_ = std::string(64, 'e');
  EXPECT_EQ(check_code(), "archive-download-unavailable");
}

TEST_F(LocalDownloadFileTest, TheCallersCheckRunsThroughoutAndAChangeDuringTheReadIsSeen) {
  record(mp4_like(200000));
  // The check fails on its first run, before the store is read, and its own code comes back
  // unchanged.
  EXPECT_EQ(check_code([] { return Result<void>(fail("archive-playback-replaced")); }), "archive-playback-replaced");
  // Stop at the third run: the first before the store read, then one before each 64 KiB piece.
  int runs = 0;
  EXPECT_EQ(check_code([&runs]() -> Result<void> {
              // Run 1 precedes the store read, run 2 the first piece and run 3 the second, so
              // hashing stops after 65536 of 200000 bytes.
              return ++runs == 3 ? Result<void>(fail("archive-download-verification-timeout")) : Result<void>{};
            }),
            "archive-download-verification-timeout");
  EXPECT_EQ(runs, 3);
  // The last-write time moves while the file is read.
  int pieces = 0;
  EXPECT_EQ(check_code([&]() -> Result<void> {
              // The time moves after the first piece has been read. The content still matches its
              // digest, so the state comparison after the read has to notice it.
              if (++pieces == 3) set_mtime(path_, 1'000'000'000);
              return {};
            }),
            "archive-download-file-changed");
}

}  // namespace
}  // namespace zorvex::archives
