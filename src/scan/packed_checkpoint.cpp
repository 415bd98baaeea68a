#include "scan/packed_checkpoint.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/container_hash/hash.hpp>

#include "common/hex.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/checkpoint_writers.h"
#include "scan/published_confirmation.h"

namespace zorvex::scan {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Index names of the packed form; their order is stored on disk.
constexpr std::string_view kFieldNames[] = {"country", "region", "state"};
constexpr std::string_view kKindNames[] = {"provider", "m3u", "registry", "user"};
constexpr std::string_view kScopeNames[] = {"channel-origin", "provider-declared", "country-group",
                                            "user-reviewed"};

constexpr std::string_view kReviewDigestTag = "zorv-scan-reference-v3";

// A present optional slot read as text, or nullptr for an absent one.
Result<const value*> optional_text(const value& slot, std::size_t limit) {
  auto present = packed_optional(slot);
  if (!present || *present == nullptr) return present;
  if (!packed_text(**present, limit, false)) return checkpoint_invalid();
  return present;
}

Result<object> expand_geography(const value& slot) {
  auto tuple = packed_tuple(slot, 3);
  if (!tuple) return std::unexpected(tuple.error());
  object geography;
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = optional_text((**tuple)[i], 32);
    if (!part) return std::unexpected(part.error());
    if (*part != nullptr) geography[kFieldNames[i]] = **part;
  }
  return geography;
}

