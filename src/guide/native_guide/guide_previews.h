// A guide preview inside the guide owner: from its admission to its stored ticket. The preview
// waits for the single parser permit, fetches the source unless bytes were handed over, parses
// them on the blocking pool and leaves the parsed guide in a ticket (shared, never copied) for
// the commit. The request's cancellation signal sets the preview's cancel flag, so the permit
// wait, the fetch and the parse all answer "canceled" promptly. The command side (argument
// records, request registration, the source read) is in commands/guide.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/record.h"
#include "guide/guide_records.h"
#include "guide/native_guide/native_guides.h"
#include "guide/retention_scope.h"
#include "shell/operation_tracker.h"

namespace zorvex::guide {

using GuideFileBytes = std::vector<std::uint8_t>;

// The preview's answer (the preview result of the commands); `proposed` is written only when true.
struct PreviewSummary {
  std::string ticket;
  std::string source_id;
  std::int64_t source_revision = 0;
  std::int64_t channels = 0;
  std::int64_t programs = 0;
  std::optional<std::int64_t> first_start_ms;
  std::optional<std::int64_t> last_start_ms;
  std::optional<std::int64_t> last_known_stop_ms;
  std::optional<bool> proposed;
  friend bool operator==(const PreviewSummary&, const PreviewSummary&) = default;
};

// The counts and times of a parsed guide; the times are absent when nothing gives them.
PreviewSummary summarise_parsed_guide(const ParsedGuide& guide);

// A source of kind "url" is fetched, any other kind comes with bytes. Errors:
// "guide-input-kind-mismatch".
Result<void> check_preview_input(std::string_view kind, bool has_bytes);

// What a finished upload hands to its preview.
struct UploadAdmission {
  std::uint64_t generation = 0;
  CancelFlag flag;
  std::int64_t source_revision = 0;
};

// The source as the preview read it: its retention scope (with the source record) and the
// storage root generation of the read.
struct PreviewRead {
  std::shared_ptr<const RetentionScope> scope;
  std::uint64_t root_generation = 0;
};

// Fetches the source's bytes under the flag (answers "canceled" once it is set).
using PreviewFetch = std::function<boost::asio::awaitable<Result<GuideFileBytes>>(const GuideSource&, CancelFlag)>;
// Decodes and parses on the blocking pool under the flag; the guard goes with the job, so the
// close waits for a parse that outlives its preview. A lost job: "guide-parser-worker-failed".
using PreviewParse = std::function<boost::asio::awaitable<Result<ParsedGuide>>(
    GuideFileBytes, std::string location, CancelFlag, shell::OperationGuard)>;

struct PreviewInOwner {
  std::shared_ptr<NativeGuides> guides;
  std::string request_id;
  PreviewRead read;
  std::optional<GuideFileBytes> bytes;  // absent: fetch
  std::optional<UploadAdmission> upload;
  bool proposed = false;
  std::stop_token cancellation;  // the request registration's signal
  std::function<Result<shell::OperationGuard>()> enter_operation;
  PreviewFetch fetch;
  PreviewParse parse;
};

// Admission, parser permit, fetch, parse, summary and ticket. Everything held is released on
// every way out; a failure leaves no ticket. Errors: the owner's admission and ticket codes,
// "canceled", the fetch codes, "guide-parser-worker-failed", the decode codes and parser
// messages, enter_operation's.
boost::asio::awaitable<Result<PreviewSummary>> run_preview_in_owner(PreviewInOwner preview);

}  // namespace zorvex::guide

template <>
struct zorvex::record::RecordInfo<zorvex::guide::PreviewSummary> {
  using R = zorvex::guide::PreviewSummary;
  static constexpr std::string_view name = "PreviewSummary";
  static constexpr auto members = std::make_tuple(
      field("ticket", &R::ticket), field("sourceId", &R::source_id), field("sourceRevision", &R::source_revision),
      field("channels", &R::channels), field("programs", &R::programs),
      field("firstStartMs", &R::first_start_ms, Presence::Optional, Absent::Null),
      field("lastStartMs", &R::last_start_ms, Presence::Optional, Absent::Null),
      field("lastKnownStopMs", &R::last_known_stop_ms, Presence::Optional, Absent::Null),
      field("proposed", &R::proposed));
};
