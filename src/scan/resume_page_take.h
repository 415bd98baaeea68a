// The resume page take of a bounded scan resume: one candidate of the open plan's current
// manifest page, handed out only while the stored catalog, health and checkpoint revisions still
// match the plan's key and the page is still stored with the plan's shape. The reads run in one
// read snapshot of "zorv.sqlite3"; the plan itself is the resume registry's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/query_helpers.h"
#include "database/runners.h"

namespace zorvex::scan {

struct ResumePlanKey {
  std::uint64_t plan = 0;
  std::uint64_t catalog_revision = 0;
  std::uint64_t health_revision = 0;
  std::uint64_t checkpoint_revision = 0;
  friend bool operator==(const ResumePlanKey&, const ResumePlanKey&) = default;
};

// The open plan as the resume registry keeps it; `Item` carries `candidate_index`.
template <class Item>
struct ResumePlan {
  ResumePlanKey key;
  std::string first_text;
  std::string second_text;
  std::string manifest_id;
  std::uint64_t end_index = 0;
  std::uint64_t page_start = 0;
  std::uint64_t page_item_count = 0;
  std::vector<Item> page_items;
};

// The stored catalog revision equals the key's, the health revision is at least the key's and
// the checkpoint revision equals the key's; otherwise "scan-resume-plan-stale".
Result<void> check_scan_plan_revisions(database::Connection& connection, const ResumePlanKey& key);

// Errors: admission codes, "scan-resume-plan-stale", "scan-manifest-page-absent",
// "scan-resume-page-invalid", opener and mapped storage codes, the authority check's codes.
template <class Item>
Result<Item> run_resume_page_take(
    const database::ReadyStorage& storage, const ResumePlan<Item>& plan, const ResumePlanKey& key,
    std::string_view first_text, std::string_view second_text, std::uint64_t index,
    const database::InterruptCheck& admission,
    const std::function<Result<void>(database::Connection&, const database::InterruptCheck&)>& verify_authority) {
  if (auto admitted = database::ask_check(admission); !admitted) return std::unexpected(admitted.error());
  if (key != plan.key || first_text != plan.first_text || second_text != plan.second_text ||
      index < plan.page_start || index >= plan.end_index) {
    return fail("scan-resume-plan-stale");
  }
  auto checked = database::run_read_snapshot<bool>(
      storage, database::kLongBusySeconds, [&](database::Connection& c) -> Result<bool> {
        if (auto fresh = check_scan_plan_revisions(c, key); !fresh) {
          return std::unexpected(fresh.error());
        }
        auto page = database::query_row<std::int64_t, std::int64_t>(
            c,
            "SELECT start_index,item_count FROM scan_manifest_page WHERE manifest_id=?1 AND "
            "start_index<=?2 ORDER BY start_index DESC LIMIT 1",
            {std::string_view(plan.manifest_id), static_cast<std::int64_t>(index)});
        if (!page && page.error().kind != database::SqliteFailure::Kind::NoRow) {
          return database::storage_failure(page.error());
        }
        if (!page || std::get<0>(*page) != static_cast<std::int64_t>(plan.page_start) ||
            std::get<1>(*page) != static_cast<std::int64_t>(plan.page_item_count)) {
          return fail("scan-manifest-page-absent");
        }
        if (auto verified = verify_authority(c, admission); !verified) {
          return std::unexpected(verified.error());
        }
        return true;
      });
  if (!checked) return std::unexpected(checked.error());
  if (auto admitted = database::ask_check(admission); !admitted) return std::unexpected(admitted.error());
  const std::uint64_t position = index - plan.page_start;
  if (position >= plan.page_items.size() || plan.page_items[position].candidate_index != index) {
    return fail("scan-resume-page-invalid");
  }
  Item taken = plan.page_items[position];
  if (auto admitted = database::ask_check(admission); !admitted) return std::unexpected(admitted.error());
  return taken;
}

}  // namespace zorvex::scan
