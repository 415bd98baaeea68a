/*
 * Answers the questions that decide whether a catalog channel may be cleaned up, using the channel
 * itself, the snapshot tables, the scan checkpoint and the stored channel health. The text tests
 * work on values alone, while the database reads mostly go through any_row, which stops at the
 * first row its callback accepts. Keys are digests of tagged JSON arrays, so a lookup works only
 * if the key is built exactly as it was when stored. Health rows are filtered, checked, classified
 * and then reduced to one piece of evidence per address.
 */
#include "sources/cleanup_evidence.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>


#include "catalog/health_document.h"
#include "catalog/sports_vocabulary.h"
#include "catalog/text_folding.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_store.h"
#include "sources/snapshot_staging.h"
#include "sources/snapshot_status.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;

// Looks for the id among the strings of an array member. A missing member, a member of another
// type and non-string elements all count as no match rather than as an error.
bool text_member_equals(const bj::value& holder, std::string_view key, std::string_view id) {
  const bj::value list = member_or_null(holder, key);
  if (!list.is_array()) return false;
  for (const auto& element : list.get_array()) {
    if (element.is_string() && element.get_string() == id) return true;
  }
  return false;
}

// Runs `sql` and hands each row's statement to `row` until it answers true or the rows end.
template <class Row>
Result<bool> any_row(Connection& connection, std::string_view sql, const std::vector<database::Param>& params,
                     Row&& row) {
  auto statement = connection.prepare(sql);
  if (!statement) return database::storage_failure(statement.error());
  if (auto bound = statement->bind_all(params); !bound) return database::storage_failure(bound.error());
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return database::storage_failure(stepped.error());
    // Running out of rows is a plain false, so callers cannot tell an empty result from rows that
    // were all turned down. A callback that needs to know must note it itself, as
    // read_entry_channel_names does.
    if (!*stepped) return false;
    auto answered = row(*statement);
    if (!answered) return std::unexpected(answered.error());
    // Stops stepping at the first true, so later rows are not read or checked.
    if (*answered) return true;
  }
}

Result<bool> entry_exists(Connection& connection, std::string_view column, std::string_view source_id,
                          std::string_view key) {
  // A column name cannot be bound as a parameter, so it is joined into the text and must stay one
  // of the fixed names used in provider_entry_available. The source id and key are bound.
  const std::string sql = "SELECT EXISTS(SELECT 1 FROM source_snapshot_entry WHERE source_id=?1 AND " +
                          std::string(column) + "=?2 AND available=1)";
  return database::map_sqlite_failed(database::query_value<bool>(connection, sql, {source_id, key}));
}

Result<std::string> proof_source_id(const SourceProof& proof) {
  const bj::value id = member_or_null(proof.definition, "id");
  if (!id.is_string()) return cleanup_invalid();
  return std::string(id.get_string());
}

// Whether `candidate` replaces `current` as the newest classified row.
bool newer(const TargetEvidence& candidate, const TargetEvidence& current) {
  // A later time wins. On a tie the more cautious kind wins: NotGone over GoneObserved over
  // GoneConfirmed. If a 200 and a 404 were both stored at 1,000, the address counts as not gone
  // whichever row comes first, so the result does not hang on the order of an unsorted query.
  if (candidate.observed_at != current.observed_at) return candidate.observed_at > current.observed_at;
  if (candidate.kind == TargetEvidence::Kind::NotGone) return true;
  return candidate.kind == TargetEvidence::Kind::GoneObserved && current.kind == TargetEvidence::Kind::GoneConfirmed;
}

}  // namespace

std::string cleanup_digest(const bj::value& value) { return snapshot_digest(value); }

// The leading tag keeps these digests apart from others built of similar parts. Sealed rounds are
// compared against this key, so a change to the tag, the order or the types of the elements makes
// existing targets look changed.
std::string cleanup_target_key(std::string_view url, bool allow_http) {
  return cleanup_digest(bj::array{"source-cleanup-target-v1", url, allow_http});
}

bool is_source_channel_id(const bj::value& channel) {
  const bj::value id = member_or_null(channel, "id");
  if (!id.is_string()) return false;
  const std::string_view text = id.get_string();
  // The reserved prefixes are eight characters long, so a shorter id cannot start with one. An id
  // that is exactly "account-" is already refused.
  if (text.size() < 8) return true;
  return !text.starts_with("account-") && !text.starts_with("archive-") && !text.starts_with("zorvtra-");
}

