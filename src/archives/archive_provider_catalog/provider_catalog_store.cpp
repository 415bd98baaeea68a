/*
 * Keeps provider items, their variants, favourites, removal markers and search checkpoints in the
 * archive library, and turns them into title lists and playable files. Items and variants are
 * stored as JSON documents under keys derived from the provider's ids, and a marker left by a
 * removal stops a later upsert from bringing the same title or file back. Apart from
 * set_provider_title_favorite, which runs its own transaction, the writing functions work on the
 * caller's connection and may fail after some rows are written, so the caller has to roll back.
 * Limits are checked after a write, when the totals include the new rows.
 */
#include "archives/archive_provider_catalog/provider_catalog_store.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>

#include "archives/archive_library_store/archive_catalog_revision.h"
#include "archives/archive_library_store/archive_namespace.h"
#include "archives/archive_provider_catalog/provider_catalog_integrity.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_net/provider_address_policy.h"
#include "common/json/writer.h"
#include "discovery/text_scan.h"
#include "database/query_helpers.h"
#include "database/storage_errors.h"

namespace zorvex::archives {
namespace {

namespace bj = boost::json;
using database::Connection;

// The same bound as read_provider_item_document applies, so a document accepted for writing is not
// too long to be read back. Raising one means raising the other.
constexpr std::size_t kItemDocumentLimit = 524'288;
constexpr std::size_t kVariantDocumentLimit = 16'384;
constexpr std::size_t kCheckpointDocumentLimit = 524'288;

constexpr std::string_view kStorageFailed = "public-archive-storage-failed";

// Gives SQLite failures this catalog's storage code, so the helpers below can return database
// results directly.
template <class T>
Result<T> provider_sql(database::SqlResult<T> result) {
  return database::map_sqlite_failed(std::move(result), kStorageFailed);
}

// The number returned is that of the rows changed, which the removal functions report as their
// counts.
Result<std::int64_t> provider_change(Connection& connection, std::string_view sql,
                                     const std::vector<database::Param>& params) {
  return provider_sql(database::execute_with_params(connection, sql, params));
}

Result<std::int64_t> provider_count(Connection& connection, std::string_view sql,
                                    const std::vector<database::Param>& params) {
  return provider_sql(database::query_value<std::int64_t>(connection, sql, params));
}

// A library without the catalog answers false instead of failing on a missing table. The early
// return passes on both an error and a plain false.
Result<bool> exists_where(Connection& connection, std::string_view sql, std::string_view reference) {
  auto exists = provider_catalog_exists(connection);
  if (!exists || !*exists) return exists;
  return provider_sql(database::query_value<bool>(connection, sql, {reference}));
}

// Writes the variants the item lists and deletes none, so a variant stored earlier stays even when
// the provider no longer lists it. The item's own row is written first by upsert_provider_item.
Result<void> store_variants(Connection& connection, const ProviderItem& item, const std::string& title_ref,
                            std::int64_t observed_ms) {
  for (const auto& variant : item.variants) {
    const auto file_ref = provider_file_document_key(item.provider, item.item_id, variant.asset_id, variant.variant_id);
    auto removed = provider_removal_exists(connection, "file", file_ref);
    if (!removed) return std::unexpected(removed.error());
    // A file the user removed is skipped on its own; its siblings are still stored.
    if (*removed) continue;
    const auto document = write_provider_variant_json(variant);
    if (document.size() > kVariantDocumentLimit) return fail("public-archive-metadata-limit", "variant document");
    // check_variants rebuilds this key in the same form, so both places must change together.
    const auto key = variant.asset_id + "\n" + variant.variant_id;
    auto written = provider_change(
        connection,
        "INSERT INTO public_archive_variant_v1 VALUES(?1,?2,?3,?4,?5) ON CONFLICT(file_ref) DO UPDATE SET "
        "document=excluded.document,observed_ms=excluded.observed_ms",
        {std::string_view(file_ref), std::string_view(title_ref), std::string_view(key), std::string_view(document),
         observed_ms});
    if (!written) return std::unexpected(written.error());
  }
  return {};
}

// The lower-cased media type before any parameter.
std::string media_type_essence(std::string_view mime_type) {
  // Without a semicolon find gives npos and the whole text is kept. " Video/MP4; codecs=x" is cut
  // to " Video/MP4", trimmed, and lower-cased to "video/mp4".
  auto essence = mime_type.substr(0, mime_type.find(';'));
  while (!essence.empty() && std::isspace(static_cast<unsigned char>(essence.front()))) essence.remove_prefix(1);
  while (!essence.empty() && std::isspace(static_cast<unsigned char>(essence.back()))) essence.remove_suffix(1);
  std::string lowered(essence);
  // The cast matters because tolower is undefined for negative values, which a signed char gives
  // for bytes from 0x80 up.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The length test comes first, since the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Removes one title and leaves a marker in its place. Files and favourites are counted before the
// first delete, because afterwards the rows to count may be gone.
Result<void> remove_title(Connection& connection, const std::string& title_ref, ArchiveRemovalResult& counts) {
  auto files = provider_count(connection, "SELECT count(*) FROM public_archive_variant_v1 WHERE title_ref=?1",
                        {std::string_view(title_ref)});
  if (!files) return std::unexpected(files.error());
  auto favorites = provider_count(connection,
                            "SELECT count(*) FROM public_archive_preference_v1 WHERE title_ref=?1 AND favorite=1",
                            {std::string_view(title_ref)});
  if (!favorites) return std::unexpected(favorites.error());
  const std::string_view ref(title_ref);
  // A title's marker carries its own reference twice, once as the thing removed and once as the
  // owning title. OR IGNORE lets a repeated removal pass over the marker already there.
  for (std::string_view sql : {"INSERT OR IGNORE INTO public_archive_removal_v1 VALUES('title',?1,?1)",
                               "DELETE FROM public_archive_preference_v1 WHERE title_ref=?1"}) {
    if (auto done = provider_change(connection, sql, {ref}); !done) return std::unexpected(done.error());
  }
  auto titles = provider_change(connection, "DELETE FROM public_archive_item_v1 WHERE title_ref=?1", {ref});
  if (!titles) return std::unexpected(titles.error());
  counts.removed_titles = removal_count(*titles);
  counts.removed_files = removal_count(*files);
  counts.removed_favorites = removal_count(*favorites);
  return {};
}

// Looks in both the stored variants and the removal markers, so the owner of a file is still known
// after its row is deleted. UNION drops duplicates: a file found in both places under the same
// title yields one entry.
Result<std::vector<std::string>> owning_titles(Connection& connection, std::string_view file_ref) {
  auto statement = connection.prepare(
      "SELECT title_ref FROM public_archive_variant_v1 WHERE file_ref=?1 UNION SELECT title_ref FROM "
      "public_archive_removal_v1 WHERE scope='file' AND reference=?1");
  if (!statement) return provider_storage_failure(statement.error());
  if (auto bound = statement->bind_all({file_ref}); !bound) return provider_storage_failure(bound.error());
  std::vector<std::string> titles;
  while (true) {
    auto row = statement->step();
    if (!row) return provider_storage_failure(row.error());
    if (!*row) return titles;
    auto title = statement->column_text(0);
    if (!title) return provider_storage_failure(title.error());
    titles.push_back(std::move(*title));
  }
}

Result<void> remove_file(Connection& connection, const ProviderRemoval& removal, ArchiveRemovalResult& counts) {
  auto owners = owning_titles(connection, removal.reference);
  if (!owners) return std::unexpected(owners.error());
  // The request must name the owner, and there must be exactly one. This keeps a removal aimed at
  // one title from touching a file of another.
  if (owners->size() != 1 || !removal.owning_title_ref || owners->front() != *removal.owning_title_ref) {
    return fail("archive-removal-scope-invalid", "the file belongs to another title");
  }
  const std::string_view file_ref(removal.reference);
  // The marker records the owner because the variant row, the other place that names it, is
  // deleted next.
  if (auto noted = provider_change(connection, "INSERT OR IGNORE INTO public_archive_removal_v1 VALUES('file',?1,?2)",
                                {file_ref, std::string_view(owners->front())});
      !noted) {
    return std::unexpected(noted.error());
  }
  // On a repeated removal nothing is left to delete, so the count is 0 and the call still
  // succeeds.
  auto files = provider_change(connection, "DELETE FROM public_archive_variant_v1 WHERE file_ref=?1", {file_ref});
  if (!files) return std::unexpected(files.error());
  counts.removed_files = removal_count(*files);
  return {};
}

// Empties the whole catalog. Removal markers go too, so titles and files removed one by one
// earlier can be stored again by a later search.
Result<void> clear_catalog(Connection& connection, ArchiveRemovalResult& counts) {
  const struct {
    std::string_view sql;
    // Pairing each query with a pointer to its result field lets one loop do all the counting.
    std::uint64_t ArchiveRemovalResult::*counter;
  } tallies[] = {
      {"SELECT count(*) FROM public_archive_item_v1", &ArchiveRemovalResult::removed_titles},
      {"SELECT count(*) FROM public_archive_variant_v1", &ArchiveRemovalResult::removed_files},
      {"SELECT count(*) FROM public_archive_preference_v1 WHERE favorite=1", &ArchiveRemovalResult::removed_favorites},
      {"SELECT count(*) FROM public_archive_checkpoint_v1", &ArchiveRemovalResult::cleared_progress},
  };
  for (const auto& tally : tallies) {
    auto count = provider_count(connection, tally.sql, {});
    if (!count) return std::unexpected(count.error());
    // Added to what the result already holds, so counts gathered before this call are kept.
    counts.*tally.counter += removal_count(*count);
  }
  for (std::string_view table : {"public_archive_variant_v1", "public_archive_item_v1", "public_archive_preference_v1",
                                 "public_archive_removal_v1", "public_archive_checkpoint_v1"}) {
    // A table name cannot be a bound parameter, so it is joined into the text; the names come from
    // the fixed list above.
    if (auto deleted = provider_change(connection, "DELETE FROM " + std::string(table), {}); !deleted) {
      return std::unexpected(deleted.error());
    }
  }
  return {};
}

std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowered;
}

// An empty text passes, so callers test the length themselves.
bool all_of_kind(std::string_view text, int (*kind)(int)) {
  return std::all_of(text.begin(), text.end(), [kind](char c) { return kind(static_cast<unsigned char>(c)) != 0; });
}

// After "en-": the first subtag 2 to 8 letters or exactly 3 digits, each further one 1 to 8
// letters or digits.
bool english_subtags(std::string_view rest) {
  // Traced on "latn-us": "latn" passes as the first subtag with four letters, "us" passes as a
  // further one, and no dash is left, so the answer is true. "gb-" fails because the piece after
  // its dash is empty, and "u" fails because a first subtag needs two letters.
  bool first = true;
  while (true) {
    const auto dash = rest.find('-');
    const auto tag = rest.substr(0, dash);
    const bool ok = first ? ((tag.size() >= 2 && tag.size() <= 8 && all_of_kind(tag, std::isalpha)) ||
                             (tag.size() == 3 && all_of_kind(tag, std::isdigit)))
                          : (!tag.empty() && tag.size() <= 8 && all_of_kind(tag, std::isalnum));
    if (!ok) return false;
    if (dash == std::string_view::npos) return true;
    rest.remove_prefix(dash + 1);
    first = false;
  }
}

bool in_decade(std::int64_t year, std::int64_t decade) {
  // The decade 1990 covers 1990 to 1999, but 2020 is open-ended up to 2100, so a title from 2031
  // is found under 2020.
  return year >= decade && year <= (decade == 2020 ? 2100 : decade + 9);
}

// Builds the list row from a parsed item and the figures the listing query supplies. Nothing is
// looked up here, so all values belong to the same row of that query.
ArchiveTitleRecord title_record(const ProviderItem& item, const std::string& title_ref, std::int64_t observed_ms,
                                bool favorite, std::int64_t variants, MatchBasis basis) {
  const auto content = provider_content_type(item);
  ArchiveTitleRecord row;
  row.title_ref = title_ref;
  row.title = item.title;
  // The kind has just two values, so short and unknown items also become "movie"; content_type
  // keeps the finer answer.
  row.kind = content == ContentType::tv ? "tv" : "movie";
  row.content_type = content;
  row.content_type_provenance = content == ContentType::unknown ? "unknown" : "provider-item";
  // NASA items get no release year, in line with the decade filter and the selection digest, which
  // also disregard it.
  if (item.provider != ProviderId::nasa) row.release_year = item.release_year;
  row.favorite = favorite;
  row.title_provenance = "provider-item";
  row.provider_languages = item.languages;
  row.provider_subjects = item.subjects;
  row.provider_description = item.description;
  row.language_provenance = item.languages.empty() ? "unknown" : "provider-item";
  row.match_basis = std::string(match_basis_spelling(basis));
  row.file_count = variants;
  row.rights = item.rights;
  row.quality = "metadata-listed";
  row.observed_ms = observed_ms;
  row.provider_id = std::string(provider_spelling(item.provider));
  row.source_url = item.source_url;
  return row;
}

Result<ProviderVariant> read_variant_document(std::string_view document) {
  auto variant = parse_provider_variant(document);
  if (!variant) return fail("public-archive-metadata-invalid", variant.error().message);
  return std::move(*variant);
}

}  // namespace

// Stores or refreshes an item with its variants. False means the title carries a removal marker
// and nothing was written; true means the item row was written, though single variants may have
// been skipped as removed.
Result<bool> upsert_provider_item(Connection& connection, const ProviderItem& item, std::int64_t observed_ms) {
  if (auto valid = validate_provider_search_record(item); !valid) return std::unexpected(valid.error());
  const auto title_ref = provider_item_document_key(item.provider, item.item_id);
  auto removed = provider_removal_exists(connection, "title", title_ref);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) return false;
  ProviderItem bare = item;
  // The variants get rows of their own, and check_items rejects an item document that still
  // contains some.
  bare.variants.clear();
  const auto document = write_provider_item_json(bare);
  if (document.size() > kItemDocumentLimit) return fail("public-archive-metadata-limit", "item document");
  // On a conflict only the document and the time change. Provider and item id need no update,
  // since the title reference is derived from them.
  auto written = provider_change(
      connection,
      "INSERT INTO public_archive_item_v1 VALUES(?1,?2,?3,?4,?5) ON CONFLICT(title_ref) DO UPDATE SET "
      "document=excluded.document,observed_ms=excluded.observed_ms",
      {std::string_view(title_ref), provider_spelling(item.provider), std::string_view(item.item_id),
       std::string_view(document), observed_ms});
  if (!written) return std::unexpected(written.error());
  if (auto variants = store_variants(connection, item, title_ref, observed_ms); !variants) {
    return std::unexpected(variants.error());
  }
  // Also runs for a mere refresh, because a longer document can push the byte total over the
  // limit.
  if (auto within = check_provider_catalog_limits(connection); !within) return std::unexpected(within.error());
  return true;
}

