/*
 * Runs range probes against a loopback server that plays the provider, and compares the result or
 * error code with what each canned reply should give. A test sets the next reply with answer,
 * calls probe, and may then read the requests the server received. The tests cover the accepted
 * range, a table of replies and ranges at the edge of the rules, and the back-off shared between
 * probes and fetches.
 */
#include "archives/archive_provider_probe/provider_range_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_net/provider_network_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
namespace dt = discovery::testing;

const auto kMedia = discovery::parse_url("https://images-assets.nasa.gov/video/abc/abc~orig.mp4").value();

// A given length replaces the body's own size in Content-Length, so a reply can promise more than
// it sends: 15 bytes announced as 16 look like a connection that closed early.
std::string partial(std::string_view range, std::string_view body, std::string_view type = "video/mp4",
                    std::optional<std::size_t> length = std::nullopt) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: " + std::string(range) +
         "\r\nContent-Length: " + std::to_string(length.value_or(body.size())) + "\r\nContent-Type: " + std::string(type) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The server and the retry state come from the base fixture; this adds a probe of one fixed NASA
// address.
class ProviderProbeTest : public testing::ProviderLoopbackTest {
 protected:
  Result<ProviderProbe> probe(std::uint64_t first, std::uint64_t last) {
    return probe_provider_range(kMedia, ProviderId::nasa, first, last, call());
  }
};

TEST_F(ProviderProbeTest, ReadsExactlyTheAnnouncedRange) {
  answer(partial("bytes 0-15/1000", std::string(16, 'x')));
  const auto result = probe(0, 15);
  ASSERT_TRUE(result) << result.error().code;
  EXPECT_EQ(result->total_size, 1000u);
  EXPECT_EQ(result->media_type, "video/mp4");
  EXPECT_EQ(result->range_bytes.size(), 16u);
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("range"), "bytes=0-15");
  EXPECT_EQ(requests[0].headers.at("accept-encoding"), "identity");
  // The probe does not set this header itself; the value comes from the layers below it.
  EXPECT_EQ(requests[0].headers.at("accept"), "*/*");

  // A short file answers the part it has.
  answer(partial("bytes 0-99/100", std::string(100, 'x'), "Video/MP4; codecs=\"avc1.42E01E\""));
  // The largest range allowed, 2097152 bytes, asked of a 100-byte file: the last byte is clamped
  // to 99 and the reply still counts as exact. The mixed-case type with a codecs parameter must
  // come down to "video/mp4".
  const auto whole = probe(0, 2097151);
  ASSERT_TRUE(whole) << whole.error().code;
  EXPECT_EQ(whole->range_bytes.size(), 100u);
}

// Each row changes one thing about a good answer or a good request. Several sit on a limit: a
// total of 68719476736 passes and one more is refused, and a 15-byte file falls one short of the
// smallest size. In "start at the end" the bounds match the request as text, so the start lying at
// the total is what refuses it.
TEST_F(ProviderProbeTest, RefusesAnswersThatAreNotTheRange) {
  const std::string sixteen(16, 'x');
  const struct {
    const char* name;
    std::string response;
    std::uint64_t first, last;
    // The expected error code, or "ok" where the probe must succeed.
    std::string code;
  } cases[] = {
      {"whole range of a short file", partial("bytes 0-2097151/100", std::string(100, 'x')), 0, 2097151,
       "public-archive-range-unverified"},
      {"start at the end", partial("bytes 100-99/100", ""), 100, 115, "public-archive-range-unverified"},
      {"leading zero", partial("bytes 00-15/1000", sixteen), 0, 15, "public-archive-range-unverified"},
      {"capital B", partial("Bytes 0-15/1000", sixteen), 0, 15, "public-archive-range-unverified"},
      {"asterisk size", partial("bytes 0-15/*", sixteen), 0, 15, "public-archive-size-unverified"},
      {"15-byte file", partial("bytes 0-14/15", std::string(15, 'x')), 0, 15, "public-archive-size-unverified"},
      {"64 GiB + 1", partial("bytes 0-15/68719476737", sixteen), 0, 15, "public-archive-size-unverified"},
      {"64 GiB", partial("bytes 0-15/68719476736", sixteen), 0, 15, "ok"},
      {"octet stream", partial("bytes 0-15/1000", sixteen, "application/octet-stream"), 0, 15,
       "public-archive-format-unsupported"},
      {"webm", partial("bytes 0-15/1000", sixteen, "video/webm"), 0, 15, "ok"},
      {"other length", partial("bytes 0-15/1000", std::string(17, 'x')), 0, 15, "public-archive-range-unverified"},
      {"whole file", dt::TestHttpServer::response(200, std::string(1000, 'x')), 0, 15, "public-archive-range-unverified"},
      {"forbidden", dt::TestHttpServer::response(403, ""), 0, 15, "public-archive-access-refused"},
      {"gzip", partial("bytes 0-15/1000", sixteen, "video/mp4\r\nContent-Encoding: gzip"), 0, 15,
       "public-archive-range-unverified"},
      {"one byte early", partial("bytes 0-15/1000", std::string(15, 'x'), "video/mp4", 16), 0, 15,
       "public-archive-size-changed"},
      {"inverted", partial("bytes 0-15/1000", sixteen), 15, 14, "public-archive-inspection-limit"},
      {"over 2 MiB", partial("bytes 0-15/1000", sixteen), 0, 2097152, "public-archive-inspection-limit"},
  };
  // The "inverted" and "over 2 MiB" rows are refused before a request is sent, so their replies
  // play no part.
  for (const auto& c : cases) {
    answer(c.response);
    EXPECT_EQ(code_of(probe(c.first, c.last)), c.code) << c.name;
  }
}

// The first probe earns the back-off from the server; the second must get the same code from the
// stored state alone.
TEST_F(ProviderProbeTest, RateLimitsAreSharedWithTheFetches) {
  answer(dt::TestHttpServer::response(429, "", "Retry-After: 30\r\n"));
  EXPECT_EQ(code_of(probe(0, 15)), "public-archive-rate-limited");
  EXPECT_TRUE(retries_.backing_off(ProviderId::nasa));
  // Counted after the first probe, so an unchanged count proves that the second one sent nothing.
  const auto sent = server_.requests().size();
  EXPECT_EQ(code_of(probe(0, 15)), "public-archive-rate-limited");
  EXPECT_EQ(server_.requests().size(), sent);
  // A fetch of the same provider is held back too, though the 429 came from a probe.
  std::uint64_t received = 0;
  EXPECT_EQ(code_of(archive_provider_fetch(ProviderId::nasa, "https://images-api.nasa.gov/search?q=x", call(), received)),
            "public-archive-rate-limited");
  // The back-off is kept per provider. A probe of Commons gets past that test and fails later,
  // when its client is built, with a code of its own.
  const auto commons = discovery::parse_url("https://upload.wikimedia.org/wikipedia/commons/a/ab/A.webm").value();
  EXPECT_EQ(code_of(probe_provider_range(commons, ProviderId::commons, 0, 15, call())), "public-archive-contact-required");
}

}  // namespace
}  // namespace zorvex::archives
