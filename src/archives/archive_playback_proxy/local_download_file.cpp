/*
 * Opens downloaded files, proves their content against the store's entry and reads byte ranges
 * from the proven descriptor. The full check compares the file's state at four points: by path, on
 * the open descriptor, and again on both after hashing. The state kept in the handle is what each
 * later range read is compared with, so a change after the proof ends the reads. Range reads name
 * their own position and leave the descriptor's shared offset alone.
 */
#include "archives/archive_playback_proxy/local_download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "common/hex.h"
#include "common/sha256.h"

namespace zorvex::archives {

// Takes ownership of the descriptor. Copying is deleted, so one destructor closes it, after the
// last shared pointer is gone.
VerifiedDownloadFile::VerifiedDownloadFile(int descriptor, LocalFileState verified) : fd(descriptor), state(verified) {}
VerifiedDownloadFile::~VerifiedDownloadFile() { ::close(fd); }

Result<LocalFileState> read_local_file_state(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail("archive-download-storage-failed", "fstat");
  LocalFileState state;
  state.regular = S_ISREG(info.st_mode);
  state.size = static_cast<std::uint64_t>(info.st_size);
  // Folds seconds and nanoseconds into one number so that states compare with a single test: 5 s
  // and 7 ns become 5'000'000'007. read_path_state must use the same formula, or same_as would
  // never match the two.
  state.last_write_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  return state;
}

Result<std::shared_ptr<const VerifiedDownloadFile>> open_local_download_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("archive-download-file-unavailable", path.string());
  auto state = read_local_file_state(fd);
  // No handle owns the descriptor yet, so this branch has to close it itself.
  if (!state || !state->regular) {
    ::close(fd);
    return state ? fail("archive-download-file-changed", path.string()) : std::unexpected(state.error());
  }
  return std::make_shared<const VerifiedDownloadFile>(fd, *state);
}

namespace {

namespace store = archive_download_store;
// Also sets how often the caller's check runs while a file is hashed.
constexpr std::size_t kFullCheckPiece = 65536;

// The state of `path` itself, links not followed.
Result<LocalFileState> read_path_state(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail("archive-download-file-changed", path.string());
  return LocalFileState{static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                        static_cast<std::uint64_t>(info.st_size), S_ISREG(info.st_mode)};
}

// The file checks of the store, then the path's own state.
Result<LocalFileState> unchanged_file_state(const std::filesystem::path& path, std::uint64_t size) {
  // The store's check goes first so that its own error codes reach the caller; the lstat then
  // supplies the last-write time to compare.
  if (auto unchanged = store::check_download_file_unchanged(path, size); !unchanged) {
    return std::unexpected(unchanged.error());
  }
  return read_path_state(path);
}

struct ContentFacts {
  std::uint64_t total = 0;
  std::string head;  // the first 8 bytes
  std::string sha256;
};

// Hashes from the descriptor's current offset to the end of the file. A file that ends early is
// not an error here: the caller compares `total` with the expected size.
Result<ContentFacts> read_whole_file(int fd, std::uint64_t size, const store::DownloadCheck& check) {
  ContentFacts facts;
  Sha256 digest;
  std::string piece(kFullCheckPiece, '\0');
  for (;;) {
    // Runs before each read, including a retry after EINTR and the last read that returns 0. An
    // empty check is skipped.
    if (check) {
      if (auto passed = check(); !passed) return std::unexpected(passed.error());
    }
    const auto n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("archive-download-file-read-failed");
    if (n == 0) break;
    const auto count = static_cast<std::uint64_t>(n);
    if (count > std::numeric_limits<std::uint64_t>::max() - facts.total) return fail("archive-download-storage-failed");
    facts.total += count;
    // Stops at the first piece beyond the expected size, so a file that keeps growing cannot keep
    // the loop running.
    if (facts.total > size) return fail("archive-download-file-changed", "file grew");
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
    // A read may return fewer than 8 bytes: after a first read of 5, the next one adds the missing
    // 3.
    if (facts.head.size() < 8) facts.head += bytes.substr(0, 8 - facts.head.size());
    digest.add(bytes);
  }
  facts.sha256 = lower_hex(digest.finish());
  return facts;
}

// The result points into `state.entries`, so it is valid only while that state lives unchanged.
Result<const store::Saved*> find_live_entry(const store::DownloadStoreState& state, std::string_view download_ref) {
  for (const auto& entry : state.entries) {
    if (entry.download_ref == download_ref && !entry.tombstoned) return &entry;
  }
  return fail("archive-download-unavailable");
}

}  // namespace

