// A live media stream read through the core: the player's transport for a raw MPEG-TS channel,
// whose body never ends and so cannot be fetched whole like a playlist or a segment. One GET
// under the same policy as the media fetch (any host, loopback and local network included;
// https, or http when the caller allows it; redirects by the general policy), whose body is then
// taken in bounded pieces by successive reads. Between reads nothing is pulled from the network,
// so a reader that falls behind holds the upstream back instead of filling memory. Closing the
// stream, or dropping its last reference, ends the upstream connection.
//
// Blocking: open and read run on a network thread, one at a time per stream; close may be
// called from any thread and stops a read in progress.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "discovery/media_fetch.h"

namespace zorvex::discovery {

class HttpResponse;

// One read returns at most this much, plus at most one piece of the client (kHttpChunkLimit).
inline constexpr std::size_t kMediaStreamReadLimit = 1024 * 1024;
// After its first bytes a read keeps taking what arrives for this long, so a fast stream is
// read in a few large pieces rather than in many packet-sized ones.
inline constexpr std::chrono::milliseconds kMediaStreamGather{100};
// A stream is cut after this long; the player then reconnects as for any live stream that ended.
inline constexpr std::chrono::hours kMediaStreamLifetime{24};

struct MediaStreamPiece {
  std::string body;    // empty only when `ended`
  bool ended = false;  // the upstream finished its body: no read will return more
};

class MediaStream {
 public:
  MediaStream();
  ~MediaStream();
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  // Sends the GET and waits for the response head, at most 20 seconds. The head comes back as
  // a MediaResponse with an empty body (timing to the head); a status outside 200 to 299 is a
  // result, and the stream then has nothing to read. Errors, with evidence except "canceled":
  // "invalid-url", "url-policy-refused", "timeout" (no head within 20 s), the classification
  // codes; "media-stream-busy" when it was opened already or a read runs; "canceled" when
  // `stop` fires or the stream is closed.
  Result<MediaResponse> open(std::string_view url, bool allow_http, std::stop_token stop);

  // The next piece of the body: waits for its first bytes (the read time-out of 5 s applies,
  // "timeout" at stage "body"), then takes what arrives within kMediaStreamGather, up to
  // kMediaStreamReadLimit. Errors: "media-stream-busy" (another read runs), "media-stream-closed"
  // (not open, or a status outside 200 to 299), "canceled" (`stop` fired or the stream was
  // closed: the stream is then over), the classification of a read failure at stage "body"
  // (reported by the read after the one that returned the bytes before it).
  Result<MediaStreamPiece> read(std::stop_token stop);

  // Ends the stream: a read in progress stops with "canceled". Any thread; repeatable.
  void close();

 private:
  std::mutex mutex_;  // held by open and read for their whole run; close does not take it
  std::stop_source closed_;
  // Guarded by mutex_.
  std::unique_ptr<HttpResponse> response_;
  bool opened_ = false;
  bool ended_ = false;
  std::optional<Error> failure_;  // a read failure after bytes that were already returned
};

}  // namespace zorvex::discovery
