/*
 * Checks that the provider catalog's stored rows are complete, within limits and consistent with
 * the documents they carry. check_provider_catalog runs from cheap to costly: the tables exist,
 * the totals fit, then items, variants and checkpoints are read row by row. The item pass returns
 * a map by title reference, and the variant pass uses it to find each variant's owner and rebuild
 * its key. The cursor, document and limit checks are also used by the store when it writes or
 * reads, so a tighter rule here affects both sides.
 */
#include "archives/archive_provider_catalog/provider_catalog_integrity.h"

#include <boost/json/serialize.hpp>

#include <map>
#include <string>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_address_policy.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

using database::Connection;

std::unexpected<Error> storage(const database::SqliteFailure& failure) { return provider_storage_failure(failure); }
std::unexpected<Error> metadata_invalid(std::string context) {
  return fail("public-archive-metadata-invalid", std::move(context));
}
std::unexpected<Error> progress_invalid(std::string context) {
  return fail("public-archive-progress-invalid", std::move(context));
}

// The inverse of provider_spelling, found by comparing each known spelling exactly. Any other text
// is absent, which makes a checkpoint row under that name invalid.
std::optional<ProviderId> provider_named(std::string_view text) {
  for (auto id : {ProviderId::loc, ProviderId::nasa, ProviderId::commons}) {
    if (provider_spelling(id) == text) return id;
  }
  return std::nullopt;
}

// The 2048 counts bytes, so text outside ASCII reaches it with fewer characters.
bool valid_continuation(const std::string& text) {
  return collapse_white_space(text).has_value() && text.size() <= 2048 && !has_control_or_format(text);
}

}  // namespace

Result<void> check_provider_cursor(ProviderId provider, const Cursor& cursor) {
  if (cursor.pending.size() > 4) return progress_invalid("pending");
  // A complete cursor must have been started and may hold nothing left to do: no pending hits, no
  // cursor and no next_cursor.
  if (cursor.complete && (!cursor.pending.empty() || !cursor.started || cursor.cursor || cursor.next_cursor)) {
    return progress_invalid("complete");
  }
  if (!cursor.complete && cursor.cursor && !valid_continuation(*cursor.cursor)) return progress_invalid("cursor");
  if (cursor.next_cursor && !valid_continuation(*cursor.next_cursor)) return progress_invalid("next_cursor");
  // The upper bound is 2^53 and is itself refused, so 9007199254740991 is the largest wait
  // accepted, the same ceiling as observed_ms has in check_items.
  if (cursor.retry_after_ms && (*cursor.retry_after_ms < 0 || *cursor.retry_after_ms >= 9'007'199'254'740'992)) {
    return progress_invalid("retry_after_ms");
  }
  for (std::size_t i = 0; i < cursor.pending.size(); ++i) {
    const auto& hit = cursor.pending[i];
    // The search document is measured as serialized JSON, because that is the form in which it
    // takes up room in the checkpoint.
    if (!valid_provider_item_id(provider, hit.item_id) || !valid_contract_text(hit.title, 512) ||
        boost::json::serialize(hit.search_document).size() > 262'144) {
      return progress_invalid("pending entry");
    }
    // Comparing with every earlier hit is cheap, as the size test above leaves at most four hits
    // and so six comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      if (cursor.pending[j].item_id == hit.item_id) return progress_invalid("pending twice");
    }
    // Address errors keep the policy's own code instead of becoming a progress error, so callers
    // can tell a bad address from a malformed cursor.
    if (auto source = check_provider_source_url(provider, hit.item_id, hit.source_url); !source) {
      return std::unexpected(source.error());
    }
    if (auto metadata = check_provider_metadata_url(provider, hit.metadata_url); !metadata) {
      return std::unexpected(metadata.error());
    }
  }
  return {};
}

std::unexpected<Error> provider_storage_failure(const database::SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, "public-archive-storage-failed"));
}

