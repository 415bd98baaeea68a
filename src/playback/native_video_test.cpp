// The native video checks as one table of requests, each with the source its owner serves, plus
// the reader's refusals of the live buffer preference.
#include "playback/native_video.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvex::playback {
namespace {

// Exactly 64 digits, the length the shape check demands; cases below drop one with substr(1) to
// fall just short.
const std::string kHex(64, 'a');
// The second identifier uses capital F, so each accepted use of this address also shows that both
// letter cases count as hex digits.
const std::string kMedia = "http://127.0.0.1:40123/account/" + kHex + "/media/" + std::string(64, 'F');
// Deliberately not of the account media shape: it can pass only by equalling the known source
// under a flag that allows this.
const std::string kRelay = "http://127.0.0.1:40500/live/index.m3u8";

// Folds three outcomes into one string: "unreadable" when the reader refuses the JSON, "valid"
// when the checks pass, otherwise the error code. The table can thus tell a request that failed to
// parse from one that was parsed and then refused.
std::string check(const std::string& json, const std::optional<std::string>& known) {
  const auto request = record::read_text<NativeVideoRequest>(json);
  if (!request) return "unreadable";
  const auto checked = validate_native_video_request(*request, known);
  return checked ? "valid" : checked.error().code;
}

// Runs each request through the reader and the validation and compares the single answer. Because
// validation stops at its first failure, a case meant for a later check has to satisfy the earlier
// ones, which is why the rows carry a known action and a nonzero session unless those are what
// they test.
TEST(NativeVideo, ChecksRunInOrderAndTheFirstFailureAnswers) {
  struct Case {
    std::string request;
    std::optional<std::string> known;
    std::string answer;
  };
  // The last raw string closes the JSON string and then the object. Kept apart because three rows
  // reuse the request while only the served address changes: equal, absent, and longer by "?x".
  const std::string open_live = R"({"action":"open","session":3,"publicLive":true,"url":")" + kRelay + R"("})";
  // An empty `known` means the owner serves nothing. Limits come in pairs around the edge, such as
  // 604800000 valid and 604800001 invalid, or a track of 64 and of 65 letters. "unreadable" marks
  // values the field types cannot hold: 1280.5 for an integer viewport, or three numbers for a
  // rectangle of four. A null liveBuffer is read as absent, so "buffer" then fails validation for
  // lacking a preference and not in the reader. The accountLive row with the relay address shows
  // that equality alone is not enough there.
  const std::vector<Case> cases = {
      {R"({"action":"stop","session":1})", {}, "native-video-invalid"},
      {R"({"action":"open","session":0,"url":")" + kMedia + R"("})", {}, "native-video-invalid"},
      {R"({"action":"status","session":1})", {}, "valid"},
      // Source match: the served address, byte for byte.
      {open_live, kRelay, "valid"},
      {open_live, {}, "native-video-source-refused"},
      {open_live, kRelay + "?x", "native-video-source-refused"},
      {R"({"action":"open","session":3,"hls":true,"url":")" + kRelay + R"("})", kRelay, "valid"},
      {R"({"action":"open","session":3,"archive":true,"url":")" + kRelay + R"("})", kRelay, "valid"},
      {R"({"action":"open","session":3,"accountLive":true,"url":")" + kRelay + R"("})", kRelay,
       "native-video-source-refused"},
      {R"({"action":"open","session":3,"accountLive":true,"url":")" + kMedia + R"("})", kMedia, "valid"},
      {R"({"action":"open","session":3})", kRelay, "native-video-source-refused"},
      // Without a flag only the account media shape passes, with no owner asked.
      {R"({"action":"open","session":3,"url":")" + kMedia + R"("})", {}, "valid"},
      {R"({"action":"open","session":3,"url":"http://localhost:40123/account/)" + kHex + "/media/" + kHex + R"("})",
       {}, "native-video-source-refused"},
      {R"({"action":"open","session":3,"url":"http://127.0.0.1/account/)" + kHex + "/media/" + kHex + R"("})", {},
       "native-video-source-refused"},
      {R"({"action":"open","session":3,"url":")" + kMedia + R"(?q=1"})", {}, "native-video-source-refused"},
      {R"({"action":"open","session":3,"url":")" + kMedia + R"(/x"})", {}, "native-video-source-refused"},
      {R"({"action":"open","session":3,"url":"http://127.0.0.1:1/account/)" + kHex.substr(1) + "/media/" + kHex +
           R"("})",
       {}, "native-video-source-refused"},
      {R"({"action":"open","session":3,"url":"http://u:p@127.0.0.1:1/account/)" + kHex + "/media/" + kHex + R"("})",
       {}, "native-video-source-refused"},
      // Flags that exclude each other are invalid before the match.
      {R"({"action":"open","session":3,"archive":true,"hls":true,"url":")" + kRelay + R"("})", kRelay,
       "native-video-invalid"},
      {R"({"action":"open","session":3,"accountLive":true,"publicLive":true,"url":")" + kMedia + R"("})", kMedia,
       "native-video-invalid"},
      {R"({"action":"open","session":3,"archive":true,"hls":false,"url":")" + kRelay + R"("})", kRelay, "valid"},
      // Other actions carry no source fields, false counting as present.
      {R"({"action":"pause","session":3,"url":")" + kRelay + R"("})", kRelay, "native-video-invalid"},
      {R"({"action":"pause","session":3,"hls":false})", {}, "native-video-invalid"},
      // Geometry, position, volume, track.
      {R"({"action":"place","session":3,"rect":[0,0,16384,16384],"viewport":[1,16384]})", {}, "valid"},
      {R"({"action":"place","session":3,"rect":[-1,0,10,10]})", {}, "native-video-invalid"},
      {R"({"action":"place","session":3,"rect":[0,0,16384.5,10]})", {}, "native-video-invalid"},
      {R"({"action":"place","session":3,"viewport":[0,10]})", {}, "native-video-invalid"},
      {R"({"action":"place","session":3,"viewport":[-5,10]})", {}, "native-video-invalid"},
      {R"({"action":"place","session":3,"viewport":[1280.5,720]})", {}, "unreadable"},
      {R"({"action":"place","session":3,"rect":[0,0,10]})", {}, "unreadable"},
      {R"({"action":"seek","session":3,"positionMs":604800000})", {}, "valid"},
      {R"({"action":"seek","session":3,"positionMs":604800001})", {}, "native-video-invalid"},
      {R"({"action":"volume","session":3,"volume":1})", {}, "valid"},
      {R"({"action":"volume","session":3,"volume":1.01})", {}, "native-video-invalid"},
      {R"({"action":"audio","session":3,"track":")" + std::string(64, 'a') + R"("})", {}, "valid"},
      {R"({"action":"audio","session":3,"track":"a-b.c:d_e"})", {}, "valid"},
      {R"({"action":"audio","session":3,"track":""})", {}, "valid"},
      {R"({"action":"audio","session":3,"track":")" + std::string(65, 'a') + R"("})", {}, "native-video-invalid"},
      {R"({"action":"audio","session":3,"track":"a b"})", {}, "native-video-invalid"},
      {R"({"action":"audio","session":3,"track":"\u00e9"})", {}, "native-video-invalid"},
      // Replay and its rate, stream position and playing flag.
      {R"({"action":"replay","session":3,"rate":0.75})", {}, "native-video-invalid"},
      {R"({"action":"replay","session":3,"rate":0.125})", {}, "valid"},
      {R"({"action":"replay","session":3,"streamMs":604800001})", {}, "native-video-invalid"},
      {R"({"action":"replay","session":3})", {}, "native-video-invalid"},
      {R"({"action":"replay","session":3,"playing":false})", {}, "valid"},
      {R"({"action":"status","session":3,"playing":true})", {}, "native-video-invalid"},
      {R"({"action":"play","session":3,"rate":1})", {}, "native-video-invalid"},
      // Live buffer.
      {R"({"action":"buffer","session":3,"liveBuffer":{"mode":"manual","targetSeconds":20}})", {}, "valid"},
      {R"({"action":"buffer","session":3,"liveBuffer":{"mode":"manual","targetSeconds":21}})", {},
       "native-video-invalid"},
      {R"({"action":"buffer","session":3,"liveBuffer":{"mode":"manual","targetSeconds":0}})", {},
       "native-video-invalid"},
      {R"({"action":"buffer","session":3,"liveBuffer":{"mode":"auto"},"volume":0.5})", {}, "native-video-invalid"},
      {R"({"action":"buffer","session":3})", {}, "native-video-invalid"},
      {R"({"action":"seek","session":3,"liveBuffer":{"mode":"auto"}})", {}, "native-video-invalid"},
      {R"({"action":"open","session":3,"url":")" + kMedia + R"(","liveBuffer":{"mode":"auto"}})", {}, "valid"},
      {R"({"action":"buffer","session":3,"liveBuffer":null})", {}, "native-video-invalid"},
  };
  for (const Case& c : cases) {
    // Prints the request with a failure, since the rows share one assertion line.
    SCOPED_TRACE(c.request);
    // A non-fatal check, so one wrong row does not hide the results of the rest.
    EXPECT_EQ(check(c.request, c.known), c.answer);
  }
}

