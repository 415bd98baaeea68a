/*
 * Validates an ordered list of channel category overrides, keeps it in an SQL table and reads it
 * back. A write first puts the new list through the encoder's checks, then reads the stored list,
 * and runs statements only for the differences: upserts in list order, then deletes for ids that
 * are gone. List position doubles as the ordinal, so the reader expects 0, 1, 2 and so on without
 * gaps. Errors travel up as result values, and no function here begins or rolls back a
 * transaction.
 */
#include "catalog/channel_categories.h"

#include <optional>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/json/writer.h"
#include "catalog/bounded_text.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"
#include "discovery/text_scan.h"

namespace zorvex::catalog {

using database::Connection;
using database::Param;
using database::storage_failure;

namespace {

namespace bj = boost::json;

constexpr std::string_view kInvalid = "record-invalid-category-override";
constexpr std::string_view kLimit = "record-category-override-limit";
constexpr std::string_view kChannelId = "channelId";
constexpr std::string_view kCategory = "category";
// Ordinals start at 0, so 99999 is the last position in a list of 100,000 rows.
constexpr std::int64_t kMaxOrdinal = 99999;
// Each stored row counts its two texts plus this much for the JSON around them.
constexpr std::size_t kStoredRowOverhead = 32;

constexpr std::string_view kReadSql =
    "SELECT channel_id,category,ordinal FROM channel_category_override ORDER BY ordinal";
// Rows are renumbered one at a time, so two can share an ordinal midway: moving c to the front of
// a, b, c stores c at 0 while a is still at 0.
constexpr std::string_view kUpsertSql =
    "INSERT INTO channel_category_override(channel_id,category,ordinal) VALUES(?1,?2,?3) ON "
    "CONFLICT(channel_id) DO UPDATE SET category=excluded.category,ordinal=excluded.ordinal";
constexpr std::string_view kDeleteSql = "DELETE FROM channel_category_override WHERE channel_id=?1";

// Both views point into the checked object, which has to outlive them.
struct ValidOverride {
  std::string_view channel_id;
  std::string_view category;
};

// The two members of an element that is already known to be an object.
Result<ValidOverride> validate_members(const bj::object& element) {
  auto channel_id = validate_category_override(element, kChannelId, kOverrideChannelIdBytes);
  if (!channel_id) return std::unexpected(channel_id.error());
  auto category = validate_category_override(element, kCategory, kOverrideCategoryBytes);
  if (!category) return std::unexpected(category.error());
  return ValidOverride{*channel_id, *category};
}

Result<void> check_encoded_element(const bj::value& element,
                                   std::set<std::string_view, std::less<>>& seen) {
  const auto* object = element.if_object();
  if (object == nullptr) return fail(std::string(kInvalid));
  // Other names are refused here and validate_members needs both known ones, so an accepted object
  // has exactly two members.
  for (const auto& member : *object) {
    if (member.key() != kChannelId && member.key() != kCategory) return fail(std::string(kInvalid));
  }
  auto valid = validate_members(*object);
  if (!valid) return std::unexpected(valid.error());
  // Outer white space in a category is refused rather than cut off. The channel id has no such
  // check, so " c1" passes with its space.
  if (discovery::trim_white_space(valid->category) != valid->category) {
    return fail(std::string(kInvalid));
  }
  // The set holds views into the caller's list and compares bytes, so c1 and C1 are different
  // channels.
  if (!seen.insert(valid->channel_id).second) return fail(std::string(kInvalid));
  return {};
}

struct StoredPosition {
  std::size_t position;
  std::string_view category;
};

}  // namespace

Result<std::string_view> validate_category_override(const bj::object& override_object,
                                                    std::string_view member,
                                                    std::size_t max_bytes) {
  const auto* text = bounded_text_member(override_object, member, max_bytes);
  if (text == nullptr) return fail(std::string(kInvalid));
  return std::string_view(*text);
}

// Reads the channel id alone: other members are ignored and a repeated id collapses into one
// entry. The ids are copied, so the set does not depend on the list afterwards.
Result<std::set<std::string, std::less<>>> override_channel_id_set(const bj::array& overrides) {
  std::set<std::string, std::less<>> ids;
  for (const auto& element : overrides) {
    const auto* object = element.if_object();
    if (object == nullptr) return fail(std::string(kInvalid));
    auto id = validate_category_override(*object, kChannelId, kOverrideChannelIdBytes);
    if (!id) return std::unexpected(id.error());
    ids.emplace(*id);
  }
  return ids;
}

Result<bj::array> encode_category_overrides(const bj::value* value) {
  if (value == nullptr) return bj::array{};
  const auto* list = value->if_array();
  if (list == nullptr) return fail(std::string(kInvalid));
  // Tested before the elements, so an overlong list gives the limit error even when its elements
  // are invalid too.
  if (list->size() > kOverrideCountLimit) return fail(std::string(kLimit));
  std::size_t size = 2;  // the brackets
  std::set<std::string_view, std::less<>> seen;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& element = (*list)[i];
    if (auto checked = check_encoded_element(element, seen); !checked) {
      return std::unexpected(checked.error());
    }
    // The writer never fails (invalid UTF-8 becomes U+FFFD), so "record-encoding-failed"
    // cannot arise here.
    size += zorvex::json::json_value_to_text(element).size() + (i > 0 ? 1 : 0);
    if (size > kOverrideListBytes) return fail(std::string(kLimit));
  }
  return *list;
}

