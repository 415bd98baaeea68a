/*
 * Gives each manifest operation a transaction and an authority read inside it, so that a request
 * is judged against one view of the database. run_read and run_backed_write carry this pattern for
 * reads and for writes behind the backup, while run_manifest_page_store opens its own write
 * transaction. Adding a page and sealing are split in two: a prepare step reads and returns a
 * value, and a later write step takes that value together with the protected bytes. The two steps
 * are separate transactions, so the second reads a fresh authority instead of relying on the first
 * one's.
 */
#include "scan/manifest_operations.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "catalog/catalog_apply.h"
#include "catalog/catalog_reads.h"
#include "catalog/checkpoint_revision.h"
#include "catalog/pair_capture.h"
#include "catalog/preference_extensions.h"
#include "catalog/record_store.h"
#include "common/record.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_store.h"
#include "scan/manifest_begin.h"
#include "scan/resume_take_reply.h"
#include "scan/scan_reads.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;
using database::Connection;
using database::kBusySeconds;
using database::ReadyStorage;

// The source query asks for one row more than this, so that a table over the limit is told apart
// from one exactly at it.
constexpr std::size_t kSourceLimit = 100;
// Applies to each preference column by itself, 2 MiB of text, and is tested before the text is
// parsed.
constexpr std::size_t kPreferenceTextLimit = 2'097'152;

// An operation gets the authority as const; one that needs more in it, as run_manifest_begin does,
// works on a copy.
template <class T>
using Operation = std::function<Result<T>(Connection&, const ManifestAuthority&)>;

// Turns an SQL failure into the storage error that callers return, and moves the value out on
// success.
template <class T>
Result<T> mapped(database::SqlResult<T> result) {
  if (!result) return std::unexpected(database::storage_operation_error(result.error()));
  return std::move(*result);
}

// Builds the sources in ordinal order, the order they keep in the authority's catalog. A failure
// midway returns the error and drops the sources already read.
Result<bj::array> read_sources(Connection& connection) {
  auto statement = connection.prepare(
      "SELECT id,name,kind,location,allow_http,content_kind,media_mime FROM source ORDER BY ordinal LIMIT 101");
  if (!statement) return std::unexpected(database::storage_operation_error(statement.error()));
  bj::array sources;
  while (true) {
    auto row = mapped(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // Tested before the row is added: with 100 sources held, a 101st row fails the whole read
    // instead of being cut off, while exactly 100 sources end at the break above.
    if (sources.size() == kSourceLimit) return fail("scan-manifest-source-limit");
    bj::object source;
    constexpr std::string_view names[] = {"id", "name", "kind", "location"};
    // The column numbers follow the SELECT list, so a change to the query must be matched here and
    // in the reads below.
    for (int column = 0; column < 4; ++column) {
      auto text = mapped(statement->column_text(column));
      if (!text) return std::unexpected(text.error());
      source[names[column]] = *text;
    }
    auto allow_http = mapped(statement->column_bool(4));
    if (!allow_http) return std::unexpected(allow_http.error());
    // Written only when true: a source without this permission has no allowHttp member rather than
    // a false one.
    if (*allow_http) source["allowHttp"] = true;
    constexpr std::string_view optional_names[] = {"contentKind", "mediaMime"};
    for (int column = 5; column < 7; ++column) {
      // NULL leaves the member out, which keeps an absent value apart from an empty text.
      if (statement->column_is_null(column)) continue;
      auto text = mapped(statement->column_text(column));
      if (!text) return std::unexpected(text.error());
      // Column 5 takes name 0, contentKind, and column 6 takes name 1, mediaMime.
      source[optional_names[column - 5]] = *text;
    }
    sources.emplace_back(std::move(source));
  }
  return sources;
}

// Must be called inside an open transaction, so that the authority and the operation see the same
// state. If the authority cannot be read, the operation does not run.
template <class T>
Result<T> with_manifest_authority(Connection& connection, const Operation<T>& operation) {
  auto authority = read_manifest_authority(connection);
  if (!authority) return std::unexpected(authority.error());
  return operation(connection, *authority);
}

// A read: check, open read-only, BEGIN DEFERRED, the authority and the operation, COMMIT, check.
template <class T>
Result<T> run_read(const ReadyStorage& storage, const CancelCheck& check, const Operation<T>& operation) {
  // Polled before any database work, so a request already canceled opens nothing.
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto result = database::run_read_snapshot<T>(
      storage, kBusySeconds, [&](Connection& connection) { return with_manifest_authority(connection, operation); });
  if (!result) return result;
  // A cancellation that arrives during the read drops its result. A failure of the read itself has
  // already been returned above and takes precedence.
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  return result;
}

// A write behind the verified backup: check, open, backup, check, BEGIN IMMEDIATE, the
// authority and the operation, check, COMMIT.
template <class T>
Result<T> run_backed_write(const ReadyStorage& storage, const CancelCheck& check, const Operation<T>& operation) {
  // The check is handed on rather than polled here, because it also has to act between the backup
  // and the transaction and again before COMMIT, when a failure can still roll back.
  return database::run_gated_write<T>(storage, check, kBusySeconds, [&](Connection& connection) {
    return with_manifest_authority(connection, operation);
  });
}

}  // namespace

