/*
 * Pins the archive value rules at the points where they turn from accepting to refusing, often
 * with inputs one step apart, such as 100 and 101 identifier bytes or ages of 120,000 and 120,001
 * ms. Tables and key lists stream the input, so a failure names its row. lowercase_sha1_hex and
 * accept_archive_text are exercised through provider_sha1_of and accept_item_file_name. Times are
 * fixed numbers and each test builds its own data, so the tests can run in any order.
 */
#include "archives/archive_value_rules/archive_value_rules.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace zorvex::archives {
namespace {

namespace bj = boost::json;

TEST(ArchiveValueRules, SearchIdentifiersByCharacterLengthAndRepeat) {
  // The rows with a leading "-", "." or "_" hold only allowed characters and fail on position
  // alone; "film-" shows the same character is fine at the end. The accented letter is two bytes
  // outside ASCII, so it fails the character test.
  const struct {
    std::string identifier;
    bool accepted;
  } cases[] = {
      {std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"", false},
      {"-film", false},              {".film", false},              {"_film", false},
      {"film-", true},               {"f.i_l-m", true},             {"9lives", true},
      {"a film", false},             {"caf\xc3\xa9", false},        {"a/b", false},
  };
  for (const auto& c : cases) {
    // A fresh set per row means a refusal comes from the identifier itself and not from a repeat.
    std::set<std::string> page;
    EXPECT_EQ(accept_search_identifier(c.identifier, page), c.accepted) << c.identifier;
  }
  std::set<std::string> page;
  EXPECT_FALSE(accept_search_identifier(std::nullopt, page));
  EXPECT_TRUE(accept_search_identifier("Film_1", page));
  EXPECT_TRUE(accept_search_identifier("film_1", page));  // case counts
  EXPECT_FALSE(accept_search_identifier("Film_1", page));
  // Repeats are judged against the set passed in, so the same identifier is accepted again on
  // another page.
  std::set<std::string> next_page;
  EXPECT_TRUE(accept_search_identifier("Film_1", next_page));
}

TEST(ArchiveValueRules, JsonFlagsIntegersAndDownloadCounts) {
  // "big" is one above the signed 64-bit maximum, so it parses as uint64, while "frac" and "exp"
  // parse as doubles despite their whole values. "missing", used below, has no member, so
  // if_contains returns null and the null branch runs.
  const bj::value doc = bj::parse(
      R"({"t":true,"f":false,"s":"true","S":"TRUE","one":1,"n":null,"neg":-3,"frac":12.0,"exp":1e3,)"
      R"("big":9223372036854775808,"max":9223372036854775807,"digits":"12"})");
  const auto& o = doc.as_object();
  EXPECT_TRUE(json_flag(o.if_contains("t")));
  EXPECT_TRUE(json_flag(o.if_contains("s")));
  for (const char* key : {"f", "S", "one", "n", "missing"}) EXPECT_FALSE(json_flag(o.if_contains(key))) << key;

  EXPECT_EQ(json_i64(o.if_contains("neg")), -3);
  EXPECT_EQ(json_i64(o.if_contains("max")), INT64_MAX);
  for (const char* key : {"frac", "exp", "big", "digits", "n", "missing"}) {
    EXPECT_EQ(json_i64(o.if_contains(key)), std::nullopt) << key;
  }
  // json_i64 reads this as -3 and the count raises it to 0; the next three give 0 because json_i64
  // gives none.
  EXPECT_EQ(search_download_count(o.if_contains("neg")), 0);
  EXPECT_EQ(search_download_count(o.if_contains("frac")), 0);
  EXPECT_EQ(search_download_count(o.if_contains("big")), 0);
  EXPECT_EQ(search_download_count(o.if_contains("digits")), 0);
  EXPECT_EQ(search_download_count(o.if_contains("max")), INT64_MAX);
}

TEST(ArchiveValueRules, ProviderDigestsAndYears) {
  // Exactly 40 characters in both cases, so the variants below have 39 and 41; the one starting
  // with "g" keeps 40 and fails only on the digit test.
  const std::string mixed = "0123456789ABCDEFabcdef0123456789ABCDEF01";
  EXPECT_EQ(provider_sha1_of(mixed), "0123456789abcdefabcdef0123456789abcdef01");
  EXPECT_EQ(provider_sha1_of(mixed.substr(1)), std::nullopt);
  EXPECT_EQ(provider_sha1_of(mixed + "0"), std::nullopt);
  EXPECT_EQ(provider_sha1_of("g" + mixed.substr(1)), std::nullopt);
  EXPECT_EQ(provider_sha1_of(std::nullopt), std::nullopt);

  EXPECT_EQ(parse_year_digits("1954"), 1954);
  EXPECT_EQ(parse_year_digits("-045"), -45);
  EXPECT_EQ(parse_year_digits("+123"), 123);
  // "--12" and "+-12" have the right length, but only one sign is stripped and the second is no
  // digit. "195" and "19545" fail on length before any character is read.
  for (const char* bad : {"19a4", "+12a", "--12", "195", "19545", "+-12"}) {
    EXPECT_EQ(parse_year_digits(bad), std::nullopt) << bad;
  }
}

TEST(ArchiveValueRules, ItemFileNames) {
  // Only pieces that are exactly "." or ".." are refused, so ".../a.mp4" and ".hidden.mp4" pass.
  // The bytes C2 85 are valid UTF-8 for U+0085, so that row reaches the control character test
  // rather than failing as bad encoding.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {"reel/one.mp4", true},   {".../a.mp4", true},  {".hidden.mp4", true},   {"a b.mp4", true},
      {"", false},              {"/a.mp4", false},    {"a.mp4/", false},       {"a//b.mp4", false},
      {"./a.mp4", false},       {"a/../b", false},    {"a\\b.mp4", false},     {"   ", false},
      {"a\x01.mp4", false},     {"a\xc2\x85.mp4", false},                       {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
  };
  for (const auto& c : cases) {
    // The cut keeps the 1,024 and 1,025 byte names from filling the failure message.
    EXPECT_EQ(accept_item_file_name(c.name), c.accepted) << c.name.substr(0, 40);
  }
  // The segment test alone: both ends and the empty name.
  EXPECT_TRUE(has_unsafe_path_segment(""));
  EXPECT_TRUE(has_unsafe_path_segment("/a"));
  EXPECT_TRUE(has_unsafe_path_segment("a/"));
  // Dots around a letter do not make a dot segment, and the last piece is tested too.
  EXPECT_FALSE(has_unsafe_path_segment("a/.b./c"));
}

TEST(ArchiveValueRules, DeadProofFreshnessWindow) {
  const std::int64_t now = 1'700'000'000'000;
  const auto proof = [](std::int64_t observed) {
    return DeadFileProof{"item", "a.mp4", static_cast<std::uint64_t>(observed)};
  };
  EXPECT_TRUE(dead_proof_is_fresh(proof(now), now));
  // Both ends of the window are included: age 0 above and age 120,000 here are fresh, while
  // 120,001 and -1 below are not.
  EXPECT_TRUE(dead_proof_is_fresh(proof(now - 120'000), now));
  EXPECT_FALSE(dead_proof_is_fresh(proof(now - 120'001), now));
  EXPECT_FALSE(dead_proof_is_fresh(proof(now + 1), now));
  EXPECT_FALSE(dead_proof_is_fresh(proof(now), std::nullopt));
  // Too large for a signed 64-bit value, so it is refused before the subtraction.
  EXPECT_FALSE(dead_proof_is_fresh(DeadFileProof{"item", "a.mp4", UINT64_MAX}, now));
  EXPECT_FALSE(dead_proof_is_fresh(proof(0), INT64_MIN));  // the age would overflow
}

TEST(ArchiveValueRules, ArtworkIdentity) {
  const Artwork recorded{"item", "__ia_thumb.jpg", "100", "image/jpeg", std::nullopt};
  EXPECT_FALSE(artwork_identity_changed(std::nullopt, std::nullopt));
  EXPECT_FALSE(artwork_identity_changed(std::nullopt, recorded));
  EXPECT_TRUE(artwork_identity_changed(recorded, std::nullopt));
  EXPECT_FALSE(artwork_identity_changed(recorded, recorded));
  auto with_digest = recorded;
  with_digest.provider_sha1 = std::string(40, 'a');
  // A digest on one side only is a change, checked in both directions because the two arguments
  // play different roles.
  EXPECT_TRUE(artwork_identity_changed(recorded, with_digest));
  EXPECT_TRUE(artwork_identity_changed(with_digest, recorded));
  auto other_size = recorded;
  other_size.size_bytes = "101";
  EXPECT_TRUE(artwork_identity_changed(recorded, other_size));
}

TEST(ArchiveValueRules, AdoptAPetPhrase) {
  using Words = std::vector<std::string>;
  EXPECT_TRUE(has_adopt_a_pet(Words{"adopt", "a", "pet"}));
  EXPECT_TRUE(has_adopt_a_pet(Words{"please", "adopt", "a", "pet", "today"}));
  // Words are compared whole and without case folding, so "pets" here and "Adopt" below do not
  // match.
  EXPECT_FALSE(has_adopt_a_pet(Words{"adopt", "a", "pets"}));
  EXPECT_FALSE(has_adopt_a_pet(Words{"Adopt", "a", "pet"}));
  EXPECT_FALSE(has_adopt_a_pet(Words{"adopt", "a"}));
}

TEST(ArchiveValueRules, StoreClosureRunsTheSecondCheckOnlyAfterTheFirst) {
  int second_calls = 0;
  // Fails on purpose and counts its calls, so its code in a result shows that its own answer was
  // returned.
  const std::function<Result<void>()> second = [&]() -> Result<void> {
    ++second_calls;
    return fail("archive-download-timeout");
  };
  // Both checks would fail here; the first one's code and a count still at 0 show that the second
  // was not called.
  EXPECT_EQ(run_store_closure([] { return Result<void>(fail("canceled")); }, second).error().code, "canceled");
  EXPECT_EQ(second_calls, 0);
  EXPECT_EQ(run_store_closure([] { return Result<void>{}; }, second).error().code, "archive-download-timeout");
  EXPECT_EQ(second_calls, 1);
}

}  // namespace
}  // namespace zorvex::archives
