#include "scan/scan_batch_validation.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "catalog/catalog_elements.h"
#include "scan/scan_commit_checks.h"

namespace zorvex::scan::scan_commit {

namespace {

constexpr std::string_view kInvalid = "scan-batch-invalid";
constexpr std::string_view kRefused = "scan-batch-source-refused";
constexpr std::string_view kBaseStale = "scan-batch-base-stale";

using IdPositions = std::unordered_map<std::string, std::size_t>;
using IdRecords = std::unordered_map<std::string, const boost::json::object*>;

// The step check before a record; an empty check never stops.
Result<void> step(const database::InterruptCheck& step_check) {
  return step_check ? step_check() : Result<void>{};
}

// The step check, the member names and the id of a scan record, in that order; answers its id.
Result<std::string_view> checked_record_id(const boost::json::value& record,
                                           std::span<const std::string_view> allowed,
                                           const database::InterruptCheck& step_check) {
  if (auto stepped = step(step_check); !stepped) return std::unexpected(stepped.error());
  if (auto checked = check_record_members(record, allowed); !checked) {
    return std::unexpected(checked.error());
  }
  return batch_record_id(record);
}

// A list of scan source records (authorised or next), each checked and entered by id.
Result<IdRecords> index_source_records(const boost::json::array& records,
                                       const database::InterruptCheck& step_check) {
  IdRecords by_id;
  for (const auto& record : records) {
    auto id = checked_record_id(record, kSourceMembers, step_check);
    if (!id) return std::unexpected(id.error());
    if (!by_id.emplace(std::string(*id), &record.get_object()).second) {
      return fail(std::string(kInvalid));
    }
  }
  return by_id;
}

// Positions by id of a base list; a repeated id is invalid.
Result<IdPositions> index_base_records(const boost::json::array& records,
                                       const database::InterruptCheck& step_check) {
  IdPositions positions;
  positions.reserve(records.size());
  for (std::size_t position = 0; position < records.size(); ++position) {
    if (auto stepped = step(step_check); !stepped) return std::unexpected(stepped.error());
    auto id = batch_record_id(records[position]);
    if (!id) return std::unexpected(id.error());
    if (!positions.emplace(std::string(*id), position).second) return fail(std::string(kInvalid));
  }
  return positions;
}

// The catalog as the patches so far left it: the base list, never copied, with the records the
// patches put in over it (replacements in place, additions after the base).
struct WorkingList {
  const boost::json::array& base;
  const IdPositions& positions;            // of the base
  std::unordered_map<std::string, std::size_t> added;  // ids the patches appended
  std::map<std::size_t, const boost::json::value*> put;  // position -> the patch's record
  std::size_t size = base.size();

  // Replaces the record of `id` in place, or appends it.
  void put_record(std::string_view id, const boost::json::value& record) {
    const auto position = find_position(id);
    if (position) {
      put[*position] = &record;
      return;
    }
    added.emplace(std::string(id), size);
    put[size++] = &record;
  }
  std::optional<std::size_t> find_position(std::string_view id) const {
    const std::string key(id);
    if (const auto found = positions.find(key); found != positions.end()) return found->second;
    if (const auto found = added.find(key); found != added.end()) return found->second;
    return std::nullopt;
  }
  const boost::json::value& at(std::size_t position) const {
    const auto found = put.find(position);
    return found != put.end() ? *found->second : base[position];
  }
  const boost::json::object* find(std::string_view id) const {
    const auto position = find_position(id);
    return position ? &at(*position).get_object() : nullptr;
  }
};

// Whether `id` is authorised, and its authorised record has the identity of `record`.
bool authorised_as(const IdRecords& authorized, std::string_view id,
                   const boost::json::object& record) {
  const auto found = authorized.find(std::string(id));
  return found != authorized.end() && same_source_identity(*found->second, record);
}

Result<void> apply_patch_sources(const Patch& patch, const IdRecords& authorized,
                                 WorkingList& sources, const database::InterruptCheck& step_check) {
  std::unordered_set<std::string> seen;
  for (const auto& source : patch.sources) {
    auto id = checked_record_id(source, kSourceMembers, step_check);
    if (!id) return std::unexpected(id.error());
    if (!seen.emplace(*id).second || !authorised_as(authorized, *id, source.get_object())) {
      return fail(std::string(kRefused));
    }
    sources.put_record(*id, source);
  }
  return {};
}

Result<void> apply_patch_channels(const Patch& patch, const IdRecords& authorized,
                                  const WorkingList& sources, WorkingList& channels,
                                  const database::InterruptCheck& step_check) {
  std::unordered_set<std::string> seen;
  for (const auto& channel : patch.channels) {
    auto id = checked_record_id(channel, kChannelMembers, step_check);
    if (!id) return std::unexpected(id.error());
    const auto* source_id = channel.get_object().if_contains("sourceId");
    if (source_id == nullptr || !source_id->is_string()) return fail(std::string(kInvalid));
    const std::string_view owner = source_id->get_string();
    const auto* source = sources.find(owner);
    if (!seen.emplace(*id).second || source == nullptr ||
        !authorised_as(authorized, owner, *source)) {
      return fail(std::string(kRefused));
    }
    // A channel never moves to another source.
    if (const auto* existing = channels.find(*id)) {
      const auto* existing_owner = existing->if_contains("sourceId");
      if (existing_owner == nullptr || !existing_owner->is_string() ||
          existing_owner->get_string() != owner) {
        return fail(std::string(kRefused));
      }
    }
    channels.put_record(*id, channel);
  }
  return {};
}

Result<void> counts_match(const Patch& patch, const WorkingList& sources,
                          const WorkingList& channels) {
  if (patch.base_source_count != sources.size || patch.base_channel_count != channels.size) {
    return fail(std::string(kBaseStale));
  }
  return {};
}

}  // namespace

Result<void> check_record_members(const boost::json::value& value,
                                  std::span<const std::string_view> allowed) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail(std::string(kInvalid));
  for (const auto& member : *object) {
    if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
      return fail(std::string(kInvalid));
    }
  }
  return {};
}