// The size is tested before parsing, so an oversized document costs no parse. Parse errors are
// turned into the metadata code, while a record that parses but breaks the contract keeps the
// contract's code.
Result<ProviderItem> read_provider_item_document(std::string_view document) {
  if (document.size() > 524'288) return metadata_invalid("item document too long");
  auto item = parse_provider_item(document);
  if (!item) return metadata_invalid(item.error().message);
  if (auto valid = validate_provider_search_record(*item); !valid) return std::unexpected(valid.error());
  return std::move(*item);
}

namespace {

// Reads each item and demands that the row's columns match what its document says. The map it
// returns is what check_variants needs, so this pass has to run first.
Result<std::map<std::string, ProviderItem>> check_items(Connection& connection) {
  auto rows = connection.prepare("SELECT title_ref,provider,item_id,document,observed_ms FROM public_archive_item_v1");
  if (!rows) return storage(rows.error());
  std::map<std::string, ProviderItem> items;
  while (true) {
    auto row = rows->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto title_ref = rows->column_text(0);
    auto provider = rows->column_text(1);
    auto item_id = rows->column_text(2);
    auto document = rows->column_text(3);
    auto observed = rows->column_int(4);
    if (!title_ref || !provider || !item_id || !document || !observed) return metadata_invalid("item row");
    auto item = read_provider_item_document(*document);
    if (!item) return std::unexpected(item.error());
    // The title reference is recomputed from the document's provider and item id, so a row filed
    // under another key is caught. Variants must be empty because they live in their own table.
    if (*provider != provider_spelling(item->provider) || *item_id != item->item_id ||
        *title_ref != provider_item_document_key(item->provider, item->item_id) || !item->variants.empty() ||
        *observed < 0 || *observed > 9'007'199'254'740'991) {
      return metadata_invalid(*title_ref);
    }
    items.emplace(*title_ref, std::move(*item));
  }
  return items;
}

// Ties each variant to its item: the title reference must be in the map, and the file reference is
// rebuilt from the owner's ids and the variant's ids.
Result<void> check_variants(Connection& connection, const std::map<std::string, ProviderItem>& items) {
  auto rows = connection.prepare("SELECT file_ref,title_ref,variant_id,document FROM public_archive_variant_v1");
  if (!rows) return storage(rows.error());
  while (true) {
    auto row = rows->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto file_ref = rows->column_text(0);
    auto title_ref = rows->column_text(1);
    auto key = rows->column_text(2);
    auto document = rows->column_text(3);
    if (!file_ref || !title_ref || !key || !document) return metadata_invalid("variant row");
    auto variant = parse_provider_variant(*document);
    if (!variant) return metadata_invalid(variant.error().message);
    const auto item = items.find(*title_ref);
    if (item == items.end()) return metadata_invalid("variant without item");
    const auto& owner = item->second;
    // The third column joins both ids with a line feed: asset "a1" and variant "v2" are stored as
    // a1, line feed, v2.
    if (*file_ref != provider_file_document_key(owner.provider, owner.item_id, variant->asset_id, variant->variant_id) ||
        *key != variant->asset_id + "\n" + variant->variant_id) {
      return metadata_invalid(*file_ref);
    }
    // The contract's check works on a whole item, so the owner is copied with just this variant in
    // it. A failure then belongs to this row and not to a sibling.
    ProviderItem single = owner;
    single.variants = {*variant};
    if (auto valid = validate_provider_search_record(single); !valid) return std::unexpected(valid.error());
  }
  return {};
}

Result<void> check_checkpoints(Connection& connection) {
  auto rows = connection.prepare("SELECT provider,document FROM public_archive_checkpoint_v1");
  if (!rows) return storage(rows.error());
  while (true) {
    auto row = rows->step();
    if (!row) return storage(row.error());
    if (!*row) break;
    auto provider_text = rows->column_text(0);
    auto document = rows->column_text(1);
    if (!provider_text || !document) return progress_invalid("checkpoint row");
    const auto provider = provider_named(*provider_text);
    if (!provider) return progress_invalid(*provider_text);
    auto cursor = parse_provider_cursor(*document);
    if (!cursor) return progress_invalid(cursor.error().message);
    // The cursor is checked under the row's provider, since the item id and address rules differ
    // between providers.
    if (auto valid = check_provider_cursor(*provider, *cursor); !valid) return valid;
  }
  return {};
}

}  // namespace

// Looks for the item table alone. A catalog with some of the other tables absent still counts as
// existing here; check_provider_catalog counts all five.
Result<bool> provider_catalog_exists(Connection& connection) {
  auto exists = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE name='public_archive_item_v1' AND type='table')");
  if (!exists) return storage(exists.error());
  return *exists;
}

// Needs the five catalog tables and archive_title_v1, as a missing table surfaces as a storage
// error. The cast to BLOB makes length count bytes instead of characters, and COALESCE turns the
// null sum of an empty table into 0.
Result<void> check_provider_catalog_limits(Connection& connection) {
  auto figures = database::query_row<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                     std::int64_t>(
      connection,
      "SELECT (SELECT count(*) FROM public_archive_item_v1),(SELECT count(*) FROM public_archive_variant_v1),(SELECT "
      "COALESCE(sum(length(CAST(document AS BLOB))),0) FROM public_archive_item_v1)+(SELECT "
      "COALESCE(sum(length(CAST(document AS BLOB))),0) FROM public_archive_variant_v1),(SELECT count(*) FROM "
      "public_archive_preference_v1),(SELECT count(*) FROM public_archive_removal_v1),(SELECT "
      "COALESCE(sum(length(CAST(document AS BLOB))),0) FROM public_archive_checkpoint_v1)");
  if (!figures) return storage(figures.error());
  auto titles = database::query_value<std::int64_t>(connection, "SELECT count(*) FROM archive_title_v1");
  if (!titles) return storage(titles.error());
  const auto [items, variants, document_bytes, preferences, removals, checkpoint_bytes] = *figures;
  // Items share an allowance of 1400 with the archive's own titles. With 1100 such titles, 300
  // items fit and 301 fail; with 1000 or fewer, the fixed cap of 400 decides.
  if (items > 400 || items > 1400 - *titles || variants > 20'000 || document_bytes > 20'971'520 ||
      preferences > 10'000 || removals > 10'000 || checkpoint_bytes > 4'194'304) {
    return fail("public-archive-catalog-limit");
  }
  return {};
}

Result<void> check_provider_catalog(Connection& connection) {
  auto exists = provider_catalog_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail("public-archive-schema-incomplete");
  auto tables = database::query_value<std::int64_t>(
      connection,
      "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name IN ('public_archive_item_v1',"
      "'public_archive_variant_v1','public_archive_preference_v1','public_archive_removal_v1',"
      "'public_archive_checkpoint_v1')");
  if (!tables) return storage(tables.error());
  // This must come before the limits, whose query names all these tables and would otherwise
  // report an incomplete schema as a storage failure.
  if (*tables != 5) return fail("public-archive-schema-incomplete");
  // Bounding the totals first also bounds what the item pass holds in memory.
  if (auto within = check_provider_catalog_limits(connection); !within) return within;
  auto items = check_items(connection);
  if (!items) return std::unexpected(items.error());
  if (auto variants = check_variants(connection, *items); !variants) return variants;
  return check_checkpoints(connection);
}

}  // namespace zorvex::archives
