// The SQL functions of the catalog's queries and their registrars, and the small checks of a
// query's inputs. Each query registers the functions it uses on its own connection just before
// its statement; a registration lives as long as the connection (or until replaced), and the
// state it captured (the watch-history ids) is freed with it.
//
// Functions are registered as UTF-8 and deterministic. Their bodies use the rules of
// text_folding.h, sports_vocabulary.h and geography_labels.h:
//   zorv_watch_ids()            the JSON array text of the watch-history ids
//   zorv_watch_adult(category)  whether the folded category contains xxx or adult
//   zorv_watched(id)            whether the id is in the watch history
//   zorv_watch_rank(id)         2-byte big-endian blob of its 0-based position, FF FF when absent
//   zorv_ppv(name, category)    whether either text names a pay-per-view event (texts or NULL;
//                               the category is read only when the name does not)
//   zorv_ppv_program(title, categories)  the same for a programme title (text or NULL) and the
//                               texts of its categories (parse_category_texts; NULL is none)
//   zorv_sports_evidence(name, category, effective category)  whether a text names an evidence
//                               alias of the sports vocabulary (a sport, league or team)
//   zorv_group_country(text)    the country code a group or channel text names, else NULL
// Those functions raise an SQL error for an argument of another SQL type (NULL too, where a text
// is required), for text that is not UTF-8 and for a categories text that is no category list.
//   zorv_sports_country(text), zorv_group_country_name(text)  that country's name, else NULL
// and, for one sports filter (sports_matching.h), whose arguments must be texts or NULL:
//   zorv_sports_channel, zorv_sports_ppv_channel (name, category, effective category)
//   zorv_sports_list_channel, zorv_sports_ppv_list_channel (the three and an extra text)
//   zorv_sports_program, zorv_sports_ppv_program (the three, title, description, categories JSON,
//                               extra text)
//   zorv_football_coverage (the three), zorv_football_entertainment (two categories)
//   zorv_sports_cached(id), zorv_sports_ppv_cached(id)  whether the guide match found the channel
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

struct SportsFilter;

inline constexpr std::size_t kMaxHistoryIds = 256;
inline constexpr std::size_t kMaxCategoriesBytes = 32768;

// The channels of the guide match of one sports query.
struct SportsChannelSets {
  std::unordered_set<std::string> sports_channels;      // a matching sports programme in the window
  std::unordered_set<std::string> sports_ppv_channels;  // one of them a sports pay-per-view event
  std::unordered_set<std::string> ppv_only_channels;    // only pay-per-view ones, the channel no match itself
};
inline constexpr std::size_t kMaxHistoryIdBytes = 16384;
inline constexpr std::size_t kMaxCursorChars = 262144;

// Whether a query's watch-history ids fit its filter: present exactly when the filter needs
// them; at most 256 ids, each (after trimming white space) not empty, at most 16,384 bytes, free
// of control characters and "://", not starting with "data:" or "file:" in any case; no
// id twice.
bool valid_history_ids(const std::optional<std::vector<std::string>>& ids, bool filter_needs_them);

// Registers zorv_watch_ids, zorv_watch_adult, zorv_watched and zorv_watch_rank over `ids`.
// Errors: "catalog-query-invalid" (more ids than a 16-bit position holds), the storage codes
// (fallback "catalog-query-database-failed"); functions registered before a failure stay.
Result<void> register_watch_functions(database::Connection& connection, const std::vector<std::string>& ids);

// Registers zorv_ppv and zorv_ppv_program. Errors: the storage codes (fallback
// "ppv-query-storage-failed").
Result<void> register_ppv_functions(database::Connection& connection);

// Registers zorv_sports_evidence. Errors: the storage codes (fallback
// "catalog-query-database-failed").
Result<void> register_sports_evidence_function(database::Connection& connection);

// Registers the sports filter functions with their own copies of `filter`; the two football
// functions only for the query "football" without sport or league. Errors: the storage codes
// (fallback "sports-query-storage-failed"); functions registered before a failure stay.
Result<void> register_sports_functions(database::Connection& connection, const SportsFilter& filter);

// Registers zorv_sports_cached and zorv_sports_ppv_cached over copies of the sets. Errors: as above.
Result<void> register_sports_cached_functions(database::Connection& connection, const SportsChannelSets& sets);

// The texts of a programme's categories: a JSON array (at most 32,768 bytes) of objects with a
// text and an optional language. Error: "sports-category-invalid".
Result<std::vector<std::string>> parse_category_texts(std::string_view text);
// Those texts joined by single spaces. Error: as parse_category_texts.
Result<std::string> categories_text(std::string_view text);

// Registers zorv_group_country, zorv_sports_country and zorv_group_country_name. Errors: the
// storage codes (fallback "catalog-query-database-failed").
Result<void> register_country_functions(database::Connection& connection);

// The bytes of a cursor: an even number (at most 262,144) of lower-case hexadecimal digits.
// Errors: "catalog-query-invalid-cursor".
Result<std::vector<std::uint8_t>> decode_catalog_cursor(std::string_view text);

// A revision: 1 to 19 ASCII digits, no sign, no leading zero, at most 2^63-1.
// Errors: "catalog-query-invalid-revision".
Result<std::int64_t> parse_catalog_revision(std::string_view text);

// The request's expected guide revision under the same rules; whatever is wrong with it is
// "catalog-query-invalid".
Result<std::int64_t> parse_expected_guide_revision(std::string_view text);

// Registers, for the account channel queries, zorv_watch_paid_adult (whether the NFKC, full
// lower-cased text contains "adult", "xxx", "18+", U+1F51E or "porn"; a text argument),
// zorv_group_country and zorv_group_country_name. Errors: the storage codes (fallback
// "account-catalog-query-storage-failed").
Result<void> register_account_catalog_functions(database::Connection& connection);

}  // namespace zorvex::catalog
