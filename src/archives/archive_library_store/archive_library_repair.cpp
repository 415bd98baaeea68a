/*
 * Inspects the two copies of the library database, picks a source by comparing their counters, and
 * rebuilds the other copy through a temporary file that is checked before and after it is put in
 * place. Validation wraps this repair: it fingerprints both copies and the authority record,
 * answers from the cache held by the lock when the fingerprint matches, and otherwise runs the
 * repair. The new state is cached only if a second fingerprint equals the one taken before the
 * repair. An unstable fingerprint is not an error; it just rules the cache out.
 */
#include "archives/archive_library_store/archive_library_repair.h"

#include <array>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <system_error>

#include "archives/archive_library_store/archive_authority.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/backup_gate.h"
#include "database/connections.h"
#include "database/storage_timings.h"

namespace zorvex::archives {
namespace {

namespace fs = std::filesystem;
using database::ArchiveOperation;
using database::ArchivePhase;
using database::Connection;

// The explicit length keeps the terminating zero byte, which is part of the 16-byte header: 15
// characters and one NUL. Built from the literal alone, the view would stop at 15 and never equal
// a 16-byte read.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// A file shorter than 16 bytes fails the read and so counts as having no header.
bool header_is_sqlite(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<char, 16> header{};
  if (!in.read(header.data(), header.size())) return false;
  return std::string_view(header.data(), header.size()) == kSqliteHeader;
}

// These two codes condemn the copy itself, so it may be overwritten from the other. Any other
// error, such as a storage failure, says nothing certain about the content and stops the repair
// before a copy is replaced.
bool unusable(const Error& error) {
  return error.code == "archive-library-limit" || error.code == "archive-library-integrity-failed";
}

// One copy as the repair sees it.
struct CopyState {
  // Three outcomes: an error, an empty optional for a missing file, or a state. state()
  // dereferences both layers unchecked, so call it only after usable() has answered true.
  Result<std::optional<ArchiveNamespaceState>> inspected;
  bool usable() const { return inspected && inspected->has_value(); }
  bool absent() const { return inspected && !inspected->has_value(); }
  const ArchiveNamespaceState& state() const { return **inspected; }
};

CopyState inspect_timed(const fs::path& path, ArchivePhase phase, const LibraryCheck& check) {
  database::ScopedArchiveTiming timing(ArchiveOperation::Other, phase);
  return CopyState{inspect_archive_copy(path, check)};
}

// The counters must not fall in any field; equal values pass. Epoch 2, catalog 5, bookmarks 3 is
// not lower than 2, 4, 3, but 2, 5, 2 is, because the bookmark revision went back.
bool not_lower(const ArchiveNamespaceState& newer, const ArchiveNamespaceState& older) {
  return newer.epoch >= older.epoch && newer.catalog_revision >= older.catalog_revision &&
         newer.bookmark_revision >= older.bookmark_revision;
}

// Says which copy was rebuilt from which, and why, on standard error: a repair is rare and
// worth a line in the user's log.
Result<ArchiveNamespaceState> restore_from(const fs::path& source, const fs::path& target, std::string_view reason,
                                           const LibraryCheck& check) {
  // A journal left here belongs to the file about to be replaced. SQLite could roll it back into
  // the new file at the next open and damage a good copy.
  if (has_journal_files(target)) return repair_required("journal files beside " + target.string());
  auto connection = open_archive_library_connection(source, false, false);
  if (!connection) return std::unexpected(connection.error());
  auto restored = restore_archive_copy(*connection, target, check);
  // The line is printed only once the placed copy has passed its checks. The reason is a
  // string_view without a guaranteed terminator, hence the explicit length in the format.
  if (restored) {
    std::fprintf(stderr, "[Zorv archive-library] rebuilt=%s from=%s reason=%.*s\n",
                 target.filename().c_str(), source.filename().c_str(), static_cast<int>(reason.size()),
                 reason.data());
  }
  return restored;
}

// Why a copy is rebuilt: it is missing, unusable, or behind the other.
std::string_view reason_of(const CopyState& copy) { return copy.absent() ? "missing" : "damaged"; }

}  // namespace

Result<std::optional<ArchiveNamespaceState>> inspect_archive_copy(const fs::path& path, const LibraryCheck& check) {
  if (auto refused = database::ensure_no_storage_links(path); !refused) return std::unexpected(refused.error());
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A missing file may be reported through the error code as well, and that is a normal answer
  // here, not a storage failure.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail("archive-library-storage-failed", error.message());
  }
  if (!fs::exists(status)) return std::optional<ArchiveNamespaceState>{};
  if (fs::is_directory(status) || fs::is_symlink(status)) return repair_required("copy is not a file");
  // SQLite would open an empty file as an empty database of another version; it is a lost copy.
  if (fs::file_size(path, error) == 0 && !error) return integrity_failed("empty copy");
  // This gives repair-required rather than an integrity error, so repair_archive_library stops
  // instead of treating the copy as replaceable while its journal is still there.
  if (has_journal_files(path) && !header_is_sqlite(path)) return repair_required("header beside a journal");
  // As a writer, so that SQLite rolls a leftover journal back.
  auto connection = open_archive_library_connection(path, false, false);
  if (!connection) return std::unexpected(connection.error());
  auto state = commit_archive_library(*connection, check);
  if (!state) return std::unexpected(state.error());
  return std::optional<ArchiveNamespaceState>(std::move(*state));
}

