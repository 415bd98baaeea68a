// The guide's query keys: lowercase hexadecimal SHA-256 digests of a compact JSON array of a
// query's inputs. A paged query compares the key in the cursor it is handed with the key of its
// own inputs, so a key changes whenever anything that changes the rows or their order changes.
// Also the search tokens and the SQL clauses and placeholders the guide queries build from them.
//
// Every key fails only when its text cannot be formed (memory): "guide-invalid-query".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/catalog_query_sql.h"
#include "catalog/sports_scope.h"
#include "common/error.h"
#include "guide/guide_records.h"

namespace zorvex::guide {

// Two lowercase hexadecimal digits per byte, in order, no separator.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The maximal runs of letters (L) and numbers (N) of the NFKC form in full lower case, in
// order, repeats kept: the stored channel names and programme search texts are folded the same
// way, so a capitalised search still finds them.
std::vector<std::string> guide_search_tokens(std::string_view text);

// [source id, tokens of the search, whether the search is blank after trimming].
Result<std::string> guide_channel_query_key(std::string_view source_id, std::string_view search);

// The programme query's key; `catalog_revision` is the catalog's metadata revision.
Result<std::string> guide_program_query_key(const ProgramQuery& query, std::int64_t catalog_revision);

// What the listed-channels query hands to its key, in key order; the meaning of the texts and the
// four revisions is the listing's.
struct ListedKeyInput {
  std::string scope;
  std::array<std::int64_t, 4> revisions{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> texts;
  std::optional<std::string> search;
  std::map<std::string, boost::json::value> geography;
  bool ppv = false;
  std::optional<catalog::Scope> sports;
  std::string tail;
};
inline constexpr std::string_view kListedGroupingPolicy = "exact-ordered-endpoints-policy-v2";
Result<std::string> guide_listed_query_key(const ListedKeyInput& input);

// [history ids or null, hide-adult choice (absent counts as true)].
Result<std::string> guide_history_scope_key(const std::optional<std::vector<std::string>>& history_ids,
                                            std::optional<bool> hide_adult);

// [first, second, third, allow-HTTP]: the source fingerprint is (id, location, kind); the
// refresh fingerprint is the same digest over (id, kind, location).
Result<std::string> guide_source_fingerprint(std::string_view id, std::string_view second, std::string_view third,
                                             bool allow_http);
Result<std::string> source_fingerprint_of(const GuideSource& source);
Result<std::string> refresh_fingerprint_of(const GuideSource& source);

// The digest of the channel ids themselves, as an array in ascending byte order.
Result<std::string> guide_interest_hash(const std::set<std::string, std::less<>>& channel_ids);

// The digest of the stored reviewed providers text as a JSON string, or of null.
Result<std::string> reviewed_providers_digest(const std::optional<std::string>& reviewed);

// Per token, in order: the token as the next text parameter N and " AND instr(<column>,?N)>0".
void append_channel_search_clauses(const std::vector<std::string>& tokens, std::string& sql,
                                   catalog::QueryParams& params);
void append_program_search_clauses(const std::vector<std::string>& tokens, std::string& sql,
                                   catalog::QueryParams& params);

// Per text i: a text parameter and the placeholder "?<first + i>".
void append_location_placeholders(const std::vector<std::string>& texts, std::size_t first_parameter,
                                  catalog::QueryParams& params, std::vector<std::string>& placeholders);

}  // namespace zorvex::guide