// Keeps one cursor per scope and provider, each save replacing the last. The cursor is checked
// before it is written, with the same check read_provider_checkpoint applies, so a saved
// checkpoint can be resumed.
Result<void> save_provider_checkpoint(Connection& connection, std::string_view scope, ProviderId provider,
                                      const Cursor& cursor) {
  if (auto valid = check_provider_cursor(provider, cursor); !valid) return valid;
  const auto document = write_provider_cursor_json(cursor);
  if (document.size() > kCheckpointDocumentLimit) return fail("public-archive-progress-limit");
  auto written = provider_change(connection,
                              "INSERT INTO public_archive_checkpoint_v1 VALUES(?1,?2,?3) ON CONFLICT(scope,provider) "
                              "DO UPDATE SET document=excluded.document",
                              {scope, provider_spelling(provider), std::string_view(document)});
  if (!written) return std::unexpected(written.error());
  return check_provider_catalog_limits(connection);
}

Result<Cursor> read_provider_checkpoint(Connection& connection, std::string_view scope, ProviderId provider,
                                        bool restart) {
  // A restart ignores the stored row but does not delete it; the next save overwrites it.
  if (restart) return Cursor{};
  auto stored = database::query_value<std::string>(
      connection, "SELECT document FROM public_archive_checkpoint_v1 WHERE scope=?1 AND provider=?2",
      {scope, provider_spelling(provider)});
  if (!stored) {
    // No stored row is the normal first run and starts from an empty cursor; other failures are
    // passed on.
    if (stored.error().kind == database::SqliteFailure::Kind::NoRow) return Cursor{};
    return provider_storage_failure(stored.error());
  }
  // Tested before parsing, as a stored document need not have been written through
  // save_provider_checkpoint.
  if (stored->size() > kCheckpointDocumentLimit) return fail("public-archive-progress-invalid", "checkpoint too long");
  auto cursor = parse_provider_cursor(*stored);
  if (!cursor) return fail("public-archive-progress-invalid", cursor.error().message);
  if (auto valid = check_provider_cursor(provider, *cursor); !valid) return std::unexpected(valid.error());
  return std::move(*cursor);
}