// Stops at the first failure, so a caller gets a complete authority or none. It writes nothing and
// can be called again in the same transaction, as run_manifest_seal does.
Result<ManifestAuthority> read_manifest_authority(Connection& connection) {
  ManifestAuthority authority;
  auto sources = read_sources(connection);
  if (!sources) return std::unexpected(sources.error());
  // The channels start as an empty array; read_authority_channels replaces it for the operation
  // that needs them.
  authority.catalog = bj::object{{"schemaVersion", 1}, {"sources", std::move(*sources)}, {"channels", bj::array()}};
  auto preferences = mapped(database::query_row<bool, std::optional<std::string>, std::optional<std::string>>(
      connection,
      "SELECT metadata.preferences_present,preference.reviewed_channel_providers,preference.preferred_region FROM "
      "metadata JOIN preference ON preference.singleton=metadata.singleton WHERE metadata.singleton=1"));
  if (!preferences) return std::unexpected(preferences.error());
  const auto& [present, providers, region] = *preferences;
  // The flag decides, not the row: the joined rows can exist while no preferences are present.
  if (!present) return fail("scan-checkpoint-preferences-required");
  bj::object reviewed;
  const std::pair<std::string_view, const std::optional<std::string>*> columns[] = {
      {"reviewedChannelProviders", &providers}, {"preferredRegion", &region}};
  for (const auto& [key, text] : columns) {
    // A NULL column adds no member. With both columns NULL the object stays empty and still goes
    // through the check below.
    if (!*text) continue;
    if ((*text)->size() > kPreferenceTextLimit) return fail("scan-manifest-authority-limit");
    // Text that does not parse gets one fixed code, whatever the reader reported.
    auto value = record::read_text<bj::value>(**text);
    if (!value) return fail("record-invalid-json");
    reviewed[key] = std::move(*value);
  }
  // Runs on the complete object before it is moved into the authority, so preferences that fail
  // the check never reach an operation.
  if (auto checked = catalog::check_and_normalize_preference_extensions(reviewed); !checked) {
    return std::unexpected(checked.error());
  }
  authority.preferences = std::move(reviewed);
  auto catalog_revision = mapped(catalog::read_catalog_revision(connection));
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  authority.catalog_revision = *catalog_revision;
  // The checkpoint table may not exist yet, and reading a revision from it would then be an SQL
  // error. In that case checkpoint_revision keeps its initial value.
  auto exists = mapped(scan_checkpoint_table_exists(connection));
  if (!exists) return std::unexpected(exists.error());
  if (*exists) {
    auto revision = mapped(read_scan_checkpoint_revision(connection));
    if (!revision) return std::unexpected(revision.error());
    authority.checkpoint_revision = *revision;
  }
  // One time is taken per authority, so all that an operation derives from it rests on the same
  // instant.
  authority.now_ms = catalog::stamp_time_ms();
  return authority;
}

