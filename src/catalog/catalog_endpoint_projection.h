// The endpoint projection: one 32-byte key per channel in catalog_endpoint_projection_v1 that
// depends only on how the channel is played (its source's allow_http, content kind and media
// type, and its exact ordered stream URLs). Channels with equal keys are one endpoint, shown
// and changed as one group by the catalog query and the group mutation.
//
// Kept by the catalog projection's rebuild and update (catalog_projection.h) in the caller's
// write transaction; keys are streamed over one ordered select, an unchanged key is never
// rewritten, and the changed flag tells the caller whether to raise the view revision. Nothing
// is undone here on failure. Not thread-safe: one connection, one caller.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex {
class Sha256;
}

namespace zorvex::catalog {

// Also an input of the current query version: changing it re-keys everything.
inline constexpr std::string_view kEndpointPolicyTag = "exact-ordered-endpoints-policy-v2";

// Per-call bounds.
inline constexpr std::int64_t kEndpointChannelLimit = 100000;
inline constexpr std::int64_t kEndpointUrlByteLimit = 20971520;
inline constexpr std::int64_t kEndpointUrlsPerChannel = 16;

// The scope of one incremental update of either projection: at most 64 ids (kCompactScopeIds),
// each 1 to 16,384 bytes, none twice; callers split larger scopes.
bool valid_projection_scope(std::span<const std::string> ids);

// An absent text as the byte 0x00; a present one as 0x01, its byte length as 8 bytes big-endian
// and its bytes.
void hash_optional_text(Sha256& hash, std::optional<std::string_view> text);

// The table and its index (schema version 12), every channel keyed, the view revision raised.
// Errors: as rebuild_endpoint_projection, "catalog-view-revision-exhausted".
Result<void> create_endpoint_projection_table(database::Connection& c);

// Whether catalog_endpoint_projection_v1 exists. Errors: "catalog-endpoint-database-failed".
Result<bool> endpoint_projection_exists(database::Connection& c);

// Removes rows of vanished channels and keys every channel; true when a row was added, changed
// or removed. Errors: "catalog-endpoint-invalid" (allow_http not 0 or 1, content kind or media
// type over 128 bytes, more than 16 URLs, URL ordinals not 0, 1, 2... in order, a URL empty or
// over 16,384 bytes, a channel without URL), "catalog-endpoint-limit" (over 100,000 channels or
// 20 MiB of URLs in one call, an id empty or over 16,384 bytes),
// "catalog-endpoint-database-failed" (or the busy and full codes).
Result<bool> rebuild_endpoint_projection(database::Connection& c);

// The same for at most 64 distinct ids of 1 to 16,384 bytes (else
// "catalog-endpoint-invalid-scope", nothing read); a listed channel that vanished loses its row.
Result<bool> update_endpoint_projection(database::Connection& c, std::span<const std::string> ids);

// update_endpoint_projection of each scope in turn, with one keyer and one prepared statement
// set for all of them: an id already keyed by an earlier scope is not keyed again (it would
// change nothing). Every scope is checked before anything is read. Answers how many scopes
// added, changed or removed a row, as many times as the calls one by one would have answered
// true. Errors: as update_endpoint_projection.
Result<std::size_t> update_endpoint_projection_scopes(database::Connection& c,
                                                      std::span<const std::span<const std::string>> scopes);

// The shared head of every exact-group statement: the common table endpoint_members (channel_id,
// endpoint_key, ordinal, preferred, custom_category, guide_source, guide_channel, position) over
// the channels not removed, materialised once per statement. Ends with a space.
const std::string& endpoint_members_cte();
// Two rows am and em of endpoint_members belong to one group (a missing value matches a missing one).
inline constexpr std::string_view kEndpointGroupJoin =
    "am.endpoint_key=em.endpoint_key AND am.preferred=em.preferred AND am.custom_category IS em.custom_category AND "
    "am.guide_source IS em.guide_source AND am.guide_channel IS em.guide_channel";

// The first member (smallest ordinal, then id) of the channel's exact endpoint group: the
// channels not removed that share key, favourite flag, category override and guide mapping.
// None when the channel is removed or not keyed.
// Errors: "catalog-endpoint-invalid-scope" (id empty or over 16,384 bytes),
// "catalog-endpoint-database-failed".
Result<std::optional<std::string>> group_representative_of(database::Connection& c, std::string_view channel_id);

}  // namespace zorvex::catalog
