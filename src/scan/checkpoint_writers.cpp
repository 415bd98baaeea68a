#include "scan/checkpoint_writers.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/container/small_vector.hpp>

#include "common/json/utf8.h"
#include "common/json/writer.h"

namespace zorvex::scan {

namespace {

std::uint64_t room_left(std::uint64_t used) {
  return used > kCheckpointTextBound ? 0 : kCheckpointTextBound - used;
}

bool needs_escape(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    p = json::find_string_stop<true>(p, end);
    if (p == end) return false;
    // A quote, a backslash or a control character; non-ASCII bytes are written as they are.
    if (static_cast<unsigned char>(*p) < 0x80) return true;
    ++p;
  }
}

// One number as a single piece, so that it is tested as a whole against the room left.
template <class Sink>
Result<void> write_number(Sink& sink, const boost::json::value& number) {
  char buffer[32];
  if (const auto* u = number.if_uint64()) {
    return sink.write({buffer, std::to_chars(buffer, buffer + sizeof buffer, *u).ptr});
  }
  if (const auto* i = number.if_int64()) {
    return sink.write({buffer, std::to_chars(buffer, buffer + sizeof buffer, *i).ptr});
  }
  if (const auto* d = number.if_double()) return sink.write(json::float_text(*d));
  return sink.write("null");
}

template <class Sink>
Result<void> write_string(Sink& sink, std::string_view text) {
  if constexpr (requires { sink.write_plain_string(text); }) {
    if (sink.write_plain_string(text)) return {};
  }
  if (needs_escape(text)) return sink.write(json::quoted(text));
  if (auto open = sink.write("\""); !open) return open;
  if (auto body = sink.write(text); !body) return body;
  return sink.write("\"");
}

template <class Sink>
Result<void> write_json(Sink& sink, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return sink.write("null");
    case boost::json::kind::bool_: return sink.write(value.get_bool() ? "true" : "false");
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return write_number(sink, value);
    case boost::json::kind::string: return write_string(sink, value.get_string());
    case boost::json::kind::array: {
      if (auto open = sink.write("["); !open) return open;
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) {
          if (auto comma = sink.write(","); !comma) return comma;
        }
        first = false;
        if (auto written = write_json(sink, element); !written) return written;
      }
      return sink.write("]");
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      boost::container::small_vector<const boost::json::key_value_pair*, 16> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      if (auto open = sink.write("{"); !open) return open;
      bool first = true;
      for (const auto* member : members) {
        if (!first) {
          if (auto comma = sink.write(","); !comma) return comma;
        }
        first = false;
        if (auto key = write_string(sink, member->key()); !key) return key;
        if (auto colon = sink.write(":"); !colon) return colon;
        if (auto written = write_json(sink, member->value()); !written) return written;
      }
      return sink.write("}");
    }
  }
  return {};
}

}  // namespace

// Writes straight into the digest writer's chunk, keeping the writer's counters only between
// pieces that matter: a piece that would reach the next poll, the bound or the chunk's end goes
// through the writer's own write(), so the text, the polls and the bound are exactly those of
// writing piece by piece, without the per-piece bookkeeping.
class DigestAppender {
 public:
  explicit DigestAppender(CheckpointDigestWriter& writer) : writer_(writer) { refresh(); }
  DigestAppender(const DigestAppender&) = delete;
  DigestAppender& operator=(const DigestAppender&) = delete;
  ~DigestAppender() { sync(); }

  [[gnu::always_inline]] Result<void> write(std::string_view bytes) {
    if (bytes.size() <= room_) [[likely]] {
      std::memcpy(cursor_, bytes.data(), bytes.size());
      cursor_ += bytes.size();
      room_ -= bytes.size();
      return {};
    }
    return write_through(bytes);
  }
  // The three pieces of a string that needs no escape, when all three fit as they stand (each
  // would then have fitted on its own), checked for escapes while it is copied: one pass, not
  // two. False, with nothing written, when it needs an escape or does not fit.
  [[gnu::always_inline]] bool write_plain_string(std::string_view text) {
    const std::size_t n = text.size();
    if (n + 2 > room_) return false;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    // A borrow can mark a byte wrongly only above a byte truly marked, so any mark is a true stop.
    const auto stops = [](std::uint64_t word) {
      const auto below = [](std::uint64_t w, std::uint64_t v) { return (w - kOnes * v) & ~w & kHigh; };
      return below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) | below(word, 0x20);
    };
    const char* from = text.data();
    char* to = cursor_ + 1;
    std::size_t i = 0;
    for (; n - i >= 8; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, from + i, sizeof word);
      if (stops(word) != 0) return false;
      std::memcpy(to + i, &word, sizeof word);
    }
    if (i < n) {
      // Plain filler after the tail, so that only the tail's own bytes can stop it.
      std::uint64_t word = kOnes * 'a';
      std::memcpy(&word, from + i, n - i);
      if (stops(word) != 0) return false;
      std::memcpy(to + i, from + i, n - i);
    }
    cursor_[0] = '"';
    to[n] = '"';
    cursor_ += n + 2;
    room_ -= n + 2;
    return true;
  }

 private:
  [[gnu::noinline]] Result<void> write_through(std::string_view bytes) {
    sync();
    auto written = writer_.write(bytes);
    refresh();
    return written;
  }
  // The largest piece the writer's fast path would take as it stands.
  void refresh() {
    CheckpointDigestWriter& w = writer_;
    cursor_ = w.pending_.get() + w.pending_size_;
    start_ = cursor_;
    const std::uint64_t chunk_room = CheckpointDigestWriter::kChunk - w.pending_size_;
    const std::uint64_t poll_room = w.next_poll_ > w.written_ ? w.next_poll_ - w.written_ - 1 : 0;
    const std::uint64_t bound_room = room_left(w.written_);
    room_ = std::min({chunk_room, poll_room, bound_room});
  }
  void sync() {
    const auto used = static_cast<std::size_t>(cursor_ - start_);
    writer_.pending_size_ += used;
    writer_.written_ += used;
    start_ = cursor_;
  }

  CheckpointDigestWriter& writer_;
  char* cursor_ = nullptr;
  char* start_ = nullptr;
  std::uint64_t room_ = 0;
};