// Covers the layer before validation: what cannot become a request at all, and what can although
// its values are out of range.
TEST(NativeVideo, TheReaderRefusesMalformedRequestsAndBufferPreferences) {
  // In order: action missing, session missing, a negative number for an unsigned field, an unknown
  // member, 256 for an 8-bit target whose maximum is 255, a manual preference without its target,
  // an automatic one with a member it does not have, and an unknown mode. Apart from the fault it
  // shows, each text is kept well formed, so the refusal can be put down to that fault.
  const std::vector<std::string> refused = {
      R"({"session":1})",
      R"({"action":"status"})",
      R"({"action":"status","session":-1})",
      R"({"action":"status","session":1,"other":true})",
      R"({"action":"buffer","session":1,"liveBuffer":{"mode":"manual","targetSeconds":256}})",
      R"({"action":"buffer","session":1,"liveBuffer":{"mode":"manual"}})",
      R"({"action":"buffer","session":1,"liveBuffer":{"mode":"auto","targetSeconds":3}})",
      R"({"action":"buffer","session":1,"liveBuffer":{"mode":"fixed"}})",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(record::read_text<NativeVideoRequest>(text).has_value());
  }
  // A request may also come as an array, its values in the order of the record's member list, with
  // null for each optional member left out. Adding or moving a member of NativeVideoRequest
  // changes this form, so this text has to follow.
  const auto positional = record::read_text<NativeVideoRequest>(
      R"(["status",7,null,null,null,null,null,null,null,null,null,null,null,null,null,null])");
  // Fatal on failure, because the next line dereferences the result.
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  // The session is the second member, so the 7 in second place must land there.
  EXPECT_EQ(positional->session, 7u);
  // Zero fits the 8-bit field and is therefore readable; the lower limit of 1 belongs to the
  // validation, which refuses the same request in the table above.
  const auto manual_zero = record::read_text<NativeVideoRequest>(
      R"({"action":"buffer","session":1,"liveBuffer":{"mode":"manual","targetSeconds":0}})");
  ASSERT_TRUE(manual_zero.has_value());
  // std::get also proves that the mode chose the manual alternative; it would throw for the
  // automatic one.
  EXPECT_EQ(std::get<BufferManual>(*manual_zero->live_buffer).target_seconds, 0);
}

}  // namespace
}  // namespace zorvex::playback