// Expects an authority from read_manifest_authority, whose catalog is an object; as_object throws
// on any other kind of value.
Result<void> read_authority_channels(Connection& connection, ManifestAuthority& authority) {
  auto pair = catalog::capture_record_pair(connection);
  if (!pair) return std::unexpected(pair.error());
  // No catalog record: no channel is published.
  auto* record = pair->catalog_value ? pair->catalog_value->if_object() : nullptr;
  auto* channels = record != nullptr ? record->if_contains("channels") : nullptr;
  // Moving the channels out of the record is possible because the captured pair is local to this
  // call. If the record has no channels member, the empty array stays in place.
  if (channels != nullptr) authority.catalog.as_object()["channels"] = std::move(*channels);
  return {};
}

Result<StoredManifest> run_manifest_begin(const ReadyStorage& storage, const ManifestBegin& request,
                                          const CancelCheck& check) {
  return run_backed_write<StoredManifest>(storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
    // A checkpoint saved after a publication names published channels: they are checked against
    // the stored catalog's channels, as the resume opening does.
    ManifestAuthority with_channels = authority;
    // Read on the same connection as the authority, so sources and channels come from one
    // transaction.
    if (auto channels = read_authority_channels(connection, with_channels); !channels) {
      return Result<StoredManifest>(std::unexpected(channels.error()));
    }
    return begin_manifest(connection, request, with_channels, BeginMode::Command, check);
  });
}

Result<std::optional<StoredManifest>> run_manifest_find(const ReadyStorage& storage, const ManifestFind& request,
                                                        const CancelCheck& check) {
  return run_read<std::optional<StoredManifest>>(
      storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
        return find_sealed_manifest(connection, request, authority);
      });
}

Result<PreparedPage> run_manifest_page_prepare(const ReadyStorage& storage, ManifestAppend request,
                                               const CancelCheck& check) {
  return run_read<PreparedPage>(storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
    // The request is moved into the operation, so this lambda must not be run a second time.
    return prepare_manifest_page(connection, std::move(request), authority, check);
  });
}

Result<StoredManifest> run_manifest_page_store(const ReadyStorage& storage, const PreparedPage& page,
                                               const std::vector<std::uint8_t>& protected_bytes,
                                               const CancelCheck& check) {
  // This path does not go through run_gated_write, so it polls for itself before opening the
  // database.
  if (auto polled = poll(check); !polled) return std::unexpected(polled.error());
  auto connection = database::open_main_database(storage.root.database(), false, kBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  return database::run_write_transaction<StoredManifest>(*connection, check, [&](Connection& c) {
    // The page was prepared in an earlier transaction, and sources, preferences or revisions may
    // have changed since. The authority is therefore read again under the write lock and handed to
    // the write with the page.
    return with_manifest_authority<StoredManifest>(c, [&](Connection& held, const ManifestAuthority& authority) {
      return write_manifest_page(held, page, protected_bytes, authority, check);
    });
  });
}

Result<OriginSeal> run_origin_directory_prepare(const ReadyStorage& storage, const ManifestSeal& request,
                                                const CancelCheck& check) {
  return run_read<OriginSeal>(storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
    return prepare_origin_seal(connection, request, authority, check);
  });
}

Result<catalog::CommitRevisions> apply_seal_checkpoint(Connection& connection, std::string_view seed,
                                                       std::string_view expected_catalog_revision,
                                                       std::string_view expected_checkpoint_revision,
                                                       const CancelCheck& check) {
  // Both revisions are parsed before anything is applied, so a malformed one fails without a
  // write.
  auto catalog_revision = catalog::parse_checkpoint_revision(expected_catalog_revision);
  if (!catalog_revision) return std::unexpected(catalog_revision.error());
  auto checkpoint_revision = catalog::parse_checkpoint_revision(expected_checkpoint_revision);
  if (!checkpoint_revision) return std::unexpected(checkpoint_revision.error());
  // No record changes: the apply checks the catalog revision and saves the seed as the stored
  // checkpoint, its last write, which also retires the sealed manifests of other jobs.
  const catalog::CheckpointStep save{checkpoint_store(scan_commit::Mutation(scan_commit::SaveCheckpoint{std::string(seed)})),
                                     *checkpoint_revision, resume_now_ms()};
  // The empty record list makes this a change of the checkpoint only. The catalog revision is the
  // precondition of the apply, while the checkpoint revision travels in the step above.
  return catalog::apply_catalog_transaction(connection, {}, std::nullopt, {*catalog_revision, std::nullopt}, save, {},
                                            check);
}

