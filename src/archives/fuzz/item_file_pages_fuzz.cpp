// libFuzzer target for an Internet Archive item read page by page: the input is the service's
// answers, separated by the byte 0x1E (which JSON text never holds): the four header parts
// ("metadata", "files_count", "item_last_updated", "workable_servers"), the "dir" part (an empty
// answer: not asked for), one file page, and optionally the stored position the page continues
// from, as {"next":N,"scanned":N,"restart":B,"changed":B,"halve":N}. Whatever the answers, the
// header and the page end in a record, a refusal or a documented code, never a crash or a
// sanitizer report; the header's fingerprint does not depend on how the answers spelled it, and
// the record's position is the one the page advanced.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_item_files/item_page_reading.h"
#include "archives/fuzz/item_record_checks.h"
#include "common/record.h"

namespace {

namespace za = zorvex::archives;
namespace bj = boost::json;

constexpr std::string_view kItem = "long_reel_1950";
constexpr char kSeparator = '\x1e';
constexpr const char* kParts[] = {"metadata", "files_count", "item_last_updated", "workable_servers", "dir"};

const std::set<std::string> kPartCodes{"archive-metadata-unavailable", "archive-item-deleted"};
const std::set<std::string> kHeaderCodes{"archive-metadata-invalid",         "archive-item-invalid",
                                         "archive-provider-file-limit",      "archive-item-version-unavailable",
                                         "archive-item-hosts-unavailable",   "archive-file-route-unverified"};
const std::set<std::string> kPageCodes{
    "archive-item-scope-changed",     "archive-item-progress-stale",    "archive-item-deleted",
    "archive-metadata-unavailable",   "archive-item-byte-limit",        "archive-title-invalid",
    "archive-search-metadata-invalid", "archive-search-metadata-limit", "archive-files-invalid",
    "archive-file-limit",             "archive-file-invalid"};

void expect_code(const zorvex::Error& error, const std::set<std::string>& codes) {
  if (!codes.contains(error.code)) __builtin_trap();
}

std::vector<std::string_view> split_answers(std::string_view text) {
  std::vector<std::string_view> answers;
  for (;;) {
    const auto at = text.find(kSeparator);
    answers.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return answers;
    text.remove_prefix(at + 1);
  }
}

// An answer read as the archive client reads it.
std::optional<bj::value> parse_json(std::string_view text) {
  auto value = zorvex::record::read_text<bj::value>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The header's parts as the header document holds them, in part order.
std::vector<bj::value> parts_of(const za::ItemFileHeader& header, bool with_dir) {
  bj::array servers;
  for (const auto* key : {"d1", "d2", "server"}) {
    if (const auto* host = header.document.if_contains(key)) servers.push_back(*host);
  }
  std::vector<bj::value> parts{header.document.at("metadata"), header.document.at("files_count"),
                               header.document.at("item_last_updated"), servers};
  if (with_dir) {
    const auto* dir = header.document.if_contains("dir");
    parts.push_back(dir ? *dir : bj::value());
  }
  return parts;
}

void check_header(const za::ItemFileHeader& header, bool with_dir) {
  if (header.fingerprint.size() != 64 || header.fingerprint.find_first_not_of("0123456789abcdef") != std::string::npos) {
    __builtin_trap();
  }
  if (header.provider_file_count < 1 || header.provider_file_count > za::kItemProviderFileLimit) __builtin_trap();
  // The canonical text reads back to itself.
  const auto text = za::canonical_header_json(header.document);
  if (!text) __builtin_trap();
  const auto reread = parse_json(*text);
  if (!reread) __builtin_trap();
  const auto again = za::canonical_header_json(*reread);
  if (!again || *again != *text) __builtin_trap();
  // The header read from its own document is the same header: one fingerprint per item version,
  // whatever the spelling of the answers (key order, an integral version as integer or float).
  const auto rebuilt = za::parse_item_file_header(kItem, parts_of(header, with_dir));
  if (!rebuilt || rebuilt->fingerprint != header.fingerprint || rebuilt->provider_file_count != header.provider_file_count) {
    __builtin_trap();
  }
}

struct Position {
  std::optional<za::ItemProgress> stored;
  bool restart = false;
  unsigned halve = 0;
};

// The stored position of the input's last answer, taken as the page step's stored row would be.
Position read_position(std::string_view text, const za::ItemFileHeader& header) {
  Position position;
  const auto value = parse_json(text);
  const auto* object = value ? value->if_object() : nullptr;
  if (object == nullptr) return position;
  const auto number = [object](const char* key) -> std::uint64_t {
    const auto* member = object->if_contains(key);
    return member && member->is_uint64() ? member->get_uint64()
           : member && member->is_int64() && member->get_int64() >= 0 ? static_cast<std::uint64_t>(member->get_int64())
                                                                      : 0;
  };
  const auto flag = [object](const char* key) {
    const auto* member = object->if_contains(key);
    return member && member->is_bool() && member->get_bool();
  };
  za::ItemProgress stored;
  stored.fingerprint = flag("changed") ? std::string(64, '0') : header.fingerprint;
  stored.provider_count = header.provider_file_count;
  stored.next_offset = static_cast<std::uint32_t>(std::min<std::uint64_t>(number("next"), UINT32_MAX));
  stored.scanned_bytes = number("scanned");
  position.stored = stored;
  position.restart = flag("restart");
  position.halve = static_cast<unsigned>(std::min<std::uint64_t>(number("halve"), 7));
  return position;
}

// The record's position is the page's: from the start asked, advanced by the page's files when
// they were accepted, or kept with capacity reached when they were dropped.
void check_page_record(const za::ItemRecord& item, const za::ItemFilePageRequest& request,
                       const za::ItemFileHeader& header, std::uint32_t start, std::uint32_t count) {
  const auto& progress = item.item_progress;
  if (!progress || progress->fingerprint != header.fingerprint || progress->provider_count != header.provider_file_count) {
    __builtin_trap();
  }
  if (progress->expected_fingerprint.has_value() != request.stored.has_value() ||
      progress->expected_offset.has_value() != request.stored.has_value()) {
    __builtin_trap();
  }
  const std::uint64_t before = request.restart || !request.stored ? 0 : request.stored->scanned_bytes;
  if (progress->next_offset == start + count) {
    if (progress->scanned_bytes > za::kItemScannedBytesLimit || progress->scanned_bytes < before) __builtin_trap();
    if (item.listed_names.size() != count) __builtin_trap();
  } else if (progress->next_offset == start) {
    if (!progress->capacity || progress->scanned_bytes != before || !item.files.empty()) __builtin_trap();
  } else {
    __builtin_trap();
  }
  if (progress->next_offset > header.provider_file_count) __builtin_trap();
  std::int64_t last = -1;
  for (const auto& file : item.files) {
    if (!file.provider_index || *file.provider_index < start || *file.provider_index >= start + count ||
        static_cast<std::int64_t>(*file.provider_index) <= last) {
      __builtin_trap();
    }
    last = *file.provider_index;
  }
}

void read_page(const za::ItemFileHeader& header, const std::vector<bj::value>& parts, std::string_view answer,
               std::string_view position_text) {
  const auto page = parse_json(answer);
  if (!page) return;
  const auto position = read_position(position_text, header);
  const za::ItemFilePageRequest request{.item_id = std::string(kItem),
                                        .downloads = 7,
                                        .curation_year = std::nullopt,
                                        .stored = position.stored,
                                        .restart = position.restart};
  std::optional<std::uint32_t> asked_start;
  std::uint32_t asked_count = 0;
  const auto fetch = [&](std::uint32_t start, std::uint32_t& count) -> zorvex::Result<bj::value> {
    if (count < 1 || count > za::kItemFilePageSize || start >= header.provider_file_count ||
        count > header.provider_file_count - start) {
      __builtin_trap();
    }
    // An oversize answer asked again at half the count, as the page step does.
    count = std::max(1u, count >> position.halve);
    asked_start = start;
    asked_count = count;
    return *page;
  };
  const auto read_again = [&] { return za::parse_item_file_header(kItem, parts); };
  const auto outcome = za::read_item_file_page(request, header, fetch, read_again);
  if (!outcome) return expect_code(outcome.error(), kPageCodes);
  if (!asked_start) __builtin_trap();
  const za::ItemReadRequest read{.item_id = request.item_id, .downloads = request.downloads,
                                 .curation_year = request.curation_year,
                                 .item_progress = std::holds_alternative<za::ItemRecord>(*outcome)
                                                      ? std::get<za::ItemRecord>(*outcome).item_progress
                                                      : std::nullopt,
                                 .start_index = *asked_start};
  if (const auto* item = za::fuzzing::check_item_record(outcome, read)) {
    check_page_record(*item, request, header, *asked_start, asked_count);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto answers = split_answers(std::string_view(reinterpret_cast<const char*>(data), size));
  if (answers.size() < 4) return 0;
  const bool with_dir = answers.size() > 4 && !answers[4].empty();
  std::vector<bj::value> parts;
  for (std::size_t i = 0; i < (with_dir ? 5u : 4u); ++i) {
    const auto answer = parse_json(answers[i]);
    if (!answer) return 0;
    auto part = za::read_item_metadata_part(kParts[i], *answer);
    if (!part) {
      expect_code(part.error(), kPartCodes);
      return 0;
    }
    parts.push_back(std::move(*part));
  }
  const auto header = za::parse_item_file_header(kItem, parts);
  if (!header) {
    expect_code(header.error(), kHeaderCodes);
    return 0;
  }
  check_header(*header, with_dir);
  if (answers.size() > 5) read_page(*header, parts, answers[5], answers.size() > 6 ? answers[6] : std::string_view());
  return 0;
}