Result<void> CheckpointDigestWriter::write_checked(std::string_view bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return {};
  if (room_left(written_) < n) return fail("checkpoint-digest-limit");
  const std::uint64_t total =
      written_ > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                : written_ + n;
  if (total >= next_poll_) {
    if (cancel_) {
      if (auto polled = cancel_(); !polled) {
        reason_ = polled.error();
        return fail("checkpoint-canceled");
      }
    }
    next_poll_ = total > std::numeric_limits<std::uint64_t>::max() - kDigestPollStep
                     ? std::numeric_limits<std::uint64_t>::max()
                     : total + kDigestPollStep;
  }
  written_ += n;
  if (n > kChunk - pending_size_) {
    flush();
    if (n >= kChunk) {
      digest_.add(bytes);
      return {};
    }
  }
  std::memcpy(pending_.get() + pending_size_, bytes.data(), n);
  pending_size_ += n;
  return {};
}

void CheckpointDigestWriter::flush() {
  digest_.add(pending_.get(), pending_size_);
  pending_size_ = 0;
}

Sha256Digest CheckpointDigestWriter::finish() {
  flush();
  return digest_.finish();
}

Result<void> CheckpointSizeWriter::write(std::string_view bytes) {
  if (room_left(text_.size()) < bytes.size()) return fail("checkpoint-size-limit");
  text_.append(bytes);
  return {};
}

Result<void> CheckpointDeltaCounter::write(std::string_view bytes) { return add(bytes.size()); }

Result<void> CheckpointDeltaCounter::add(std::uint64_t bytes) {
  if (room_left(count_) < bytes) return fail("checkpoint-delta-limit");
  count_ += bytes;
  return {};
}

Result<void> write_checkpoint_json(CheckpointDigestWriter& sink, const boost::json::value& value) {
  DigestAppender appender(sink);
  return write_json(appender, value);
}
// The size writer and the counter measure the whole text first (nothing is built for that), so
// a text past the bound is never built, and the text itself comes from the one compact writer in
// a single pass. A refused text leaves the sink as it was.
Result<void> write_checkpoint_json(CheckpointSizeWriter& sink, const boost::json::value& value) {
  json::SizeCounter counter(room_left(sink.text().size()));
  json::write_value(counter, value);
  if (counter.exceeded()) return fail("checkpoint-size-limit");
  return sink.write(json::json_value_to_text(value));
}
Result<void> write_checkpoint_json(CheckpointDeltaCounter& sink, const boost::json::value& value) {
  json::SizeCounter counter(room_left(sink.count()));
  json::write_value(counter, value);
  if (counter.exceeded()) return fail("checkpoint-delta-limit");
  return sink.add(counter.size());
}

Result<void> append_json_number(CheckpointSizeWriter& sink, const boost::json::value& number) {
  return write_number(sink, number);
}
Result<void> count_json_number(CheckpointDeltaCounter& sink, const boost::json::value& number) {
  return write_number(sink, number);
}

Result<void> serialize_manifest_candidate(std::span<const ManifestCandidate> candidates,
                                          std::uint64_t& count) {
  CheckpointDeltaCounter counter(count);
  const auto finish = [&](Result<void> result) {
    count = counter.count();
    return result;
  };
  if (auto open = counter.write("["); !open) return finish(open);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ManifestCandidate& candidate = candidates[i];
    boost::json::array urls;
    for (const auto& url : candidate.urls) urls.emplace_back(url);
    // Fixed member order, not the sorted order of a generic object.
    const std::pair<std::string_view, boost::json::value> members[] = {
        {"original_index", candidate.original_index},
        {"metadata", candidate.metadata},
        {"urls", std::move(urls)},
        {"observation", candidate.observation},
        {"publish", candidate.publish}};
    if (i > 0) {
      if (auto comma = counter.write(","); !comma) return finish(comma);
    }
    if (auto open = counter.write("{"); !open) return finish(open);
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) {
        if (auto comma = counter.write(","); !comma) return finish(comma);
      }
      first = false;
      if (auto name = write_string(counter, key); !name) return finish(name);
      if (auto colon = counter.write(":"); !colon) return finish(colon);
      if (auto written = write_json(counter, value); !written) return finish(written);
    }
    if (auto close = counter.write("}"); !close) return finish(close);
  }
  return finish(counter.write("]"));
}

}  // namespace zorvex::scan
