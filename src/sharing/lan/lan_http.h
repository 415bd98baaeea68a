// The HTTP/1.1 of the LAN share server: the reader of the one request a connection carries (its
// own byte-level rules: no decoding, no second request, every limit checked as bytes arrive) and
// the reply record with the head every reply carries. Pure; the socket work is in lan_server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sharing/lan/consumer_registry.h"

namespace zorvex::sharing::lan {

inline constexpr std::size_t kRequestHeadLimit = 16384;
inline constexpr std::size_t kRequestBodyLimit = 2048;
inline constexpr std::size_t kRequestTargetLimit = 256;
inline constexpr std::size_t kReadPiece = 1024;

struct LanRequest {
  std::string method;  // "GET" or "POST"
  std::string target;
  std::string body;
  std::optional<std::string> origin;
  std::optional<std::string> cookie;
  std::optional<std::string> range;
};

// Fed with each read as it arrives; says whether the request is complete, needs more bytes or
// is refused (surplus bytes after the declared body included).
class RequestReader {
 public:
  enum class Step { More, Refused, Complete };
  Step feed(std::string_view bytes);
  // After Complete: the request (moved out).
  LanRequest take() { return std::move(request_); }

 private:
  Step examine();
  bool parse_head(std::string_view head);

  std::string buffer_;
  std::optional<std::size_t> head_end_;
  std::size_t body_length_ = 0;
  LanRequest request_;
};

// A body that arrives piece by piece (a relayed medium): the writer asks for the next piece
// until the end (absent) or a failure, which ends the reply there.
class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

struct LanResponse {
  std::optional<ConsumerLease> lease;
  std::string body;
  // When set, the body is this stream instead (no Content-Length; the connection's close ends it).
  std::shared_ptr<StreamedBody> stream;
  // Whatever the reply holds until it is written or dropped (a playlist's budget reservation).
  std::shared_ptr<void> hold;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint16_t status = 200;
};

std::string_view lan_reason_text(std::uint16_t status);
// The head: status line, the fixed headers, the extra ones, the blank line.
std::string lan_response_head(const LanResponse& response);
// {"error": code}, "application/json".
LanResponse lan_error_response(std::uint16_t status, std::string_view code);
LanResponse lan_json_response(std::uint16_t status, std::string json);

}  // namespace zorvex::sharing::lan
