// The sports records, as record tables (common/record.h): the sports window of a list query
// (catalog page, guide programmes and listed channels, account channels and guide), as the
// commands that carry it read and write it, and the sports, leagues and teams of the embedded
// sports vocabulary document (sports_vocabulary.h), which is only ever read. The names in the
// tables are what the readers' messages quote ("struct Scope", "struct Team with 5 elements").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"

namespace zorvex::catalog {

// Where a record carries a scope it is optional: null reads as none.
struct Scope {
  std::optional<std::string> sport;   // written as null when absent
  std::optional<std::string> league;  // written as null when absent
  bool include_ppv = false;
  std::int64_t window_start_ms = 0;
  std::int64_t window_end_ms = 0;
  std::string vocabulary_version;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The vocabulary's elements. Their readers skip members they do not know (the document's
// `label` on every entry); a missing optional list reads as empty.
struct Sport {
  std::string id;
  std::vector<std::string> evidence_aliases;
  std::vector<std::string> query_aliases;
  std::vector<std::string> literal_expansion_aliases;  // optional
};

struct League {
  std::string id;
  std::string sport_id;
  std::vector<std::string> evidence_aliases;
  std::vector<std::string> query_aliases;
  std::vector<std::string> programme_context_aliases;   // optional
  std::vector<std::string> programme_required_aliases;  // optional
};

struct Team {
  std::string id;
  std::string league_id;
  std::vector<std::string> evidence_aliases;
  std::vector<std::string> query_aliases;
  std::vector<std::string> contextual_aliases;  // optional
};

// The whole document. The top level also skips what it does not know (`sources`).
struct Registry {
  std::uint8_t schema_version = 0;
  std::string vocabulary_version;
  std::string policy_version;
  std::string normalization;
  std::vector<Sport> sports;
  std::vector<League> leagues;
  std::vector<Team> teams;
};

}  // namespace zorvex::catalog

namespace zorvex::record {

template <>
struct RecordInfo<catalog::Scope> {
  using R = catalog::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr auto members = std::make_tuple(
      field("sport", &R::sport, Presence::OptionalDefaulted, Absent::Null),
      field("league", &R::league, Presence::OptionalDefaulted, Absent::Null),
      field("includePpv", &R::include_ppv, Presence::Defaulted), field("windowStartMs", &R::window_start_ms),
      field("windowEndMs", &R::window_end_ms), field("vocabularyVersion", &R::vocabulary_version));
};

template <>
struct RecordInfo<catalog::Sport> {
  using R = catalog::Sport;
  static constexpr std::string_view name = "Sport";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("evidenceAliases", &R::evidence_aliases), field("queryAliases", &R::query_aliases),
      field("literalExpansionAliases", &R::literal_expansion_aliases, Presence::Defaulted));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<catalog::League> {
  using R = catalog::League;
  static constexpr std::string_view name = "League";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("sportId", &R::sport_id), field("evidenceAliases", &R::evidence_aliases),
      field("queryAliases", &R::query_aliases),
      field("programmeContextAliases", &R::programme_context_aliases, Presence::Defaulted),
      field("programmeRequiredAliases", &R::programme_required_aliases, Presence::Defaulted));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<catalog::Team> {
  using R = catalog::Team;
  static constexpr std::string_view name = "Team";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("leagueId", &R::league_id), field("evidenceAliases", &R::evidence_aliases),
      field("queryAliases", &R::query_aliases),
      field("contextualAliases", &R::contextual_aliases, Presence::Defaulted));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

template <>
struct RecordInfo<catalog::Registry> {
  using R = catalog::Registry;
  static constexpr std::string_view name = "Registry";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("vocabularyVersion", &R::vocabulary_version),
      field("policyVersion", &R::policy_version), field("normalization", &R::normalization),
      field("sports", &R::sports), field("leagues", &R::leagues), field("teams", &R::teams));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

}  // namespace zorvex::record
