/*
 * Keeps two files with the same download store in step. An open classifies each file by reading it
 * in full, compares the two states by namespace and revision counters, and turns the result into
 * one action: nothing, a rewrite of one file from the other, or a refusal. Neither store file is
 * rewritten until both are classified, so a refusal leaves the evidence in place. Creation and
 * repair share one write path: copy into a temporary file, compare, flush, move over the target,
 * compare again. The caller's check runs between these steps and can stop the work.
 */
#include "archives/archive_download_store/snapshot/store_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "database/backup_gate.h"
#include "database/connections.h"

namespace zorvex::archives::archive_download_store {
namespace {

namespace fs = std::filesystem;
using Kind = StoreFileClass::Kind;

// SQLite names its rollback journal, write-ahead log and shared-memory file by appending these to
// the whole database name, so "downloads.sqlite3" has "downloads.sqlite3-wal" beside it.
constexpr std::array<std::string_view, 3> kSideSuffixes{"-journal", "-wal", "-shm"};
// The text is 15 characters and the header's 16th byte is a zero. The explicit length keeps that
// zero in the view, which would otherwise end before it.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// An unset check counts as passed, so callers may hand in {}.
Result<void> run_store_check(const DownloadCheck& check) { return check ? check() : Result<void>{}; }

// The status is that of the name itself, not of what a link points to, so a dangling link still
// counts as present.
bool path_present(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

bool has_side_file(const fs::path& file) {
  for (const auto suffix : kSideSuffixes) {
    if (path_present(fs::path(file.string() + std::string(suffix)))) return true;
  }
  return false;
}

// Exactly the first 16 bytes, an interrupted read retried; false when the file is shorter or
// cannot be read.
bool begins_with_sqlite_header(const fs::path& file) {
  // O_NOFOLLOW makes the open fail on a symbolic link, which then reads as "no header".
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  std::array<char, 16> header{};
  std::size_t got = 0;
  // A read may deliver less than was asked for: after 10 bytes the next call asks for the
  // remaining 6, behind those already held.
  while (got < header.size()) {
    const ssize_t n = ::read(fd, header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == header.size() && std::string_view(header.data(), header.size()) == kSqliteHeader;
}

// These codes mean that the content itself is bad, which allows the other file to replace it.
// Adding a code here widens what an open may overwrite; any other failure ends the open with both
// files untouched.
bool is_damage(const Error& error) {
  return error.code == "archive-download-metadata-limit" || error.code == "archive-download-integrity-failed" ||
         error.code == "archive-download-metadata-invalid";
}

Result<StoreFileClass> classify_failure(Error error) {
  if (!is_damage(error)) return std::unexpected(std::move(error));
  return StoreFileClass{.kind = Kind::Damaged, .state = std::nullopt, .damage = std::move(error)};
}

// Rewrites `target` from the file at `source`.
Result<DownloadStoreState> rewrite_from(const fs::path& source, const fs::path& target, const DownloadCheck& check) {
  auto connection = open_download_store(source, false);
  if (!connection) return std::unexpected(connection.error());
  return write_download_store_file(*connection, target, check);
}

Result<void> create_new_store(const fs::path& directory, const DownloadCheck& check) {
  // The primary is put in place first and the backup is then copied from it. If the second step
  // fails, the next open finds a loaded primary without a backup and writes the backup again.
  if (auto checked = run_store_check(check); !checked) return checked;
  auto temporary = TemporaryFile::create(directory);
  if (!temporary) return fail("archive-download-storage-failed", temporary.error().context);
  {
    // The inner block ends the connection's life before the file is flushed and moved.
    auto connection = open_download_store(temporary->path(), true);
    if (!connection) return std::unexpected(connection.error());
    if (auto created = create_download_store(*connection); !created) return created;
  }
  const fs::path primary = directory / kDownloadStoreFile;
  if (auto persisted = persist_store_file(*temporary, primary); !persisted) return persisted;
  if (auto written = rewrite_from(primary, directory / kDownloadBackupFile, check); !written) {
    return std::unexpected(written.error());
  }
  return {};
}

// A refusal rules out any repair. Neither a repair nor a refusal means there is nothing to
// rewrite: the pair is equal, or both files are absent.
struct PairAction {
  StoreRepair repair = StoreRepair::None;
  std::optional<Error> refusal;
};

PairAction refuse(std::string context) {
  return PairAction{.repair = StoreRepair::None, .refusal = Error{"archive-download-repair-required", context}};
}

// Both files loaded: the one that is ahead in both counters wins; anything else is refused.
PairAction choose_between(const DownloadStoreState& primary, const DownloadStoreState& backup) {
  // Counters of different stores say nothing about each other, so the namespace is compared before
  // them.
  if (primary.store_namespace != backup.store_namespace) return refuse("namespaces differ");
  if (primary.revision == backup.revision && primary.bookmark_revision == backup.bookmark_revision) {
    if (primary == backup) return {};
    return refuse("same revisions, different content");
  }
  // Equal pairs have already returned, so >= in both counters means ahead in at least one. (3, 1)
  // against (2, 1) rewrites the backup; (3, 1) against (2, 2) passes neither this test nor the
  // next and is refused.
  if (primary.revision >= backup.revision && primary.bookmark_revision >= backup.bookmark_revision) {
    return PairAction{.repair = StoreRepair::BackupFromPrimary, .refusal = std::nullopt};
  }
  if (backup.revision >= primary.revision && backup.bookmark_revision >= primary.bookmark_revision) {
    return PairAction{.repair = StoreRepair::PrimaryFromBackup, .refusal = std::nullopt};
  }
  return refuse("each file ahead in one counter");
}

PairAction decide(const fs::path& directory, const StoreFileClass& primary, const StoreFileClass& backup) {
  if (primary.kind == Kind::Loaded && backup.kind == Kind::Loaded) return choose_between(*primary.state, *backup.state);
  // The backup is absent or damaged here, and one loaded file is enough to rebuild it.
  if (primary.kind == Kind::Loaded)
    return PairAction{.repair = StoreRepair::BackupFromPrimary, .refusal = std::nullopt};
  if (backup.kind == Kind::Loaded) {
    // A journal or WAL may hold changes the backup never received, and SQLite could apply it to
    // whatever file takes the primary's name. The backup is therefore not moved in beside it.
    if (has_side_file(directory / kDownloadStoreFile)) return refuse("journal beside a lost primary");
    return PairAction{.repair = StoreRepair::PrimaryFromBackup, .refusal = std::nullopt};
  }
  // Two absent files are no fault: the caller creates a store or reports that there is none. Past
  // this line at least one file is damaged and none is loaded.
  if (primary.kind == Kind::Absent && backup.kind == Kind::Absent) return {};
  return refuse("no usable store file");
}

}  // namespace

Result<StoreFileClass> check_download_store_header(const fs::path& directory, const fs::path& file) {
  (void)directory;  // the side files are looked for beside `file`, which lies in it
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  if (error || status.type() == fs::file_type::not_found) return StoreFileClass{};
  // Opening a database with a side file can make SQLite run recovery, so links are refused and the
  // header is compared first. A wrong header is an error here, not damage, which keeps the backup
  // from replacing the file. An empty file with a side file ends here too.
  if (has_side_file(file)) {
    if (auto checked = database::ensure_no_storage_links(file); !checked) return std::unexpected(checked.error());
    if (!begins_with_sqlite_header(file))
      return fail("archive-download-repair-required", "side file beside " + file.string());
  } else if (status.type() == fs::file_type::regular && fs::file_size(file, error) == 0 && !error) {
    // SQLite reads an empty file as an empty database of version 0, which no store ever was: a
    // file cut to nothing is damaged, not a store of an unknown version.
    return classify_failure(Error{"archive-download-integrity-failed", "empty file"});
  }
  auto connection = open_download_store(file, false);
  if (!connection) return classify_failure(connection.error());
  // Opening succeeds on some damaged files, so a file counts as loaded only after its state was
  // read too.
  auto state = read_download_store(*connection, true);
  if (!state) return classify_failure(state.error());
  return StoreFileClass{.kind = Kind::Loaded, .state = std::move(*state), .damage = std::nullopt};
}

Result<std::optional<OpenedStore>> open_download_store_with_backup(const fs::path& directory, bool create,
                                                                   const DownloadCheck& check) {
  if (auto checked = database::ensure_no_storage_links(directory); !checked) return std::unexpected(checked.error());
  std::error_code error;
  auto status = fs::symlink_status(directory, error);
  if (error || status.type() == fs::file_type::not_found) {
    if (!create) return std::optional<OpenedStore>{};
    // create_directory returns false without an error when the name already exists, so both
    // results are tested. It makes one level, and a missing parent is an error.
    if (!fs::create_directory(directory, error) || error) {
      return fail("archive-download-storage-failed", "create directory " + directory.string());
    }
    // The status is taken again so that the type test below judges the new directory, not the
    // earlier lookup.
    status = fs::symlink_status(directory, error);
  }
  if (error || status.type() != fs::file_type::directory)
    return fail("archive-download-storage-failed", "not a directory");

  const fs::path primary_path = directory / kDownloadStoreFile;
  const fs::path backup_path = directory / kDownloadBackupFile;
  auto primary = check_download_store_header(directory, primary_path);
  if (!primary) return std::unexpected(primary.error());
  auto backup = check_download_store_header(directory, backup_path);
  if (!backup) return std::unexpected(backup.error());

  const PairAction action = decide(directory, *primary, *backup);
  if (action.refusal) return std::unexpected(*action.refusal);
  OpenedStore opened{.directory = directory, .repair = action.repair, .created = false};
  // An equal pair also comes with no repair, so absence is tested by kind. The equal pair matches
  // none of the branches and nothing is written.
  if (primary->kind == Kind::Absent && backup->kind == Kind::Absent) {
    if (!create) return std::optional<OpenedStore>{};
    if (auto created = create_new_store(directory, check); !created) return std::unexpected(created.error());
    opened.created = true;
  } else if (action.repair == StoreRepair::BackupFromPrimary) {
    if (auto written = rewrite_from(primary_path, backup_path, check); !written)
      return std::unexpected(written.error());
  } else if (action.repair == StoreRepair::PrimaryFromBackup) {
    if (auto written = rewrite_from(backup_path, primary_path, check); !written)
      return std::unexpected(written.error());
  }
  // A refusal here comes after any creation or repair: the caller gets the error, but the files
  // stay rewritten and the next open finds them in step.
  if (auto checked = run_store_check(check); !checked) return std::unexpected(checked.error());
  return std::optional<OpenedStore>(std::move(opened));
}

Result<DownloadStoreState> write_download_store_file(database::Connection& source, const fs::path& target,
                                                     const DownloadCheck& check) {
  if (auto checked = run_store_check(check); !checked) return std::unexpected(checked.error());
  // This state is the yardstick for both comparisons below. A source that changed between this
  // read and the copy shows up as a difference and fails the write.
  auto written = read_download_store(source, true);
  if (!written) return written;
  if (!target.has_parent_path()) return fail("archive-download-storage-failed", "no parent directory");
  // The temporary file lies in the target's own directory because a rename cannot cross file
  // systems.
  auto temporary = TemporaryFile::create(target.parent_path());
  if (!temporary) return fail("archive-download-storage-failed", temporary.error().context);
  {
    auto copy = open_download_store(temporary->path(), true);
    if (!copy) return std::unexpected(copy.error());
    if (auto copied = database::copy_database_online(source, *copy, check); !copied) {
      return std::unexpected(copied.error());
    }
    auto read_back = read_download_store(*copy, true);
    if (!read_back) return std::unexpected(read_back.error());
    if (*read_back != *written) return fail("archive-download-storage-failed", "copy differs from its source");
  }
  // This is the last point at which the check can stop the write with the old target still in
  // place; it is not asked again after the move.
  if (auto checked = run_store_check(check); !checked) return std::unexpected(checked.error());
  if (auto persisted = persist_store_file(*temporary, target); !persisted) return std::unexpected(persisted.error());
  auto replaced = open_download_store(target, false);
  if (!replaced) return std::unexpected(replaced.error());
  auto read_back = read_download_store(*replaced, true);
  if (!read_back) return std::unexpected(read_back.error());
  if (*read_back != *written) return fail("archive-download-storage-failed", "target differs from its source");
  return written;
}

Result<void> persist_store_file(TemporaryFile& temporary, const fs::path& target) {
  if (auto checked = database::ensure_no_storage_links(target); !checked) return checked;
  if (!target.has_parent_path()) return fail("archive-download-storage-failed", "no parent directory");
  // The flush comes before the move. In the other order a crash could leave the target's name on
  // content that never reached the disk.
  if (auto synced = temporary.sync(); !synced) return fail("archive-download-storage-failed", synced.error().context);
  if (auto moved = temporary.move_over(target); !moved) {
    return fail("archive-download-storage-failed", moved.error().context);
  }
  return {};
}

}  // namespace zorvex::archives::archive_download_store
