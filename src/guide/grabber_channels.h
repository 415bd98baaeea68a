// The guide grabber's channel list: the public guides list (one row per listing of a channel
// feed on a grabber site) downloaded and read, then matched against the catalog's guide
// identities and written as the channel list file an outside XMLTV grabber reads.
// - `parse_grabber_guides` reads the list; `fetch_grabber_guides` downloads and reads it.
// - `export_grabber_channels` picks one listing per identity (the site that serves most of the
//   user's channels first, so the grabber visits few sites) and writes the document.
// Blocking; the fetch ends when its stop token fires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "discovery/http_client.h"
#include "guide/builtin_guide.h"

namespace zorvex::guide {

inline constexpr std::size_t kGuidesListByteLimit = 50331648;
inline constexpr std::size_t kGuidesListRowLimit = 500000;
inline constexpr std::size_t kGrabberIdentityLimit = 100000;
inline constexpr std::size_t kGrabberDocumentLimit = 8388608;
// The one grabber site whose listings are never used: the public guide mirror, whose feeds the
// guide already reads as sources of its own.
inline constexpr std::string_view kGrabberExcludedSite = "guide-mirror.example";

struct GuideRow {
  std::optional<std::string> channel;
  std::optional<std::string> feed;
  std::string site;
  std::string site_id;
  std::optional<std::string> site_name;
  std::optional<std::string> lang;
  friend bool operator==(const GuideRow&, const GuideRow&) = default;
};

struct GrabberSite {
  std::string site;
  std::uint64_t channels = 0;
  friend bool operator==(const GrabberSite&, const GrabberSite&) = default;
};

struct GrabberChannelList {
  std::string xml;
  std::uint64_t channels = 0;
  std::uint64_t unmatched = 0;
  std::vector<GrabberSite> sites;
  std::string source;
};

struct GrabberExport {
  const FeedCatalog* feed_catalog = nullptr;  // null when the embedded catalog did not load
  std::string_view excluded_site = kGrabberExcludedSite;
  std::string_view source;  // the guides list address, answered as it stands
};

// The text for an XML attribute or element: the five markup characters escaped, control
// characters dropped.
std::string escape_grabber_xml(std::string_view text);

// The guides list document. Errors: "guide-grabber-limit" (size, rows), "guide-grabber-invalid".
Result<std::vector<GuideRow>> parse_grabber_guides(std::string_view bytes);

// GET of the guides list, then parse_grabber_guides. Errors: "guide-grabber-network-unavailable",
// "guide-grabber-unavailable" (status other than 200), "guide-grabber-limit",
// "guide-grabber-invalid", "guide-grabber-canceled" when `stop` fired.
Result<std::vector<GuideRow>> fetch_grabber_guides(std::string_view address, std::stop_token stop,
                                                   const discovery::NetworkAccess& network);

// Errors: "guide-grabber-limit" (too many rows or identities, a document past its limit).
Result<GrabberChannelList> export_grabber_channels(const std::vector<GuideRow>& rows,
                                                   const std::vector<std::string>& identities,
                                                   const GrabberExport& settings);

}  // namespace zorvex::guide

template <>
struct zorvex::record::RecordInfo<zorvex::guide::GuideRow> {
  using T = zorvex::guide::GuideRow;
  static constexpr std::string_view name = "GuideRow";
  static constexpr auto members = std::make_tuple(
      field("channel", &T::channel, Presence::Optional, Absent::Null),
      field("feed", &T::feed, Presence::Optional, Absent::Null), field("site", &T::site),
      field("site_id", &T::site_id), field("site_name", &T::site_name, Presence::Optional, Absent::Null),
      field("lang", &T::lang, Presence::Optional, Absent::Null));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide::GrabberSite> {
  using T = zorvex::guide::GrabberSite;
  static constexpr std::string_view name = "GrabberSite";
  static constexpr auto members = std::make_tuple(field("site", &T::site), field("channels", &T::channels));
};

template <>
struct zorvex::record::RecordInfo<zorvex::guide::GrabberChannelList> {
  using T = zorvex::guide::GrabberChannelList;
  static constexpr std::string_view name = "GrabberChannelList";
  static constexpr auto members =
      std::make_tuple(field("xml", &T::xml), field("channels", &T::channels), field("unmatched", &T::unmatched),
                      field("sites", &T::sites), field("source", &T::source));
};
