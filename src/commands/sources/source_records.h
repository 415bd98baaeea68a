// The JSON forms of the replies and arguments that exist only in the sources commands; the
// records of discovery's own types sit beside those types. Member order is the order the front
// end reads them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "discovery/media_fetch.h"

namespace zorvex::sources {

// The media frame's JSON header.
struct MediaFrameHeader {
  std::uint16_t status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
  discovery::MediaTiming timing;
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

}  // namespace zorvex::sources

namespace zorvex::record {

template <>
struct RecordInfo<sources::MediaFrameHeader> {
  static constexpr std::string_view name = "MediaFrameHeader";
  static constexpr auto members = std::make_tuple(
      field("status", &sources::MediaFrameHeader::status), field("url", &sources::MediaFrameHeader::url),
      field("headers", &sources::MediaFrameHeader::headers), field("timing", &sources::MediaFrameHeader::timing));
};

template <>
struct RecordInfo<sources::MediaFetchReply> {
  static constexpr std::string_view name = "MediaFetchReply";
  static constexpr auto members = std::make_tuple(
      field("status", &sources::MediaFetchReply::status), field("url", &sources::MediaFetchReply::url),
      field("headers", &sources::MediaFetchReply::headers), field("data", &sources::MediaFetchReply::data),
      field("timing", &sources::MediaFetchReply::timing));
};

template <>
struct RecordInfo<sources::MediaResourcesReply> {
  using R = sources::MediaResourcesReply;
  static constexpr std::string_view name = "MediaResourcesResult";
  static constexpr auto members = std::make_tuple(
      field("status", &R::status), field("reasonCode", &R::reason_code),
      field("checkedResources", &R::checked_resources), field("requestId", &R::request_id),
      field("headerRetryCount", &R::header_retry_count), field("headerRetryReason", &R::header_retry_reason),
      field("httpStatus", &R::http_status), field("retryAfter", &R::retry_after));
};

template <>
struct RecordInfo<sources::UnavailableInput> {
  static constexpr std::string_view name = "UnavailableInput";
  static constexpr auto members = std::make_tuple(field("location", &sources::UnavailableInput::location),
                                                  field("reason", &sources::UnavailableInput::reason));
};

}  // namespace zorvex::record
