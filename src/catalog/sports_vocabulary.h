// The sports vocabulary: five sports, their leagues and teams with the alias phrases by which
// channel names, guide programmes and search queries name them, read from the document compiled
// into the program (embedded_documents.h), plus the fixed pay-per-view word test.
//
// Everything here is built once per process by whichever thread asks first and is read without
// locking afterwards. The document is part of the build: a document that breaks the rules below
// stops the program at first use (embedded_data_defect); read_sports_vocabulary and
// build_alias_table give the same checks as values, for tests and build checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sports_scope.h"
#include "common/error.h"

namespace zorvex::catalog {

inline constexpr std::size_t kMaxSports = 32;
inline constexpr std::size_t kMaxLeagues = 128;
inline constexpr std::size_t kMaxTeams = 2048;
// An indexed alias gives 1 to 16 tokens and is at most 256 bytes before normalisation.
inline constexpr std::size_t kMaxAliasTokens = 16;
inline constexpr std::size_t kMaxAliasBytes = 256;
// The furthest end of a sports window (14 hours into the year 10000 UTC) and its longest span.
inline constexpr std::int64_t kMaxSportsWindowEndMs = 253402351200000;
inline constexpr std::int64_t kMaxSportsWindowMs = 604800000;

enum class AliasKind { Sport, League, Team };

struct AliasEntry {
  std::vector<std::string> words;  // the alias's tokens
  AliasKind kind;
  std::string id;  // the owning sport, league or team
  friend bool operator==(const AliasEntry&, const AliasEntry&) = default;
};

struct QueryAliasEntry {
  AliasKind kind;
  std::string id;
  std::vector<std::string> words;
  bool is_query_alias;  // false for a sport's literal expansion alias
  friend bool operator==(const QueryAliasEntry&, const QueryAliasEntry&) = default;
};

// First token → the entries whose words begin with it, in insertion order.
using AliasIndex = std::map<std::string, std::vector<AliasEntry>, std::less<>>;

struct RegisteredAliasTable {
  AliasIndex evidence;            // evidence aliases of sports, then leagues, then teams
  AliasIndex contextual;          // the teams' short names, apart from their evidence aliases
  std::vector<QueryAliasEntry> query_aliases;  // most words first, construction order kept
  AliasIndex programme_context;   // leagues' programme context aliases
  AliasIndex programme_required;  // leagues' programme required aliases
};

// The pre-test of the sports matcher: whether a normalised text holds one of the indexes' first
// tokens as a whole run of letters and numbers. It answers what the regular expression of
// text() answers, by looking each run up instead of running an engine over the alternatives.
class FirstTokenPattern {
 public:
  explicit FirstTokenPattern(const RegisteredAliasTable& table);
  // "(?:^|[^\p{L}\p{N}])(?:a|b|...)(?:$|[^\p{L}\p{N}])", the keys in byte order.
  const std::string& text() const { return text_; }
  std::size_t alternatives() const { return keys_.size(); }
  // Case-sensitive: apply to text that went through nfkc_normalize.
  bool matches(std::string_view normalized) const;

 private:
  std::set<std::string, std::less<>> keys_;
  std::string text_;
};

// Reads a vocabulary document and checks its version members and list sizes.
// Errors: "sports-vocabulary-invalid" (the context says which rule failed; "checked sports
// vocabulary" and the reader's message when the text does not read as a Registry).
Result<Registry> read_sports_vocabulary(std::string_view text);

// Tokenizes and indexes a checked document. Errors: "sports-vocabulary-invalid" for an indexed
// alias outside 1..16 tokens or over 256 bytes.
Result<RegisteredAliasTable> build_alias_table(const Registry& registry);

// The embedded document, its alias table and first-token pattern, built on first use.
const Registry& sports_vocabulary();
const RegisteredAliasTable& registered_alias_table();
const FirstTokenPattern& registered_first_token_pattern();

// The "nfkc-lowercase-ln-tokens" tokens of a text (nfkc, full lower case, runs of letters and
// numbers). "NFL RedZone" gives nfl, redzone.
std::vector<std::string> sports_tokens(std::string_view text);

// Whether a text names a pay-per-view event: after nfkc and lower case, split at runs of
// non-letters-and-numbers, a piece "payperview", "ppv" followed only by ASCII digits, or three
// pieces in a row "pay" "per" "view" or "p" "p" "v".
bool is_pay_per_view_text(std::string_view text);

// The checks every sports query makes of its scope against a vocabulary, in this order: the
// same vocabularyVersion; a window inside [0, kMaxSportsWindowEndMs], not empty and at most
// seven days; a known sport; a known league of that sport. Errors: "sports-query-invalid".
Result<void> check_sports_scope(const Scope& scope, const Registry& registry);

}  // namespace zorvex::catalog
