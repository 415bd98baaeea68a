/*
 * Rebuilds a full candidate object from a nine-slot array, checking each slot it reads and
 * stopping at the first bad one. Small readers handle the recurring shapes: limited text, bounded
 * index, optional slot and fixed-size tuple. The category, the source entry and the session
 * revision come from the caller, and tuple slots 1 and 4 are not read here. Digests are decoded
 * from base64url to hexadecimal on the way. Every failure gives the same error code, so callers
 * cannot tell which slot was wrong.
 */
#include "scan/manifest_candidate_expansion.h"

#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/hex.h"

namespace zorvex::scan {
namespace {

namespace json = boost::json;

// Counted in bytes of UTF-8, not in characters, as are the smaller limits passed to packed_text.
constexpr std::size_t kTextLimit = 16'384;

Error invalid() { return Error{"scan-checkpoint-invalid"}; }


// Empty or only white space (ASCII and the common Unicode spaces).
bool is_blank(std::string_view text) {
  // Empty text never enters the loop and so counts as blank. Near the end substr gives a shorter
  // piece that cannot equal a longer sequence, so a cut-off multi-byte space is not taken for
  // white space.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == ' ' || (byte >= 0x09 && byte <= 0x0D)) {
      ++i;
    } else if (text.substr(i, 2) == "\xC2\x85" || text.substr(i, 2) == "\xC2\xA0") {
      i += 2;
    } else if (text.substr(i, 3) == "\xE1\x9A\x80" || text.substr(i, 3) == "\xE3\x80\x80" ||
               (text.substr(i, 2) == "\xE2\x80" && i + 2 < text.size() &&
                ((static_cast<unsigned char>(text[i + 2]) <= 0x8A) || text[i + 2] == '\xA8' ||
                 text[i + 2] == '\xA9' || text[i + 2] == '\xAF')) ||
               text.substr(i, 3) == "\xE2\x81\x9F") {
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

// Returns a copy of the text. Empty or blank text is refused as well as long text, so an absent
// value has to be expressed by an empty optional slot and not by "".
Result<json::string> packed_text(const json::value& value, std::size_t limit) {
  const auto* text = value.if_string();
  if (text == nullptr || text->size() > limit || is_blank(*text) || has_control_character(*text)) return std::unexpected(invalid());
  return *text;
}

// The bound is exclusive: with a bound of 3, the values 0, 1 and 2 pass and 3 fails. Negative
// numbers and doubles are refused.
Result<std::uint64_t> packed_index(const json::value& value, std::uint64_t bound) {
  std::uint64_t index = 0;
  if (const auto* u = value.if_uint64()) {
    index = *u;
  } else if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    index = static_cast<std::uint64_t>(*i);
  } else {
    return std::unexpected(invalid());
  }
  if (index >= bound) return std::unexpected(invalid());
  return index;
}

// An optional slot: an array of no element (absent) or one (present).
Result<const json::value*> packed_optional(const json::value& value) {
  // Three outcomes must be kept apart: an error for a wrong shape, a null pointer for [], and a
  // pointer to the element for [x]. The pointer borrows from `value` and is valid only as long as
  // that is.
  const auto* array = value.if_array();
  if (array == nullptr || array->size() > 1) return std::unexpected(invalid());
  return array->empty() ? nullptr : &(*array)[0];
}

// Gives null both for a value that is not an array and for a wrong length, so one test by the
// caller covers both. The array is borrowed, not copied.
const json::array* packed_tuple(const json::value& value, std::size_t size) {
  const auto* array = value.if_array();
  return array != nullptr && array->size() == size ? array : nullptr;
}

// The URL alphabet uses - and _ for 62 and 63. Padding with = gives -1 and so makes a digest
// invalid.
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A member missing from the source becomes null in the record and is not an error.
json::value copy_of(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member != nullptr ? *member : json::value(nullptr);
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8, U+0080 to U+009F are the byte C2 followed by 80 to 9F. So C2 85 is a control
    // character, while C2 A0, the no-break space, is not.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

Result<std::string> decode_packed_digest(const json::value& value) {
  const auto* text = value.if_string();
  // 32 bytes are 256 bits, and 43 characters of 6 bits are the fewest that hold them. The exact
  // length also keeps `out` within the array: 40 characters give 30 bytes and the last 3 give 2
  // more.
  if (text == nullptr || text->size() != 43) return std::unexpected(invalid());
  std::array<std::uint8_t, 32> bytes{};
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t out = 0;
  for (const char c : *text) {
    const int v = base64url_value(c);
    if (v < 0) return std::unexpected(invalid());
    // Only the lowest `bits` bits are still pending, never more than 12. Older bits have been
    // written out already and may fall off the top of the unsigned buffer.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // The pending count after successive characters runs 6, 4, 2, 0 and repeats, so every four
    // characters yield three bytes.
    if (bits >= 8) {
      bits -= 8;
      bytes[out++] = static_cast<std::uint8_t>((buffer >> bits) & 0xFF);
    }
  }
  // 43 characters carry 258 bits: the 2 left over must be zero for the canonical form.
  if ((buffer & ((1U << bits) - 1)) != 0) return std::unexpected(invalid());
  return lower_hex(bytes);
}

Result<json::value> expand_candidate_tuple(const json::value& tuple_value, const json::value& category,
                                           const json::value& source_value, const json::value& session_revision) {
  const auto* tuple = packed_tuple(tuple_value, 9);
  const auto* source = source_value.if_object();
  if (tuple == nullptr || source == nullptr) return std::unexpected(invalid());
  const auto& slots = *tuple;
  json::object channel;
  channel["sourceId"] = copy_of(*source, "sourceId");
  auto name = packed_text(slots[3], kTextLimit);
  if (!name) return std::unexpected(name.error());
  channel["name"] = *name;
  channel["category"] = category;
  auto provider = packed_optional(slots[2]);
  if (!provider) return std::unexpected(provider.error());
  // The outer dereference opens the result and the inner one the element. An absent provider
  // leaves the member out instead of storing null.
  if (*provider != nullptr) {
    auto id = packed_text(**provider, kTextLimit);
    if (!id) return std::unexpected(id.error());
    channel["providerId"] = *id;
  }
  auto geography = packed_optional(slots[5]);
  if (!geography) return std::unexpected(geography.error());
  // A slot of [[["US"],[],["CA"]]] becomes {"country":"US","state":"CA"}. If all three parts are
  // absent, the channel still gets an empty geography object, unlike an absent slot, which gives
  // none.
  if (*geography != nullptr) {
    const auto* parts = packed_tuple(**geography, 3);
    if (parts == nullptr) return std::unexpected(invalid());
    json::object place;
    constexpr std::array<std::string_view, 3> names{"country", "region", "state"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto part = packed_optional((*parts)[i]);
      if (!part) return std::unexpected(part.error());
      if (*part == nullptr) continue;
      auto text = packed_text(**part, 32);
      if (!text) return std::unexpected(text.error());
      place[names[i]] = *text;
    }
    channel["geography"] = std::move(place);
  }
  auto provenance = packed_optional(slots[6]);
  if (!provenance) return std::unexpected(provenance.error());
  // A present but empty list gives an empty array, while an absent slot leaves the member out.
  if (*provenance != nullptr) {
    const auto* list = (*provenance)->if_array();
    if (list == nullptr || list->size() > 3) return std::unexpected(invalid());
    json::array entries;
    constexpr std::array<std::string_view, 3> fields{"country", "region", "state"};
    for (const auto& item : *list) {
      const auto* p = packed_tuple(item, 5);
      if (p == nullptr) return std::unexpected(invalid());
      // The entry [0,"US",[],2,1] becomes field "country", value "US", kind 2 and scope 1, with
      // the source id taken from the source entry. Each conditional passes the earlier error
      // along, so `field` and `kind` are known to be good when they are dereferenced.
      auto field = packed_index((*p)[0], 3);
      auto value = field ? packed_text((*p)[1], 32) : Result<json::string>(std::unexpected(field.error()));
      if (!value) return std::unexpected(value.error());
      auto kind = packed_index((*p)[3], 4);
      auto scope = kind ? packed_index((*p)[4], 4) : kind;
      if (!scope) return std::unexpected(scope.error());
      json::object entry{{"field", fields[*field]}, {"value", *value}, {"sourceId", copy_of(*source, "sourceId")},
                         {"kind", *kind}, {"scope", *scope}};
      auto provider_id = packed_optional((*p)[2]);
      if (!provider_id) return std::unexpected(provider_id.error());
      if (*provider_id != nullptr) {
        auto id = packed_text(**provider_id, kTextLimit);
        if (!id) return std::unexpected(id.error());
        entry["providerId"] = *id;
      }
      entries.emplace_back(std::move(entry));
    }
    channel["geographyProvenance"] = std::move(entries);
  }
  const auto* hashes = slots[8].if_array();
  // At least one hash and at most 16 are required; verify_candidate_urls applies the same range to
  // the URLs it compares with them.
  if (hashes == nullptr || hashes->empty() || hashes->size() > 16) return std::unexpected(invalid());
  auto key = packed_text(slots[0], 256);
  if (!key) return std::unexpected(key.error());
  json::object candidate;
  candidate["key"] = *key;
  candidate["sourceId"] = copy_of(*source, "sourceId");
  candidate["sourceFingerprint"] = copy_of(*source, "fingerprint");
  candidate["sessionRevision"] = session_revision;
  candidate["channel"] = std::move(channel);
  auto digest = decode_packed_digest(slots[7]);
  if (!digest) return std::unexpected(digest.error());
  // The order of the hashes is kept, because URLs are later matched to them by position.
  json::array url_hashes;
  for (const auto& hash : *hashes) {
    auto decoded = decode_packed_digest(hash);
    if (!decoded) return std::unexpected(decoded.error());
    url_hashes.emplace_back(*decoded);
  }
  candidate["reference"] = json::object{{"candidateDigest", *digest}, {"urlHashes", std::move(url_hashes)}};
  return candidate;
}

}  // namespace zorvex::scan
