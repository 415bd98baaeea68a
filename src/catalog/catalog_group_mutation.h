// The catalog group mutation: one user change applied to a whole endpoint group of the free
// catalog at once. The paged catalog shows channels that share an endpoint key and the same
// user settings (favourite flag, category override, guide mapping) as one entry; this changes
// that entry's favourite flag or category override, or removes it together with up to 5,000
// further groups, in the preference tables favorite, removed and channel_category_override.
//
// apply_catalog_group_mutation runs inside the caller's "BEGIN IMMEDIATE" transaction and never
// begins, commits or rolls back; on failure the caller rolls back, so no preference row,
// projection row or revision moves. It collects the members in temp.catalog_group_members_v1,
// keeps the preference tables' ordinals dense (renumbered through temp.catalog_group_order_v1),
// refreshes the catalog projection of the members when a category changed, and raises the
// preference record revision and the view revision once when anything changed. The catalog
// revision never moves. Not thread-safe: one connection, one caller.
//
// locked_mutate_catalog_group is the whole write: the storage writer lock, a read-write
// connection (2 s busy time-out), the backup gate, the transaction, the apply, the record pair
// captured on the same transaction (an oversized preference record refuses the commit), commit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "database/backup_gate.h"
#include "database/sqlite.h"
#include "database/storage_cell.h"

namespace zorvex::catalog {

inline constexpr std::size_t kGroupMoreChannelIds = 5000;
inline constexpr std::size_t kGroupRequestIdBytes = 256;
inline constexpr std::size_t kGroupChannelIdBytes = 16384;
inline constexpr std::size_t kGroupCategoryBytes = 512;
inline constexpr std::int64_t kGroupRowLimit = 100000;       // catalog, selection and each table
inline constexpr std::int64_t kGroupIdByteLimit = 20971520;  // catalog ids and selected ids
inline constexpr std::size_t kGroupProjectionBatch = 64;

struct GroupRemove {};
struct GroupFavorite {
  bool value = false;
};
struct GroupCategory {
  std::optional<std::string> value;  // none clears the override
};
using GroupAction = std::variant<GroupRemove, GroupFavorite, GroupCategory>;

struct CatalogGroupRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string channel_id;
  std::string expected_catalog_revision;
  std::string expected_view_revision;
  GroupAction action;
  std::vector<std::string> more_channel_ids;  // only with GroupRemove
};

struct CatalogGroupReceipt {
  std::uint32_t schema_version = 1;
  bool committed = true;
  std::string catalog_revision;  // unchanged by the mutation
  std::string view_revision;     // after it
  std::int64_t affected_count = 0;
};

// The request's own rules, nothing read: schema version 1, ids 1 to their byte limit without
// control characters, at most 5,000 more ids and only with the remove action, a category text
// not empty, not padded with white space, at most 512 bytes, without a character below U+0020
// or U+007F. Errors: "catalog-group-invalid", "catalog-group-invalid-category".
Result<void> validate_catalog_group_request(const CatalogGroupRequest& request);

// Errors, in the order they can arise: the check's ("application-closing", "canceled"), the
// validation's, "catalog-group-invalid-revision", "catalog-group-revision-stale",
// "catalog-group-preferences-required", "storage-revision-exhausted",
// "catalog-query-projection-stale", "catalog-group-preference-limit",
// "catalog-group-selection-stale", the projection's and view revision's own codes,
// "catalog-group-database-failed" (or "sqlite-busy", "sqlite-storage-full"). Changing nothing
// (every member already as asked) succeeds with the old view revision.
Result<CatalogGroupReceipt> apply_catalog_group_mutation(database::Connection& transaction,
                                                        const CatalogGroupRequest& request,
                                                        const database::InterruptCheck& check);

// Errors: "storage-writer-lock", the backup gate's, the check's, the apply's, those of
// capture_record_pair, the mapped BEGIN and COMMIT codes.
Result<CatalogGroupReceipt> locked_mutate_catalog_group(const database::ReadyStorage& storage,
                                                       const CatalogGroupRequest& request,
                                                       const database::InterruptCheck& check);

}  // namespace zorvex::catalog

namespace zorvex::record {

template <>
struct RecordInfo<catalog::GroupRemove> {
  static constexpr std::string_view name = "Remove";
  static constexpr auto members = std::make_tuple();
  // Whatever else a remove carries is ignored.
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<catalog::GroupFavorite> {
  static constexpr std::string_view name = "Favorite";
  static constexpr auto members = std::make_tuple(field("value", &catalog::GroupFavorite::value));
};

template <>
struct RecordInfo<catalog::GroupCategory> {
  static constexpr std::string_view name = "Category";
  // The key must be there; null clears.
  static constexpr auto members =
      std::make_tuple(field("value", &catalog::GroupCategory::value, Presence::Required, Absent::Null));
};

template <>
struct TaggedInfo<catalog::GroupAction> {
  static constexpr std::string_view name = "Action";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names = {"remove", "favorite", "category"};
};

template <>
struct RecordInfo<catalog::CatalogGroupRequest> {
  using R = catalog::CatalogGroupRequest;
  static constexpr std::string_view name = "Request";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id),
      field("channelId", &R::channel_id), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedViewRevision", &R::expected_view_revision), field("action", &R::action),
      field("moreChannelIds", &R::more_channel_ids, Presence::Defaulted));
};

template <>
struct RecordInfo<catalog::CatalogGroupReceipt> {
  using R = catalog::CatalogGroupReceipt;
  static constexpr std::string_view name = "CatalogGroupReceipt";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("committed", &R::committed),
      field("catalogRevision", &R::catalog_revision), field("viewRevision", &R::view_revision),
      field("affectedCount", &R::affected_count));
};

}  // namespace zorvex::record
