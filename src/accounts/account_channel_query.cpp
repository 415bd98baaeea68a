/*
 * Answers one page of an account's channel list, or counts its channels per country, with SQL
 * spliced from the shared filter. A page query registers its SQL functions, opens a deferred
 * transaction, checks the caller's revisions inside it and runs its steps in a fixed order, later
 * steps using members that earlier ones filled. Rows come straight from LIMIT and OFFSET or, when
 * a query is repeated or has a sports scope, through an ordered list of channel ids. That list
 * lives in a one-entry cache shared by the whole process behind a lock. Rows are validated and
 * charged to a byte budget as they are taken.
 */
#include "accounts/account_channel_query.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "accounts/account_catalog_owner.h"
#include "accounts/account_channel_filter.h"
#include "accounts/account_sports_evidence.h"
#include "accounts/account_records.h"
#include "catalog/catalog_sql_functions.h"
#include "catalog/embedded_documents.h"
#include "catalog/sports_matching.h"
#include "catalog/sports_vocabulary.h"
#include "common/poisonable.h"
#include "database/sql_hooks.h"
#include "database/storage_errors.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::Param;
using database::Statement;
using IdSet = std::unordered_set<std::string>;

constexpr std::size_t kParameters = 20;

// The adult test of one expression.
std::string adult(std::string_view x) {
  // The marks tested without lower() have no letter case. The outer parentheses let a caller put
  // NOT in front of the whole test.
  const std::string e(x);
  return "(instr(lower(" + e + "),'adult')>0 OR instr(lower(" + e + "),'xxx')>0 OR instr(" + e + ",'18+')>0 OR instr(" +
         e + ",'\U0001F51E')>0 OR instr(lower(" + e + "),'porn')>0)";
}

std::string watched_adult(std::string_view x) {
  return "(" + adult(x) + " OR zorv_watch_paid_adult(" + std::string(x) + "))";
}

std::string adult_and_country(std::string_view c, bool hide_adult) {
  const std::string e(c);
  // A NULL ?20 switches the country test off, and an empty one keeps just the channels without a
  // country. Otherwise commas are put around both sides so that whole codes match: with ?20
  // 'us,gb' and a channel in 'gb', ',us,gb,' contains ',gb,'. A NULL country makes instr NULL and
  // drops the row.
  const std::string prefix = hide_adult ? " AND NOT " + adult(c) : "";
  return prefix + " AND (?20 IS NULL OR (?20='' AND zorv_group_country(" + e +
         ") IS NULL) OR (?20<>'' AND instr(','||?20||',',','||zorv_group_country(" + e + ")||',')>0))";
}

// One cached ordered list of a query's channel ids.
struct ChannelList {
  // The lists are shared and const, so a copy taken under the lock is cheap and can be read after
  // the lock is released, even if the cache entry is replaced meanwhile.
  std::shared_ptr<const std::vector<std::string>> ids;
  // The number of catalog entries before preferences and filters, kept so that a cached page need
  // not count them again.
  std::uint64_t catalog_size = 0;
  std::uint64_t length = 0;
  // The sports evidence found when the list was built; a later page needs it to mark its rows in
  // the same way.
  std::shared_ptr<const IdSet> ppv;
};

// A key without a list means the query was seen but no list has been stored for it. A different
// query overwrites the entry, so two alternating queries keep evicting each other.
struct CacheEntry {
  std::string key;
  std::optional<ChannelList> list;
};

Poisonable<CacheEntry>& channel_list_cache() {
  static Poisonable<CacheEntry> cache{"account-media-cache-lock"};
  return cache;
}

// Every query of a page: its pieces of SQL and its parameters.
struct QueryText {
  AccountChannelFilter filter;
  std::string where;  // conditions and the further ones
  std::string order;
  // Set when the order uses ranks or country names that position_anchor does not express as a
  // plain comparison.
  bool row_number_anchor = false;
  std::optional<std::string> country;
};

