// Bounded sinks for checkpoint texts. Every text that is hashed, stored or measured passes
// through one of them, so no operation builds or hashes more than 20,971,520 bytes and a long
// digest write can be stopped. A write is all or nothing: a refused write leaves the sink as it
// was. The JSON goes in compact form, piece by piece (write_checkpoint_json), so the digest
// writer never holds the whole text.
//
// Write failures carry codes that never reach the front end: "checkpoint-digest-limit",
// "checkpoint-canceled", "checkpoint-size-limit", "checkpoint-delta-limit". The users turn them
// into "scan-checkpoint-too-large" or the digest writer's reason.
#pragma once

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sha256.h"
#include "scan/checkpoint_members.h"

namespace zorvex::scan {

inline constexpr std::uint64_t kCheckpointTextBound = 20971520;  // 20 MiB, that value included
inline constexpr std::uint64_t kDigestPollStep = 65536;

class DigestAppender;

// Feeds a running SHA-256 and keeps no copy of the text beyond one chunk; polls `cancel` on the
// first non-empty write and then whenever the total reaches the last poll's total plus 64 KiB.
// The bound is tested before the poll, so a write past the bound leaves the reason absent.
class CheckpointDigestWriter {
 public:
  explicit CheckpointDigestWriter(CancelCheck cancel)
      : cancel_(std::move(cancel)), pending_(std::make_unique_for_overwrite<char[]>(kChunk)) {}

  Result<void> write(std::string_view bytes) {
    // Most pieces fit the chunk and reach neither the bound nor the next poll.
    const std::uint64_t n = bytes.size();
    if (n <= kChunk - pending_size_ && written_ + n < next_poll_ && written_ + n <= kCheckpointTextBound) {
      std::memcpy(pending_.get() + pending_size_, bytes.data(), n);
      pending_size_ += n;
      written_ += n;
      return {};
    }
    return write_checked(bytes);
  }
  // The code a poll stopped the writer with; absent when the bound stopped it (or nothing did).
  const std::optional<Error>& reason() const { return reason_; }
  std::uint64_t written() const { return written_; }
  Sha256Digest finish();

 private:
  friend class DigestAppender;
  // The JSON comes in pieces of a few bytes each; hashing them one by one costs far more than
  // the hash itself, so they are gathered and hashed a chunk at a time.
  static constexpr std::size_t kChunk = 16384;
  Result<void> write_checked(std::string_view bytes);
  void flush();

  std::optional<Error> reason_;
  CancelCheck cancel_;
  Sha256 digest_;
  std::unique_ptr<char[]> pending_;
  std::size_t pending_size_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t next_poll_ = 0;
};

// Collects the text; never polls.
class CheckpointSizeWriter {
 public:
  Result<void> write(std::string_view bytes);
  // Reserves room ahead, never past the bound.
  void reserve(std::uint64_t bytes) { text_.reserve(std::min(bytes, kCheckpointTextBound)); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Counts bytes only; never polls. `start` lets a measure continue an earlier count.
class CheckpointDeltaCounter {
 public:
  explicit CheckpointDeltaCounter(std::uint64_t start = 0) : count_(start) {}
  Result<void> write(std::string_view bytes);
  // Counts `bytes` bytes written elsewhere, under the same bound.
  Result<void> add(std::uint64_t bytes);
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_;
};

// Compact JSON of `value` (members in ascending byte order of their names, the minimal string
// escapes) into the sink; stops at the first refused piece with the sink's failure.
Result<void> write_checkpoint_json(CheckpointDigestWriter& sink, const boost::json::value& value);
Result<void> write_checkpoint_json(CheckpointSizeWriter& sink, const boost::json::value& value);
Result<void> write_checkpoint_json(CheckpointDeltaCounter& sink, const boost::json::value& value);

// One JSON number (int64, uint64 or double; another kind writes "null"), tested as a whole
// against the room left.
Result<void> append_json_number(CheckpointSizeWriter& sink, const boost::json::value& number);
Result<void> count_json_number(CheckpointDeltaCounter& sink, const boost::json::value& number);

// One candidate of a bounded-resume commit, written with its members in this order.
struct ManifestCandidate {
  std::uint64_t original_index = 0;
  boost::json::value metadata;
  std::vector<std::string> urls;
  boost::json::value observation;
  bool publish = false;
};

// Adds the length of the list's compact JSON text to `count`. Fails (without a code of its
// own, "checkpoint-delta-limit") as soon as the count would pass the bound; `count` then holds
// what was counted before the refused piece.
Result<void> serialize_manifest_candidate(std::span<const ManifestCandidate> candidates,
                                          std::uint64_t& count);

}  // namespace zorvex::scan
