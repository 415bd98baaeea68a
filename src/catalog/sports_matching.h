// Sports matching: which registered sports, leagues and teams a list of texts speaks of (its
// evidence), how a search query is read against the query aliases, and whether a channel, a listed
// channel or a programme satisfies a sports filter. Aliases compare as whole token sequences after
// the vocabulary's one normalisation (sports_tokens); apart from the prefix rule for leftover query
// words nothing is fuzzy. Everything here is a pure function of its inputs, the embedded vocabulary
// (sports_vocabulary.h) and the filter's evidence cache.
//
// Read first: SportsFilter and validate_sports_filter, then sports_filter_matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "catalog/sports_scope.h"
#include "catalog/sports_vocabulary.h"
#include "common/error.h"
#include "common/json/writer.h"

namespace zorvex::catalog {

// Limits of one evidence cache partition, and of a single entry.
inline constexpr std::size_t kEvidenceCacheEntries = 16384;
inline constexpr std::uint64_t kEvidenceCacheBytes = 8388608;
// Limits of a sports query text.
inline constexpr std::size_t kMaxSportsQueryBytes = 16384;
inline constexpr std::size_t kMaxSportsQueryTokens = 128;

using SportsIds = std::set<std::string, std::less<>>;

// What a list of texts speaks of; every set ordered by bytes.
struct SportsEvidence {
  SportsIds sports;
  SportsIds leagues;
  SportsIds teams;
  SportsIds contextual_teams;  // named only by a team's contextual alias
  SportsIds programme_context_leagues;
  SportsIds programme_required_leagues;
  friend bool operator==(const SportsEvidence&, const SportsEvidence&) = default;
};

enum class EvidencePartition : std::uint8_t { Channel, Programme };

// Evidence shared by the SQL functions of one query: per partition a map from a list of texts to
// its evidence, bounded by entries and by an estimated byte cost; when a store would pass a
// bound, the partition is emptied first. One mutex guards both partitions; it is never held while
// evidence is computed.
class EvidenceCache {
 public:
  std::shared_ptr<const SportsEvidence> find(EvidencePartition partition, const std::vector<std::string>& texts) const;
  // Stores nothing when `cost` alone passes the byte bound; a partition at a bound is emptied
  // first, and a key already present keeps its entry.
  void store(EvidencePartition partition, const std::vector<std::string>& texts,
             std::shared_ptr<const SportsEvidence> evidence, std::uint64_t cost);
  std::size_t entries(EvidencePartition partition) const;

 private:
  struct Partition {
    std::map<std::vector<std::string>, std::shared_ptr<const SportsEvidence>> entries;
    std::uint64_t cost = 0;  // saturating
  };
  mutable std::mutex mutex_;
  Partition partitions_[2];  // guarded by mutex_
};

struct MatchedAlias {
  AliasKind kind;
  std::string id;
  friend bool operator==(const MatchedAlias&, const MatchedAlias&) = default;
};

// A query's tokens read against the query aliases, longest aliases first.
struct QueryRecognition {
  std::vector<MatchedAlias> matched;   // one per occurrence, in recognition order
  std::vector<std::string> residual;   // the tokens no alias consumed, in query order
  bool flagged = false;                // a query alias (not a literal expansion) was recognised
};

// A validated sports filter; copies share one evidence cache.
struct SportsFilter {
  Scope scope;
  std::string normalized_query;  // NFKC, lower case, trimmed of white space
  std::vector<std::string> residual_tokens;
  std::vector<MatchedAlias> matched_aliases;
  std::shared_ptr<EvidenceCache> evidence_cache = std::make_shared<EvidenceCache>();
  bool sports_context = false;       // a sport or league in the scope, or a flagged alias recognised
  bool query_alias_matched = false;  // a flagged alias recognised
};

// The evidence of a list of texts; an alias never spans two texts. Never fails.
SportsEvidence sports_evidence(const std::vector<std::string>& texts);

// The cost an evidence entry is charged in its cache partition.
std::uint64_t evidence_cost(const std::vector<std::string>& texts, const SportsEvidence& evidence);

// The evidence of the texts from the filter's cache, computed and stored on a miss.
std::shared_ptr<const SportsEvidence> cached_sports_evidence(const SportsFilter& filter,
                                                             const std::vector<std::string>& texts,
                                                             EvidencePartition partition);

QueryRecognition recognise_sports_query(const std::vector<std::string>& tokens);

// The scope checks (check_sports_scope), then a query of at most 16,384 bytes and 128 tokens, and
// pay-per-view only with sports context. Error: "sports-query-invalid".
Result<SportsFilter> validate_sports_filter(const Scope& scope, std::string_view query_text);

// The scope as the query keys carry it: one compact object, the six keys in record order, an
// absent sport or league as null. Equal scopes give equal bytes.
void serialize_sports_filter(const Scope& scope, json::Writer& writer);
// The same object as a JSON value, its keys in the same order.
boost::json::value sports_filter_value(const Scope& scope);

// Whether the filter selects something: a sport or league, or an alias recognised in the query.
bool has_sports_selection(const SportsFilter& filter);
// The query is exactly "football" and the scope names neither sport nor league.
bool is_football_only_scope(const SportsFilter& filter);

// Whether texts with this evidence satisfy the filter; `ppv` is the calling function's
// pay-per-view flag.
bool sports_filter_matches(const SportsFilter& filter, const std::vector<std::string>& texts,
                           const SportsEvidence& evidence, bool ppv);

// One channel's texts (name, original and effective category).
bool sports_channel_matches(const SportsFilter& filter, const std::vector<std::string>& texts, bool ppv);

// A listed channel: evidence from the first three texts only; `extra` can satisfy the text path
// and the leftover query words but never adds evidence.
bool sports_list_channel_matches(const SportsFilter& filter, std::string_view name, std::string_view original,
                                 std::string_view effective, std::string_view extra, bool ppv);

// One programme of a channel. `channel_texts`: name, original and effective category;
// `programme_texts`: title, description, then each category.
bool sports_programme_matches(const SportsFilter& filter, const std::vector<std::string>& channel_texts,
                              const std::vector<std::string>& programme_texts, std::string_view extra, bool ppv);

// For the query "football" without sport or league: a channel with no sport evidence whose name
// has the word sport or sports covers football.
bool football_coverage_matches(const SportsFilter& filter, const std::vector<std::string>& texts);
// Whether the first category, or failing that the second, names entertainment for children,
// films or series.
bool football_entertainment_matches(std::string_view first, std::string_view second);

}  // namespace zorvex::catalog
