/*
 * Decides whether channels and programmes belong to a sports query. validate_sports_filter turns a
 * scope and a search text into a filter holding the recognised aliases and the words left over.
 * For each candidate, the texts are scanned for aliases, giving a set of sport, league and team
 * ids that is cached by those texts, apart for channels and programmes. The channel and programme
 * tests assemble this evidence and leave the final decision to sports_filter_matches. A filter
 * with neither sports context nor a matched alias bypasses the evidence and becomes a plain
 * substring search.
 */
#include "catalog/sports_matching.h"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <limits>

#include "catalog/text_folding.h"

namespace zorvex::catalog {
namespace {

// Compares a with the room left above b, because a + b itself would wrap round. With a five below
// the maximum and b = 10, the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_ascii(std::string_view text) {
  // The cast is needed where char is signed: bytes from 0x80 up would be negative there and pass
  // the comparison as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The addresses are kept for the rest of the run, so registered_alias_table must return the same
// object on each call. The query aliases are left out because they apply to the search text, not
// to channel or programme texts.
const std::array<const AliasIndex*, 4>& alias_indexes() {
  const auto& table = registered_alias_table();
  static const std::array<const AliasIndex*, 4> indexes = {&table.evidence, &table.contextual,
                                                            &table.programme_context, &table.programme_required};
  return indexes;
}

bool is_first_token(std::string_view token) {
  return std::any_of(alias_indexes().begin(), alias_indexes().end(),
                     [&](const AliasIndex* index) { return index->find(token) != index->end(); });
}

// Whether a text can hold an alias at all: most channel and programme texts name no sport, and
// this answers them without tokenising. An ASCII text is looked up run by run without copying.
bool may_hold_alias(std::string_view text) {
  // Normalising comes first because NFKC can turn other characters, such as full-width letters,
  // into the ASCII letters of an alias.
  if (!is_ascii(text)) return registered_first_token_pattern().matches(nfkc_normalize(text));
  char run[kMaxAliasBytes];
  std::size_t length = 0;
  bool overlong = false;
  // The loop goes one step past the end so that a run reaching the end of the text is looked up
  // too. The text "nba" is tested at position 3.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && is_ascii_alnum(text[at])) {
      if (length == kMaxAliasBytes) {
        // A run that outgrows the buffer is marked and not looked up; otherwise its first bytes
        // could pass for a shorter alias.
        overlong = true;
      } else {
        const char c = text[at];
        run[length++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      continue;
    }
    if (length > 0 && !overlong && is_first_token(std::string_view(run, length))) return true;
    length = 0;
    overlong = false;
  }
  return false;
}

// The vocabulary's teams or leagues by id, built once.
template <class Entry>
const Entry* entry_by_id(const std::vector<Entry>& entries, std::string_view id) {
  // The static belongs to the template instance, so there is one index per entry type, built from
  // the first vector passed in. Later calls must pass the same vector, and its elements must not
  // move, because the index holds their addresses. Of two entries with the same id the first wins.
  static const auto index = [&] {
    std::map<std::string, const Entry*, std::less<>> map;
    for (const auto& entry : entries) map.emplace(entry.id, &entry);
    return map;
  }();
  const auto found = index.find(id);
  return found == index.end() ? nullptr : found->second;
}

const Team* team_of(std::string_view id) { return entry_by_id(sports_vocabulary().teams, id); }
const League* league_of(std::string_view id) { return entry_by_id(sports_vocabulary().leagues, id); }

bool holds_sequence(const std::vector<std::string>& tokens, std::size_t at, const std::vector<std::string>& words) {
  // The length test has to come first, as std::equal would otherwise read past the last token. An
  // empty word list matches at any position.
  return at + words.size() <= tokens.size() &&
         std::equal(words.begin(), words.end(), tokens.begin() + static_cast<std::ptrdiff_t>(at));
}

// Every match of the four tables in one text's tokens.
void scan_tokens(const std::vector<std::string>& tokens, SportsEvidence& evidence) {
  const auto& table = registered_alias_table();
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    // The index is keyed by an alias's first word, so only aliases beginning with the current
    // token are compared in full. Overlapping matches are all kept, unlike in
    // recognise_sports_query, where a token is used once.
    const auto visit = [&](const AliasIndex& index, auto&& add) {
      const auto found = index.find(tokens[at]);
      if (found == index.end()) return;
      for (const auto& entry : found->second) {
        if (holds_sequence(tokens, at, entry.words)) add(entry);
      }
    };
    visit(table.evidence, [&](const AliasEntry& entry) {
      switch (entry.kind) {
        case AliasKind::Sport: evidence.sports.insert(entry.id); break;
        case AliasKind::League: evidence.leagues.insert(entry.id); break;
        case AliasKind::Team:
          evidence.teams.insert(entry.id);
          // The league is added along with the team so that close_evidence can use it to confirm
          // contextual aliases of the same league.
          if (const Team* team = team_of(entry.id)) evidence.leagues.insert(team->league_id);
          break;
      }
    });
    visit(table.contextual, [&](const AliasEntry& entry) { evidence.contextual_teams.insert(entry.id); });
    visit(table.programme_context,
          [&](const AliasEntry& entry) { evidence.programme_context_leagues.insert(entry.id); });
    visit(table.programme_required,
          [&](const AliasEntry& entry) { evidence.programme_required_leagues.insert(entry.id); });
  }
}

// A contextual alias names a team only beside its league; a team or league brings its sport.
void close_evidence(SportsEvidence& evidence) {
  for (const auto& id : evidence.contextual_teams) {
    if (const Team* team = team_of(id); team && evidence.leagues.contains(team->league_id)) evidence.teams.insert(id);
  }
  for (const auto& league : sports_vocabulary().leagues) {
    if (evidence.leagues.contains(league.id)) evidence.sports.insert(league.sport_id);
  }
}

// The boundaries between texts are lost here, so the result suits tests of single words but not of
// word sequences, which could then span two texts.
std::vector<std::string> all_tokens(const std::vector<std::string>& texts) {
  std::vector<std::string> tokens;
  for (const auto& text : texts) {
    auto more = sports_tokens(text);
    tokens.insert(tokens.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  return tokens;
}

bool has_token(std::string_view text, std::initializer_list<std::string_view> words) {
  const auto tokens = sports_tokens(text);
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    return std::find(words.begin(), words.end(), token) != words.end();
  });
}

bool contains_query(std::string_view text, std::string_view normalized_query) {
  return nfkc_normalize(text).find(normalized_query) != std::string::npos;
}

bool has_selection(const SportsFilter& filter) { return filter.sports_context || !filter.matched_aliases.empty(); }

// The search without sports context: a plain substring search that never admits pay-per-view.
bool plain_search_matches(const SportsFilter& filter, const std::vector<std::string>& texts, bool ppv) {
  if (ppv) return false;
  // Comes after the pay-per-view test, so an empty search admits everything except pay-per-view.
  if (filter.normalized_query.empty()) return true;
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return contains_query(text, filter.normalized_query); });
}