// The sorts all end in the channel id, which breaks ties, so OFFSET pages of an unchanged catalog
// neither repeat nor skip a row. The later blocks put their term in front, so the last one added
// weighs most: favourites first by name gives the flag descending, then the name, then the id.
std::string order_text(const Query& query, std::string_view c, std::string_view f, bool sports_first) {
  const std::string e(c);
  std::string order;
  switch (query.sort) {
    case AccountChannelSort::Source: order = "e.channel_id"; break;
    case AccountChannelSort::Name: order = "e.name COLLATE NOCASE,e.channel_id"; break;
    case AccountChannelSort::Category: order = e + " COLLATE NOCASE,e.name COLLATE NOCASE,e.channel_id"; break;
    case AccountChannelSort::Country:
      // IS NULL yields 0 or 1, which puts channels with a known country before those without one.
      order = "zorv_group_country_name(" + e + ") IS NULL,zorv_group_country_name(" + e + ")," + e +
              " COLLATE NOCASE,e.name COLLATE NOCASE,e.channel_id";
      break;
  }
  if (query.favorites_first) order = std::string(f) + " DESC," + order;
  if (query.filter == AccountChannelFilterKind::Watched) order = "zorv_watch_rank(e.channel_id)," + order;
  if (sports_first) {
    // Listed channels rank 0, those known through evidence 1, and the rest 2, such as channels
    // that only the football coverage test let in.
    order = "CASE WHEN zorv_sports_list_channel(e.name,e.category," + e +
            ",COALESCE(e.provider_id,'')||char(10)||COALESCE(e.epg_id,'')||char(10)||"
            "COALESCE(zorv_sports_country(e.category),'')) THEN 0 WHEN zorv_sports_cached(e.channel_id) THEN 1 ELSE 2 "
            "END," +
            order;
  }
  return order;
}

std::string further_conditions(const Query& query, std::string_view c, std::string_view f) {
  std::string w = adult_and_country(c, query.hide_adult);
  // The flag expression is 0 or 1, so it can stand as a condition by itself.
  if (query.favorites_only) w += " AND " + std::string(f);
  if (query.filter == AccountChannelFilterKind::Watched) {
    w += " AND e.channel_id IN(SELECT value FROM json_each(zorv_watch_ids()))";
    // The stricter test runs on the stored and on the effective category, so a category override
    // cannot bring back a channel whose stored category is adult.
    if (query.hide_adult) w += " AND NOT " + watched_adult("e.category") + " AND NOT " + watched_adult(c);
  }
  return w;
}

// The twenty parameters: ?1 to ?4 of the query, `extra` from ?5 on, NULL up to ?19, the country.
std::vector<Param> parameters(const Query& query, const QueryText& text, std::vector<Param> extra = {}) {
  std::vector<Param> params;
  params.reserve(kParameters);
  params.emplace_back(std::string_view(query.account_id));
  params.emplace_back(std::string_view(query.query));
  if (query.category) {
    params.emplace_back(std::string_view(*query.category));
  } else {
    params.emplace_back(nullptr);
  }
  params.emplace_back(filter_name(query.filter));
  // The extras start at ?5 and the padding keeps the country at ?20. With one extra, fourteen
  // NULLs fill ?6 to ?19; more than fifteen extras would push the country out of its place.
  for (Param& p : extra) params.push_back(std::move(p));
  while (params.size() < kParameters - 1) params.emplace_back(nullptr);
  if (text.country) {
    params.emplace_back(std::string_view(*text.country));
  } else {
    params.emplace_back(nullptr);
  }
  return params;
}

