/*
 * Seals a begun cleanup round and later proves that the seal still holds. The seal runs in one
 * write transaction: it reads the round's proof in state 0, finds which sources have a fresh
 * snapshot, scans the catalog for ended events and unbacked channels, and moves the round to state
 * 1. The membership check reads the proof in state 1 and compares the snapshot states with the
 * sealed ones. Both take those states from read_snapshot_state, so they judge freshness by one
 * rule. The scan fills the sealed round in place, and an error anywhere ends the seal before the
 * round is marked.
 */
#include "sources/cleanup_seal.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <map>
#include <unordered_set>

#include "catalog/health_document.h"
#include "catalog/pair_capture.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "scan/checkpoint_fingerprint.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;

// Has three outcomes: an error for malformed data or a storage failure, none for a source whose
// snapshot can't be relied on, and otherwise the snapshot's revision. With a proof at revision 0
// and a matching snapshot at revision 1 refreshed after the start, the result is 1.
Result<std::optional<std::int64_t>> read_one_state(Connection& connection, const Round& round,
                                                   const SourceProof& proof) {
  const bj::value id = member_or_null(proof.definition, "id");
  if (!id.is_string()) return cleanup_invalid();
  auto row = database::query_row<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::string,
                                 std::string>(
      connection,
      "SELECT s.revision,s.definition,s.platform,s.refreshed_ms,t.revision,s.profile,s.permission FROM "
      "source_snapshot_source s JOIN source_snapshot_transport_state t ON t.source_id=s.source_id WHERE "
      "s.source_id=?1",
      {std::string_view(id.get_string())});
  // The inner join gives no row when either the snapshot or its transport state is absent. That is
  // a normal answer, not a failure.
  if (!row && row.error().kind == database::SqliteFailure::Kind::NoRow) return std::nullopt;
  if (!row) return database::storage_failure(row.error());
  const auto& [revision, definition_text, platform, refreshed_ms, transport_revision, profile, permission] = *row;
  boost::system::error_code parse_error;
  const bj::value definition = bj::parse(definition_text, parse_error);
  if (parse_error) return cleanup_invalid();
  // Recomputed from the stored definition, platform and profile, so a permission given for another
  // location or another allowHttp value no longer matches. The parts and their order must stay
  // equal to what the permission column was made from, or no source would count as fresh.
  const std::string expected_permission = cleanup_digest(bj::array{
      "network-permission-v1", member_or_null(definition, "id"), member_or_null(definition, "kind"),
      member_or_null(definition, "location"), http_grant(definition), platform, profile});
  // The revision must be above the one in the proof, so a snapshot that existed at the begin does
  // not count. The test for a negative time has to come before the cast: -1 would turn into a huge
  // unsigned number and pass as later than the start.
  const bool fresh = revision == transport_revision && platform == round.platform && revision > proof.revision &&
                     is_reachability_profile(profile) && permission == expected_permission && refreshed_ms >= 0 &&
                     static_cast<std::uint64_t>(refreshed_ms) >= round.started_ms &&
                     scan::source_fingerprint(definition) == scan::source_fingerprint(proof.definition);
  if (!fresh) return std::nullopt;
  return revision;
}

// The sealed channel scan over a captured catalog; fills candidates, expired events and targets.
class ChannelScan {
 public:
  ChannelScan(Connection& connection, SealedCleanupRound& sealed, const CleanupCaller& caller,
              const database::InterruptCheck& check)
      : connection_(connection), sealed_(sealed), caller_(caller), check_(check) {}