const SportsIds& ids_of_kind(const SportsEvidence& evidence, AliasKind kind) {
  switch (kind) {
    case AliasKind::Sport: return evidence.sports;
    case AliasKind::League: return evidence.leagues;
    case AliasKind::Team: break;
  }
  return evidence.teams;
}

bool alias_path_matches(const SportsFilter& filter, const std::vector<std::string>& texts,
                        const SportsEvidence& evidence) {
  // Without this test a filter with no aliases would pass the loop below untested and match on its
  // leftover words alone.
  if (filter.matched_aliases.empty()) return false;
  for (const auto& alias : filter.matched_aliases) {
    if (!ids_of_kind(evidence, alias.kind).contains(alias.id)) return false;
  }
  const auto tokens = all_tokens(texts);
  // Every leftover word must begin some token of any of the texts. The word "high" is met by the
  // token "highlights", but not by "knee-high" read as one token.
  return std::all_of(filter.residual_tokens.begin(), filter.residual_tokens.end(), [&](const std::string& word) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) { return token.starts_with(word); });
  });
}

bool is_subset(const SportsIds& part, const SportsIds& whole) {
  // std::includes requires both ranges in the same sorted order, so SportsIds has to iterate in
  // order. An empty part counts as a subset of anything.
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

// True for an empty set as well, which the programme test relies on to let a programme without any
// sport or league through.
bool all_equal(const SportsIds& ids, std::string_view value) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return id == value; });
}

}  // namespace

