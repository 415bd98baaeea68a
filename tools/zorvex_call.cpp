// zorvex-call: calls one command of a running `zorvex --serve` as the window "main".
//
// usage: zorvex-call [--bytes FILE] [--timeout-ms N] ADDRESS NAME [JSON-ARGS]
//
// ADDRESS is the address the bridge printed (its token makes the call come from "main").
// Prints the JSON reply on standard output and exits 0, or prints the error string on standard
// error and exits 1; with --bytes a raw-bytes reply is written to FILE. Exit 2: usage or
// connection failure.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <charconv>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "shell/protocol.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;

// One id is enough because each run sends a single call; call() uses it to pick the reply out of
// other traffic.
constexpr std::uint64_t kCallId = 1;

// The "{}" default passes the object check in parse_options when JSON-ARGS is omitted. The default
// timeout equals five minutes.
struct Options {
  std::string address, name, args = "{}", bytes_file;
  long timeout_ms = 300000;
};

int usage(const std::string& problem) {
  std::cerr << "zorvex-call: " << problem
            << "\nusage: zorvex-call [--bytes FILE] [--timeout-ms N] ADDRESS NAME [JSON-ARGS]\n";
  return 2;
}

// Options may stand before, between or after the positional arguments. On failure it returns
// nothing and leaves the reason in problem for usage().
std::optional<Options> parse_options(int argc, char** argv, std::string& problem) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--bytes" || argument == "--timeout-ms") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (argument == "--bytes") {
        options.bytes_file = value;
      } else if (std::from_chars(value.data(), value.data() + value.size(), options.timeout_ms).ec !=
                     std::errc() || options.timeout_ms <= 0) {
        problem = "--timeout-ms needs a positive number";
        return std::nullopt;
      }
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() < 2 || positional.size() > 3) {
    problem = "expected ADDRESS NAME [JSON-ARGS]";
    return std::nullopt;
  }
  options.address = positional[0];
  options.name = positional[1];
  if (positional.size() == 3) options.args = positional[2];
  std::error_code error;
  // Parsed only to check it; the original text is what gets sent.
  const json::value args = json::parse(options.args, error);
  if (error || !args.is_object()) {
    problem = "JSON-ARGS must be a JSON object";
    return std::nullopt;
  }
  return options;
}

struct Endpoint {
  std::string host, port, token;
};

// The port must be written out, since it is reused for the connection, the Origin header and the
// host name of the handshake. A missing token leaves the field empty, and with token=a&token=b the
// last one, b, wins.
std::optional<Endpoint> parse_address(const std::string& address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || url->scheme() != "http" || !url->has_port()) return std::nullopt;
  Endpoint endpoint{std::string(url->host()), std::string(url->port()), {}};
  for (const auto& param : url->params()) {
    if (param.key == "token") endpoint.token = param.value;
  }
  return endpoint;
}

// Prints the reply and returns the exit status.
int report(const std::string& text) {
  // Expects text that call() has already matched by kind and id.
  const json::value message = json::parse(text);
  const json::object& reply = message.as_object();
  if (reply.at("ok").as_bool()) {
    std::cout << json::serialize(reply.at("value")) << '\n';
    return 0;
  }
  const json::value& error = reply.at("error");
  // A string error is printed without its JSON quotes; any other value is printed as JSON.
  std::cerr << (error.is_string() ? std::string(error.as_string()) : json::serialize(error)) << '\n';
  return 1;
}

// Connects, sends the call, then reads until its reply arrives. Network and JSON failures leave as
// exceptions, which main turns into exit status 2.
int call(const Options& options, const Endpoint& endpoint) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<beast::tcp_stream> socket(io);
  beast::get_lowest_layer(socket).expires_after(std::chrono::milliseconds(options.timeout_ms));
  beast::get_lowest_layer(socket).connect(resolver.resolve(endpoint.host, endpoint.port));
  const std::string origin = "http://" + endpoint.host + ":" + endpoint.port;
  // Must be set before the handshake, because the decorator edits that request. The origin is
  // captured by copy, so the stored function owns its text.
  socket.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    request.set(beast::http::field::origin, origin);
  }));
  // Allows messages up to 64 MiB; a larger one makes the read throw.
  socket.read_message_max(64 * 1024 * 1024);
  socket.handshake(endpoint.host + ":" + endpoint.port, "/__zorvex/ipc?token=" + endpoint.token);
  socket.write(asio::buffer(zorvex::shell::invoke_message(kCallId, options.name, options.args)));
  for (;;) {
    // A fresh buffer for each message, since read appends to what the buffer already holds.
    beast::flat_buffer buffer;
    socket.read(buffer);
    std::string data = beast::buffers_to_string(buffer.data());
    if (!socket.got_text()) {
      // A binary message starts with an eight-byte call id, so a shorter one can't be a reply.
      if (data.size() < 8) continue;
      std::uint64_t id = 0;
      // The id is little-endian, so the loop starts at the highest byte: 01 followed by seven zero
      // bytes gives 1. The unsigned cast keeps bytes from 0x80 up from being sign-extended.
      for (int i = 7; i >= 0; --i) id = (id << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
      if (id != kCallId) continue;
      if (options.bytes_file.empty()) {
        std::cerr << "zorvex-call: the reply is raw bytes; pass --bytes FILE\n";
        return 2;
      }
      // Only the payload is written: an 11-byte message leaves 3 bytes in the file.
      std::ofstream(options.bytes_file, std::ios::binary).write(data.data() + 8,
                                                                 static_cast<std::streamsize>(data.size() - 8));
      return 0;
    }
    const json::value message = json::parse(data);
    const json::object& object = message.as_object();
    // The kind is tested first, so other kinds of message needn't carry an id.
    if (object.at("kind") == "reply" && object.at("id").to_number<std::uint64_t>() == kCallId) {
      // A JSON reply is printed even when --bytes was given, and the file is then not written.
      return report(data);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  const auto options = parse_options(argc, argv, problem);
  if (!options) return usage(problem);
  const auto endpoint = parse_address(options->address);
  if (!endpoint) return usage("ADDRESS must be the http://host:port/?token=... address the bridge printed");
  try {
    return call(*options, *endpoint);
  } catch (const std::exception& error) {
    std::cerr << "zorvex-call: " << error.what() << '\n';
    return 2;
  }
}