Result<array> expand_provenance(const value& slot, const value& source_id) {
  const auto* tuples = slot.if_array();
  if (tuples == nullptr || tuples->size() > 3) return checkpoint_invalid();
  array entries;
  for (const auto& element : *tuples) {
    auto tuple = packed_tuple(element, 5);
    if (!tuple) return std::unexpected(tuple.error());
    const array& t = **tuple;
    auto field = packed_index(t[0], 3);
    auto text = packed_text(t[1], 32, false);
    auto kind = packed_index(t[3], 4);
    auto scope = packed_index(t[4], 4);
    auto provider = optional_text(t[2], 16384);
    if (!field || !text || !kind || !scope || !provider) return checkpoint_invalid();
    object entry{{"field", kFieldNames[*field]},
                 {"value", *text},
                 {"sourceId", source_id},
                 {"kind", kKindNames[*kind]},
                 {"scope", kScopeNames[*scope]}};
    if (*provider != nullptr) entry["providerId"] = **provider;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// What a tuple is checked against: the review's sources (whether each one's sourceId passes as a
// channel's) and the number of categories.
struct TupleScope {
  const array* sources = nullptr;
  std::vector<bool> source_id_valid;
  std::size_t category_count = 0;
};

Result<TupleScope> tuple_scope(const value& document) {
  auto sources = checkpoint_array_field(member_or_null(document, "review"), "sources", 100);
  if (!sources) return std::unexpected(sources.error());
  auto table = checkpoint_array_field(document, "categoryTable", kPackedListLimit);
  if (!table) return std::unexpected(table.error());
  TupleScope scope{*sources, {}, (*table)->size()};
  for (const auto& source : **sources) {
    scope.source_id_valid.push_back(packed_text(member_or_null(source, "sourceId"), 256, false).has_value());
  }
  return scope;
}

bool all_bytes_in(std::string_view text, bool (*allowed)(char)) { return std::ranges::all_of(text, allowed); }
bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool upper_or_digit(char c) { return upper_letter(c) || (c >= '0' && c <= '9'); }
bool region_byte(char c) { return upper_or_digit(c) || c == '_' || c == '-'; }

using GeographyParts = std::array<std::optional<std::string_view>, 3>;

// The geography slot read as its expansion would be, then held to the candidate record's rules:
// a two-letter country, a region of upper letters, digits, '_' and '-', and a state of at most
// 11 bytes that begins with the country and '-'.
bool geography_valid(const value& slot, GeographyParts& parts) {
  auto tuple = packed_tuple(slot, 3);
  if (!tuple) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = optional_text((**tuple)[i], 32);
    if (!part) return false;
    if (*part != nullptr) parts[i] = std::string_view((*part)->get_string());
  }
  const auto& [country, region, state] = parts;
  if (country && (country->size() != 2 || !all_bytes_in(*country, upper_letter))) return false;
  if (region && !all_bytes_in(*region, region_byte)) return false;
  if (state && (state->size() > 11 || state->size() < 4 || !country || !state->starts_with(*country) ||
                (*state)[2] != '-' || !all_bytes_in(state->substr(3), upper_or_digit))) {
    return false;
  }
  return true;
}

// Each provenance entry names a distinct field whose value is the geography's own.
bool provenance_valid(const value& slot, const GeographyParts& parts) {
  const auto* tuples = slot.if_array();
  if (tuples == nullptr || tuples->size() > 3) return false;
  std::array<bool, 3> seen{};
  for (const auto& element : *tuples) {
    auto tuple = packed_tuple(element, 5);
    if (!tuple) return false;
    const array& t = **tuple;
    auto field = packed_index(t[0], 3);
    auto text = packed_text(t[1], 32, false);
    if (!field || !text || !packed_index(t[3], 4) || !packed_index(t[4], 4) || !optional_text(t[2], 16384)) {
      return false;
    }
    if (seen[*field] || parts[*field] != *text) return false;
    seen[*field] = true;
  }
  return true;
}

// The tuple is one that expands into a valid candidate record, checked on the tuple itself so
// that no record is built. Accepts exactly the tuples whose expansion check_candidate_record
// accepts; the category table is checked apart, before. The slots of a 9-element tuple whose
// key (slot 0) has already passed.
bool candidate_slots_valid(const array& t, const TupleScope& scope) {
  auto source = packed_index(t[1], scope.sources->size());
  if (!source || !scope.source_id_valid[*source] || !packed_index(t[4], scope.category_count)) return false;
  if (!packed_text(t[3], 16384, false) || !optional_text(t[2], 16384)) return false;
  GeographyParts parts;
  auto geography = packed_optional(t[5]);
  if (!geography || (*geography != nullptr && !geography_valid(**geography, parts))) return false;
  auto provenance = packed_optional(t[6]);
  if (!provenance || (*provenance != nullptr && !provenance_valid(**provenance, parts))) return false;
  if (!is_packed_digest(t[7])) return false;
  const auto* hashes = t[8].if_array();
  if (hashes == nullptr || hashes->empty() || hashes->size() > 16) return false;
  for (std::size_t i = 0; i < hashes->size(); ++i) {
    if (!is_packed_digest((*hashes)[i])) return false;
    // One text per digest: equal texts are equal digests.
    for (std::size_t j = 0; j < i; ++j) {
      if ((*hashes)[j].get_string() == (*hashes)[i].get_string()) return false;
    }
  }
  return true;
}

bool candidate_tuple_valid(const value& tuple, const TupleScope& scope) {
  auto slots = packed_tuple(tuple, 9);
  return slots && packed_text((**slots)[0], 256, false) && candidate_slots_valid(**slots, scope);
}

// The candidate keys in list order, searched for repeats once the list has been read. Probing a
// table of 100,000 keys at random misses the cache on nearly every key while the tuples stream
// past; here the keys are grouped by the top bits of their hash in two passes that read and
// write memory in order, and only keys of one group are compared, so the search costs time in
// proportion to the number of keys.
class KeyRepeats {
 public:
  explicit KeyRepeats(std::size_t capacity) { entries_.reserve(capacity); }

  // The key of the next tuple: its position is the number of keys added before it.
  void add(std::string_view key) { entries_.push_back({boost::hash<std::string_view>()(key), key}); }

  // The position of the first key that equals an earlier one.
  std::optional<std::size_t> first_repeat() const {
    const std::size_t n = entries_.size();
    if (n < 2) return std::nullopt;
    // About one key a group: at most 65,536 groups.
    const int bits = std::clamp(static_cast<int>(std::bit_width(n)), 1, 16);
    const auto group = [&](std::size_t i) { return static_cast<std::size_t>(entries_[i].hash >> (64 - bits)); };
    std::vector<std::uint32_t> starts((std::size_t{1} << bits) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++starts[group(i) + 1];
    for (std::size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
    // Positions by group, in list order within each group.
    std::vector<std::uint32_t> order(n);
    std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < n; ++i) order[fill[group(i)]++] = static_cast<std::uint32_t>(i);
    std::optional<std::size_t> first;
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
      const Entry& x = entries_[a];
      const Entry& y = entries_[b];
      if (x.hash != y.hash) return x.hash < y.hash;
      if (x.text != y.text) return x.text < y.text;
      return a < b;
    };
    for (std::size_t g = 0; g + 1 < starts.size(); ++g) {
      const auto begin = order.begin() + starts[g];
      const auto end = order.begin() + starts[g + 1];
      if (end - begin < 2) continue;
      // Equal keys end up side by side, the earliest first: each one after it is a repeat.
      std::sort(begin, end, before);
      for (auto it = begin + 1; it != end; ++it) {
        const Entry& x = entries_[*(it - 1)];
        const Entry& y = entries_[*it];
        if (x.hash == y.hash && x.text == y.text && (!first || *it < *first)) first = *it;
      }
    }
    return first;
  }

 private:
  struct Entry {
    std::uint64_t hash;
    std::string_view text;
  };
  std::vector<Entry> entries_;
};

// The candidate list's rules, applied one tuple at a time in list order: each tuple valid, its
// key unique, the categories taken in the table's order of first use. Keeps the position of the
// first tuple that fails; the tuples after it are not checked. Repeated keys are found once all
// tuples are seen: the first failure is then the earlier of the first tuple that broke another
// rule and the first key that repeats one before it (every tuple before either passed).
class CandidateChecks {
 public:
  CandidateChecks(TupleScope scope, std::size_t candidate_count)
      : scope_(std::move(scope)), keys_(candidate_count), category_used_(scope_.category_count, false) {}

  // Checks the next tuple of the list.
  void next(const value& tuple) {
    if (!first_failure_ && !passes(tuple)) first_failure_ = visited_;
    ++visited_;
  }
  std::size_t visited() const { return visited_; }
  // Call once every tuple has been seen.
  std::optional<std::size_t> first_failure() {
    if (!repeats_searched_) {
      repeats_searched_ = true;
      if (const auto repeat = keys_.first_repeat(); repeat && (!first_failure_ || *repeat < *first_failure_)) {
        first_failure_ = repeat;
      }
    }
    return first_failure_;
  }
  bool every_category_used() const { return categories_in_use_ == scope_.category_count; }

 private:
  bool passes(const value& tuple) {
    auto slots = packed_tuple(tuple, 9);
    if (!slots) return false;
    const array& t = **slots;
    auto category = packed_index(t[4], scope_.category_count);
    if (!category) return false;
    if (!category_used_[*category]) {
      // First use must take the next table entry: the table is in order of first use.
      if (*category != categories_in_use_) return false;
      category_used_[*category] = true;
      ++categories_in_use_;
    }
    auto key = packed_text(t[0], 256, false);
    if (!key) return false;
    keys_.add(*key);
    return candidate_slots_valid(t, scope_);
  }

  TupleScope scope_;
  KeyRepeats keys_;
  std::vector<bool> category_used_;
  std::uint64_t categories_in_use_ = 0;
  std::size_t visited_ = 0;
  std::optional<std::size_t> first_failure_;
  bool repeats_searched_ = false;
};

// The checks of the document's candidate list, or nothing when the document fails before its
// candidates are checked (sources, category table or candidates not lists within their limits).
std::optional<CandidateChecks> candidate_checks(const value& document) {
  auto scope = tuple_scope(document);
  if (!scope) return std::nullopt;
  auto candidates = checkpoint_array_field(member_or_null(document, "review"), "candidates", kPackedListLimit);
  if (!candidates) return std::nullopt;
  return std::optional<CandidateChecks>(std::in_place, std::move(*scope), (*candidates)->size());
}

// `checks`, when given, has already seen every candidate (the digest pass checks each one while it
// is at hand); the polls and the refusal come at the same positions as checking here would.
Result<void> check_candidates(const value& document, const array& candidates, const CancelCheck& cancel,
                              CandidateChecks* checks) {
  std::optional<CandidateChecks> own;
  if (checks == nullptr) {
    own = candidate_checks(document);
    if (!own) return checkpoint_invalid();
    for (const value& tuple : candidates) own->next(tuple);
    checks = &*own;
  }
  const std::optional<std::size_t> failure = checks->first_failure();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return polled;
    if (failure == i) return checkpoint_invalid();
  }
  if (!checks->every_category_used()) return checkpoint_invalid();
  return {};
}