// Example: primary at sequence 7 and backup at 6 rebuilds the backup, provided no other counter of
// the primary is lower. If the backup's catalog revision is 4 and the primary's 3, neither copy is
// chosen and both stay as they are.
Result<ArchiveNamespaceState> repair_archive_library(const fs::path& library_directory, const Binding& binding,
                                                     const LibraryCheck& check) {
  database::ScopedArchiveTiming timing(ArchiveOperation::Other, ArchivePhase::PairVerification);
  const fs::path primary_path = library_directory / kArchiveDatabaseName;
  const fs::path backup_path = library_directory / kArchiveBackupName;
  // Inspection opens a copy as a writer and may roll back its journal, so both copies must be
  // inspected before their states are compared.
  const CopyState primary = inspect_timed(primary_path, ArchivePhase::PrimaryVerification, check);
  const CopyState backup = inspect_timed(backup_path, ArchivePhase::BackupVerification, check);
  // Both copies are looked at before any choice, so an unclear error on one stops the repair even
  // when the other is sound.
  for (const CopyState* copy : {&primary, &backup}) {
    if (!copy->inspected && !unusable(copy->inspected.error())) return std::unexpected(copy->inspected.error());
  }
  // This has to precede every restore: otherwise a copy bound to another library could serve as
  // the source or be overwritten as the older one.
  for (const CopyState* copy : {&primary, &backup}) {
    if (copy->usable() && copy->state().binding != binding) return repair_required("a copy of another library");
  }
  if (!primary.usable()) {
    if (!backup.usable()) return repair_required("no sound copy");
    return restore_from(backup_path, primary_path, reason_of(primary), check);
  }
  if (!backup.usable()) return restore_from(primary_path, backup_path, reason_of(backup), check);
  const auto& a = primary.state();
  const auto& b = backup.state();
  if (a.sequence > b.sequence) {
    if (!not_lower(a, b)) return repair_required("the newer primary is behind in a revision");
    return restore_from(primary_path, backup_path, "behind", check);
  }
  if (b.sequence > a.sequence) {
    if (!not_lower(b, a)) return repair_required("the newer backup is behind in a revision");
    return restore_from(backup_path, primary_path, "behind", check);
  }
  // The whole states are compared. With equal sequences and different content there is no newer
  // side, so choosing one could discard data.
  if (a != b) return repair_required("copies disagree at the same sequence");
  return a;
}

