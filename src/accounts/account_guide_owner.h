// The account guide owner: what a guide refresh holds and the file steps of its download. One
// refresh runs at a time in the whole process (a single permit, taken without waiting); the
// guide is streamed into a temporary file "account-guide-<32 hex>.part" in the application's
// local data directory, read from it (account_xmltv_reader.h) and stored (account_guide.h). The
// refresh work itself runs in the account commands; the reads of the stored guide take no permit.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvex::accounts {

inline constexpr std::uint64_t kAccountGuidePlaylistLimit = 20'971'520;
inline constexpr std::int64_t kAccountGuidePlaylistSeconds = 20;
inline constexpr std::size_t kAccountGuidePlaylistHead = 16'388;
inline constexpr std::uint64_t kAccountGuideDownloadLimit = 268'435'456;
inline constexpr std::int64_t kAccountGuideDownloadSeconds = 240;
inline constexpr std::size_t kAccountGuideWriteBuffer = 8'192;
inline constexpr std::string_view kAccountGuideFilePrefix = "account-guide-";
inline constexpr std::string_view kAccountGuideFileSuffix = ".part";

class AccountGuideOwner {
 public:
  class Permit {
   public:
    explicit Permit(std::atomic<bool>& held) : held_(&held) {}
    Permit(Permit&& other) noexcept : held_(std::exchange(other.held_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (held_ != nullptr) held_->store(false);
    }

   private:
    std::atomic<bool>* held_;
  };
  // The permit, or "account-guide-busy" while another refresh holds it.
  Result<Permit> try_take();

 private:
  std::atomic<bool> held_{false};
};

AccountGuideOwner& account_guide_owner();

// The rest of a playlist's "#EXTM3U" header line (after the marker) from the playlist's first
// 16,388 bytes: their longest valid UTF-8 prefix, a leading U+FEFF dropped, the first line
// trimmed; it must begin with "#EXTM3U" followed by nothing, a tab or a space.
// Errors: "account-playlist-invalid".
Result<std::string> playlist_header_rest(std::string_view body);

// The download's temporary file, removed when this goes (a failed removal is ignored).
class AccountGuideTempFile {
 public:
  // Creates `directory` with its parents, removes the files an earlier run left behind, and
  // creates a new file of 16 random bytes' name. Errors: "account-guide-storage-unavailable".
  static Result<AccountGuideTempFile> create(const std::filesystem::path& directory);
  AccountGuideTempFile(AccountGuideTempFile&& other) noexcept;
  AccountGuideTempFile& operator=(AccountGuideTempFile&&) = delete;
  ~AccountGuideTempFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends through the 8,192-byte buffer. Errors: "account-guide-storage-full".
  Result<void> write(std::string_view chunk);
  // Flushes the buffer and closes the file. Errors: "account-guide-storage-full".
  Result<void> finish();
  // Removes the file now (the parse has read it).
  void remove();

 private:
  AccountGuideTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<void> drain();

  std::filesystem::path path_;
  int fd_ = -1;
  std::string buffer_;
  bool removed_ = false;
};

}  // namespace zorvex::accounts