// A removed title still counts as known through its marker, so removing it again is recognised as
// this catalog's business instead of being reported as a foreign reference.
Result<bool> provider_title_known(Connection& connection, std::string_view title_ref) {
  return exists_where(connection,
                      "SELECT EXISTS(SELECT 1 FROM public_archive_item_v1 WHERE title_ref=?1) OR EXISTS(SELECT 1 FROM "
                      "public_archive_removal_v1 WHERE scope='title' AND reference=?1)",
                      title_ref);
}

// Follows the same rule as provider_title_known, with markers of scope 'file'.
Result<bool> provider_file_known(Connection& connection, std::string_view file_ref) {
  return exists_where(connection,
                      "SELECT EXISTS(SELECT 1 FROM public_archive_variant_v1 WHERE file_ref=?1) OR EXISTS(SELECT 1 "
                      "FROM public_archive_removal_v1 WHERE scope='file' AND reference=?1)",
                      file_ref);
}

// The scope is 'title' or 'file', as written by remove_title and remove_file. There is no test for
// the catalog's existence here, so the marker table must be present.
Result<bool> provider_removal_exists(Connection& connection, std::string_view scope, std::string_view reference) {
  return provider_sql(database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM public_archive_removal_v1 WHERE scope=?1 AND reference=?2)",
      {scope, reference}));
}