// Writes the review digest input piece by piece. Every element is the member's value copied, or
// null when absent.
Result<void> write_review_digest_input(CheckpointDigestWriter& writer, const value& document,
                                       CandidateChecks* checks) {
  const value& review = member_or_null(document, "review");
  const auto piece = [&](std::string_view text) { return writer.write(text); };
  const auto element = [&](const value& v) -> Result<void> {
    if (auto comma = piece(","); !comma) return comma;
    return write_checkpoint_json(writer, v);
  };
  if (auto open = piece("[\""); !open) return open;
  if (auto tag = piece(kReviewDigestTag); !tag) return tag;
  if (auto close = piece("\""); !close) return close;
  for (const value* v : {&member_or_null(document, "categoryTable"),
                         &member_or_null(review, "sessionRevision"),
                         &member_or_null(review, "query"), &member_or_null(review, "status")}) {
    if (auto written = element(*v); !written) return written;
  }
  if (auto open = piece(",["); !open) return open;
  if (const auto* sources = member_or_null(review, "sources").if_array()) {
    for (std::size_t i = 0; i < sources->size(); ++i) {
      const value& source = (*sources)[i];
      array fields;
      for (std::string_view name :
           {"sourceId", "fingerprint", "status", "inspected", "matched", "warnings"}) {
        fields.push_back(member_or_null(source, name));
      }
      if (i > 0) {
        if (auto comma = piece(","); !comma) return comma;
      }
      if (auto written = write_checkpoint_json(writer, fields); !written) return written;
    }
  }
  if (auto close = piece("]"); !close) return close;
  const value& counts = member_or_null(review, "counts");
  array count_fields;
  for (std::string_view name : {"inspected", "matched", "failedSources", "canceledSources"}) {
    count_fields.push_back(member_or_null(counts, name));
  }
  if (auto written = element(count_fields); !written) return written;
  const value& candidates = member_or_null(review, "candidates");
  if (checks == nullptr || !candidates.is_array()) {
    if (auto written = element(candidates); !written) return written;
    return piece("]");
  }
  // The same text as the list written whole; each tuple is checked while it is in the cache.
  if (auto open = piece(",["); !open) return open;
  bool first = true;
  for (const value& tuple : candidates.get_array()) {
    if (!first) {
      if (auto comma = piece(","); !comma) return comma;
    }
    first = false;
    if (auto written = write_checkpoint_json(writer, tuple); !written) return written;
    checks->next(tuple);
  }
  return piece("]]");
}

