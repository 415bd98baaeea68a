/*
 * Turns a snapshot channel into the packed array that stands for it in a checkpoint, and keeps the
 * category texts that slot 4 points at. Optional members are stored as an empty or one-element
 * array, and names from fixed lists as their position. CategoryTable hands out indices while
 * entries are selected; once the candidates are in their final order, compact_category_table
 * rewrites slot 4 to match it.
 */
#include "sources/activation_candidates.h"

#include <array>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_members.h"
#include "sources/activation_records.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;

constexpr std::size_t kUrlLimit = 16;

// Stored indices of the packed provenance tuple; never renumber.
constexpr std::array<std::string_view, 3> kFields = {"country", "region", "state"};
constexpr std::array<std::string_view, 4> kKinds = {"provider", "m3u", "registry", "user"};
constexpr std::array<std::string_view, 4> kScopes = {"channel-origin", "provider-declared", "country-group",
                                                      "user-reviewed"};

// A member that holds null still counts as present, so optional_slot packs it as [null], while an
// absent member or a value that is not an object packs as [].
bool has_member(const bj::value& object, std::string_view key) {
  return object.is_object() && object.get_object().contains(key);
}

// Matches exactly, case included. Anything but a string gives nullopt, just like an unknown name.
template <std::size_t N>
std::optional<std::uint64_t> index_of(const std::array<std::string_view, N>& names, const bj::value& text) {
  if (!text.is_string()) return std::nullopt;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text.get_string()) return i;
  }
  return std::nullopt;
}

// [x] when the object has the member, else [].
bj::array optional_slot(const bj::value& object, std::string_view key) {
  if (!has_member(object, key)) return {};
  return bj::array{object.get_object().at(key)};
}

// One bad entry refuses the whole list. A country entry with value "DE", kind m3u, scope
// country-group and no provider packs as [0,"DE",[],1,2]; the value itself is copied unchecked.
Result<bj::array> packed_provenance(const bj::value& provenance) {
  if (!provenance.is_array()) return std::unexpected(activation_invalid());
  bj::array tuples;
  for (const auto& entry : provenance.get_array()) {
    const auto field = index_of(kFields, member_or_null(entry, "field"));
    const auto kind = index_of(kKinds, member_or_null(entry, "kind"));
    const auto scope = index_of(kScopes, member_or_null(entry, "scope"));
    if (!field || !kind || !scope) return std::unexpected(activation_invalid());
    tuples.push_back(bj::array{*field, member_or_null(entry, "value"), optional_slot(entry, "providerId"), *kind,
                                 *scope});
  }
  return tuples;
}

}  // namespace

std::string json_digest_base64url(const bj::value& value) {
  return scan::encode_packed_digest(scan::json_sha256_hex(value));
}

std::string activation_candidate_key(std::string_view source_id, std::string_view entry_id) {
  return snapshot_digest(bj::array{"source-index-candidate-v1", source_id, entry_id});
}

Result<bj::value> build_activation_candidate(const bj::value& channel, std::string_view key,
                                               std::uint64_t source_index, std::uint64_t category_index) {
  // An empty outer array means the channel has no geography; a present but empty object gives
  // [[[],[],[]]], so a reader can tell the two apart. Provenance below is wrapped the same way.
  bj::array geography;
  if (has_member(channel, "geography")) {
    const bj::value& area = channel.get_object().at("geography");
    geography.push_back(
        bj::array{optional_slot(area, "country"), optional_slot(area, "region"), optional_slot(area, "state")});
  }
  bj::array provenance;
  if (has_member(channel, "geographyProvenance")) {
    auto tuples = packed_provenance(channel.get_object().at("geographyProvenance"));
    if (!tuples) return std::unexpected(tuples.error());
    provenance.push_back(std::move(*tuples));
  }
  const bj::value urls = member_or_null(channel, "urls");
  if (!urls.is_array() || urls.get_array().empty() || urls.get_array().size() > kUrlLimit) {
    return std::unexpected(activation_invalid());
  }
  bj::array url_hashes;
  // One hash per URL in channel order, duplicates included.
  for (const auto& url : urls.get_array()) url_hashes.push_back(bj::value(json_digest_base64url(url)));
  const std::string identity = json_digest_base64url(scan::channel_fingerprint(channel, urls.get_array()));
  return bj::array{key,
                     source_index,
                     optional_slot(channel, "providerId"),
                     member_or_null(channel, "name"),
                     category_index,
                     std::move(geography),
                     std::move(provenance),
                     identity,
                     std::move(url_hashes)};
}

std::uint64_t CategoryTable::intern(std::string_view category) {
  // A known text keeps its index. A new one gets the size of texts_ before the append, so texts_
  // and index_ must always grow together.
  const auto [at, added] = index_.try_emplace(std::string(category), texts_.size());
  if (added) texts_.emplace_back(category);
  return at->second;
}

// With table [A, B, C] and slots 2, 0, 2, 1 the slots become 0, 1, 0, 2 and the table [C, A, B].
// Slots are rewritten as the loop goes, so an error can leave earlier candidates already
// renumbered.
Result<std::vector<std::string>> compact_category_table(std::vector<bj::value>& candidates,
                                                        const std::vector<std::string>& table) {
  std::vector<std::optional<std::uint64_t>> renumbered(table.size());
  std::vector<std::string> compacted;
  for (auto& candidate : candidates) {
    auto* tuple = candidate.if_array();
    if (tuple == nullptr || tuple->size() <= 4) return std::unexpected(activation_invalid());
    // Boost.JSON keeps signed and unsigned integers as separate kinds. build_activation_candidate
    // stores an unsigned index, while parsed text usually gives a signed one, so both are
    // accepted.
    const auto* old = (*tuple)[4].if_uint64();
    std::uint64_t old_index = 0;
    if (old != nullptr) {
      old_index = *old;
    } else if (const auto* signed_index = (*tuple)[4].if_int64(); signed_index != nullptr && *signed_index >= 0) {
      old_index = static_cast<std::uint64_t>(*signed_index);
    } else {
      return std::unexpected(activation_invalid());
    }
    if (old_index >= table.size()) return std::unexpected(activation_invalid());
    auto& assigned = renumbered[old_index];
    if (!assigned) {
      assigned = compacted.size();
      compacted.push_back(table[old_index]);
    }
    (*tuple)[4] = *assigned;
  }
  // Each index in use adds exactly one text to compacted, so equal sizes prove that no category is
  // left without a candidate.
  if (compacted.size() != table.size()) return std::unexpected(activation_invalid());
  return compacted;
}

}  // namespace zorvex::sources
