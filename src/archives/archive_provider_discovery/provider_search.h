// Provider search requests and the discovery records that tie a discover step to its storage:
// the search address of one result page per provider, the rules of continuation texts (their
// form, bounds, and that a search only moves forward), the discovery scope that names one
// search, the checkpoint text and the step's receipt. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archives/archive_provider_contract/provider_records.h"
#include "common/error.h"

namespace zorvex::archives {

// Every provider is asked for pages of this many results; a page with more is refused.
inline constexpr std::size_t kProviderPageSize = 4;

enum class LanguageMode : std::uint8_t { all, english_first, english, unlisted };
enum class ContentType : std::uint8_t { all, tv, movie, short_film, unknown };

// The query and the archive discovery view's filters: what one search is.
struct DiscoveryFilters {
  std::string query;
  std::optional<std::int64_t> decade;
  LanguageMode language_mode = LanguageMode::all;
  ContentType content_type = ContentType::all;
  bool curated_only = false;
  bool favorites_only = false;
};

// The complete search address of one page. Errors: "public-archive-url-refused" (an endpoint
// host setting that does not parse), "public-archive-progress-invalid" (a continuation outside
// its provider's form).
Result<std::string> build_provider_search_url(ProviderId provider, std::string_view query,
                                              const std::optional<std::string>& continuation);

// The "loc"/"nasa" page number to send: "1" for none, else the canonical decimal of 1 to 25000.
// Error: "public-archive-progress-invalid".
Result<std::string> provider_page_number(const std::optional<std::string>& continuation);

// Where a continuation stands: the page number ("loc", "nasa"; none counts as 1) or the
// "gsroffset" of the document ("commons"; none counts as 0); absent when it has no position.
std::optional<std::uint64_t> continuation_position(ProviderId provider, const std::optional<std::string>& continuation);

// Success only when both positions exist and the next lies beyond the current one.
// Error: "public-archive-progress-invalid".
Result<void> check_continuation_advance(ProviderId provider, const std::optional<std::string>& current,
                                        const std::string& next);

// The archive library's key of a search text and decade (64 hexadecimal digits).
std::string archive_query_fields_key(std::string_view query, std::optional<std::int64_t> decade);

// The 64-digit key of one search: the lowered query, its query key and the filter text.
std::string discovery_scope(const DiscoveryFilters& filters);

// The receipt of one step from the catalog revision and the providers' entries (in order).
// Error: "public-archive-receipt-invalid" (an examined or admitted total above 12 or overflowing).
Result<PublicArchiveDiscoverResult> validate_discovery_receipt(std::int64_t revision,
                                                               std::span<const ProviderDiscoveryEntry> entries);

// A checkpoint's text: two checkpoints are the same exactly when their texts are equal.
// Error: "public-archive-progress-invalid".
Result<std::string> encode_provider_progress(const Cursor& cursor);

}  // namespace zorvex::archives
