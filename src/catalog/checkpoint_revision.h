// The scan checkpoint's revision rule: the checkpoint revision a write expects, parsed with the
// checkpoint's own code, and a checkpoint mutation stamped with it. The record writes stamp the
// checkpoint they carry; the scan's resume commit checks its expected revisions by the same rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zorvex::catalog {

// The revision text rule (database::parse_revision_text) with the scan checkpoint's code.
// Errors: "scan-checkpoint-revision-invalid".
Result<std::int64_t> parse_checkpoint_revision(std::string_view text);

// A checkpoint mutation stamped with its parsed revision and the current time (ms since the
// epoch; -1 before the epoch). Errors: "scan-checkpoint-revision-invalid".
template <class V>
struct StampedCheckpoint {
  V value;
  std::int64_t revision;
  std::int64_t now_ms;
};
std::int64_t stamp_time_ms();
template <class V>
Result<StampedCheckpoint<V>> stamp_checkpoint_revision(V value, std::string_view revision) {
  auto parsed = parse_checkpoint_revision(revision);
  if (!parsed) return std::unexpected(parsed.error());
  return StampedCheckpoint<V>{std::move(value), *parsed, stamp_time_ms()};
}

}  // namespace zorvex::catalog
