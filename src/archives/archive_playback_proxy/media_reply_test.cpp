/*
 * Feeds hand-made answer heads to the reply check and compares either the accepted length or the
 * error code, then tries the probe range and the container signatures at their limits. No network
 * is involved.
 */
#include "archives/archive_playback_proxy/media_reply.h"

#include <gtest/gtest.h>

namespace zorvex::archives {
namespace {

ArchiveUpstreamHead reply(std::uint16_t status, std::vector<discovery::HttpHeader> headers) {
  return {status, std::move(headers)};
}

// Turns success into the length as text, so one expected column serves accepted and refused
// answers.
std::string code_of(const Result<std::uint64_t>& result) { return result ? std::to_string(*result) : result.error().code; }

TEST(ArchiveMediaReply, AnswersAreJudgedInOrder) {
  // The last ten bytes of a 1000-byte file, with both ends inclusive. The 1000 is the expected
  // size passed in the loop below.
  const std::optional<ArchiveByteRange> ranged = ArchiveByteRange{990, 999};
  const std::optional<ArchiveByteRange> whole;
  // A complete, correct answer to the ranged request. The refusing statuses reuse it, so that only
  // the status can be the cause of the refusal.
  const std::vector<discovery::HttpHeader> partial = {
      {"Content-Type", "video/mp4"}, {"Content-Range", "bytes 990-999/1000"}, {"Content-Length", "10"}};
  const std::vector<discovery::HttpHeader> full = {{"Content-Type", "video/mp4"}, {"Content-Length", "1000"}};
  // Rows differ from a good answer in one respect where possible, which ties each code to one
  // rule. "Identity" with a capital is refused, though header names and media types ignore case.
  // Status 500 has no code of its own and falls through to the unranged status test.
  const struct {
    ArchiveUpstreamHead head;
    // Points at one of the two optionals above, which outlive the table.
    const std::optional<ArchiveByteRange>* range;
    std::string_view expected;
  } cases[] = {
      {reply(206, partial), &ranged, "10"},
      {reply(200, full), &whole, "1000"},
      {reply(200, {{"content-type", "VIDEO/MP4 ; codecs=avc1"}, {"content-length", "1000"},
                   {"Content-Encoding", "identity"}}), &whole, "1000"},
      {reply(403, partial), &ranged, "archive-media-access-refused"},
      {reply(401, partial), &ranged, "archive-media-access-refused"},
      {reply(404, partial), &ranged, "archive-media-unavailable"},
      {reply(410, partial), &ranged, "archive-media-unavailable"},
      {reply(429, partial), &ranged, "archive-media-rate-limited"},
      {reply(200, {{"Content-Type", "video/mp4"}, {"Content-Encoding", "gzip"}, {"Content-Length", "1000"}}), &whole,
       "archive-proxy-response-encoding-unverified"},
      {reply(200, {{"Content-Type", "video/mp4"}, {"Content-Encoding", "Identity"}, {"Content-Length", "1000"}}),
       &whole, "archive-proxy-response-encoding-unverified"},
      {reply(200, {{"Content-Length", "1000"}}), &whole, "archive-media-format-unverified"},
      {reply(200, {{"Content-Type", "video/webm"}, {"Content-Length", "1000"}}), &whole,
       "archive-media-format-unverified"},
      {reply(200, {{"Content-Type", "video/mp4\x01"}, {"Content-Length", "1000"}}), &whole,
       "archive-media-format-unverified"},
      {reply(500, full), &whole, "archive-proxy-refused"},
      {reply(200, full), &ranged, "archive-media-range-unverified"},  // a ranged request answered whole
      {reply(206, partial), &whole, "archive-proxy-refused"},         // an unranged request answered partially
      {reply(206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 990-999/1001"}, {"Content-Length", "10"}}),
       &ranged, "archive-media-range-unverified"},
      {reply(206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 990-999/1000"}}), &ranged,
       "archive-media-size-changed"},
      {reply(206, {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 990-999/1000"}, {"Content-Length", "11"}}),
       &ranged, "archive-media-size-changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_archive_media_reply(c.head, *c.range, 1000, "video/mp4")), c.expected)
        << c.head.status << " " << c.expected;
  }
}

TEST(ArchiveMediaReply, ProbeRangeAndSignature) {
  // The end is inclusive, so 100 bytes end at 99 and a larger file is cut to 4096 bytes, ending at
  // 4095.
  EXPECT_EQ(archive_probe_range(100).end, 99u);
  EXPECT_EQ(archive_probe_range(10000).end, 4095u);
  // The literal is split after \x18 because a hex escape would otherwise take the following "f" as
  // another digit. The explicit length 12 is needed since the text starts with zero bytes.
  const std::string mp4 = std::string("\0\0\0\x18" "ftypisom", 12);
  const std::string webm = "\x1a\x45\xdf\xa3\x01\x02";
  EXPECT_TRUE(check_archive_probe_signature(mp4, mp4.size(), "video/mp4"));
  EXPECT_TRUE(check_archive_probe_signature(webm, webm.size(), "video/webm"));
  EXPECT_FALSE(check_archive_probe_signature(mp4, mp4.size() + 1, "video/mp4"));  // one byte short
  // Six bytes are too few for the "ftyp" test, which needs eight.
  EXPECT_FALSE(check_archive_probe_signature(webm, webm.size(), "video/mp4"));
  EXPECT_FALSE(check_archive_probe_signature(mp4, mp4.size(), "video/webm"));
  // Here "ftyp" stands at byte 0 rather than byte 4, and the body is too short to hold a box
  // header.
  EXPECT_FALSE(check_archive_probe_signature("ftyp", 4, "video/mp4"));
}

}  // namespace
}  // namespace zorvex::archives
