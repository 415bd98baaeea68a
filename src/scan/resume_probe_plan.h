// The plan side of a resume probe: choosing the cached candidate to probe and checking that it
// still belongs to its reservation and origin, the probe marks on the reservation, the memo of
// probe verdicts that joins probes of the same target, and recording what a probe observed with
// its candidate. Each operation holds the plan lock only for its own step; the caller reads the
// clock and runs the network probe between them.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/sensitive_string.h"
#include "scan/resume_registry.h"

namespace zorvex::scan {

inline constexpr std::size_t kProbeClaimLimit = 16;

struct ProbeTarget {
  std::string reservation_id;
  std::uint64_t candidate_index = 0;
  SensitiveString stream_address;
  ObservationHead head;
  PlanRevisions revisions;
  boost::json::object header;  // the plan's checkpoint header, checked again around the probe
  Sha256Digest memo_key{};
  Digest32 origin{};
  std::uint64_t budget_ms = 0;
  bool allow_http = false;
  bool plain_http = false;
  bool host_down = false;
};

// The key of remembered verdicts for one stream address: the SHA-256 of the address written as
// a JSON string, with the source's HTTP permission and the plan's platform, observer profile and
// budget.
Sha256Digest probe_memo_key_for_url(std::string_view address, bool allow_http, std::string_view platform,
                                    std::string_view observer_profile, std::uint64_t budget_ms);

// Whether some address is plain http while the source does not allow it. Errors:
// "scan-resume-probe-invalid" (an address that is not an absolute URL text).
Result<bool> check_probe_urls(const boost::json::value& urls, bool allow_http);

// Errors: "scan-resume-registry-lock", "canceled", "scan-resume-owner-quarantined", the plan age
// codes, "scan-resume-probe-invalid", "scan-resume-owner-invalid", "scan-origin-authentication-failed",
// "scan-origin-directory-invalid".
Result<ProbeTarget> prepare_resume_probe(const ResumeLease& lease, std::string_view candidate_key, std::uint64_t now_ms);

// The reservation's probe marks (errors as begin/finish/drop_probe_mark, plus the lock's and
// "canceled" for the begin).
Result<void> begin_resume_probe(const ResumeLease& lease, std::string_view reservation_id);
Result<void> end_resume_probe(const ResumeLease& lease, std::string_view reservation_id, bool cool,
                              std::uint64_t now_ms, std::uint64_t delay_ms);
// A probe that began and ended otherwise: its origin cools for the minimum; when that cannot be
// done (a broken lock, a clock read as 0 because it is before the epoch, a reservation not
// probing) the plan is quarantined.
void abandon_resume_probe(ResumePlanHandle& handle, std::string_view reservation_id, std::uint64_t now_ms);

struct MemoLookup {
  std::optional<ProbeMemoEntry> verdict;
  bool claimed = false;
};

// A remembered verdict that is not from the future (one that is gets forgotten). Errors:
// "scan-resume-registry-lock", "canceled".
Result<std::optional<ProbeMemoEntry>> peek_probe_memo(const ResumeLease& lease, const Sha256Digest& key,
                                                      std::uint64_t now_ms);
// As peek; without a usable verdict, also tries to claim the key (refused while the key is in
// flight or 16 keys are). Errors: those of peek, "scan-resume-owner-quarantined".
Result<MemoLookup> claim_probe_memo(const ResumeLease& lease, const Sha256Digest& key, std::uint64_t now_ms);
// Gives a claim back; a broken lock gives back nothing.
void release_probe_claim(ResumePlanHandle& handle, const Sha256Digest& key);

// Replaces the key's entry, or adds it while the memo holds fewer than 100,000 keys.
void record_probe_memo(std::map<Sha256Digest, ProbeMemoEntry>& memo, const Sha256Digest& key,
                       const ProbeMemoEntry& entry);

struct ProbeRecord {
  std::uint64_t candidate_index = 0;
  std::string reservation_id;
  boost::json::object observation;
  std::uint64_t observed_at = 0;
  std::optional<MemoVerdict> memo_verdict;
  bool cool = false;
  bool connect_failure = false;
  Digest32 origin{};
  Sha256Digest memo_key{};
  std::uint64_t recorded_at = 0;
};

// Errors: "scan-resume-registry-lock", "canceled", "scan-resume-owner-quarantined",
// "scan-resume-probe-invalid", "scan-resume-cache-capacity".
Result<void> record_probe_observation(const ResumeLease& lease, const ProbeRecord& record);

}  // namespace zorvex::scan