Result<std::string_view> batch_record_id(const boost::json::value& record) {
  auto id = catalog::read_catalog_id(record);
  if (!id) return fail(std::string(kInvalid));
  return *id;
}

Result<const boost::json::array*> batch_array_field(const boost::json::value& object,
                                                    std::string_view key) {
  const auto* members = object.if_object();
  const auto* value = members == nullptr ? nullptr : members->if_contains(key);
  if (value == nullptr || !value->is_array()) return fail(std::string(kInvalid));
  return &value->get_array();
}

bool same_source_identity(const boost::json::object& a, const boost::json::object& b) {
  // allowHttp: absent counts as false; a present value must be a boolean.
  const auto grant = [](const boost::json::object& record) -> std::optional<bool> {
    const auto* value = record.if_contains("allowHttp");
    if (value == nullptr) return false;
    if (!value->is_bool()) return std::nullopt;
    return value->get_bool();
  };
  const auto grant_a = grant(a);
  const auto grant_b = grant(b);
  if (!grant_a || !grant_b || *grant_a != *grant_b) return false;
  // Boost.JSON's equality is the deep equality wanted: object members by name, arrays element
  // by element, integers equal by value across signedness, a float never equal to an integer.
  constexpr std::array<std::string_view, 6> kIdentity{"id",       "name",        "kind",
                                                      "location", "contentKind", "mediaMime"};
  return std::all_of(kIdentity.begin(), kIdentity.end(), [&](std::string_view key) {
    const auto* in_a = a.if_contains(key);
    const auto* in_b = b.if_contains(key);
    if (in_a == nullptr || in_b == nullptr) return in_a == in_b;
    return *in_a == *in_b;
  });
}

Result<std::vector<std::string>> collect_patch_channel_ids(const boost::json::array& channels,
                                                           std::string_view failure) {
  auto ids = catalog::collect_catalog_ids(channels);
  if (!ids) return fail(std::string(failure));
  return ids;
}

std::vector<const Patch*> chunk_patches(const Window& window) {
  std::vector<const Patch*> patches;
  patches.reserve(window.chunks.size());
  for (const auto& chunk : window.chunks) patches.push_back(&chunk.catalog_patch);
  return patches;
}

