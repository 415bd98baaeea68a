// The check of a scan's catalog patches against the catalog as stored: every scan batch, scan
// window and resumed-scan commit runs validate_scan_batch inside its write transaction, after
// comparing the stored revisions, and hands the merged catalog document it returns to the
// catalog apply. A scan may only add or replace the sources it was authorised for (with the same
// identity), add or replace channels of authorised sources present in the catalog, never move a
// channel to another source nor name a source or channel twice in one patch, and its next
// preferences must list every authorised source and, in the end, exactly the resulting sources in
// their order. Nothing here writes; the inputs are only read.
//
// Pure functions on one thread; the caller's interruption check (step_check) is called before
// every record visited, so a closing application or a cancelled request ends a validation within
// one record with the check's own code.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/error.h"
#include "database/backup_gate.h"
#include "scan/scan_commit_records.h"

namespace zorvex::scan::scan_commit {

// The member names a scan's source and channel records may carry.
inline constexpr std::array<std::string_view, 7> kSourceMembers{
    "id", "name", "kind", "location", "allowHttp", "contentKind", "mediaMime"};
inline constexpr std::array<std::string_view, 8> kChannelMembers{
    "id", "sourceId", "providerId", "name", "category", "urls", "geography", "geographyProvenance"};

// Fails with "scan-batch-invalid" unless `value` is an object whose every member name is in
// `allowed` (an empty object passes).
Result<void> check_record_members(const boost::json::value& value,
                                  std::span<const std::string_view> allowed);

// The text of the record's `id` (a view into it). Errors: "scan-batch-invalid" when the record
// is not an object or its id is absent or not text.
Result<std::string_view> batch_record_id(const boost::json::value& record);

// The array that member `key` of `object` holds. Errors: "scan-batch-invalid" when `object` is
// not an object or the member is absent or not an array.
Result<const boost::json::array*> batch_array_field(const boost::json::value& object,
                                                    std::string_view key);

// Whether two source records are the same source: allowHttp absent or boolean on each (absent
// counts as false; any other value, null included, makes them differ) and equal; then each of
// id, name, kind, location, contentKind and mediaMime absent from both or present in both with
// equal JSON values (an integer never equals a floating-point number).
bool same_source_identity(const boost::json::object& a, const boost::json::object& b);

// The ids of a patch's channels, as texts in patch order: the row scope the catalog apply
// rewrites. `failure` is the code for a channel that is not an object or lacks a text id:
// "scan-batch-invalid" on the batch path, "scan-window-invalid" on the window path.
Result<std::vector<std::string>> collect_patch_channel_ids(const boost::json::array& channels,
                                                           std::string_view failure);

// The patches of a window's chunks, in chunk order.
std::vector<const Patch*> chunk_patches(const Window& window);

// Applies `patches` (one or more, in order) to a copy of `base_catalog` (a document with the
// arrays sources and channels as stored; its schemaVersion is not read) and answers the merged
// catalog document {"schemaVersion":1,"sources":[...],"channels":[...]}: the sources exactly as
// next_preferences.sources spells them, the channels in base order with replacements in place
// and additions at the end in patch order.
//
// The first failure, in this order:
// - no patch, or the base without its two arrays: "scan-batch-invalid";
// - the first patch's base counts differ from the base catalog's: "scan-batch-base-stale"
//   (before any of the scan's own records is looked at);
// - authorised sources, then next_preferences.sources: a record not an object, with a foreign
//   member, without a text id, or an id twice: "scan-batch-invalid"; an authorised source
//   missing from the next sources or differing in identity: "scan-batch-source-refused";
// - a base source or channel without a text id, or an id twice: "scan-batch-invalid";
// - per patch: its base counts against the catalog as the earlier patches left it:
//   "scan-batch-base-stale"; a foreign member or missing text id (a channel's sourceId too):
//   "scan-batch-invalid"; the authorisation and identity rules, a repeated id within the patch
//   or a channel moving to another source: "scan-batch-source-refused"; final counts not
//   matched: "scan-batch-invalid";
// - next sources not exactly the resulting sources in order: "scan-batch-source-refused";
// - the merged document above the size budget: "scan-batch-too-large";
// - the code step_check answers ("application-closing", "canceled").
Result<boost::json::value> validate_scan_batch(std::span<const Patch* const> patches,
                                               const boost::json::array& authorized_sources,
                                               const boost::json::value& next_preferences,
                                               const boost::json::value& base_catalog,
                                               const database::InterruptCheck& step_check);

// Channel positions by id of a stored catalog that the caller has already read and checked.
using CatalogPositions = std::unordered_map<std::string, std::size_t>;

// The patches merged over a base catalog without copying it.
struct MergedPatches {
  const boost::json::array* sources = nullptr;  // next_preferences.sources: the merged sources
  std::size_t channel_count = 0;
  // The channels the patches put, by their position in the merged list, ascending; a position
  // below the base's channel count replaces the base channel there, the others are additions.
  std::vector<std::pair<std::size_t, const boost::json::value*>> channels;
};

// validate_scan_batch's checks, in its order, up to (without) the size of the merged document,
// which the caller measures. With `base_channel_positions` (the base's channels by id, from a
// catalog the caller read and checked) the base channels are not indexed again.
Result<MergedPatches> merge_scan_patches(std::span<const Patch* const> patches,
                                         const boost::json::array& authorized_sources,
                                         const boost::json::value& next_preferences,
                                         const boost::json::value& base_catalog,
                                         const database::InterruptCheck& step_check,
                                         const CatalogPositions* base_channel_positions);

}  // namespace zorvex::scan::scan_commit
