/*
 * Reads one page of a provider title's stored variants and supplies the provider side of file
 * lookups as a set of callbacks. A listing first parses the title's item document, then counts its
 * variants, then reads the requested rows; the parsed item is reused for each row because a row's
 * facts are built from item and variant together. No transaction is opened here, so the count and
 * the rows agree only inside the one the caller holds. A failure at any row discards the rows
 * already collected.
 */
#include "archives/archive_title_files/provider_title_files.h"

#include <boost/json/parse.hpp>

#include "archives/archive_provider_catalog/provider_catalog_integrity.h"
#include "archives/archive_provider_catalog/provider_catalog_store.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {

namespace {

constexpr std::string_view kStorageFailed = "public-archive-storage-failed";

std::unexpected<Error> storage_failed(const database::SqliteFailure& failure) {
  return std::unexpected(database::map_storage_error(failure, std::string(kStorageFailed)));
}

Result<ArchiveTitleFile> variant_entry(const ProviderItem& item, std::string file_ref, std::string_view document,
                                       std::int64_t observed_ms) {
  // A document that does not parse gets the metadata code, with the parser's message kept as the
  // detail.
  auto variant = parse_provider_variant(document);
  if (!variant) return fail("public-archive-metadata-invalid", variant.error().message);
  ArchiveTitleFile file;
  file.file_ref = std::move(file_ref);
  // A listed title is used as it stands; only the file name standing in for a missing title is cut
  // to row length.
  file.title = variant->title ? *variant->title : archive_file_row_text(variant->file_name);
  file.file_name = variant->file_name;
  file.item_id = item.item_id;
  file.format = variant->mime_type.value_or("Not listed");
  file.duration_seconds = variant->duration_seconds;
  file.size_bytes = variant->size_bytes;
  file.observed_ms = observed_ms;
  // The facts are written as JSON text and parsed back to get a JSON value for the row. This parse
  // overload throws on bad text, so it relies on the writer producing valid JSON.
  file.provider_facts = boost::json::parse(record::write_text(provider_file_details(item, *variant)));
  return file;
}

}  // namespace

Result<ArchiveTitleFilesPage> list_provider_title_files(database::Connection& connection, const FilesQuery& query,
                                                        std::int64_t revision, const LibraryCheck& admission) {
  const std::string_view title_ref = query.title_ref;
  auto document = database::query_value<std::string>(
      connection, "SELECT document FROM public_archive_item_v1 WHERE title_ref=?1", {title_ref});
  if (!document) return storage_failed(document.error());
  auto item = read_provider_item_document(*document);
  if (!item) return std::unexpected(item.error());
  auto count = database::query_value<std::int64_t>(
      connection, "SELECT count(*) FROM public_archive_variant_v1 WHERE title_ref=?1", {title_ref});
  if (!count) return storage_failed(count.error());
  // The limit applies to the whole title, not to the page, so even a small page of an oversized
  // title is refused.
  if (*count > static_cast<std::int64_t>(kTitleFileLimit)) return fail("archive-file-limit");
  // Ordering by variant_id keeps consecutive offsets from repeating or skipping rows while the
  // catalog is unchanged.
  auto statement = connection.prepare(
      "SELECT v.file_ref,v.document,v.observed_ms FROM public_archive_variant_v1 v JOIN public_archive_item_v1 i ON "
      "i.title_ref=v.title_ref WHERE v.title_ref=?1 ORDER BY v.variant_id LIMIT ?2 OFFSET ?3");
  if (!statement) return storage_failed(statement.error());
  if (auto bound = statement->bind_all(
          {title_ref, static_cast<std::int64_t>(query.page_size), static_cast<std::int64_t>(query.offset)});
      !bound) {
    return storage_failed(bound.error());
  }
  ArchiveTitleFilesPage page{.revision = std::to_string(revision),
                             .title_ref = query.title_ref,
                             .total_count = static_cast<std::uint64_t>(*count),
                             .offset = query.offset};
  for (;;) {
    auto row = statement->step();
    if (!row) return storage_failed(row.error());
    if (!*row) break;
    if (auto checked = run_check(admission); !checked) return std::unexpected(checked.error());
    auto file_ref = statement->column_text(0);
    auto variant = statement->column_text(1);
    auto observed = statement->column_int(2);
    if (!file_ref) return storage_failed(file_ref.error());
    if (!variant) return storage_failed(variant.error());
    if (!observed) return storage_failed(observed.error());
    auto entry = variant_entry(*item, std::move(*file_ref), *variant, *observed);
    if (!entry) return std::unexpected(entry.error());
    page.files.push_back(std::move(*entry));
  }
  if (auto checked = run_check(admission); !checked) return std::unexpected(checked.error());
  // With 75 variants, offset 40 and 20 rows read, 60 < 75 means more follow. An offset of 80 reads
  // no rows, and 80 < 75 is false, so a page past the end is empty and final.
  page.more = query.offset + page.files.size() < page.total_count;
  return page;
}

ProviderFileCatalog provider_file_catalog() {
  ProviderFileCatalog catalog;
  catalog.file_known = provider_file_known;
  // Only the reference, the selection digest and the title are passed on; the digest is what a
  // later check compares to tell whether the file changed.
  catalog.resolve_file = [](database::Connection& connection, std::string_view file_ref) -> Result<ProviderFileRecord> {
    auto resolved = resolve_provider_file(connection, file_ref);
    if (!resolved) return std::unexpected(resolved.error());
    return ProviderFileRecord{std::string(file_ref), resolved->selection_digest, resolved->title_ref};
  };
  catalog.list_title = list_provider_title_files;
  return catalog;
}

}  // namespace zorvex::archives
