// The provider contract: what every provider record must satisfy before anything downstream
// (the discover step, the provider catalog, item inspection and playback) trusts it. It fixes
// the item id rule of each provider, the text rules and limits of every member, the one date
// claim a provider may make, and delegates addresses to the address policy
// (archive_provider_net/provider_address_policy.h). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"

namespace zorvex::archives {

bool valid_provider_item_id(ProviderId provider, std::string_view item_id);

// A date-time of the form 1969-07-20T20:17:40Z (up to nine fraction digits, "Z" or a numeric
// offset) that is a real RFC 3339 instant in the UTC years 1 to 9999, at most 64 bytes.
bool valid_provider_date(std::string_view text);

// The NASA search record's creation date as a claim, when it is a provider date.
std::optional<ProviderDateClaims> provider_created_claim(std::string_view date);

// The item contract, members in a fixed order; the first broken rule answers.
// Errors: "public-archive-metadata-invalid", "public-archive-metadata-version-unsupported" (a
// date claim of another schema), and the address policy's codes for `source_url` and each
// variant's `target_url`.
Result<void> validate_provider_search_record(const ProviderItem& item);

// A NASA item id as one percent-encoded URL path segment (the form the NASA addresses carry).
// Error: "archive-nasa-item-id-invalid".
Result<std::string> nasa_item_url(std::string_view item_id);

// SHA-256 over the parts, each preceded by its byte length as a 64-bit big-endian number, as 64
// lower-case hexadecimal digits: the form of every provider reference.
std::string reference_digest(std::span<const std::string_view> parts);
std::string provider_item_document_key(ProviderId provider, std::string_view item_id);
std::string provider_file_document_key(ProviderId provider, std::string_view item_id, std::string_view asset_id,
                                       std::string_view variant_id);

bool has_backslash(std::string_view text);

}  // namespace zorvex::archives
