/*
 * Runs the plan's side of a probe as short steps that take the plan lock, check or change the
 * shared state and let go. Preparing copies what the network probe needs into a target, so nothing
 * in it points into the plan afterwards. The caller marks the reservation, probes without the
 * lock, then ends or abandons the mark. Recording feeds the failure counts and remembered verdicts
 * that later preparations and memo lookups read.
 */
#include "scan/resume_probe_plan.h"

#include <algorithm>

#include "common/json/writer.h"
#include "discovery/url.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

std::unexpected<Error> probe_invalid() { return fail("scan-resume-probe-invalid"); }

// The quarantine code is left at its default here, so a quarantined plan still answers a peek.
constexpr PlanPreamble kCanceledOnly{};
constexpr PlanPreamble kOwnerQuarantined{.quarantined = "scan-resume-owner-quarantined"};

void wipe(std::string& text) { std::fill(text.begin(), text.end(), '\0'); }

// A verdict stamped later than now came from a clock that went back: it is forgotten.
std::optional<ProbeMemoEntry> usable_verdict(ResumePlanState& state, const Sha256Digest& key, std::uint64_t now_ms) {
  const auto found = state.probe_memo.verdicts.find(key);
  if (found == state.probe_memo.verdicts.end()) return std::nullopt;
  // An entry stamped exactly now is still usable: with now at 1000, a stamp of 1000 is returned
  // and 1001 is erased.
  if (found->second.observed_at > now_ms) {
    state.probe_memo.verdicts.erase(found);
    return std::nullopt;
  }
  return found->second;
}

}  // namespace

Sha256Digest probe_memo_key_for_url(std::string_view address, bool allow_http, std::string_view platform,
                                    std::string_view observer_profile, std::uint64_t budget_ms) {
  std::string quoted = zorvex::json::quoted(address);
  const Sha256Digest address_hash = sha256(quoted);
  // The quoted text holds the stream address in the clear and is no longer needed once hashed.
  wipe(quoted);
  return probe_memo_key(address_hash, allow_http, platform, observer_profile, budget_ms);
}

Result<bool> check_probe_urls(const bj::value& urls, bool allow_http) {
  const auto* addresses = urls.if_array();
  if (addresses == nullptr) return probe_invalid();
  bool plain_http = false;
  // The loop goes on after the first plain http address, so a malformed one later in the list
  // still fails the whole check.
  for (const auto& address : *addresses) {
    const auto* text = address.if_string();
    if (text == nullptr) return probe_invalid();
    auto url = discovery::parse_url(*text);
    if (!url) return probe_invalid();
    plain_http = plain_http || (url->scheme == "http" && !allow_http);
  }
  return plain_http;
}

