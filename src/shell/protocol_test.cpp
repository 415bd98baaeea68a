/*
 * Checks the page protocol in both directions: what the parsers accept and refuse, and the exact
 * text or bytes the builders produce. Inputs and expected outputs are mostly literals, so a change
 * in key order, spacing or byte order fails here. The raw call is the exception: it is built by
 * raw_invoke_frame, read back by parse_page_binary, and then damaged in several ways to test the
 * refusals.
 */
#include "shell/protocol.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "shell/shell.h"

namespace zorvex::shell {
namespace {

TEST(PageMessages, InvokeAndFocusAreReadAndEverythingElseIsRefused) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The brackets are balanced, so the case that uses this text is refused for its nesting and not
  // for its syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The valid cases cover the three forms of args: an object, absent, and null. Each refused
  // invoke or focus case breaks one rule, such as a missing id, a negative one, a fraction, or a
  // name of 300 bytes where 256 are allowed.
  const std::vector<Case> cases = {
      {R"({"kind":"invoke","id":3,"cmd":"read_record","args":{"name":"catalog"}})", true},
      {R"({"kind":"invoke","id":3,"cmd":"runtime_info"})", true},
      {R"({"kind":"invoke","id":3,"cmd":"runtime_info","args":null})", true},
      {R"({"kind":"focus","focused":false})", true},
      {R"({"kind":"invoke","cmd":"read_record","args":{}})", false},
      {R"({"kind":"invoke","id":-1,"cmd":"read_record","args":{}})", false},
      {R"({"kind":"invoke","id":1.5,"cmd":"read_record","args":{}})", false},
      {R"({"kind":"invoke","id":1,"cmd":7,"args":{}})", false},
      {R"({"kind":"invoke","id":1,"cmd":"x","args":[1]})", false},
      {R"({"kind":"invoke","id":1,"cmd":")" + std::string(300, 'a') + R"(","args":{}})", false},
      {R"({"kind":"focus","focused":"yes"})", false},
      {R"({"kind":"exit"})", false},
      {R"([1,2])", false},
      {R"({"kind":"invoke","id":1,"cmd":"x","args":{"a":)" + deep + "}}", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_page_message(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!parsed) {
      // Syntax errors and wrong shapes share one code, so callers cannot tell them apart by it.
      EXPECT_EQ(parsed.error().code, "shell-message-invalid");
    }
  }
  const auto invoke = std::get<InvokeMessage>(
      *parse_page_message(R"({"kind":"invoke","id":9,"cmd":"read_record","args":{"name":"x"}})"));
  EXPECT_EQ(invoke.id, 9u);
  EXPECT_EQ(invoke.cmd, "read_record");
  // Serializing args again shows that it holds the inner object alone, without the id or cmd
  // around it.
  EXPECT_EQ(boost::json::serialize(*invoke.args), R"({"name":"x"})");
}

// Pins the reader's number rules as the commands see them: 5 is unsigned, -5 is signed, and -0 is
// a double because an integer would lose its sign.
TEST(PageMessages, ArgumentsKeepTheNumberClassesAndTheLastOfARepeatedKey) {
  const auto invoke = std::get<InvokeMessage>(*parse_page_message(
      R"({"kind":"invoke","id":1,"cmd":"x","args":{"zero":-0,"n":5,"neg":-5,"k":1,"k":2}})"));
  EXPECT_TRUE(invoke.args->at("zero").is_double());
  EXPECT_EQ(invoke.args->at("n").as_uint64(), 5u);
  EXPECT_EQ(invoke.args->at("neg").as_int64(), -5);
  EXPECT_EQ(invoke.args->at("k").as_uint64(), 2u);
}

TEST(PageMessages, ABinaryFrameIsACallWithItsHeadersAndRawBody) {
  // The body has a zero, a 255 and an opening brace, so it would not survive being handled as C
  // text or parsed as JSON.
  const std::vector<std::uint8_t> body = {0, 1, 2, 255, '{'};
  const auto frame = raw_invoke_frame(0x0102030405060708, "guide_preview_file",
                                      {{"X-Zorv-Guide-Source", "g1"}, {"x-zorv-guide-request", "r"}}, body);
  EXPECT_EQ(frame[0], 0x08);  // the id in little-endian
  EXPECT_EQ(frame[7], 0x01);
  const auto read = parse_page_binary(frame);
  ASSERT_TRUE(read) << read.error().context;
  EXPECT_EQ(read->id, 0x0102030405060708u);
  EXPECT_EQ(read->cmd, "guide_preview_file");
  // The first header was given in mixed case and comes back in lower case; the order of the pairs
  // is kept.
  const std::vector<std::pair<std::string, std::string>> headers = {{"x-zorv-guide-source", "g1"},
                                                                    {"x-zorv-guide-request", "r"}};
  EXPECT_EQ(read->headers, headers);
  EXPECT_EQ(read->body, body);

  auto past = frame;
  past[8] = 0xFF;  // a head longer than the frame
  // The first 12 bytes are the id and the head length. With the length set to 3, the head is the
  // well-formed JSON [1], refused because it is an array.
  std::vector<std::uint8_t> not_object(frame.begin(), frame.begin() + 12);
  const std::string array_head = "[1]";
  not_object[8] = static_cast<std::uint8_t>(array_head.size());
  not_object.insert(not_object.end(), array_head.begin(), array_head.end());
  // Eleven bytes are one short of the id and length fields, and a name of 257 bytes is one over
  // the limit.
  for (const auto& bad : {std::vector<std::uint8_t>(11, 0), past, not_object,
                          raw_invoke_frame(1, std::string(257, 'c'), {}, {})}) {
    EXPECT_FALSE(parse_page_binary(bad));
  }
}

TEST(ShellMessages, RepliesEventsAndWindowEventsHaveTheirExactShape) {
  EXPECT_EQ(reply_message(4, {Reply::Kind::Json, R"({"a":1})", {}}),
            R"({"kind":"reply","id":4,"ok":true,"value":{"a":1}})");
  // The quotes in the error text must come out escaped, while the JSON value in the reply above is
  // inserted as it stands.
  EXPECT_EQ(reply_message(5, {Reply::Kind::Error, "Command \"x\" not found", {}}),
            R"({"kind":"reply","id":5,"ok":false,"error":"Command \"x\" not found"})");
  EXPECT_EQ(event_message(7, "native-close-starting", 2, R"({"requestId":"r","generation":1})"),
            R"({"kind":"event","handler":7,"message":{"event":"native-close-starting","id":2,"payload":{"requestId":"r","generation":1}}})");
  EXPECT_EQ(window_event_message("native-fullscreen-exited", "null"),
            R"({"kind":"window-event","name":"native-fullscreen-exited","detail":null})");
  EXPECT_EQ(invoke_message(1, "read_record", R"({"name":"catalog"})"),
            R"({"kind":"invoke","id":1,"cmd":"read_record","args":{"name":"catalog"}})");
}

TEST(ShellMessages, BytesRepliesStartWithTheIdInLittleEndian) {
  // Each byte of the id is different, so any swapped pair would show in the comparison.
  const auto frame = bytes_reply_frame(0x0102030405060708ULL, {0xAA, 0xBB});
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1, 0xAA, 0xBB}));
}

}  // namespace
}  // namespace zorvex::shell