// Sets or clears a favourite in a transaction of its own, against the catalog revision the caller
// last saw. Asking for the value already stored succeeds without raising the revision.
Result<ArchiveFavoriteResult> set_provider_title_favorite(Connection& connection, const FavoriteRequest& request,
                                                          const LibraryCheck& check) {
  // IMMEDIATE takes the write lock at once, so no other connection can change the revision between
  // the check below and the commit.
  auto transaction = database::Transaction::begin(connection, "BEGIN IMMEDIATE");
  if (!transaction) return provider_storage_failure(transaction.error());
  auto current = check_archive_revision(connection, request.expected_revision);
  if (!current) return std::unexpected(current.error());
  const std::string_view ref(request.title_ref);
  auto stored = provider_sql(
      database::query_value<bool>(connection, "SELECT EXISTS(SELECT 1 FROM public_archive_item_v1 WHERE title_ref=?1)",
                                  {ref}));
  if (!stored) return std::unexpected(stored.error());
  // Setting a favourite needs a stored title; clearing one does not, so a preference left without
  // its title can still be cleared.
  if (!*stored && request.value) return fail("archive-title-unavailable", request.title_ref);
  auto favorite = database::query_value<bool>(connection,
                                              "SELECT favorite FROM public_archive_preference_v1 WHERE title_ref=?1",
                                              {ref});
  // No row means the title was never marked, which is read as not a favourite below.
  if (!favorite && favorite.error().kind != database::SqliteFailure::Kind::NoRow) {
    return provider_storage_failure(favorite.error());
  }
  std::int64_t revision = *current;
  // At revision 41, a real change writes the preference and answers "42"; a request for the
  // current value writes no preference and answers "41".
  if ((favorite ? *favorite : false) != request.value) {
    // Refused before anything is written, since the last revision has no successor.
    if (revision == kLastArchiveRevision) return fail("archive-revision-exhausted");
    auto written = provider_change(connection,
                                "INSERT INTO public_archive_preference_v1 VALUES(?1,?2) ON CONFLICT(title_ref) DO "
                                "UPDATE SET favorite=excluded.favorite",
                                {ref, std::int64_t{request.value ? 1 : 0}});
    if (!written) return std::unexpected(written.error());
    if (auto raised = provider_sql(set_archive_catalog_revision(connection, revision + 1)); !raised) {
      return std::unexpected(raised.error());
    }
    ++revision;
  }
  if (auto within = check_provider_catalog_limits(connection); !within) return std::unexpected(within.error());
  // Runs whether or not the value changed.
  if (auto advanced = advance_archive_namespace(connection, false, check); !advanced) {
    return std::unexpected(advanced.error());
  }
  // The caller's last chance to stop; after this only the commit remains.
  if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
  if (auto committed = transaction->commit(); !committed) return provider_storage_failure(committed.error());
  return ArchiveFavoriteResult{1, true, std::to_string(revision), request.title_ref, request.value};
}