Result<ProbeTarget> prepare_resume_probe(const ResumeLease& lease, std::string_view candidate_key, std::uint64_t now_ms) {
  auto locked = lock_plan(lease, kOwnerQuarantined);
  if (!locked) return std::unexpected(locked.error());
  ResumePlanState& state = **locked;
  if (auto fresh = check_plan_age(state.plan, state.plan.revisions, now_ms); !fresh) {
    return std::unexpected(fresh.error());
  }
  const CachedCandidate* cached = nullptr;
  for (const auto& [index, candidate] : state.take_cache) {
    const auto* key = member_or_null(candidate.channel, "key").if_string();
    if (key == nullptr || *key != candidate_key) continue;
    // The whole cache is scanned rather than stopping at the first match, so two candidates
    // sharing a key are refused instead of one being picked.
    if (cached != nullptr) return probe_invalid();
    cached = &candidate;
  }
  if (cached == nullptr || cached->observation || cached->work != TakeWork::Probe) return probe_invalid();
  auto reservation = find_reservation(state.owner, cached->reservation_id);
  if (!reservation) return std::unexpected(reservation.error());
  const auto entry = state.directory.find(cached->candidate_index);
  // The end check has to stay ahead of the entry's dereference.
  if (reservation->candidate_index != cached->candidate_index || entry == state.directory.end() ||
      entry->second.origin_token != reservation->origin) {
    return probe_invalid();
  }
  const bj::value& urls = member_or_null(member_or_null(cached->channel, "channel"), "urls");
  const auto* url_list = urls.if_array();
  if (url_list == nullptr || url_list->empty() || !(*url_list)[0].is_string()) return probe_invalid();
  const std::string_view first = (*url_list)[0].get_string();
  // The origin is worked out again from the address itself, so a cached address that now leads to
  // another origin fails instead of being probed under the old reservation.
  auto origin = origin_token_for_url(first);
  if (!origin) return std::unexpected(origin.error());
  if (*origin != reservation->origin) return fail("scan-origin-authentication-failed");

  // The pointers taken below lead into this copy, so it has to live until the target is filled.
  const bj::value header(state.plan.header);
  const auto* definitions = member_or_null(header, "sourceDefinitions").if_array();
  if (definitions == nullptr) return probe_invalid();
  const bj::value* definition = nullptr;
  for (const auto& candidate_definition : *definitions) {
    if (member_or_null(member_or_null(candidate_definition, "source"), "id") ==
        member_or_null(cached->candidate, "sourceId")) {
      definition = &candidate_definition;
      break;
    }
  }
  if (definition == nullptr) return probe_invalid();
  const auto* allow = member_or_null(member_or_null(*definition, "source"), "allowHttp").if_bool();
  const bool allow_http = allow != nullptr && *allow;
  auto plain_http = check_probe_urls(urls, allow_http);
  if (!plain_http) return std::unexpected(plain_http.error());
  const auto budget = non_negative_integer(member_or_null(header, "budgetMs"));
  const auto* platform = member_or_null(header, "platform").if_string();
  const auto* observer = member_or_null(header, "observerProfile").if_string();
  if (!budget || platform == nullptr || observer == nullptr) return probe_invalid();

  ProbeTarget target;
  target.reservation_id = reservation->id;
  target.candidate_index = cached->candidate_index;
  target.stream_address = SensitiveString(std::string(first));
  target.head = {member_or_null(cached->candidate, "key"), member_or_null(cached->candidate, "sourceId"),
                 member_or_null(cached->candidate, "sourceFingerprint"), bj::value(*platform)};
  target.revisions = state.plan.revisions;
  target.header = state.plan.header;
  target.memo_key = probe_memo_key_for_url(first, allow_http, *platform, *observer, *budget);
  target.origin = reservation->origin;
  target.budget_ms = *budget;
  target.allow_http = allow_http;
  target.plain_http = *plain_http;
  // A missing entry means no counted failures. A count of 1 leaves host_down false and 2 sets it;
  // recording a cooled probe that connected removes the count.
  const auto failures = state.probe_origin_counts.find(reservation->origin);
  target.host_down = failures != state.probe_origin_counts.end() && failures->second >= 2;
  return target;
}

