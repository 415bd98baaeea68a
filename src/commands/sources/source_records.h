// The JSON forms of the sources commands' replies and arguments. Member order is the order the
// front end reads them in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/record.h"
#include "discovery/discovery_page.h"
#include "discovery/discovery_unavailable.h"
#include "discovery/media_fetch.h"
#include "discovery/media_probe.h"
#include "discovery/source_checks.h"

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
struct RecordInfo<discovery::MediaTiming> {
  static constexpr std::string_view name = "MediaTiming";
  static constexpr auto members =
      std::make_tuple(field("version", &discovery::MediaTiming::version),
                      field("firstByteMs", &discovery::MediaTiming::first_byte_ms),
                      field("completeMs", &discovery::MediaTiming::complete_ms));
};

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
struct RecordInfo<discovery::SourceInspection> {
  static constexpr std::string_view name = "SourceInspection";
  static constexpr auto members =
      std::make_tuple(field("kind", &discovery::SourceInspection::kind), field("text", &discovery::SourceInspection::text),
                      field("mime", &discovery::SourceInspection::mime));
};

template <>
struct RecordInfo<discovery::HealthProbe> {
  static constexpr std::string_view name = "HealthProbe";
  static constexpr auto members = std::make_tuple(
      field("status", &discovery::HealthProbe::status), field("retryAfter", &discovery::HealthProbe::retry_after),
      field("kind", &discovery::HealthProbe::kind), field("mime", &discovery::HealthProbe::mime));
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
struct RecordInfo<discovery::DiscoveryPage> {
  static constexpr std::string_view name = "DiscoveryPage";
  static constexpr auto members = std::make_tuple(field("pageUrl", &discovery::DiscoveryPage::page_url),
                                                  field("responseUrl", &discovery::DiscoveryPage::response_url),
                                                  field("html", &discovery::DiscoveryPage::html));
};

template <>
struct RecordInfo<discovery::UnavailableEntry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto members = std::make_tuple(field("location", &discovery::UnavailableEntry::location),
                                                  field("reason", &discovery::UnavailableEntry::reason),
                                                  field("atMs", &discovery::UnavailableEntry::at_ms));
};

template <>
struct RecordInfo<sources::UnavailableInput> {
  static constexpr std::string_view name = "UnavailableInput";
  static constexpr auto members = std::make_tuple(field("location", &sources::UnavailableInput::location),
                                                  field("reason", &sources::UnavailableInput::reason));
};

}  // namespace zorvex::record
