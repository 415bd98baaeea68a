/*
 * Reads an Internet Archive item's metadata in pieces, and as a whole for a search hit. A search
 * hit is first fetched as one document; if that runs into a limit, its header parts and then a
 * page of its files are read instead. The page path needs the header before it asks for files. The
 * requests share the caller's client, call and byte budget, so the fallback spends what the first
 * attempt left.
 */
#include "archives/archive_item_files/item_file_pages.h"

#include <array>
#include <future>

#include "archives/archive_playback_proxy/media_route.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// The values are passed to parse_item_file_header as a plain list in this order, with "dir" last
// when it is asked for. Their position is all that tells them apart, so a change here must be
// matched there.
constexpr std::array<std::string_view, 4> kHeaderParts{"metadata", "files_count", "item_last_updated",
                                                       "workable_servers"};
// One byte below the step's budget of 20971520: once the budget is full, a smaller page could not
// be charged either.
constexpr std::uint64_t kHalvingBudgetCeiling = 20971519;

Result<discovery::Url> metadata_address(std::string_view item_id, std::string_view part) {
  std::string text = std::string(kIaBaseAddress) + "/metadata/" + std::string(item_id);
  if (!part.empty()) text += "/" + std::string(part);
  text += "?extended_err=1";
  auto url = discovery::parse_url(text);
  if (!url) return fail("archive-address-invalid", text);
  return std::move(*url);
}

// The page fetched at `count`, halved while the answer is over the response limit and the
// step's budget leaves room.
Result<bj::value> fetch_page_halving(std::string_view item_id, std::uint32_t start, std::uint32_t& count,
                                     const ArchiveClient& client, const ArchiveCall& call, ArchiveByteBudget& budget) {
  // `count` is changed in place, so the caller learns the size that was last asked for. A page of
  // 100 that stays too large is tried at 50, 25, 12, 6, 3 and 1. The limit code also stands for an
  // overrun step budget, and the budget test ends the loop in that case.
  for (;;) {
    auto address = item_file_page_address(item_id, start, count);
    if (!address) return std::unexpected(address.error());
    auto page = fetch_archive_json_with_deadline(client, *address, call, budget);
    if (page || page.error().code != "archive-response-limit" || count < 2 ||
        budget.load() > kHalvingBudgetCeiling) {
      return page;
    }
    count /= 2;
  }
}

}  // namespace

Result<bj::value> fetch_item_metadata_part(std::string_view item_id, std::string_view part,
                                           const ArchiveClient& client, const ArchiveCall& call,
                                           ArchiveByteBudget& budget) {
  auto address = metadata_address(item_id, part);
  if (!address) return std::unexpected(address.error());
  auto document = fetch_archive_json_with_deadline(client, *address, call, budget);
  if (!document) return document;
  return read_item_metadata_part(part, *document);
}

Result<ItemFileHeader> read_item_file_header(std::string_view item_id, bool with_dir, const ArchiveClient& client,
                                             const ArchiveCall& call, ArchiveByteBudget& budget) {
  if (!is_archive_identifier(item_id)) return fail("archive-item-invalid", std::string(item_id));
  std::vector<std::future<Result<bj::value>>> tasks;
  for (const auto part : kHeaderParts) {
    // The four fetches run at once and use `client`, `call` and `budget` by reference, so the
    // admission check must bear being called from several threads. The references hold because
    // each task is waited for before this function returns.
    tasks.push_back(std::async(std::launch::async, [item_id, part, &client, &call, &budget] {
      return fetch_item_metadata_part(item_id, part, client, call, budget);
    }));
  }
  std::vector<bj::value> values;
  std::optional<Error> failure;
  for (auto& task : tasks) {
    // This error stands if get() throws, so an exception in a task becomes a failed part and does
    // not leave the function.
    Result<bj::value> value = fail("archive-metadata-unavailable", "a header part was lost");
    try {
      value = task.get();
    } catch (...) {
    }
    // The first failure in the order of kHeaderParts is kept, not the first in time, so the code
    // returned does not depend on which thread ended first.
    if (!value && !failure) failure = value.error();
    values.push_back(value ? std::move(*value) : bj::value());
  }
  if (failure) return std::unexpected(std::move(*failure));
  if (with_dir) {
    auto dir = fetch_item_metadata_part(item_id, "dir", client, call, budget);
    if (!dir) return std::unexpected(dir.error());
    values.push_back(std::move(*dir));
  }
  if (auto checked = archive_checkpoint(call); !checked) return std::unexpected(checked.error());
  return parse_item_file_header(item_id, values);
}

Result<discovery::Url> item_file_page_address(std::string_view item_id, std::uint64_t start, std::uint64_t count) {
  auto url = metadata_address(item_id, "files");
  if (!url) return url;
  // This replaces the whole query set by metadata_address, which is why "extended_err=1" is
  // written again.
  url->query = "start=" + std::to_string(start) + "&count=" + std::to_string(count) + "&extended_err=1";
  return url;
}

Result<ItemOutcome> fetch_item_file_page(const ItemFilePageRequest& request, const ArchiveClient& client,
                                         const ArchiveCall& call, ArchiveByteBudget& budget) {
  auto header = read_item_file_header(request.item_id, false, client, call, budget);
  if (!header) return std::unexpected(header.error());
  const auto fetch = [&](std::uint32_t start, std::uint32_t& count) {
    return fetch_page_halving(request.item_id, start, count, client, call, budget);
  };
  // Both callbacks charge the same budget as the first header read, so reading the header again
  // leaves less for pages.
  const auto read_again = [&] { return read_item_file_header(request.item_id, false, client, call, budget); };
  return read_item_file_page(request, *header, fetch, read_again);
}

Result<ItemOutcome> inspect_search_hit(std::string_view item_id, std::uint64_t downloads,
                                       std::optional<std::int64_t> year, std::optional<std::int64_t> decade,
                                       const ArchiveClient& client, const ArchiveCall& call,
                                       ArchiveByteBudget& budget) {
  auto address = metadata_address(item_id, "");
  if (!address) return std::unexpected(address.error());
  const ItemReadRequest whole{.item_id = std::string(item_id), .downloads = downloads, .curation_year = year};
  auto document = fetch_archive_json_with_deadline(client, *address, call, budget);
  Result<ItemOutcome> outcome = document ? parse_archive_item_metadata(whole, std::move(*document))
                                         : Result<ItemOutcome>(std::unexpected(document.error()));
  // Only the two limit codes lead to the paged read; a timeout, a rate limit or a refused response
  // is returned as it is.
  if (!outcome && (outcome.error().code == "archive-response-limit" || outcome.error().code == "archive-file-limit")) {
    const ItemFilePageRequest first{.item_id = std::string(item_id), .downloads = downloads, .curation_year = year};
    outcome = fetch_item_file_page(first, client, call, budget);
  }
  // Errors, and outcomes that hold no ItemRecord, pass through without the decade being looked at.
  if (!outcome || !decade) return outcome;
  const auto* item = std::get_if<ItemRecord>(&*outcome);
  if (item == nullptr) return outcome;
  // A decade covers ten years, 1950 giving 1950 to 1959, but 2020 is left open up to 2100. An item
  // without a release year counts as a mismatch when a decade is asked for.
  const std::int64_t last = *decade == 2020 ? 2100 : *decade + 9;
  if (!item->release_year || *item->release_year < *decade || *item->release_year > last) {
    return ItemOutcome(ItemRefusal::year_mismatch);
  }
  return outcome;
}

}  // namespace zorvex::archives