std::shared_ptr<const SportsEvidence> EvidenceCache::find(EvidencePartition partition,
                                                          const std::vector<std::string>& texts) const {
  const std::lock_guard lock(mutex_);
  const auto& entries = partitions_[static_cast<int>(partition)].entries;
  const auto found = entries.find(texts);
  // Handing out a shared pointer keeps the evidence alive for its reader even if another thread
  // clears the partition meanwhile.
  return found == entries.end() ? nullptr : found->second;
}

void EvidenceCache::store(EvidencePartition partition, const std::vector<std::string>& texts,
                          std::shared_ptr<const SportsEvidence> evidence, std::uint64_t cost) {
  // Evidence dearer than the whole budget is not stored, since it would only empty the partition
  // and still not fit.
  if (cost > kEvidenceCacheBytes) return;
  const std::lock_guard lock(mutex_);
  auto& part = partitions_[static_cast<int>(partition)];
  const bool over = saturating_add(part.cost, cost) > kEvidenceCacheBytes;
  // A full partition is emptied at once instead of dropping single entries. The entry count and
  // the byte budget apply to each partition separately.
  if (part.entries.size() >= kEvidenceCacheEntries || (over && !part.entries.empty())) {
    part.entries.clear();
    part.cost = 0;
  } else if (over) {
    part.cost = 0;
  }
  // If another thread stored the same texts first, emplace keeps that entry, and the cost is added
  // only for a real insertion.
  if (part.entries.emplace(texts, std::move(evidence)).second) part.cost = saturating_add(part.cost, cost);
}

std::size_t EvidenceCache::entries(EvidencePartition partition) const {
  const std::lock_guard lock(mutex_);
  return partitions_[static_cast<int>(partition)].entries.size();
}

// Each text is scanned alone, so an alias cannot be pieced together from the end of one and the
// start of the next. Closing waits until all are scanned, so a league named in one text can
// confirm a contextual team in another.
SportsEvidence sports_evidence(const std::vector<std::string>& texts) {
  SportsEvidence evidence;
  if (std::none_of(texts.begin(), texts.end(), [](const std::string& text) { return may_hold_alias(text); })) {
    return evidence;
  }
  for (const auto& text : texts) scan_tokens(sports_tokens(text), evidence);
  close_evidence(evidence);
  return evidence;
}

// The sum is an estimate, not a measurement. Texts of 10 and 20 bytes give 256 + 42 + 52 = 350,
// and one id of 6 bytes adds 134, making 484.
std::uint64_t evidence_cost(const std::vector<std::string>& texts, const SportsEvidence& evidence) {
  std::uint64_t cost = 256;
  for (const auto& text : texts) cost = saturating_add(cost, saturating_add(text.size(), 32));
  for (const SportsIds* ids :
       {&evidence.sports, &evidence.leagues, &evidence.teams, &evidence.contextual_teams,
        &evidence.programme_context_leagues, &evidence.programme_required_leagues}) {
    for (const auto& id : *ids) cost = saturating_add(cost, saturating_add(id.size(), 128));
  }
  return cost;
}

