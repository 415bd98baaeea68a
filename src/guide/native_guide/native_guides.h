// The guide owner: the guide work held only in memory between commands (the upload being
// received, the admitted operations, the preview tickets waiting for their commit, the newest
// generation per guide source) and the single parser permit that serialises fetch-and-parse.
// Every admission takes the owner lock only for in-memory work; nothing here waits, reads a file
// or talks to the network while holding it. The generic canceller reaches the owner by request
// id; the close sequence closes it and waits until no admitted operation is left.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "guide/guide_records.h"
#include "guide/retention_scope.h"

namespace zorvex::guide {

using OwnerClock = std::chrono::steady_clock;
class NativeGuides;

// Shared by an operation's source entry, its active entry or upload, and its ticket; only set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();
inline bool is_cancelled(const CancelFlag& flag) { return flag && flag->load(); }

inline constexpr std::size_t kGuideChunkBytes = 32768;
inline constexpr std::uint64_t kMaxGuideUploadBytes = 20'971'520;
inline constexpr std::size_t kMaxGuideOperations = 4;
inline constexpr std::size_t kMaxPreviewTickets = 2;
inline constexpr std::chrono::seconds kGuideUploadLifetime{120};
inline constexpr std::chrono::seconds kGuideTicketLifetime{120};

// The handle of an upload's expiry task: the task sleeps until the upload's deadline and then
// removes the upload if it is still there. Aborting ends the sleep early; ended() completes once
// the task has finished, aborted or not. Thread-safe.
class UploadExpiry : public std::enable_shared_from_this<UploadExpiry> {
 public:
  explicit UploadExpiry(boost::asio::any_io_executor executor);
  // Spawns the task; at the deadline it removes the upload `upload_id` if the owner still exists.
  void start(std::weak_ptr<NativeGuides> owner, std::string upload_id, OwnerClock::time_point deadline);
  void abort();
  bool has_ended();
  boost::asio::awaitable<void> ended();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<UploadExpiry> self, std::weak_ptr<NativeGuides> owner,
                                          std::string upload_id, OwnerClock::time_point deadline);
  void mark_ended();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::steady_timer timer_;  // touched only on strand_
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;  // guards ended_ and waiters_
  bool ended_ = false;
  std::vector<std::function<void()>> waiters_;
};

struct SourceGeneration {
  std::uint64_t generation = 0;
  CancelFlag flag;
};

struct GuideUpload {
  std::string source_id;
  std::string request_id;
  std::vector<std::uint8_t> bytes;  // capacity reserved at begin; size = bytes received
  std::uint64_t total_bytes = 0;
  std::int64_t source_revision = 0;
  std::uint64_t generation = 0;
  CancelFlag flag;
  OwnerClock::time_point deadline;
  std::shared_ptr<UploadExpiry> expiry;  // absent only for uploads a test plants
};

// A finished preview waiting for its commit. The owner never looks inside the scope or the
// parsed guide; both are shared read-only so a commit reads them without copying.
struct PreviewTicket {
  std::string source_id;
  std::string request_id;
  std::shared_ptr<const RetentionScope> scope;
  std::int64_t source_revision = 0;
  std::uint64_t root_generation = 0;
  std::shared_ptr<const ParsedGuide> guide;
  std::uint64_t generation = 0;
  CancelFlag flag;
  OwnerClock::time_point created;
};

struct GuideOwnerState {
  std::map<std::string, SourceGeneration, std::less<>> source_generations;
  std::map<std::string, CancelFlag, std::less<>> active_operations;  // at most 4
  std::map<std::string, PreviewTicket, std::less<>> tickets;         // at most 2
  std::map<std::string, GuideUpload, std::less<>> uploads;           // at most 1
  std::uint64_t last_generation = 0;
  bool closing = false;
};

// The one parser permit, served in arrival order. Shared by reference: a held permit keeps it
// alive. Never closed.
class ParserSemaphore : public std::enable_shared_from_this<ParserSemaphore> {
 public:
  struct Waiter;
  // Joins the line; the waiter is granted at once when the permit is free and nobody waits.
  std::shared_ptr<Waiter> enqueue();
  // Leaves the line; a permit granted meanwhile passes to the next waiter.
  void abandon(const std::shared_ptr<Waiter>& waiter);
  void release();
  std::size_t waiting();

 private:
  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> line_;
};

