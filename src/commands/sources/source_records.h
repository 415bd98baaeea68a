// The JSON forms of the replies and arguments that exist only in the sources commands; the
// records of discovery's own types sit beside those types. Reply members are in the order the
// front end reads them in; argument members in the order they are checked (the first refusal
// answers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "discovery/media_fetch.h"

namespace zorvex::source_commands {

// The media frame's JSON header.
struct MediaFrameHeader {
  std::uint16_t status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
  discovery::MediaTiming timing;
};

// The JSON header of a `read_media_stream` frame, whose body is the piece read.
struct MediaStreamPieceHeader {
  bool ended = false;
};

// The `fetch_media` reply: the body as one number per byte.
struct MediaFetchReply {
  std::uint16_t status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> data;
  discovery::MediaTiming timing;
};

// The `inspect_media_resources` reply; "headerRetryCount" only when not 0.
struct MediaResourcesReply {
  std::string status;
  std::string reason_code;
  std::uint64_t checked_resources = 0;
  std::string request_id;
  std::optional<std::uint8_t> header_retry_count;
  std::optional<std::string> header_retry_reason;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> retry_after;
};

// One entry the front end asks to record.
struct UnavailableInput {
  std::string location;
  std::string reason;
};

// The arguments of fetch_playlist and inspect_source.
struct AddressArguments {
  std::string url;
  bool allow_http = false;
  std::string request_id;
};

// The arguments of fetch_media and fetch_media_bytes; without a session the fetch has a client
// of its own.
struct MediaFetchArguments {
  std::string url;
  bool allow_http = false;
  std::string request_id;
  std::optional<std::string> range;
  std::optional<std::string> session_id;
};

// The arguments of open_media_stream: a live stream of an open media session.
struct MediaStreamArguments {
  std::string url;
  bool allow_http = false;
  std::string request_id;
  std::string session_id;
  std::string stream_id;
};

// The arguments of read_media_stream.
struct StreamReadArguments {
  std::string session_id;
  std::string stream_id;
  std::string request_id;
};

// The arguments of close_media_stream.
struct StreamArguments {
  std::string session_id;
  std::string stream_id;
};

// The arguments of inspect_health_source and inspect_media_resources.
struct BudgetArguments {
  std::string url;
  bool allow_http = false;
  std::string request_id;
  std::uint64_t budget_ms = 0;
};

// The arguments of inspect_discovery_page; no publicListing is false.
struct DiscoveryPageArguments {
  std::string url;
  bool allow_http = false;
  std::string request_id;
  std::optional<bool> public_listing;
};

// The arguments of inspect_source_directory: its addresses are https only.
struct DirectoryArguments {
  std::string url;
  std::string request_id;
};

// The arguments of local_streams_scan.
struct AreaArguments {
  std::string area_code;
};

// The arguments of record_discovery_unavailable.
struct UnavailableArguments {
  std::vector<UnavailableInput> entries;
};

// The arguments of open_media_session and close_media_session.
struct SessionArguments {
  std::string session_id;
};

// The arguments of cancel_playlist.
struct CancelArguments {
  std::string request_id;
};

}  // namespace zorvex::source_commands