// The steps depend on their order. The seed and the manifest state are read first, then the origin
// directory is sealed, then the checkpoint is saved, and the manifest row is sealed last. They
// share one transaction, so an error at any step undoes the earlier ones.
Result<catalog::CommitRevisions> run_manifest_seal(const ReadyStorage& storage, const ManifestSeal& request,
                                                   const OriginSeal& seal,
                                                   const std::vector<std::uint8_t>& protected_capsule,
                                                   const CancelCheck& check) {
  return run_backed_write<catalog::CommitRevisions>(
      storage, check, [&](Connection& connection, const ManifestAuthority& authority) -> Result<catalog::CommitRevisions> {
        auto seed = read_manifest_seed(connection, request, authority);
        if (!seed) return std::unexpected(seed.error());
        auto manifest = read_manifest_state(connection, request.manifest_id);
        if (!manifest) return std::unexpected(manifest.error());
        // Reads the authority anew for the directory seal. This has to precede the checkpoint
        // save, since the seal compares the request's expected revisions with the authority.
        auto sealed = with_manifest_authority<bool>(connection, [&](Connection& held, const ManifestAuthority& again) {
          auto done = seal_origin_directory(held, request, seal, protected_capsule, again, check);
          if (!done) return Result<bool>(std::unexpected(done.error()));
          return Result<bool>(true);
        });
        if (!sealed) return std::unexpected(sealed.error());
        auto committed = apply_seal_checkpoint(connection, *seed, request.expected_catalog_revision,
                                               request.expected_checkpoint_revision, check);
        if (!committed) return committed;
        // Takes the state read before the directory was sealed, so the row is sealed from the
        // manifest this transaction started with.
        if (auto row = seal_manifest_row(connection, *manifest); !row) return std::unexpected(row.error());
        return committed;
      });
}

Result<StoredManifestPage> run_manifest_page_fetch(const ReadyStorage& storage, const ManifestRead& request,
                                                   const CancelCheck& check) {
  return run_read<StoredManifestPage>(storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
    return read_manifest_page_record(connection, request, authority);
  });
}

namespace {

// Shared by the open check and the recheck. The manifest is loaded for the id and revision
// recorded in the page, so a page fetched from another revision is refused; rows adds the
// comparison of the stored rows.
Result<void> run_page_check(const ReadyStorage& storage, const ManifestRead& request, const StoredManifestPage& page,
                            const CancelCheck& check, bool rows) {
  auto bound = run_read<bool>(storage, check, [&](Connection& connection, const ManifestAuthority& authority) {
    auto loaded = load_bound_manifest(connection, request, authority, page.manifest.id, page.manifest.revision);
    // The row comparison runs only if the manifest was loaded, so the first failure is the one
    // reported.
    if (loaded && rows) loaded = recheck_manifest_page(connection, request, authority, page, check);
    if (!loaded) return Result<bool>(std::unexpected(loaded.error()));
    return Result<bool>(true);
  });
  if (!bound) return std::unexpected(bound.error());
  return {};
}

}  // namespace

Result<void> run_manifest_page_open(const ReadyStorage& storage, const ManifestRead& request,
                                    const StoredManifestPage& page, const CancelCheck& check) {
  // Leaves the stored rows unread, which makes this the cheaper of the two checks.
  return run_page_check(storage, request, page, check, false);
}

Result<void> run_manifest_page_recheck(const ReadyStorage& storage, const ManifestRead& request,
                                       const StoredManifestPage& page, const CancelCheck& check) {
  return run_page_check(storage, request, page, check, true);
}

}  // namespace zorvex::scan
