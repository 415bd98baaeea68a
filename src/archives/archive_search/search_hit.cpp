/*
 * Fetches the metadata document of one search result, has it read into a record or a refusal, and
 * applies the decade filter to the record.
 */
#include "archives/archive_search/search_hit.h"

#include <string>

#include "archives/archive_search/search_request.h"

namespace zorvex::archives {

Result<ItemOutcome> inspect_search_hit(std::string_view item_id, std::uint64_t downloads,
                                       std::optional<std::int64_t> year, std::optional<std::int64_t> decade,
                                       const ArchiveClient& client, const ArchiveCall& call, ArchiveByteBudget& budget) {
  auto address =
      discovery::parse_url(std::string(kIaBaseAddress) + "/metadata/" + std::string(item_id) + "?extended_err=1");
  if (!address) return fail("archive-address-invalid");
  auto document = fetch_archive_json_with_deadline(client, *address, call, budget);
  if (!document) return std::unexpected(document.error());
  ItemReadRequest read;
  read.item_id = std::string(item_id);
  read.downloads = downloads;
  // The year goes to the reader, which sees the document; the decade is tested below on the
  // finished record.
  read.curation_year = year;
  auto outcome = parse_archive_item_metadata(read, std::move(*document));
  if (!outcome) return outcome;
  // Refusals pass through unchanged. For decade 1990 a record from 1994 is kept, while one from
  // 2001 or without a release year becomes a year mismatch.
  if (const auto* item = std::get_if<ItemRecord>(&*outcome); item && decade) {
    if (!item->release_year || !decade_holds_year(*decade, *item->release_year)) {
      return ItemOutcome{ItemRefusal::year_mismatch};
    }
  }
  return outcome;
}

}  // namespace zorvex::archives