Result<void> read_download_entry(const std::filesystem::path& directory, const store::Saved& expected) {
  auto state = store::with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  const auto stored = std::ranges::find(state->entries, expected.download_ref, &store::Saved::download_ref);
  if (stored == state->entries.end()) return fail("archive-download-unavailable");
  // Comparing the whole entry catches a change in any compared field. A tombstoned entry counts as
  // changed here, while find_live_entry passes over it and reports it unavailable.
  if (*stored != expected || stored->tombstoned) return fail("archive-download-file-changed", "entry");
  return {};
}

Result<std::shared_ptr<const VerifiedDownloadFile>> check_local_download_file(const std::filesystem::path& directory,
                                                                              std::string_view download_ref,
                                                                              std::string_view expected_revision,
                                                                              const store::DownloadCheck& check) {
  auto run_check = [&check]() -> Result<void> { return check ? check() : Result<void>{}; };
  if (auto passed = run_check(); !passed) return std::unexpected(passed.error());
  auto state = store::with_download_store(directory);
  if (!state) return std::unexpected(state.error());
  auto revision = store::check_download_revision(expected_revision);
  if (!revision) return fail("archive-download-revision-invalid");
  if (*revision != state->revision) return fail("archive-download-revision-stale");
  auto found = find_live_entry(*state, download_ref);
  if (!found) return std::unexpected(found.error());
  // A copy, because this entry is compared with the store again at the end and then moves into the
  // handle's lifetime.
  const store::Saved entry = **found;
  const auto size = store::parse_download_size(entry.size_bytes);
  if (!size || *size == 0 || *size > kLocalDownloadSizeLimit) return fail("archive-download-storage-failed", "size");
  const auto path = directory / entry.managed_name;
  auto before = unchanged_file_state(path, *size);
  if (!before) return std::unexpected(before.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("archive-download-file-unavailable", path.string());
  // The handle takes the descriptor at once with an empty state, so every early return below
  // closes it.
  auto file = std::make_shared<VerifiedDownloadFile>(fd, LocalFileState{});
  auto opened = read_local_file_state(fd);
  if (!opened) return std::unexpected(opened.error());
  // Ties the descriptor to the path examined before the open; a file swapped in between with
  // another size or time is refused.
  if (!before->same_as(*opened)) return fail("archive-download-file-changed", "opened");
  file->state = *opened;
  auto content = read_whole_file(fd, *size, check);
  if (!content) return std::unexpected(content.error());
  // The length test must come before substr(4, 4), which throws when the string is shorter than 4
  // bytes.
  if (content->total != *size || content->sha256 != entry.local_sha256 || content->head.size() < 8 ||
      content->head.substr(4, 4) != "ftyp") {
    return fail("archive-download-file-corrupt");
  }
  auto after = read_local_file_state(fd);
  if (!after) return std::unexpected(after.error());
  auto path_after = unchanged_file_state(path, *size);
  // The descriptor shows changes to the opened file, the path shows that another file took its
  // place. A failed path check is reported as a change too.
  if (!file->state.same_as(*after) || !path_after || !file->state.same_as(*path_after)) {
    return fail("archive-download-file-changed", "after reading");
  }
  // Hashing left the offset at the end of the file; this puts it back to the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("archive-download-storage-failed", "seek");
  if (auto passed = run_check(); !passed) return std::unexpected(passed.error());
  // Hashing a large file takes time in which the entry may be altered or removed, so the store is
  // asked again.
  if (auto reread = read_download_entry(directory, entry); !reread) return std::unexpected(reread.error());
  file->entry = entry;
  file->summary = store::download_entry_row(directory, entry);
  return std::shared_ptr<const VerifiedDownloadFile>(std::move(file));
}

Result<std::string> read_local_download_range(const VerifiedDownloadFile& file, std::uint64_t offset,
                                              std::uint64_t length) {
  // The wrap test comes before the sum: offset UINT64_MAX with length 2 is refused here instead of
  // wrapping round to 1.
  if (length > kLocalRangeReadLimit || offset > std::numeric_limits<std::uint64_t>::max() - length ||
      offset + length > file.state.size) {
    return fail("archive-download-file-changed", "range outside the file");
  }
  auto now = read_local_file_state(file.fd);
  if (!now) return std::unexpected(now.error());
  if (!file.state.same_as(*now)) return fail("archive-download-file-changed", "file state");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short read continues where it stopped: with 4 of 10 bytes read at offset 100, the next
    // call asks for 6 at 104.
    const auto n = ::pread(file.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("archive-download-file-read-failed");
    if (n == 0) return fail("archive-download-file-changed", "file ended early");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace zorvex::archives
