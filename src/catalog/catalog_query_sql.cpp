/*
 * Turns a page request and a query shape into SQL text plus the values for its question marks.
 * build_query_pieces drives the work: it takes the sort, appends predicates in a fixed order and
 * pushes each value with the predicate that holds its mark, so values follow text order. When
 * duplicates are folded, the collected predicates move into a WITH prefix and the outer query
 * keeps one position test. Several functions spell out the same five-column group, and these must
 * change together. The SQL calls zorv_ functions, which the executing connection must provide.
 */
#include "catalog/catalog_query_sql.h"

#include <boost/json/value.hpp>
#include <variant>

#include "catalog/catalog_projection.h"

namespace zorvex::catalog {
namespace {

constexpr std::string_view kNotRemoved = "NOT EXISTS(SELECT 1 FROM removed r WHERE r.id=p.channel_id)";
// One-byte ranks: in ascending byte order 00 (favourite) comes before 01, whatever sort key
// follows.
constexpr std::string_view kFavoriteRank =
    "(CASE WHEN EXISTS(SELECT 1 FROM favorite f WHERE f.id=p.channel_id) THEN x'00' ELSE x'01' END)";
// A channel without a speed row counts as fast. The text reads channel_speed_v1, so it is used
// only when slow_present is set.
constexpr std::string_view kSlowRank =
    "(CASE WHEN EXISTS(SELECT 1 FROM channel_speed_v1 s WHERE s.channel_id=p.channel_id AND s.slow=1) THEN "
    "x'01' ELSE x'00' END)";
// These five columns identify an exact group. endpoint_member_match_sql, ppv_groups and the
// PARTITION BY in endpoint_members_sql must use the same five.
constexpr std::string_view kGroupColumns = "am.endpoint_key,am.preferred,am.custom_category,am.guide_source,am.guide_channel";

// The first `limit` characters of a UTF-8 text (the folded texts are valid UTF-8).
std::vector<char32_t> leading_characters(std::string_view text, std::size_t limit) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone decides the length, so a stray continuation byte would be read as the
    // start of a two-byte character.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Strips the length bits. For C3 A9 the mask is FF>>3 = 1F, leaving 3; the loop then makes
    // 3<<6 | 29 = E9.
    char32_t c = length == 1 ? lead : static_cast<char32_t>(lead & (0xFFu >> (length + 1)));
    // The second condition stops at the end of the text if the last sequence is cut short.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6) | static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) {
    // Continuation bytes have the form 10xxxxxx; skipping them counts characters instead of bytes.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The byte length of the first three characters.
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // The lead byte of the next character ends the prefix. For three characters of "été news"
      // that is the blank at index 5 (2+1+2 bytes); shorter texts are returned whole.
      if (seen == characters) return i;
      ++seen;
    }
  }
  return text.size();
}

std::string sort_column(CatalogSort sort) {
  switch (sort) {
    case CatalogSort::Source: return "p.source_key";
    case CatalogSort::Name: return "p.name_key";
    case CatalogSort::Geography: return "p.geography_key";
  }
  return "p.source_key";
}

// Builds the key from the least to the most significant part: column, slow byte, favourite byte,
// watch rank. Concatenation yields text in SQLite, so the CAST restores a BLOB that is compared
// byte by byte.
std::string sort_expression(const CatalogPageQuery& query, const QueryShape& shape) {
  const std::string column = sort_column(query.sort);
  std::string sort;
  if (query.favorites_first && shape.slow_present) {
    // The favourite byte leads: a slow favourite starts with 00 01 and still sorts before a fast
    // channel that is no favourite, 01 00.
    sort = "CAST(" + std::string(kFavoriteRank) + " || " + std::string(kSlowRank) + " || " + column + " AS BLOB)";
  } else if (query.favorites_first) {
    sort = "CAST(" + std::string(kFavoriteRank) + " || " + column + " AS BLOB)";
  } else if (shape.slow_present) {
    sort = "CAST(" + std::string(kSlowRank) + " || " + column + " AS BLOB)";
  } else {
    sort = column;
  }
  if (query.filter == CatalogFilter::Watched) sort = "CAST(zorv_watch_rank(p.channel_id) || " + sort + " AS BLOB)";
  return sort;
}

