// The guide preview commands and the preview runner they share with the upload commands: the
// clock, the source's retention scope read on the blocking pool (its own connection and read
// transaction, with the storage root generation it was read under), the revision and kind
// checks, the request id's registration, then the owner's part (guide/native_guide/
// guide_previews.h). The request id is released after the ticket is stored.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>

#include "common/error.h"
#include "discovery/http_client.h"
#include "guide/guide_records.h"
#include "guide/native_guide/guide_previews.h"

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::guide_commands {

// How previews reach the network: production registers nothing (direct connections and the
// system's trust store); tests register routes to their own loopback servers.
struct GuidePreviewNetwork {
  discovery::NetworkAccess access;
};

// A stored source by id, a proposed source record, or the guide source of a mapping receipt.
using PreviewedSource = std::variant<std::string, guide::GuideSource, guide::Receipt>;

struct PreviewRequest {
  PreviewedSource source;
  std::string request_id;
  std::optional<guide::GuideFileBytes> bytes;  // absent: fetch the source's location
  std::optional<guide::UploadAdmission> upload;
};

// Errors: "guide-clock-unavailable", "application-closing" and enter_operation's,
// "guide-source-missing", the scope's and the proposed source check's codes,
// "guide-worker-failed", "guide-stale-revision", "guide-input-kind-mismatch", "request-lock" and
// the request registry's, then guide::run_preview_in_owner's.
boost::asio::awaitable<Result<guide::PreviewSummary>> run_guide_preview(shell::App& app, PreviewRequest request);

// Runs the preview as a task of its own and answers the call with the preview result.
void answer_guide_preview(shell::App& app, shell::CommandCall& call, PreviewRequest request);

// Arguments sourceId and requestId: a stored source of kind "url", fetched.
void guide_preview(shell::App& app, shell::CommandCall& call);
// Arguments source (a GuideSource record not stored yet) and requestId: answers with proposed true.
void guide_preview_proposed_source(shell::App& app, shell::CommandCall& call);
// Arguments receipt (a mapping receipt) and requestId: previews the receipt mapping's guide
// source once the receipt still holds (strictly) under the same storage root. Errors: as
// guide_preview, with "guide-mapping-receipt-invalid", "guide-mapping-scope-changed" and
// "scan-manifest-root-changed".
void guide_preview_mapped(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::guide_commands
