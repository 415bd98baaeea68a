// The messages between a page and the shell, the same for both backends and for zorvex-call.
//
// page -> shell:  {"kind":"invoke","id":N,"cmd":"name","args":{...}}
//                 {"kind":"focus","focused":true|false}          (bridge: the page's focus)
//                 a binary frame (bridge): the id as 8 bytes little-endian, the length H of a head
//                 as 4 bytes little-endian, the head {"cmd":"name","headers":{"name":"value"}}
//                 in H bytes of JSON, then the call's raw body (a command that takes the raw
//                 body rather than a JSON object)
// shell -> page:  {"kind":"reply","id":N,"ok":true,"value":V}
//                 {"kind":"reply","id":N,"ok":false,"error":"text"}
//                 a binary frame: the id as 8 bytes little-endian, then the raw bytes of the reply
//                 {"kind":"event","handler":H,"message":{"event":"name","id":E,"payload":P}}
//                 {"kind":"window-event","name":"native-app-background","detail":D}
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace boost::json {
class object;
}

namespace zorvex::shell {

struct Reply;

struct InvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  std::shared_ptr<const boost::json::object> args;
};

struct FocusMessage {
  bool focused = false;
};

using PageMessage = std::variant<InvokeMessage, FocusMessage>;

// A call with a raw body: its header names are lower-cased.
struct RawInvokeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};

// Errors: "shell-message-invalid" (too short, a head that is not such an object, a header value
// that is not a string, or a command name over 256 bytes).
Result<RawInvokeMessage> parse_page_binary(std::vector<std::uint8_t> frame);
// The binary frame of a raw call (what a page sends; for tests and the command-line client).
std::vector<std::uint8_t> raw_invoke_frame(std::uint64_t id, std::string_view cmd,
                                           const std::vector<std::pair<std::string, std::string>>& headers,
                                           const std::vector<std::uint8_t>& body);

// Errors: "shell-message-invalid" (not JSON, wrong shape, or a command name over 256 bytes).
Result<PageMessage> parse_page_message(std::string_view text);

std::string invoke_message(std::uint64_t id, std::string_view cmd, std::string_view args_json);

// The text frame of a JSON or error reply. Not for Reply::Kind::Bytes.
std::string reply_message(std::uint64_t id, const Reply& reply);
// The binary frame of a bytes reply.
std::vector<std::uint8_t> bytes_reply_frame(std::uint64_t id, const std::vector<std::uint8_t>& bytes);

std::string event_message(std::uint32_t handler, std::string_view event, std::uint32_t event_id,
                          std::string_view payload_json);
std::string window_event_message(std::string_view name, std::string_view detail_json);

// A JSON string literal for `text`.
std::string json_string(std::string_view text);

}  // namespace zorvex::shell