// No value means that the filter adds no condition here. The view may point into `shape` or
// `owned`, so both must outlive its use.
std::optional<std::string_view> filter_predicate(CatalogFilter filter, const QueryShape& shape,
                                                 std::string& owned) {
  switch (filter) {
    case CatalogFilter::News: return "instr(p.category_key,'news')>0";
    case CatalogFilter::Sports:
      // A sports selection already restricts the rows.
      if (shape.sports && shape.sports->selection) return std::nullopt;
      owned = "(instr(p.category_key,'sports')>0 OR zorv_sports_evidence(c.name,c.category," +
              shape.effective_category + "))";
      return owned;
    case CatalogFilter::Movies: return "instr(p.category_key,'movie')>0";
    case CatalogFilter::Unresponsive: return shape.unresponsive_predicate;
    // Favorites, Ppv and Watched get their conditions in build_query_pieces, and All needs none.
    case CatalogFilter::All:
    case CatalogFilter::Favorites:
    case CatalogFilter::Ppv:
    case CatalogFilter::Watched: break;
  }
  return std::nullopt;
}

// Null asks for channels without a value, a string for equality; other kinds of value add nothing.
// Every key present narrows the result further, as the predicates are joined with AND.
void append_geography(const std::map<std::string, boost::json::value>& geography,
                      std::vector<std::string>& predicates, QueryParams& params) {
  // std::map walks the keys in ascending order: countries, country, region, state.
  for (const auto& [key, value] : geography) {
    if (key == "countries") {
      if (!value.is_array()) continue;
      std::string marks;
      for (const auto& code : value.get_array()) {
        // A skipped element adds neither mark nor parameter, which keeps the two counts equal.
        if (!code.is_string()) continue;
        marks += marks.empty() ? "?" : ",?";
        params.emplace_back(std::string(code.get_string().data(), code.get_string().size()));
      }
      // With no usable code this becomes IN (), which SQLite accepts and which matches no row.
      predicates.push_back("c.country IN (" + marks + ")");
    } else if (key == "country" || key == "region" || key == "state") {
      if (value.is_null()) {
        predicates.push_back("c." + key + " IS NULL");
      } else if (value.is_string()) {
        predicates.push_back("c." + key + "=?");
        params.emplace_back(std::string(value.get_string().data(), value.get_string().size()));
      }
    }
  }
}

// Grouped lists test the predicates against every member, so a group matches when any member
// does, and is listed once;
// with a football rank, a group takes the best rank of its matching members.
void group_pieces(QueryPieces& pieces, const std::optional<std::string>& football_rank) {
  // Both forms give one row per group: DISTINCT without a rank, GROUP BY with one. If two members
  // rank 02 and 00, MIN gives the group 00.
  const std::string columns = football_rank
                                  ? std::string(kGroupColumns) + ", MIN(" + *football_rank + ") AS football_rank"
                                  : "DISTINCT " + std::string(kGroupColumns);
  const std::string tail = football_rank ? "\n GROUP BY " + std::string(kGroupColumns) : "";
  // where() has to be read before the predicates are replaced below. Each table expression uses
  // the ones before it, so their order is fixed too.
  pieces.with_prefix = endpoint_members_sql() + endpoint_ppv_groups_sql() +
                       ", matching_aliases AS MATERIALIZED(SELECT " + columns +
                       " FROM endpoint_members am JOIN ppv_groups ppg ON " +
                       endpoint_member_match_sql("ppg", "am") +
                       " JOIN catalog_projection p ON p.channel_id=am.channel_id JOIN channel c ON "
                       "c.id=p.channel_id WHERE " +
                       pieces.where() + tail + ") ";
  // This clause has no alias c, so the outer sort may use only p, em and ma.
  pieces.from =
      "catalog_projection p JOIN endpoint_members em ON em.channel_id=p.channel_id JOIN matching_aliases ma ON " +
      endpoint_member_match_sql("ma", "em");
  // The first member stands for the group even if only another member matched, because the match
  // was decided per group in matching_aliases.
  pieces.predicates = {"em.position=1"};
  pieces.grouped = true;
}

}  // namespace

// The text views point into `params`, which must therefore outlive the result and stay unchanged.
std::vector<database::Param> as_params(const QueryParams& params) {
  std::vector<database::Param> out;
  out.reserve(params.size());
  for (const auto& value : params) {
    std::visit(
        [&out](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            out.emplace_back(std::string_view(v));
          } else {
            out.emplace_back(v);
          }
        },
        value);
  }
  return out;
}