// A held parser permit; dropping it hands the permit to the next waiter.
class GuideParserPermit {
 public:
  explicit GuideParserPermit(std::shared_ptr<ParserSemaphore> semaphore) : semaphore_(std::move(semaphore)) {}
  GuideParserPermit(GuideParserPermit&& other) noexcept = default;
  GuideParserPermit& operator=(GuideParserPermit&& other) noexcept;
  GuideParserPermit(const GuideParserPermit&) = delete;
  GuideParserPermit& operator=(const GuideParserPermit&) = delete;
  ~GuideParserPermit() { release(); }
  void release();

 private:
  std::shared_ptr<ParserSemaphore> semaphore_;
};

class NativeGuides : public std::enable_shared_from_this<NativeGuides> {
 public:
  Poisonable<GuideOwnerState> state{"guide-owner-lock"};
  const std::shared_ptr<ParserSemaphore> parser = std::make_shared<ParserSemaphore>();
  // Upload and ticket ids: 16 random bytes as hexadecimal, nullopt when the random source fails.
  // Replaceable so that tests can make it fail.
  std::function<std::optional<std::string>()> new_id;

  NativeGuides();

  // Wakes every idle waiter; called when the active operations become empty.
  void wake_idle();
  // Registers `wake` for the next idle signal.
  void on_idle(std::function<void()> wake);

 private:
  std::mutex idle_mutex_;
  std::vector<std::function<void()>> idle_waiters_;
};

std::shared_ptr<NativeGuides> new_native_guides();

// An admitted operation. Ending it (destruction, or end()) runs end_guide_operation; move-only.
class GuideOperation {
 public:
  GuideOperation(std::shared_ptr<NativeGuides> owner, std::string key, CancelFlag flag, std::uint64_t generation);
  GuideOperation(GuideOperation&& other) noexcept;
  GuideOperation& operator=(GuideOperation&& other) noexcept;
  GuideOperation(const GuideOperation&) = delete;
  GuideOperation& operator=(const GuideOperation&) = delete;
  ~GuideOperation() { end(); }

  const std::string& key() const { return key_; }
  const CancelFlag& flag() const { return flag_; }
  std::uint64_t generation() const { return generation_; }
  bool cancelled() const { return is_cancelled(flag_); }
  void cancel() const {
    if (flag_) flag_->store(true);
  }
  // Ends the operation now (idempotent); the flag is let go with it.
  void end();

 private:
  std::shared_ptr<NativeGuides> owner_;
  std::string key_;
  CancelFlag flag_;
  std::uint64_t generation_ = 0;
};

// Housekeeping before an owner operation: expired or cancelled uploads and tickets go, then the
// source entries whose flag nothing else holds any more (no operation, upload or ticket, and no
// work in progress such as the preview of a finished upload).
void prune_guide_owner(GuideOwnerState& state, OwnerClock::time_point now);

struct UploadBegun {
  std::string upload_id;
  std::size_t chunk_bytes = kGuideChunkBytes;
};

// Opens the single upload slot for `source_id`, superseding the source's other work, and starts
// the upload's expiry task on `executor` (it holds the owner only weakly). Errors:
// "guide-input-too-large" (total outside 1..20,971,520), "guide-owner-lock",
// "application-closing", "guide-upload-busy", "guide-upload-memory-unavailable",
// "guide-generation-exhausted", "guide-ticket-unavailable".
Result<UploadBegun> begin_guide_upload(NativeGuides& guides, boost::asio::any_io_executor executor,
                                       std::string_view source_id, std::string_view request_id,
                                       std::uint64_t total_bytes, std::int64_t source_revision,
                                       OwnerClock::time_point now = OwnerClock::now());

// One chunk of the upload in progress: 1 to 32,768 bytes at the offset received so far and
// within the announced total. An invalid chunk ends the upload. Result: the bytes received.
// Errors: "guide-owner-lock", "application-closing", "guide-upload-expired",
// "guide-upload-chunk-invalid".
Result<std::uint64_t> append_guide_upload(NativeGuides& guides, std::string_view upload_id, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes,
                                          OwnerClock::time_point now = OwnerClock::now());

// Takes the complete upload out of the slot and aborts its expiry task; the caller awaits
// `expiry->ended()` before going on. Errors: "guide-owner-lock", "application-closing",
// "guide-upload-expired", "guide-upload-incomplete" (the upload is then gone).
Result<GuideUpload> finish_guide_upload(NativeGuides& guides, std::string_view upload_id,
                                        OwnerClock::time_point now = OwnerClock::now());

