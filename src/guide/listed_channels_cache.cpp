/*
 * Keeps one question's listed rows in memory under a byte budget and runs a listing request
 * against them. Rows are appended to a list that is then shared read-only through the slot; to
 * list further, a copy is made and extended, so pages being cut from the old list are undisturbed.
 * The job accepts a listing's outcome only if the database path still leads to the same file after
 * the run.
 */
#include "guide/listed_channels_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace zorvex::guide {

Result<void> ListedRows::push(ListedChannel row) {
  used_ += kListedCacheRowCost + row.catalog_source_id.size() + row.app_channel_id.size() +
           row.guide_source_id.size() + row.xmltv_channel_id.size();
  // The charge is added before the test and stays after a failure, so a list whose push failed is
  // spent.
  if (used_ > limit_ || size_ >= kListedCacheRows) return fail("guide-listed-cache-budget");
  if (size_ == capacity_) {
    const std::size_t growth = std::min(kListedCacheRows - size_, kListedCacheGrowth);
    // Tested before allocating: a first row with 40 bytes of text stands at 1024 + 112 + 40 =
    // 1176, and a block of 128 rows brings that to 15512.
    if (used_ + growth * kListedCacheRowCost > limit_) return fail("guide-listed-cache-budget");
    capacity_ += growth;
    auto block = std::make_shared<std::vector<ListedChannel>>();
    block->reserve(growth);
    blocks_.push_back(std::move(block));
  }
  // Slots reserved but still empty count too, so long texts cannot use up room the block already
  // holds.
  if (used_ + (capacity_ - size_) * kListedCacheRowCost > limit_) return fail("guide-listed-cache-budget");
  blocks_.back()->push_back(std::move(row));
  ++size_;
  return {};
}

ListedRows ListedRows::continued() const {
  ListedRows next = *this;
  if (!next.blocks_.empty() && next.blocks_.back()->size() < next.blocks_.back()->capacity()) {
    const auto& last = *next.blocks_.back();
    auto copy = std::make_shared<std::vector<ListedChannel>>();
    // Copying a vector need not keep its spare capacity, yet capacity_ still counts those slots;
    // without this, later pushes would move rows.
    copy->reserve(last.capacity());
    copy->assign(last.begin(), last.end());
    next.blocks_.back() = std::move(copy);
  }
  return next;
}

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
  // File number 4294967301 on device 7 gives "7:1:5".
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
  // Comes before the page's own error is looked at, so a file replaced during the run is reported
  // as such.
  if (auto same = context.check_stamp(); !same) return std::unexpected(same.error());
  if (page || page.error().code != "guide-listed-cache-budget") return page;
  page = run_listed_channels(connection, query, root_generation, stop, nullptr);
  if (auto same = context.check_stamp(); !same) return std::unexpected(same.error());
  return page;
}

}  // namespace zorvex::guide
