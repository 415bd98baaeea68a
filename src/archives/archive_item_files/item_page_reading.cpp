/*
 * Reads an item's header parts and file pages from JSON already fetched; the network calls come in
 * as the functions `fetch` and `read_again`. A header is reduced to canonical text and digested
 * into a fingerprint. read_item_file_page compares that fingerprint with the stored position
 * before the page and with a second header after it, so pages of two versions of an item are not
 * joined. The new position and the files then go to the item reader together.
 */
#include "archives/archive_item_files/item_page_reading.h"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "archives/archive_playback_proxy/media_route.h"
#include "archives/archive_provider_contract/provider_contract.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// The servers are stored under these keys by index, so the server limit must not exceed the three
// entries here.
constexpr std::array<std::string_view, 3> kServerKeys{"d1", "d2", "server"};

// Writes one text per value whatever the member order, by recursion. On an error `out` holds a
// partial text that the caller must drop.
Result<void> write_canonical(const bj::value& value, std::string& out) {
  switch (value.kind()) {
    case bj::kind::object: {
      const auto& object = value.get_object();
      std::vector<const bj::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // Pointers are sorted so that the members themselves are neither moved nor copied.
      std::ranges::sort(members, [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        out += bj::serialize(bj::string(members[i]->key()));
        out += ':';
        if (auto done = write_canonical(members[i]->value(), out); !done) return done;
      }
      out += '}';
      return {};
    }
    case bj::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto done = write_canonical(element, out); !done) return done;
      }
      out += ']';
      return {};
    }
    case bj::kind::double_: {
      const double number = value.get_double();
      if (!std::isfinite(number)) return fail("archive-metadata-invalid", "a number that is not finite");
      std::array<char, 64> buffer{};
      // Without a precision, to_chars gives the shortest text that reads back as the same double,
      // so each double has one spelling.
      const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
      if (written.ec != std::errc()) return fail("archive-metadata-invalid", "number");
      std::string text(buffer.data(), written.ptr);
      // 2.0 comes out as "2"; the added ".0" keeps it apart from the integer 2.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      out += text;
      return {};
    }
    default:
      out += bj::serialize(value);
      return {};
  }
}

// The error envelope of a part or a page; deleted is "archive-item-deleted".
Result<void> check_envelope(const bj::value& document) {
  auto availability = read_archive_error_envelope(document);
  if (!availability) return std::unexpected(availability.error());
  if (*availability == ItemAvailability::deleted) return fail("archive-item-deleted");
  return {};
}

// A JSON integer of zero or more. The parser may hold it as signed or unsigned, so both are taken;
// a float such as 5.0 is not.
std::optional<std::uint64_t> exact_integer(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Brings the three number kinds to a double, so 1700000000 and 1700000000.0 give the same header
// text.
std::optional<double> item_version(const bj::value& value) {
  double number = 0;
  if (value.is_double()) {
    number = value.get_double();
  } else if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number) || number < 0 || number > static_cast<double>(kItemVersionLimit)) return std::nullopt;
  return number;
}

// Finds where the page starts and begins the new position. Without a restart, the stored
// fingerprint and count must both match the header. With one, or with nothing stored, reading
// starts at 0.
Result<ItemProgress> page_start(const ItemFilePageRequest& request, const ItemFileHeader& header,
                                std::uint32_t& start) {
  start = 0;
  if (!request.restart && request.stored) {
    if (request.stored->fingerprint != header.fingerprint ||
        request.stored->provider_count != header.provider_file_count) {
      return fail("archive-item-scope-changed", "the item changed since its last page");
    }
    start = request.stored->next_offset;
  }
  if (start >= header.provider_file_count) return fail("archive-item-progress-stale", "no files left");
  ItemProgress progress;
  progress.curation_year = request.curation_year;
  progress.provider_count = header.provider_file_count;
  // Filled on a restart as well: these name the stored row that the new position replaces, not the
  // place where reading starts.
  if (request.stored) {
    progress.expected_fingerprint = request.stored->fingerprint;
    progress.expected_offset = request.stored->next_offset;
  }
  return progress;
}

// The files of a page answer: its envelope, then a "result" array of exactly `count` entries.
Result<bj::array> page_files(bj::value answer, std::uint32_t count) {
  if (auto envelope = check_envelope(answer); !envelope) return std::unexpected(envelope.error());
  auto* object = answer.if_object();
  auto* result = object ? object->if_contains("result") : nullptr;
  auto* files = result ? result->if_array() : nullptr;
  // A shorter or longer list means the offsets no longer fit the item, so files could be skipped
  // or read twice.
  if (!files || files->size() != count) return fail("archive-item-scope-changed", "the page has another length");
  return std::move(*files);
}

}  // namespace

Result<std::string> canonical_header_json(const bj::value& value) {
  std::string out;
  if (auto done = write_canonical(value, out); !done) return std::unexpected(done.error());
  return out;
}