// The source's state is the yardstick: the temporary copy must match it before the target is
// touched, and the placed file must match it again afterwards.
Result<ArchiveNamespaceState> restore_archive_copy(Connection& source, const fs::path& target,
                                                   const LibraryCheck& check) {
  auto reference = commit_archive_library(source, check);
  if (!reference) return reference;
  if (!target.has_parent_path()) return fail("archive-library-storage-failed", "no parent directory");
  auto file = create_archive_temp_file(target.parent_path());
  // The inner scope closes the connection to the temporary file before that file is moved into
  // place.
  if (!file) return std::unexpected(file.error());
  {
    auto copy = open_archive_library_connection(file->path(), true, false);
    if (!copy) return std::unexpected(copy.error());
    if (auto copied = database::copy_database_online(source, *copy, check); !copied) {
      return std::unexpected(copied.error());
    }
    auto state = commit_archive_library(*copy, check);
    if (!state) return state;
    if (*state != *reference) return fail("archive-library-integrity-failed", "copy differs from its source");
  }
  // Last chance for the caller's check to stop the work while the target is still untouched.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto persisted = persist_archive_file(std::move(*file), target); !persisted) {
    return std::unexpected(persisted.error());
  }
  // From here on an error no longer means that the target is unchanged, since the new file has
  // already been put in place.
  auto placed = open_archive_library_connection(target, false, false);
  if (!placed) return std::unexpected(placed.error());
  auto state = commit_archive_library(*placed, check);
  if (!state) return state;
  if (*state != *reference) return fail("archive-library-integrity-failed", "placed copy differs from its source");
  return reference;
}

Result<std::optional<std::string>> digest_library_file(const fs::path& path, std::uintmax_t limit,
                                                       const LibraryCheck& check) {
  using Absent = std::optional<std::string>;
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto refused = database::ensure_no_storage_links(path); !refused) return std::unexpected(refused.error());
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A failed status query also counts as absent here, unlike in inspect_archive_copy, where it is
  // a storage failure.
  if (error || !fs::is_regular_file(status)) return Absent{};
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return Absent{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("archive-library-storage-failed", "open " + path.string());
  Sha256 hash;
  std::array<char, 65536> piece{};
  std::uintmax_t read = 0;
  while (true) {
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    in.read(piece.data(), piece.size());
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return fail("archive-library-storage-failed", "read " + path.string());
    read += got;
    // The size was checked before reading, but the file may have grown since, so the limit is
    // enforced on the bytes actually read too.
    if (read > limit) return Absent{};
    hash.add(piece.data(), got);
    // A short piece marks the end. A file of 200000 bytes gives three full pieces and one of 3392;
    // one of exactly 65536 needs a second read that returns nothing.
    if (got < piece.size()) break;
  }
  if (auto refused = database::ensure_no_storage_links(path); !refused) return std::unexpected(refused.error());
  const auto now = fs::file_size(path, error);
  if (error) return fail("archive-library-storage-failed", error.message());
  // Growth during the read shows in the first comparison, a size change after the last piece in
  // the second. If 4 bytes are appended to a 200000-byte file before the first read, 200004
  // differs from 200000 and there is no digest. A rewrite of the same length passes here, which is
  // why stable_library_file_digest reads twice.
  if (read != size || now != size) return Absent{};
  return Absent(lower_hex(hash.finish()));
}

namespace {

// Both runs alike, or none.
Result<std::optional<std::string>> stable_library_file_digest(const fs::path& path, std::uintmax_t limit,
                                                              const LibraryCheck& check) {
  auto first = digest_library_file(path, limit, check);
  if (!first) return first;
  auto second = digest_library_file(path, limit, check);
  if (!second) return second;
  if (!*first || *first != *second) return std::optional<std::string>{};
  return first;
}

}  // namespace