Result<void> begin_resume_probe(const ResumeLease& lease, std::string_view reservation_id) {
  auto state = lock_plan(lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  return begin_probe_mark((*state)->owner, reservation_id);
}

Result<void> end_resume_probe(const ResumeLease& lease, std::string_view reservation_id, bool cool,
                              std::uint64_t now_ms, std::uint64_t delay_ms) {
  // Cancellation is not checked, so a plan closed during the probe can still clear its mark.
  auto state = lock_plan(lease, {.canceled = false});
  if (!state) return std::unexpected(state.error());
  if (cool) return finish_probe_mark((*state)->owner, reservation_id, now_ms, delay_ms);
  return drop_probe_mark((*state)->owner, reservation_id);
}

void abandon_resume_probe(ResumePlanHandle& handle, std::string_view reservation_id, std::uint64_t now_ms) {
  {
    auto state = handle.state.lock();
    if (state && now_ms != 0 && finish_probe_mark((*state)->owner, reservation_id, now_ms, 0)) return;
  }
  // The inner block has let go of its lock by now, so the state can be locked again.
  if (auto state = handle.state.lock()) (*state)->quarantine();
}

Result<std::optional<ProbeMemoEntry>> peek_probe_memo(const ResumeLease& lease, const Sha256Digest& key,
                                                      std::uint64_t now_ms) {
  auto state = lock_plan(lease, kCanceledOnly);
  if (!state) return std::unexpected(state.error());
  return usable_verdict(**state, key, now_ms);
}

Result<MemoLookup> claim_probe_memo(const ResumeLease& lease, const Sha256Digest& key, std::uint64_t now_ms) {
  auto state = lock_plan(lease, kOwnerQuarantined);
  if (!state) return std::unexpected(state.error());
  MemoLookup lookup;
  lookup.verdict = usable_verdict(**state, key, now_ms);
  if (lookup.verdict) return lookup;
  auto& in_flight = (*state)->probe_memo.in_flight;
  // The size is tested before the insert: with 15 keys in flight a new one is claimed as the 16th,
  // and the next is refused. A key already there fails the insert, so its second caller gets
  // claimed as false.
  lookup.claimed = in_flight.size() < kProbeClaimLimit && in_flight.insert(key).second;
  return lookup;
}

// The erase does not check who holds the key, so only the caller whose lookup came back claimed
// may release it.
void release_probe_claim(ResumePlanHandle& handle, const Sha256Digest& key) {
  if (auto state = handle.state.lock()) (*state)->probe_memo.in_flight.erase(key);
}

void record_probe_memo(std::map<Sha256Digest, ProbeMemoEntry>& memo, const Sha256Digest& key,
                       const ProbeMemoEntry& entry) {
  if (const auto found = memo.find(key); found != memo.end()) {
    // An existing key is updated even when the memo is full; no entry is evicted to make room.
    found->second = entry;
  } else if (memo.size() < kProbeMemoLimit) {
    memo.emplace(key, entry);
  }
}

Result<void> record_probe_observation(const ResumeLease& lease, const ProbeRecord& record) {
  auto locked = lock_plan(lease, kOwnerQuarantined);
  if (!locked) return std::unexpected(locked.error());
  ResumePlanState& state = **locked;
  const auto cached = state.take_cache.find(record.candidate_index);
  // The reservation id must match too, so a late record cannot land on a candidate since taken
  // under another reservation.
  if (cached == state.take_cache.end() || cached->second.reservation_id != record.reservation_id ||
      cached->second.observation) {
    return probe_invalid();
  }
  zorvex::json::SizeCounter counter(kTakeCacheByteLimit + 1);
  zorvex::json::write_value(counter, bj::value(record.observation));
  const std::uint64_t size = counter.size();
  // Compared by subtraction, because adding first could wrap past the 64-bit maximum and slip
  // under the limit.
  if (size > std::numeric_limits<std::uint64_t>::max() - state.cache_bytes) return probe_invalid();
  const std::uint64_t total = state.cache_bytes + size;
  if (total > kTakeCacheByteLimit) return fail("scan-resume-cache-capacity");
  // Nothing is stored until the checks above have passed, so a refused record changes no size. The
  // candidate's size and cache_bytes then grow by the same amount.
  cached->second.observation = record.observation;
  cached->second.size += size;
  state.cache_bytes = total;
  if (record.cool) {
    if (record.connect_failure) {
      auto& count = state.probe_origin_counts[record.origin];
      // Stopping at 255 is enough, since preparing only asks whether the count reached 2.
      if (count < 255) ++count;
    } else {
      state.probe_origin_counts.erase(record.origin);
    }
    if (record.memo_verdict && record.recorded_at >= record.observed_at) {
      record_probe_memo(state.probe_memo.verdicts, record.memo_key, {record.observed_at, *record.memo_verdict});
    }
  }
  return {};
}

}  // namespace zorvex::scan