Result<bj::array> read_category_overrides(Connection& connection) {
  auto statement = connection.prepare(kReadSql);
  if (!statement) return storage_failure(statement.error());
  bj::array list;
  std::size_t size = 2;
  for (std::int64_t i = 0;; ++i) {
    auto row = statement->step();
    if (!row) return storage_failure(row.error());
    if (!*row) break;
    auto channel_id = statement->column_text(0);
    if (!channel_id) return storage_failure(channel_id.error());
    auto category = statement->column_text(1);
    if (!category) return storage_failure(category.error());
    auto ordinal = statement->column_int(2);
    if (!ordinal) return storage_failure(ordinal.error());
    // The loop counter is the ordinal the row must have: with ordinals 0 and 2, the second row
    // fails because i is 1. Blank texts are not looked for here.
    if (i > kMaxOrdinal || *ordinal != i || channel_id->size() > kOverrideChannelIdBytes ||
        category->size() > kOverrideCategoryBytes) {
      return fail(std::string(kInvalid));
    }
    size += channel_id->size() + category->size() + kStoredRowOverhead;
    if (size > kOverrideListBytes) return fail(std::string(kLimit));
    list.push_back(bj::object{{kChannelId, *channel_id}, {kCategory, *category}});
  }
  return list;
}

Result<void> write_category_overrides(Connection& connection, const bj::value* value) {
  auto next = encode_category_overrides(value);
  if (!next) return std::unexpected(next.error());
  auto stored = read_category_overrides(connection);
  if (!stored) return std::unexpected(stored.error());

  // Keys and categories are views into the stored list, which must stay unchanged while this index
  // is in use.
  std::map<std::string_view, StoredPosition, std::less<>> stored_index;
  for (std::size_t j = 0; j < stored->size(); ++j) {
    const auto& row = (*stored)[j].get_object();
    stored_index.emplace(row.at(kChannelId).get_string(),
                         StoredPosition{j, row.at(kCategory).get_string()});
  }
  auto next_ids = override_channel_id_set(*next);
  if (!next_ids) return std::unexpected(next_ids.error());

  auto upsert = connection.prepare(kUpsertSql);
  if (!upsert) return storage_failure(upsert.error());
  for (std::size_t i = 0; i < next->size(); ++i) {
    auto valid = validate_members((*next)[i].get_object());
    if (!valid) return std::unexpected(valid.error());
    const auto found = stored_index.find(valid->channel_id);
    // A row is skipped only if both position and category match. Dropping a from a, b, c therefore
    // rewrites b as 0 and c as 1.
    if (found != stored_index.end() && found->second.position == i &&
        found->second.category == valid->category) {
      continue;
    }
    const std::vector<Param> params{valid->channel_id, valid->category,
                                    static_cast<std::int64_t>(i)};
    if (auto ran = run_prepared(*upsert, params); !ran) return storage_failure(ran.error());
  }
  // Upserts never remove a row, so ids missing from the new list are deleted here; an empty new
  // list deletes every stored row.
  for (const auto& element : *stored) {
    auto id = validate_category_override(element.get_object(), kChannelId, kOverrideChannelIdBytes);
    if (!id) return std::unexpected(id.error());
    if (next_ids->contains(*id)) continue;
    if (auto ran = execute_with_params(connection, kDeleteSql, {*id}); !ran) {
      return storage_failure(ran.error());
    }
  }
  return {};
}

Result<CategoryOverrideMap> load_category_override_map(Connection& connection) {
  auto stored = read_category_overrides(connection);
  if (!stored) return std::unexpected(stored.error());
  CategoryOverrideMap map;
  for (const auto& element : *stored) {
    // Stricter than the read: a stored blank id gets through read_category_overrides but fails
    // here.
    auto valid = validate_members(element.get_object());
    if (!valid) return std::unexpected(valid.error());
    map.emplace(valid->channel_id, valid->category);
  }
  return map;
}

}  // namespace zorvex::catalog
