// The bounded sinks: all-or-nothing writes at the 20 MiB bound, the digest writer's polling,
// and the measure of bounded-resume commit candidates.
#include "scan/checkpoint_writers.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hex.h"
#include "common/json/writer.h"

#include <boost/json/parse.hpp>

namespace zorvex::scan {
namespace {

const std::string kAlmostFull(kCheckpointTextBound - 1, 'x');

template <class Sink>
void expect_bound(Sink& sink, const std::string& limit_code) {
  ASSERT_TRUE(sink.write(kAlmostFull));
  // Two bytes would cross the bound: refused whole although one would fit.
  EXPECT_EQ(sink.write("ab").error().code, limit_code);
  ASSERT_TRUE(sink.write("a"));  // exactly 20 MiB
  EXPECT_TRUE(sink.write(""));
  EXPECT_EQ(sink.write("b").error().code, limit_code);
}

TEST(CheckpointSinks, EverySinkTakesExactly20MiBAndRefusesAWriteAcrossIt) {
  CheckpointSizeWriter size;
  expect_bound(size, "checkpoint-size-limit");
  EXPECT_EQ(size.text().size(), kCheckpointTextBound);
  CheckpointDeltaCounter delta;
  expect_bound(delta, "checkpoint-delta-limit");
  EXPECT_EQ(delta.count(), kCheckpointTextBound);
  CheckpointDigestWriter digest({});
  expect_bound(digest, "checkpoint-digest-limit");
  EXPECT_EQ(digest.written(), kCheckpointTextBound);
  EXPECT_FALSE(digest.reason());
}

TEST(CheckpointDigestWriter, PollsOnTheFirstByteThenEvery64KiB) {
  std::vector<std::uint64_t> polled_at;
  std::uint64_t written = 0;
  CheckpointDigestWriter writer([&]() -> Result<void> {
    polled_at.push_back(written + 1);
    return {};
  });
  EXPECT_TRUE(writer.write(""));
  EXPECT_TRUE(polled_at.empty());  // an empty write never polls
  for (; written < 131073; ++written) ASSERT_TRUE(writer.write("x"));
  EXPECT_EQ(polled_at, (std::vector<std::uint64_t>{1, 65537, 131073}));
  EXPECT_EQ(lower_hex(writer.finish()), lower_hex(sha256(std::string(131073, 'x'))));
}

// Pieces are gathered and hashed in chunks: however the text is cut, around and across the
// chunk's edge, the digest is the one of the whole text, and a refused write hashes nothing.
TEST(CheckpointDigestWriter, TheDigestDoesNotDependOnHowTheTextIsCut) {
  std::string text(100000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  const std::vector<std::vector<std::size_t>> cuts = {
      {1},
      {3, 16381},
      {16383, 1, 1},
      {16384},
      {16385},
      {100, 40000},
      {16384, 0, 7},
      {99999},
  };
  for (const auto& pattern : cuts) {
    CheckpointDigestWriter writer({});
    std::size_t at = 0;
    for (std::size_t step = 0; at < text.size(); ++step) {
      const std::size_t size = std::min(pattern[step % pattern.size()], text.size() - at);
      ASSERT_TRUE(writer.write(std::string_view(text).substr(at, size)));
      at += size;
    }
    EXPECT_EQ(writer.written(), text.size());
    EXPECT_EQ(lower_hex(writer.finish()), lower_hex(sha256(text))) << pattern.front();
  }
  CheckpointDigestWriter refused({});
  ASSERT_TRUE(refused.write("abc"));
  ASSERT_TRUE(refused.write(std::string_view(kAlmostFull).substr(0, kCheckpointTextBound - 3)));
  EXPECT_FALSE(refused.write("d"));
  EXPECT_EQ(lower_hex(refused.finish()), lower_hex(sha256("abc" + kAlmostFull.substr(0, kCheckpointTextBound - 3))));
}

TEST(CheckpointDigestWriter, CancellationStopsWithItsReasonAndHashesNothing) {
  CheckpointDigestWriter writer([] { return Result<void>(fail("canceled")); });
  EXPECT_EQ(writer.write("abc").error().code, "checkpoint-canceled");
  ASSERT_TRUE(writer.reason());
  EXPECT_EQ(writer.reason()->code, "canceled");
  EXPECT_EQ(writer.written(), 0u);
}

TEST(CheckpointDigestWriter, TheBoundIsTestedBeforeAPendingCancellation) {
  bool cancel = false;
  CheckpointDigestWriter writer([&]() -> Result<void> {
    if (cancel) return fail("application-closing");
    return {};
  });
  ASSERT_TRUE(writer.write(kAlmostFull));
  cancel = true;
  EXPECT_EQ(writer.write("ab").error().code, "checkpoint-digest-limit");
  EXPECT_FALSE(writer.reason());
}

TEST(CheckpointSinks, JsonTextIsTheCompactTextPieceByPiece) {
  const boost::json::value value = boost::json::parse(
      R"({"b":[1,-5,2.5,true,null],"a":"q\"\\\n\u0001/é","c":{"z":{},"y":[]},"d":18446744073709551615})");
  CheckpointSizeWriter writer;
  ASSERT_TRUE(write_checkpoint_json(writer, value));
  EXPECT_EQ(writer.text(), json::json_value_to_text(value));
  CheckpointDeltaCounter counter;
  ASSERT_TRUE(write_checkpoint_json(counter, value));
  EXPECT_EQ(counter.count(), writer.text().size());
}

// Strings are checked for escapes a word at a time while they are copied: a byte that needs one
// at any place in a word or in the tail, beside bytes that need none, and strings cut by the
// chunk's end, give the digest of the compact text.
TEST(CheckpointDigestWriter, StringsHashAsTheirCompactTextWhereverAnEscapeFalls) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", " ", "\x7f", "\xc3\xa9", "!", "#", "]"};
  boost::json::array strings;
  for (std::size_t length = 0; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& special : specials) {
        std::string text(length, 'm');
        text.replace(at, 1, special);
        strings.emplace_back(text);
      }
    }
  }
  // Long enough to cross the chunk's end many times, at many offsets.
  const boost::json::value value = {strings, strings, strings, strings};
  CheckpointDigestWriter writer({});
  ASSERT_TRUE(write_checkpoint_json(writer, value));
  const std::string text = json::json_value_to_text(value);
  ASSERT_GT(text.size(), 16384u * 3);
  EXPECT_EQ(writer.written(), text.size());
  EXPECT_EQ(lower_hex(writer.finish()), lower_hex(sha256(text)));
}