// Expects a non-empty text. Three characters are decoded at most, which is enough to tell the
// short tokens from the trigram.
NgramToken ngram_token(std::string_view text) {
  const auto characters = leading_characters(text, 3);
  if (characters.size() == 1) return {"catalog_shortgram", shortgram_token(characters[0])};
  if (characters.size() == 2) return {"catalog_shortgram", shortgram_token(characters[0], characters[1])};
  std::string phrase = "\"";
  for (const char byte : text.substr(0, prefix_bytes(text, 3))) {
    phrase += byte;
    // Doubling keeps a quote inside the FTS5 phrase: a"bc gives the characters a, " and b, written
    // as "a""b".
    if (byte == '"') phrase += '"';
  }
  phrase += '"';
  return {"catalog_trigram", phrase};
}

// Works in two steps: the indexes supply candidate rows by the first characters, then instr checks
// the whole text. For "abcdef" the index is asked only for "abc". Rows with exactly this provider
// key are candidates as well.
void append_search_predicate(std::string_view normalized, std::string_view word_form,
                             std::vector<std::string>& predicates, QueryParams& params) {
  const NgramToken first = ngram_token(normalized);
  std::string candidates =
      "SELECT rowid FROM " + std::string(first.table) + " WHERE " + std::string(first.table) + " MATCH ?";
  params.emplace_back(first.token);
  if (!word_form.empty() && character_count(word_form) > 0) {
    const NgramToken second = ngram_token(word_form);
    // Equal tokens would fetch the same candidates twice, so the second MATCH and its parameter
    // are left out together.
    if (second != first) {
      candidates += " UNION ALL SELECT rowid FROM " + std::string(second.table) + " WHERE " +
                    std::string(second.table) + " MATCH ?";
      params.emplace_back(second.token);
    }
  }
  candidates += " UNION ALL SELECT rowid FROM catalog_projection WHERE provider_key=?";
  // The normalised text fills three marks (candidate provider key, search_text, provider key) and
  // the word form the last two. These pushes must keep the order of the marks in the text.
  for (int i = 0; i < 3; ++i) params.emplace_back(std::string(normalized));
  for (int i = 0; i < 2; ++i) params.emplace_back(std::string(word_form));
  // The <>'' test matters because instr finds an empty text at position 1, so an empty word form
  // would let every candidate through.
  predicates.push_back("p.rowid IN(" + candidates +
                       ") AND (instr(p.search_text,?)>0 OR p.provider_key=? OR (?<>'' AND instr(p.alias_text,?)>0))");
}

// AND binds tighter than OR, so a predicate with an OR at its top level must bring its own
// parentheses.
std::string QueryPieces::where() const {
  std::string text;
  for (const auto& predicate : predicates) {
    if (!text.empty()) text += " AND ";
    text += predicate;
  }
  return text;
}

// The outer parentheses let a caller put NOT in front and negate both tests.
std::string ppv_expression_sql(std::string_view effective_category) {
  return "(zorv_ppv(c.name,c.category) OR zorv_ppv(''," + std::string(effective_category) + "))";
}