// The lock is not held while the evidence is computed, so two threads may work out the same texts
// twice; both results are equal and one is kept.
std::shared_ptr<const SportsEvidence> cached_sports_evidence(const SportsFilter& filter,
                                                             const std::vector<std::string>& texts,
                                                             EvidencePartition partition) {
  if (auto cached = filter.evidence_cache->find(partition, texts)) return cached;
  auto computed = std::make_shared<const SportsEvidence>(sports_evidence(texts));
  filter.evidence_cache->store(partition, texts, computed, evidence_cost(texts, *computed));
  return computed;
}

// Aliases are tried in table order, and each token can be claimed once, so the order decides
// overlaps. If "premier league" stands before "league", the query "premier league live" yields the
// first alias and leaves "live"; the other way round, "league" would be claimed and "premier" left
// over.
QueryRecognition recognise_sports_query(const std::vector<std::string>& tokens) {
  QueryRecognition recognition;
  std::vector<bool> consumed(tokens.size(), false);
  for (const auto& entry : registered_alias_table().query_aliases) {
    const std::size_t n = entry.words.size();
    // An alias without words would match at every position, so it is skipped.
    if (n == 0 || n > tokens.size()) continue;
    for (std::size_t at = 0; at + n <= tokens.size(); ++at) {
      if (!holds_sequence(tokens, at, entry.words)) continue;
      if (std::any_of(consumed.begin() + static_cast<std::ptrdiff_t>(at),
                      consumed.begin() + static_cast<std::ptrdiff_t>(at + n), [](bool used) { return used; })) {
        continue;
      }
      std::fill(consumed.begin() + static_cast<std::ptrdiff_t>(at),
                consumed.begin() + static_cast<std::ptrdiff_t>(at + n), true);
      recognition.matched.push_back({entry.kind, entry.id});
      recognition.flagged = recognition.flagged || entry.is_query_alias;
    }
  }
  for (std::size_t at = 0; at < tokens.size(); ++at) {
    if (!consumed[at]) recognition.residual.push_back(tokens[at]);
  }
  return recognition;
}

void serialize_sports_filter(const Scope& scope, json::Writer& writer) { record::write(writer, scope); }

// An absent sport or league is written as null, so the members are the same for every scope.
boost::json::value sports_filter_value(const Scope& scope) {
  const auto optional_text = [](const std::optional<std::string>& text) -> boost::json::value {
    if (!text) return nullptr;
    return boost::json::string(*text);
  };
  boost::json::object value;
  value["sport"] = optional_text(scope.sport);
  value["league"] = optional_text(scope.league);
  value["includePpv"] = scope.include_ppv;
  value["windowStartMs"] = scope.window_start_ms;
  value["windowEndMs"] = scope.window_end_ms;
  value["vocabularyVersion"] = boost::json::string(scope.vocabulary_version);
  return value;
}

bool has_sports_selection(const SportsFilter& filter) {
  return filter.sports_context || !filter.matched_aliases.empty();
}

bool is_football_only_scope(const SportsFilter& filter) {
  return filter.normalized_query == "football" && !filter.scope.sport && !filter.scope.league;
}

Result<SportsFilter> validate_sports_filter(const Scope& scope, std::string_view query_text) {
  const auto invalid = [] { return fail("sports-query-invalid"); };
  // The byte limit is tested before the text is tokenised, which bounds the work spent on an
  // oversized query.
  if (query_text.size() > kMaxSportsQueryBytes) return invalid();
  if (auto checked = check_sports_scope(scope, sports_vocabulary()); !checked) return std::unexpected(checked.error());
  const auto tokens = sports_tokens(query_text);
  if (tokens.size() > kMaxSportsQueryTokens) return invalid();
  auto recognition = recognise_sports_query(tokens);
  // An ordinary alias does not create sports context by itself. It is still kept in
  // matched_aliases, which is enough to take the query off the plain substring search.
  const bool context = scope.sport || scope.league || recognition.flagged;
  if (scope.include_ppv && !context) return invalid();
  SportsFilter filter;
  filter.scope = scope;
  // Trimming follows normalising because NFKC can turn special spaces, such as U+00A0, into plain
  // ones at the ends.
  filter.normalized_query = std::string(trim_white_space(nfkc_normalize(query_text)));
  filter.residual_tokens = std::move(recognition.residual);
  filter.matched_aliases = std::move(recognition.matched);
  filter.sports_context = context;
  filter.query_alias_matched = recognition.flagged;
  return filter;
}

