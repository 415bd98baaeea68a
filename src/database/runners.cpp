#include "database/runners.h"

#include <limits>
#include <set>

#include "common/clock.h"
#include "database/query_helpers.h"

namespace zorvex::database {

std::optional<std::int64_t> parse_revision_text(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::int64_t> parse_checkpoint_revision(std::string_view text) {
  auto value = parse_revision_text(text);
  if (!value) return fail("scan-checkpoint-revision-invalid");
  return *value;
}

std::int64_t stamp_time_ms() { return unix_time_ms(); }

Result<CommitRevisionsRead> run_commit_revisions_read(const ReadyStorage& storage) {
  auto revisions = run_read_snapshot<std::tuple<std::int64_t, std::int64_t>>(
      storage, kBusySeconds,
      [](Connection& connection) -> Result<std::tuple<std::int64_t, std::int64_t>> {
        auto read = read_catalog_health_revisions(connection);
        if (!read) return storage_failure(read.error());
        return *read;
      });
  if (!revisions) return std::unexpected(revisions.error());
  const auto [catalog, health] = *revisions;
  if (catalog < 0 || health < 0) return fail("storage-revision-invalid");
  return CommitRevisionsRead{std::to_string(catalog), std::to_string(health)};
}

namespace {

constexpr std::size_t kMaxLogoChannels = 32;
constexpr std::size_t kMaxChannelIdBytes = 16384;

bool valid_logo_request(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > kMaxLogoChannels) return false;
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxChannelIdBytes || !seen.insert(id).second) return false;
  }
  return true;
}

Result<std::vector<ChannelLogoProvider>> read_logo_providers(
    Connection& connection, const std::vector<std::string>& ids, std::string_view expected,
    const InterruptCheck& admission) {
  auto revision = read_catalog_revision(connection);
  if (!revision) return storage_failure(revision.error());
  if (*revision < 0 || std::to_string(*revision) != expected) {
    return fail("channel-logo-catalog-stale");
  }
  auto statement = connection.prepare(
      "SELECT CASE WHEN length(CAST(provider_id AS BLOB))<=1024 THEN provider_id ELSE NULL END "
      "FROM channel WHERE id=?1 AND NOT EXISTS(SELECT 1 FROM removed WHERE "
      "removed.id=channel.id)");
  if (!statement) return storage_failure(statement.error());
  std::vector<ChannelLogoProvider> entries;
  for (const auto& id : ids) {
    if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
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

}  // namespace zorvex::database