namespace zorvex::record {

template <>
struct RecordInfo<source_commands::MediaFrameHeader> {
  static constexpr std::string_view name = "MediaFrameHeader";
  static constexpr auto members = std::make_tuple(
      field("status", &source_commands::MediaFrameHeader::status), field("url", &source_commands::MediaFrameHeader::url),
      field("headers", &source_commands::MediaFrameHeader::headers), field("timing", &source_commands::MediaFrameHeader::timing));
};

template <>
struct RecordInfo<source_commands::MediaStreamPieceHeader> {
  static constexpr std::string_view name = "MediaStreamPieceHeader";
  static constexpr auto members = std::make_tuple(field("ended", &source_commands::MediaStreamPieceHeader::ended));
};

template <>
struct RecordInfo<source_commands::MediaFetchReply> {
  static constexpr std::string_view name = "MediaFetchReply";
  static constexpr auto members = std::make_tuple(
      field("status", &source_commands::MediaFetchReply::status), field("url", &source_commands::MediaFetchReply::url),
      field("headers", &source_commands::MediaFetchReply::headers), field("data", &source_commands::MediaFetchReply::data),
      field("timing", &source_commands::MediaFetchReply::timing));
};

template <>
struct RecordInfo<source_commands::MediaResourcesReply> {
  using R = source_commands::MediaResourcesReply;
  static constexpr std::string_view name = "MediaResourcesResult";
  static constexpr auto members = std::make_tuple(
      field("status", &R::status), field("reasonCode", &R::reason_code),
      field("checkedResources", &R::checked_resources), field("requestId", &R::request_id),
      field("headerRetryCount", &R::header_retry_count), field("headerRetryReason", &R::header_retry_reason),
      field("httpStatus", &R::http_status), field("retryAfter", &R::retry_after));
};

template <>
struct RecordInfo<source_commands::UnavailableInput> {
  static constexpr std::string_view name = "UnavailableInput";
  static constexpr auto members = std::make_tuple(field("location", &source_commands::UnavailableInput::location),
                                                  field("reason", &source_commands::UnavailableInput::reason));
};

// The members most network commands begin with, checked in this order.
template <class R>
constexpr auto source_address_fields() {
  return std::make_tuple(field("url", &R::url), field("allowHttp", &R::allow_http), field("requestId", &R::request_id));
}

template <>
struct RecordInfo<source_commands::AddressArguments> {
  static constexpr std::string_view name = "AddressArguments";
  static constexpr auto members = source_address_fields<source_commands::AddressArguments>();
};

template <>
struct RecordInfo<source_commands::MediaFetchArguments> {
  using R = source_commands::MediaFetchArguments;
  static constexpr std::string_view name = "MediaFetchArguments";
  static constexpr auto members = std::tuple_cat(
      source_address_fields<R>(), std::make_tuple(field("range", &R::range), field("sessionId", &R::session_id)));
};

template <>
struct RecordInfo<source_commands::MediaStreamArguments> {
  using R = source_commands::MediaStreamArguments;
  static constexpr std::string_view name = "MediaStreamArguments";
  static constexpr auto members = std::tuple_cat(
      source_address_fields<R>(), std::make_tuple(field("sessionId", &R::session_id), field("streamId", &R::stream_id)));
};

template <>
struct RecordInfo<source_commands::StreamReadArguments> {
  using R = source_commands::StreamReadArguments;
  static constexpr std::string_view name = "StreamReadArguments";
  static constexpr auto members = std::make_tuple(field("sessionId", &R::session_id), field("streamId", &R::stream_id),
                                                  field("requestId", &R::request_id));
};

template <>
struct RecordInfo<source_commands::StreamArguments> {
  using R = source_commands::StreamArguments;
  static constexpr std::string_view name = "StreamArguments";
  static constexpr auto members = std::make_tuple(field("sessionId", &R::session_id), field("streamId", &R::stream_id));
};

template <>
struct RecordInfo<source_commands::BudgetArguments> {
  using R = source_commands::BudgetArguments;
  static constexpr std::string_view name = "BudgetArguments";
  static constexpr auto members =
      std::tuple_cat(source_address_fields<R>(), std::make_tuple(field("budgetMs", &R::budget_ms)));
};

template <>
struct RecordInfo<source_commands::DiscoveryPageArguments> {
  using R = source_commands::DiscoveryPageArguments;
  static constexpr std::string_view name = "DiscoveryPageArguments";
  static constexpr auto members =
      std::tuple_cat(source_address_fields<R>(), std::make_tuple(field("publicListing", &R::public_listing)));
};

template <>
struct RecordInfo<source_commands::DirectoryArguments> {
  using R = source_commands::DirectoryArguments;
  static constexpr std::string_view name = "DirectoryArguments";
  static constexpr auto members = std::make_tuple(field("url", &R::url), field("requestId", &R::request_id));
};

template <>
struct RecordInfo<source_commands::AreaArguments> {
  static constexpr std::string_view name = "AreaArguments";
  static constexpr auto members = std::make_tuple(field("areaCode", &source_commands::AreaArguments::area_code));
};

template <>
struct RecordInfo<source_commands::UnavailableArguments> {
  static constexpr std::string_view name = "UnavailableArguments";
  static constexpr auto members = std::make_tuple(field("entries", &source_commands::UnavailableArguments::entries));
};

template <>
struct RecordInfo<source_commands::SessionArguments> {
  static constexpr std::string_view name = "SessionArguments";
  static constexpr auto members = std::make_tuple(field("sessionId", &source_commands::SessionArguments::session_id));
};

template <>
struct RecordInfo<source_commands::CancelArguments> {
  static constexpr std::string_view name = "CancelArguments";
  static constexpr auto members = std::make_tuple(field("requestId", &source_commands::CancelArguments::request_id));
};

}  // namespace zorvex::record
