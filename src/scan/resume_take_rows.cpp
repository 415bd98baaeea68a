#include "scan/resume_take_rows.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <limits>

#include "common/hex.h"
#include "common/json/writer.h"
#include "scan/checkpoint_members.h"
#include "scan/probe_verdicts.h"

namespace zorvex::scan {
namespace {

namespace bj = boost::json;

std::unexpected<Error> take_invalid() { return fail("scan-resume-take-invalid"); }

void wipe_urls(bj::value& candidate) noexcept {
  auto* record = candidate.if_object();
  auto* channel = record == nullptr ? nullptr : record->if_contains("channel");
  auto* fields = channel == nullptr ? nullptr : channel->if_object();
  auto* urls = fields == nullptr ? nullptr : fields->if_contains("urls");
  if (urls == nullptr || !urls->is_array()) return;
  for (auto& url : urls->get_array()) {
    if (auto* text = url.if_string()) std::fill(text->data(), text->data() + text->size(), '\0');
  }
}

// The saved observation tuple [index, observedAt, verdict, evidence] as the observation record.
Result<bj::object> saved_observation(std::string_view tuple_text, const bj::value& candidate,
                                       const bj::value& platform) {
  boost::system::error_code error;
  const bj::value tuple = bj::parse(tuple_text, error);
  const auto* elements = tuple.if_array();
  if (error || elements == nullptr || elements->size() != 4 || !(*elements)[2].is_string()) {
    return fail("scan-resume-plan-invalid");
  }
  const auto observed_at = non_negative_integer((*elements)[1]);
  const auto* evidence = (*elements)[3].if_object();
  if (!observed_at || evidence == nullptr) return fail("scan-resume-plan-invalid");
  const ObservationHead head{member_or_null(candidate, "key"), member_or_null(candidate, "sourceId"),
                             member_or_null(candidate, "sourceFingerprint"), platform};
  return build_probe_observation(head, *observed_at, {*evidence, std::string((*elements)[2].get_string())});
}

}  // namespace

void wipe_take_row(TakeRow& row) noexcept { wipe_urls(row.candidate); }

Result<TakenCandidate> build_take_candidate(const ResumeLease& lease, const Reservation& reservation,
                                            const bj::value& decoded, const ManifestEntry& entry) {
  auto locked = lock_plan(lease, {});
  if (!locked) return std::unexpected(locked.error());
  const ResumePlanState& state = **locked;
  auto held = find_reservation(state.owner, reservation.id);
  if (!held || held->candidate_index != reservation.candidate_index || held->origin != reservation.origin ||
      entry.urls.empty() || entry.candidate_index != reservation.candidate_index) {
    return take_invalid();
  }
  auto origin = origin_token_for_url(entry.urls.front().reveal());
  if (!origin) return std::unexpected(origin.error());
  if (*origin != reservation.origin) return fail("scan-origin-binding-mismatch");
  const std::uint64_t index = reservation.candidate_index;
  if (auto current = check_take_candidate(state.plan, index, decoded, entry.urls); !current) {
    return std::unexpected(current.error());
  }
  const auto work = plan_work_kind(state.plan, index);
  const TakeWork reserved = reservation.publish ? TakeWork::Publish : TakeWork::Probe;
  if (!work || *work != reserved) return fail("scan-resume-candidate-stale");

  bj::object candidate;
  for (const std::string_view name : {"key", "sourceId", "sourceFingerprint", "sessionRevision", "channel"}) {
    candidate[name] = member_or_null(decoded, name);
  }
  auto* channel = candidate["channel"].if_object();
  if (channel == nullptr) return fail("scan-resume-plan-invalid");

  TakenCandidate taken;
  if (reserved == TakeWork::Publish) {
    const auto& slot = state.plan.slots[index];
    if (!slot.observation) return fail("scan-resume-candidate-stale");
    auto observation = saved_observation(*slot.observation, candidate, member_or_null(bj::value(state.plan.header),
                                                                                       "platform"));
    if (!observation) return std::unexpected(observation.error());
    taken.row.observation = bj::value(*observation);
    taken.cached.observation = std::move(*observation);
  }
  bj::array urls;
  for (const auto& url : entry.urls) urls.emplace_back(url.reveal());
  (*channel)["urls"] = std::move(urls);

  taken.row.candidate_index = index;
  taken.row.candidate = candidate;
  taken.row.work = reserved;
  taken.row.origin_token = lower_hex(reservation.origin);
  taken.row.reservation_id = reservation.id;

  // The held size: the row value with the manifest metadata and the saved observation.
  bj::object row_value{{"candidateIndex", index}, {"candidate", candidate}, {"work", reserved == TakeWork::Probe ? "probe" : "publish"}};
  if (taken.row.observation) row_value["observation"] = *taken.row.observation;
  bj::value held_value = bj::object{{"row", std::move(row_value)},
                                        {"metadata", decoded},
                                        {"observation", taken.row.observation ? *taken.row.observation : bj::value()}};
  zorvex::json::SizeCounter counter(std::numeric_limits<std::size_t>::max());
  zorvex::json::write_value(counter, held_value);
  wipe_urls(held_value.as_object()["row"].as_object()["candidate"]);

  taken.cached.reservation_id = reservation.id;
  taken.cached.candidate_index = index;
  // The commit checks the held metadata against the plan again, so it is kept whole.
  taken.cached.candidate = decoded;
  taken.cached.channel = bj::value(std::move(candidate));
  taken.cached.work = reserved;
  taken.cached.size = counter.size();
  return taken;
}

}  // namespace zorvex::scan