// The scope's sport and league are hard conditions, and with an empty search they are the whole
// test. Otherwise a text match is tried first where it is allowed, and the aliases with their
// leftover words are the fallback.
bool sports_filter_matches(const SportsFilter& filter, const std::vector<std::string>& texts,
                           const SportsEvidence& evidence, bool ppv) {
  const auto& scope = filter.scope;
  if (scope.sport && !evidence.sports.contains(*scope.sport)) return false;
  if (scope.league && !evidence.leagues.contains(*scope.league)) return false;
  if (filter.normalized_query.empty()) return true;
  // A flagged query must match through its aliases, and so must pay-per-view outside a sport or
  // league scope, so that a chance substring cannot admit either.
  const bool alias_path = filter.query_alias_matched || (!scope.sport && !scope.league && ppv);
  if (!alias_path) {
    const bool football = filter.normalized_query == "football";
    for (const auto& text : texts) {
      // The word "football" in a text counts only when the evidence holds soccer, and only as a
      // whole token. Without soccer, the alias path below can still accept the candidate.
      const bool counts = football ? evidence.sports.contains("soccer") && has_token(text, {"football"})
                                   : contains_query(text, filter.normalized_query);
      if (counts) return true;
    }
  }
  return alias_path_matches(filter, texts, evidence);
}

bool sports_channel_matches(const SportsFilter& filter, const std::vector<std::string>& texts, bool ppv) {
  if (!has_selection(filter)) return plain_search_matches(filter, texts, ppv);
  return sports_filter_matches(filter, texts, *cached_sports_evidence(filter, texts, EvidencePartition::Channel), ppv);
}

bool sports_list_channel_matches(const SportsFilter& filter, std::string_view name, std::string_view original,
                                 std::string_view effective, std::string_view extra, bool ppv) {
  std::vector<std::string> texts = {std::string(name), std::string(original), std::string(effective)};
  if (!has_selection(filter)) {
    texts.emplace_back(extra);
    return sports_channel_matches(filter, texts, ppv);
  }
  // The evidence is taken before the extra text is appended. The extra text can therefore satisfy
  // the search words but cannot name a sport, and it stays out of the cache key.
  const auto evidence = cached_sports_evidence(filter, texts, EvidencePartition::Channel);
  texts.emplace_back(extra);
  return sports_filter_matches(filter, texts, *evidence, ppv);
}

