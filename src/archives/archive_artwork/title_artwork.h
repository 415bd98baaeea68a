// A title's artwork on demand: the item tile picture the Internet Archive keeps for the title's
// item, fetched now, proved to be the one the catalog recorded when the title was found, its
// untrusted bytes checked to be one small still JPEG or PNG (artwork_image.h), and answered
// inline as a data address with its size and a stable reference. Nothing is stored or cached.
//
// At most two fetches run at once process-wide; a third is refused at once. Blocking: run it on
// a network worker thread; its two storage reads take the storage read lock there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_item_files/library_job.h"
#include "archives/archive_library_store/archive_title_queries.h"
#include "archives/archive_provider_net/provider_network.h"
#include "common/error.h"
#include "common/record.h"

namespace zorvex::archives {

inline constexpr std::size_t kArtworkFileListLimit = 1000;
inline constexpr std::uint64_t kArtworkByteLimit = 524288;
inline constexpr int kArtworkRequestLimit = 4;  // the first request and up to three redirects

// The argument `request` of the artwork command.
struct ArtworkRequest {
  std::uint32_t schema_version = 0;
  std::string request_id;
  std::string title_ref;
  std::string expected_revision;
};

struct TitleArtwork {
  std::uint32_t schema_version = 1;
  std::string title_ref;
  std::string revision;
  std::string artwork_ref;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;
  std::string data_url;
};

// Schema version 1, the request id rules, a well-formed title reference
// ("archive-artwork-request-invalid"), then the revision text's own codes.
Result<void> check_artwork_request(const ArtworkRequest& request);

// "archive-artwork-v1", item, file name, size text, media type and SHA-1 (empty when absent).
std::string artwork_reference(const Artwork& artwork);

// "data:" + media type + ";base64," + the bytes in standard padded Base64.
std::string artwork_data_url(std::string_view media_type, std::string_view bytes);

// The title read again: its item and stored artwork as `before`, at the same revision.
// Errors: "archive-artwork-item-changed", read_artwork_title's codes.
Result<void> check_artwork_item(database::Connection& connection, std::string_view title_ref,
                                std::string_view expected_revision, const ArtworkTitle& before);

struct ArtworkContext {
  database::RequestAdmission& admission;
  LibraryOpener library;
  ProviderNetworkAccess network = default_provider_network();
};

// The picture, or none when the title has no artwork now. Errors: "archive-artwork-busy", the
// storage reads' codes, the checkpoint's codes, the client's and the fetch's codes,
// "archive-artwork-request-invalid", "archive-metadata-unavailable",
// "archive-artwork-item-changed", "archive-artwork-metadata-limit", the route's codes, the proxy
// address check's codes, "archive-artwork-host-refused", "archive-artwork-network-unavailable",
// "archive-artwork-redirect-limit", "archive-artwork-redirect-refused",
// "archive-artwork-size-refused", "archive-artwork-response-refused",
// "archive-artwork-byte-limit", the image check's codes.
Result<std::optional<TitleArtwork>> run_title_artwork(const ArtworkRequest& request, const ArtworkContext& context);

}  // namespace zorvex::archives

namespace zorvex::record {

template <>
struct RecordInfo<archives::ArtworkRequest> {
  using R = archives::ArtworkRequest;
  static constexpr std::string_view name = "ArtworkRequest";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("requestId", &R::request_id), field("titleRef", &R::title_ref),
      field("expectedRevision", &R::expected_revision));
};

template <>
struct RecordInfo<archives::TitleArtwork> {
  using R = archives::TitleArtwork;
  static constexpr std::string_view name = "TitleArtwork";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("titleRef", &R::title_ref), field("revision", &R::revision),
      field("artworkRef", &R::artwork_ref), field("mimeType", &R::mime_type), field("width", &R::width),
      field("height", &R::height), field("byteLength", &R::byte_length), field("dataUrl", &R::data_url));
};

}  // namespace zorvex::record