bool read_favorite_removed_lists(const bj::value& preferences, std::string_view id) {
  // Either list is enough: a favorite must stay, and a removed channel needs no second removal.
  return text_member_equals(preferences, "favorites", id) || text_member_equals(preferences, "removedChannels", id);
}

std::string fold_text(std::string_view text) {
  // Normalizing comes before trimming because NFKC can itself produce plain spaces, for example
  // from a no-break space at the end of a name.
  return std::string(catalog::trim_white_space(catalog::nfkc_normalize(text)));
}

bool is_live_event_channel(const bj::value& channel) {
  const bj::value category = member_or_null(channel, "category");
  const bj::value name = member_or_null(channel, "name");
  if (!category.is_string() || !name.is_string()) return false;
  // The category has to match in full after folding; a longer category that merely contains these
  // words does not count.
  if (fold_text(category.get_string()) != "live events") return false;
  const std::string folded = fold_text(name.get_string());
  // The separators include their spaces, so the letters inside a word do not match. Since the name
  // is already trimmed, a separator can match only with text on both sides: "a vs " becomes "a vs"
  // and fails. The form with a dot needs its own entry, because "a vs. b" has no space right after
  // "vs".
  for (const std::string_view separator : {" at ", " vs ", " vs. ", " v "}) {
    if (folded.find(separator) != std::string::npos) return true;
  }
  return false;
}

bool has_registered_sports_token(std::string_view text) {
  const std::string_view rest = catalog::trim_white_space(text);
  // Only leading white space counts; trailing space cannot hold a bracket anyway.
  if (rest.empty() || rest.front() != '[') return false;
  // The tag ends at the first closing bracket. In "[nba] final" that is position 4, so the three
  // characters "nba" are taken.
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return false;
  const auto tokens = catalog::sports_tokens(rest.substr(1, close - 1));
  if (tokens.empty()) return false;
  const auto& evidence = catalog::registered_alias_table().evidence;
  // The table is keyed by the first token only, so several aliases can share an entry and the full
  // word list still has to be compared.
  const auto entries = evidence.find(tokens.front());
  if (entries == evidence.end()) return false;
  for (const auto& entry : entries->second) {
    // Team aliases are passed over, and the words must equal the whole tag. If only "nba" is
    // registered, a tag with a further word does not match.
    if (entry.kind != catalog::AliasKind::Team && entry.words == tokens) return true;
  }
  return false;
}

// A checkpoint that is read and parsed but fails the job review gives false, which merely puts
// expiry off. Only a failed read or parse is an error. The catalog revision is handed to the
// parser, so the caller must pass that of the round.
Result<bool> scan_checkpoint_allows_expiry(Connection& connection, std::int64_t catalog_revision) {
  auto row = scan::read_checkpoint_row(connection);
  if (!row) return std::unexpected(row.error());
  auto status = scan::parse_checkpoint_row(*row, catalog_revision);
  if (!status) return std::unexpected(status.error());
  return scan::validate_job_review(*status).has_value();
}

Result<EntryChannelNames> read_entry_channel_names(Connection& connection, std::string_view source_id,
                                                   const database::InterruptCheck& check) {
  EntryChannelNames names;
  auto walked = any_row(
      connection, "SELECT json_extract(channel,'$.name') FROM source_snapshot_entry WHERE source_id=?1 AND available=1",
      {source_id}, [&](const database::Statement& row) -> Result<bool> {
        // Asked per row, so a long snapshot can be interrupted midway.
        if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
        auto name = row.column_text(0);
        if (!name) return database::storage_failure(name.error());
        // Set before the tag test, so a source with available entries but no tagged names differs
        // from a source with no available entries.
        names.has_available = true;
        std::string folded = fold_text(*name);
        if (has_registered_sports_token(folded)) names.event_names.insert(std::move(folded));
        // Never answers true, which makes any_row walk the whole result; the names are gathered as
        // a side effect.
        return false;
      });
  if (!walked) return std::unexpected(walked.error());
  return names;
}

