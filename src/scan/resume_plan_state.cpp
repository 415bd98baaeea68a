#include "scan/resume_plan_state.h"

#include <algorithm>

namespace zorvex::scan {

void CachedCandidate::wipe_addresses() noexcept {
  auto* record = channel.if_object();
  if (record == nullptr) return;
  auto* inner = record->if_contains("channel");
  auto* channel_object = inner == nullptr ? nullptr : inner->if_object();
  auto* urls = channel_object == nullptr ? nullptr : channel_object->if_contains("urls");
  if (urls == nullptr || !urls->is_array()) return;
  for (auto& url : urls->get_array()) {
    if (auto* text = url.if_string()) std::fill(text->data(), text->data() + text->size(), '\0');
  }
}

ResumePlanState make_plan_state(ResumePlan plan, ScheduledPlan scheduled) {
  ResumePlanState state;
  state.probe_memo.verdicts = std::move(plan.probe_memo);
  plan.probe_memo.clear();
  state.plan = std::move(plan);
  state.owner = std::move(scheduled.owner);
  state.directory = std::move(scheduled.directory);
  return state;
}

}  // namespace zorvex::scan