template <class T>
Result<T> queried(database::SqlResult<T> result) {
  if (!result) return std::unexpected(account_query_storage_error(result.error()));
  // A void result has no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

Result<Statement> prepared(Connection& connection, const std::string& sql, const std::vector<Param>& params) {
  auto statement = queried(connection.prepare(sql));
  if (!statement) return statement;
  if (auto bound = queried(statement->bind_all(params)); !bound) return std::unexpected(bound.error());
  return statement;
}

Result<std::int64_t> count_of(Connection& connection, const std::string& sql, const std::vector<Param>& params) {
  auto statement = prepared(connection, sql, params);
  if (!statement) return std::unexpected(statement.error());
  auto row = queried(statement->step());
  if (!row) return std::unexpected(row.error());
  // COUNT without GROUP BY yields one row even over an empty set, so a missing row is treated as a
  // storage failure.
  if (!*row) return fail("account-catalog-query-storage-failed");
  return queried(statement->column_int(0));
}

// The database file's identity, its path, its length and its last-write time; none when any
// cannot be read.
std::optional<std::string> database_file_stamp(Connection& connection) {
  const std::filesystem::path path = connection.path();
  struct stat info {};
  // Without a file to stat there is no stamp, hence no cache key, and the query takes the direct
  // path.
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto number = static_cast<std::uint64_t>(info.st_ino);
  const auto nanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  // The inode is written as its high and low 32 bits: 4294967298 becomes "1:2". Size and write
  // time follow the path, so a change of either gives a new cache key.
  return std::to_string(static_cast<std::uint64_t>(info.st_dev)) + ":" + std::to_string(number >> 32) + ":" +
         std::to_string(number & 0xFFFF'FFFFu) + "\n" + path.string() + "\n" +
         std::to_string(static_cast<std::int64_t>(info.st_size)) + ":" + std::to_string(nanoseconds);
}

std::string cache_key(std::string_view stamp, const Query& query, const AccountQueryAuthority& authority,
                      std::string_view order) {
  // A missing text becomes JSON null, which keeps "no category" apart from an empty category.
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
  };
  bj::value history = nullptr;
  if (query.history_ids) {
    bj::array ids;
    for (const std::string& id : *query.history_ids) ids.emplace_back(id);
    history = std::move(ids);
  }
  // A JSON array keeps the borders between fields, so neighbouring texts cannot run together into
  // the same key. Sort and favourites-first enter through the order text. Start index, page size
  // and anchor are left out because they choose a part of the list and do not change it, which
  // lets successive pages share one list. Any new input that changes which ids are listed, or
  // their order, must be added here.
  bj::array key{bj::value(stamp),
                bj::value(query.account_id),
                bj::value(authority.account_revision),
                bj::value(authority.media_revision),
                bj::value(authority.preferences_revision),
                authority.guide_revision ? bj::value(*authority.guide_revision) : bj::value(nullptr),
                bj::value(query.query),
                query.sports ? catalog::sports_filter_value(*query.sports) : bj::value(nullptr),
                bj::value(catalog::sports_vocabulary_text()),
                text_or_null(query.category),
                bj::value(filter_name(query.filter)),
                bj::value(query.favorites_only),
                std::move(history),
                text_or_null(query.country),
                bj::value(order),
                bj::value(query.hide_adult)};
  return bj::serialize(key);
}

bool is_ppv_row(const AccountChannelRow& row, const IdSet& evidence) {
  // Evidence can mark a channel whose own texts say nothing; otherwise the name and both the
  // effective and the stored category are tried.
  return evidence.contains(row.id) || catalog::is_pay_per_view_text(row.name) ||
         catalog::is_pay_per_view_text(row.category) || catalog::is_pay_per_view_text(row.original_category);
}

bool check_display_text(std::string_view text) {
  // The length is in bytes. Refusing "://" keeps a text that carries an address out of the page.
  if (text.size() > 16384 || has_control_character(text) || text.find("://") != std::string_view::npos) return false;
  return text.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos;
}

bool check_category_text(std::string_view text) {
  // Unlike a display text, a category may be empty or blank.
  return text.size() <= 16384 && !has_control_character(text) && text.find("://") == std::string_view::npos;
}

bool check_account_channel_row(const AccountChannelRow& row, std::string_view account_id) {
  const auto optional_ok = [](const std::optional<std::string>& text) { return !text || check_display_text(*text); };
  // The id must carry this account's own id, so a row stored under another account's channel id
  // fails the page.
  return is_account_channel_id(row.id, account_id) && is_lower_hex_32(row.stream_reference) &&
         check_display_text(row.name) && check_category_text(row.category) &&
         check_category_text(row.original_category) && optional_ok(row.provider_id) && optional_ok(row.epg_id);
}

Result<AccountChannelRow> read_row(const Statement& statement) {
  AccountChannelRow row;
  // The column numbers follow the select list in row_text, and the two must change together: 2 is
  // the effective category and 7 the stored one.
  for (const auto& [column, member] : {std::pair{0, &AccountChannelRow::id}, std::pair{1, &AccountChannelRow::name},
                                       std::pair{2, &AccountChannelRow::category},
                                       std::pair{5, &AccountChannelRow::stream_reference},
                                       std::pair{7, &AccountChannelRow::original_category}}) {
    auto text = queried(statement.column_text(column));
    if (!text) return std::unexpected(text.error());
    row.*member = std::move(*text);
  }
  for (const auto& [column, member] :
       {std::pair{3, &AccountChannelRow::provider_id}, std::pair{4, &AccountChannelRow::epg_id}}) {
    // A NULL leaves the optional empty, which the later row check accepts; an empty text would
    // fail it.
    if (statement.column_is_null(column)) continue;
    auto text = queried(statement.column_text(column));
    if (!text) return std::unexpected(text.error());
    row.*member = std::move(*text);
  }
  auto favorite = queried(statement.column_int(6));
  if (!favorite) return std::unexpected(favorite.error());
  row.favorite = *favorite != 0;
  return row;
}

// Everything of one query that builds a page.
class PageQuery {
 public:
  // The object keeps references, so connection, query and admission check must outlive it. It
  // serves a single run, since rows, seen ids and the budget build up in its members.
  PageQuery(Connection& connection, const Query& query, const AdmissionCheck& admit)
      : connection_(connection), query_(query), admit_(admit) {}

  Result<AccountChannelPage> run(AccountQueryPath* path);

 private:
  Result<void> prepare_sports();
  Result<void> build_text();
  Result<void> choose_path();
  Result<void> totals();
  Result<void> position_anchor();
  Result<void> read_rows();
  Result<AccountChannelPage> reply();

  std::string row_text() const {
    const AccountChannelFilter& f = text_.filter;
    // The text ends inside its WHERE part, so a caller can append a further " AND" condition or an
    // ORDER BY directly.
    return "SELECT e.channel_id,e.name," + std::string(f.category_expr) + ",e.provider_id,e.epg_id,e.stream_ref," +
           std::string(f.favorite_expr) + ",e.category" + f.from_where + text_.where;
  }
  Result<bool> add_row(AccountChannelRow row);

  Connection& connection_;
  const Query& query_;
  const AdmissionCheck& admit_;
  AccountQueryAuthority authority_;
  std::optional<catalog::SportsFilter> sports_;
  QueryText text_;
  std::optional<std::string> key_;
  std::optional<ChannelList> cached_;
  // True when positions refer to the ordered id list, false when they are SQL offsets.
  bool list_path_ = false;
  // Starts as an empty set and not as null, because add_row dereferences it for queries without a
  // sports scope too.
  std::shared_ptr<const IdSet> ppv_ = std::make_shared<const IdSet>();
  std::uint64_t catalog_size_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t start_ = 0;
  std::optional<std::uint64_t> anchor_index_;
  std::vector<AccountChannelRow> rows_;
  std::unordered_set<std::string> seen_ids_;
  std::unordered_set<std::string> seen_references_;
  // Bytes counted towards kAccountChannelPageBytes. Just the row texts are added later, so the
  // starting value is the whole allowance for the page's other fields.
  std::size_t budget_ = 512;
  AccountQueryPath path_ = AccountQueryPath::Direct;
};

Result<void> PageQuery::prepare_sports() {
  if (!query_.sports) return {};
  auto checked = catalog::validate_sports_filter(*query_.sports, query_.query);
  if (!checked) return std::unexpected(checked.error());
  // From here on the validated filter is used for the SQL text and the evidence; the caller's own
  // form serves as part of the cache key.
  sports_ = std::move(*checked);
  return catalog::register_sports_functions(connection_, *sports_);
}

Result<void> PageQuery::build_text() {
  // Needs sports_ from prepare_sports, since a scope changes the clauses and the order.
  auto filter = account_channel_filter_sql(connection_, sports_ ? &*sports_ : nullptr);
  if (!filter) return std::unexpected(filter.error());
  text_.filter = std::move(*filter);
  const std::string_view c = text_.filter.category_expr;
  const std::string_view f = text_.filter.favorite_expr;
  text_.where = text_.filter.conditions + further_conditions(query_, c, f);
  const bool sports_first = query_.filter == AccountChannelFilterKind::All && sports_ &&
                            catalog::is_football_only_scope(*sports_);
  text_.order = order_text(query_, c, f, sports_first);
  // Source, name and category order can be counted with a comparison against the anchor's own
  // values; these three cases need the row number instead.
  text_.row_number_anchor = query_.sort == AccountChannelSort::Country || sports_first ||
                            query_.filter == AccountChannelFilterKind::Watched;
  text_.country = query_.country;
  return {};
}

Result<void> PageQuery::choose_path() {
  // Must follow build_text, because the order text is part of the key.
  if (auto stamp = database_file_stamp(connection_)) key_ = cache_key(*stamp, query_, authority_, text_.order);
  bool known = false;
  if (key_) {
    // The guard ends with this block, so the lock is not held while evidence is computed or rows
    // are read.
    auto entry = channel_list_cache().lock();
    if (!entry) return std::unexpected(entry.error());
    if ((*entry)->key == *key_) {
      known = true;
      cached_ = (*entry)->list;
    } else {
      (*entry)->key = *key_;
      (*entry)->list.reset();
    }
  }
  // Without a sports scope the first query only leaves its key and runs directly, the second with
  // that key builds the list, and a third finds it ready. A one-off query thus never pays for
  // listing every id.
  list_path_ = known;
  if (sports_) {
    if (cached_) {
      catalog::SportsChannelSets sets;
      // The cached ids stand in for the evidence. Rows are still read through the full conditions,
      // and with their ids registered in both sets the sports tests that led to the list need not
      // be computed again.
      sets.sports_channels.insert(cached_->ids->begin(), cached_->ids->end());
      sets.sports_ppv_channels = sets.sports_channels;
      if (auto registered = catalog::register_sports_cached_functions(connection_, sets); !registered) {
        return std::unexpected(registered.error());
      }
      ppv_ = cached_->ppv;
    } else {
      const bool watched = query_.filter == AccountChannelFilterKind::Watched;
      // Evidence about pay-per-view is requested just for the filters that can show such channels
      // on their own account.
      const bool ppv = watched || query_.filter == AccountChannelFilterKind::Ppv;
      auto evidence = compute_account_sports_evidence(connection_, *sports_, query_.account_id, ppv, watched);
      if (!evidence) return std::unexpected(evidence.error());
      ppv_ = std::make_shared<const IdSet>(std::move(evidence->ppv_only_channels));
      // The evidence has already been paid for, so a sports query builds its list on the first
      // run, provided there is a key to store it under.
      list_path_ = key_.has_value();
    }
  }
  path_ = !list_path_ ? AccountQueryPath::Direct : cached_ ? AccountQueryPath::ListCached : AccountQueryPath::ListBuilt;
  return {};
}

Result<void> PageQuery::totals() {
  const std::string& from_where = text_.filter.from_where;
  if (!cached_) {
    // Counts the catalog in force before the preferences, so channels the user removed are
    // included.
    auto size = count_of(connection_, "SELECT COUNT(*)" + std::string(kAccountCatalogFrom) + " WHERE e.account_id=?1",
                         {Param(std::string_view(query_.account_id))});
    if (!size) return std::unexpected(size.error());
    catalog_size_ = static_cast<std::uint64_t>(*size);
    if (catalog_size_ > kAccountCatalogEntriesMax) return fail("account-media-too-large");
  }
  if (!list_path_) {
    auto total = count_of(connection_, "SELECT COUNT(*)" + from_where + text_.where, parameters(query_, text_));
    if (!total) return std::unexpected(total.error());
    total_ = static_cast<std::uint64_t>(*total);
  } else {
    if (!cached_) {
      // Reads all matching ids in their final order, not just one page, so that later pages and
      // anchors are mere positions in the list.
      auto statement = prepared(connection_, "SELECT e.channel_id" + from_where + text_.where + " ORDER BY " + text_.order,
                                parameters(query_, text_));
      if (!statement) return std::unexpected(statement.error());
      auto ids = std::make_shared<std::vector<std::string>>();
      for (;;) {
        auto row = queried(statement->step());
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = queried(statement->column_text(0));
        if (!id) return std::unexpected(id.error());
        ids->push_back(std::move(*id));
      }
      ChannelList built{ids, catalog_size_, ids->size(), ppv_};
      // Key and list are written together, because another query may have replaced the entry since
      // choose_path released the lock.
      auto entry = channel_list_cache().lock();
      if (!entry) return std::unexpected(entry.error());
      (*entry)->key = *key_;
      (*entry)->list = built;
      cached_ = std::move(built);
    }
    catalog_size_ = cached_->catalog_size;
    // A cached size skipped the count above, so the limit is applied here as well.
    if (catalog_size_ > kAccountCatalogEntriesMax) return fail("account-media-too-large");
    total_ = cached_->length;
  }
  // Filtering cannot add entries, so a total above the catalog size is reported as invalid data.
  if (total_ > catalog_size_) return fail("account-media-invalid");
  return {};
}

Result<void> PageQuery::position_anchor() {
  // The requested start stands unless the anchor is found. An anchor that the filter hides is no
  // error: the page begins at the start index and has no anchor index.
  start_ = query_.start_index;
  if (!query_.anchor_id) return {};
  const std::string& anchor = *query_.anchor_id;
  std::optional<std::uint64_t> position;
  // The position in the list is already the final one, whatever the order was.
  if (list_path_) {
    const auto& ids = *cached_->ids;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] == anchor) {
        position = i;
        break;
      }
    }
  } else {
    if (auto ok = admit_(); !ok) return ok;
    const AccountChannelFilter& f = text_.filter;
    const std::string c(f.category_expr);
    const std::string fav(f.favorite_expr);
    // Fetches the anchor under the page's own conditions; its name, category and flag then serve
    // as the values the other rows are compared with.
    auto row = prepared(connection_,
                        "SELECT e.name," + c + ",e.channel_id," + fav + f.from_where + text_.where + " AND e.channel_id=?5",
                        parameters(query_, text_, {Param(std::string_view(anchor))}));
    if (!row) return std::unexpected(row.error());
    auto found = queried(row->step());
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    auto name = queried(row->column_text(0));
    auto category = queried(row->column_text(1));
    auto favorite = queried(row->column_int(3));
    if (!name || !category || !favorite) return fail("account-catalog-query-storage-failed");
    std::int64_t counted = 0;
    if (text_.row_number_anchor) {
      // The id is tested outside the subquery because the rows must be numbered first: inside, the
      // anchor would be the sole row and get position 0. Subtracting 1 turns ROW_NUMBER, which
      // starts at 1, into a zero-based position.
      auto pos = prepared(connection_,
                          "SELECT pos FROM (SELECT e.channel_id AS id,ROW_NUMBER() OVER (ORDER BY " + text_.order +
                              ")-1 AS pos" + f.from_where + text_.where + ") WHERE id=?5",
                          parameters(query_, text_, {Param(std::string_view(anchor))}));
      if (!pos) return std::unexpected(pos.error());
      auto stepped = queried(pos->step());
      if (!stepped) return std::unexpected(stepped.error());
      if (!*stepped) return {};
      auto value = queried(pos->column_int(0));
      if (!value) return std::unexpected(value.error());
      counted = *value;
    } else {
      std::string before;
      // These comparisons must mirror order_text, including NOCASE and the final channel id, or
      // the count would not be the anchor's position. The default branch is the category order.
      switch (query_.sort) {
        case AccountChannelSort::Source: before = "e.channel_id<?7"; break;
        case AccountChannelSort::Name:
          before = "(e.name COLLATE NOCASE<?5 COLLATE NOCASE OR (e.name COLLATE NOCASE=?5 COLLATE NOCASE AND "
                   "e.channel_id<?7))";
          break;
        default:
          before = "(" + c + " COLLATE NOCASE<?6 COLLATE NOCASE OR (" + c +
                   " COLLATE NOCASE=?6 COLLATE NOCASE AND (e.name COLLATE NOCASE<?5 COLLATE NOCASE OR (e.name COLLATE "
                   "NOCASE=?5 COLLATE NOCASE AND e.channel_id<?7))))";
          break;
      }
      // With favourites first, rows with a higher flag precede the anchor whatever their name, and
      // rows with an equal flag are compared as usual. For an anchor that is no favourite, 10
      // favourites and 3 earlier plain channels give position 13.
      const std::string condition =
          "((?8=0 AND " + before + ") OR (?8=1 AND (" + fav + ">?9 OR (" + fav + "=?9 AND " + before + "))))";
      auto count = count_of(connection_, "SELECT COUNT(*)" + f.from_where + text_.where + " AND " + condition,
                            parameters(query_, text_,
                                       {Param(std::string_view(*name)), Param(std::string_view(*category)),
                                        Param(std::string_view(anchor)), Param(std::int64_t{query_.favorites_first}),
                                        Param(*favorite)}));
      if (!count) return std::unexpected(count.error());
      counted = *count;
    }
    position = static_cast<std::uint64_t>(counted);
  }
  if (!position) return {};
  // Count and total describe the same rows, so a position outside the total means the data
  // contradict each other.
  if (*position >= total_) return fail("account-media-invalid");
  anchor_index_ = *position;
  // The page begins one row before the anchor so that its predecessor is shown too: position 13
  // starts at 12, position 0 stays at 0.
  start_ = *position == 0 ? 0 : *position - 1;
  return {};
}

