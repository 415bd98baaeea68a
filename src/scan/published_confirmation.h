// Confirming that candidates a checkpoint calls published are still in the current catalog:
// the catalog channels grouped by identity text, the bounded walk that compares a candidate
// with the channels of its identity, and the check that the channel's source has not changed.
// Shared by the checkpoint document (schemas 1 and 2) and the packed checkpoint.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "scan/checkpoint_header.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

class PublishedConfirmation {
 public:
  // Groups the catalog's `channels` by channel_identity_text, in catalog order, polling before
  // channels 0, 128, ... Errors: "scan-checkpoint-invalid" when `channels` is not an array.
  static Result<PublishedConfirmation> build(const boost::json::value& catalog,
                                             const CancelCheck& cancel);

  // Walks the catalog channels of `channel`'s identity until `matches` answers true. Polls when
  // the comparisons made so far plus one are a multiple of 128; one comparison past 1,000,000
  // over all calls is refused. Errors: "scan-checkpoint-unpublished-channel",
  // "scan-checkpoint-target-validation-limit", the codes of `matches` and `cancel`.
  Result<void> confirm(const boost::json::value& channel,
                       const std::function<Result<bool>(const boost::json::value&)>& matches,
                       const CancelCheck& cancel);

  // The catalog source of `source_id` and the checkpoint's definition of it must have the same
  // source fingerprint. Errors: "scan-checkpoint-invalid" (no text id, no catalog `sources`
  // array, no such catalog source or definition), "scan-checkpoint-policy-stale".
  Result<void> check_source(const boost::json::value& source_id,
                            const CheckpointHeader& header) const;

 private:
  const boost::json::value* catalog_ = nullptr;
  std::unordered_map<std::string, std::vector<const boost::json::value*>> by_identity_;
  std::uint64_t comparisons_ = 0;
};

}  // namespace zorvex::scan