// Applies a removal to this catalog if the reference belongs to it. False means that nothing here
// was touched, either because the library has no catalog or because the reference is unknown.
Result<bool> remove_provider_references(Connection& connection, const ProviderRemoval& removal,
                                        ArchiveRemovalResult& counts) {
  auto exists = provider_catalog_exists(connection);
  if (!exists || !*exists) return exists;
  switch (removal.scope) {
    case ArchiveRemovalScope::Library:
      if (auto cleared = clear_catalog(connection, counts); !cleared) return std::unexpected(cleared.error());
      return true;
    case ArchiveRemovalScope::Title: {
      auto known = provider_title_known(connection, removal.reference);
      // Returns the lookup's result as it is, which covers both an error and "not known".
      if (!known || !*known) return known;
      if (auto removed = remove_title(connection, removal.reference, counts); !removed) {
        return std::unexpected(removed.error());
      }
      return true;
    }
    case ArchiveRemovalScope::File: {
      auto known = provider_file_known(connection, removal.reference);
      if (!known || !*known) return known;
      if (auto removed = remove_file(connection, removal, counts); !removed) return std::unexpected(removed.error());
      return true;
    }
  }
  return false;
}

// Finds a file for playback and proves it still fits its request: the keys must agree, the format
// must be playable, and neither the title nor the file may be removed. The inner join means a
// variant without its item is as unavailable as no variant at all.
Result<ResolvedProviderFile> resolve_provider_file(Connection& connection, std::string_view file_ref) {
  auto row = database::query_row<std::string, std::string>(
      connection,
      "SELECT i.document,v.document FROM public_archive_variant_v1 v JOIN public_archive_item_v1 i ON "
      "i.title_ref=v.title_ref WHERE v.file_ref=?1",
      {file_ref});
  if (!row) {
    if (row.error().kind == database::SqliteFailure::Kind::NoRow) return fail("archive-file-unavailable");
    return provider_storage_failure(row.error());
  }
  const auto& [item_document, variant_document] = *row;
  auto item = read_provider_item_document(item_document);
  if (!item) return std::unexpected(item.error());
  auto variant = read_variant_document(variant_document);
  if (!variant) return std::unexpected(variant.error());
  // The reference is rebuilt from the documents, so a row whose content belongs to another file is
  // refused even though its key matched the query.
  if (provider_file_document_key(item->provider, item->item_id, variant->asset_id, variant->variant_id) != file_ref ||
      !provider_variant_playable(*item, *variant)) {
    return fail("public-archive-format-unsupported");
  }
  const auto title_ref = provider_item_document_key(item->provider, item->item_id);
  // Both scopes are asked, because a removed title blocks its files even when they have no marker
  // of their own.
  for (const auto& [scope, reference] : {std::pair<std::string_view, std::string_view>{"title", title_ref},
                                         std::pair<std::string_view, std::string_view>{"file", file_ref}}) {
    auto removed = provider_removal_exists(connection, scope, reference);
    if (!removed) return std::unexpected(removed.error());
    if (*removed) return fail("archive-file-unavailable");
  }
  // Taken from the stored texts, not the parsed records, so a change in a field the parser does
  // not carry over also changes the digest, NASA's two exceptions aside.
  auto digest = provider_selection_digest(item_document, variant_document);
  if (!digest) return std::unexpected(digest.error());
  ResolvedProviderFile resolved{std::move(*item), std::move(*variant), title_ref, std::move(*digest)};
  // Read from resolved from here on, because item and variant were moved into it above.
  resolved.item_id = resolved.item.item_id;
  resolved.file_name = resolved.variant.file_name;
  resolved.size_bytes = resolved.variant.size_bytes.value_or("");
  resolved.sha1 = resolved.variant.sha1;
  resolved.duration_seconds = resolved.variant.duration_seconds;
  return resolved;
}