// Only the search, the guide evidence and the geography push parameters, in that order. A new
// predicate with a mark must push its value at the same point in the sequence.
QueryPieces build_query_pieces(const CatalogPageQuery& query, const QueryShape& shape) {
  QueryPieces pieces;
  const bool grouped = shape.grouping_available && query.filter != CatalogFilter::Watched;
  pieces.sort = sort_expression(query, shape);
  auto& predicates = pieces.predicates;
  predicates.emplace_back(kNotRemoved);
  const SportsShape* sports = shape.sports ? &*shape.sports : nullptr;
  const std::string& category = shape.effective_category;
  const std::string listed = "(c.name,c.category," + category + ",p.search_text||char(10)||p.provider_key)";
  std::optional<std::string> football_rank;
  // A selection takes precedence: the search text is then not used, even when it is filled.
  if (sports && sports->selection) {
    // The channel's own texts match the selection, or the guide match found it.
    const std::string own = "zorv_sports_list_channel" + listed;
    const std::string matched = "(" + own + " OR zorv_sports_cached(c.id))";
    if (query.filter == CatalogFilter::All && sports->football_only) {
      // Coverage widens the match, and the next predicate removes entertainment from the widened
      // set.
      predicates.push_back("(" + matched + " OR zorv_football_coverage(c.name,c.category," + category + "))");
      predicates.push_back("NOT zorv_football_entertainment(c.category," + category + ")");
      // Rows reaching ELSE passed through coverage alone, so they follow own-text matches (00) and
      // guide matches (01).
      football_rank = "CASE WHEN " + own + " THEN x'00' WHEN zorv_sports_cached(c.id) THEN x'01' ELSE x'02' END";
    } else {
      predicates.push_back(matched);
    }
  } else if (!shape.normalized_text.empty()) {
    append_search_predicate(shape.normalized_text, shape.word_form, predicates, pieces.params);
    if (sports) {
      // Channels the guide match found count as found by the search.
      predicates.back() = "(" + predicates.back() + " OR p.channel_id IN(SELECT value FROM json_each(?)))";
      pieces.params.emplace_back(sports->evidence_json);
    }
  }
  // Takes the flag as SQL text, so the same rule serves a channel's own expression, the group's
  // ppg.ppv and the constants 0 and 1.
  const auto ppv_test = [&](const std::string& ppv) {
    if (query.filter == CatalogFilter::Ppv) return ppv;
    if (sports && sports->selection && sports->include_ppv) {
      // Free channels pass as usual; a pay-per-view channel passes only if its texts or the cached
      // guide match belong to the selection.
      return "(NOT " + ppv + " OR zorv_sports_ppv_list_channel" + listed + " OR zorv_sports_ppv_cached(c.id))";
    }
    return "NOT " + ppv;
  };
  std::optional<std::size_t> ppv_at;
  if (query.filter == CatalogFilter::Watched) {
    predicates.emplace_back("p.channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))");
  } else {
    // Remembers where the pay-per-view test stands, so that the member tests can leave it out.
    ppv_at = predicates.size();
    const std::string own = shape.own_ppv.empty() ? ppv_expression_sql(shape.effective_category) : shape.own_ppv;
    predicates.push_back(ppv_test(grouped ? "ppg.ppv" : own));
  }
  if (query.favorites_only || query.filter == CatalogFilter::Favorites) {
    predicates.emplace_back("p.channel_id IN(SELECT id FROM favorite)");
  }
  // Declared outside the if because by_filter may be a view of it.
  std::string owned;
  if (const auto by_filter = filter_predicate(query.filter, shape, owned)) predicates.emplace_back(*by_filter);
  if (query.hide_adult) {
    predicates.emplace_back("instr(p.category_key,'xxx')=0 AND instr(p.category_key,'adult')=0");
    if (query.filter == CatalogFilter::Watched) predicates.emplace_back("NOT zorv_watch_adult(c.category)");
  }
  append_geography(query.geography, predicates, pieces.params);
  if (grouped) {
    // Copied before group_pieces replaces the predicates and before the rank is put in front of
    // the sort.
    MemberTests members{{}, ppv_test("0"), ppv_test("1"), football_rank.value_or(""), pieces.sort};
    for (std::size_t i = 0; i < predicates.size(); ++i) {
      // The grouped form of this test holds no mark, so leaving it out does not shift the
      // parameters.
      if (i == ppv_at) continue;
      members.predicates += (members.predicates.empty() ? "" : " AND ") + predicates[i];
    }
    pieces.members = std::move(members);
    group_pieces(pieces, football_rank);
  }
  if (football_rank) {
    // The rank becomes the most significant part of the key. A grouped query reads the best rank
    // from ma, since the expression itself needs c.
    pieces.sort = "CAST((" + (grouped ? std::string("ma.football_rank") : *football_rank) + ") || " + pieces.sort +
                  " AS BLOB)";
    pieces.football_ranked = true;
  }
  return pieces;
}

