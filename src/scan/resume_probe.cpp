#include "scan/resume_probe.h"

#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/data_protection.h"
#include "common/json/writer.h"
#include "discovery/media_probe.h"
#include "scan/probe_verdicts.h"
#include "scan/resume_open.h"
#include "scan/resume_probe_plan.h"

namespace zorvex::scan {
namespace {

using database::ReadyStorage;

constexpr std::chrono::milliseconds kWatchInterval{20};

// The plan check before and after a probe: the stored revisions and the reviewed sources still
// bind the plan, under the storage generation the plan was opened with.
Result<void> check_probe_plan(const StepScope& job, const ResumeLease& lease, const ProbeTarget& target) {
  if (auto open = check_canceled(lease); !open) return open;
  const PlanRevisions& revisions = target.revisions;
  auto checked = storage_step<bool>(job, revisions.storage_generation, [&](const ReadyStorage& ready) -> Result<bool> {
    auto verified = verify_probe_revisions(ready, revisions, target.header, job.interrupt);
    if (!verified) return std::unexpected(verified.error());
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  return check_canceled(lease);
}

bool connection_level(std::string_view code) {
  return code == "connectivity-failure" || code == "dns-failure" || code == "tls-failure";
}

// The network probe, abandoned within 20 ms once the request is refused or the plan closed.
ProbeOutcome watched_probe(const StepScope& job, const ResumeLease& lease,
                                 const ProbeTarget& target) {
  std::stop_source stop;
  std::jthread watcher([&](std::stop_token done) {
    while (!done.stop_requested()) {
      if (!job.interrupt() || lease.handle().canceled.load()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(kWatchInterval);
    }
  });
  discovery::MediaProbeInput input;
  input.url = std::string(target.stream_address.reveal());
  input.allow_http = target.allow_http;
  input.budget_ms = target.budget_ms;
  if (target.budget_ms == 20000) input.first_response_ms = 3000;
  auto outcome = discovery::probe_media_resources(input, stop.get_token());
  protection::wipe(input.url);
  watcher.request_stop();
  watcher.join();
  if (stop.stop_requested()) return fail("canceled");
  return outcome;
}

}  // namespace

Result<std::string> probe_resume_candidate(const StepScope& job, const std::shared_ptr<ScanResumeRegistry>& registry,
                                           const ProbeRequest& request) {
  if (request.schema_version != 1 || request.candidate_key.empty() || request.candidate_key.size() > 256) {
    return fail("scan-resume-probe-invalid");
  }
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto lease = lookup_resume_plan(registry, request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  const std::uint64_t admitted_at = resume_now_ms();
  if (admitted_at == 0) return fail("scan-resume-clock-invalid");
  auto target = prepare_resume_probe(*lease, request.candidate_key, admitted_at);
  if (!target) return std::unexpected(target.error());
  if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  if (auto begun = begin_resume_probe(*lease, target->reservation_id); !begun) {
    return std::unexpected(begun.error());
  }
  // Whatever ends the call, the probe is ended (its origin cools) and the memo key given back.
  struct Running {
    ResumePlanHandle& handle;
    const ProbeTarget& target;
    bool ended = false;
    bool claimed = false;
    ~Running() {
      if (!ended) abandon_resume_probe(handle, target.reservation_id, resume_now_ms());
      if (claimed) release_probe_claim(handle, target.memo_key);
    }
  } running{lease->handle(), *target};

  std::optional<ProbeMemoEntry> remembered;
  if (!target->plain_http && target->host_down) {
    auto peeked = peek_probe_memo(*lease, target->memo_key, resume_now_ms());
    if (!peeked) return std::unexpected(peeked.error());
    remembered = *peeked;
  } else if (!target->plain_http) {
    while (true) {
      if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
      const std::uint64_t now = resume_now_ms();
      if (now == 0) return fail("scan-resume-clock-invalid");
      auto lookup = claim_probe_memo(*lease, target->memo_key, now);
      if (!lookup) return std::unexpected(lookup.error());
      remembered = lookup->verdict;
      running.claimed = lookup->claimed;
      if (remembered || running.claimed) break;
      // Another call probes this address: its outcome is worth waiting for.
      std::this_thread::sleep_for(kWatchInterval);
      if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
    }
  }

  ProbeFinding finding;
  std::uint64_t observed_at = resume_now_ms();
  bool network = false;
  bool connect_failure = false;
  std::uint64_t server_delay = 0;
  if (target->plain_http) {
    finding = ProbeFinding{boost::json::object{{"kind", "unsupported"}}, "UnsupportedHere"};
  } else if (target->host_down && !remembered) {
    finding = ProbeFinding{boost::json::object{{"kind", "host-down"}}, "TemporaryUnavailable"};
  } else if (remembered) {
    finding = expand_memo_verdict(remembered->verdict);
    observed_at = remembered->observed_at;
  } else {
    network = true;
    const ProbeOutcome outcome = watched_probe(job, *lease, *target);
    observed_at = resume_now_ms();
    finding = classify_probe_outcome(outcome);
    connect_failure = outcome ? connection_level(outcome->reason_code) : connection_level(outcome.error().code);
    if (outcome) server_delay = retry_after_ms(*outcome, observed_at);
  }
  running.ended = true;
  if (auto ended = end_resume_probe(*lease, target->reservation_id, network, observed_at, server_delay); !ended) {
    return std::unexpected(ended.error());
  }
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  if (auto open = check_canceled(*lease); !open) return std::unexpected(open.error());
  if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
  const std::uint64_t recorded_at = resume_now_ms();
  if (recorded_at == 0) return fail("scan-resume-clock-invalid");
  boost::json::object observation = build_probe_observation(target->head, observed_at, finding);
  ProbeRecord record;
  record.candidate_index = target->candidate_index;
  record.reservation_id = target->reservation_id;
  record.observation = observation;
  record.observed_at = observed_at;
  record.memo_verdict = memo_verdict_of(finding.evidence, finding.verdict);
  record.cool = network;
  record.connect_failure = connect_failure;
  record.origin = target->origin;
  record.memo_key = target->memo_key;
  record.recorded_at = recorded_at;
  if (auto recorded = record_probe_observation(*lease, record); !recorded) {
    return std::unexpected(recorded.error());
  }
  return zorvex::json::json_value_to_text(boost::json::value(std::move(observation)));
}


}  // namespace zorvex::scan
