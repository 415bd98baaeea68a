// What an open resume plan holds behind its plan lock: the plan, its schedule, the origin of
// every candidate, the candidates taken and not yet settled (the take cache), the remembered
// probe verdicts, the take-busy and quarantined marks and what the last commit published.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "scan/manifest_origin.h"
#include "scan/resume_owner.h"
#include "scan/resume_plan.h"
#include "scan/resume_projection.h"
#include "scan/resume_take_reply.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kTakeCacheByteLimit = 20971520;

// A taken candidate. Its stream addresses may carry account credentials: they are overwritten
// with zero bytes when the candidate is dropped.
struct CachedCandidate {
  std::string reservation_id;
  std::uint64_t candidate_index = 0;
  boost::json::value candidate;  // the plan's candidate record (key, sourceId, sourceFingerprint, ...)
  boost::json::value channel;    // its member "channel" holds the "urls" of the stream addresses
  TakeWork work = TakeWork::Probe;
  std::optional<boost::json::object> observation;  // recorded by the candidate's probe
  std::optional<boost::json::value> further;
  std::uint64_t size = 0;

  CachedCandidate() = default;
  CachedCandidate(CachedCandidate&&) noexcept = default;
  CachedCandidate& operator=(CachedCandidate&& other) noexcept {
    if (this != &other) {
      wipe_addresses();
      reservation_id = std::move(other.reservation_id);
      candidate_index = other.candidate_index;
      candidate = std::move(other.candidate);
      channel = std::move(other.channel);
      work = other.work;
      observation = std::move(other.observation);
      further = std::move(other.further);
      size = other.size;
    }
    return *this;
  }
  CachedCandidate(const CachedCandidate&) = delete;
  CachedCandidate& operator=(const CachedCandidate&) = delete;
  ~CachedCandidate() { wipe_addresses(); }

  void wipe_addresses() noexcept;
};

struct ProbeMemo {
  std::map<Sha256Digest, ProbeMemoEntry> verdicts;
  std::set<Sha256Digest> in_flight;
};

struct ResumePlanState {
  ResumePlan plan;
  ResumeOwner owner;
  std::map<std::uint64_t, OriginRow> directory;
  std::map<std::uint64_t, CachedCandidate> take_cache;
  std::map<Sha256Digest, std::uint8_t> probe_origin_counts;
  std::uint64_t cache_bytes = 0;
  ProbeMemo probe_memo;
  bool take_busy = false;
  bool quarantined = false;
  std::optional<PublicationProjection> projection;  // what the last accepted commit published

  // Setting the mark also forgets every remembered verdict and claim.
  void quarantine() {
    quarantined = true;
    probe_memo = {};
  }
};

// The state of a freshly opened plan: its schedule, and the probe memo taken out of the plan.
ResumePlanState make_plan_state(ResumePlan plan, ScheduledPlan scheduled);

}  // namespace zorvex::scan
