#include "database/connections.h"

#include <sys/stat.h>

#include <string>
#include <utility>

#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::database {
namespace {

constexpr std::int64_t kDatabaseCapBytes = std::int64_t{1} << 30;  // 1 GiB

// 2^30 / page size, for a page size already checked to be a power of two.
std::int64_t max_pages_for(std::int64_t page_size) { return kDatabaseCapBytes / page_size; }

// A power of two has a single bit set, so 4096 & 4095 is 0, while 5000 & 4999 is not. The bounds
// are SQLite's own limits for a page size.
bool power_of_two_page_size(std::int64_t size) {
  return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

// Temporary storage in memory: the catalog apply's upserts keep a statement journal per
// statement, which on disk turned every catalog write into thousands of small file writes. Set
// at open, before any temporary table exists (changing it later drops them).
Result<void> apply_writer_settings(Connection& connection) {
  if (auto set = connection.execute_batch(
          "PRAGMA journal_mode=DELETE;PRAGMA synchronous=FULL;PRAGMA temp_store=MEMORY;");
      !set) {
    return storage_failure(set.error());
  }
  auto page_size = read_page_size(connection);
  if (!page_size) return storage_failure(page_size.error());
  // Must come before max_pages_for, which divides by this value: a zero would be a division by
  // zero.
  if (!power_of_two_page_size(*page_size)) return fail("sqlite-page-size-invalid");
  // SQLite counts the cap in pages, so it depends on the file's page size: 4096 bytes gives
  // 262,144 pages, 65,536 bytes gives 16,384.
  const std::string cap =
      "PRAGMA max_page_count=" + std::to_string(max_pages_for(*page_size)) + ";";
  if (auto capped = connection.execute_batch(cap); !capped) return storage_failure(capped.error());
  return {};
}

}  // namespace

namespace {

bool is_link(const std::string& path) {
  struct stat info {};
  // lstat looks at the entry itself, where stat would follow the link and never report one. A
  // failing lstat gives false, so a path that does not exist yet passes.
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

// Plain string steps rather than std::filesystem: this runs before every connection is opened.
Result<void> ensure_no_storage_links(const std::filesystem::path& path) {
  // Checks the path and then each parent. "/data/zorv/" loses its trailing slash, then
  // "/data/zorv" and "/data" are tested, and the loop ends at "/". A relative "a/b" tests "a/b"
  // and "a" and stops when no slash is left.
  std::string current = path.native();
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (!current.empty() && current != "/") {
    if (is_link(current)) return fail("storage-link-refused", current);
    const auto slash = current.find_last_of('/');
    if (slash == std::string::npos) break;
    current.resize(slash == 0 ? 1 : slash);
    while (current.size() > 1 && current.back() == '/') current.pop_back();
  }
  return {};
}

Result<void> check_sidecar_files(const std::filesystem::path& database) {
  if (auto checked = ensure_no_storage_links(database); !checked) return checked;
  // The side files share the database's ancestors, which were just checked.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = database.native() + suffix;
    if (is_link(side)) return fail("storage-link-refused", side);
  }
  return {};
}

// A NUL inside a path would silently cut it short and name another file.
bool has_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

Result<Connection> open_main_database(const std::filesystem::path& path, bool read_only,
                                      int busy_seconds) {
  if (auto checked = check_sidecar_files(path); !checked) return std::unexpected(checked.error());
  if (has_nul(path)) return fail("sqlite-operation-failed", "path holds a NUL byte");
  auto connection = Connection::open(
      path, read_only ? Connection::Mode::ReadOnly : Connection::Mode::ReadWrite);
  if (!connection) return storage_failure(connection.error());
  if (auto set = connection->set_busy_timeout_ms(busy_seconds * 1000); !set) {
    return storage_failure(set.error());
  }
  if (auto set = connection->execute_batch("PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;");
      !set) {
    return storage_failure(set.error());
  }
  if (!read_only) {
    // On failure the local connection is destroyed on return, so no caller gets a writer without
    // the size cap.
    if (auto set = apply_writer_settings(*connection); !set) return std::unexpected(set.error());
  }
  return std::move(*connection);
}

int checked_busy_timeout_ms(std::chrono::nanoseconds requested) {
  using namespace std::chrono;
  // Whole seconds and the rest are converted separately: 1.5 s gives 1000 + 500 = 1500, and 3 s is
  // first cut to 2 s and gives 2000. Fractions of a millisecond are dropped, so 900 µs becomes 0.
  const auto bounded = requested > seconds(2) ? nanoseconds(seconds(2)) : requested;
  const auto whole = duration_cast<seconds>(bounded);
  return static_cast<int>(whole.count() * 1000 + (bounded - whole).count() / 1'000'000);
}

Result<Connection> open_database_checked(const std::filesystem::path& path,
                                         std::chrono::nanoseconds busy_timeout) {
  if (auto checked = check_sidecar_files(path); !checked) return std::unexpected(checked.error());
  if (has_nul(path)) return fail("sqlite-operation-failed", "path holds a NUL byte");
  auto connection = Connection::open(path, Connection::Mode::ReadOnly);
  // Unlike open_main_database, failures here go through map_open_error, so the two openers can
  // report different codes.
  if (!connection) return std::unexpected(map_open_error(connection.error()));
  if (auto set = connection->set_busy_timeout_ms(checked_busy_timeout_ms(busy_timeout)); !set) {
    return std::unexpected(map_open_error(set.error()));
  }
  if (auto set = connection->execute_batch("PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;");
      !set) {
    return std::unexpected(map_open_error(set.error()));
  }
  return std::move(*connection);
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return std::pair{info.st_dev, info.st_ino};
}

Result<ReadConnectionPool::Lease> ReadConnectionPool::take(const std::filesystem::path& path,
                                                           std::chrono::nanoseconds busy_timeout) {
  if (auto checked = check_sidecar_files(path); !checked) return std::unexpected(checked.error());
  // Read before the pool is searched; it decides which kept connections still match. If the file
  // cannot be read, nothing matches and every kept connection is closed.
  const auto before = file_identity(path);
  std::optional<Connection> reused;
  {
    // Locals are destroyed in reverse order, so declaring this before the lock guard makes the
    // connections close after the mutex is released.
    std::vector<Kept> closing;  // closed outside the lock
    const std::lock_guard lock(mutex_);
    for (auto& kept : kept_) {
      const bool same_file = before && kept.path == path && kept.file == *before;
      // One connection is enough for this request; further ones to the same file stay in the pool
      // for others.
      if (same_file && reused) continue;
      if (same_file) {
        reused.emplace(std::move(kept.connection));
      } else {
        closing.push_back(std::move(kept));
      }
      // An empty path marks the entry for the erase below. The explicit clear is needed because a
      // moved-from path has no guaranteed value.
      kept.path.clear();
    }
    std::erase_if(kept_, [](const Kept& kept) { return kept.path.empty(); });
  }
  if (reused) {
    // The previous request may have used another time-out.
    if (auto set = reused->set_busy_timeout_ms(checked_busy_timeout_ms(busy_timeout)); !set) {
      return std::unexpected(map_open_error(set.error()));
    }
    return Lease{std::move(*reused), before};
  }
  auto opened = open_database_checked(path, busy_timeout);
  if (!opened) return std::unexpected(opened.error());
  // A file moved over the path while it was opened is not kept: which one is open is unknown.
  auto after = file_identity(path);
  // If the path named inode 100 before the open and 207 after it, the lease carries no identity
  // and give_back will close it.
  if (after != before) after.reset();
  return Lease{std::move(*opened), after};
}

void ReadConnectionPool::give_back(const std::filesystem::path& path, Lease lease) {
  // Outside autocommit a transaction is still open, and the next request would inherit it. A lease
  // that is not kept is closed when the parameter is destroyed.
  if (!lease.file || !lease.connection.autocommit()) return;
  const std::lock_guard lock(mutex_);
  if (kept_.size() >= capacity_) return;
  kept_.push_back({path, *lease.file, std::move(lease.connection)});
}

void ReadConnectionPool::clear() {
  std::vector<Kept> closing;
  // As in take, `closing` is declared first, so the swap is all that happens under the lock.
  const std::lock_guard lock(mutex_);
  closing.swap(kept_);
}

std::size_t ReadConnectionPool::kept() const {
  const std::lock_guard lock(mutex_);
  // Connections out on lease are not counted, since take removes them from the list.
  return kept_.size();
}

}  // namespace zorvex::database
