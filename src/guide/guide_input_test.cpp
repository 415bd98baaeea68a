/*
 * Checks the path of guide bytes from raw input to parsed guide: undoing gzip, choosing a
 * converter by address, then parsing. Payloads are built in memory, and failures are told apart by
 * their error code. A separate test covers the running size limit on alias documents.
 */
#include "guide/guide_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "common/settings.h"
#include "guide/guide_test_support.h"

namespace zorvex::guide {
namespace {

const std::atomic<bool> kNotCancelled{false};

GuideBytes bytes_of(std::string_view text) { return GuideBytes(text.begin(), text.end()); }

GuideBytes gzip(const GuideBytes& data) { return gzip_member(data); }

std::string outcome(const Result<GuideBytes>& result) {
  return result ? std::string(guide_text(*result)) : "error " + result.error().code;
}

TEST(GuideInputDecoding, UndoesUpToTwoGzipLayers) {
  const GuideBytes text = bytes_of("<tv/>");
  const GuideBytes once = gzip(text);
  const GuideBytes twice = gzip(once);
  GuideBytes two_members = once;
  const GuideBytes other = gzip(bytes_of("<other/>"));
  two_members.insert(two_members.end(), other.begin(), other.end());
  // A gzip member ends in eight bytes, four of CRC-32 and four of length, so cutting five leaves
  // the deflate data whole and the trailer short.
  GuideBytes truncated(once.begin(), once.end() - 5);
  GuideBytes bad_checksum = once;
  // The sixth byte from the end is the third of the CRC-32; flipping its bits spoils the checksum
  // while data and length stay intact.
  bad_checksum[bad_checksum.size() - 6] ^= 0xFF;
  // A lone 0x1F lacks the second magic byte and passes as plain data, while 0x1F 0x8B commits the
  // input to being gzip. After two layers a third is refused instead of being returned still
  // packed.
  struct Case {
    std::string name;
    GuideBytes input;
    std::string expected;
  } cases[] = {
      {"plain", text, "<tv/>"},
      {"empty", {}, ""},
      {"one byte", {0x1F}, "\x1F"},
      {"one layer", once, "<tv/>"},
      {"two layers", twice, "<tv/>"},
      {"three layers", gzip(twice), "error guide-gzip-layers-unsupported"},
      {"two members: the first only", two_members, "<tv/>"},
      {"truncated", truncated, "error guide-gzip-invalid"},
      {"bad trailer checksum", bad_checksum, "error guide-gzip-invalid"},
      {"magic only", {0x1F, 0x8B}, "error guide-gzip-invalid"},
      {"corrupt deflate data", {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFF}, "error guide-gzip-invalid"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(outcome(decompress_guide_input(std::move(c.input), kNotCancelled)), c.expected) << c.name;
  }
}

TEST(GuideInputDecoding, BoundsTheRawAndTheExpandedSize) {
  GuideBytes at_limit(kGuideInputLimit, 'x');
  EXPECT_EQ(decompress_guide_input(at_limit, kNotCancelled)->size(), kGuideInputLimit);
  at_limit.push_back('x');
  EXPECT_EQ(decompress_guide_input(at_limit, kNotCancelled).error().code, "guide-input-too-large");
  std::atomic<bool> cancel{true};
  // The buffer is still one byte over the limit, so this answer shows that cancellation is looked
  // at before the size.
  EXPECT_EQ(decompress_guide_input(at_limit, cancel).error().code, "canceled");

  // A layer that expands to exactly 64 MiB passes; one more byte is refused before it is held.
  GuideBytes expanded(kGuideExpandedLimit, ' ');
  // The packed form has to fit kGuideInputLimit, or the raw limit's code would come back instead;
  // a run of one character deflates to very little.
  EXPECT_EQ(decompress_guide_input(gzip(expanded), kNotCancelled)->size(), kGuideExpandedLimit);
  expanded.push_back(' ');
  EXPECT_EQ(decompress_guide_input(gzip(expanded), kNotCancelled).error().code, "guide-expanded-too-large");
}

TEST(GuideInputDecoding, StopsAtTheCancellationFlag) {
  std::atomic<bool> cancel{true};
  EXPECT_EQ(decompress_guide_input(bytes_of("<tv/>"), cancel).error().code, "canceled");
  EXPECT_EQ(decode_guide_input(gzip(bytes_of("<tv/>")), "https://a.example/g.xml", 0, cancel).error().code,
            "canceled");
  EXPECT_EQ(run_guide_parse_job(bytes_of("<tv/>"), "g.xml", 0, cancel).error().code, "canceled");
}

TEST(GuideInputDecoding, RoutesOnlyTheExactOfficialAddresses) {
  // Gzip shows which route was taken: a converter fails on the packed bytes with its own code,
  // while the ordinary path unpacks them to the guide text.
  const GuideBytes guide = gzip(bytes_of("<tv/>"));
  // The converters take the bytes as received: gzip is no schedule reply.
  EXPECT_EQ(decode_guide_input(guide, settings::kCometSchedulePageAddress, 0, kNotCancelled).error().code,
            "comet-invalid-json");
  EXPECT_EQ(decode_guide_input(guide, settings::kPbsKidsLivePageAddress, 0, kNotCancelled).error().code,
            "pbs-invalid-json");
  for (const std::string_view page : {settings::kCometSchedulePageAddress, settings::kPbsKidsLivePageAddress}) {
    std::string upper(page);
    // Index 8 is the first character after an https scheme with its colon and slashes. The
    // subtraction gives a capital only if a lowercase letter stands there.
    upper[8] = static_cast<char>(upper[8] - 'a' + 'A');
    for (const std::string& other : {upper, std::string(page) + "/", std::string(page) + "?x=1"}) {
      EXPECT_EQ(outcome(decode_guide_input(guide, other, 0, kNotCancelled)), "<tv/>") << other;
    }
  }
}

TEST(GuideInputDecoding, TheParseJobAnswersTheReadersSentenceAsItsCode) {
  const std::string text = "<tv><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  const auto parsed = run_guide_parse_job(gzip(bytes_of(text)), "guide.xml.gz", 0, kNotCancelled);
  ASSERT_TRUE(parsed) << parsed.error().code;
  EXPECT_EQ(parsed->channels.size(), 1u);
  // The code holds the reader's whole sentence, so rewording that message changes what callers
  // compare.
  EXPECT_EQ(run_guide_parse_job(bytes_of("<tv>"), "guide.xml", 0, kNotCancelled).error().code,
            "Guide XML root is missing or incomplete.");
}

TEST(GuideAliasSizeGuard, FailsFromTheWritePastTheLimitOn) {
  GuideAliasSizeGuard guard;
  EXPECT_TRUE(guard.write(std::string(kGuideAliasDocumentLimit - 1, 'a')));
  EXPECT_TRUE(guard.write(std::string_view("b")));
  EXPECT_EQ(guard.total(), kGuideAliasDocumentLimit);
  EXPECT_EQ(guard.write(std::string_view("c")).error().code, "guide-alias-limit");
  // An empty write adds nothing to the total, yet it fails too: once the limit is passed the guard
  // stays failed.
  EXPECT_EQ(guard.write(std::string_view("")).error().code, "guide-alias-limit");
}

}  // namespace
}  // namespace zorvex::guide