// Checks and takes one row; false when the budget ends the page before it.
Result<bool> PageQuery::add_row(AccountChannelRow row) {
  if (auto ok = admit_(); !ok) return std::unexpected(ok.error());
  row.ppv = is_ppv_row(row, *ppv_);
  // insert also reports duplicates, so a channel id or stream reference that comes twice within
  // the page fails the whole query.
  if (!check_account_channel_row(row, query_.account_id) || !seen_ids_.insert(row.id).second ||
      !seen_references_.insert(row.stream_reference).second) {
    return fail("account-media-invalid");
  }
  // The extra byte is for the separator between rows.
  const std::size_t size = record::write_text(row).size() + 1;
  if (budget_ + size > kAccountChannelPageBytes) {
    // An empty page could never advance the caller, so a first row that does not fit is an error,
    // while a later one just ends the page early.
    if (rows_.empty()) return fail("account-catalog-page-too-large");
    return false;
  }
  budget_ += size;
  rows_.push_back(std::move(row));
  return true;
}

Result<void> PageQuery::read_rows() {
  if (list_path_) {
    // One statement is prepared and then reset and bound again for each id, which spares parsing
    // the long text for every row.
    auto statement = queried(connection_.prepare(row_text() + " AND e.channel_id=?5"));
    if (!statement) return std::unexpected(statement.error());
    const auto& ids = *cached_->ids;
    for (std::uint64_t i = start_; i < ids.size() && rows_.size() < query_.page_size; ++i) {
      if (auto ok = admit_(); !ok) return ok;
      if (auto reset = queried(statement->reset()); !reset) return std::unexpected(reset.error());
      if (auto bound = queried(statement->bind_all(parameters(query_, text_, {Param(std::string_view(ids[i]))})));
          !bound) {
        return std::unexpected(bound.error());
      }
      auto found = queried(statement->step());
      if (!found) return std::unexpected(found.error());
      // A listed id must still pass the query's conditions; if it does not, list and database
      // disagree, and skipping it would shift the positions.
      if (!*found) return fail("account-media-invalid");
      auto row = read_row(*statement);
      if (!row) return std::unexpected(row.error());
      auto taken = add_row(std::move(*row));
      if (!taken) return std::unexpected(taken.error());
      if (!*taken) break;
    }
    return {};
  }
  // The direct path lets SQLite sort and cut the page, so it must use the same order text that
  // position_anchor counted with.
  auto statement = prepared(connection_, row_text() + " ORDER BY " + text_.order + " LIMIT ?5 OFFSET ?6",
                            parameters(query_, text_,
                                       {Param(static_cast<std::int64_t>(query_.page_size)),
                                        Param(static_cast<std::int64_t>(start_))}));
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto found = queried(statement->step());
    if (!found) return std::unexpected(found.error());
    if (!*found) return {};
    auto row = read_row(*statement);
    if (!row) return std::unexpected(row.error());
    auto taken = add_row(std::move(*row));
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return {};
  }
}

