/*
 * Fetches an item's whole metadata document and judges one stored file against it. The answer is
 * either a proof that the file is dead or an inspection holding a playback route and a number from
 * the verdict. One document serves both the check and the route, and an error at any step ends the
 * lookup.
 */
#include "archives/archive_media_inspection/item_file_lookup.h"

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_provider_net/provider_network.h"

namespace zorvex::archives {

Result<discovery::Url> archive_metadata_address(std::string_view item_id) {
  // The identifier is checked before it is joined to the address, so only text of the accepted
  // form becomes part of the path.
  if (!is_archive_identifier(item_id)) return fail("archive-address-invalid", std::string(item_id));
  auto url = discovery::parse_url(std::string(kIaBaseAddress) + "/metadata/" + std::string(item_id));
  if (!url) return fail("archive-address-invalid", std::string(item_id));
  return std::move(*url);
}

Result<ItemFileVerdict> inspect_archive_item_file(const ArchiveFileRecord& file, const ArchiveCall& call) {
  auto address = archive_metadata_address(file.item_id);
  if (!address) return std::unexpected(address.error());
  auto client = archive_http_client(kIaMainHost, call);
  if (!client) return std::unexpected(client.error());
  ArchiveByteBudget budget{0};
  auto document = fetch_archive_json_with_deadline(*client, *address, call, budget);
  if (!document) return std::unexpected(document.error());
  const auto* metadata = document->if_object();
  if (!metadata) return fail("archive-metadata-invalid", "not an object");
  // The copy is needed because the next call moves the document away, which would leave the
  // metadata pointer unusable when the route is built.
  const boost::json::object metadata_copy = *metadata;
  auto outcome = parse_archive_item_metadata(ItemReadRequest{.item_id = file.item_id}, std::move(*document));
  if (!outcome) return std::unexpected(outcome.error());
  const StoredArchiveFile stored{file.item_id, file.file_name, file.size_bytes, file.sha1, file.provider_index};
  auto verdict = check_archive_item_file(*outcome, stored, archive_clock_ms());
  if (!verdict) return std::unexpected(verdict.error());
  // A dead file is a successful answer, and it returns before any route is built.
  if (auto* proof = std::get_if<DeadFileProof>(&*verdict)) return ItemFileVerdict(std::move(*proof));
  if (auto done = archive_checkpoint(call); !done) return std::unexpected(done.error());
  auto route = build_archive_file_route(file.item_id, file.file_name, metadata_copy);
  if (!route) return std::unexpected(route.error());
  return ItemFileVerdict(ArchiveFileInspection{std::move(*route), std::get<std::uint64_t>(*verdict)});
}

}  // namespace zorvex::archives
