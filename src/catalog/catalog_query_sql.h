// The SQL pieces the paged catalog query is assembled from: the sort expression, the WHERE
// predicates with their positional parameters, the n-gram search over catalog_trigram and
// catalog_shortgram, the pay-per-view expression, and the WITH prefix and FROM clause that fold
// exact endpoint duplicates into one row. Pure text building: nothing here touches a connection,
// and request values only ever travel as parameters (the geography keys written into the text
// are the four the query accepts).
//
// Aliases: p is the catalog_projection row, c the channel row; grouped queries add em (the row's
// endpoint member), ma (its matching group) and ppg (the group's pay-per-view flag).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "catalog/catalog_page_records.h"
#include "database/sqlite.h"

namespace zorvex::catalog {

// Parameters own their texts; as_params gives the views a statement binds.
using QueryParams = std::vector<database::Value>;
std::vector<database::Param> as_params(const QueryParams& params);

// The n-gram token of a search text: table catalog_shortgram with "u" + 6 hex digits for one
// character, "b" + 6 + 6 for two; catalog_trigram with the first three characters as an FTS5
// phrase (double quotes doubled) for three or more.
struct NgramToken {
  std::string_view table;
  std::string token;
  friend bool operator==(const NgramToken&, const NgramToken&) = default;
};
NgramToken ngram_token(std::string_view text);

// The search predicate for a normalised text (not empty) and its word form, appended to `out`.
void append_search_predicate(std::string_view normalized, std::string_view word_form,
                             std::vector<std::string>& predicates, QueryParams& params);

// The sports scope of a query as the predicates use it.
struct SportsShape {
  bool selection = false;      // a sport or league named, or an alias recognised in the query
  bool include_ppv = false;
  bool football_only = false;  // the query is exactly "football", without sport or league
  std::string evidence_json;   // the JSON array of the channels the guide match found
};

// What the predicates and the sort depend on besides the query record.
struct QueryShape {
  bool grouping_available = false;  // catalog_endpoint_projection_v1 exists
  bool slow_present = false;        // some channel is marked slow
  std::string effective_category;   // <E>: effective_category_expression's text
  std::string normalized_text;      // the search text, trimmed and NFKC-folded
  std::string word_form;            // its words joined by single spaces
  // The predicate of the "unresponsive" filter; "0" (matches nothing) without channel checks.
  std::string unresponsive_predicate = "0";
  std::optional<SportsShape> sports;  // present exactly when the query has a sports scope
  // The pay-per-view expression of an ungrouped query when it is read from elsewhere than the
  // channel row (empty: the channel's own test).
  std::string own_ppv;
};

// A grouped query's tests of one endpoint member (aliases p and c), for a single pass over the
// members that forms the groups itself: the predicates without the group's pay-per-view test
// (with the same parameters as the query), that test with the group's flag false and true, the
// member's football rank (empty without ranking) and the sort before any rank.
struct MemberTests {
  std::string predicates;
  std::string ppv_when_free;
  std::string ppv_when_paid;
  std::string football_rank;
  std::string sort;
};

struct QueryPieces {
  std::string sort;                     // a BLOB expression, ordered ascending
  std::vector<std::string> predicates;  // joined with " AND "
  QueryParams params;                   // in the order of their "?"
  std::string with_prefix;              // empty, or "WITH ... " ending in a blank
  std::string from = "catalog_projection p JOIN channel c ON c.id=p.channel_id";
  bool grouped = false;
  bool football_ranked = false;  // the sort starts with the football rank
  std::optional<MemberTests> members;  // exactly when grouped
  std::string where() const;
};

// The pay-per-view expression of one channel c, without grouping.
std::string ppv_expression_sql(std::string_view effective_category);

// The pieces of one query. Grouping applies when it is available and the filter is not watched.
// A geography key other than countries, country, region and state is left out (the query entry
// refuses them first).
QueryPieces build_query_pieces(const CatalogPageQuery& query, const QueryShape& shape);

// The endpoint members of the live channels with their exact-group position (a WITH prefix
// ending in a blank). A condition on `e` (the channel's endpoint row) narrows the members; it
// must keep every member of each group it keeps, or the positions lose their meaning.
std::string endpoint_members_sql(std::string_view member_condition = {});
// The second one after it: per exact group, whether any member is pay-per-view (", ppv_groups
// AS MATERIALIZED(...) ", ending in a blank).
std::string endpoint_ppv_groups_sql();
// "<a>.endpoint_key=<b>.endpoint_key AND ..." over the five group columns.
std::string endpoint_member_match_sql(std::string_view a, std::string_view b);
// Whether any live member of channel <x>'s exact group is pay-per-view.
std::string endpoint_group_ppv_sql(std::string_view x);

}  // namespace zorvex::catalog
