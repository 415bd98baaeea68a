/*
 * Replaces any failure to parse a revision with the checkpoint's own code, and supplies the Unix
 * time for the stamp.
 */
#include "catalog/checkpoint_revision.h"

#include "common/clock.h"
#include "database/runners.h"

namespace zorvex::catalog {

Result<std::int64_t> parse_checkpoint_revision(std::string_view text) {
  auto value = database::parse_revision_text(text);
  if (!value) return fail("scan-checkpoint-revision-invalid");
  return *value;
}

std::int64_t stamp_time_ms() { return unix_time_ms(); }

}  // namespace zorvex::catalog
