/*
 * Streams a release file from the network into a directory and gives it its final name only after
 * its length and SHA-256 match the release. `download_update` checks the release's fields, starts
 * a watcher thread that turns `control.stopped` into a stop request for the client, then loops:
 * read a piece, count it, hash it, write it. The `PartialFile` owns the file on disk meanwhile, so
 * a return before `keep` succeeds deletes it. `clear_update_directory` stands apart and removes
 * what earlier attempts left.
 */
#include "platform/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/hex.h"
#include "common/sha256.h"

namespace zorvex::platform {
namespace {

namespace fs = std::filesystem;

// The ".partial" file of one attempt: removed unless it was renamed to its final name.
class PartialFile {
 public:
  PartialFile(fs::path path, fs::path final_path) : path_(std::move(path)), final_(std::move(final_path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    close();
    if (!kept_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  Result<void> open() {
    // O_TRUNC empties a partial file left under the same name, so old bytes can't trail behind the
    // new ones. Mode 0600 leaves the file readable and writable by its owner alone.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail("update-storage-unavailable", "cannot create " + path_.string());
    return {};
  }

  Result<void> write(std::string_view bytes) {
    // The kernel may accept fewer bytes than asked: of 1000 bytes it may take 600, and the next
    // round then offers the remaining 400.
    while (!bytes.empty()) {
      const auto written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      // A result of zero counts as a failure too, since retrying without progress could loop
      // forever.
      if (written <= 0) return fail("update-storage-unavailable", "write failed");
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Flushed to stable storage, closed, then renamed to the final name with the rename flushed
  // too: only a whole, verified file ever carries the asset's name.
  Result<void> keep() {
    // The flush must precede the rename, or a crash could leave the final name on a file whose
    // data never reached the disk. Until `kept_` is set, an error return leaves the deletion to
    // the destructor.
    if (::fsync(fd_) != 0) return fail("update-storage-unavailable", "flush failed");
    close();
    std::error_code error;
    fs::rename(path_, final_, error);
    if (error) return fail("update-storage-unavailable", "rename failed: " + error.message());
    kept_ = true;
    const int directory = ::open(final_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      ::fsync(directory);  // best effort: the file itself is already on disk
      ::close(directory);
    }
    return {};
  }

 private:
  void close() {
    // Runs twice on the good path, from `keep` and from the destructor. Resetting `fd_` to -1
    // keeps the second call from closing a descriptor number that another thread may have been
    // given since.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  fs::path path_;
  fs::path final_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

void clear_update_directory(const fs::path& directory) {
  std::error_code error;
  // A missing or unreadable directory sets `error` and the loop body never runs; an error while
  // advancing ends the walk. Subdirectories are left alone.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

Result<DownloadedUpdate> download_update(const UpdateFeed& feed, const CheckedRelease& release,
                                         const fs::path& directory, const DownloadControl& control) {
  const auto address = discovery::parse_url(release.download_url);
  // The asset name becomes a file name below, so it must stay a single entry of `directory`:
  // "../x" fails on the slash and ".." on the leading dot. The size limit is checked before any
  // request is made.
  if (!address || release.size == 0 || release.size > kReleaseFileLimit || release.asset_name.empty() ||
      release.asset_name.find('/') != std::string::npos || release.asset_name.starts_with('.')) {
    return fail("update-asset-invalid", release.download_url);
  }
  // A cancel or the close also ends a wait for the answer's head, not only the body's pieces.
  std::stop_source stop;
  // Declared after `stop`, which it refers to, so it is joined before `stop` is destroyed. The
  // jthread destructor requests the stop and joins on every return path.
  const std::jthread watcher([&](std::stop_token finished) {
    std::mutex mutex;
    std::condition_variable_any pause;
    std::unique_lock lock(mutex);
    while (!finished.stop_requested()) {
      if (control.stopped && control.stopped()) {
        stop.request_stop();
        return;
      }
      // Woken at once when the transfer ends.
      pause.wait_for(lock, finished, control.poll, [] { return false; });
    }
  });
  const auto failed = [&](const discovery::HttpError& error) -> std::unexpected<Error> {
    // A stop request makes the transfer itself fail, so cancellation is tested first; otherwise
    // the caller would be told of a transport error.
    if (error.canceled || stop.stop_requested()) return fail("update-canceled");
    return update_transport_failure(error);
  };
  const UpdateClient client(feed, true);
  auto response = client.get(release.download_url, {}, stop.get_token());
  if (!response) {
    if (stop.stop_requested()) return fail("update-canceled");
    return std::unexpected(std::move(response.error()));
  }
  if (response->status() < 200 || response->status() > 299) {
    return fail("update-download-refused", "status " + std::to_string(response->status()));
  }
  // An answer without a stated length passes here, and the byte count in the loop decides instead.
  if (const auto length = response->content_length(); length && *length != release.size) {
    return fail("update-download-mismatch", "stated length " + std::to_string(*length));
  }

  PartialFile file(directory / (release.asset_name + ".partial"), directory / release.asset_name);
  if (auto opened = file.open(); !opened) return std::unexpected(std::move(opened.error()));
  Sha256 digest;
  std::uint64_t received = 0;
  std::uint64_t last_reported = 0;
  for (;;) {
    if (control.stopped && control.stopped()) return fail("update-canceled");
    // A silent server is ended by the watcher's stop or by the transfer's own limit.
    auto piece = response->read_chunk();
    if (!piece) return failed(piece.error());
    if (!*piece) break;
    const std::string& bytes = **piece;
    received += bytes.size();
    // Checked before the write, so the file on disk never grows beyond `release.size`, however
    // much the server sends.
    if (received > release.size) return fail("update-download-mismatch", "longer than stated");
    digest.add(bytes);
    if (auto written = file.write(bytes); !written) return std::unexpected(std::move(written.error()));
    // Reports once more than a fiftieth of the size has arrived since the last report. For
    // 5,000,000 bytes the step is 100,000: with pieces of 65,536 bytes the first gives no report,
    // the second does at 131,072.
    if (received == release.size || received - last_reported > release.size / 50) {
      last_reported = received;
      if (control.progress) control.progress({received, release.size});
    }
  }
  if (received != release.size) return fail("update-download-mismatch", "shorter than stated");
  const std::string sha256 = lower_hex(digest.finish());
  // A plain text comparison, so `release.sha256` has to be in lower case to match.
  if (sha256 != release.sha256) return fail("update-digest-mismatch");
  if (auto kept = file.keep(); !kept) return std::unexpected(std::move(kept.error()));
  return DownloadedUpdate{directory / release.asset_name, sha256, release.version};
}

}  // namespace zorvex::platform