TEST(CheckpointSinks, NumbersAreMeasuredWhole) {
  const std::vector<std::pair<boost::json::value, std::string>> cases = {
      {std::int64_t{-5}, "-5"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.0, "1.0"},
      {0.1, "0.1"}};
  for (const auto& [number, text] : cases) {
    CheckpointSizeWriter writer;
    ASSERT_TRUE(append_json_number(writer, number));
    EXPECT_EQ(writer.text(), text);
    CheckpointDeltaCounter counter(kCheckpointTextBound - text.size() + 1);
    EXPECT_FALSE(count_json_number(counter, number)) << text;  // one byte short: nothing counted
    EXPECT_EQ(counter.count(), kCheckpointTextBound - text.size() + 1);
  }
}

TEST(ManifestCandidateMeasure, CountsTheCompactTextWithItsEscapes) {
  std::vector<ManifestCandidate> candidates(2);
  candidates[0] = {7, boost::json::parse(R"({"b":1,"a":2})"), {"https://a.example/\n"}, nullptr, true};
  candidates[1] = {8, boost::json::array{}, {std::string("x\x01y")}, boost::json::parse("[1]"), false};
  const std::string expected =
      R"([{"original_index":7,"metadata":{"a":2,"b":1},"urls":["https://a.example/\n"],"observation":null,"publish":true},)"
      R"({"original_index":8,"metadata":[],"urls":["x\u0001y"],"observation":[1],"publish":false}])";
  std::uint64_t count = 0;
  ASSERT_TRUE(serialize_manifest_candidate(candidates, count));
  EXPECT_EQ(count, expected.size());
  std::uint64_t empty = 0;
  ASSERT_TRUE(serialize_manifest_candidate({}, empty));
  EXPECT_EQ(empty, 2u);
  std::uint64_t near_bound = kCheckpointTextBound - expected.size() + 1;
  EXPECT_FALSE(serialize_manifest_candidate(candidates, near_bound));
  std::uint64_t at_bound = kCheckpointTextBound - expected.size();
  EXPECT_TRUE(serialize_manifest_candidate(candidates, at_bound));
  EXPECT_EQ(at_bound, kCheckpointTextBound);
}

}  // namespace
}  // namespace zorvex::scan
