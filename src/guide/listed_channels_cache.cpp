#include "guide/listed_channels_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorvex::guide {

Result<std::optional<ListedList>> ListedChannelsCache::lookup(const std::string& key) {
  auto guard = slot_.lock();
  if (!guard) return std::unexpected(guard.error());
  const auto& slot = **guard;
  if (!slot || slot->key != key) return std::optional<ListedList>{};
  return std::optional<ListedList>{slot->list};
}

Result<void> ListedChannelsCache::store(std::string key, ListedList list) {
  auto guard = slot_.lock();
  if (!guard) return std::unexpected(guard.error());
  **guard = Slot{std::move(key), std::move(list)};
  return {};
}

Result<std::string> listed_cache_stamp(const std::filesystem::path& database) {
  const int fd = ::open(database.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("guide-listed-cache-stamp");
  struct stat info {};
  const int read = ::fstat(fd, &info);
  ::close(fd);
  if (read != 0) return fail("guide-listed-cache-stamp");
  const auto number = static_cast<std::uint64_t>(info.st_ino);
  return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" + std::to_string(number >> 32) + ":" +
         std::to_string(number & 0xFFFF'FFFFu);
}

Result<void> ListedCacheContext::check_stamp() const {
  auto now = listed_cache_stamp(database);
  if (!now) return std::unexpected(now.error());
  if (*now != stamp) return fail("guide-listed-storage-changed");
  return {};
}

Result<ListedChannelsPage> listed_channels_job(database::Connection& connection, const ListedQuery& query,
                                               std::uint64_t root_generation, const ListedStop& stop,
                                               ListedChannelsCache& cache, const std::filesystem::path& database,
                                               const std::string& stamp) {
  const ListedCacheContext context{cache, database, stamp};
  if (auto same = context.check_stamp(); !same) return std::unexpected(same.error());
  auto page = run_listed_channels(connection, query, root_generation, stop, &context);
  if (auto same = context.check_stamp(); !same) return std::unexpected(same.error());
  if (page || page.error().code != "guide-listed-cache-budget") return page;
  page = run_listed_channels(connection, query, root_generation, stop, nullptr);
  if (auto same = context.check_stamp(); !same) return std::unexpected(same.error());
  return page;
}

}  // namespace zorvex::guide