Result<AccountChannelPage> PageQuery::reply() {
  // A start at or past the total gives a valid empty page; a start inside it must have produced a
  // row.
  if (start_ < total_ && rows_.empty()) return fail("account-media-invalid");
  AccountChannelPage page;
  page.account_id = query_.account_id;
  page.account_revision = std::to_string(authority_.account_revision);
  page.media_revision = std::to_string(authority_.media_revision);
  page.preferences_revision = std::to_string(authority_.preferences_revision);
  if (authority_.guide_revision) page.guide_revision = std::to_string(*authority_.guide_revision);
  page.start_index = start_;
  page.anchor_index = anchor_index_;
  page.total = total_;
  page.items = std::move(rows_);
  // The budget is a running estimate, so the finished page is measured once more as a whole.
  if (record::write_text(page).size() > kAccountChannelPageBytes) return fail("account-catalog-page-too-large");
  return page;
}

Result<AccountChannelPage> PageQuery::run(AccountQueryPath* path) {
  // SQLite resolves function names when a statement is prepared, so the functions must be
  // registered before any text that calls them.
  if (auto functions = register_account_query_functions(connection_); !functions) {
    return std::unexpected(functions.error());
  }
  if (auto watch = catalog::register_watch_functions(connection_, query_.history_ids.value_or(std::vector<std::string>{}));
      !watch) {
    return std::unexpected(watch.error());
  }
  // The first read fixes the snapshot, so the revisions, totals, anchor position and rows all
  // describe one state even if another connection writes meanwhile.
  auto snapshot = queried(database::Transaction::begin(connection_, "BEGIN DEFERRED"));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto authority = read_account_query_authority(connection_, query_);
  if (!authority) return std::unexpected(authority.error());
  authority_ = *authority;
  // The order matters: the scope shapes the text, the text is part of the cache key, the chosen
  // path decides how totals are found, and the anchor needs the total before the start row is
  // known.
  for (auto step : {&PageQuery::prepare_sports, &PageQuery::build_text, &PageQuery::choose_path, &PageQuery::totals,
                    &PageQuery::position_anchor, &PageQuery::read_rows}) {
    if (auto done = (this->*step)(); !done) return std::unexpected(done.error());
  }
  auto page = reply();
  if (!page) return page;
  if (auto ok = admit_(); !ok) return std::unexpected(ok.error());
  if (auto committed = queried(snapshot->commit()); !committed) return std::unexpected(committed.error());
  // The path is reported on success alone; after a failure the caller's value is left as it was.
  if (path) *path = path_;
  return page;
}

}  // namespace

