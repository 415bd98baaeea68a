/*
 * Carries out the last step of a source cleanup round inside one gated write. The round is read
 * again and compared with its sealed copy, the probe results are checked, and each candidate
 * channel ends up either archived or deferred. Archiving only adds the channel id to the
 * preferences' removedChannels, while an expired live event is taken out of the catalog itself.
 * Changed texts and new health records go to the catalog transaction together, then the round row
 * is deleted and the revisions are read for the answer. Decisions must come before the write,
 * because they fill the lists that the write consumes.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <unordered_map>
#include <unordered_set>

#include "catalog/catalog_apply.h"
#include "catalog/health_document.h"
#include "catalog/pair_capture.h"
#include "catalog/record_validation.h"
#include "common/json/writer.h"
#include "database/connections.h"
#include "database/query_helpers.h"
#include "database/runners.h"
#include "database/storage_errors.h"
#include "sources/cleanup_seal.h"
#include "sources/snapshot_tables.h"

namespace zorvex::sources {
namespace {

namespace bj = boost::json;
using database::Connection;

// Caps the whole removedChannels list, old entries included, not just what one round adds. With
// 99,999 ids stored, archiving one more reaches 100,000 and passes, while archiving two fails the
// round.
constexpr std::uint64_t kRemovedChannelLimit = 100'000;

// The branches run in order, so a 2xx whose body was not recognized falls past the first test and
// becomes NotChecked, as a 302 does. A 404 or 410 ends as TemporaryUnavailable like a 500. The
// verdict therefore cannot tell that an address is gone, and readers have to look at the status
// kept in the evidence.
std::string_view verdict_of(const CleanupProbeResult& result) {
  if (!result.status) return "TemporaryUnavailable";
  const std::uint16_t status = *result.status;
  if (status >= 200 && status <= 299 && result.content_recognized) return "Reachable";
  if (status == 401 || status == 403 || status == 451) return "AccessDenied";
  if (status < 400) return "NotChecked";
  return "TemporaryUnavailable";
}

// Builds one stored observation of one address. The observerProfile matters beyond bookkeeping:
// read_channel_health_rows treats a 404 or 410 as confirmed only under this same profile, so a
// different value here would stop later rounds from recognizing the cleanup's own findings.
bj::object health_record(const CleanupCandidate& candidate, const CleanupTargetCheck& check,
                           const CleanupProbeResult& result, std::string_view platform) {
  // Stands when no HTTP answer came. The http form replaces it whole, so a record never carries a
  // status without the matching kind.
  bj::object evidence{{"kind", "network-failure"}};
  if (result.status) {
    evidence = {{"contentRecognized", result.content_recognized}, {"kind", "http"}, {"status", *result.status}};
  }
  return {{"channelId", candidate.channel_id},
          {"checkedUrlOrdinal", check.ordinal},
          {"evidence", std::move(evidence)},
          {"observedAt", result.observed_at},
          {"observerProfile", kCleanupProbeProfile},
          {"origin", "local"},
          {"platform", platform},
          {"schemaVersion", 1},
          {"sourceId", candidate.source_id},
          {"targetFingerprint", check.target_fingerprint},
          {"verdict", verdict_of(result)}};
}

// The probe results by target key, each checked against the sealed targets and the round's time.
Result<std::unordered_map<std::string, CleanupProbeResult>> index_probe_results(const SealedCleanupRound& sealed,
                                                                                 const CleanupApply& apply,
                                                                                 std::uint64_t now_ms) {
  // Collects the sealed keys first, so that a result for a target the round never chose is
  // refused.
  std::unordered_set<std::string> targets;
  for (const auto& target : sealed.probe_targets) targets.insert(target.target_key);
  std::unordered_map<std::string, CleanupProbeResult> results;
  for (const auto& result : apply.results) {
    // A status must lie in 100 to 599, and recognized content is accepted only with a 2xx. Without
    // a status there was no body to recognize, so the flag must then be false: 404 with recognized
    // content fails, as does no status with it.
    const bool status_ok = result.status ? (*result.status >= 100 && *result.status <= 599 &&
                                            (!result.content_recognized || (*result.status >= 200 && *result.status <= 299)))
                                         : !result.content_recognized;
    // Both time bounds are inclusive: a result may be as old as the round's start and as new as
    // now. The emplace comes last and doubles as the duplicate test, since a second result for the
    // same key inserts nothing. One bad result rejects the whole set.
    if (!targets.contains(result.target_key) || result.observed_at < sealed.round.started_ms ||
        result.observed_at > now_ms || !status_ok || !results.emplace(result.target_key, result).second) {
      return cleanup_invalid();
    }
  }
  return results;
}

bool is_gone_status(const CleanupProbeResult& result) {
  return result.status && (*result.status == 404 || *result.status == 410);
}

// Holds the state of one apply: decide and collect_expired gather ids and health records,
// write_changes stores them. The constructor arguments are kept as references, so they must
// outlive the object, and run is meant for a single call because the lists are not cleared.
class ApplyRun {
 public:
  ApplyRun(Connection& connection, const SealedCleanupRound& sealed, const CleanupApply& apply,
           const CleanupCaller& caller, const database::InterruptCheck& check)
      : c_(connection), sealed_(sealed), apply_(apply), caller_(caller), check_(check) {}

  // Proves first that the round still stands, then decides, then writes. Any error leaves at once,
  // before the round row is deleted.
  Result<CleanupFinished> run() {
    auto round = read_cleanup_round_proof(c_, sealed_.round_id, 1, caller_);
    if (!round) return std::unexpected(round.error());
    // The seal was made under one configuration and one set of snapshot states. If either differs
    // now, the sealed candidates may no longer follow from the stored data, so the round is
    // refused rather than adjusted.
    if (round->config_hash != sealed_.round.config_hash) return fail("source-cleanup-authority-changed");
    auto states = read_snapshot_state(c_, *round);
    if (!states) return std::unexpected(states.error());
    if (*states != sealed_.snapshot_states) return fail("source-cleanup-membership-changed");
    // With sources that are not all fresh and no expired events to handle, the round closes
    // without looking at candidates or probe results. Only the deferred count from the seal is
    // reported. Expired events alone are enough to carry on past this point.
    if (!sealed_.all_fresh && sealed_.expired_event_ids.empty()) {
      if (auto deleted = delete_round(); !deleted) return std::unexpected(deleted.error());
      return result("coverage-incomplete", {}, sealed_.deferred_count);
    }
    auto results = index_probe_results(sealed_, apply_, caller_.now_ms);
    if (!results) return std::unexpected(results.error());
    results_ = std::move(*results);
    auto pair = catalog::capture_record_pair(c_);
    if (!pair) return std::unexpected(pair.error());
    // An absent catalog can be stood in for by an empty one, but absent preferences end the round:
    // without them nothing tells which channels are favorites.
    if (!pair->preferences_value) return cleanup_invalid();
    // The working values are copies, so the pair keeps the prior state that write_changes later
    // hands over as the base of the transaction.
    bj::value catalog = pair->catalog_value ? *pair->catalog_value : empty_cleanup_catalog();
    bj::value preferences = *pair->preferences_value;
    auto channels = index_member(catalog, "channels");
    if (!channels) return std::unexpected(channels.error());
    auto sources = index_member(catalog, "sources");
    if (!sources) return std::unexpected(sources.error());
    // Starts from what the seal already put off; collect_expired and decide add to it.
    deferred_ = sealed_.deferred_count;
    if (auto expired = collect_expired(preferences); !expired) return std::unexpected(expired.error());
    for (const auto& candidate : sealed_.candidates) {
      if (auto decided = decide(candidate, preferences, *channels, *sources); !decided) {
        return std::unexpected(decided.error());
      }
    }
    // Moving the catalog away is fine here, because the channel and source indexes hold values of
    // their own and are no longer needed.
    auto written = write_changes(*pair, std::move(catalog), std::move(preferences));
    if (!written) return std::unexpected(written.error());
    if (auto deleted = delete_round(); !deleted) return std::unexpected(deleted.error());
    return result(apply_.budget_exhausted ? "budget-exhausted" : "completed", expired_, deferred_);
  }

 private:
  using Index = std::unordered_map<std::string, bj::value>;

  // A missing or non-array member fails the round instead of counting as an empty list.
  Result<Index> index_member(const bj::value& catalog, std::string_view key) {
    const bj::value list = member_or_null(catalog, key);
    if (!list.is_array()) return cleanup_invalid();
    return index_cleanup_sources_by_id({list.get_array().begin(), list.get_array().end()});
  }

  Result<void> collect_expired(const bj::value& preferences) {
    if (sealed_.expired_event_ids.empty()) return {};
    auto gate = scan_checkpoint_allows_expiry(c_, sealed_.round.catalog_revision);
    if (!gate) return std::unexpected(gate.error());
    // When the checkpoint does not allow expiry, the events are put off as a group: three sealed
    // ids raise the deferred count by three and none is removed.
    if (!*gate) {
      deferred_ += sealed_.expired_event_ids.size();
      return {};
    }
    for (const auto& id : sealed_.expired_event_ids) {
      if (auto checked = database::ask_check(check_); !checked) return checked;
      // An event the user marked as favorite or already removed stays in the catalog, and it is
      // not counted as deferred.
      if (!read_favorite_removed_lists(preferences, id)) expired_.push_back(id);
    }
    return {};
  }

  // Settles one candidate. Archiving starts as a possibility that any test can withdraw and none
  // can restore, so the channel goes only if every check agrees.
  Result<void> decide(const CleanupCandidate& candidate, const bj::value& preferences, const Index& channels,
                      const Index& sources) {
    if (auto checked = database::ask_check(check_); !checked) return checked;
    const auto channel = channels.find(candidate.channel_id);
    const auto source = sources.find(candidate.source_id);
    if (channel == channels.end() || source == sources.end()) return fail("source-cleanup-target-changed");
    bool archive = !read_favorite_removed_lists(preferences, candidate.channel_id) &&
                   is_source_channel_id(channel->second);
    // The snapshot lookup runs only while archiving is still open. A channel that a source of the
    // round still lists stays, whatever its addresses answered.
    if (archive) {
      auto listed = provider_entry_available(c_, channel->second, sealed_.round);
      if (!listed) return std::unexpected(listed.error());
      archive = !*listed;
    }
    const bj::value urls = member_or_null(channel->second, "urls");
    for (const auto& check : candidate.checks) {
      // The ordinal comes from the seal and is tested against the current list before use: with
      // two addresses, ordinal 2 is already out of range.
      if (!urls.is_array() || check.ordinal >= urls.get_array().size() ||
          !urls.get_array()[check.ordinal].is_string()) {
        return cleanup_invalid();
      }
      const std::string_view url = urls.get_array()[check.ordinal].get_string();
      auto fingerprint = catalog::health_target_fingerprint(source->second, channel->second, check.ordinal);
      if (!fingerprint) return std::unexpected(fingerprint.error());
      // Both values are computed again from the current channel and source. The key covers the
      // address and its HTTP grant, so a changed address or grant stops the round before an old
      // probe result is applied to a different target.
      if (cleanup_target_key(url, http_grant(source->second)) != check.target_key ||
          *fingerprint != check.target_fingerprint) {
        return fail("source-cleanup-target-changed");
      }
      auto archivable = check_archivable(check, url, source->second, channel->second);
      if (!archivable) return std::unexpected(archivable.error());
      // The loop goes on after a refusal, so the remaining addresses are still compared with the
      // seal and their probe results are still recorded as health.
      if (!*archivable) archive = false;
      if (const auto probed = results_.find(check.target_key); probed != results_.end()) {
        health_records_.push_back(health_record(candidate, check, probed->second, caller_.platform));
      }
    }
    // A candidate counts once, however many of its addresses failed: it is either archived or adds
    // one to the deferred count.
    if (archive) {
      archived_.push_back(candidate.channel_id);
    } else {
      ++deferred_;
    }
    return {};
  }

  // Whether this one address lets the channel go: confirmed gone (404 or 410) within a day, with
  // nothing newer or reachable stored and no snapshot of the round carrying it.
  Result<bool> check_archivable(const CleanupTargetCheck& check, std::string_view url, const bj::value& source,
                                const bj::value& channel) {
    auto evidence = read_channel_health_rows(c_, source, channel, check.ordinal, caller_.platform, caller_.now_ms,
                                             check.target_key);
    if (!evidence) return std::unexpected(evidence.error());
    const auto probed = results_.find(check.target_key);
    const CleanupProbeResult* p = probed == results_.end() ? nullptr : &probed->second;
    const CleanupProbeResult* r = check.prior ? &*check.prior : nullptr;
    // A probe from this round takes precedence over the prior result kept in the seal. With
    // neither, there is nothing to judge and the address is refused below.
    const CleanupProbeResult* e = p != nullptr ? p : r;
    bool blocked = false;
    // Without a fresh probe, only a stored confirmation at least as new as the sealed prior will
    // do: for a prior at 5,000, one at 4,000 blocks and one at 5,000 passes. A 404 or 410 seen
    // under another profile needs a strictly newer probe to back it. In the remaining cases a
    // fresh probe is required.
    if (p == nullptr && evidence->kind == TargetEvidence::Kind::GoneConfirmed && r != nullptr) {
      blocked = evidence->observed_at < r->observed_at;
    } else if (evidence->kind == TargetEvidence::Kind::GoneObserved) {
      blocked = !(p != nullptr && p->observed_at > evidence->observed_at);
    } else {
      blocked = p == nullptr;
    }
    if (blocked || e == nullptr || !is_gone_status(*e) || evidence->kind == TargetEvidence::Kind::RecentlyReachable ||
        evidence->kind == TargetEvidence::Kind::NotGone) {
      return false;
    }
    // A time ahead of now counts as age 0, since the unsigned subtraction would otherwise wrap to
    // a huge age. The window is open at its end: 86,399,999 ms passes and 86,400,000 does not.
    const std::uint64_t age = e->observed_at > caller_.now_ms ? 0 : caller_.now_ms - e->observed_at;
    if (age >= kCleanupEvidenceWindowMs) return false;
    // Asked last, so the query runs only for an address that passed the other tests. An available
    // entry of a round source with the same address keeps the channel.
    auto shared = sources_sharing_transport(c_, url, sealed_.round);
    if (!shared) return std::unexpected(shared.error());
    return !*shared;
  }

  // Produces text only for the parts that changed; an unset text means that part is left alone
  // further down.
  Result<void> write_changes(const catalog::CapturedPair& prior, bj::value catalog, bj::value preferences) {
    std::optional<std::string> catalog_text;
    std::optional<std::string> preferences_text;
    std::optional<std::string> health_text;
    if (!archived_.empty()) {
      if (!preferences.is_object()) return cleanup_invalid();
      auto& object = preferences.as_object();
      if (!object.contains("removedChannels")) object["removedChannels"] = bj::array();
      bj::value& removed = object["removedChannels"];
      if (!removed.is_array()) return cleanup_invalid();
      // The sum is tested before anything is appended, so a round over the limit fails as a whole
      // instead of archiving some of its channels.
      if (removed.get_array().size() + archived_.size() > kRemovedChannelLimit) {
        return fail("source-cleanup-preference-limit");
      }
      for (const auto& id : archived_) removed.get_array().emplace_back(id);
      preferences_text = zorvex::json::json_value_to_text(preferences);
    }
    if (!expired_.empty()) {
      bj::value* channels = catalog.is_object() ? catalog.as_object().if_contains("channels") : nullptr;
      if (channels == nullptr || !channels->is_array()) return cleanup_invalid();
      const std::unordered_set<std::string> gone(expired_.begin(), expired_.end());
      bj::array kept;
      for (auto& channel : channels->get_array()) {
        const bj::value id = member_or_null(channel, "id");
        // The id is copied out before the channel is moved into the kept list. Channels without a
        // string id are kept, as they cannot match an expired one.
        if (!(id.is_string() && gone.contains(std::string(id.get_string())))) kept.push_back(std::move(channel));
      }
      *channels = std::move(kept);
      catalog_text = zorvex::json::json_value_to_text(catalog);
    }
    if (!health_records_.empty()) {
      const bj::object document{{"records", health_records_}, {"schemaVersion", 1}};
      health_text = zorvex::json::json_value_to_text(document);
      // The new records pass through the same parser that guards reading, so a record it would
      // refuse fails here and is not stored.
      if (auto parsed = catalog::parse_health_document(*health_text); !parsed) return std::unexpected(parsed.error());
    }
    auto revisions = read_catalog_view_revisions(c_);
    if (!revisions) return std::unexpected(revisions.error());
    if (!catalog_text && !preferences_text && !health_text) return {};
    // Catalog and preferences are validated as a pair. The side that did not change is filled in
    // with its prior text, so a new preferences text is checked beside the catalog it will live
    // with.
    auto records = catalog::validate_catalog_record(
        database::RecordPair{catalog_text ? catalog_text : prior.catalog_text,
                             preferences_text ? preferences_text : prior.preferences_text});
    if (!records) return std::unexpected(records.error());
    catalog::ApplyRequest request;
    request.prior_pair = prior;
    // Only changed sides enter the request, in step with the two flags passed to the transaction.
    if (catalog_text) request.catalog_record = std::move(records->catalog);
    if (preferences_text) request.preferences_record = std::move(records->preferences);
    auto applied = catalog::apply_catalog_transaction(
        c_, {catalog_text.has_value(), preferences_text.has_value()}, health_text,
        {revisions->catalog, revisions->health}, {}, std::move(request), check_);
    if (!applied) return std::unexpected(applied.error());
    return {};
  }

  Result<void> delete_round() {
    auto deleted = database::map_sqlite_failed(database::execute_with_params(
        c_, "DELETE FROM source_cleanup_round WHERE id=?1", {std::string_view(sealed_.round_id)}));
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  }

  // Reads the revisions at the time of the call, so run must call it after write_changes for the
  // answer to show the new ones. The values are given by position and have to follow the field
  // order of CleanupFinished.
  Result<CleanupFinished> result(std::string status, std::vector<std::string> expired, std::uint64_t deferred) {
    auto revisions = read_catalog_view_revisions(c_);
    if (!revisions) return std::unexpected(revisions.error());
    return CleanupFinished{1,
                           true,
                           std::move(status),
                           archived_.size(),
                           std::move(expired),
                           apply_.checked_targets,
                           deferred,
                           std::to_string(revisions->catalog),
                           std::to_string(revisions->health),
                           std::to_string(revisions->view)};
  }

  Connection& c_;
  const SealedCleanupRound& sealed_;
  const CleanupApply& apply_;
  const CleanupCaller& caller_;
  const database::InterruptCheck& check_;
  // Keyed by target key, so one probe can serve several channels that share an address and grant.
  std::unordered_map<std::string, CleanupProbeResult> results_;
  std::vector<std::string> expired_;
  std::vector<std::string> archived_;
  // Filled by decide even for channels that are not archived.
  bj::array health_records_;
  std::uint64_t deferred_ = 0;
};

}  // namespace

Result<CleanupFinished> finish_source_cleanup_round(const database::ReadyStorage& storage,
                                                    const SealedCleanupRound& sealed, const CleanupApply& apply,
                                                    const CleanupCaller& caller,
                                                    const database::InterruptCheck& check) {
  // Refuses an interrupted call or oversized input before a write is begun. The size test also
  // bounds the work index_probe_results does inside it.
  if (auto checked = database::ask_check(check); !checked) return std::unexpected(checked.error());
  if (apply.results.size() > kCleanupProbeLimit || apply.checked_targets > kCleanupProbeLimit) {
    return cleanup_invalid();
  }
  return database::run_gated_write<CleanupFinished>(
      storage, check, database::kLongBusySeconds, [&](Connection& connection) -> Result<CleanupFinished> {
        return ApplyRun(connection, sealed, apply, caller, check).run();
      });
}

}  // namespace zorvex::sources
