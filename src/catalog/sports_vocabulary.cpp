/*
 * Turns the embedded vocabulary text into a checked Registry, the Registry into alias indexes
 * keyed by first token, and the keys of those indexes into a quick pre-test. The three accessors
 * chain: the pattern asks for the table, the table for the registry and the registry for the text,
 * so asking for the last builds the others first. Failures travel as Result values until
 * built_or_defect turns them into a program stop. The scope check and the pay-per-view test use
 * none of this shared state: one is handed its registry, the other needs only the text.
 */
#include "catalog/sports_vocabulary.h"

#include <algorithm>
#include <array>

#include "catalog/embedded_documents.h"
#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

// One code serves every vocabulary refusal here, so the context string is what tells them apart.
constexpr std::string_view kInvalid = "sports-vocabulary-invalid";

// Indexes one alias under its first token after checking the indexed-alias limits.
Result<void> index_alias(AliasIndex& index, std::string_view alias, AliasKind kind, const std::string& id) {
  // The token limits count the folded words, the byte limit the alias as written. Refusing an
  // alias without tokens, such as "-- !", is also what makes front() below valid.
  auto words = sports_tokens(alias);
  if (words.empty() || words.size() > kMaxAliasTokens || alias.size() > kMaxAliasBytes) {
    return fail(std::string(kInvalid), "alias out of bounds: " + std::string(alias));
  }
  // The key is copied out before the words are moved into the entry. "NFL RedZone" is filed under
  // "nfl" with the words nfl, redzone.
  auto key = words.front();
  index[key].push_back(AliasEntry{std::move(words), kind, id});
  return {};
}

// Stops at the first refused alias. Entries already added stay in the index, so a caller must drop
// the whole table on failure, as build_alias_table does.
Result<void> index_all(AliasIndex& index, const std::vector<std::string>& aliases, AliasKind kind,
                       const std::string& id) {
  for (const auto& alias : aliases) {
    if (auto indexed = index_alias(index, alias, kind, id); !indexed) return indexed;
  }
  return {};
}

// No limits apply here: an alias without tokens becomes an entry with no words, which the later
// sort puts at the end.
void add_query_aliases(std::vector<QueryAliasEntry>& list, const std::vector<std::string>& aliases, AliasKind kind,
                       const std::string& id, bool is_query_alias) {
  for (const auto& alias : aliases) list.push_back(QueryAliasEntry{kind, id, sports_tokens(alias), is_query_alias});
}

// Returns a reference into the given result, so that result must outlive the use; the accessors
// pass function-local statics. The dereference relies on embedded_data_defect not returning.
template <class T>
const T& built_or_defect(const Result<T>& built, std::string_view what) {
  if (!built) embedded_data_defect(std::string(what) + ": " + built.error().context);
  return *built;
}

}  // namespace

// Gathers the first tokens of all four indexes; the set keeps a token shared by several of them
// once. The query aliases take no part.
FirstTokenPattern::FirstTokenPattern(const RegisteredAliasTable& table) {
  for (const auto* index :
       {&table.evidence, &table.contextual, &table.programme_context, &table.programme_required}) {
    for (const auto& [key, entries] : *index) keys_.insert(key);
  }
  // Tokens are letters and numbers only, so no key needs escaping for a regular expression.
  text_ = "(?:^|[^\\p{L}\\p{N}])(?:";
  bool first = true;
  for (const auto& key : keys_) {
    if (!first) text_ += '|';
    first = false;
    text_ += key;
  }
  text_ += ")(?:$|[^\\p{L}\\p{N}])";
}

bool FirstTokenPattern::matches(std::string_view normalized) const {
  // Whole runs are looked up, so "nflx" does not match the key "nfl". The set's transparent
  // comparison takes the string_view without building a string.
  const auto runs = letter_number_runs(normalized);
  return std::any_of(runs.begin(), runs.end(), [&](std::string_view run) { return keys_.contains(run); });
}

Result<Registry> read_sports_vocabulary(std::string_view text) {
  auto registry = record::read_text<Registry>(text);
  if (!registry) return fail(std::string(kInvalid), "checked sports vocabulary: " + registry.error().message);
  if (registry->schema_version != 1) return fail(std::string(kInvalid), "schemaVersion");
  if (registry->policy_version != "explicit-sports-v1") return fail(std::string(kInvalid), "policyVersion");
  if (registry->normalization != "nfkc-lowercase-ln-tokens") return fail(std::string(kInvalid), "normalization");
  // The limits are inclusive: 32 sports pass, 33 are refused.
  if (registry->sports.size() > kMaxSports) return fail(std::string(kInvalid), "too many sports");
  if (registry->leagues.size() > kMaxLeagues) return fail(std::string(kInvalid), "too many leagues");
  if (registry->teams.size() > kMaxTeams) return fail(std::string(kInvalid), "too many teams");
  return std::move(*registry);
}