  // Preferences are required, since without them a favorite could not be told from other channels,
  // while a missing catalog counts as an empty one. The source index and the expiry gate are read
  // once and serve the whole scan.
  Result<void> run(const std::unordered_set<std::string>& fresh) {
    auto pair = catalog::capture_record_pair(connection_);
    if (!pair) return std::unexpected(pair.error());
    if (!pair->preferences_value) return cleanup_invalid();
    const bj::value catalog = pair->catalog_value ? *pair->catalog_value : empty_cleanup_catalog();
    const bj::value& preferences = *pair->preferences_value;
    const bj::value sources = member_or_null(catalog, "sources");
    if (!sources.is_array()) return cleanup_invalid();
    auto index = index_cleanup_sources_by_id({sources.get_array().begin(), sources.get_array().end()});
    if (!index) return std::unexpected(index.error());
    auto gate = scan_checkpoint_allows_expiry(connection_, sealed_.round.catalog_revision);
    if (!gate) return std::unexpected(gate.error());
    const bj::value channels = member_or_null(catalog, "channels");
    if (!channels.is_array()) return cleanup_invalid();
    for (const auto& channel : channels.get_array()) {
      // Asked once per channel, so a scan over a large catalog can be interrupted between two
      // channels.
      if (auto checked = database::ask_check(check_); !checked) return checked;
      if (auto scanned = scan_channel(channel, preferences, *index, fresh, *gate); !scanned) return scanned;
    }
    return {};
  }

 private:
  // An empty success means that the channel is settled, whether listed or left alone; an error
  // ends the whole scan. The order matters: exclusions first, then live events, then the costlier
  // address and provider lookups. A channel ends up in at most one of the two lists.
  Result<void> scan_channel(const bj::value& channel, const bj::value& preferences,
                            const std::unordered_map<std::string, bj::value>& index,
                            const std::unordered_set<std::string>& fresh, bool gate) {
    const bj::value id = member_or_null(channel, "id");
    if (!id.is_string()) return cleanup_invalid();
    if (!is_source_channel_id(channel) || read_favorite_removed_lists(preferences, id.get_string())) return {};
    const bj::value source_id = member_or_null(channel, "sourceId");
    if (!source_id.is_string()) return cleanup_invalid();
    const auto source = index.find(std::string(source_id.get_string()));
    // A channel whose source is missing from the catalog is treated as broken data and not
    // skipped, because nothing could be proved about it.
    if (source == index.end()) return cleanup_invalid();
    const bj::value kind = member_or_null(source->second, "kind");
    if (!kind.is_string() || kind.get_string() != "url") return {};
    const bj::value name = member_or_null(channel, "name");
    if (!name.is_string()) return cleanup_invalid();
    // Live events are judged by name and never reach the address probes, since this branch returns
    // in every case. They need the gate and a fresh snapshot of their own source only, not of all
    // sources.
    if (is_live_event_channel(channel) && has_registered_sports_token(name.get_string())) {
      if (!gate || !fresh.contains(std::string(source_id.get_string()))) return {};
      auto names = event_names(source_id.get_string());
      if (!names) return std::unexpected(names.error());
      // Without has_available an empty set of names would make every event of the source look
      // ended.
      if ((*names)->has_available && !(*names)->event_names.contains(fold_text(name.get_string()))) {
        // Past the cap the event is only counted. With 300 ended events, 256 are listed and 44 are
        // added to the deferred count, which candidates beyond their own cap share.
        if (sealed_.expired_event_ids.size() >= kCleanupCandidateCap) {
          ++sealed_.deferred_count;
        } else {
          sealed_.expired_event_ids.emplace_back(id.get_string());
        }
      }
      return {};
    }
    // Any source of the round may carry the same channel or address, so one source without a fresh
    // snapshot is enough to rule out every candidate.
    if (!sealed_.all_fresh) return {};
    const bj::value urls = member_or_null(channel, "urls");
    if (!urls.is_array()) return cleanup_invalid();
    for (const auto& url : urls.get_array()) {
      if (!url.is_string()) return cleanup_invalid();
      // One address still carried by a source keeps the whole channel; the remaining ones need no
      // lookup.
      auto shared = sources_sharing_transport(connection_, url.get_string(), sealed_.round);
      if (!shared) return std::unexpected(shared.error());
      if (*shared) return {};
    }
    // A channel without addresses would become a candidate with no checks, and a rule that all its
    // addresses are gone would then hold without any evidence.
    if (urls.get_array().empty()) return {};
    // A channel can still be listed although its address has changed, so the absence of its
    // addresses alone does not make it a candidate.
    auto listed = provider_entry_available(connection_, channel, sealed_.round);
    if (!listed) return std::unexpected(listed.error());
    if (*listed) return {};
    return add_candidate(channel, id.get_string(), source_id.get_string(), source->second, urls.get_array());
  }

