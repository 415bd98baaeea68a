// libFuzzer target for the Internet Archive item documents: any bytes, read as an item's
// metadata document (whole, and as a page of a paged listing), as a stored search text or as a
// title's artwork image, must end in a record, a refusal or a code, never a crash, a sanitizer
// report or a broken invariant of the record the apply transaction would write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archives/archive_classification/content_classification.h"
#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/fuzz/item_record_checks.h"
#include "common/record.h"
#include "discovery/image_check.h"

namespace {

namespace za = zorvex::archives;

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
  // Read as the archive client reads an answer.
  const auto read = zorvex::record::read_text<boost::json::value>(text);
  if (!read) return 0;
  const auto& document = *read;
  za::ItemReadRequest whole;
  whole.item_id = "night_train_1954";
  whole.downloads = 7;
  (void)za::fuzzing::check_item_record(za::parse_archive_item_metadata(whole, document), whole);
  za::ItemReadRequest curated = whole;
  curated.curation_year = 1954;
  (void)za::fuzzing::check_item_record(za::parse_archive_item_metadata(curated, document), curated);
  za::ItemReadRequest page = whole;
  page.item_progress = za::ItemProgress{};
  page.start_index = 4294967200u;
  (void)za::fuzzing::check_item_record(za::parse_archive_item_metadata(page, document), page);
  return 0;
}
