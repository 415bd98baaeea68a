// Which addresses the public archive providers may use, per provider and per use: the
// documents searches and item lookups fetch (metadata), the item pages a title links to
// (source), the media files probed, played and downloaded (media) and the licence links shown
// with a title. Every address taken from an answer, a stored item or a checkpoint passes the
// rule for its use before it is fetched, stored or shown. Pure functions of the address and the
// host settings (provider_hosts.h); thread-safe.
//
// Codes: "public-archive-url-refused" (the base rule: not an absolute URL, over 4096 bytes, user
// name, password or fragment present, port other than 443, scheme other than https),
// "public-archive-metadata-url-refused", "public-archive-source-refused",
// "public-archive-media-url-refused", and "archive-nasa-item-id-invalid" from the NASA rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"
#include "discovery/url.h"

namespace zorvex::archives {

Result<discovery::Url> parse_provider_url(std::string_view text);
Result<discovery::Url> check_provider_metadata_url(ProviderId provider, std::string_view text);
Result<discovery::Url> check_provider_source_url(ProviderId provider, std::string_view item_id, std::string_view text);
// The parsed address; a NASA asset address over plain HTTP comes back upgraded to HTTPS.
Result<discovery::Url> check_provider_media_url(ProviderId provider, std::string_view item_id, std::string_view text);
// The accepted licence address as serialised (a Creative Commons licence over HTTP upgraded),
// or absent: a refused licence link is simply not shown.
std::optional<std::string> normalize_license_url(std::string_view text);

}  // namespace zorvex::archives