  // Gathers the evidence for each address and adds the channel only if none of them speaks against
  // it. New probe targets wait in a local list until then, so a channel dropped halfway leaves no
  // probes behind that no candidate needs.
  Result<void> add_candidate(const bj::value& channel, std::string_view id, std::string_view source_id,
                             const bj::value& source, const bj::array& urls) {
    const bool allow_http = http_grant(source);
    CleanupCandidate candidate{std::string(id), std::string(source_id), {}};
    std::vector<CleanupProbeTarget> noted;
    for (std::uint64_t ordinal = 0; ordinal < urls.size(); ++ordinal) {
      const std::string_view url = urls[ordinal].get_string();
      std::string key = cleanup_target_key(url, allow_http);
      auto evidence = read_channel_health_rows(connection_, source, channel, ordinal, caller_.platform,
                                               caller_.now_ms, key);
      if (!evidence) return std::unexpected(evidence.error());
      // One address that was lately reachable, or is known not to be gone, settles the channel
      // whatever the others say.
      if (evidence->kind == TargetEvidence::Kind::RecentlyReachable ||
          evidence->kind == TargetEvidence::Kind::NotGone) {
        return {};
      }
      std::optional<CleanupProbeResult> prior;
      if (evidence->kind == TargetEvidence::Kind::GoneConfirmed) {
        // The earlier confirmation travels with the check, so this address gets no new probe on
        // behalf of this channel.
        prior = evidence->confirmed;
      } else {
        noted.push_back({key, std::string(url), allow_http});
      }
      auto fingerprint = catalog::health_target_fingerprint(source, channel, ordinal);
      if (!fingerprint) return std::unexpected(fingerprint.error());
      // The key is moved only here, after the evidence read and the noted target have used it.
      candidate.checks.push_back({std::move(key), std::move(*fingerprint), std::move(prior), ordinal});
    }
    // Tested after the evidence, so the deferred count rises only for channels that would have
    // become candidates.
    if (sealed_.candidates.size() >= kCleanupCandidateCap) {
      ++sealed_.deferred_count;
      return {};
    }
    // Channels may share an address, which is probed once. If the first has b and the second has
    // c1 and b, the targets are b and c1, while the second channel still holds two checks.
    for (auto& target : noted) {
      if (target_keys_.insert(target.target_key).second) sealed_.probe_targets.push_back(std::move(target));
    }
    sealed_.candidates.push_back(std::move(candidate));
    return {};
  }

  // Reads the names of a source once and keeps them for its other events. The returned pointer
  // stays valid while more sources are added, because a std::map does not move its elements; a
  // hash map with open addressing would break this. A failed read is not kept.
  Result<const EntryChannelNames*> event_names(std::string_view source_id) {
    const auto found = names_.find(source_id);
    if (found != names_.end()) return &found->second;
    auto names = read_entry_channel_names(connection_, source_id, check_);
    if (!names) return std::unexpected(names.error());
    return &names_.emplace(std::string(source_id), std::move(*names)).first->second;
  }

  // The references are borrowed, so a scan must not outlive the transaction callback that creates
  // it.
  Connection& connection_;
  SealedCleanupRound& sealed_;
  const CleanupCaller& caller_;
  const database::InterruptCheck& check_;
  // The transparent comparison lets a string view be looked up without building a string first.
  std::map<std::string, EntryChannelNames, std::less<>> names_;
  std::unordered_set<std::string> target_keys_;
};

}  // namespace

bool http_grant(const bj::value& source) {
  const bj::value grant = member_or_null(source, "allowHttp");
  return grant.is_bool() && grant.get_bool();
}

const bj::value& empty_cleanup_catalog() {
  static const bj::value empty = bj::object{{"sources", bj::array()}, {"channels", bj::array()}};
  return empty;
}