Result<bool> sources_sharing_transport(Connection& connection, std::string_view url, const Round& round) {
  // Hashes the address as a bare JSON string, without the tag and HTTP grant that
  // cleanup_target_key adds. The two digests are not interchangeable, and this one has to match
  // the stored url_hash.
  const std::string hash = cleanup_digest(bj::value(url));
  // The join drops addresses whose entry is no longer available. DISTINCT then yields a source
  // once even if many of its entries carry the address.
  return any_row(connection,
                 "SELECT DISTINCT t.source_id FROM source_snapshot_transport t JOIN source_snapshot_entry e ON "
                 "e.source_id=t.source_id AND e.entry_id=t.entry_id WHERE t.url_hash=?1 AND e.available=1",
                 {std::string_view(hash)}, [&](const database::Statement& row) -> Result<bool> {
                   auto source_id = row.column_text(0);
                   if (!source_id) return database::storage_failure(source_id.error());
                   // Sources outside the round do not count, even if they carry the address. A
                   // proof without a string id is passed over here, whereas
                   // provider_entry_available fails on it.
                   for (const auto& proof : round.sources) {
                     const bj::value id = member_or_null(proof.definition, "id");
                     if (id.is_string() && id.get_string() == *source_id) return true;
                   }
                   return false;
                 });
}

Result<bool> provider_entry_available(Connection& connection, const bj::value& channel, const Round& round) {
  if (!channel.is_object()) return cleanup_invalid();
  const bj::value provider = member_or_null(channel, "providerId");
  // An empty provider id is treated as absent, so channels without one are not matched to each
  // other through a shared empty key.
  const bool has_provider = provider.is_string() && !provider.get_string().empty();
  for (const auto& proof : round.sources) {
    auto source_id = proof_source_id(proof);
    if (!source_id) return std::unexpected(source_id.error());
    if (has_provider) {
      // The source id is part of the key, so the same provider id under two sources gives two keys
      // and has to be computed again for each source.
      const std::string key = cleanup_digest(bj::array{"source-provider-v1", *source_id, provider});
      auto found = entry_exists(connection, "provider_key", *source_id, key);
      if (!found) return std::unexpected(found.error());
      if (*found) return true;
    }
    // Tried also when the provider key found nothing, so a channel whose provider id changed at
    // the source is still recognized by its metadata.
    auto identity = parse_snapshot_entry_identity(*source_id, channel.get_object());
    if (!identity) return std::unexpected(identity.error());
    auto found = entry_exists(connection, "metadata_key", *source_id, identity->metadata_key);
    if (!found) return std::unexpected(found.error());
    if (*found) return true;
  }
  return false;
}