bool provider_variant_playable(const ProviderItem& item, const ProviderVariant& variant) {
  // A provider that says nothing about restriction is treated as unrestricted.
  if (item.access_restricted.value_or(false)) return false;
  // A stated media type decides alone: "video/ogg" is refused even if the address ends in ".mp4".
  // The address is consulted only when no type is given.
  if (variant.mime_type) {
    const auto essence = media_type_essence(*variant.mime_type);
    return essence == "video/mp4" || essence == "video/webm";
  }
  auto media = check_provider_media_url(item.provider, item.item_id, variant.target_url);
  if (!media) return false;
  const auto& path = media->path;
  // The comparison is case-sensitive, so a path ending in ".MP4" does not pass.
  return ends_with(path, ".mp4") || ends_with(path, ".webm");
}

ProviderFileDetails provider_file_details(const ProviderItem& item, const ProviderVariant& variant) {
  ProviderFileDetails details;
  details.provider_id = std::string(provider_spelling(item.provider));
  details.source_url = item.source_url;
  details.date_claims = item.date_claims;
  details.mime_type = variant.mime_type;
  details.video_codec = variant.video_codec;
  details.audio_codec = variant.audio_codec;
  details.width = variant.width;
  details.height = variant.height;
  details.representation_role = variant.representation_role;
  details.content_role = variant.content_role;
  details.rights = item.rights;
  if (item.license_url) details.license_url = normalize_license_url(*item.license_url);
  details.attribution = item.attribution;
  details.download_allowed = item.download_allowed;
  details.access_restricted = item.access_restricted;
  details.playback_candidate = provider_variant_playable(item, variant);
  // The reason accompanies only a file that cannot be played, and restricted access is named
  // before the format when both apply.
  if (!details.playback_candidate) {
    details.unsupported_reason = item.access_restricted.value_or(false)
                                     ? "Provider access is restricted."
                                     : "This representation is listed for information; this player does not "
                                       "support its format.";
  }
  return details;
}