// Drops the upload, present or not. Errors: "guide-owner-lock".
Result<void> discard_guide_upload(NativeGuides& guides, std::string_view upload_id);

// A preview that fetches or was handed bytes without an upload: a new generation that
// supersedes the source's upload, preview and tickets. Errors: "guide-owner-lock",
// "application-closing", "guide-preview-busy", "guide-generation-exhausted".
Result<GuideOperation> admit_guide_preview(NativeGuides& guides, std::string_view source_id,
                                           std::string_view request_id, OwnerClock::time_point now = OwnerClock::now());

// The preview of a finished upload, under the upload's generation and flag. Errors:
// "guide-owner-lock", "canceled" (closing, flag set, or the source moved on), "guide-preview-busy".
Result<GuideOperation> admit_upload_preview(NativeGuides& guides, std::string_view source_id,
                                            std::string_view request_id, std::uint64_t generation,
                                            const CancelFlag& flag, OwnerClock::time_point now = OwnerClock::now());

// Stores a finished preview (its `created` is set here) and answers its id. Errors:
// "guide-owner-lock", "canceled", "guide-preview-ticket-limit", "guide-ticket-unavailable".
Result<std::string> store_preview_ticket(NativeGuides& guides, PreviewTicket ticket,
                                         OwnerClock::time_point now = OwnerClock::now());

// A copy of the ticket (its shared parts stay shared); the ticket stays. Errors:
// "guide-owner-lock", "application-closing", "guide-preview-expired".
Result<PreviewTicket> read_preview_ticket(NativeGuides& guides, std::string_view ticket_id,
                                          OwnerClock::time_point now = OwnerClock::now());

// Removes the ticket, present or not, flagging it. No closing check. Errors: "guide-owner-lock".
Result<void> take_guide_ticket(NativeGuides& guides, std::string_view ticket_id);

// A commit of the ticket, keyed "commit-" plus its id, under the ticket's flag. No prune.
// Errors: "guide-owner-lock", "canceled", "guide-commit-busy".
Result<GuideOperation> admit_guide_commit(NativeGuides& guides, std::string_view ticket_id, const CancelFlag& flag);

// A refresh, only on an idle owner (no active operation, ticket or upload): nullopt otherwise.
// Errors: "guide-owner-lock", "application-closing", "guide-generation-exhausted".
Result<std::optional<GuideOperation>> admit_guide_refresh(NativeGuides& guides, std::string_view source_id,
                                                          std::string_view request_id,
                                                          OwnerClock::time_point now = OwnerClock::now());

// Cancels the owner's work on a source about to be saved or removed: its generation entry (so
// its upload and running preview end), and its tickets; then prunes. No closing check.
// Errors: "guide-owner-lock".
Result<void> forget_guide_source(NativeGuides& guides, std::string_view source_id,
                                 OwnerClock::time_point now = OwnerClock::now());

// Flags the operation, the tickets and the uploads of this request id as cancelled, then prunes.
// Errors: "guide-owner-lock".
Result<void> cancel_guide_request(NativeGuides& guides, std::string_view request_id,
                                  OwnerClock::time_point now = OwnerClock::now());

// Ends one admitted operation; the last one wakes the idle waiters. A broken lock does nothing.
void end_guide_operation(NativeGuides& guides, std::string_view key);

// Waits in arrival order for the parser permit. nullopt when `cancel` stops first, or when
// `keep_waiting` (asked every `tick` while waiting, when given) answers false; the place in line
// is then given up.
struct ParserWaitTick {
  std::chrono::milliseconds every{20};
  std::function<bool()> keep_waiting;
};
boost::asio::awaitable<std::optional<GuideParserPermit>> acquire_guide_parser(
    NativeGuides& guides, std::stop_token cancel, std::optional<ParserWaitTick> tick = std::nullopt);

// Closes the owner for good: everything in flight is flagged, tickets dropped, uploads taken out
// and their expiry tasks aborted and awaited; then waits until no admitted operation is left.
// Errors (as codes): "guide-owner-lock".
boost::asio::awaitable<std::optional<std::string>> close_guide_owner(std::shared_ptr<NativeGuides> guides);

}  // namespace zorvex::guide
