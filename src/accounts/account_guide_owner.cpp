/*
 * Guards the guide refresh with one process-wide flag, checks a playlist's header line and streams
 * the download to disk through a small buffer. A temporary file goes through create(), then
 * write() calls, then finish(); the last bytes sit in the buffer until finish(), so path() holds
 * the whole download only after that. System errors are reduced to short error codes.
 */
#include "accounts/account_guide_owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "accounts/account_media_store.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnavailable = "account-guide-storage-unavailable";
constexpr std::string_view kFull = "account-guide-storage-full";

// Tries the short cuts first because a head cut at a byte limit often fails only in its last
// character: a text ending in E2 82 fails with 0 or 1 bytes cut and passes with 2.
std::string_view valid_utf8_prefix(std::string_view text) {
  // A cut multi-byte character at the end is at most three bytes long.
  for (std::size_t cut = 0; cut <= 3 && cut <= text.size(); ++cut) {
    const std::string_view prefix = text.substr(0, text.size() - cut);
    if (discovery::is_valid_utf8(prefix)) return prefix;
  }
  // Invalid before the end: the longest valid prefix, found byte by byte.
  std::size_t good = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte only proposes a length; a stray 0x80 gets 2 and is then refused by the
    // validity check.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + length > text.size() || !discovery::is_valid_utf8(text.substr(at, length))) break;
    at += length;
    good = at;
  }
  return text.substr(0, good);
}

// Goes by name alone and cannot tell an abandoned file from one in use, so no other download may
// be running in the directory.
void remove_leftovers(const fs::path& directory) {
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kAccountGuideFilePrefix) && name.ends_with(kAccountGuideFileSuffix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

Result<AccountGuideOwner::Permit> AccountGuideOwner::try_take() {
  bool expected = false;
  // Only the caller that turns false into true gets a permit; its destructor sets the flag back.
  if (!held_.compare_exchange_strong(expected, true)) return fail("account-guide-busy");
  return Permit(held_);
}

AccountGuideOwner& account_guide_owner() {
  static AccountGuideOwner owner;
  return owner;
}

Result<std::string> playlist_header_rest(std::string_view body) {
  std::string_view head = valid_utf8_prefix(body.substr(0, std::min(body.size(), kAccountGuidePlaylistHead)));
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = discovery::trim_white_space(line);
  constexpr std::string_view kMarker = "#EXTM3U";
  if (!line.starts_with(kMarker)) return fail("account-playlist-invalid");
  const std::string_view rest = line.substr(kMarker.size());
  // "#EXTM3U8" is refused here, while "#EXTM3U a=b" returns " a=b" with its leading space.
  if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') return fail("account-playlist-invalid");
  return std::string(rest);
}

Result<AccountGuideTempFile> AccountGuideTempFile::create(const fs::path& directory) {
  std::error_code error;
  // The error code decides, not the return value, which is also false when the directory already
  // exists.
  if (directory.empty() || (fs::create_directories(directory, error), error)) return fail(std::string(kUnavailable));
  remove_leftovers(directory);
  auto name = new_media_identifier();
  if (!name) return fail(std::string(kUnavailable));
  fs::path path = directory / (std::string(kAccountGuideFilePrefix) + *name + std::string(kAccountGuideFileSuffix));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string(kUnavailable));
  return AccountGuideTempFile(std::move(path), fd);
}

// The source is left with no descriptor and marked as removed, so its destructor neither closes
// nor deletes the file.
AccountGuideTempFile::AccountGuideTempFile(AccountGuideTempFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      removed_(std::exchange(other.removed_, true)) {}

AccountGuideTempFile::~AccountGuideTempFile() {
  if (fd_ >= 0) ::close(fd_);
  remove();
}

Result<void> AccountGuideTempFile::drain() {
  std::size_t at = 0;
  while (at < buffer_.size()) {
    // One call may write only part of the buffer, so the loop goes on from `at`.
    const ssize_t wrote = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return fail(std::string(kFull));
    at += static_cast<std::size_t>(wrote);
  }
  buffer_.clear();
  return {};
}

Result<void> AccountGuideTempFile::write(std::string_view chunk) {
  if (fd_ < 0) return fail(std::string(kFull));
  while (!chunk.empty()) {
    const std::size_t room = kAccountGuideWriteBuffer - buffer_.size();
    buffer_.append(chunk.substr(0, room));
    chunk.remove_prefix(std::min(room, chunk.size()));
    if (buffer_.size() == kAccountGuideWriteBuffer) {
      if (auto drained = drain(); !drained) return drained;
    }
  }
  return {};
}

Result<void> AccountGuideTempFile::finish() {
  if (fd_ < 0) return fail(std::string(kFull));
  auto drained = drain();
  // Closes even after a failed drain; the -1 makes later write() and finish() calls fail and keeps
  // the destructor from closing twice.
  const int closed = ::close(std::exchange(fd_, -1));
  if (!drained) return drained;
  if (closed != 0) return fail(std::string(kFull));
  return {};
}

void AccountGuideTempFile::remove() {
  if (removed_ || path_.empty()) return;
  removed_ = true;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace zorvex::accounts
