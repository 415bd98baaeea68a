#include "discovery/media_stream.h"

#include <algorithm>

#include "discovery/discovery_fetch.h"
#include "discovery/http_client.h"

namespace zorvex::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The same head wait as a media fetch's whole deadline.
constexpr auto kStreamHeadDeadline = milliseconds(20000);

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The media client's time-outs, without the 20-second cap on the whole body.
HttpClientSettings stream_client_settings(bool allow_http) {
  auto settings = media_client_settings(allow_http);
  settings.total_timeout = kMediaStreamLifetime;
  return settings;
}

}  // namespace

MediaStream::MediaStream() = default;
MediaStream::~MediaStream() = default;

void MediaStream::close() { closed_.request_stop(); }

Result<MediaResponse> MediaStream::open(std::string_view url, bool allow_http, std::stop_token stop) {
  const auto start = Clock::now();
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock || opened_) return fail("media-stream-busy");
  opened_ = true;
  auto admitted = admit_media_address(url, allow_http);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  const std::stop_callback relay(stop, [this] { closed_.request_stop(); });
  const HttpClient client(stream_client_settings(allow_http));
  auto response = client.get(*admitted, {}, closed_.get_token(), start + kStreamHeadDeadline);
  if (!response) {
    if (response.error().head_deadline_passed) {
      return std::unexpected(make_fetch_failure("timeout", FetchStage::unknown, true));
    }
    return std::unexpected(request_failure(response.error(), "unknown", true));
  }
  const double head_ms = elapsed_ms(start);
  MediaResponse head{response->status(), response->url().href(), kept_media_headers(*response)};
  head.timing.first_byte_ms = head_ms;
  head.timing.complete_ms = head_ms;
  if (head.status >= 200 && head.status <= 299) {
    response_ = std::make_unique<HttpResponse>(std::move(*response));
  }
  return head;
}

Result<MediaStreamPiece> MediaStream::read(std::stop_token stop) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return fail("media-stream-busy");
  if (!response_) return fail("media-stream-closed");
  // Bytes may wait in the client after a close; they are no longer anyone's.
  if (closed_.stop_requested() && !failure_) failure_ = Error{"canceled"};
  if (failure_) return std::unexpected(*failure_);
  MediaStreamPiece piece;
  if (ended_) {
    piece.ended = true;
    return piece;
  }
  const std::stop_callback relay(stop, [this] { closed_.request_stop(); });
  auto first = response_->read_chunk();
  if (!first) return std::unexpected(*(failure_ = request_failure(first.error(), "body", true)));
  if (!*first) {
    ended_ = piece.ended = true;
    return piece;
  }
  piece.body = std::move(**first);
  const auto gather_end = Clock::now() + kMediaStreamGather;
  while (piece.body.size() < kMediaStreamReadLimit) {
    auto more = response_->read_chunk_until(gather_end);
    if (!more) {
      // The bytes already read are still good; the failure is the next read's answer.
      failure_ = request_failure(more.error(), "body", true);
      break;
    }
    if (!*more) {
      ended_ = piece.ended = true;
      break;
    }
    if ((*more)->empty()) break;
    piece.body += **more;
  }
  return piece;
}

}  // namespace zorvex::discovery
