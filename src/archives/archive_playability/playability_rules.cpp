/*
 * Judges a stored archive file or provider variant against freshly read metadata, and the probed
 * media bytes by their container and codecs. The metadata checks only compare the values they are
 * given. The media checks start from the caller's first probe and fetch more through its range
 * reader; read_again holds those later reads to the first probe's size and media type, so a file
 * that changes either one midway is refused. Refusals come back as error codes.
 */
#include "archives/archive_playability/playability_rules.h"

#include <algorithm>

#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

constexpr std::uint64_t kMoovLimit = 2097152;  // the moov box with the headers read before it
constexpr std::uint64_t kWebmProbeBytes = 524288;
constexpr int kBoxWalkLimit = 64;
// An MP4 box header takes 8 bytes, or 16 when it carries a 64-bit size, so one read of 16 covers
// both forms.
constexpr std::size_t kBoxHeaderBytes = 16;
constexpr std::int64_t kProofClockLimit = 9007199254740991;  // 2^53 - 1

Result<ArchiveFileCheck> dead_file(const StoredArchiveFile& stored, std::optional<std::int64_t> now_ms) {
  // Without a usable time there is no proof at all. The range check also keeps the cast below from
  // turning a negative time into a huge one.
  if (!now_ms || *now_ms < 0 || *now_ms > kProofClockLimit) return fail("archive-clock-invalid");
  return DeadFileProof{stored.item_id, stored.file_name, static_cast<std::uint64_t>(*now_ms)};
}

// A later read of the same file: it must report the first read's size and media type.
Result<ProviderProbe> read_again(const ProviderProbe& first, const MediaRangeRead& read, std::uint64_t from,
                                 std::uint64_t to) {
  auto probe = read(from, to);
  if (!probe) return probe;
  if (probe->total_size != first.total_size || probe->media_type != first.media_type) {
    return fail("public-archive-size-changed");
  }
  return probe;
}

MediaBytes probe_bytes(const ProviderProbe& probe) { return MediaBytes(probe.range_bytes); }

// The moov box located at `offset`: read whole, matched against its header, codecs inspected.
Result<CodecReport> inspect_moov(const ProviderProbe& first, const MediaRangeRead& read, std::uint64_t offset,
                                 const BoxHeader& header, std::uint64_t header_bytes_read) {
  // The size alone is tested first, so the sum cannot overflow. header_bytes_read leaves out
  // moov's own header: after one 16-byte header a moov of 2097136 bytes just fits, and one of
  // 2097152 does not.
  if (header.size > kMoovLimit || header.size + header_bytes_read > kMoovLimit) {
    return fail("public-archive-inspection-limit");
  }
  auto moov = read_again(first, read, offset, offset + header.size - 1);
  if (!moov) return std::unexpected(moov.error());
  auto payload = check_moov_box(probe_bytes(*moov), header.header_length, header.size);
  if (!payload) return std::unexpected(payload.error());
  return inspect_mp4_codecs(*payload);
}

}  // namespace

Result<ArchiveFileCheck> check_archive_item_file(const ItemOutcome& outcome, const StoredArchiveFile& stored,
                                                 std::optional<std::int64_t> now_ms) {
  if (const auto* refusal = std::get_if<ItemRefusal>(&outcome)) {
    // Deletion is the one refusal that proves the file gone; the others end in an error without a
    // proof.
    if (*refusal == ItemRefusal::deleted) return dead_file(stored, now_ms);
    return fail("archive-file-unavailable");
  }
  const auto& item = std::get<ItemRecord>(outcome);
  // A file found through the file pages skips this test, because absence from the names read for
  // it does not prove that the item dropped the file.
  if (!stored.provider_index && std::ranges::find(item.listed_names, stored.file_name) == item.listed_names.end()) {
    return dead_file(stored, now_ms);
  }
  const auto file = std::ranges::find(item.files, stored.file_name, &ItemFile::name);
  if (file == item.files.end()) return fail("archive-file-unavailable");
  // Sizes are compared as text, so "01234" differs from "1234". A stored SHA-1 that the item no
  // longer lists counts as a change too.
  if (file->size != stored.size || (stored.sha1 && file->sha1 != stored.sha1)) return fail("archive-file-changed");
  const auto size = discovery::parse_decimal_u64(stored.size);
  // An empty text or a leading plus is refused whatever the parser makes of it;
  // 99999999999999999999 is refused because it exceeds 64 bits.
  if (!size || stored.size.empty() || stored.size.front() == '+') return fail("archive-file-invalid");
  return *size;
}

