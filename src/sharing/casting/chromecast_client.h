// The sender side of the CASTV2 protocol towards one Chromecast receiver: a TLS connection to a
// private address (the receiver's certificate is accepted as presented, its handshake
// signatures still verified), JSON messages through the frame codec of cast_message.h, the
// heartbeat answered while something reads, the receiver and media status, the launch of the
// default media receiver with one LOAD, the status poll with its stall rule, and the stop.
//
// A connection has no lock: one task at a time moves or borrows it (a cast session keeps it
// behind its own lock). Every wait is bounded by the operation's own limit and, when set, by
// the caller's deadline (`set_deadline`); a wait that the caller's deadline ends answers
// "cast-deadline". An operation abandoned in the middle of a write leaves the unwritten rest
// pending; the next send writes it first, so frames never interleave.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sharing/casting/cast_message.h"

namespace zorvex::sharing::casting {

inline constexpr std::string_view kCastConnectionNamespace = "urn:x-cast:com.google.cast.tp.connection";
inline constexpr std::string_view kCastHeartbeatNamespace = "urn:x-cast:com.google.cast.tp.heartbeat";
inline constexpr std::string_view kCastReceiverNamespace = "urn:x-cast:com.google.cast.receiver";
inline constexpr std::string_view kCastMediaNamespace = "urn:x-cast:com.google.cast.media";
inline constexpr std::string_view kCastPlatformReceiver = "receiver-0";
inline constexpr std::string_view kCastBroadcast = "*";
inline constexpr std::string_view kDefaultMediaReceiverApp = "CC1AD845";
inline constexpr std::chrono::seconds kCastStepLimit{3};  // connect, handshake, each write
inline constexpr std::uint32_t kCastStallBuffering = 3;
inline constexpr std::uint32_t kCastStallEnded = 15;

enum class OnScreen : std::uint8_t { unknown, no, yes };

// What a status reports, shared with the DLNA client. `remote_session_id` is set with playing.
struct CastPlaybackState {
  enum class Kind : std::uint8_t { playing, paused, buffering, ended };
  Kind kind = Kind::ended;
  std::string remote_session_id;
  friend bool operator==(const CastPlaybackState&, const CastPlaybackState&) = default;
};

class ChromecastConnection {
 public:
  struct Impl;
  explicit ChromecastConnection(std::shared_ptr<Impl> impl);
  ChromecastConnection(ChromecastConnection&&) noexcept;
  ChromecastConnection& operator=(ChromecastConnection&&) noexcept;
  ~ChromecastConnection();  // closes the TLS session and the socket

  // Every wait from now on ends at `deadline` too ("cast-deadline"); none clears it.
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the wait in progress and every later one with "cast-deadline" (until a new deadline is
  // set). Call it on the executor the connection's operations run on.
  void cancel();

  const std::string& source_id() const;
  std::uint32_t request_counter() const;
  const std::optional<std::string>& transport_id() const;
  const std::optional<std::string>& session_id() const;
  std::optional<std::int64_t> media_session_id() const;
  bool session_ended() const;
  bool other_media() const;
  OnScreen on_screen() const;

  std::shared_ptr<Impl> impl;
};

// Connects over TLS and sends the platform CONNECT (no reply awaited). The socket lives on the
// calling coroutine's executor: run every operation of one connection on that executor (a
// strand), one at a time. Errors:
// "cast-device-address-refused" (not 10/8, 172.16/12, 192.168/16 or fc00::/7; nothing is sent),
// "cast-tls-config", "cast-connect", "cast-connect-timeout", "cast-tls", "cast-tls-timeout", and
// those of `send_cast_request`.
boost::asio::awaitable<Result<ChromecastConnection>> connect_chromecast(std::string source_id,
                                                                       boost::asio::ip::address address,
                                                                       std::uint16_t port);

// Writes one frame; on the receiver and media namespaces the payload carries the next requestId
// (every message counts, CONNECT and PONG included). Errors: "cast-request-limit",
// "cast-write-timeout", "cast-write", "cast-connection-closed", "cast-deadline", the encoder's.
boost::asio::awaitable<Result<void>> send_cast_request(ChromecastConnection& connection, std::string_view destination,
                                                       std::string_view namespace_, boost::json::object payload);

// The next message addressed to this sender or to "*"; PINGs are answered inside. No limit of
// its own. Errors: "cast-read", "cast-connection-closed", "cast-deadline", the codec's, a PONG's
// send errors.
boost::asio::awaitable<Result<CastMessage>> read_cast_frame(ChromecastConnection& connection);

// The "status" object of the RECEIVER_STATUS answering a fresh GET_STATUS.
boost::asio::awaitable<Result<boost::json::object>> cast_receiver_status(ChromecastConnection& connection);

struct CastLoadRequest {
  std::string content_id;  // the address the receiver fetches
  std::string content_type;
  std::string title;
};

// Stops a running default media receiver, launches it, connects to it, loads the media and
// waits (asking again every 2 s) until it plays. No limit of its own. Errors:
// "cast-receiver-launch-refused", "cast-transport-id-missing", "cast-load-failed",
// "cast-media-refused", "cast-media-session-missing", "cast-state-unknown", the I/O codes.
boost::asio::awaitable<Result<void>> launch_chromecast_media(ChromecastConnection& connection,
                                                            const CastLoadRequest& load);

// Reads until a media status about this sender's media decides a state.
boost::asio::awaitable<Result<CastPlaybackState>> parse_media_status(ChromecastConnection& connection);

// One status poll with the stall rule; updates `on_screen`. Error "cast-not-loaded" besides the
// others.
boost::asio::awaitable<Result<CastPlaybackState>> cast_media_status(ChromecastConnection& connection);

// Stops this sender's media, then its application unless another sender's media plays. True
// when the receiver confirmed either stop; never fails.
boost::asio::awaitable<bool> stop_cast_playback(ChromecastConnection& connection);

// Checks that the device at `address` answers as a Chromecast receiver; the caller bounds it.
// Errors: "cast-id-entropy", "cast-known-receiver-status-unverified", the connect and I/O codes.
boost::asio::awaitable<Result<void>> register_known_receiver(boost::asio::ip::address address, std::uint16_t port);

}  // namespace zorvex::sharing::casting
