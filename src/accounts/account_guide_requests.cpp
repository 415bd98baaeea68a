/*
 * Turns a ReadRequest into the query structs of the guide reads, refusing bad form with an error
 * code before any storage work. Both builders check the window first, then their own fields, and
 * the first failure is the one returned. They copy the account id unchecked, so
 * resolve_guide_account_request has to be called as well.
 */
#include "accounts/account_guide_requests.h"

#include <algorithm>

#include "accounts/account_records.h"

namespace zorvex::accounts {
namespace {

// False for a missing value too, so callers may dereference once it has passed.
bool in_safe_range(const std::optional<std::int64_t>& value) {
  return value && *value >= 0 && *value <= kAccountGuideSafeIntegerMax;
}

Result<std::pair<std::int64_t, std::int64_t>> window_of(const ReadRequest& request) {
  // The range checks come first: they make the dereferences valid and keep the subtraction from
  // overflowing. An empty window (from equal to to) is refused.
  if (!in_safe_range(request.from_ms) || !in_safe_range(request.to_ms) || *request.from_ms >= *request.to_ms ||
      *request.to_ms - *request.from_ms > kAccountGuideWindowMaxMs) {
    return fail("account-guide-window-invalid");
  }
  return std::pair{*request.from_ms, *request.to_ms};
}

// Below U+0020 or from U+007F to U+009F.
bool has_search_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are encoded in UTF-8 as C2 80 to C2 9F, so both bytes must be examined. C2
    // A0, the no-break space, passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::string> resolve_guide_account_request(const ReadRequest& request) {
  if (request.schema_version != 1 || !is_lower_hex_32(request.account_id)) return fail("account-reference-invalid");
  return request.account_id;
}

Result<ListedSearchQuery> listed_query(const ReadRequest& request) {
  auto window = window_of(request);
  if (!window) return std::unexpected(window.error());
  const std::string search = request.search.value_or("");
  if (search.size() > kAccountGuideSearchBytes || has_search_control(search)) return fail("account-guide-search-invalid");
  return ListedSearchQuery{request.account_id, window->first, window->second, search,
                           request.ppv, request.sports, request.history_ids, request.hide_adult};
}

Result<ProgramPageQuery> program_page_query(const ReadRequest& request) {
  auto window = window_of(request);
  if (!window) return std::unexpected(window.error());
  if (!request.epg_id || request.epg_id->empty() || request.epg_id->size() > kAccountGuideEpgIdBytes) {
    return fail("account-guide-channel-invalid");
  }
  std::optional<std::pair<std::int64_t, std::int64_t>> cursor;
  // Either half alone is refused, since the other then fails its check.
  if (request.after_start_ms || request.after_ordinal) {
    // The start may be negative, down to -(2^53 - 1), but the ordinal may not.
    const bool start_ok = request.after_start_ms && *request.after_start_ms > -kAccountGuideSafeIntegerMax - 1 &&
                          *request.after_start_ms < kAccountGuideSafeIntegerMax + 1;
    if (!start_ok || !in_safe_range(request.after_ordinal)) return fail("account-guide-cursor-invalid");
    cursor = std::pair{*request.after_start_ms, *request.after_ordinal};
  }
  // A limit is adjusted, not refused: 0 becomes 1, 500 becomes 100, and none means 100.
  const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit.value_or(kAccountGuidePageMax), 1,
                                                        kAccountGuidePageMax);
  return ProgramPageQuery{request.account_id, *request.epg_id,    window->first,      window->second,
                          cursor,             limit,              request.ppv,        request.channel_id,
                          request.sports,     request.search.value_or(""), request.history_ids, request.hide_adult};
}

}  // namespace zorvex::accounts
