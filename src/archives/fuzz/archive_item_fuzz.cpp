// libFuzzer target for the Internet Archive item documents: any bytes, read as an item's
// metadata document (whole, and as a page of a paged listing), as a stored search text or as a
// title's artwork image, must end in a record, a refusal or a code, never a crash, a sanitizer
// report or a broken invariant of the record the apply transaction would write.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <boost/json/parse.hpp>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_item_reader/item_metadata_reader.h"
#include "discovery/image_check.h"

namespace {

namespace za = zorvex::archives;

void check_file(const za::ItemFile& file, bool paged) {
  if (file.name.empty() || file.name.size() > 1024 || file.name.front() == '/') __builtin_trap();
  if (file.size.empty() || file.size.size() > 19 || (file.size.size() > 1 && file.size.front() == '0')) __builtin_trap();
  if (file.sha1 && (file.sha1->size() != 40 || file.sha1->find_first_not_of("0123456789abcdef") != std::string::npos)) {
    __builtin_trap();
  }
  if (file.duration_seconds && !(*file.duration_seconds > 0 && *file.duration_seconds <= 604800)) __builtin_trap();
  if (file.provider_index.has_value() != paged) __builtin_trap();
}

void check_item(const zorvex::Result<za::ItemOutcome>& outcome, const za::ItemReadRequest& request) {
  if (!outcome || !std::holds_alternative<za::ItemRecord>(*outcome)) return;
  const auto& item = std::get<za::ItemRecord>(*outcome);
  if (item.item_id != request.item_id || item.downloads != request.downloads) __builtin_trap();
  if (item.kind != "tv" && item.kind != "movie") __builtin_trap();
  if (item.servers.size() > 3 || item.title.empty() || item.title.size() > 512) __builtin_trap();
  if (item.release_year && (*item.release_year < 1888 || *item.release_year > 2100)) __builtin_trap();
  if (request.curation_year && item.release_year != request.curation_year) __builtin_trap();
  if (item.files.size() > item.listed_names.size()) __builtin_trap();
  for (const auto& file : item.files) {
    check_file(file, request.item_progress.has_value());
    if (std::find(item.listed_names.begin(), item.listed_names.end(), file.name) == item.listed_names.end()) {
      __builtin_trap();
    }
  }
  // The search text the record carries reads back and writes again to the same text.
  const auto metadata = za::archive_search_text(item.search_text);
  if (!metadata || !*metadata || (*metadata)->title != item.title) __builtin_trap();
  const auto again = za::write_search_metadata_json(**metadata);
  if (!again || *again != item.search_text) __builtin_trap();
  const auto rank = za::title_match_rank(item.title, (*metadata)->subjects);
  if (rank < 0 || rank > 4) __builtin_trap();
}

// A stored search text read from the bytes writes back to text that reads as the same record.
void check_search_text(std::string_view text) {
  const auto metadata = za::archive_search_text(text);
  if (!metadata || !*metadata) return;
  const auto written = za::write_search_metadata_json(**metadata);
  if (!written) __builtin_trap();
  const auto again = za::archive_search_text(*written);
  if (!again || !*again || **again != **metadata) __builtin_trap();
  (void)za::classify_archive_kind(*metadata);
  (void)za::archive_match_basis("", *written, "", (*metadata)->title);
}

void check_image(std::string_view bytes) {
  for (const auto* type : {"image/jpeg", "image/png"}) {
    const auto dimensions = zorvex::discovery::check_artwork_image(bytes, type);
    if (!dimensions) continue;
    if (dimensions->width < 1 || dimensions->width > 2048 || dimensions->height < 1 || dimensions->height > 2048 ||
        std::uint64_t{dimensions->width} * dimensions->height > 1048576 || bytes.size() > zorvex::discovery::kArtworkByteLimit) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_search_text(text);
  check_image(text);
  boost::system::error_code ec;
  boost::json::parse_options options;
  options.max_depth = 128;
  const auto document = boost::json::parse(text, ec, {}, options);
  if (ec) return 0;
  za::ItemReadRequest whole;
  whole.item_id = "night_train_1954";
  whole.downloads = 7;
  check_item(za::parse_archive_item_metadata(whole, document), whole);
  za::ItemReadRequest curated = whole;
  curated.curation_year = 1954;
  check_item(za::parse_archive_item_metadata(curated, document), curated);
  za::ItemReadRequest page = whole;
  page.item_progress = za::ItemProgress{};
  page.start_index = 4294967200u;
  check_item(za::parse_archive_item_metadata(page, document), page);
  return 0;
}
