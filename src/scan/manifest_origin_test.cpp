// Origin tokens, origin hashes, the directory hash and the capsule text, byte for byte.
#include "scan/manifest_origin.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/sha256.h"
#include "scan/manifest_test_support.h"

namespace zorvex::scan {
namespace {

std::string token_text(std::string_view address) {
  auto token = origin_token_for_url(address);
  return token ? lower_hex(*token) : token.error().code;
}

std::string origin_digest(std::string_view origin) {
  Sha256 hash;
  hash.add(std::string_view("zorv-scan-origin-v1\0", 20));
  hash.add(origin);
  return lower_hex(hash.finish());
}

TEST(ManifestOrigin, TokensNameSchemeHostAndEffectivePortOnly) {
  const std::string https_host = origin_digest("https://tv.example");
  struct Case {
    std::string address;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://TV.Example:443/live/a.m3u8?x=1#f", https_host},
      {"https://tv.example/other", https_host},
      {"https://tv.example:8443/", origin_digest("https://tv.example:8443")},
      {"http://tv.example/", origin_digest("http://tv.example")},
      {"http://@tv.example/", origin_digest("http://tv.example")},
      {"https://b\xC3\xBC" "cher.example/", origin_digest("https://xn--bcher-kva.example")},
      {"http://[::1]:8080/", origin_digest("http://[::1]:8080")},
      {"https://user@tv.example/", "scan-origin-directory-invalid"},
      {"https://:secret@tv.example/", "scan-origin-directory-invalid"},
      {"rtmp://tv.example/", "scan-origin-directory-invalid"},
      {"tv.example", "scan-origin-directory-invalid"},
      {"https://tv.example/\tx", "scan-origin-directory-invalid"},
      {"https://tv.example/" + std::string(16'384 - 19, 'a'), https_host},
      {"https://tv.example/" + std::string(16'385 - 19, 'a'), "scan-origin-directory-invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(token_text(c.address), c.expected) << c.address.substr(0, 60);
}

TEST(ManifestOrigin, HashesCapsulesAndDigests) {
  const std::string hex = lower_hex(sha256("x"));
  auto parsed = parse_origin_hash(boost::json::value(hex));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(lower_hex(*parsed), hex);
  std::string upper = hex;
  upper[0] = 'A';
  for (const boost::json::value& bad : {boost::json::value(upper), boost::json::value(hex.substr(1)),
                                        boost::json::value(1), boost::json::value(hex + "0")}) {
    EXPECT_EQ(parse_origin_hash(bad).error().code, "scan-origin-directory-invalid");
  }

  const OriginRow row{sha256("a"), sha256("b"), sha256("c"), 7};
  // The stated stream: tag, zero byte, big-endian binding length, binding, then per row the
  // big-endian ordinal and the three hashes.
  Sha256 expected;
  expected.add(std::string_view("zorv-origin-rows-v1\0", 20));
  const std::uint8_t length[8] = {0, 0, 0, 0, 0, 0, 0, 3};
  expected.add(length, 8);
  expected.add("abc");
  const std::uint8_t ordinal[8] = {0, 0, 0, 0, 0, 0, 0, 7};
  expected.add(ordinal, 8);
  expected.add(row.metadata_hash.data(), 32);
  expected.add(row.primary_url_hash.data(), 32);
  expected.add(row.origin_token.data(), 32);
  EXPECT_EQ(origin_rows_digest("abc", {row}), expected.finish());
  // A binding that is a prefix of another still gives another digest.
  EXPECT_NE(origin_rows_digest("ab", {row}), origin_rows_digest("abc", {row}));
  EXPECT_EQ(origin_capsule(sha256("a"), 0),
            R"({"candidateCount":0,"directoryHash":")" + lower_hex(sha256("a")) + R"(","schemaVersion":1})");
}

TEST(ManifestOrigin, RowsOfAPageAreAllOrNothing) {
  const auto candidates = testing::fixture_candidates(3);
  std::vector<boost::json::value> decoded;
  std::vector<ManifestEntry> entries;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto tuple = testing::candidate_tuple(candidates[i], i);
    const boost::json::value source = boost::json::object{{"sourceId", "src-1"}, {"fingerprint", "f1"}};
    auto expanded = expand_candidate_tuple(tuple, boost::json::value("News"), source, boost::json::value(7));
    ASSERT_TRUE(expanded) << expanded.error().code;
    decoded.push_back(std::move(*expanded));
    entries.push_back(testing::entry_of(candidates[i], i));
  }
  auto rows = build_origin_rows(decoded, entries);
  ASSERT_TRUE(rows) << rows.error().code;
  ASSERT_EQ(rows->size(), 3u);
  // Candidates 0 and 2 live on one host, candidate 1 on another.
  EXPECT_EQ((*rows)[0].origin_token, (*rows)[2].origin_token);
  EXPECT_NE((*rows)[0].origin_token, (*rows)[1].origin_token);
  EXPECT_EQ((*rows)[1].ordinal, 1u);
  auto fewer = decoded;
  fewer.pop_back();
  EXPECT_EQ(build_origin_rows(fewer, entries).error().code, "scan-origin-directory-invalid");
  auto swapped = entries;
  std::swap(swapped[0].urls, swapped[1].urls);
  EXPECT_EQ(build_origin_rows(decoded, swapped).error().code, "scan-manifest-url-mismatch");
}

}  // namespace
}  // namespace zorvex::scan