// The order of these loops is the order of entries under a shared key: sports, then leagues, then
// teams, each in document order. The table holds its own copies of ids and words, so it does not
// depend on the registry staying alive.
Result<RegisteredAliasTable> build_alias_table(const Registry& registry) {
  RegisteredAliasTable table;
  for (const auto& sport : registry.sports) {
    if (auto indexed = index_all(table.evidence, sport.evidence_aliases, AliasKind::Sport, sport.id); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  for (const auto& league : registry.leagues) {
    if (auto indexed = index_all(table.evidence, league.evidence_aliases, AliasKind::League, league.id); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  for (const auto& team : registry.teams) {
    if (auto indexed = index_all(table.evidence, team.evidence_aliases, AliasKind::Team, team.id); !indexed) {
      return std::unexpected(indexed.error());
    }
    if (auto indexed = index_all(table.contextual, team.contextual_aliases, AliasKind::Team, team.id); !indexed) {
      return std::unexpected(indexed.error());
    }
  }
  for (const auto& sport : registry.sports) {
    add_query_aliases(table.query_aliases, sport.query_aliases, AliasKind::Sport, sport.id, true);
    add_query_aliases(table.query_aliases, sport.literal_expansion_aliases, AliasKind::Sport, sport.id, false);
  }
  for (const auto& league : registry.leagues) {
    add_query_aliases(table.query_aliases, league.query_aliases, AliasKind::League, league.id, true);
  }
  for (const auto& team : registry.teams) {
    add_query_aliases(table.query_aliases, team.query_aliases, AliasKind::Team, team.id, true);
  }
  // The sort must be stable: aliases of equal length keep the order sports, leagues, teams. A scan
  // from the front meets a five-word alias before a one-word one.
  std::stable_sort(table.query_aliases.begin(), table.query_aliases.end(),
                   [](const auto& a, const auto& b) { return a.words.size() > b.words.size(); });
  for (const auto& league : registry.leagues) {
    // The pairs hold pointers, so the entries go into the table itself and the league's lists are
    // not copied.
    for (auto [index, aliases] : {std::pair{&table.programme_context, &league.programme_context_aliases},
                                  std::pair{&table.programme_required, &league.programme_required_aliases}}) {
      if (auto indexed = index_all(*index, *aliases, AliasKind::League, league.id); !indexed) {
        return std::unexpected(indexed.error());
      }
    }
  }
  return table;
}

const Registry& sports_vocabulary() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for it.
  static const Result<Registry> registry = read_sports_vocabulary(sports_vocabulary_text());
  return built_or_defect(registry, "checked sports vocabulary");
}

const RegisteredAliasTable& registered_alias_table() {
  static const Result<RegisteredAliasTable> table = build_alias_table(sports_vocabulary());
  return built_or_defect(table, "registered sports aliases");
}

const FirstTokenPattern& registered_first_token_pattern() {
  static const FirstTokenPattern pattern(registered_alias_table());
  return pattern;
}

std::vector<std::string> sports_tokens(std::string_view text) { return letter_number_tokens(text); }

bool is_pay_per_view_text(std::string_view text) {
  // Every marker holds a "p": an ASCII text without one (its folding stays ASCII) is none, and
  // most channel texts are answered without the folding and the split.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 'p' && c != 'P'; })) {
    return false;
  }
  // The pieces between runs of non-letters-and-numbers; the empty pieces a split would leave at
  // the ends can never match, so the tokens serve.
  const auto pieces = letter_number_tokens(text);
  const auto is_ppv_number = [](std::string_view piece) {
    // The prefix test comes first so that begin() + 3 is within the piece. For a bare "ppv" the
    // rest is empty and all_of is true; "ppv24" passes, "ppv1a" does not.
    return piece.starts_with("ppv") &&
           std::all_of(piece.begin() + 3, piece.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] == "payperview" || is_ppv_number(pieces[i])) return true;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two pieces.
    if (i + 2 < pieces.size()) {
      const std::array<std::string_view, 3> three{pieces[i], pieces[i + 1], pieces[i + 2]};
      if (three == std::array<std::string_view, 3>{"pay", "per", "view"} ||
          three == std::array<std::string_view, 3>{"p", "p", "v"}) {
        return true;
      }
    }
  }
  return false;
}

Result<void> check_sports_scope(const Scope& scope, const Registry& registry) {
  const auto invalid = [] { return fail("sports-query-invalid"); };
  if (scope.vocabulary_version != registry.vocabulary_version) return invalid();
  // These bounds and the order test after them keep the subtraction below from overflowing: once
  // both have passed, 0 <= start < end <= the limit.
  if (scope.window_start_ms < 0 || scope.window_end_ms > kMaxSportsWindowEndMs) return invalid();
  if (scope.window_end_ms <= scope.window_start_ms) return invalid();
  if (scope.window_end_ms - scope.window_start_ms > kMaxSportsWindowMs) return invalid();
  if (scope.sport && std::none_of(registry.sports.begin(), registry.sports.end(),
                                  [&](const Sport& sport) { return sport.id == *scope.sport; })) {
    return invalid();
  }
  // A league may come without a sport and is then only looked up; with both given, the league must
  // belong to that sport.
  if (scope.league) {
    const auto league = std::find_if(registry.leagues.begin(), registry.leagues.end(),
                                     [&](const League& entry) { return entry.id == *scope.league; });
    if (league == registry.leagues.end()) return invalid();
    if (scope.sport && league->sport_id != *scope.sport) return invalid();
  }
  return {};
}

}  // namespace zorvex::catalog