Result<MergedPatches> merge_scan_patches(std::span<const Patch* const> patches,
                                         const boost::json::array& authorized_sources,
                                         const boost::json::value& next_preferences,
                                         const boost::json::value& base_catalog,
                                         const database::InterruptCheck& step_check,
                                         const CatalogPositions* base_channel_positions) {
  if (patches.empty()) return fail(std::string(kInvalid));
  auto base_sources = batch_array_field(base_catalog, "sources");
  if (!base_sources) return std::unexpected(base_sources.error());
  auto base_channels = batch_array_field(base_catalog, "channels");
  if (!base_channels) return std::unexpected(base_channels.error());
  // Counts first: a stale base outranks every fault in the scan's own records.
  const Patch& first = *patches.front();
  if (first.base_source_count != (*base_sources)->size() ||
      first.base_channel_count != (*base_channels)->size()) {
    return fail(std::string(kBaseStale));
  }

  auto authorized = index_source_records(authorized_sources, step_check);
  if (!authorized) return std::unexpected(authorized.error());
  auto next_list = batch_array_field(next_preferences, "sources");
  if (!next_list) return std::unexpected(next_list.error());
  const boost::json::array& next_sources = **next_list;
  auto next = index_source_records(next_sources, step_check);
  if (!next) return std::unexpected(next.error());
  for (const auto& [id, record] : *authorized) {
    const auto found = next->find(id);
    if (found == next->end() || !same_source_identity(*record, *found->second)) {
      return fail(std::string(kRefused));
    }
  }

  auto source_positions = index_base_records(**base_sources, step_check);
  if (!source_positions) return std::unexpected(source_positions.error());
  // A stored catalog known to the caller comes with its index; it was checked when it was read.
  IdPositions indexed_channels;
  if (base_channel_positions == nullptr) {
    auto channel_positions = index_base_records(**base_channels, step_check);
    if (!channel_positions) return std::unexpected(channel_positions.error());
    indexed_channels = std::move(*channel_positions);
    base_channel_positions = &indexed_channels;
  }
  WorkingList sources{**base_sources, *source_positions, {}, {}};
  WorkingList channels{**base_channels, *base_channel_positions, {}, {}};

  for (const Patch* patch : patches) {
    if (auto stepped = step(step_check); !stepped) return std::unexpected(stepped.error());
    if (auto counted = counts_match(*patch, sources, channels); !counted) {
      return std::unexpected(counted.error());
    }
    if (auto applied = apply_patch_sources(*patch, *authorized, sources, step_check); !applied) {
      return std::unexpected(applied.error());
    }
    if (auto applied = apply_patch_channels(*patch, *authorized, sources, channels, step_check);
        !applied) {
      return std::unexpected(applied.error());
    }
    if (patch->final_source_count != sources.size || patch->final_channel_count != channels.size) {
      return fail(std::string(kInvalid));
    }
  }

  // Sources are never removed, and an added one comes after all earlier ones in both lists.
  if (next_sources.size() != sources.size) return fail(std::string(kRefused));
  for (std::size_t i = 0; i < next_sources.size(); ++i) {
    if (!same_source_identity(next_sources[i].get_object(), sources.at(i).get_object())) {
      return fail(std::string(kRefused));
    }
  }
  MergedPatches merged;
  merged.sources = &next_sources;
  merged.channel_count = channels.size;
  merged.channels.assign(channels.put.begin(), channels.put.end());
  return merged;
}

Result<boost::json::value> validate_scan_batch(std::span<const Patch* const> patches,
                                               const boost::json::array& authorized_sources,
                                               const boost::json::value& next_preferences,
                                               const boost::json::value& base_catalog,
                                               const database::InterruptCheck& step_check) {
  auto patched = merge_scan_patches(patches, authorized_sources, next_preferences, base_catalog, step_check, nullptr);
  if (!patched) return std::unexpected(patched.error());
  // The merged catalog gets an arena of its own: a copy would otherwise use the base's memory
  // resource, and an arena of the stored catalog would keep every byte of it until the stored
  // catalog itself goes, long after the merged one has been encoded and dropped.
  const auto arena = boost::json::make_shared_resource<boost::json::monotonic_resource>();
  boost::json::array channels(base_catalog.get_object().at("channels").get_array(), arena);
  channels.reserve(patched->channel_count);
  for (const auto& [position, record] : patched->channels) {
    if (position < channels.size()) {
      channels[position] = *record;
    } else {
      channels.push_back(*record);
    }
  }
  // The result spells the sources as the next preferences do (allowHttp false where the stored
  // record had none, for example).
  boost::json::object merged(arena);
  merged.reserve(3);
  merged.emplace("schemaVersion", 1);
  merged.emplace("sources", *patched->sources);
  merged.emplace("channels", std::move(channels));
  boost::json::value document(std::move(merged));
  if (auto sized = check_batch_size(document); !sized) return std::unexpected(sized.error());
  return document;
}

}  // namespace zorvex::scan::scan_commit
