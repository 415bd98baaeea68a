/*
 * Replaces the program file with a new one through a checked copy and two renames.
 * `install_update` clears leftovers, has `copy_flushed` write the ".new" file beside the program,
 * hashes that copy, then renames the program to ".old" and the copy to the program's name. Until
 * the first rename the program file is untouched; after it, a failure of the second is answered by
 * renaming ".old" back. `program_to_replace` tells from the running path whether such a swap has
 * already happened.
 */
#include "platform/update_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "platform/app_checksum.h"

namespace zorvex::platform {
namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// The result stays in the program's own folder, as "/opt/z/zorvex" with ".new" gives
// "/opt/z/zorvex.new", because a rename can't cross file systems.
fs::path sibling(const fs::path& program, std::string_view suffix) {
  return program.parent_path() / (program.filename().string() + std::string(suffix));
}

void flush_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the renames are done either way
  ::close(fd);
}

// The copy beside the program: created with the program's own permission bits (so it can run),
// written whole and flushed to stable storage before it is closed.
Result<void> copy_flushed(const fs::path& source, const fs::path& target, mode_t mode) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("update-file-missing", "cannot open " + source.string());
  // O_EXCL refuses a name that already exists, even a symbolic link, so `install_update` has to
  // remove an old ".new" file before calling this.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return fail("update-folder-read-only", "cannot create " + target.string());
  }
  std::vector<char> block(262144);
  Result<void> outcome;
  for (;;) {
    const auto got = ::read(in, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      outcome = fail("update-file-missing", "read failed");
      break;
    }
    if (got == 0) break;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    while (!rest.empty() && outcome) {
      const auto put = ::write(out, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) outcome = fail("update-folder-read-only", "write failed");
      else rest.remove_prefix(static_cast<std::size_t>(put));
    }
    if (!outcome) break;
  }
  // The umask may have narrowed the mode given to open.
  if (outcome && (::fchmod(out, mode) != 0 || ::fsync(out) != 0)) outcome = fail("update-folder-read-only", "flush failed");
  ::close(in);
  // Close can still report a delayed write error. The test of `outcome` keeps an earlier error
  // from being overwritten.
  if (::close(out) != 0 && outcome) outcome = fail("update-folder-read-only", "close failed");
  if (!outcome) remove_quietly(target);
  return outcome;
}

}  // namespace

bool rename_file(const fs::path& from, const fs::path& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

Result<fs::path> program_to_replace(const fs::path& running) {
  if (running.empty()) return fail("update-install-failed", "the program's path is unknown");
  // This is the name `install_update` builds through `sibling`, so the suffix must stay the same
  // in both places.
  if (running.filename() == std::string(kInstalledProgramName) + ".old") {
    return fail("update-restart-pending", "this process's file was already replaced");
  }
  return running;
}

Result<void> install_update(const fs::path& source, const fs::path& program, std::string_view expected_sha256,
                            const RenameFile& rename) {
  if (program.filename() != kInstalledProgramName) return fail("update-development-build", program.string());
  const fs::path fresh = sibling(program, ".new");
  const fs::path old = sibling(program, ".old");
  std::error_code error;
  // symlink_status looks at the entry itself, so a dangling link named ".old" is also found and
  // removed.
  if (fs::exists(fs::symlink_status(old, error))) {
    if (!fs::remove(old, error)) return fail("update-restart-pending", "cannot remove " + old.string());
  }
  remove_quietly(fresh);
  struct stat program_status {};
  // The mask drops the file type and keeps the permission bits: 0100755 becomes 0755. If the
  // program can't be examined, 0755 is used.
  const mode_t mode = ::stat(program.c_str(), &program_status) == 0 ? (program_status.st_mode & 07777) : 0755;
  if (auto copied = copy_flushed(source, fresh, mode); !copied) return copied;
  // The copy is hashed rather than `source`, so a source changed since its download or a damaged
  // copy is caught before the swap.
  auto digest = hash_update_file(fresh);
  if (!digest) return std::unexpected(std::move(digest.error()));  // the next install removes the copy
  if (*digest != expected_sha256) {
    remove_quietly(fresh);
    return fail("update-digest-mismatch", "the copy beside the program");
  }
  // From this rename until the next one succeeds, no file carries the program's name, so all slow
  // or fallible preparation comes before it.
  if (!rename(program, old)) {
    remove_quietly(fresh);
    return fail("update-in-use", "cannot move the program aside");
  }
  if (rename(fresh, program)) {
    flush_directory(program.parent_path());
    return {};
  }
  // Puts the old program back under its name. If this fails as well, it remains intact as ".old",
  // which is why the error names that path.
  const bool rolled_back = rename(old, program);
  remove_quietly(fresh);
  flush_directory(program.parent_path());
  if (!rolled_back) return fail("update-install-incomplete", "rename " + old.string() + " back by hand");
  return fail("update-install-failed", "the new program could not be put in place");
}

}  // namespace zorvex::platform
