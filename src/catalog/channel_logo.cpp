/*
 * Finds the provider id of each requested channel from one consistent view of the catalog. The
 * request is checked first; then, inside a read transaction, the catalog revision is compared with
 * the caller's before any id is read, so the answer belongs to the revision the caller named. The
 * admission check can stop the work before the database is opened, before each channel's query and
 * after the last one.
 */
#include "catalog/channel_logo.h"

#include <set>

#include "catalog/catalog_reads.h"
#include "database/runners.h"

namespace zorvex::catalog {

using database::ask_check;
using database::Connection;
using database::InterruptCheck;
using database::kBusySeconds;
using database::open_main_database;
using database::ReadyStorage;
using database::storage_failure;
using database::Transaction;

namespace {

constexpr std::size_t kMaxLogoChannels = 32;
constexpr std::size_t kMaxChannelIdBytes = 16384;

bool valid_logo_request(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxLogoChannels) return false;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    // A duplicate refuses the whole request instead of being merged, so the entries match the
    // request one to one. The set holds views into ids, which outlives it.
    if (id.empty() || id.size() > kMaxChannelIdBytes || !seen.insert(id).second) return false;
  }
  return true;
}

Result<std::vector<ChannelLogoProvider>> read_logo_providers(
    Connection& connection, const std::vector<std::string>& ids, std::string_view expected,
    const InterruptCheck& admission) {
  auto revision = read_catalog_revision(connection);
  if (!revision) return storage_failure(revision.error());
  // The comparison is on text, so only the plain decimal form matches: revision 7 equals "7" but
  // not "07". A negative revision counts as stale even when the text agrees.
  if (*revision < 0 || std::to_string(*revision) != expected) {
    return fail("channel-logo-catalog-stale");
  }
  // The cast makes length count bytes instead of characters. An oversized id turns into NULL
  // inside the query and a removed channel gives no row, so both end as an absent provider.
  auto statement = connection.prepare(
      "SELECT CASE WHEN length(CAST(provider_id AS BLOB))<=1024 THEN provider_id ELSE NULL END "
      "FROM channel WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM removed WHERE "
      "removed.id=channel.id)");
  if (!statement) return storage_failure(statement.error());
  std::vector<ChannelLogoProvider> entries;
  for (const auto& id : ids) {
    if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
    // Each turn steps only once, which can leave the statement on a row, and SQLite refuses new
    // bindings until it is reset.
    if (auto reset = statement->reset(); !reset) return storage_failure(reset.error());
    if (auto bound = statement->bind_all({std::string_view(id)}); !bound) {
      return storage_failure(bound.error());
    }
    auto row = statement->step();
    if (!row) return storage_failure(row.error());
    std::optional<std::string> provider;
    if (*row && !statement->column_is_null(0)) {
      auto text = statement->column_text(0);
      if (!text) return storage_failure(text.error());
      provider = std::move(*text);
    }
    entries.push_back({id, std::move(provider)});
  }
  // Asked once more so that an interruption during the last query does not end in a result.
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  return entries;
}

}  // namespace

Result<ChannelLogoLookup> lookup_channel_logo_provider(const ReadyStorage& storage,
                                                       const std::vector<std::string>& channel_ids,
                                                       std::string_view expected_catalog_revision,
                                                       const InterruptCheck& admission) {
  if (!valid_logo_request(channel_ids)) return fail("channel-logo-request-invalid");
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  auto connection = open_main_database(storage.root.database(), true, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  // Nothing is written: the read transaction ends with ROLLBACK when it goes out of scope.
  auto snapshot = Transaction::begin(*connection, "BEGIN DEFERRED");
  if (!snapshot) return storage_failure(snapshot.error());
  auto entries =
      read_logo_providers(*connection, channel_ids, expected_catalog_revision, admission);
  if (!entries) return std::unexpected(entries.error());
  return ChannelLogoLookup{storage.root.data_directory, std::move(*entries)};
}

}  // namespace zorvex::catalog
