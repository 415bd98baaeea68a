/*
 * Turns a page's JSON text into typed messages and builds the texts and frames that carry calls,
 * replies and events. Parsing runs from parse_page_message through read_invoke to read_id, and the
 * first check that fails ends it with shell-message-invalid. The builders join strings instead of
 * building JSON trees: names and error texts are escaped by json_string, while arguments, values,
 * payloads and details go in unchanged and must already be valid JSON. No state is kept between
 * calls.
 */
#include "shell/protocol.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/record.h"
#include "shell/shell.h"

namespace zorvex::shell {

namespace bj = boost::json;

namespace {

constexpr std::size_t kMaxCommandName = 256;

// Accepts both integer classes of the JSON library: 3 passes as either, -1 fails the sign test,
// and 1.5 is a double and reaches the last line.
Result<std::uint64_t> read_id(const bj::object& message) {
  const bj::value* id = message.if_contains("id");
  if (!id) return fail("shell-message-invalid", "missing id");
  if (id->is_uint64()) return id->as_uint64();
  if (id->is_int64() && id->as_int64() >= 0) return static_cast<std::uint64_t>(id->as_int64());
  return fail("shell-message-invalid", "id is not a non-negative integer");
}

// Takes the message as non-const because the argument object is moved out of it, not copied.
Result<PageMessage> read_invoke(bj::object& message) {
  const auto id = read_id(message);
  if (!id) return std::unexpected(id.error());
  const bj::value* cmd = message.if_contains("cmd");
  // The type is tested before as_string() is used. The size is in bytes: 256 pass, 257 do not.
  if (!cmd || !cmd->is_string() || cmd->as_string().size() > kMaxCommandName) {
    return fail("shell-message-invalid", "cmd is not a command name");
  }
  InvokeMessage invoke{*id, std::string(cmd->as_string()), nullptr};
  bj::value* args = message.if_contains("args");
  if (args && !args->is_object() && !args->is_null()) {
    return fail("shell-message-invalid", "args is not an object");
  }
  // Missing and null arguments both become an empty object, so args is never a null pointer in a
  // message that was read.
  invoke.args = std::make_shared<const bj::object>(
      args && args->is_object() ? std::move(args->as_object()) : bj::object());
  return invoke;
}

}  // namespace

Result<PageMessage> parse_page_message(std::string_view text) {
  // The program's own reader: numbers keep the class their text gives them ("-0" is a float),
  // a repeated key keeps its last value, and nesting is bounded, as for every record.
  auto read = record::read_text<bj::value>(text);
  if (!read) return fail("shell-message-invalid", read.error().text());
  bj::value& parsed = *read;
  if (!parsed.is_object()) return fail("shell-message-invalid", "not an object");
  bj::object& message = parsed.as_object();
  const bj::value* kind = message.if_contains("kind");
  if (!kind || !kind->is_string()) return fail("shell-message-invalid", "missing kind");
  // Keys other than those looked up are ignored, so an extra key does not make a message invalid.
  if (kind->as_string() == "invoke") return read_invoke(message);
  if (kind->as_string() == "focus") {
    const bj::value* focused = message.if_contains("focused");
    if (!focused || !focused->is_bool()) return fail("shell-message-invalid", "focused");
    return FocusMessage{focused->as_bool()};
  }
  return fail("shell-message-invalid", "unknown kind");
}

std::string json_string(std::string_view text) { return bj::serialize(bj::string_view(text)); }

std::string invoke_message(std::uint64_t id, std::string_view cmd, std::string_view args_json) {
  return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":)" + json_string(cmd) +
         R"(,"args":)" + std::string(args_json) + "}";
}

// Any kind but Json takes the error form, so a bytes reply must go through bytes_reply_frame
// instead.
std::string reply_message(std::uint64_t id, const Reply& reply) {
  std::string head = R"({"kind":"reply","id":)" + std::to_string(id);
  if (reply.kind == Reply::Kind::Json) return head + R"(,"ok":true,"value":)" + reply.text + "}";
  return head + R"(,"ok":false,"error":)" + json_string(reply.text) + "}";
}

std::vector<std::uint8_t> bytes_reply_frame(std::uint64_t id,
                                            const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> frame(8 + bytes.size());
  // The cast keeps the low 8 bits of each shift: id 0x0102 gives 0x02, 0x01 and six zeros. An
  // empty reply is a frame of just these 8 bytes.
  for (int i = 0; i < 8; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
  std::copy(bytes.begin(), bytes.end(), frame.begin() + 8);
  return frame;
}

// The last two braces close the inner message and then the outer object; payload_json must be
// complete by itself.
std::string event_message(std::uint32_t handler, std::string_view event, std::uint32_t event_id,
                          std::string_view payload_json) {
  return R"({"kind":"event","handler":)" + std::to_string(handler) +
         R"(,"message":{"event":)" + json_string(event) + R"(,"id":)" +
         std::to_string(event_id) + R"(,"payload":)" + std::string(payload_json) + "}}";
}

std::string window_event_message(std::string_view name, std::string_view detail_json) {
  return R"({"kind":"window-event","name":)" + json_string(name) + R"(,"detail":)" +
         std::string(detail_json) + "}";
}

}  // namespace zorvex::shell