Result<std::string> review_digest(const value& document, const CancelCheck& cancel, CandidateChecks* checks) {
  CheckpointDigestWriter writer(cancel);
  if (!write_review_digest_input(writer, document, checks)) {
    if (writer.reason()) return std::unexpected(*writer.reason());
    return fail(std::string(kCheckpointTooLarge));
  }
  return lower_hex(writer.finish());
}

Result<void> check_category_table(const array& table, const CancelCheck& cancel) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return polled;
    auto text = packed_text(table[i], 16384, true);
    if (!text || !seen.insert(*text).second) return checkpoint_invalid();
  }
  return {};
}

// One slot per candidate: the observation tuple that names it, or nullptr.
Result<std::vector<const array*>> index_observations(const value& document,
                                                     std::size_t candidate_count,
                                                     const CheckpointHeader& header,
                                                     std::uint64_t now_ms,
                                                     const CancelCheck& cancel) {
  auto observations = checkpoint_array_field(document, "observations", kPackedListLimit);
  if (!observations) return std::unexpected(observations.error());
  std::vector<const array*> slots(candidate_count, nullptr);
  for (std::size_t i = 0; i < (*observations)->size(); ++i) {
    if (auto polled = poll_every_128(cancel, i); !polled) return std::unexpected(polled.error());
    auto tuple = packed_tuple((**observations)[i], 4);
    if (!tuple) return std::unexpected(tuple.error());
    auto candidate = packed_index((**tuple)[0], candidate_count);
    if (!candidate || slots[*candidate] != nullptr) return checkpoint_invalid();
    slots[*candidate] = *tuple;
    const array& t = **tuple;
    if (auto checked = check_observation(t[1], t[2], t[3], header.created_at_ms, now_ms); !checked) {
      return std::unexpected(checked.error());
    }
  }
  return slots;
}

