// Test-only: provider items that pass the contract, and a ready library that the user-data,
// provider catalog and discovery tests seed and read through the real library operations (the
// seed is one immediate transaction that advances the namespace, as every catalog writer does).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "archives/archive_library_store/archive_library_operations.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "database/query_helpers.h"

namespace zorvex::archives::testing {

inline ProviderVariant nasa_variant(std::string_view item_id, std::string variant_id = "orig") {
  ProviderVariant variant;
  variant.asset_id = std::string(item_id);
  variant.variant_id = variant_id;
  variant.file_name = std::string(item_id) + "~" + variant_id + ".mp4";
  variant.target_url =
      "https://images-assets.nasa.gov/video/" + std::string(item_id) + "/" + std::string(item_id) + "~" + variant_id + ".mp4";
  return variant;
}

inline ProviderItem nasa_item(std::string_view item_id, std::string title = "Apollo 11 launch") {
  ProviderItem item;
  item.provider = ProviderId::nasa;
  item.item_id = std::string(item_id);
  item.title = std::move(title);
  item.source_url = "https://images-assets.nasa.gov/video/" + std::string(item_id) + "/collection.json";
  item.metadata_url = "https://images-api.nasa.gov/asset/" + std::string(item_id);
  item.variants.push_back(nasa_variant(item_id));
  return item;
}

using SeedStep = std::function<Result<void>(database::Connection&)>;

// `sql` and then `step` in one library write that advances the namespace.
inline Result<void> seed_library(const ArchiveLibraryHandle& handle, std::string_view sql, const SeedStep& step = {}) {
  auto seeded = archive_library_write<bool>(handle, {}, {}, [&](database::Connection& connection,
                                                         const LibraryCheck& check) -> Result<bool> {
           auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
           if (!transaction) return library_failure(transaction.error());
           if (!sql.empty()) {
             if (auto ran = connection.execute_batch(sql); !ran) return library_failure(ran.error());
           }
           if (step) {
             if (auto stepped = step(connection); !stepped) return std::unexpected(stepped.error());
           }
           if (auto advanced = advance_archive_namespace(connection, false, check); !advanced) {
             return std::unexpected(advanced.error());
           }
           if (auto committed = transaction->commit(); !committed) return library_failure(committed.error());
           return true;
         });
  if (!seeded) return std::unexpected(seeded.error());
  return {};
}

// A seed step storing `item` in the provider catalog.
inline SeedStep store_item(ProviderItem item, std::int64_t observed_ms = 1000) {
  return [item = std::move(item), observed_ms](database::Connection& connection) -> Result<void> {
    auto stored = upsert_provider_item(connection, item, observed_ms);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("test-item-not-stored");
    return {};
  };
}

// One integer read from the library (a count, the revision).
inline std::int64_t read_number(const ArchiveLibraryHandle& handle, std::string_view sql) {
  auto value = archive_library_read<std::int64_t>(handle, [&](database::Connection& connection) {
    return database::map_sqlite_failed(database::query_value<std::int64_t>(connection, sql));
  });
  EXPECT_TRUE(value.has_value()) << sql << ": " << (value ? "" : value.error().code);
  return value.value_or(-1);
}

inline std::int64_t catalog_revision(const ArchiveLibraryHandle& handle) {
  return read_number(handle, "SELECT revision FROM archive_catalog_meta_v1");
}

}  // namespace zorvex::archives::testing