Result<const ProviderVariant*> find_unchanged_variant(const ProviderItem& stored_item, const ProviderVariant& stored,
                                                      const ProviderItem& current) {
  // An absent restriction flag counts as unrestricted.
  if (current.access_restricted.value_or(false)) return fail("public-archive-access-refused");
  const auto found = std::ranges::find_if(current.variants, [&](const ProviderVariant& variant) {
    return variant.asset_id == stored.asset_id && variant.variant_id == stored.variant_id;
  });
  if (found == current.variants.end()) return fail("public-archive-file-unavailable");
  const bool unchanged = found->target_url == stored.target_url &&
                         (!stored_item.revision || current.revision == stored_item.revision) &&
                         (!stored.size_bytes || found->size_bytes == stored.size_bytes) &&
                         (!stored.sha1 || found->sha1 == stored.sha1);
  if (!unchanged) return fail("public-archive-file-changed");
  // The pointer leads into current.variants, so the caller must keep that item alive and its
  // variants unmodified while using it.
  return &*found;
}

Result<void> check_probed_size(const ProviderProbe& first, const std::optional<std::string>& listed_size) {
  if (listed_size && std::to_string(first.total_size) != *listed_size) return fail("public-archive-size-changed");
  return {};
}

Result<ProbedContainer> choose_probed_container(const ProviderProbe& first) {
  if (first.media_type == "video/webm") return ProbedContainer::webm;
  const auto& bytes = first.range_bytes;
  // At least 8 bytes must be there before the view of bytes 4 to 7 is formed.
  if (bytes.size() > 7 && std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) == "ftyp") {
    return ProbedContainer::mp4;
  }
  return fail("public-archive-container-unverified");
}

Result<CodecReport> inspect_webm_probe(const ProviderProbe& first, const MediaRangeRead& read) {
  // For an empty file, total_size - 1 below would wrap around and ask for the full half megabyte.
  if (first.total_size == 0) return fail("public-archive-size-changed");
  auto probe = read_again(first, read, 0, std::min(first.total_size - 1, kWebmProbeBytes - 1));
  if (!probe) return std::unexpected(probe.error());
  return inspect_webm_codecs(probe_bytes(*probe));
}

Result<CodecReport> walk_mp4_boxes(const ProviderProbe& first, const MediaRangeRead& read,
                                   const MediaCheckpoint& checkpoint) {
  std::uint64_t offset = 0;
  std::uint64_t header_bytes_read = 0;
  for (int iteration = 0;; ++iteration) {
    // Tested before the next box is looked at: 64 boxes are examined, and a moov in 65th place is
    // not reached.
    if (iteration == kBoxWalkLimit) return fail("public-archive-codec-unverified");
    if (auto checked = checkpoint(); !checked) return std::unexpected(checked.error());
    // Declared outside the branch so that the bytes behind header_bytes live until the header is
    // parsed.
    std::optional<ProviderProbe> later;
    MediaBytes header_bytes = probe_bytes(first).first(std::min(first.range_bytes.size(), kBoxHeaderBytes));
    if (offset != 0) {
      auto probe = read_again(first, read, offset, std::min(first.total_size - 1, offset + kBoxHeaderBytes - 1));
      if (!probe) return std::unexpected(probe.error());
      later = std::move(*probe);
      header_bytes = probe_bytes(*later);
    }
    auto header = parse_box_header(header_bytes);
    if (!header) return std::unexpected(header.error());
    std::uint64_t end = 0;
    // A 64-bit box size can carry the sum past the integer range, so the addition is checked
    // before the end is compared with the file size.
    if (__builtin_add_overflow(offset, header->size, &end) || end > first.total_size) {
      return fail("public-archive-container-unverified");
    }
    if (std::string_view(header->type.data(), header->type.size()) == "moov") {
      return inspect_moov(first, read, offset, *header, header_bytes_read);
    }
    // Added only after the moov test, and by the bytes obtained, which can be fewer than 16 near
    // the end of the file.
    header_bytes_read += header_bytes.size();
    offset = end;
    // Stopping when a box ends exactly at the file's end keeps the start of the next read inside
    // the file.
    if (end >= first.total_size) return fail("public-archive-codec-unverified");
  }
}

}  // namespace zorvex::archives
