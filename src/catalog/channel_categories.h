// Channel category overrides: the user's own category for a catalog channel, carried by the
// preferences record as `channelCategoryOverrides` and stored in channel_category_override
// (user_version 10 and later). This file validates one override and a whole list, reads the
// stored list in order, writes a new list with the fewest statements and loads the stored list
// as a map for before/after comparisons.
//
// Every operation runs on the caller's connection inside the caller's transaction, keeps no
// state and takes no lock. A failed write may have run some statements; the caller's rollback
// undoes them.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

inline constexpr std::size_t kOverrideChannelIdBytes = 16384;
inline constexpr std::size_t kOverrideCategoryBytes = 512;
inline constexpr std::size_t kOverrideCountLimit = 100000;
// The compact JSON text of a whole list, and the counted size of a stored list.
inline constexpr std::size_t kOverrideListBytes = 20971520;

// Channel id → category, built from the stored list; used only to compare two states.
using CategoryOverrideMap = std::map<std::string, std::string, std::less<>>;

// The string of member `member` of one override object (not copied, not trimmed), when it is a
// string of at most `max_bytes` bytes, not blank and free of control characters.
// Errors: "record-invalid-category-override".
Result<std::string_view> validate_category_override(const boost::json::object& override_object,
                                                    std::string_view member, std::size_t max_bytes);

// The channel ids of a list of override objects, each checked as above with the channel id
// limit. Errors: "record-invalid-category-override" for the first element that fails.
Result<std::set<std::string, std::less<>>> override_channel_id_set(
    const boost::json::array& overrides);

// Validates the optional value of `channelCategoryOverrides` (nullptr when the member is absent)
// and answers a copy of its overrides in the given order; absent gives the empty list.
// Errors: "record-invalid-category-override", "record-category-override-limit",
// "record-encoding-failed".
Result<boost::json::array> encode_category_overrides(const boost::json::value* value);

// The stored list in ordinal order as override objects. Errors: the storage codes
// (fallback "sqlite-operation-failed"); "record-invalid-category-override" for a row out of
// order or too long, or more than 100,000 rows; "record-category-override-limit" when the
// counted size passes 20 MiB.
Result<boost::json::array> read_category_overrides(database::Connection& connection);

// Makes the table hold exactly the new list (nullptr: absent, which deletes every override),
// each row with its list position as ordinal. Rows already stored at the same position with
// the same category are not written; an unchanged list runs no write at all.
// Errors: those of encode_category_overrides and read_category_overrides, the storage codes.
Result<void> write_category_overrides(database::Connection& connection, const boost::json::value* value);

// The stored list as a map. Errors: those of read_category_overrides,
// "record-invalid-category-override".
Result<CategoryOverrideMap> load_category_override_map(database::Connection& connection);

}  // namespace zorvex::catalog
