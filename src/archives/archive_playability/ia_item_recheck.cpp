/*
 * Rechecks one stored file against the provider's current metadata and returns either a proof that
 * it is dead or a route with the verdict's number. Files with a stored index are read through a
 * header and a single entry, the others through the whole item document. Both paths end in the
 * same reader, which fills the route and yields an outcome for the shared check. All requests of
 * one recheck use the same client and byte budget.
 */
#include "archives/archive_playability/ia_item_recheck.h"

#include <boost/json/value.hpp>

#include "archives/archive_item_files/item_file_pages.h"
#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_provider_net/provider_network.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// The item as read now, with the document its route is built from.
struct ItemReadNow {
  ItemOutcome outcome;
  bj::object document;
};

// Deletion is passed on as an outcome, not an error, so that the file check can judge it. There is
// no document, and the caller's route stays as it was.
ItemReadNow deleted_item() { return {ItemOutcome(ItemRefusal::deleted), {}}; }

// The start value is the item-wide index of the document's first file: 0 for a whole item, the
// entry's own index for a one-file document. The route is an output and may already be filled when
// parsing fails.
Result<ItemReadNow> read_with_route(const ArchiveFileRecord& file, bj::object document, std::uint32_t start,
                                    ArchiveFileRoute& route) {
  auto built = build_archive_file_route(file.item_id, file.file_name, document);
  if (!built) return std::unexpected(built.error());
  route = std::move(*built);
  // The reader gets a copy because the document itself is returned with the outcome.
  auto outcome = parse_archive_item_metadata(ItemReadRequest{.item_id = file.item_id, .start_index = start},
                                             bj::value(document));
  if (!outcome) return std::unexpected(outcome.error());
  return ItemReadNow{std::move(*outcome), std::move(document)};
}

Result<ItemReadNow> read_whole_item(const ArchiveFileRecord& file, const ArchiveClient& client, const ArchiveCall& call,
                                    ArchiveByteBudget& budget, ArchiveFileRoute& route) {
  auto address = archive_metadata_address(file.item_id);
  if (!address) return std::unexpected(address.error());
  auto document = fetch_archive_json_with_deadline(client, *address, call, budget);
  if (!document) return std::unexpected(document.error());
  const auto* object = document->if_object();
  if (!object) return fail("archive-metadata-invalid", "not an object");
  return read_with_route(file, *object, 0, route);
}

bool is_deleted(const Error& error) { return error.code == "archive-item-deleted"; }

// A file found through the item's file pages: the item's header, the one entry at the file's
// index, the header again (unchanged), read as a document of that one file.
Result<ItemReadNow> read_item_entry(const ArchiveFileRecord& file, std::uint32_t index, const ArchiveClient& client,
                                    const ArchiveCall& call, ArchiveByteBudget& budget, ArchiveFileRoute& route) {
  auto header = read_item_file_header(file.item_id, true, client, call, budget);
  if (!header) return is_deleted(header.error()) ? Result<ItemReadNow>(deleted_item()) : std::unexpected(header.error());
  // Indexes count from zero, so an item with 5 files accepts 0 to 4. Index 5 is refused before its
  // entry is requested.
  if (index >= header->provider_file_count) return fail("archive-file-index-changed", "past the item's files");
  auto entry = fetch_item_metadata_part(file.item_id, "files/" + std::to_string(index), client, call, budget);
  if (!entry) return is_deleted(entry.error()) ? Result<ItemReadNow>(deleted_item()) : std::unexpected(entry.error());
  const auto* fields = entry->if_object();
  const auto* name = fields ? fields->if_contains("name") : nullptr;
  // A valid index may now belong to a different file, so the name must match before the entry is
  // used. A missing or non-text name is refused in the same way.
  if (!name || !name->is_string() || name->get_string() != file.file_name) {
    return fail("archive-file-index-changed", "another file at the index");
  }
  auto again = read_item_file_header(file.item_id, true, client, call, budget);
  if (!again) return is_deleted(again.error()) ? Result<ItemReadNow>(deleted_item()) : std::unexpected(again.error());
  // Header and entry come from separate requests. Equal fingerprints before and after rule out
  // joining a header with an entry from a changed item.
  if (again->fingerprint != header->fingerprint) return fail("archive-item-scope-changed", "changed during the read");
  bj::object document = std::move(header->document);
  // The item's file count stays out: the reader would hold it against this one-entry list.
  document.erase("files_count");
  // The entry is moved into a list of its own, giving the reader the same layout as a whole
  // document.
  document["files"] = bj::array{std::move(*entry)};
  return read_with_route(file, std::move(document), index, route);
}

}  // namespace

Result<discovery::Url> archive_metadata_address(std::string_view item_id) {
  if (!is_archive_identifier(item_id)) return fail("archive-address-invalid", std::string(item_id));
  auto url = discovery::parse_url(std::string(kIaBaseAddress) + "/metadata/" + std::string(item_id) +
                                  "?extended_err=1");
  if (!url) return fail("archive-address-invalid", std::string(item_id));
  return std::move(*url);
}

Result<ItemFileVerdict> inspect_archive_item_file(const ArchiveFileRecord& file, const ArchiveCall& call) {
  auto client = archive_http_client(kIaMainHost, call);
  if (!client) return std::unexpected(client.error());
  ArchiveByteBudget budget{0};
  ArchiveFileRoute route;
  // The test asks whether an index is stored, not what it is, so index 0 also takes the entry
  // path.
  auto read = file.provider_index ? read_item_entry(file, *file.provider_index, *client, call, budget, route)
                                  : read_whole_item(file, *client, call, budget, route);
  if (!read) return std::unexpected(read.error());
  // Stops before judging, so a call that should end returns its error and not a verdict, not even
  // a dead-file proof.
  if (auto done = archive_checkpoint(call); !done) return std::unexpected(done.error());
  const StoredArchiveFile stored{file.item_id, file.file_name, file.size_bytes, file.sha1, file.provider_index};
  auto verdict = check_archive_item_file(read->outcome, stored, archive_clock_ms());
  if (!verdict) return std::unexpected(verdict.error());
  if (auto* proof = std::get_if<DeadFileProof>(&*verdict)) return ItemFileVerdict(std::move(*proof));
  if (auto done = archive_checkpoint(call); !done) return std::unexpected(done.error());
  // The proof has already returned, so the verdict holds the number here.
  return ItemFileVerdict(ArchiveFileInspection{std::move(route), std::get<std::uint64_t>(*verdict)});
}

}  // namespace zorvex::archives
