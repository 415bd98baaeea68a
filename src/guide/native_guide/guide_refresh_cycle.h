// The refresh of one guide source that the page's guide scheduler found due: the parser permit,
// the attempt (which moves the source's next due time whatever happens after it), a conditional
// fetch with the validators of the last full download, then either the confirmation of the stored
// schedule (not modified, no parse) or the parse and commit of the new one with retention.
//
// The three waits that depend on the network or on parsing (permit, fetch, parse) are raced
// against a 20 ms tick that asks the request's admission and the refresh's cancel flag again; a
// refused admission sets the flag. The permit wait and the fetch are dropped at once (the fetch
// sees the flag and stops reading); a parse job cannot be dropped, so the work waits for it to
// end and discards what it parsed. The storage steps are guide_refresh_steps.h.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "database/backup_gate.h"
#include "database/storage_cell.h"
#include "guide/builtin_guide.h"
#include "guide/guide_input.h"
#include "guide/guide_records.h"
#include "guide/guide_rules.h"
#include "guide/native_guide/native_guides.h"

namespace zorvex::shell {
class Runtime;
}  // namespace zorvex::shell

namespace zorvex::guide {

inline constexpr std::chrono::milliseconds kRefreshAdmissionTick{20};
inline constexpr std::int64_t kRefreshDeferralMs = 60'000;

// The guide inputs the refresh runs on; guide_refresh_inputs() gives the real ones.
struct RefreshInputs {
  // fetch_guide_input_conditional: it reads the flag and answers "canceled" once it is set. It is
  // handed only values (and the runtime), as it may outlive the work.
  using Fetch = std::function<boost::asio::awaitable<Result<ConditionalGuideFetch>>(
      shell::Runtime& runtime, std::string location, std::optional<HttpValidators> cache, std::int64_t now_ms,
      CancelFlag flag, bool allow_http)>;
  // run_guide_parse_job: decode and parse within the job limits; blocking, polls `cancel`.
  using Parse = std::function<Result<ParsedGuide>(GuideBytes bytes, std::string_view location, std::int64_t now_ms,
                                                  const std::atomic<bool>& cancel)>;
  Fetch fetch;
  Parse parse;
};

struct RefreshRequest {
  std::string source_id;
  std::int64_t expected_revision = 0;
  std::string request_id;
};

// What the work runs under; everything referenced outlives the work.
struct RefreshContext {
  shell::Runtime& runtime;
  NativeGuides& guides;
  database::RequestAdmission& admission;  // the tracked request's
  CancelFlag flag;                        // the refresh's guide operation's
};

RefreshInputs guide_refresh_inputs();

// The answer while the owner is busy: nothing done, asked again a minute after the guide clock.
// Errors: "guide-clock-unavailable".
Result<GuideRefreshDue> deferred_refresh(const RefreshRequest& request);

// The request's admission, then the flag ("canceled"); a refused admission sets the flag.
Result<void> refresh_admission(database::RequestAdmission& admission, const CancelFlag& flag);

// Answers "refreshed", "not-modified" or "not-due", or the first code met (guide-owner-closed,
// the storage steps', the crosswalk's, the fetch's, the parse's, "guide-not-modified-without-cache",
// "guide-parser-worker-failed", "scan-manifest-worker-failed", "guide-clock-unavailable").
boost::asio::awaitable<Result<GuideRefreshDue>> guide_refresh_work(RefreshRequest request, RefreshContext context,
                                                                   RefreshInputs inputs);

}  // namespace zorvex::guide
