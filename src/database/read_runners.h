// The read runners whose logic goes beyond open, one action, close: the stored revision
// verification, the account stream checks, the resume page take and the guide read snapshots.
// Each opens "zorv.sqlite3" read-only, reads in one "BEGIN DEFERRED" snapshot so its reads agree,
// and closes on every path. The areas' own reads are handed in as callables and keep their
// codes; what is fixed here is the order of the reads, the snapshot, the checks and the codes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sensitive_string.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/writer_runners.h"

namespace zorvex::database {

// --- Stored revision verification.

struct CatalogRecords {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
};

// Reply of read_record_pair / read_scan_health (written as JSON by the record framework).
struct VerifiedStoredPair {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
  std::optional<std::string> health;
  std::string catalog_revision;
  std::string health_revision;
};

template <class CatalogSnapshot, class StoredHealth>
struct HealthVerificationActions {
  std::function<Result<CatalogSnapshot>(Connection&)> read_catalog_pair;
  std::function<Result<StoredHealth>(Connection&)> read_channel_health;
  std::function<Result<CatalogRecords>(const CatalogSnapshot&)> build_catalog_records;
  std::function<Result<std::optional<std::string>>(const StoredHealth&)> read_stored_health_record;
  // The stored health as the catalog validates it (no incoming observations).
  std::function<Result<std::optional<std::string>>(const std::optional<std::string>& stored,
                                                   const std::optional<std::string>& catalog)>
      validate_health_targets;
};

// Errors: opener codes, mapped storage codes, the actions' codes,
// "health-stored-target-mismatch", "storage-revision-invalid". Every run is timed as snapshot.
template <class C, class H>
Result<VerifiedStoredPair> verify_health_revision(const ReadyStorage& storage,
                                                  const HealthVerificationActions<C, H>& actions) {
  ScopedTiming timing(TimingKind::Snapshot);
  struct Read {
    C catalog;
    H health;
    std::int64_t catalog_revision, health_revision;
  };
  auto read = run_read_snapshot<Read>(storage, kBusySeconds, [&](Connection& c) -> Result<Read> {
    auto catalog = actions.read_catalog_pair(c);
    if (!catalog) return std::unexpected(catalog.error());
    auto health = actions.read_channel_health(c);
    if (!health) return std::unexpected(health.error());
    auto revisions = read_catalog_health_revisions(c);
    if (!revisions) return storage_failure(revisions.error());
    return Read{std::move(*catalog), std::move(*health), std::get<0>(*revisions),
                std::get<1>(*revisions)};
  });
  if (!read) return std::unexpected(read.error());
  auto records = actions.build_catalog_records(read->catalog);
  if (!records) return std::unexpected(records.error());
  auto stored = actions.read_stored_health_record(read->health);
  if (!stored) return std::unexpected(stored.error());
  auto validated = actions.validate_health_targets(*stored, records->catalog);
  if (!validated) return std::unexpected(validated.error());
  if (*validated != *stored) return fail("health-stored-target-mismatch");
  if (read->catalog_revision < 0 || read->health_revision < 0) {
    return fail("storage-revision-invalid");
  }
  return VerifiedStoredPair{std::move(records->catalog), std::move(records->preferences),
                            std::move(*stored), std::to_string(read->catalog_revision),
                            std::to_string(read->health_revision)};
}

struct GuideCapture {
  std::optional<std::string> catalog;
  std::optional<std::string> preferences;
  std::string catalog_revision;
};

// Errors: opener codes, mapped storage codes, "storage-revision-invalid", the actions' codes.
template <class C>
Result<GuideCapture> read_guide_capture_snapshot(
    const ReadyStorage& storage, const std::function<Result<C>(Connection&)>& read_catalog_pair,
    const std::function<Result<CatalogRecords>(const C&)>& build_capture_records) {
  ScopedTiming timing(TimingKind::Snapshot);
  using Read = std::pair<C, std::int64_t>;
  auto read = run_read_snapshot<Read>(storage, kBusySeconds, [&](Connection& c) -> Result<Read> {
    auto catalog = read_catalog_pair(c);
    if (!catalog) return std::unexpected(catalog.error());
    auto revision = read_catalog_revision(c);
    if (!revision) return storage_failure(revision.error());
    return Read{std::move(*catalog), *revision};
  });
  if (!read) return std::unexpected(read.error());
  if (read->second < 0) return fail("storage-revision-invalid");
  auto records = build_capture_records(read->first);
  if (!records) return std::unexpected(records.error());
  return GuideCapture{std::move(records->catalog), std::move(records->preferences),
                      std::to_string(read->second)};
}

// --- Account stream checks.

template <class Stream>
struct StreamResolutionActions {
  std::function<Result<AccountMediaAuthority>(Connection&, std::string_view account_id)> load;
  // "account-revision-conflict" / "account-media-revision-conflict" or success.
  std::function<Result<void>(const AccountMediaAuthority&, std::string_view account_revision,
                             std::string_view media_revision)>
      media_revision_conflict;
  std::function<Result<Stream>(Connection&)> resolve;  // the reference, bound by the caller
};

struct StreamRequest {
  std::string account_id;
  std::string expected_account_revision;
  std::string expected_media_revision;
  // Set for the authority form: the authority the playback start captured.
  std::optional<AccountMediaAuthority> captured;
  InterruptCheck admission;
  // The playback request's secrets; each is wiped when the request is released, on every path.
  std::vector<SensitiveString> sensitive;
};

// Both runners of a live account stream start: resolution (no captured authority) and
// authority (captured authority compared first by revisions, then texts). Errors: opener codes,
// admission codes, the actions' codes, "account-media-reference-revoked", the account storage
// mapping of BEGIN/COMMIT.
template <class Stream>
Result<Stream> run_account_stream(const ReadyStorage& storage, const StreamRequest& request,
                                  const StreamResolutionActions<Stream>& actions) {
  auto connection = open_main_database(storage.root.database(), true, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  if (!request.captured) {
    if (auto admitted = ask_check(request.admission); !admitted) {
      return std::unexpected(admitted.error());
    }
  }
  auto snapshot = Transaction::begin(*connection, "BEGIN DEFERRED");
  if (!snapshot) return std::unexpected(account_catalog_storage_error(snapshot.error()));
  auto loaded = actions.load(*connection, request.account_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto conflict = actions.media_revision_conflict(*loaded, request.expected_account_revision,
                                                      request.expected_media_revision);
      !conflict) {
    return std::unexpected(conflict.error());
  }
  if (request.captured && authority_change(*loaded, *request.captured)) {
    return fail("account-media-reference-revoked");
  }
  auto stream = actions.resolve(*connection);
  if (!stream) return stream;
  if (auto admitted = ask_check(request.admission); !admitted) {
    return std::unexpected(admitted.error());
  }
  if (auto committed = snapshot->commit(); !committed) {
    return std::unexpected(account_catalog_storage_error(committed.error()));
  }
  return stream;
}

// --- Resume page take.

struct ResumePlanKey {
  std::uint64_t plan = 0;
  std::uint64_t catalog_revision = 0;
  std::uint64_t health_revision = 0;
  std::uint64_t checkpoint_revision = 0;
  friend bool operator==(const ResumePlanKey&, const ResumePlanKey&) = default;
};

// The open plan as the resume registry keeps it; `Item` carries `candidate_index`.
template <class Item>
struct ResumePlan {
  ResumePlanKey key;
  std::string first_text;
  std::string second_text;
  std::string manifest_id;
  std::uint64_t end_index = 0;
  std::uint64_t page_start = 0;
  std::uint64_t page_item_count = 0;
  std::vector<Item> page_items;
};

// The stored catalog revision equals the key's, the health revision is at least the key's and
// the checkpoint revision equals the key's; otherwise "scan-resume-plan-stale".
Result<void> check_scan_plan_revisions(Connection& connection, const ResumePlanKey& key);

// Errors: admission codes, "scan-resume-plan-stale", "scan-manifest-page-absent",
// "scan-resume-page-invalid", opener and mapped storage codes, the authority check's codes.
template <class Item>
Result<Item> run_resume_page_take(
    const ReadyStorage& storage, const ResumePlan<Item>& plan, const ResumePlanKey& key,
    std::string_view first_text, std::string_view second_text, std::uint64_t index,
    const InterruptCheck& admission,
    const std::function<Result<void>(Connection&, const InterruptCheck&)>& verify_authority) {
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  if (key != plan.key || first_text != plan.first_text || second_text != plan.second_text ||
      index < plan.page_start || index >= plan.end_index) {
    return fail("scan-resume-plan-stale");
  }
  auto checked = run_read_snapshot<bool>(
      storage, kLongBusySeconds, [&](Connection& c) -> Result<bool> {
        if (auto fresh = check_scan_plan_revisions(c, key); !fresh) {
          return std::unexpected(fresh.error());
        }
        auto page = query_row<std::int64_t, std::int64_t>(
            c,
            "SELECT start_index,item_count FROM scan_manifest_page WHERE manifest_id=?1 AND "
            "start_index<=?2 ORDER BY start_index DESC LIMIT 1",
            {std::string_view(plan.manifest_id), static_cast<std::int64_t>(index)});
        if (!page && page.error().kind != SqliteFailure::Kind::NoRow) {
          return storage_failure(page.error());
        }
        if (!page || std::get<0>(*page) != static_cast<std::int64_t>(plan.page_start) ||
            std::get<1>(*page) != static_cast<std::int64_t>(plan.page_item_count)) {
          return fail("scan-manifest-page-absent");
        }
        if (auto verified = verify_authority(c, admission); !verified) {
          return std::unexpected(verified.error());
        }
        return true;
      });
  if (!checked) return std::unexpected(checked.error());
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  const std::uint64_t position = index - plan.page_start;
  if (position >= plan.page_items.size() || plan.page_items[position].candidate_index != index) {
    return fail("scan-resume-page-invalid");
  }
  Item taken = plan.page_items[position];
  if (auto admitted = ask_check(admission); !admitted) return std::unexpected(admitted.error());
  return taken;
}

// --- Guide read snapshots: BEGIN or COMMIT failures are "guide-database-operation-failed".

inline Error guide_snapshot_error(const SqliteFailure&) {
  return Error{"guide-database-operation-failed", {}};
}

template <class T>
Result<T> run_guide_snapshot(const ReadyStorage& storage,
                             const std::function<Result<T>(Connection&)>& reads) {
  return run_read_snapshot<T>(storage, kBusySeconds, reads, guide_snapshot_error);
}

// A mapped preview must name the source of its mapping scope, compared in length and bytes,
// before anything is read. Errors: "guide-mapping-scope-changed".
inline Result<void> check_mapping_scope(std::string_view scope_source_id,
                                        std::string_view request_source_id) {
  if (scope_source_id != request_source_id) return fail("guide-mapping-scope-changed");
  return {};
}

}  // namespace zorvex::database