// Walks the rows stored for one address and keeps the newest that qualifies, unless a recent
// reachable row settles the matter first.
Result<TargetEvidence> read_channel_health_rows(Connection& connection, const bj::value& source,
                                                const bj::value& channel, std::uint64_t ordinal,
                                                std::string_view platform, std::uint64_t now_ms,
                                                std::string_view target_key) {
  auto fingerprint = catalog::health_target_fingerprint(source, channel, ordinal);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  const bj::value channel_id = member_or_null(channel, "id");
  const bj::value source_id = member_or_null(source, "id");
  if (!channel_id.is_string() || !source_id.is_string()) return cleanup_invalid();
  // These two carry the outcome out of the callback, whose own true or false only controls the
  // walk.
  std::optional<TargetEvidence> choice;
  bool recent = false;
  auto walked = any_row(
      connection,
      "SELECT source_id,target_fingerprint,platform,observer_profile,observed_at,verdict,origin,evidence_json FROM "
      "channel_health WHERE channel_id=?1 AND url_ordinal=?2",
      {std::string_view(channel_id.get_string()), static_cast<std::int64_t>(ordinal)},
      [&](const database::Statement& row) -> Result<bool> {
        auto row_source = row.column_text(0);
        auto row_fingerprint = row.column_text(1);
        auto row_platform = row.column_text(2);
        auto profile = row.column_text(3);
        auto observed = row.column_int(4);
        auto verdict = row.column_text(5);
        auto origin = row.column_text(6);
        auto evidence_text = row.column_text(7);
        for (const auto* column : {&row_source, &row_fingerprint, &row_platform, &profile, &verdict, &origin,
                                   &evidence_text}) {
          if (!*column) return database::storage_failure(column->error());
        }
        if (!observed) return database::storage_failure(observed.error());
        // Rows about another source, an earlier form of the target, another platform or another
        // origin are skipped, not reported as errors. The time tests also guarantee that the
        // subtraction further down cannot wrap.
        if (*row_source != source_id.get_string() || *row_fingerprint != *fingerprint || *row_platform != platform ||
            *origin != "local" || *observed < 0 || static_cast<std::uint64_t>(*observed) > now_ms) {
          return false;
        }
        boost::system::error_code parse_error;
        bj::value evidence = bj::parse(*evidence_text, parse_error);
        if (parse_error) return cleanup_invalid();
        // Puts the columns back into a one-record document so that the regular health parser
        // judges the row. A stored row it refuses ends the read with an error, since evidence that
        // cannot be trusted to be well formed must not decide a removal.
        const bj::object record{{"schemaVersion", 1},
                                  {"channelId", channel_id},
                                  {"sourceId", *row_source},
                                  {"checkedUrlOrdinal", ordinal},
                                  {"targetFingerprint", *row_fingerprint},
                                  {"platform", *row_platform},
                                  {"observerProfile", *profile},
                                  {"observedAt", *observed},
                                  {"verdict", *verdict},
                                  {"origin", *origin},
                                  {"evidence", evidence}};
        const bj::object document{{"schemaVersion", 1}, {"records", bj::array{record}}};
        if (auto checked = catalog::parse_health_document(zorvex::json::json_value_to_text(document)); !checked) {
          return std::unexpected(checked.error());
        }
        const auto observed_at = static_cast<std::uint64_t>(*observed);
        const std::uint64_t age = now_ms - observed_at;
        // Stands before the profile test, so a success under any profile counts. It also outranks
        // newer failures: a channel reachable six days ago is kept even if it answered 404 today.
        // At exactly 604,800,000 ms the row no longer counts as recent.
        if ((*verdict == "Reachable" || *verdict == "PlayedHere") && age < kCleanupRecentReachableMs) {
          recent = true;
          return true;
        }
        const bool cleanup_profile = *profile == kCleanupProbeProfile;
        // Rows from other profiles, or a full day old, are left out of the choice altogether; they
        // count neither for nor against the address.
        if (!(cleanup_profile || is_reachability_profile(*profile)) || age >= kCleanupEvidenceWindowMs) return false;
        const bj::value kind = member_or_null(evidence, "kind");
        const bj::value status = member_or_null(evidence, "status");
        std::optional<std::uint16_t> code;
        // The range is tested before narrowing to 16 bits. Otherwise 65,940 would shrink to 404
        // and pass for a missing address. A status outside the range leaves the code unset, and
        // the row is classed as not gone.
        if (status.is_int64() && status.get_int64() >= 0 && status.get_int64() < 65'536) {
          code = static_cast<std::uint16_t>(status.get_int64());
        } else if (status.is_uint64() && status.get_uint64() < 65'536) {
          code = static_cast<std::uint16_t>(status.get_uint64());
        }
        // Not gone is the starting point, so a network failure or a 500 also speaks against
        // removal. Only an http answer of 404 or 410 changes it.
        TargetEvidence classified{TargetEvidence::Kind::NotGone, observed_at, std::nullopt};
        if (kind.is_string() && kind.get_string() == "http" && code && (*code == 404 || *code == 410)) {
          if (cleanup_profile) {
            classified.kind = TargetEvidence::Kind::GoneConfirmed;
            // Rebuilds the probe result under the caller's target key, because the row itself
            // stores a fingerprint and not that key.
            classified.confirmed = CleanupProbeResult{std::string(target_key), observed_at, code, false};
          } else {
            classified.kind = TargetEvidence::Kind::GoneObserved;
          }
        }
        if (!choice || newer(classified, *choice)) choice = std::move(classified);
        return false;
      });
  if (!walked) return std::unexpected(walked.error());
  // Carries no time, so callers must go by the kind here and not compare observed_at.
  if (recent) return TargetEvidence{TargetEvidence::Kind::RecentlyReachable, 0, std::nullopt};
  // Nothing qualified, which the default kind NoEvidence expresses; check_archivable then asks for
  // a fresh probe.
  if (!choice) return TargetEvidence{};
  return std::move(*choice);
}

}  // namespace zorvex::sources