// Fingerprints the chosen item and variant so that a later change to either can be noticed. The
// leading tag is part of the digest and keeps the two forms apart; altering a tag or the order of
// the parts changes the digest of every file it covers.
Result<std::string> provider_selection_digest(std::string_view item_document, std::string_view variant_document) {
  bj::error_code error;
  auto value = bj::parse(item_document, error);
  if (error || !value.is_object()) return fail("public-archive-metadata-invalid", "item document");
  auto& object = value.as_object();
  const auto* provider = object.if_contains("provider");
  if (provider && provider->is_string() && provider->as_string() == "nasa") {
    // For NASA items these two fields are left out, so a corrected date does not count as a
    // different selection. The item is therefore digested as rewritten JSON, while other
    // providers' items are digested exactly as stored.
    object.erase("release_year");
    object.erase("date_claims");
    const auto canonical = json::json_value_to_text(value);
    // The parts are views, so canonical has to stay alive until the digest is made.
    const std::array<std::string_view, 3> parts{"public-archive-selected-v2", canonical, variant_document};
    return reference_digest(parts);
  }
  const std::array<std::string_view, 3> parts{"public-archive-selected-v1", item_document, variant_document};
  return reference_digest(parts);
}

// The comparison is exact, and any other spelling ends as unknown instead of an error.
ContentType provider_content_type(const ProviderItem& item) {
  if (item.content_type == "tv") return ContentType::tv;
  if (item.content_type == "movie") return ContentType::movie;
  if (item.content_type == "short") return ContentType::short_film;
  return ContentType::unknown;
}

// Puts the item into the archive's own search metadata form, so provider titles are matched by the
// same archive_match_basis call with the same query text. An absent basis means no match and is
// not an error.
Result<std::optional<MatchBasis>> match_provider_title(const ProviderItem& item, std::string_view query) {
  SearchMetadata metadata;
  metadata.title = item.title;
  for (const auto& subject : item.subjects) {
    // Subjects are joined by line feeds: "space" and "history" become two lines, with no feed
    // before the first or after the last.
    if (!metadata.subjects.empty()) metadata.subjects += '\n';
    metadata.subjects += subject;
  }
  switch (provider_content_type(item)) {
    case ContentType::movie: metadata.provider_type = "feature film"; break;
    case ContentType::short_film: metadata.provider_type = "short film"; break;
    case ContentType::tv: metadata.provider_type = "television"; break;
    // An unknown type adds no type words, so the query can match only the title and the subjects.
    default: break;
  }
  auto text = write_search_metadata_json(metadata);
  if (!text) return std::unexpected(text.error());
  return archive_match_basis(item.title, *text, {}, query);
}

