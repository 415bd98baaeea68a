/*
 * Turns sources, policies, candidates and reviews into SHA-256 digests, and decides whether a
 * catalog channel is the one a stored candidate refers to. The digests are made by copying chosen
 * members in a fixed order into a JSON array, writing that array as text and hashing the text, so
 * a value counts by its position and an absent member leaves a null there. channel_fingerprint is
 * the shared piece: candidate_digest hashes it with real addresses, and review_fingerprint embeds
 * it without them. Matching goes the other way, finding addresses by their hashes and then
 * computing the candidate digest again to compare. The functions keep no state between calls.
 */
#include "scan/checkpoint_fingerprint.h"

#include <set>

#include "common/hex.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

namespace {

using boost::json::array;
using boost::json::value;

// Copies the value, since the arrays built from it own their elements. An absent member and an
// explicit null give the same entry.
value copy_of(const value& object, std::string_view name) { return member_or_null(object, name); }

// An absent, null or non-boolean member counts as false, so a source without allowHttp has the
// same fingerprint as one that says false.
bool flag_of(const value& object, std::string_view name) {
  const auto* flag = member_or_null(object, name).if_bool();
  return flag != nullptr && *flag;
}

// The order of `names` is the order in the hashed array. Reordering, adding or removing a name at
// a call changes the digests made from it, and stored ones stop matching.
array copies_of(const value& object, std::initializer_list<std::string_view> names) {
  array out;
  out.reserve(names.size());
  for (std::string_view name : names) out.push_back(copy_of(object, name));
  return out;
}

array provider_entry_array(const value& provider) {
  array out = copies_of(provider, {"id", "name", "location", "provenance"});
  out.push_back(flag_of(provider, "allowHttp"));
  return out;
}

array provenance_entry_array(const value& entry) {
  return copies_of(entry, {"field", "value", "sourceId", "providerId", "kind", "scope"});
}

array review_source_array(const value& source) {
  return copies_of(source, {"sourceId", "fingerprint", "status", "inspected", "matched", "warnings"});
}

array counts_array(const value& counts) {
  return copies_of(counts, {"inspected", "matched", "failedSources", "canceledSources"});
}

array candidate_entry_array(const value& candidate) {
  array out = copies_of(candidate, {"key", "sourceId", "sourceFingerprint", "sessionRevision"});
  // The address list is empty on purpose: the two entries taken from the reference below stand for
  // the addresses through their digests.
  out.push_back(channel_fingerprint(member_or_null(candidate, "channel"), array{}));
  const value& reference = member_or_null(candidate, "reference");
  out.push_back(copy_of(reference, "candidateDigest"));
  out.push_back(copy_of(reference, "urlHashes"));
  return out;
}

// The urlHashes rule: 1 to 16 distinct digests.
Result<void> check_url_hashes(const value& reference) {
  auto hashes = checkpoint_array_field(reference, "urlHashes", 16);
  if (!hashes) return std::unexpected(hashes.error());
  // The 16 above is an upper bound, so the empty list is refused separately.
  if ((*hashes)->empty()) return checkpoint_invalid();
  std::set<std::string_view> seen;
  for (const auto& hash : **hashes) {
    auto digest = digest_text(hash);
    // insert reports false for a digest already in the set, which refuses a repeated hash.
    if (!digest || !seen.insert(*digest).second) {
      return checkpoint_invalid();
    }
  }
  return {};
}

// `providerId` is optional wherever it appears; when present it is text(16384).
bool optional_provider_id_valid(const value& object) {
  return !has_member(object, "providerId") ||
         checkpoint_string_field(object, "providerId", 16384, false).has_value();
}

// True for an empty text, so a caller that needs a minimum length must check it itself, as
// check_geography does for country and state.
bool all_bytes_in(std::string_view text, bool (*allowed)(char)) {
  for (char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool upper_or_digit(char c) { return upper_letter(c) || (c >= '0' && c <= '9'); }
bool region_byte(char c) { return upper_or_digit(c) || c == '_' || c == '-'; }

Result<void> check_geography(const value& geography) {
  if (auto keys = check_allowed_keys(geography, {"country", "region", "state"}); !keys) return keys;
  if (has_member(geography, "country")) {
    auto country = checkpoint_string_field(geography, "country", 2, false);
    // The field limit is only a maximum; the size test makes it exactly two letters, and the state
    // check below counts on that.
    if (!country || country->size() != 2 || !all_bytes_in(*country, upper_letter)) {
      return checkpoint_invalid();
    }
  }
  if (has_member(geography, "region")) {
    auto region = checkpoint_string_field(geography, "region", 32, false);
    if (!region || !all_bytes_in(*region, region_byte)) return checkpoint_invalid();
  }
  if (has_member(geography, "state")) {
    // A state is the country, a hyphen and one to eight capitals or digits, hence 4 to 11 bytes.
    // With country "US", "US-CA" passes: the prefix is "US-" and the rest is "CA". A state without
    // a country is refused.
    auto state = checkpoint_string_field(geography, "state", 11, false);
    const auto* country = member_or_null(geography, "country").if_string();
    if (!state || state->size() < 4 || country == nullptr) return checkpoint_invalid();
    const std::string prefix = std::string(*country) + "-";
    // The country is two bytes by now, so the prefix takes three and the rest starts at 3. The
    // minimum size of 4 leaves at least one byte there.
    if (!state->starts_with(prefix) || !all_bytes_in(state->substr(3), upper_or_digit)) {
      return checkpoint_invalid();
    }
  }
  return {};
}

// False for a value that is not a string; otherwise true when the text equals one of the names
// exactly.
template <class... Strings>
bool one_of(const value& v, Strings... names) {
  const auto* text = v.if_string();
  return text != nullptr && ((std::string_view(*text) == names) || ...);
}

Result<void> check_provenance(const value& channel) {
  // Three is enough because an entry is about country, region or state, and the set below refuses
  // a second entry for the same field.
  auto entries = checkpoint_array_field(channel, "geographyProvenance", 3);
  if (!entries) return std::unexpected(entries.error());
  const value& geography = member_or_null(channel, "geography");
  std::set<std::string> fields;
  for (const auto& entry : **entries) {
    if (auto keys = check_allowed_keys(
            entry, {"field", "value", "sourceId", "providerId", "kind", "scope"});
        !keys) {
      return keys;
    }
    auto field = checkpoint_string_field(entry, "field", 32, false);
    if (!field || !one_of(member_or_null(entry, "field"), "country", "region", "state") ||
        !fields.emplace(*field).second) {
      return checkpoint_invalid();
    }
    // An entry must repeat what the channel says: for field "country" and geography country "US",
    // the value has to be "US". The string check on `value` further down is still needed, because
    // a null value would equal a geography member that is absent.
    if (member_or_null(entry, "value") != member_or_null(geography, *field) ||
        member_or_null(entry, "sourceId") != member_or_null(channel, "sourceId") ||
        !one_of(member_or_null(entry, "kind"), "m3u", "user", "provider", "registry") ||
        !one_of(member_or_null(entry, "scope"), "country-group", "user-reviewed",
                "provider-declared", "channel-origin") ||
        !checkpoint_string_field(entry, "value", 32, false) ||
        !checkpoint_string_field(entry, "sourceId", 256, false)) {
      return checkpoint_invalid();
    }
    // The provider id is checked for its form but not compared with the channel's own.
    if (!optional_provider_id_valid(entry)) return checkpoint_invalid();
  }
  return {};
}

}  // namespace

// The digest is taken over the written text, so it depends on the JSON writer: a change in its
// spacing, escaping or number format would change the stored digests too.
std::string json_sha256_hex(const value& v) {
  const Sha256Digest digest = sha256(json::json_value_to_text(v));
  return lower_hex(digest);
}

std::string url_hash(std::string_view address) {
  // Hashes the address as a quoted JSON string. candidate_reference_matches hashes the address as
  // a JSON value, so both forms must stay equal for a hash made here to be found there.
  return lower_hex(sha256(json::quoted(address)));
}

std::string source_fingerprint(const value& source) {
  array fields = copies_of(source, {"id", "name", "kind", "location"});
  fields.push_back(flag_of(source, "allowHttp"));
  fields.push_back(copy_of(source, "contentKind"));
  fields.push_back(copy_of(source, "mediaMime"));
  return json_sha256_hex(fields);
}

Result<std::string> policy_fingerprint(const value& checkpoint, const value& preferences) {
  array policy;
  // An absent provider list gives null and an empty one gives [], so the two lead to different
  // fingerprints. A member that is present but not an array is refused.
  if (has_member(preferences, "reviewedChannelProviders")) {
    const auto* providers = member_or_null(preferences, "reviewedChannelProviders").if_array();
    if (providers == nullptr) return checkpoint_invalid();
    array entries;
    for (const auto& provider : *providers) entries.push_back(provider_entry_array(provider));
    policy.push_back(std::move(entries));
  } else {
    policy.push_back(nullptr);
  }
  if (has_member(preferences, "preferredRegion")) {
    policy.push_back(copies_of(member_or_null(preferences, "preferredRegion"),
                               {"country", "state", "postal", "origin"}));
  } else {
    policy.push_back(nullptr);
  }
  policy.push_back(copy_of(checkpoint, "budgetMs"));
  policy.push_back(copy_of(checkpoint, "platform"));
  policy.push_back(copy_of(checkpoint, "observerProfile"));
  auto definitions = checkpoint_array_field(checkpoint, "sourceDefinitions", 100);
  if (!definitions) return std::unexpected(definitions.error());
  array fingerprints;
  for (const auto& definition : **definitions) {
    // The fingerprints keep the order of the definitions, so the same sources listed in another
    // order give another policy.
    fingerprints.push_back(copy_of(definition, "definitionFingerprint"));
  }
  policy.push_back(std::move(fingerprints));
  return json_sha256_hex(policy);
}

// The addresses come as an argument and a `urls` member of the channel is not read, because a
// resumable candidate has none. The caller decides which addresses count.
array channel_fingerprint(const value& channel, const array& urls) {
  array out = copies_of(channel, {"sourceId", "providerId", "name", "category"});
  out.push_back(urls);
  // Geography with just the country "US" becomes ["US", null, null], while a channel with no
  // geography gives a single null.
  if (has_member(channel, "geography")) {
    out.push_back(copies_of(member_or_null(channel, "geography"), {"country", "region", "state"}));
  } else {
    out.push_back(nullptr);
  }
  if (const auto* provenance = member_or_null(channel, "geographyProvenance").if_array()) {
    array entries;
    for (const auto& entry : *provenance) entries.push_back(provenance_entry_array(entry));
    out.push_back(std::move(entries));
  } else {
    out.push_back(nullptr);
  }
  return out;
}

std::string candidate_digest(const value& channel, const array& urls) {
  return json_sha256_hex(channel_fingerprint(channel, urls));
}

Result<std::string> review_fingerprint(const value& review) {
  auto sources = checkpoint_array_field(review, "sources", 100);
  if (!sources) return std::unexpected(sources.error());
  auto candidates = checkpoint_array_field(review, "candidates", 100000);
  if (!candidates) return std::unexpected(candidates.error());
  array sources_part;
  for (const auto& source : **sources) sources_part.push_back(review_source_array(source));
  array candidates_part;
  candidates_part.reserve((*candidates)->size());
  for (const auto& candidate : **candidates) {
    candidates_part.push_back(candidate_entry_array(candidate));
  }
  // The final array has six entries: these three, then the sources, the counts and the candidates.
  // Both lists keep their document order, so moving a candidate changes the digest.
  array fingerprint = copies_of(review, {"sessionRevision", "query", "status"});
  fingerprint.push_back(std::move(sources_part));
  fingerprint.push_back(counts_array(member_or_null(review, "counts")));
  fingerprint.push_back(std::move(candidates_part));
  return json_sha256_hex(fingerprint);
}

// Not symmetric: `a` is what is wanted and `b` what is offered, and `b` may have more geography
// and more addresses than `a` asks for.
bool candidate_channel_matches(const value& a, const value& b) {
  for (std::string_view name : {"sourceId", "providerId", "name", "category"}) {
    // These four must be present in both or in neither. Unlike in the fingerprints, an explicit
    // null does not equal an absent member here.
    const bool in_a = has_member(a, name);
    if (in_a != has_member(b, name)) return false;
    if (in_a && member_or_null(a, name) != member_or_null(b, name)) return false;
  }
  if (has_member(a, "geography")) {
    const auto* wanted = member_or_null(a, "geography").if_object();
    if (wanted == nullptr) return false;
    const value& offered = member_or_null(b, "geography");
    for (const auto& member : *wanted) {
      if (!has_member(offered, member.key()) ||
          member_or_null(offered, member.key()) != member.value()) {
        return false;
      }
    }
  }
  if (has_member(a, "geographyProvenance") &&
      (!has_member(b, "geographyProvenance") ||
       member_or_null(a, "geographyProvenance") != member_or_null(b, "geographyProvenance"))) {
    return false;
  }
  const auto* b_urls = member_or_null(b, "urls").if_array();
  const auto* a_urls = member_or_null(a, "urls").if_array();
  if (b_urls == nullptr || a_urls == nullptr) return false;
  // Looks for a's addresses in b in the same order, with gaps allowed: [A, C] is found in [A, B,
  // C], but [C, A] is not. Stepping past a hit keeps one address of b from answering for two of a.
  std::size_t from = 0;
  for (const auto& url : *a_urls) {
    while (from < b_urls->size() && (*b_urls)[from] != url) ++from;
    if (from == b_urls->size()) return false;
    ++from;
  }
  return true;
}

// An error means that the urls, hashes or stored digest have the wrong form; false means that they
// are well formed but this channel is not the candidate's.
Result<bool> candidate_reference_matches(const value& candidate, const value& channel) {
  const auto* urls = member_or_null(channel, "urls").if_array();
  if (urls == nullptr) return checkpoint_invalid();
  const value& reference = member_or_null(candidate, "reference");
  auto hashes = checkpoint_array_field(reference, "urlHashes", 16);
  if (!hashes) return std::unexpected(hashes.error());
  array chosen;
  // Moves forward across the hashes and never back, so they must follow the channel's address
  // order. For the hashes of A and C against [A, B, C], it stands at 1 after A, skips B and ends
  // at 3, leaving [A, C] chosen.
  std::size_t position = 0;
  for (const auto& hash : **hashes) {
    const auto* wanted = hash.if_string();
    if (wanted == nullptr) return checkpoint_invalid();
    bool found = false;
    while (!found && position < urls->size()) {
      const value& url = (*urls)[position++];
      if (json_sha256_hex(url) == std::string_view(*wanted)) {
        chosen.push_back(url);
        found = true;
      }
    }
    if (!found) return false;
  }
  value copy = member_or_null(candidate, "channel");
  // Keeps as_object below from throwing when the stored channel is absent or not an object. The
  // addresses go into this copy, so the candidate is not modified.
  if (!copy.is_object()) copy = boost::json::object{};
  copy.as_object()["urls"] = chosen;
  if (!candidate_channel_matches(copy, channel)) return false;
  const auto* stored = member_or_null(reference, "candidateDigest").if_string();
  if (stored == nullptr) return checkpoint_invalid();
  // Compares last, over the candidate's own channel and the addresses just found, so a stored
  // digest that belongs to other channel data gives false even though the addresses match.
  return candidate_digest(copy, chosen) == std::string_view(*stored);
}

Result<void> check_candidate_record(const value& candidate) {
  const value& channel = member_or_null(candidate, "channel");
  // `urls` is not among the allowed keys, so a channel that carries its addresses openly is
  // refused here.
  if (auto keys = check_allowed_keys(channel, {"sourceId", "providerId", "name", "category",
                                               "geography", "geographyProvenance"});
      !keys) {
    return keys;
  }
  if (!checkpoint_string_field(channel, "sourceId", 256, false) ||
      !checkpoint_string_field(channel, "name", 16384, false) ||
      !checkpoint_string_field(channel, "category", 16384, true)) {
    return checkpoint_invalid();
  }
  if (!optional_provider_id_valid(channel)) return checkpoint_invalid();
  // Geography is checked before its provenance, whose entries are compared with it.
  if (has_member(channel, "geography")) {
    if (auto geography = check_geography(member_or_null(channel, "geography")); !geography) {
      return geography;
    }
  }
  if (has_member(channel, "geographyProvenance")) {
    if (auto provenance = check_provenance(channel); !provenance) return provenance;
  }
  const value& reference = member_or_null(candidate, "reference");
  if (auto keys = check_allowed_keys(reference, {"candidateDigest", "urlHashes"}); !keys) {
    return keys;
  }
  if (!checkpoint_digest_field(reference, "candidateDigest")) return checkpoint_invalid();
  return check_url_hashes(reference);
}

// Written as a JSON array so that the borders between members survive: "ab" and "c" cannot give
// the same text as "a" and "bc". Addresses and geography are left out, so channels that differ in
// those alone share one text.
std::string channel_identity_text(const value& channel) {
  return json::json_value_to_text(copies_of(channel, {"sourceId", "providerId", "name", "category"}));
}

}  // namespace zorvex::scan
