/*
 * Takes one guide preview from admission to a stored ticket, and summarises the parsed guide on
 * the way. A single cancel flag, obtained from the admitted operation, ties the steps together:
 * the request's stop token sets it, the permit wait polls it, and the fetch, the parse and the
 * ticket receive it. Bytes come from the caller or from the fetch, pass into the parse, and end as
 * a shared guide held by the ticket.
 */
#include "guide/native_guide/guide_previews.h"

#include <algorithm>
#include <utility>

namespace zorvex::guide {

PreviewSummary summarise_parsed_guide(const ParsedGuide& guide) {
  PreviewSummary summary;
  summary.channels = static_cast<std::int64_t>(guide.channels.size());
  summary.programs = static_cast<std::int64_t>(guide.programs.size());
  for (const ParsedProgram& program : guide.programs) {
    // The first program seeds both ends through value_or. Starts of 100 and 50 give first 50 and
    // last 100; a program without a stop leaves the last known stop as it was.
    summary.first_start_ms = std::min(summary.first_start_ms.value_or(program.start_ms), program.start_ms);
    summary.last_start_ms = std::max(summary.last_start_ms.value_or(program.start_ms), program.start_ms);
    if (program.stop_ms) {
      summary.last_known_stop_ms = std::max(summary.last_known_stop_ms.value_or(*program.stop_ms), *program.stop_ms);
    }
  }
  return summary;
}

Result<void> check_preview_input(std::string_view kind, bool has_bytes) {
  // Equal truth values are the mismatch: "url" with bytes (true, true), or another kind without
  // bytes (false, false).
  if ((kind == "url") == has_bytes) return fail("guide-input-kind-mismatch");
  return {};
}

namespace {

// A step that failed once the flag was set was cancelled, whatever it reported.
Error cancelled_or(const CancelFlag& flag, Error error) {
  if (is_cancelled(flag)) return Error{"canceled", {}, std::nullopt};
  return error;
}

// A preview after an upload is admitted with the upload's own generation and flag, so a cancel set
// on that flag reaches the preview too.
Result<GuideOperation> admit(const PreviewInOwner& preview) {
  const GuideSource& source = preview.read.scope->source;
  if (preview.upload) {
    return admit_upload_preview(*preview.guides, source.id, preview.request_id, preview.upload->generation,
                                preview.upload->flag);
  }
  return admit_guide_preview(*preview.guides, source.id, preview.request_id);
}

}  // namespace

boost::asio::awaitable<Result<PreviewSummary>> run_preview_in_owner(PreviewInOwner preview) {
  // Refers into the scope held by `preview`, which is taken by value and so lives in the coroutine
  // frame across every suspension.
  const GuideSource& source = preview.read.scope->source;
  auto operation = admit(preview);
  if (!operation) co_return std::unexpected(operation.error());
  const CancelFlag flag = operation->flag();
  // The request's cancellation reaches every later step through the flag.
  std::stop_callback on_cancel(preview.cancellation, [flag] { flag->store(true); });

  // The owner's flag (a newer operation on the source, the close) also ends the wait.
  ParserWaitTick tick{.keep_waiting = [flag] { return !is_cancelled(flag); }};
  auto permit = co_await acquire_guide_parser(*preview.guides, preview.cancellation, std::move(tick));
  if (!permit) {
    // The wait may have ended for a reason other than the flag; setting it lets other holders of
    // the flag see the cancel.
    flag->store(true);
    co_return fail("canceled");
  }
  // The permit can be granted just as the flag is set, so ask again before fetching.
  if (is_cancelled(flag)) co_return fail("canceled");

  GuideFileBytes bytes;
  if (preview.bytes) {
    bytes = std::move(*preview.bytes);
    preview.bytes.reset();
  } else {
    auto fetched = co_await preview.fetch(source, flag);
    if (!fetched) co_return std::unexpected(cancelled_or(flag, std::move(fetched.error())));
    bytes = std::move(*fetched);
  }

  auto guard = preview.enter_operation();
  if (!guard) co_return std::unexpected(guard.error());
  auto parsed = co_await preview.parse(std::move(bytes), source.location, flag, std::move(*guard));
  if (!parsed) co_return std::unexpected(cancelled_or(flag, std::move(parsed.error())));
  auto guide = std::make_shared<const ParsedGuide>(std::move(*parsed));

  // Computed before the ticket is built, because that moves `guide` away.
  PreviewSummary summary = summarise_parsed_guide(*guide);
  auto ticket = store_preview_ticket(*preview.guides, PreviewTicket{.source_id = source.id,
                                                                    .request_id = preview.request_id,
                                                                    .scope = preview.read.scope,
                                                                    .source_revision = source.revision,
                                                                    .root_generation = preview.read.root_generation,
                                                                    .guide = std::move(guide),
                                                                    .generation = operation->generation(),
                                                                    .flag = flag});
  if (!ticket) co_return std::unexpected(ticket.error());
  summary.ticket = std::move(*ticket);
  summary.source_id = source.id;
  summary.source_revision = source.revision;
  if (preview.proposed) summary.proposed = true;
  co_return summary;
}

}  // namespace zorvex::guide
