// Where the media of one archive file may be fetched from, decided before any byte is asked
// for: the route of an Internet Archive file (fetch address, the item's hosts, the encoded path
// of the file), the check every fetch address and redirect target must pass against it, the host
// rule of the archive's storage nodes, the checked target of a provider media file, and the
// name resolution of a proxy fetch (at most 128 addresses, all public).
//
// Addresses are compared in their parsed and serialised forms (discovery/url.h), byte for byte.
// Everything here is a pure function except `resolve_archive_proxy_host`, which blocks.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_ia_client/ia_client.h"
#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"
#include "discovery/ip_address.h"
#include "discovery/name_resolution.h"
#include "discovery/url.h"

namespace zorvex::archives {

inline constexpr std::string_view kArchiveDownloadEndpoint = "https://archive.org/download/";
inline constexpr std::size_t kArchiveProxyAddressLimit = 128;
inline constexpr std::uint16_t kArchiveMediaPort = 443;

struct ArchiveFileRoute {
  discovery::Url url;               // fetched first: the node address when the item has a dir
  std::vector<std::string> hosts;   // the item's distinct nodes, then the site host, 1 to 4
  std::string expected_path;        // the encoded path after "/download/"
};

struct ProviderMediaTarget {
  std::string address;  // the verified target, serialised
  ProviderId provider = ProviderId::loc;
  std::string mime_type;
  std::string video_codec;
  std::optional<std::string> audio_codec;
};

// 1 to 100 bytes of letters, digits, ".", "_", "-", starting with a letter or digit.
bool is_archive_identifier(std::string_view identifier);

// The site host, or a node "ia..." / "dn<digits>..." below it in lower-case labels.
bool is_archive_host(std::string_view host);

// `d1`, `d2`, `server` in that order, absent or null skipped, duplicates listed once.
// Error: "archive-file-route-unverified".
Result<std::vector<std::string>> collect_archive_item_hosts(const boost::json::object& metadata);

// "/items/ID" or "/N/items/ID" (1 to 4 digits), one trailing "/" dropped.
// Error: "archive-file-route-unverified".
Result<std::string> check_archive_item_dir(std::string_view identifier, const boost::json::value& dir);

// Errors: "archive-file-route-unverified", "archive-address-invalid".
Result<ArchiveFileRoute> build_archive_file_route(std::string_view identifier, std::string_view file_name,
                                                  const boost::json::object& metadata);

// Errors: "archive-proxy-url-refused", "archive-proxy-host-unverified",
// "archive-proxy-path-unverified".
Result<void> check_archive_proxy_url(const discovery::Url& url, const std::vector<std::string>& hosts,
                                     std::string_view expected_path);

// A supported type and exactly the target's address. Error: "public-archive-redirect-unverified".
Result<void> provider_redirect_unverified(const ProviderMediaTarget& target, const discovery::Url& url);

// The addresses of `host` (to be dialled on port 443) in the resolver's order. Blocking.
// Errors: "archive-proxy-dns", "archive-proxy-dns-private", "archive-proxy-dns-address-limit".
Result<std::vector<discovery::IpAddress>> resolve_archive_proxy_host(
    const std::string& host, const discovery::HostLookup& lookup = discovery::system_host_lookup);

}  // namespace zorvex::archives
