/*
 * Checks the optional geography of a channel record, and the optional provenance that says where
 * each geography value came from. The geography object is checked first, because the provenance
 * check reads its members without testing their type again. Each provenance entry is then compared
 * with the geography and the channel, and a small array carried from entry to entry catches a
 * field named twice. The first rule broken ends the check with its error code, and nothing is
 * changed in the record.
 */
#include "catalog/channel_geography.h"

#include <array>
#include <string_view>

#include "catalog/record_validation.h"

namespace zorvex::catalog {
namespace {

using boost::json::value;

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests the form only; whether such a country exists is not looked up.
bool valid_country(std::string_view text) {
  return text.size() == 2 && is_upper(text[0]) && is_upper(text[1]);
}

bool valid_region(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  for (char c : text) {
    if (!is_upper(c) && !is_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// "CC-X" to "CC-XXXXXXXX": a country prefix and 1 to 8 upper-case letters or digits.
bool valid_state(std::string_view text) {
  // The limits are two letters, the hyphen and 1 to 8 characters, so 4 to 11 in all. The length
  // has to be tested first, since `text[2]` and `substr(3)` depend on it.
  if (text.size() < 4 || text.size() > 11 || text[2] != '-') return false;
  if (!valid_country(text.substr(0, 2))) return false;
  for (char c : text.substr(3)) {
    if (!is_upper(c) && !is_digit(c)) return false;
  }
  return true;
}

// Accepts an object with at least one of the three known members, all of them strings. An empty
// object is refused: a channel without geography leaves the member out.
Result<void> check_geography_object(const value& geography) {
  const auto* object = geography.if_object();
  if (object == nullptr || object->empty()) return fail("record-invalid-geography");
  for (const auto& member : *object) {
    const auto key = member.key();
    if (key != "country" && key != "region" && key != "state") {
      return fail("record-invalid-geography");
    }
    if (!member.value().is_string()) return fail("record-invalid-geography");
  }
  // May use `get_string` because the loop above has refused every member that is not a string.
  const auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const auto* found = object->if_contains(key);
    if (found == nullptr) return std::nullopt;
    return std::string_view(found->get_string());
  };
  if (auto country = text("country"); country && !valid_country(*country)) {
    return fail("record-invalid-geography");
  }
  if (auto region = text("region"); region && !valid_region(*region)) {
    return fail("record-invalid-geography");
  }
  if (auto state = text("state")) {
    if (!valid_state(*state)) return fail("record-invalid-geography");
    // A state may stand without a country, but when both are given they must agree: "US" with
    // "US-CA" passes, "US" with "CA-ON" fails.
    if (auto country = text("country"); country && *country != state->substr(0, 2)) {
      return fail("record-invalid-geography");
    }
  }
  return {};
}

// JSON equality where a missing member counts as null.
bool same_member(const value* a, const value* b) {
  static const value null_value;
  return (a ? *a : null_value) == (b ? *b : null_value);
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text == word) return true;
  }
  return false;
}

// `named` has one slot per geography field and is shared by all entries of a channel.
Result<void> check_provenance_entry(const value& entry, const boost::json::object& geography,
                                    const value& channel, std::array<bool, 3>& named) {
  constexpr std::array<std::string_view, 3> kFields{"country", "region", "state"};
  auto field = require_record_field(entry, "field", 7, false);
  if (!field) return std::unexpected(field.error());
  // Starts one past the last slot, which means "not found" if no name matches.
  std::size_t index = kFields.size();
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (*field == kFields[i]) index = i;
  }
  // The index must be tested before `named` is read, as the not-found value lies outside the
  // array.
  if (index == kFields.size() || named[index]) return fail("record-invalid-geography-provenance");
  named[index] = true;
  const auto& object = entry.get_object();
  // An entry must repeat the geography's value and the channel's own source id. Two missing
  // members compare as equal here, which is why both fields get a check of their own further down.
  if (!same_member(object.if_contains("value"), geography.if_contains(*field)) ||
      !same_member(object.if_contains("sourceId"), channel.get_object().if_contains("sourceId"))) {
    return fail("record-invalid-geography-provenance");
  }
  auto kind = require_record_field(entry, "kind", 8, false);
  if (!kind) return std::unexpected(kind.error());
  if (!is_one_of(*kind, {"m3u", "user", "provider", "registry"})) {
    return fail("record-invalid-geography-provenance");
  }
  auto scope = require_record_field(entry, "scope", 32, false);
  if (!scope) return std::unexpected(scope.error());
  if (!is_one_of(*scope,
                 {"country-group", "user-reviewed", "provider-declared", "channel-origin"})) {
    return fail("record-invalid-geography-provenance");
  }
  if (auto source = require_record_field(entry, "sourceId", 256, false); !source) {
    return std::unexpected(source.error());
  }
  if (auto text = require_record_field(entry, "value", 32, false); !text) {
    return std::unexpected(text.error());
  }
  // The provider id is the one optional member: it is checked only when present.
  if (object.contains("providerId")) {
    if (auto provider = require_record_field(entry, "providerId", 16384, false); !provider) {
      return std::unexpected(provider.error());
    }
  }
  return {};
}

}  // namespace

Result<void> check_channel_geography(const value& channel) {
  const auto* object = channel.if_object();
  if (object == nullptr) return fail("record-invalid-geography");
  const auto* geography = object->if_contains("geography");
  const auto* provenance = object->if_contains("geographyProvenance");
  // Provenance without geography has nothing to describe, so it is refused, under the geography
  // code.
  if (geography == nullptr) {
    if (provenance != nullptr) return fail("record-invalid-geography");
    return {};
  }
  if (auto checked = check_geography_object(*geography); !checked) return checked;
  if (provenance == nullptr) return {};
  const auto* entries = provenance->if_array();
  // Three entries are enough, as each field may be named once. An empty array passes.
  if (entries == nullptr || entries->size() > 3) {
    return fail("record-invalid-geography-provenance");
  }
  std::array<bool, 3> named{};
  for (const auto& entry : *entries) {
    // Has to come before the entry check, which calls `get_object` on the entry.
    if (!entry.is_object()) return fail("record-invalid-field");
    if (auto checked = check_provenance_entry(entry, geography->get_object(), channel, named);
        !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace zorvex::catalog