// The digests are bracketed: root, authority record and journals are checked before hashing and
// again after it, so a change in between yields an unstable answer or an error instead of a mixed
// fingerprint.
Result<LibraryFingerprint> archive_library_fingerprint(const ArchiveLibraryLock& lock, const Binding& binding,
                                                       const LibraryCheck& check) {
  const LibraryFingerprint unstable;
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto root = check_archive_library_root(lock, lock.root); !root) return std::unexpected(root.error());
  // Under a shared lock the answer is always unstable, so such a holder neither uses nor fills the
  // cache.
  if (lock.shared) return unstable;
  auto record = read_archive_authority(lock.root);
  if (!record) return std::unexpected(record.error());
  if (!*record) return repair_required("no authority record");
  if ((*record)->phase != WitnessPhase::active || (*record)->binding != binding) return unstable;
  auto directory = archive_library_directory(lock.root, false);
  if (!directory) return std::unexpected(directory.error());
  // The order matters: the journal checks take entries 0 and 1 as the two database copies, and the
  // digests are stored by the same index.
  const std::array<std::pair<fs::path, std::uintmax_t>, 3> files{{
      {*directory / kArchiveDatabaseName, kArchiveCopyLimit},
      {*directory / kArchiveBackupName, kArchiveCopyLimit},
      {lock.root / kArchiveAuthorityName, 4096},
  }};
  // A journal can change what a copy holds at its next open, so a digest of the database file
  // alone would not settle its content.
  if (has_journal_files(files[0].first) || has_journal_files(files[1].first)) return unstable;
  LibraryFingerprint fingerprint;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto digest = stable_library_file_digest(files[i].first, files[i].second, check);
    if (!digest) return std::unexpected(digest.error());
    if (!*digest) return unstable;
    fingerprint.digests[i] = std::move(**digest);
  }
  if (auto root = check_archive_library_root(lock, lock.root); !root) return std::unexpected(root.error());
  auto again = archive_library_directory(lock.root, false);
  if (!again) return std::unexpected(again.error());
  if (has_journal_files(files[0].first) || has_journal_files(files[1].first)) return unstable;
  auto reread = read_archive_authority(lock.root);
  if (!reread) return std::unexpected(reread.error());
  if (!*reread || **reread != **record) return unstable;
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  // Set last, so every early return above leaves the fingerprint unstable.
  fingerprint.stable = true;
  return fingerprint;
}

// The next validation then finds no entry and runs the full repair.
void clear_archive_validation_cache(const ArchiveLibraryLock& lock) {
  std::lock_guard guard(lock.cache->mutex);
  lock.cache->entry.reset();
}

Result<ArchiveNamespaceState> validate_archive_library(const ArchiveLibraryLock& lock, const Binding& binding,
                                                       const LibraryCheck& check) {
  std::optional<CachedValidation> cached;
  {
    std::lock_guard guard(lock.cache->mutex);
    // The entry is taken out up front and put back only on a hit, so a failure or a changed file
    // leaves the cache empty. The mutex is released before the slow hashing starts.
    cached = std::exchange(lock.cache->entry, std::nullopt);
  }
  auto first = archive_library_fingerprint(lock, binding, check);
  if (!first) return std::unexpected(first.error());
  if (cached && first->stable && cached->fingerprint == *first && cached->state.binding == binding) {
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    // Copied before the entry is moved back into the cache; reading it afterwards would read a
    // moved-from value.
    ArchiveNamespaceState state = cached->state;
    std::lock_guard guard(lock.cache->mutex);
    lock.cache->entry = std::move(cached);
    return state;
  }
  auto directory = archive_library_directory(lock.root, false);
  if (!directory) return std::unexpected(directory.error());
  auto state = repair_archive_library(*directory, binding, check);
  if (!state) return state;
  if (first->stable) {
    auto second = archive_library_fingerprint(lock, binding, check);
    // The state is cached only if the files were the same before and after the repair. After a
    // deleted backup the first fingerprint is unstable, so the rebuilt result is returned uncached
    // and the next call verifies in full. An error from the second fingerprint costs only the
    // cache entry, not the result.
    if (second && second->stable && *second == *first) {
      std::lock_guard guard(lock.cache->mutex);
      lock.cache->entry = CachedValidation{*state, *first};
    }
  }
  return state;
}

}  // namespace zorvex::archives