Result<AccountChannelPage> run_account_channel_query(Connection& connection, const Query& query,
                                                     const AdmissionCheck& admit, AccountQueryPath* path) {
  if (auto valid = validate_account_channel_query(query); !valid) return std::unexpected(valid.error());
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  Result<AccountChannelPage> page = [&] {
    // The hook asks for admission again while SQLite is working, so a long count or sort can be
    // broken off between the checks made per row. It lives just as long as the run.
    database::ProgressHook interruption(connection, 1000, [&admit] { return !admit(); });
    return PageQuery(connection, query, admit).run(path);
  }();
  // Checked before the page is returned, so that after an interruption the caller gets the
  // admission error and not the storage error it caused.
  if (auto ok = admit(); !ok) return std::unexpected(ok.error());
  return page;
}

Result<AccountCountries> query_account_countries(Connection& connection, const CountryRequest& request) {
  // A query with defaults is filled in so that the validation and the revision check of the
  // channel query apply here too. No page is read, so page_size has no effect on the counts.
  Query query;
  query.schema_version = request.schema_version;
  query.account_id = request.account_id;
  query.expected_account_revision = request.expected_account_revision;
  query.hide_adult = request.hide_adult;
  query.page_size = 1;
  if (auto valid = validate_account_channel_query(query); !valid) return std::unexpected(valid.error());
  if (auto functions = register_account_query_functions(connection); !functions) {
    return std::unexpected(functions.error());
  }
  auto snapshot = queried(database::Transaction::begin(connection, "BEGIN DEFERRED"));
  if (!snapshot) return std::unexpected(snapshot.error());
  auto authority = read_account_query_authority(connection, query, false);
  if (!authority) return std::unexpected(authority.error());
  auto filter = account_channel_filter_sql(connection);
  if (!filter) return std::unexpected(filter.error());
  const std::string c(filter->category_expr);
  const std::string hidden = request.hide_adult ? " AND NOT " + adult(c) : "";
  // Just from_where is spliced in, not the conditions, so ?1 is the sole parameter and
  // pay-per-view channels are counted as well, while removed ones are not. Channels without a
  // country form one group, sorted last.
  auto statement = prepared(connection,
                            "SELECT zorv_group_country(" + c + ") AS code,COUNT(*)" + filter->from_where + " " +
                                hidden + " GROUP BY code ORDER BY code IS NULL,code",
                            {Param(std::string_view(request.account_id))});
  if (!statement) return std::unexpected(statement.error());
  AccountCountries countries;
  countries.account_id = request.account_id;
  countries.account_revision = std::to_string(authority->account_revision);
  for (;;) {
    auto row = queried(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    CountryCount group;
    // The group of channels without a country keeps an empty code.
    if (!statement->column_is_null(0)) {
      auto code = queried(statement->column_text(0));
      if (!code) return std::unexpected(code.error());
      group.code = std::move(*code);
    }
    auto count = queried(statement->column_int(1));
    if (!count) return std::unexpected(count.error());
    group.count = static_cast<std::uint64_t>(*count);
    // The total is the sum of the groups; as each channel row falls into one group, it equals the
    // number of rows counted.
    countries.total += group.count;
    countries.countries.push_back(std::move(group));
  }
  return countries;
}

}  // namespace zorvex::accounts
