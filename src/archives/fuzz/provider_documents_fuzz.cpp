// libFuzzer target for the public archive provider documents: any bytes, read as a stored item,
// variant or checkpoint, as a Library of Congress, NASA or Commons answer, or as probed media
// bytes, must end in a record or a code, never a crash, a sanitizer report or a broken invariant.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archives/archive_provider_commons/commons_provider.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_loc/loc_provider.h"
#include "archives/archive_provider_nasa/nasa_provider.h"
#include "archives/archive_provider_probe/provider_codecs.h"
#include "common/record.h"

namespace {

namespace za = zorvex::archives;

// A record read from text is written back and must read as the same record.
template <class T, class Read, class Write>
void check_round_trip(std::string_view text, Read read, Write write) {
  const auto first = read(text);
  if (!first) return;
  const auto again = read(write(*first));
  if (!again) __builtin_trap();
  // Written text is compact and canonical: writing the copy gives the same text.
  if (write(*again) != write(*first)) __builtin_trap();
}

void check_page(const zorvex::Result<za::SearchPage>& page, std::size_t limit) {
  if (!page) return;
  if (page->hits.size() > limit) __builtin_trap();
  if (page->next && (page->next->empty() || page->next->front() == '0')) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_round_trip<za::ProviderItem>(text, za::parse_provider_item, za::write_provider_item_json);
  check_round_trip<za::ProviderVariant>(text, za::parse_provider_variant, za::write_provider_variant_json);
  check_round_trip<za::Cursor>(text, za::parse_provider_cursor, za::write_provider_cursor_json);
  if (const auto item = za::parse_provider_item(text)) (void)za::validate_provider_search_record(*item);

  // Read as the providers' client reads an answer.
  if (const auto read = zorvex::record::read_text<boost::json::value>(text)) {
    const auto& document = *read;
    check_page(za::parse_loc_search(document), 150);
    check_page(za::parse_nasa_search(document), 100);
    if (const auto page = za::parse_commons_search(document); page && page->hits.size() > 4) __builtin_trap();
    if (const auto item = za::parse_commons_item("12345", document)) {
      if (item->variants.empty() || item->variants.front().variant_id != "original") __builtin_trap();
      (void)za::validate_provider_search_record(*item);
    }
    if (const auto item = za::parse_loc_item("abc", document)) (void)za::validate_provider_search_record(*item);
    if (const auto* object = document.if_object(); object && object->contains("record")) {
      if (const auto item = za::parse_nasa_item("abc", object->at("record"), document)) {
        (void)za::validate_provider_search_record(*item);
      }
    }
  }

  const za::MediaBytes bytes(data, size);
  if (const auto report = za::inspect_mp4_codecs(bytes); report && report->video_codec != "h264") __builtin_trap();
  if (const auto report = za::inspect_webm_codecs(bytes); report && report->video_codec.empty()) __builtin_trap();
  (void)za::check_vorbis_private(bytes);
  return 0;
}
