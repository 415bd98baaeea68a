// The decisions of the media inspection that runs before an archive file is played or
// downloaded, kept apart from its network steps so that each can be judged on its own:
// - an Internet Archive file against its item as the metadata reader reads it now: still there
//   and unchanged (its size), gone (a dead-file proof), or no longer playable;
// - a provider variant against its item as re-read now: the stored variant found unchanged;
// - the container of the probed media bytes, and the walks that prove its codecs: the first
//   half megabyte of a WebM file, or the MP4 top-level boxes up to "moov", each read through
//   the caller's range reader, every later read reporting the first read's file size and type.
//
// Pure apart from the reads and checkpoints the caller hands in; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "archives/archive_item_reader/item_metadata_reader.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_probe/provider_codecs.h"
#include "archives/archive_provider_probe/provider_range_probe.h"
#include "common/error.h"

namespace zorvex::archives {

// What the library stored of an Internet Archive file.
struct StoredArchiveFile {
  std::string item_id;
  std::string file_name;
  std::string size;  // decimal text as stored
  std::optional<std::string> sha1;
  std::optional<std::uint32_t> provider_index;  // the file was found through the item's file pages
};

// The source says the file is gone: the dead-file removal takes this as its proof.
struct DeadFileProof {
  std::string item_id;
  std::string file_name;
  std::uint64_t observed_ms = 0;  // at most 2^53 - 1
  friend bool operator==(const DeadFileProof&, const DeadFileProof&) = default;
};

using ArchiveFileCheck = std::variant<std::uint64_t, DeadFileProof>;  // the verified size, or the proof

// The file against the item read now. `now_ms` is the archive clock (absent when it cannot
// give a time). Without a provider index a file name the item no longer lists at all is gone.
// Errors: "archive-file-unavailable" (the item is refused, or the file is not among its
// eligible files), "archive-file-changed" (another size text, or another SHA-1 where one was
// stored), "archive-file-invalid" (a size text that is not a 64-bit number),
// "archive-clock-invalid".
Result<ArchiveFileCheck> check_archive_item_file(const ItemOutcome& outcome, const StoredArchiveFile& stored,
                                                 std::optional<std::int64_t> now_ms);

// The stored variant in the item read now: the first with the same asset and variant ids, with
// the same address, item revision (when one was stored), size and SHA-1 (when stored).
// Errors: "public-archive-access-refused" (the item is now restricted),
// "public-archive-file-unavailable", "public-archive-file-changed".
Result<const ProviderVariant*> find_unchanged_variant(const ProviderItem& stored_item, const ProviderVariant& stored,
                                                      const ProviderItem& current);

// The first probe's total size against the variant's listed size text.
// Error: "public-archive-size-changed".
Result<void> check_probed_size(const ProviderProbe& first, const std::optional<std::string>& listed_size);

enum class ProbedContainer : std::uint8_t { webm, mp4 };
// WebM by the response's media type, else MP4 by "ftyp" at bytes 4 to 7.
// Error: "public-archive-container-unverified".
Result<ProbedContainer> choose_probed_container(const ProviderProbe& first);

// Reads bytes `first` to `last` (inclusive) of the media file.
using MediaRangeRead = std::function<Result<ProviderProbe>(std::uint64_t first, std::uint64_t last)>;
// Admission and the deadline ("public-archive-timeout" on the provider road).
using MediaCheckpoint = std::function<Result<void>()>;

// Bytes 0 to 524287 (or the whole file) read again and their codecs. Errors: the read's codes,
// "public-archive-size-changed", the WebM codec codes.
Result<CodecReport> inspect_webm_probe(const ProviderProbe& first, const MediaRangeRead& read);

// The top-level boxes from offset 0, 64 at the most, each header read (the first from the first
// probe's bytes), up to "moov", which is read whole and its codecs inspected. Errors: the
// checkpoint's and the read's codes, "public-archive-size-changed",
// "public-archive-container-unverified" (a header that does not read, a box past the end),
// "public-archive-inspection-limit" (moov with the headers read before it over 2 MiB),
// "public-archive-container-changed", "public-archive-codec-unverified" (no moov within 64
// boxes or before the end), the MP4 codec codes.
Result<CodecReport> walk_mp4_boxes(const ProviderProbe& first, const MediaRangeRead& read,
                                   const MediaCheckpoint& checkpoint);

}  // namespace zorvex::archives
