// The argument records of the scan commits: a `Batch` (commit_scan_batch, key "batch"), a
// `Window` of one to four `Chunk`s (commit_scan_window, key "window"), the catalog `Patch` each
// carries and the scan checkpoint `Mutation` that may ride along. Record tables (common/record.h)
// fix only their shape: member names and order (the order of the array form and of the
// unknown-field message), value kinds, widths and presence. Counts, sizes, revision texts and the
// source and channel records inside are left to the checks of scan_commit_checks.h,
// scan_window_validation.h and scan_batch_validation.h, which the commands run after a read.
//
// Optional members (scanCheckpoint, expectedCheckpointRevision) read absent or null as none; in
// the array form their positions must still be given, null standing for none. Lists of records
// the command checks itself are boost::json::array, read as "a sequence" of any values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/record.h"

namespace zorvex::scan::scan_commit {

// A catalog change: the counts it was computed against and leads to, and the source and channel
// records to add or replace (kept as sent; scan_batch_validation.h reads them).
struct Patch {
  std::uint8_t schema_version = 1;
  std::uint32_t base_source_count = 0;
  std::uint32_t base_channel_count = 0;
  std::uint32_t final_source_count = 0;
  std::uint32_t final_channel_count = 0;
  boost::json::array sources;
  boost::json::array channels;
};

// The scan checkpoint mutation, by its `kind`. The checkpoint store validates the contents.
struct SaveCheckpoint {
  std::string checkpoint;  // the whole checkpoint document as JSON text
};
struct DiscardCheckpoint {
  std::string job_id;
};
struct AdvanceCheckpoint {
  std::string job_id;
  std::string review_digest;
  boost::json::array observations;
  std::vector<std::string> published_keys;
};
using Mutation = std::variant<SaveCheckpoint, DiscardCheckpoint, AdvanceCheckpoint>;

// One scan commit of one patch.
struct Batch {
  std::uint8_t schema_version = 1;
  Patch catalog_patch;
  boost::json::array authorized_sources;
  boost::json::value next_preferences = boost::json::object{};  // any value; null is a value
  boost::json::array incoming_health;
  std::string expected_catalog_revision;
  std::string expected_health_revision;
  std::optional<Mutation> scan_checkpoint;
  std::optional<std::string> expected_checkpoint_revision;
};

// One piece of a window: a patch with the health records of its channels.
struct Chunk {
  Patch catalog_patch;
  boost::json::array incoming_health;
};

// One to four consecutive patches committed in one transaction; the other members hold for
// every chunk and mean what they mean in a Batch.
struct Window {
  std::uint8_t schema_version = 1;
  std::vector<Chunk> chunks;
  boost::json::array authorized_sources;
  boost::json::value next_preferences = boost::json::object{};
  std::string expected_catalog_revision;
  std::string expected_health_revision;
  std::optional<Mutation> scan_checkpoint;
  std::optional<std::string> expected_checkpoint_revision;
};

}  // namespace zorvex::scan::scan_commit

namespace zorvex::record {

// A list whose elements are kept as they stand for the command to check: "a sequence" like every
// list, its elements any JSON values.
template <>
struct Codec<boost::json::array> {
  static std::string expected() { return "a sequence"; }
  template <class S>
  static void read(S& source, boost::json::array& out) {
    if (source.peek() != json::Kind::Array) detail::invalid_type(source, expected());
    out = std::move(source.read_generic().as_array());
  }
  static void write(json::Writer& writer, const boost::json::array& values) {
    writer.raw('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) writer.raw(',');
      json::write_value(writer, values[i]);
    }
    writer.raw(']');
  }
};

template <>
struct RecordInfo<scan::scan_commit::Patch> {
  using R = scan::scan_commit::Patch;
  static constexpr std::string_view name = "Patch";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("baseSourceCount", &R::base_source_count),
      field("baseChannelCount", &R::base_channel_count),
      field("finalSourceCount", &R::final_source_count),
      field("finalChannelCount", &R::final_channel_count), field("sources", &R::sources),
      field("channels", &R::channels));
};

// The variant names of the array form's messages ("struct variant Mutation::Save").
template <>
struct RecordInfo<scan::scan_commit::SaveCheckpoint> {
  using R = scan::scan_commit::SaveCheckpoint;
  static constexpr std::string_view name = "Save";
  static constexpr auto members = std::make_tuple(field("checkpoint", &R::checkpoint));
};

template <>
struct RecordInfo<scan::scan_commit::DiscardCheckpoint> {
  using R = scan::scan_commit::DiscardCheckpoint;
  static constexpr std::string_view name = "Discard";
  static constexpr auto members = std::make_tuple(field("jobId", &R::job_id));
};

template <>
struct RecordInfo<scan::scan_commit::AdvanceCheckpoint> {
  using R = scan::scan_commit::AdvanceCheckpoint;
  static constexpr std::string_view name = "Advance";
  static constexpr auto members = std::make_tuple(
      field("jobId", &R::job_id), field("reviewDigest", &R::review_digest),
      field("observations", &R::observations), field("publishedKeys", &R::published_keys));
};

template <>
struct TaggedInfo<scan::scan_commit::Mutation> {
  static constexpr std::string_view name = "Mutation";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 3> names{"save", "discard", "advance"};
};

template <>
struct RecordInfo<scan::scan_commit::Batch> {
  using R = scan::scan_commit::Batch;
  static constexpr std::string_view name = "Batch";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("catalogPatch", &R::catalog_patch),
      field("authorizedSources", &R::authorized_sources),
      field("nextPreferences", &R::next_preferences), field("incomingHealth", &R::incoming_health),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedHealthRevision", &R::expected_health_revision),
      field("scanCheckpoint", &R::scan_checkpoint, Presence::Optional, Absent::Null),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision, Presence::Optional,
            Absent::Null));
};

template <>
struct RecordInfo<scan::scan_commit::Chunk> {
  using R = scan::scan_commit::Chunk;
  static constexpr std::string_view name = "Chunk";
  static constexpr auto members = std::make_tuple(field("catalogPatch", &R::catalog_patch),
                                                  field("incomingHealth", &R::incoming_health));
};

// Written in this member order, optional members as null: the form whose size the window
// budget counts.
template <>
struct RecordInfo<scan::scan_commit::Window> {
  using R = scan::scan_commit::Window;
  static constexpr std::string_view name = "Window";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("chunks", &R::chunks),
      field("authorizedSources", &R::authorized_sources),
      field("nextPreferences", &R::next_preferences),
      field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedHealthRevision", &R::expected_health_revision),
      field("scanCheckpoint", &R::scan_checkpoint, Presence::Optional, Absent::Null),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision, Presence::Optional,
            Absent::Null));
};

}  // namespace zorvex::record
