// The guide owner: the guide work held only in memory between commands (the upload being
// received, the admitted operations, the preview tickets waiting for their commit, the newest
// generation per guide source). The generic canceller reaches it by request id; the close
// sequence closes it and waits until no admitted operation is left. Admissions and uploads join
// it with the guide commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"

namespace zorvex::guide {

// Shared by an operation's source entry, its active entry or upload, and its ticket; only set.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SourceGeneration {
  std::uint64_t generation = 0;
  CancelFlag flag;
};

struct GuideUpload {
  std::string source_id;
  std::string request_id;
  std::vector<std::uint8_t> bytes;
  std::uint64_t total_bytes = 0;
  std::uint64_t generation = 0;
  CancelFlag flag;
  std::chrono::steady_clock::time_point deadline;
};

struct PreviewTicket {
  std::string source_id;
  std::string request_id;
  std::uint64_t generation = 0;
  CancelFlag flag;
  std::chrono::steady_clock::time_point created;
};

struct GuideOwnerState {
  std::map<std::string, SourceGeneration, std::less<>> source_generations;
  std::map<std::string, CancelFlag, std::less<>> active_operations;  // at most 4
  std::map<std::string, PreviewTicket, std::less<>> tickets;         // at most 2
  std::map<std::string, GuideUpload, std::less<>> uploads;           // at most 1
  std::uint64_t last_generation = 0;
  bool closing = false;
};

class NativeGuides {
 public:
  Poisonable<GuideOwnerState> state{"guide-owner-lock"};

  // Wakes every idle waiter; called when the active operations become empty.
  void wake_idle();
  // Registers `wake` for the next idle signal.
  void on_idle(std::function<void()> wake);

 private:
  std::mutex idle_mutex_;
  std::vector<std::function<void()>> idle_waiters_;
};

std::shared_ptr<NativeGuides> new_native_guides();

inline constexpr std::chrono::seconds kGuideTicketLifetime{120};

// Housekeeping before an owner operation: expired or cancelled uploads and tickets go, then the
// source entries whose flag nothing else shares.
void prune_guide_owner(GuideOwnerState& state, std::chrono::steady_clock::time_point now);

// Flags the operation, the tickets and the uploads of this request id as cancelled, then prunes.
// Errors: "guide-owner-lock".
Result<void> cancel_guide_request(NativeGuides& guides, std::string_view request_id,
                                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

inline constexpr std::size_t kGuideChunkBytes = 32768;

// One chunk of the upload in progress: 1 to 32,768 bytes at the offset received so far and
// within the announced total. An invalid chunk ends the upload. Result: the bytes received.
// Errors: "guide-owner-lock", "application-closing", "guide-upload-expired",
// "guide-upload-chunk-invalid".
Result<std::uint64_t> append_guide_upload(NativeGuides& guides, std::string_view upload_id, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes,
                                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Cancels the owner's work on a source about to be saved or removed: its generation entry (so
// its upload and running preview end), and its tickets; then prunes. No closing check.
// Errors: "guide-owner-lock".
Result<void> forget_guide_source(NativeGuides& guides, std::string_view source_id,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Drops the upload, present or not. Errors: "guide-owner-lock".
Result<void> discard_guide_upload(NativeGuides& guides, std::string_view upload_id);

// Ends one admitted operation; the last one wakes the idle waiters. A broken lock does nothing.
void end_guide_operation(NativeGuides& guides, std::string_view key);

// Closes the owner for good (everything in flight is flagged, uploads and tickets dropped) and
// waits until no admitted operation is left. Errors (as codes): "guide-owner-lock".
boost::asio::awaitable<std::optional<std::string>> shutdown_guide_owner(std::shared_ptr<NativeGuides> guides);

}  // namespace zorvex::guide