// Keeps the order of the round's sources and one entry for each, with none as a placeholder.
// Callers pair the two lists by position, so an entry must not be left out.
Result<std::vector<std::optional<std::int64_t>>> read_snapshot_state(Connection& connection, const Round& round) {
  std::vector<std::optional<std::int64_t>> states;
  for (const auto& proof : round.sources) {
    auto state = read_one_state(connection, round, proof);
    if (!state) return std::unexpected(state.error());
    states.push_back(*state);
  }
  return states;
}

Result<SealedCleanupRound> seal_source_cleanup_round(const database::ReadyStorage& storage,
                                                     const CleanupFinish& request, const CleanupCaller& caller,
                                                     const database::InterruptCheck& check) {
  if (request.schema_version != 1 || !is_round_id(request.round_id)) return cleanup_invalid();
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  auto connection = database::open_main_database(storage.root.database(), false, database::kLongBusySeconds);
  if (!connection) return std::unexpected(connection.error());
  // Proof, snapshot states, scan and the change of state share one write transaction, so no other
  // writer can alter the catalog between the scan and the mark.
  return database::run_write_transaction<SealedCleanupRound>(
      *connection, check, [&](Connection& c) -> Result<SealedCleanupRound> {
        // Must come before the snapshot states are read, because their query joins the transport
        // state table.
        if (auto ensured = ensure_transport_tables(c); !ensured) return std::unexpected(ensured.error());
        auto round = read_cleanup_round_proof(c, request.round_id, 0, caller);
        if (!round) return std::unexpected(round.error());
        auto states = read_snapshot_state(c, *round);
        if (!states) return std::unexpected(states.error());
        std::unordered_set<std::string> fresh;
        // A round with no sources or with unknown coverage can't prove that a channel is listed
        // nowhere, so it never counts as all fresh.
        bool all_fresh = !round->unknown_coverage && !states->empty();
        for (std::size_t i = 0; i < states->size() && i < round->sources.size(); ++i) {
          const bj::value id = member_or_null(round->sources[i].definition, "id");
          if ((*states)[i] && id.is_string()) fresh.emplace(id.get_string());
          if (!(*states)[i]) all_fresh = false;
        }
        // The round and the states are moved away here, so the fresh set and all_fresh have to be
        // worked out before this line.
        SealedCleanupRound sealed{request.round_id, std::move(*round), std::move(*states), {}, {}, {}, 0, all_fresh};
        // With no fresh source neither events nor candidates could be found, so the scan is
        // skipped. The round is sealed all the same, with empty lists.
        if (!fresh.empty()) {
          ChannelScan scan(c, sealed, caller, check);
          if (auto scanned = scan.run(fresh); !scanned) return std::unexpected(scanned.error());
        }
        auto changed = database::map_sqlite_failed(database::execute_with_params(
            c, "UPDATE source_cleanup_round SET state=1 WHERE id=?1 AND state=0",
            {std::string_view(request.round_id)}));
        if (!changed) return std::unexpected(changed.error());
        // Exactly one row must go from state 0 to 1. Anything else means that the round is no
        // longer open, and the result of the scan is dropped.
        if (*changed != 1) return fail("source-cleanup-round-stale");
        return sealed;
      });
}

Result<void> check_cleanup_membership(const database::ReadyStorage& storage, const SealedCleanupRound& sealed,
                                      const CleanupCaller& caller, const database::InterruptCheck& check) {
  if (auto checked = database::ask_check(check); !checked) return checked;
  auto checked = database::run_read_snapshot<bool>(
      storage, database::kLongBusySeconds, [&](Connection& connection) -> Result<bool> {
        auto round = read_cleanup_round_proof(connection, sealed.round_id, 1, caller);
        if (!round) return std::unexpected(round.error());
        auto states = read_snapshot_state(connection, *round);
        if (!states) return std::unexpected(states.error());
        // Compares all entries, so a source that gained a fresh snapshot since the seal counts as
        // a change just like one that lost it.
        if (*states != sealed.snapshot_states) return fail("source-cleanup-membership-changed");
        return true;
      });
  if (!checked) return std::unexpected(checked.error());
  // Asked again after the read, so an interruption that arrived meanwhile is not answered with
  // success.
  return database::ask_check(check);
}

}  // namespace zorvex::sources
