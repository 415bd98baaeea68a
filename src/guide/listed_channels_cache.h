// One in-memory slot that keeps the answer of one listed-channels question from its first channel
// on, so the later pages of the same question are cut from memory. The list is listed as far as
// the pages ask (a few pages ahead) and continued where it ended when a later page needs more, so
// a client that reads only the first pages never pays for the whole list. The slot is bound to
// the physical database file by a stamp (a restore or recovery replaces the file and so the
// stamp), to the question and the data by a key, and to a memory budget; a listing past the
// budget runs again without the cache.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "database/sqlite.h"
#include "guide/listed_channels.h"

namespace zorvex::guide {

inline constexpr std::size_t kListedCacheRows = 100'000;
inline constexpr std::size_t kListedCacheBudget = 16'777'216;
inline constexpr std::size_t kListedCacheRowCost = 112;
inline constexpr std::size_t kListedCacheGrowth = 128;

// The rows of one question's list from its first channel on, in (catalog source id, app channel
// id) order, held in blocks of kListedCacheGrowth rows: the steps in which the budget charges the
// list's growth, so the memory held is what was charged and no row is moved as the list grows. A
// continued list shares the full blocks of the list it continues.
class ListedRows {
 public:
  // An empty list charged against `budget` bytes.
  explicit ListedRows(std::size_t budget) : limit_(budget) {}
  std::size_t size() const { return size_; }
  const ListedChannel& operator[](std::size_t i) const {
    return (*blocks_[i / kListedCacheGrowth])[i % kListedCacheGrowth];
  }
  // True once the listing reached its end: no channel follows the last row.
  bool complete() const { return complete_; }
  void set_complete() { complete_ = true; }
  // Keeps `row` after charging it: the budget starts at 1024 bytes; each row adds its cost and its
  // texts' lengths; the list grows by at most 128 rows of that cost at a time. Errors
  // "guide-listed-cache-budget" past the budget, or when kListedCacheRows rows are kept.
  Result<void> push(ListedChannel row);
  // A copy to list further into: the same rows and charges, the full blocks shared (a partly
  // filled last block is copied, so no block another list holds is written).
  ListedRows continued() const;

 private:
  std::vector<std::shared_ptr<std::vector<ListedChannel>>> blocks_;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::size_t used_ = 1024;
  std::size_t capacity_ = 0;
  bool complete_ = false;
};

using ListedList = std::shared_ptr<const ListedRows>;

class ListedChannelsCache {
 public:
  // `budget` bytes for one question's list (a smaller one lets tests reach it).
  explicit ListedChannelsCache(std::size_t budget = kListedCacheBudget) : budget_(budget) {}
  std::size_t budget() const { return budget_; }
  // The shared list when the slot holds exactly `key`. Errors: "guide-listed-cache-lock".
  Result<std::optional<ListedList>> lookup(const std::string& key);
  // Replaces the slot's content; a page still cut from the old list keeps it alive.
  // Errors: "guide-listed-cache-lock".
  Result<void> store(std::string key, ListedList list);

 private:
  struct Slot {
    std::string key;
    ListedList list;
  };
  std::size_t budget_;
  Poisonable<std::optional<Slot>> slot_{"guide-listed-cache-lock"};
};

// The stamp of the database file: "<device>:<high half of the file number>:<low half>".
// Errors: "guide-listed-cache-stamp".
Result<std::string> listed_cache_stamp(const std::filesystem::path& database);

// What the cached attempt of a listing works with.
struct ListedCacheContext {
  ListedChannelsCache& cache;
  std::filesystem::path database;
  std::string stamp;
  // "guide-listed-storage-changed" once the file's stamp differs from `stamp`.
  Result<void> check_stamp() const;
};

// The storage work of one listed-channels request: the listing with the cache, and once more
// without it when the cache's budget was exceeded, the file's stamp compared before and after.
// Errors: run_listed_channels' (never "guide-listed-cache-budget"), "guide-listed-cache-stamp",
// "guide-listed-storage-changed", "guide-listed-cache-lock".
Result<ListedChannelsPage> listed_channels_job(database::Connection& connection, const ListedQuery& query,
                                               std::uint64_t root_generation, const ListedStop& stop,
                                               ListedChannelsCache& cache, const std::filesystem::path& database,
                                               const std::string& stamp);

}  // namespace zorvex::guide
