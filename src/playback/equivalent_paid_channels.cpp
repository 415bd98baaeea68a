/*
 * Answers which channels of one account can stand in for a selected one right now, returning the
 * selected channel first. find_equivalent_paid_channels checks the query text, opens a read
 * transaction, and loads the selected row, which also proves the asked revisions. It then derives
 * country, name key, on-air stop time and pay-per-view flag from that row, and hands them to
 * collect_candidates to filter the account's other channels. A missing fact ends the search early
 * with the selected channel alone, while a database failure becomes a storage error.
 */
#include "playback/equivalent_paid_channels.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "catalog/geography_labels.h"
#include "catalog/sports_vocabulary.h"
#include "catalog/text_folding.h"
#include "database/query_helpers.h"
#include "database/sqlite.h"
#include "playback/equivalent_errors.h"
#include "playback/equivalent_channels.h"

namespace zorvex::playback {
namespace {

using accounts::AccountMediaEntry;
using database::Connection;
using database::Param;

using namespace equivalent_errors;

// Compared as whole words with the output of accounts::channel_name_words, so entries must be in
// lower case like those words: "US: ESPN HD" loses its "us" only because the word arrives folded.
constexpr std::array<std::string_view, 5> kLeadingNameWords = {"us", "tv", "usa", "raw", "the"};

// The entry columns of the channel queries, in the record's order.
constexpr std::string_view kEntryColumns =
    "SELECT e.channel_id,e.name,e.category,e.provider_id,e.epg_id,e.stream_ref FROM account_media_entry_v1 e ";
// Starts with AND and uses the alias e, so it can only follow a WHERE condition on the entry
// table. A channel without a preference row passes, as does one whose removed value is anything
// but 1.
constexpr std::string_view kNotRemoved =
    "AND NOT EXISTS(SELECT 1 FROM account_channel_preferences_v1 p "
    "WHERE p.account_id=e.account_id AND p.channel_id=e.channel_id AND p.removed=1)";

// A row of the entry columns; a column of the wrong type fails the row.
database::SqlResult<AccountMediaEntry> read_entry(const database::Statement& row) {
  using database::ColumnReader;
  AccountMediaEntry entry;
  std::optional<database::SqliteFailure> failure;
  // Reads one column into one field, with the reader chosen by the field's own type, so the
  // nullable fields accept NULL. Only the first failure is kept; later columns are still read, but
  // the half-filled entry is never returned.
  auto take = [&](auto& field, int index) {
    using Field = std::remove_reference_t<decltype(field)>;
    auto column = ColumnReader<Field>::read(row, index);
    if (!column && !failure) failure = column.error();
    if (column) field = std::move(*column);
  };
  take(entry.id, 0);
  take(entry.name, 1);
  take(entry.category, 2);
  take(entry.provider_id, 3);
  take(entry.epg_id, 4);
  take(entry.stream_reference, 5);
  if (failure) return std::unexpected(*failure);
  return entry;
}

// The selected channel at the asked revisions: the vault entry at the account revision, the
// media catalog at the media revision built from that vault revision and secret, the channel's
// stream reference registered for media at that revision, and the channel not removed.
database::SqlResult<std::optional<AccountMediaEntry>> selected_entry(Connection& c, const PaidQuery& query,
                                                                     std::int64_t account_revision,
                                                                     std::int64_t media_revision) {
  // The joins do the revision check: a moved vault, a catalog built from another secret or an
  // unregistered stream reference all give no row, which the caller reports as stale, not as a
  // storage failure.
  auto statement = c.prepare(
      std::string(kEntryColumns) +
      "JOIN account_media_catalog_v1 cat ON cat.account_id=e.account_id "
      "JOIN account_vault_meta_v1 m ON m.id=cat.account_id AND m.revision=cat.account_revision "
      "AND m.secret_ref=cat.secret_ref "
      "JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id "
      "AND r.account_revision=m.revision AND r.purpose='media' "
      "WHERE e.account_id=?1 AND e.channel_id=?2 AND m.revision=?3 AND cat.revision=?4 " +
      std::string(kNotRemoved));
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({Param(std::string_view(query.account_id)),
                                        Param(std::string_view(query.channel_id)), Param(account_revision),
                                        Param(media_revision)});
      !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto entry = read_entry(*statement);
  if (!entry) return std::unexpected(entry.error());
  return std::optional(std::move(*entry));
}

// The stop time of the one programme on air for the EPG id in an account guide of the asked
// revision fetched at most 48 hours before now (and at most 5 minutes after it); none otherwise.
database::SqlResult<std::optional<std::int64_t>> single_programme_stop(Connection& c, const PaidQuery& query,
                                                                       const std::string& epg_id, std::int64_t now_ms,
                                                                       std::int64_t account_revision) {
  // The on-air interval is half-open: a programme starting exactly at now_ms counts, one stopping
  // exactly then does not, so back-to-back programmes never count twice. The stop is read as
  // optional because min() over no rows is NULL, while the count still yields a row.
  auto row = database::query_row<std::int64_t, std::optional<std::int64_t>>(
      c,
      "SELECT count(*),min(p.stop_ms) FROM account_guide_program_v1 p "
      "JOIN account_guide_v1 g ON g.account_id=p.account_id "
      "WHERE p.account_id=?1 AND p.epg_id=?2 AND p.start_ms<=?3 AND p.stop_ms>?3 "
      "AND g.account_revision=?4 AND g.fetched_ms BETWEEN ?3-172800000 AND ?3+300000",
      {Param(std::string_view(query.account_id)), Param(std::string_view(epg_id)), Param(now_ms),
       Param(account_revision)});
  if (!row) return std::unexpected(row.error());
  // Zero and several programmes are treated alike. With overlapping entries the guide does not say
  // which one is showing, so no stop time is given.
  if (std::get<0>(*row) != 1) return std::nullopt;
  return std::get<1>(*row);
}

// The facts a candidate must share with the selected channel beyond the EPG id, which the SQL
// compares. The country and name key are both present by the time this is filled.
struct Selected {
  std::string country;
  std::string name_key;
  bool ppv = false;
};

// Appends the account's other channels with the EPG id that match the selected country, name
// key and flag, in channel id order, until 16 records are held.
Result<void> collect_candidates(Connection& c, const PaidQuery& query, const std::string& epg_id,
                                std::int64_t account_revision, const Selected& selected, PaidEquivalents& answer) {
  // LIMIT 128 counts rows before the country, name and flag checks below, so it bounds the rows
  // examined, not the matches. The catalog is not joined again, because selected_entry has already
  // tied it to this account revision in the same transaction.
  auto statement = c.prepare(
      std::string(kEntryColumns) +
      "JOIN account_vault_references_v1 r ON r.reference=e.stream_ref AND r.account_id=e.account_id "
      "AND r.account_revision=?3 AND r.purpose='media' "
      "WHERE e.account_id=?1 AND e.epg_id=?2 AND e.channel_id<>?4 " +
      std::string(kNotRemoved) + " ORDER BY e.channel_id LIMIT 128");
  if (!statement) return storage(statement.error());
  if (auto bound = statement->bind_all({Param(std::string_view(query.account_id)), Param(std::string_view(epg_id)),
                                        Param(account_revision), Param(std::string_view(query.channel_id))});
      !bound) {
    return storage(bound.error());
  }
  // The selected channel already fills one place, so at most 15 others are added. The size is
  // tested before stepping, so a full list reads no further row.
  while (answer.candidates.size() < kEquivalentCandidates) {
    auto row = statement->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto entry = read_entry(*statement);
    if (!entry) return storage(entry.error());
    // The left side is optional: a category that names no country compares unequal and is skipped.
    if (catalog::country_code_of_name(entry->category) != selected.country) continue;
    if (channel_name_key(entry->name) != selected.name_key) continue;
    // This runs a query of its own for rows whose text is not already pay-per-view, so it comes
    // after the two checks that need no database.
    auto flag = account_channel_ppv_flag(c, query.account_id, entry->id, *entry);
    if (!flag) return std::unexpected(flag.error());
    if (*flag != selected.ppv) continue;
    answer.candidates.push_back(std::move(*entry));
  }
  return {};
}

// A revision that parses and is not 0, as a stored integer.
Result<std::int64_t> positive_revision(std::string_view text) {
  auto revision = parse_canonical_revision(text);
  if (!revision) return std::unexpected(revision.error());
  if (*revision == 0) return fail(std::string(kInvalid));
  return static_cast<std::int64_t>(*revision);
}

}  // namespace

// Strips the whole run of leading filler words, not just one: "The USA Network" gives "network",
// while "USA Today TV" gives "today tv" because stripping stops at "today". A name made only of
// such words gives an empty key, which callers must not treat as a match.
std::string channel_name_key(std::string_view name) {
  const std::vector<std::string> words = accounts::channel_name_words(name);
  auto first = words.begin();
  while (first != words.end() &&
         std::find(kLeadingNameWords.begin(), kLeadingNameWords.end(), *first) != kLeadingNameWords.end()) {
    ++first;
  }
  std::string key;
  for (auto word = first; word != words.end(); ++word) {
    if (!key.empty()) key.push_back(' ');
    key += *word;
  }
  return key;
}

Result<bool> account_channel_ppv_flag(Connection& c, std::string_view account_id, std::string_view channel_id,
                                      const AccountMediaEntry& entry) {
  // The override can only turn the flag on. Once the provider's name or category reads as
  // pay-per-view, the user's category is not consulted.
  if (catalog::is_pay_per_view_text(entry.name) || catalog::is_pay_per_view_text(entry.category)) return true;
  auto override_category = database::query_value<std::optional<std::string>>(
      c, "SELECT category FROM account_channel_preferences_v1 WHERE account_id=?1 AND channel_id=?2",
      {Param(account_id), Param(channel_id)});
  // Having no preference row is the ordinary case and means false. It must be told apart before
  // the next check, which turns the remaining failures into storage errors.
  if (!override_category && override_category.error().kind == database::SqliteFailure::Kind::NoRow) return false;
  if (!override_category) return storage(override_category.error());
  return override_category->has_value() && catalog::is_pay_per_view_text(**override_category);
}

Result<PaidEquivalents> find_equivalent_paid_channels(Connection& c, const PaidQuery& query, std::int64_t now_ms) {
  // The text and revision checks come before the transaction, so a malformed query is refused
  // without reading the database.
  if (auto valid = validate_source_text(query.account_id); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_source_text(query.channel_id); !valid) return std::unexpected(valid.error());
  auto account_revision = positive_revision(query.account_revision);
  if (!account_revision) return std::unexpected(account_revision.error());
  auto media_revision = positive_revision(query.media_revision);
  if (!media_revision) return std::unexpected(media_revision.error());
  // One deferred read transaction, always rolled back: every read sees one state of the account.
  auto transaction = database::Transaction::begin(c, "BEGIN DEFERRED");
  if (!transaction) return storage(transaction.error());
  auto selected = selected_entry(c, query, *account_revision, *media_revision);
  if (!selected) return storage(selected.error());
  if (!*selected) return fail(std::string(kStale));

  // The entry is copied, not moved, since its category, name and EPG id are still read below. From
  // here on, each early return of this answer means the selected channel alone with no expiry.
  PaidEquivalents answer{query.account_id, query.account_revision, query.media_revision, query.channel_id,
                         std::nullopt, {**selected}};
  const std::optional<std::string> country = catalog::country_code_of_name((*selected)->category);
  if (!country) return answer;
  std::string name_key = channel_name_key((*selected)->name);
  const std::optional<std::string> epg_id = catalog::non_blank_text((*selected)->epg_id);
  // An empty key would make unrelated channels with filler-only names equal, so it ends the search
  // just as a missing EPG id does.
  if (!epg_id || name_key.empty()) return answer;
  auto stop = single_programme_stop(c, query, *epg_id, now_ms, *account_revision);
  if (!stop) return storage(stop.error());
  if (!*stop) return answer;
  auto ppv = account_channel_ppv_flag(c, query.account_id, query.channel_id, **selected);
  if (!ppv) return std::unexpected(ppv.error());
  const Selected wanted{*country, std::move(name_key), *ppv};
  if (auto collected = collect_candidates(c, query, *epg_id, *account_revision, wanted, answer); !collected) {
    return std::unexpected(collected.error());
  }
  // Set only after collection succeeded. It is also set when no other channel matched, so a lone
  // candidate may carry a stop time.
  answer.valid_until_ms = **stop;
  return answer;
}

}  // namespace zorvex::playback