// True when no entry is recognised as English, which includes an empty list. "en-GB" is lowered to
// "en-gb" and its rest "gb" is a valid subtag, so it counts as English; "en-" has an empty rest
// and does not.
bool language_list_lacks_english(const std::vector<std::string>& languages) {
  for (const auto& language : languages) {
    const auto tag = lower_ascii(discovery::trim_white_space(language));
    if (tag == "en" || tag == "eng" || tag == "english") return false;
    if (tag.rfind("en-", 0) == 0 && english_subtags(std::string_view(tag).substr(3))) return false;
  }
  return true;
}

// Applies the filters in turn and leaves the text match, which builds JSON, to the end. An absent
// basis means the title is filtered out, whereas an error stops the whole listing.
Result<std::optional<MatchBasis>> provider_title_filter(const ProviderItem& item, const DiscoveryFilters& filters) {
  const std::optional<MatchBasis> refused;
  // A title without a year cannot satisfy any decade, and NASA items are left out even when they
  // have one.
  if (filters.decade &&
      (item.provider == ProviderId::nasa || !item.release_year || !in_decade(*item.release_year, *filters.decade))) {
    return refused;
  }
  // An empty language list fails the English mode here and is what the unlisted mode below asks
  // for.
  if (filters.language_mode == LanguageMode::english && language_list_lacks_english(item.languages)) return refused;
  if (filters.language_mode == LanguageMode::unlisted && !item.languages.empty()) return refused;
  if (filters.content_type != ContentType::all && provider_content_type(item) != filters.content_type) return refused;
  return match_provider_title(item, filters.query);
}

// Lists the stored titles that pass the filters, ordered by title reference. Titles without a
// single variant are left out by the query, and the left join keeps those without a preference
// row, whose favourite then reads as 0.
Result<std::vector<ArchiveTitleRecord>> list_provider_titles(Connection& connection, const DiscoveryFilters& filters,
                                                             const LibraryCheck& check) {
  std::vector<ArchiveTitleRecord> titles;
  auto exists = provider_catalog_exists(connection);
  if (!exists) return std::unexpected(exists.error());
  // Provider titles are not part of the curated selection, so that filter yields an empty list, as
  // does a library without this catalog.
  if (!*exists || filters.curated_only) return titles;
  if (auto within = check_provider_catalog_limits(connection); !within) return std::unexpected(within.error());
  auto rows = connection.prepare(
      "SELECT i.title_ref,i.document,i.observed_ms,COALESCE(p.favorite,0),(SELECT count(*) FROM "
      "public_archive_variant_v1 v WHERE v.title_ref=i.title_ref) FROM public_archive_item_v1 i LEFT JOIN "
      "public_archive_preference_v1 p ON p.title_ref=i.title_ref WHERE EXISTS(SELECT 1 FROM public_archive_variant_v1 "
      "v WHERE v.title_ref=i.title_ref) ORDER BY i.title_ref");
  if (!rows) return provider_storage_failure(rows.error());
  while (true) {
    auto row = rows->step();
    if (!row) return provider_storage_failure(row.error());
    if (!*row) return titles;
    // Asked once per row, so a long listing can be stopped before the next document is parsed.
    if (auto go_on = run_check(check); !go_on) return std::unexpected(go_on.error());
    auto title_ref = rows->column_text(0);
    auto document = rows->column_text(1);
    auto observed = rows->column_int(2);
    auto favorite = rows->column_bool(3);
    auto variants = rows->column_int(4);
    if (!title_ref || !document || !observed || !favorite || !variants) return fail(std::string(kStorageFailed));
    auto item = read_provider_item_document(*document);
    if (!item) return std::unexpected(item.error());
    // Comes after the document was read and checked, so a damaged item fails the listing even when
    // it is not a favourite.
    if (filters.favorites_only && !*favorite) continue;
    auto basis = provider_title_filter(*item, filters);
    if (!basis) return std::unexpected(basis.error());
    if (!*basis) continue;
    titles.push_back(title_record(*item, *title_ref, *observed, *favorite, *variants, **basis));
  }
}

// Writes the number as given, without comparing it with the current one; the caller checks the
// revision and its upper end first and holds the transaction. The raw database result is returned
// so that each caller can map it to its own storage code.
database::SqlResult<std::int64_t> set_archive_catalog_revision(Connection& connection, std::int64_t revision) {
  return database::execute_with_params(connection, "UPDATE archive_catalog_meta_v1 SET revision=?1 WHERE singleton=1",
                                       {revision});
}

}  // namespace zorvex::archives
