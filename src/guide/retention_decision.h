// The retention decision of a guide import: which parsed channels and programmes are stored,
// and the refusal of an import that would throw away a schedule the catalog still uses. Also the
// keep rule the retention cleanup applies to stored programmes.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "database/sqlite.h"
#include "guide/builtin_guide.h"
#include "guide/guide_projection.h"
#include "guide/guide_records.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

// The keep rule over one window and interest, given each channel's open-ended start (the latest
// start before the window among its programmes without a stop time): the channel is of interest,
// the start is before the window end, and the programme runs into the window (a stop after its
// start, or no stop and a start in the window or at the channel's open-ended start).
class KeepRule {
 public:
  KeepRule(const RetentionWindow& window, const std::set<std::string, std::less<>>& interest)
      : window_(window), interest_(interest) {}
  // First pass: remembers the open-ended starts before the window.
  void note(std::string_view channel_id, std::int64_t start_ms, std::optional<std::int64_t> stop_ms);
  void note_open_start(std::string channel_id, std::int64_t start_ms);
  bool keeps(std::string_view channel_id, std::int64_t start_ms, std::optional<std::int64_t> stop_ms) const;

 private:
  RetentionWindow window_;
  const std::set<std::string, std::less<>>& interest_;
  std::unordered_map<std::string, std::int64_t> open_starts_;
};

struct ImportContext {
  RetentionScope scope;
  std::optional<ReviewedAliases> aliases;
  std::shared_ptr<const CrosswalkIdentities> identities;
  bool automatic = false;
  bool confirm_empty = false;
};

// Errors: check_retention_scope's codes, "guide-empty-confirmation-required",
// "guide-refresh-disabled", "guide-refresh-invalid-policy", "guide-invalid-instant",
// "guide-retention-identity-unavailable", "guide-cancelled",
// "guide-retention-would-drop-useful-schedule", "guide-retention-no-useful-schedule", the alias
// document's codes, mapped storage codes. Writes nothing.
Result<RetainedGuide> decide_refresh_retention(database::Connection& connection, const ImportContext& context,
                                               const ParsedGuide& guide, const std::atomic<bool>& cancel);

// Errors: "guide-invalid-instant", "guide-retention-window-stale" once the UTC day of `now` is no
// longer that of the scope's instant (its next midnight included).
Result<void> check_retention_window(const RetentionScope& scope, std::int64_t now);

}  // namespace zorvex::guide