bool sports_programme_matches(const SportsFilter& filter, const std::vector<std::string>& channel_texts,
                              const std::vector<std::string>& programme_texts, std::string_view extra, bool ppv) {
  if (!has_selection(filter)) {
    std::vector<std::string> texts = programme_texts;
    texts.insert(texts.end(), channel_texts.begin(), channel_texts.end());
    texts.emplace_back(extra);
    return sports_channel_matches(filter, texts, ppv);
  }
  const bool football = filter.normalized_query == "football";
  // With a sport or league asked for, a description or a category naming another sport must not
  // widen the programme's evidence: only the title and the categories that agree with it count.
  std::vector<std::string> kept;
  if (football || filter.scope.sport || filter.scope.league) {
    const std::string title = programme_texts.empty() ? std::string() : programme_texts.front();
    const auto title_evidence = cached_sports_evidence(filter, {title}, EvidencePartition::Programme);
    kept.push_back(title);
    // Starts at 2 because position 0 is the title and position 1 the description, which is left
    // out here.
    for (std::size_t at = 2; at < programme_texts.size(); ++at) {
      const auto category = cached_sports_evidence(filter, {programme_texts[at]}, EvidencePartition::Programme);
      // If the title names soccer, a category naming soccer or no sport is kept, and one naming
      // soccer and tennis is dropped. A title without a sport keeps all categories.
      if (title_evidence->sports.empty() || is_subset(category->sports, title_evidence->sports)) {
        kept.push_back(programme_texts[at]);
      }
    }
  } else {
    kept = programme_texts;
  }
  // Copied because p is changed below, while the cached evidence is shared with other callers.
  SportsEvidence p = *cached_sports_evidence(filter, kept, EvidencePartition::Programme);
  const SportsEvidence c = *cached_sports_evidence(filter, channel_texts, EvidencePartition::Channel);

  // A programme that carries only a league's programme word, on a channel that names the league.
  for (const auto& league : sports_vocabulary().leagues) {
    const bool named = p.programme_required_leagues.contains(league.id) &&
                       (p.programme_context_leagues.contains(league.id) ||
                        c.programme_context_leagues.contains(league.id));
    // Programmes already pointing to another sport or league are left alone. Once one league is
    // added, all_equal fails for every other, so at most one is gained, the first in vocabulary
    // order.
    if (named && all_equal(p.sports, league.sport_id) && all_equal(p.leagues, league.id)) {
      p.leagues.insert(league.id);
      p.sports.insert(league.sport_id);
    }
  }

  // Taken before p absorbs anything from the channel, so it compares what each side says by
  // itself. A channel naming soccer and tennis conflicts with a programme naming only soccer; if
  // either side names nothing, there is no conflict.
  const bool conflict = (!p.sports.empty() && !c.sports.empty() && !is_subset(c.sports, p.sports)) ||
                        (!p.leagues.empty() && !c.leagues.empty() && !is_subset(c.leagues, p.leagues));
  SportsIds compatible;
  for (const auto& id : c.leagues) {
    const League* league = league_of(id);
    // A programme that names leagues accepts only those from the channel. If it names just a
    // sport, the channel's league must belong to that sport, and if it names neither, any league
    // of the channel fits.
    const bool fits = !p.leagues.empty() ? p.leagues.contains(id)
                                         : p.sports.empty() || (league && p.sports.contains(league->sport_id));
    if (fits) compatible.insert(id);
  }
  if (p.sports.empty()) p.sports = c.sports;
  for (const auto& id : c.teams) {
    if (const Team* team = team_of(id); team && compatible.contains(team->league_id)) p.teams.insert(id);
  }
  p.leagues.insert(compatible.begin(), compatible.end());
  // The channel's leagues may now confirm contextual aliases found in the programme, and they
  // bring their sports, so the evidence is closed a second time.
  close_evidence(p);

  // For "football" the description is kept out of the word search too. For other searches all
  // programme texts are searched, even those that were barred from the evidence.
  std::vector<std::string> decision = football ? kept : programme_texts;
  // On a conflict the channel's name and extra text are not searched, so a channel's words cannot
  // carry a programme of a different sport.
  if (!conflict) {
    decision.insert(decision.end(), channel_texts.begin(), channel_texts.end());
    decision.emplace_back(extra);
  }
  return sports_filter_matches(filter, decision, p, ppv);
}

// Accepts a channel that names no particular sport but has "sport" or "sports" as a whole token in
// its first text. Any recognised sport rules it out, soccer included.
bool football_coverage_matches(const SportsFilter& filter, const std::vector<std::string>& texts) {
  if (!cached_sports_evidence(filter, texts, EvidencePartition::Channel)->sports.empty()) return false;
  return !texts.empty() && has_token(texts.front(), {"sport", "sports"});
}

// Only whole tokens count, so "kids" matches and "kid" does not, and a hit in either text is
// enough.
bool football_entertainment_matches(std::string_view first, std::string_view second) {
  const std::initializer_list<std::string_view> words = {"kids",   "movie",    "movies",   "series",
                                                         "cinema", "children", "cartoons", "entertainment"};
  return has_token(first, words) || has_token(second, words);
}

}  // namespace zorvex::catalog