Result<bj::value> read_item_metadata_part(std::string_view part, const bj::value& answer) {
  if (auto envelope = check_envelope(answer); !envelope) return std::unexpected(envelope.error());
  const auto* object = answer.if_object();
  const auto* result = object ? object->if_contains("result") : nullptr;
  if (result == nullptr) return fail("archive-metadata-unavailable", std::string(part) + " has no result");
  return *result;
}

// Checks the parts by position: metadata, count, version, servers and, if given, dir. The first
// one that does not fit decides the error. The document is put together from the checked values,
// and the fingerprint is taken from that document.
Result<ItemFileHeader> parse_item_file_header(std::string_view item_id, const std::vector<bj::value>& parts) {
  if (parts.size() != 4 && parts.size() != 5) return fail("archive-metadata-invalid", "header parts");
  const auto* metadata = parts[0].if_object();
  const auto* identifier = metadata ? metadata->if_contains("identifier") : nullptr;
  if (!identifier || !identifier->is_string() || identifier->get_string() != item_id) {
    return fail("archive-item-invalid", "the metadata names another item");
  }
  const auto count = exact_integer(parts[1]);
  if (!count || *count < 1 || *count > kItemProviderFileLimit) return fail("archive-provider-file-limit");
  const auto version = item_version(parts[2]);
  if (!version) return fail("archive-item-version-unavailable");
  const auto* servers = parts[3].if_array();
  if (!servers || servers->size() > kItemWorkableServerLimit) return fail("archive-item-hosts-unavailable");

  bj::object document;
  document["metadata"] = *metadata;
  document["files_count"] = *count;
  // The double goes in, not the part as received, or the spelling of the version would change the
  // fingerprint.
  document["item_last_updated"] = *version;
  for (std::size_t i = 0; i < servers->size(); ++i) document[kServerKeys[i]] = (*servers)[i];
  auto hosts = collect_archive_item_hosts(document);
  if (!hosts) return std::unexpected(hosts.error());
  // Two equal servers give one host, and 1 != 2 is refused.
  if (hosts->size() != servers->size()) return fail("archive-item-hosts-unavailable", "repeated or missing host");
  if (parts.size() == 5 && !parts[4].is_null()) {
    if (auto dir = check_archive_item_dir(item_id, parts[4]); !dir) return std::unexpected(dir.error());
    document["dir"] = parts[4];
  }
  auto text = canonical_header_json(document);
  if (!text) return std::unexpected(text.error());
  // The item's name is digested with the text. Changing the label or the canonical form changes
  // the fingerprints, and stored positions would then be refused as changed items.
  const std::array<std::string_view, 3> digest_parts{"archive-partial-header-v1", item_id, *text};
  return ItemFileHeader{reference_digest(digest_parts), std::move(document), static_cast<std::uint32_t>(*count)};
}

Result<ItemOutcome> read_item_file_page(const ItemFilePageRequest& request, const ItemFileHeader& header,
                                        const ItemFilePageFetch& fetch, const ItemFileHeaderRead& read_again) {
  std::uint32_t start = 0;
  auto progress = page_start(request, header, start);
  if (!progress) return std::unexpected(progress.error());
  // 200 files from offset 192 leave min(64, 8) = 8. The fetch may lower `count` when a page is too
  // large, so the lines below use it as it stands after the call.
  std::uint32_t count = std::min(kItemFilePageSize, header.provider_file_count - start);

  auto answer = fetch(start, count);
  if (!answer) return std::unexpected(answer.error());
  auto files = page_files(std::move(*answer), count);
  if (!files) return std::unexpected(files.error());

  // Measured on the files alone and before they are moved into the document.
  const std::uint64_t page_bytes = bj::serialize(*files).size();
  const std::uint64_t before = request.restart || !request.stored ? 0 : request.stored->scanned_bytes;
  std::uint64_t total = 0;
  // A wrapped sum would pass the limit below as a small total.
  if (__builtin_add_overflow(before, page_bytes, &total)) return fail("archive-item-byte-limit");

  // Must follow the page fetch: equal fingerprints on both sides show that the header was the same
  // before and after the page.
  auto again = read_again();
  if (!again) return std::unexpected(again.error());
  if (again->fingerprint != header.fingerprint) return fail("archive-item-scope-changed", "changed during the page");

  const bool accepted = total <= kItemScannedBytesLimit;
  progress->fingerprint = header.fingerprint;
  // A page over the limit leaves offset and bytes as they were, so the position does not claim
  // files that were dropped.
  progress->next_offset = accepted ? start + count : start;
  progress->scanned_bytes = accepted ? total : before;
  // Also set when a page lands exactly on the limit with files left, as at 128 of 200, since not
  // one more byte would fit. On the last page it stays unset.
  progress->capacity = !accepted || (total == kItemScannedBytesLimit && start + count < header.provider_file_count);

  bj::object document = std::move(again->document);
  document["files"] = accepted ? std::move(*files) : bj::array();
  ItemReadRequest read{.item_id = request.item_id,
                       .downloads = request.downloads,
                       .curation_year = request.curation_year,
                       .item_progress = std::move(*progress),
                       .start_index = start};
  return parse_archive_item_metadata(read, bj::value(std::move(document)));
}

}  // namespace zorvex::archives