bool is_publishable_verdict(const value& verdict) {
  const auto* text = verdict.if_string();
  return text != nullptr && (*text == "Reachable" || *text == "PlayedHere");
}

Result<void> check_published(const value& document, const array& candidates,
                             const std::vector<const array*>& observations,
                             const CheckpointHeader& header, const CheckpointContext& context,
                             const CancelCheck& cancel) {
  std::optional<PublishedConfirmation> confirmation;
  if (context.with_context()) {
    auto built = PublishedConfirmation::build(context.catalog_record(), cancel);
    if (!built) return std::unexpected(built.error());
    confirmation = std::move(*built);
  }
  auto published = checkpoint_array_field(document, "publishedIndices", kPackedListLimit);
  if (!published) return std::unexpected(published.error());
  std::vector<bool> seen(candidates.size(), false);
  for (std::size_t p = 0; p < (*published)->size(); ++p) {
    if (auto polled = poll_every_128(cancel, p); !polled) return polled;
    auto index = packed_index((**published)[p], candidates.size());
    if (!index || observations[*index] == nullptr || seen[*index]) return checkpoint_invalid();
    seen[*index] = true;
    if (!is_publishable_verdict((*observations[*index])[2])) return checkpoint_invalid();
    auto expanded = decode_packed_candidate(document, candidates[*index]);
    if (!expanded) return std::unexpected(expanded.error());
    if (!confirmation) continue;
    const value& candidate = *expanded;
    auto confirmed = confirmation->confirm(
        member_or_null(candidate, "channel"),
        [&](const value& channel) { return candidate_reference_matches(candidate, channel); },
        cancel);
    if (!confirmed) return confirmed;
    if (auto source = confirmation->check_source(member_or_null(candidate, "sourceId"), header);
        !source) {
      return source;
    }
  }
  return {};
}

}  // namespace

Result<value> expand_candidate_tuple(const value& tuple, const value& category,
                                     const value& source_entry, const value& session_revision) {
  auto slots = packed_tuple(tuple, 9);
  if (!slots) return std::unexpected(slots.error());
  const array& t = **slots;
  const value& source_id = member_or_null(source_entry, "sourceId");
  object channel;
  channel["sourceId"] = source_id;
  auto name = packed_text(t[3], 16384, false);
  if (!name) return std::unexpected(name.error());
  channel["name"] = *name;
  channel["category"] = category;
  auto provider = optional_text(t[2], 16384);
  if (!provider) return std::unexpected(provider.error());
  if (*provider != nullptr) channel["providerId"] = **provider;
  auto geography_slot = packed_optional(t[5]);
  if (!geography_slot) return std::unexpected(geography_slot.error());
  if (*geography_slot != nullptr) {
    auto geography = expand_geography(**geography_slot);
    if (!geography) return std::unexpected(geography.error());
    channel["geography"] = std::move(*geography);
  }
  auto provenance_slot = packed_optional(t[6]);
  if (!provenance_slot) return std::unexpected(provenance_slot.error());
  if (*provenance_slot != nullptr) {
    auto provenance = expand_provenance(**provenance_slot, source_id);
    if (!provenance) return std::unexpected(provenance.error());
    channel["geographyProvenance"] = std::move(*provenance);
  }
  const auto* url_slots = t[8].if_array();
  if (url_slots == nullptr || url_slots->empty() || url_slots->size() > 16) {
    return checkpoint_invalid();
  }
  auto key = packed_text(t[0], 256, false);
  if (!key) return std::unexpected(key.error());
  auto digest = decode_packed_digest(t[7]);
  if (!digest) return std::unexpected(digest.error());
  array url_hashes;
  url_hashes.reserve(url_slots->size());
  for (const auto& slot : *url_slots) {
    auto hash = decode_packed_digest(slot);
    if (!hash) return std::unexpected(hash.error());
    url_hashes.emplace_back(*hash);
  }
  return object{{"key", *key},
                {"sourceId", source_id},
                {"sourceFingerprint", member_or_null(source_entry, "fingerprint")},
                {"sessionRevision", session_revision},
                {"channel", std::move(channel)},
                {"reference", object{{"candidateDigest", *digest}, {"urlHashes", std::move(url_hashes)}}}};
}