// Numbers the members of each group by ordinal, then id. Two unmapped channels on one endpoint get
// positions 1 and 2; marking one as favourite splits the group and both get 1. The PARTITION BY
// expressions must mirror the selected columns, and they put NULLs together.
std::string endpoint_members_sql(std::string_view member_condition) {
  return "WITH endpoint_members AS MATERIALIZED(SELECT e.channel_id,e.endpoint_key,c.ordinal,EXISTS(SELECT 1 "
         "FROM favorite f WHERE f.id=c.id) AS preferred,(SELECT o.category FROM channel_category_override o "
         "WHERE o.channel_id=c.id) AS custom_category,(SELECT m.guide_source_id FROM guide_mapping m WHERE "
         "m.app_channel_id=c.id AND m.catalog_source_id=c.source_id) AS guide_source,(SELECT m.xmltv_channel_id "
         "FROM guide_mapping m WHERE m.app_channel_id=c.id AND m.catalog_source_id=c.source_id) AS "
         "guide_channel,ROW_NUMBER() OVER(PARTITION BY e.endpoint_key,EXISTS(SELECT 1 FROM favorite f WHERE "
         "f.id=c.id),(SELECT o.category FROM channel_category_override o WHERE o.channel_id=c.id),(SELECT "
         "m.guide_source_id FROM guide_mapping m WHERE m.app_channel_id=c.id AND "
         "m.catalog_source_id=c.source_id),(SELECT m.xmltv_channel_id FROM guide_mapping m WHERE "
         "m.app_channel_id=c.id AND m.catalog_source_id=c.source_id) ORDER BY c.ordinal,c.id) AS position FROM "
         "catalog_endpoint_projection_v1 e JOIN channel c ON c.id=e.channel_id WHERE NOT EXISTS(SELECT 1 FROM "
         "removed r WHERE r.id=c.id)" +
         (member_condition.empty() ? std::string() : " AND " + std::string(member_condition)) + ") ";
}

// MAX makes one pay-per-view member mark the whole group. The text starts with a comma and reads
// endpoint_members, so it must follow that prefix.
std::string endpoint_ppv_groups_sql() {
  return ", ppv_groups AS MATERIALIZED(SELECT pm.endpoint_key,pm.preferred,pm.custom_category,"
         "pm.guide_source,pm.guide_channel,MAX((zorv_ppv(pc.name,pc.category) OR "
         "zorv_ppv('',pm.custom_category))) AS ppv FROM endpoint_members pm JOIN channel pc ON "
         "pc.id=pm.channel_id GROUP BY pm.endpoint_key,pm.preferred,pm.custom_category,"
         "pm.guide_source,pm.guide_channel) ";
}

// The last three columns can be NULL and are compared with IS; with = a group without an override
// or guide mapping would never join itself.
std::string endpoint_member_match_sql(std::string_view a, std::string_view b) {
  const std::string x(a);
  const std::string y(b);
  return x + ".endpoint_key=" + y + ".endpoint_key AND " + x + ".preferred=" + y + ".preferred AND " + x +
         ".custom_category IS " + y + ".custom_category AND " + x + ".guide_source IS " + y + ".guide_source AND " +
         x + ".guide_channel IS " + y + ".guide_channel";
}

// Repeats the group test for a single channel without the WITH tables. A channel without an
// endpoint row gives a NULL key, so nothing matches and the result is 0. The alias must not be pe
// or pc, which the text uses itself.
std::string endpoint_group_ppv_sql(std::string_view x_alias) {
  const std::string x(x_alias);
  return "EXISTS(SELECT 1 FROM catalog_endpoint_projection_v1 pe JOIN channel pc ON pc.id=pe.channel_id WHERE "
         "pe.endpoint_key=(SELECT endpoint_key FROM catalog_endpoint_projection_v1 WHERE channel_id=" +
         x + ".id) AND EXISTS(SELECT 1 FROM favorite WHERE id=pc.id)=EXISTS(SELECT 1 FROM favorite WHERE id=" + x +
         ".id) AND (SELECT category FROM channel_category_override WHERE channel_id=pc.id) IS (SELECT category "
         "FROM channel_category_override WHERE channel_id=" +
         x +
         ".id) AND (SELECT guide_source_id FROM guide_mapping WHERE catalog_source_id=pc.source_id AND "
         "app_channel_id=pc.id) IS (SELECT guide_source_id FROM guide_mapping WHERE catalog_source_id=" +
         x + ".source_id AND app_channel_id=" + x +
         ".id) AND (SELECT xmltv_channel_id FROM guide_mapping WHERE catalog_source_id=pc.source_id AND "
         "app_channel_id=pc.id) IS (SELECT xmltv_channel_id FROM guide_mapping WHERE catalog_source_id=" +
         x + ".source_id AND app_channel_id=" + x +
         ".id) AND NOT EXISTS(SELECT 1 FROM removed WHERE id=pc.id) AND (zorv_ppv(pc.name,pc.category) OR "
         "zorv_ppv('',(SELECT category FROM channel_category_override WHERE channel_id=pc.id))))";
}

}  // namespace zorvex::catalog
