// One in-memory slot that keeps the complete answer of one listed-channels question, so the
// later pages of the same question are cut from memory. The slot is bound to the physical
// database file by a stamp (a restore or recovery replaces the file and so the stamp), to the
// question and the data by a key, and to a memory budget; a listing past the budget runs again
// without the cache.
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

using ListedList = std::shared_ptr<const std::vector<ListedChannel>>;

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