Result<value> decode_packed_candidate(const value& document, const value& tuple) {
  auto slots = packed_tuple(tuple, 9);
  if (!slots) return std::unexpected(slots.error());
  const value& review = member_or_null(document, "review");
  auto sources = checkpoint_array_field(review, "sources", 100);
  if (!sources) return std::unexpected(sources.error());
  auto source = packed_index((**slots)[1], (*sources)->size());
  if (!source) return std::unexpected(source.error());
  auto table = checkpoint_array_field(document, "categoryTable", kPackedListLimit);
  if (!table) return std::unexpected(table.error());
  auto category = packed_index((**slots)[4], (*table)->size());
  if (!category) return std::unexpected(category.error());
  return expand_candidate_tuple(tuple, (**table)[*category], (**sources)[*source],
                                member_or_null(review, "sessionRevision"));
}

Result<void> check_packed_candidate(const value& document, const value& tuple) {
  auto scope = tuple_scope(document);
  if (!scope) return std::unexpected(scope.error());
  if (!candidate_tuple_valid(tuple, *scope)) return checkpoint_invalid();
  // The whole-document check reads the category table first; alone, the named entry is read here.
  const auto& table = member_or_null(document, "categoryTable").get_array();
  const auto category = packed_index(tuple.get_array()[4], table.size());
  if (!category || !packed_text(table[*category], 16384, true)) return checkpoint_invalid();
  return {};
}

Result<std::string> packed_review_digest(const value& document, const CancelCheck& cancel) {
  return review_digest(document, cancel, nullptr);
}

Result<value> validate_packed_checkpoint(value document, const CheckpointContext& context,
                                         std::uint64_t now_ms, const CancelCheck& cancel) {
  if (auto polled = poll(cancel); !polled) return std::unexpected(polled.error());
  if (!check_allowed_keys(document,
                          {"schemaVersion", "jobId", "createdAtMs", "catalogRevision",
                           "policyFingerprint", "sourceDefinitions", "budgetMs", "platform",
                           "observerProfile", "preferredRegion", "review", "categoryTable",
                           "observations", "publishedIndices", "reviewDigest"})) {
    return checkpoint_invalid();
  }
  auto stated_digest = checkpoint_digest_field(document, "reviewDigest");
  if (!stated_digest) return std::unexpected(stated_digest.error());
  auto header = validate_checkpoint_header(document, context, now_ms, true);
  if (!header) return std::unexpected(header.error());
  const value& review = member_or_null(document, "review");
  if (!checkpoint_array_field(review, "sources", 100)) return checkpoint_invalid();
  auto checks = candidate_checks(document);
  auto digest = review_digest(document, cancel, checks ? &*checks : nullptr);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != *stated_digest) return checkpoint_invalid();
  auto table = checkpoint_array_field(document, "categoryTable", kPackedListLimit);
  if (!table) return std::unexpected(table.error());
  if (auto categories = check_category_table(**table, cancel); !categories) {
    return std::unexpected(categories.error());
  }
  auto candidates = checkpoint_array_field(review, "candidates", kPackedListLimit);
  if (!candidates) return std::unexpected(candidates.error());
  CandidateChecks* seen = checks && checks->visited() == (*candidates)->size() ? &*checks : nullptr;
  if (auto checked = check_candidates(document, **candidates, cancel, seen); !checked) {
    return std::unexpected(checked.error());
  }
  auto observations = index_observations(document, (*candidates)->size(), *header, now_ms, cancel);
  if (!observations) return std::unexpected(observations.error());
  if (auto published =
          check_published(document, **candidates, *observations, *header, context, cancel);
      !published) {
    return std::unexpected(published.error());
  }
  return document;
}

}  // namespace zorvex::scan
