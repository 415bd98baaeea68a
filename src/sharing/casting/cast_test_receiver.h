// Tests only: a small Chromecast receiver over TLS that follows the receiver's side of the
// messages the client speaks: CONNECT, the heartbeat, receiver GET_STATUS, LAUNCH and STOP of the
// default media receiver, LOAD, media GET_STATUS and STOP, each answered with the status a
// receiver sends. It runs on a thread of its own, with a certificate made by the openssl
// command, and records everything it receives. Hostile modes: a stall before the TLS handshake,
// a frame prefix over 65,536 bytes, LAUNCH_ERROR.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sharing/casting/cast_message.h"
#include "sharing/casting/chromecast_client.h"

namespace zorvex::sharing::testing {

// Plays the receiver's side of a cast conversation with behaviour fixed by the options at
// construction. The constructor makes the certificate, listens and starts one thread; there
// accept_loop hands each connection to its own serve coroutine, which reads frames, records each
// message and then answers by namespace and type. The application and media state belong to the
// object and not to a connection, so a client that reconnects finds what an earlier one launched.
// Tests read the record, and change the playback, from their own thread through the mutex and the
// atomics.
struct TestReceiverOptions {
  bool stall_handshake = false;  // accept TCP, never answer the TLS handshake
  bool oversized_frame = false;  // answer the first GET_STATUS with a 65,537-byte prefix
  // LAUNCH is answered with LAUNCH_ERROR under the same request id, and no application session is
  // opened.
  bool launch_error = false;
  bool media_running = false;  // the default media receiver already runs under "old-session"
  int buffering_statuses = 0;  // media statuses that say BUFFERING after LOAD before PLAYING
  // A PING goes out ahead of each receiver status, so the client must cope with a message it did
  // not ask for while it waits for its answer.
  bool ping_before_status = false;
  // Changes only isStandBy in the receiver status; isActiveInput stays true.
  bool standby = false;
};

struct ReceivedMessage {
  std::string source;
  std::string destination;
  std::string namespace_;
  boost::json::value payload;
  // Gives empty text when the payload is no object or its type is no string, so a search by type
  // name passes over such messages.
  std::string type() const {
    const auto* object = payload.if_object();
    const auto* member = object ? object->if_contains("type") : nullptr;
    return member && member->is_string() ? std::string(member->get_string()) : std::string();
  }
};

class TestCastReceiver {
 public:
  // With port 0 the system picks a free port, which port() then reports; a test that needs a known
  // port passes its own.
  explicit TestCastReceiver(const char* address, TestReceiverOptions options = {}, std::uint16_t port = 0)
      : options_(options), tls_(boost::asio::ssl::context::tls_server), acceptor_(io_) {
    // The directory is named by process id, so test processes running side by side do not
    // overwrite each other's key. Receivers within one process share it, and each loads its files
    // right after making them.
    const auto dir = std::filesystem::temp_directory_path() / ("cast-receiver-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto cert = (dir / "cert.pem").string();
    const auto key = (dir / "key.pem").string();
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=receiver -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, boost::asio::ssl::context::pem);
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    // Lets a receiver bind a fixed port again shortly after an earlier one used it, while old
    // connections may still linger in the system.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    // Started last, so the other thread sees a fully set up acceptor, and an exception thrown
    // further up leaves no running thread behind.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestCastReceiver() {
    // The waiting accept keeps run() busy for ever, so the context must be stopped before the join
    // or the join would not return.
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<ReceivedMessage> received() const {
    // Returns a copy made under the lock, so a test can go through it while further messages
    // arrive.
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<ReceivedMessage> received_of(std::string_view type) const {
    std::vector<ReceivedMessage> matching;
    for (auto& message : received()) {
      if (message.type() == type) matching.push_back(message);
    }
    return matching;
  }
  // The messages of `type` once at least `count` have arrived (or 5 s passed): for messages the
  // receiver answers nothing, which the client's operation does not wait for.
  std::vector<ReceivedMessage> await_of(std::string_view type, std::size_t count) const {
    // 500 waits of 10 ms make the 5 seconds. Running out of time is no error: the caller gets what
    // has arrived and must check the count itself.
    for (int wait = 0; wait < 500 && received_of(type).size() < count; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received_of(type);
  }
  int connections() const { return connections_.load(); }
  // Whether the playback time moves on with every status (a stalled stream stops it).
  void set_advancing(bool advancing) { advancing_.store(advancing); }
  // The receiver's own user stops the media (as a remote control would).
  void end_media_remotely() {
    // advance_media leaves IDLE alone, so each later media status reports IDLE with FINISHED until
    // a new LOAD. The media stays loaded, so its entry is still listed.
    std::lock_guard lock(mutex_);
    player_state_ = "IDLE";
    idle_reason_ = "FINISHED";
  }

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> accept_loop() {
    while (true) {
      // as_tuple hands the error back as a value instead of throwing it out of the detached
      // coroutine.
      auto [error, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return;
      ++connections_;
      if (options_.stall_handshake) {
        // The socket is kept so that the connection stays open and silent; letting it go would
        // close it, and the client would see an end instead of a stall.
        stalled_.push_back(std::move(socket));
        continue;
      }
      // Each connection gets its own coroutine, so a second client is accepted while the first is
      // still served. The shared pointer held by that coroutine keeps the stream alive.
      boost::asio::co_spawn(io_, serve(std::make_shared<Stream>(std::move(socket), tls_)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> send(Stream& stream, std::string_view source, std::string_view destination,
                                    std::string_view namespace_, boost::json::object payload) {
    auto frame = sharing::casting::encode_cast_message(source, destination, namespace_, boost::json::value(std::move(payload)));
    if (!frame) co_return;
    // A write error is dropped here; serve ends the connection when its next read fails.
    co_await boost::asio::async_write(stream, boost::asio::buffer(*frame), boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  boost::json::object receiver_status(const boost::json::value* request_id) {
    boost::json::array apps;
    // Without a launched application the list is sent empty. For "session-1" the transport id is
    // "session-1-transport", the address serve expects media messages to be sent to.
    if (app_session_) {
      apps.push_back(boost::json::object{{"appId", std::string(sharing::casting::kDefaultMediaReceiverApp)},
                                         {"sessionId", *app_session_},
                                         {"transportId", *app_session_ + "-transport"}});
    }
    boost::json::object status{{"applications", std::move(apps)}, {"isActiveInput", true}, {"isStandBy", options_.standby}};
    boost::json::object payload{{"type", "RECEIVER_STATUS"}, {"status", std::move(status)}};
    // The request id is echoed as it came, so the client can match the answer to its question.
    if (request_id) payload["requestId"] = *request_id;
    return payload;
  }

  boost::json::object media_status(const boost::json::value* request_id) {
    boost::json::array entries;
    // Nothing loaded gives an empty status list, not an entry that says IDLE.
    if (media_loaded_) {
      boost::json::object entry{{"mediaSessionId", 7},
                                {"media", boost::json::object{{"contentId", content_id_}}},
                                {"playerState", player_state_},
                                {"currentTime", current_time_}};
      if (!idle_reason_.empty()) entry["idleReason"] = idle_reason_;
      entries.push_back(std::move(entry));
    }
    boost::json::object payload{{"type", "MEDIA_STATUS"}, {"status", std::move(entries)}};
    if (request_id) payload["requestId"] = *request_id;
    return payload;
  }

  // The next media state after a status was asked for or LOAD arrived.
  void advance_media() {
    if (!media_loaded_ || player_state_ == "IDLE") return;
    // With buffering_statuses at 2, LOAD itself answers BUFFERING (1 left), the next GET_STATUS
    // BUFFERING (0 left) and the one after that PLAYING. With 0, LOAD already answers PLAYING.
    if (buffering_left_ > 0) {
      --buffering_left_;
      player_state_ = "BUFFERING";
      return;
    }
    // Time moves only when the state was PLAYING before this step: the first PLAYING status says
    // 0, the next 1, and so on while advancing is set.
    if (player_state_ == "PLAYING" && advancing_.load()) current_time_ += 1.0;
    player_state_ = "PLAYING";
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> stream) {
    namespace cast = sharing::casting;
    auto [handshake] = co_await stream->async_handshake(boost::asio::ssl::stream_base::server,
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (handshake) co_return;
    cast::CastFrameReader reader;
    std::array<std::uint8_t, 4096> chunk{};
    // Done for each connection after its handshake, so each client meets the running application.
    if (options_.media_running) app_session_ = "old-session";
    while (true) {
      // Nothing taken means that the buffered bytes hold no whole frame yet and more must be read.
      // Several frames that came in one read are all handled before the next read.
      auto taken = reader.take();
      if (!taken) {
        auto [error, size] = co_await stream->async_read_some(boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error || size == 0) co_return;
        if (!reader.append(std::span(chunk.data(), size))) co_return;
        continue;
      }
      // A frame the reader rejects ends the connection, without an answer.
      if (!*taken) co_return;
      const cast::CastMessage message = std::move(**taken);
      ReceivedMessage seen{message.source_id, message.destination_id, message.namespace_, message.payload};
      {
        // Recorded before it is answered, so a test whose client call has returned finds the
        // message in received(). The block ends the lock before the first co_await, as a mutex
        // must not stay held while a coroutine is suspended.
        std::lock_guard lock(mutex_);
        received_.push_back(seen);
      }
      const std::string type = seen.type();
      const auto* object = message.payload.if_object();
      const boost::json::value* request_id = object ? object->if_contains("requestId") : nullptr;
      // Worked out anew for each message, so after a second LAUNCH only the new session's
      // transport is served; media messages to the old one are recorded but get no answer.
      const std::string transport = app_session_ ? *app_session_ + "-transport" : std::string();
      if (message.namespace_ == cast::kCastReceiverNamespace && type == "GET_STATUS") {
        if (options_.oversized_frame) {
          const std::array<std::uint8_t, 4> prefix{0x00, 0x01, 0x00, 0x01};  // 65,537
          co_await boost::asio::async_write(*stream, boost::asio::buffer(prefix), boost::asio::as_tuple(boost::asio::use_awaitable));
          // Only the prefix is sent and the connection stays open, so it is up to the client to
          // refuse the length without waiting for a body.
          continue;
        }
        if (options_.ping_before_status) {
          co_await send(*stream, "receiver-0", message.source_id, cast::kCastHeartbeatNamespace, typed("PING", nullptr));
        }
        co_await send(*stream, "receiver-0", message.source_id, cast::kCastReceiverNamespace, receiver_status(request_id));
      } else if (message.namespace_ == cast::kCastReceiverNamespace && type == "LAUNCH") {
        if (options_.launch_error) {
          co_await send(*stream, "receiver-0", message.source_id, cast::kCastReceiverNamespace,
                        typed("LAUNCH_ERROR", request_id));
          continue;
        }
        // The counter runs across connections, so each launch has an id of its own: "session-1",
        // then "session-2". No lock is taken, since only the io thread touches the session id and
        // the counter.
        app_session_ = "session-" + std::to_string(++launches_);
        media_loaded_ = false;
        co_await send(*stream, "receiver-0", message.source_id, cast::kCastReceiverNamespace, receiver_status(request_id));
      } else if (message.namespace_ == cast::kCastReceiverNamespace && type == "STOP") {
        // The session id named in the STOP is not compared: whatever application runs is ended,
        // and the status that answers lists none.
        app_session_.reset();
        media_loaded_ = false;
        co_await send(*stream, "receiver-0", message.source_id, cast::kCastReceiverNamespace, receiver_status(request_id));
      } else if (message.namespace_ == cast::kCastMediaNamespace && message.destination_id == transport) {
        auto payload = media_step(type, *object, request_id);
        co_await send(*stream, transport, message.source_id, cast::kCastMediaNamespace, std::move(payload));
      }
    }
  }

  static boost::json::object typed(std::string_view type, const boost::json::value* request_id) {
    boost::json::object payload;
    payload["type"] = type;
    if (request_id) payload["requestId"] = *request_id;
    return payload;
  }

  // A media message to the launched application, and the status it answers.
  boost::json::object media_step(const std::string& type, const boost::json::object& object,
                                 const boost::json::value* request_id) {
    // Needed against end_media_remotely, which a test calls from its own thread. The function does
    // not suspend, so the lock is released before the answer is sent.
    std::lock_guard lock(mutex_);
    {
        if (type == "LOAD") {
          const auto& media = object.at("media").as_object();
          content_id_ = std::string(media.at("contentId").as_string());
          media_loaded_ = true;
          buffering_left_ = options_.buffering_statuses;
          player_state_ = "BUFFERING";
          idle_reason_.clear();
          current_time_ = 0;
          // Takes the first step at once, so the answer to LOAD already shows the first configured
          // state.
          advance_media();
        } else if (type == "GET_STATUS") {
          advance_media();
        } else if (type == "STOP") {
          player_state_ = "IDLE";
          idle_reason_ = "CANCELLED";
        }
        auto payload = media_status(request_id);
        // Cleared only after the answer is built: the reply to STOP still lists the media as IDLE
        // with CANCELLED, and later statuses list nothing.
        if (type == "STOP") media_loaded_ = false;
        return payload;
    }
  }

  TestReceiverOptions options_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Filled only when stall_handshake is set, and kept until the receiver is destroyed.
  std::vector<boost::asio::ip::tcp::socket> stalled_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Atomic, like the flag below, because the io thread and the test's thread use them without the
  // mutex.
  std::atomic<int> connections_{0};
  std::atomic<bool> advancing_{true};

  mutable std::mutex mutex_;  // guards the record and the media state below
  std::vector<ReceivedMessage> received_;
  std::optional<std::string> app_session_;
  int launches_ = 0;
  bool media_loaded_ = false;
  std::string content_id_;
  std::string player_state_ = "IDLE";
  std::string idle_reason_;
  double current_time_ = 0;
  int buffering_left_ = 0;
};

}  // namespace zorvex::sharing::testing
