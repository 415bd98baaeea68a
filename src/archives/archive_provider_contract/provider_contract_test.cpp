/*
 * These tests pin the rules for provider records, addresses, search requests, continuations and
 * discovery receipts, mostly through tables of inputs with the code or value each must give. Two
 * helpers build a NASA item that passes validation, and the contract test breaks one copy of it
 * per case. Where a function returns an error code, `code_of` turns the result into text, "ok" for
 * success, so accepted and refused inputs share one table. The later tests check stored JSON by
 * reading, writing and reading again, and compare search scopes and keys as digests. The tests
 * share no state and can run in any order.
 */
#include "archives/archive_provider_contract/provider_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archives/archive_provider_contract/provider_test_support.h"

#include <boost/json/parse.hpp>

#include "archives/archive_provider_contract/provider_records.h"
#include "archives/archive_provider_discovery/provider_search.h"
#include "archives/archive_provider_net/provider_address_policy.h"

namespace zorvex::archives {
namespace {

using testing::code_of;

using ::testing::HasSubstr;


// The asset id and the folder in the address must both name the item that `nasa_item` builds,
// since the NASA media rule ties the address to the item id. Only the variant id is a parameter,
// so callers can make variants that differ in nothing else.
ProviderVariant nasa_variant(std::string variant_id = "v1") {
  ProviderVariant variant;
  variant.asset_id = "KSC-1969-A";
  variant.variant_id = std::move(variant_id);
  variant.file_name = "KSC-1969-A~orig.mp4";
  variant.target_url = "https://images-assets.nasa.gov/video/KSC-1969-A/KSC-1969-A~orig.mp4";
  return variant;
}

// The baseline for the contract test: it has to stay valid as it stands. The id appears in the
// source, metadata and media addresses, so changing it here alone would make the address checks
// refuse the item.
ProviderItem nasa_item() {
  ProviderItem item;
  item.provider = ProviderId::nasa;
  item.item_id = "KSC-1969-A";
  item.title = "Apollo 11 launch";
  item.source_url = "https://images-assets.nasa.gov/video/KSC-1969-A/collection.json";
  item.metadata_url = "https://images-api.nasa.gov/asset/KSC-1969-A";
  item.variants.push_back(nasa_variant());
  return item;
}

// The rule depends on the provider. "moon landing" passes for NASA while "ab c" fails for loc, and
// a leading space fails even for NASA. Commons ids are decimal numbers without a leading zero,
// with 20 digits accepted and 21 refused. The loc limit lies between 256 and 257 characters.
TEST(ProviderItemId, FollowsEachProvidersRule) {
  const struct {
    ProviderId provider;
    std::string id;
    bool valid;
  } cases[] = {
      {ProviderId::loc, "mbrs01234567", true},        {ProviderId::loc, "-abc", false},
      {ProviderId::loc, "ab c", false},               {ProviderId::loc, std::string(256, 'a'), true},
      {ProviderId::loc, std::string(257, 'a'), false}, {ProviderId::loc, "a_b.c-d", true},
      {ProviderId::nasa, "KSC-1969-A", true},         {ProviderId::nasa, " KSC", false},
      {ProviderId::nasa, "..", false},                {ProviderId::nasa, "a/b", false},
      {ProviderId::nasa, "a%20b", false},             {ProviderId::nasa, "moon landing", true},
      {ProviderId::commons, "12345", true},           {ProviderId::commons, "0123", false},
      {ProviderId::commons, "", false},               {ProviderId::commons, std::string(21, '1'), false},
      {ProviderId::commons, std::string(20, '1'), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_provider_item_id(c.provider, c.id), c.valid) << provider_spelling(c.provider) << " " << c.id;
  }
}

// A date needs the "T", an offset or "Z", a real calendar day and at most 59 seconds. The range is
// judged after the offset is applied: 2024-02-29T23:59:59-23:59 is 2024-03-01T23:58:59Z and
// passes, while the two cases at the ends of the range leave the years 1 to 9999.
TEST(ProviderDate, ShapeAndCalendarAndRange) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"1969-07-20T20:17:40Z", true},       {"1969-07-20T20:17:40.5+02:00", true},
      {"2020-02-30T00:00:00Z", false},      {"1969-07-20 20:17:40Z", false},
      {"2024-02-29T23:59:59-23:59", true},  {"2023-02-29T00:00:00Z", false},
      {"1969-07-20T20:17:60Z", false},      {"1969-07-20T24:00:00Z", false},
      {"1969-07-20T20:17:40.1234567890Z", false}, {"1969-07-20T20:17:40", false},
      {"0001-01-01T00:30:00+01:00", false},  // the instant falls in the year 0 in UTC
      {"9999-12-31T23:30:00-01:00", false},  // and here in 10000
      {"0001-01-01T00:00:00Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_provider_date(c.text), c.valid) << c.text;
  // The builder fills in the field name and provenance itself and takes just the date. Text that
  // is not a valid date, such as "July 1969", gives no claim at all instead of a claim with a bad
  // value.
  const auto claim = provider_created_claim("1969-07-20T20:17:40Z");
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->provider_created.field, "date_created");
  EXPECT_EQ(claim->provider_created.provenance, "provider-search-record");
  EXPECT_FALSE(provider_created_claim("July 1969"));
}

// Numeric limits are tested on both sides where the edge matters: 604800 seconds (7 × 24 × 3600)
// pass and 604801 fail, and 64 GiB is 64 × 2^30 = 68719476736 bytes. Text length counts bytes. The
// soft hyphen literal is split in two because a "b" directly after \xAD would be read as another
// hex digit.
TEST(ProviderContract, RefusesEachBrokenRuleWithItsCode) {
  // The untouched item must pass first; otherwise a refusal in the table would say nothing about
  // the change made in that case.
  EXPECT_EQ(code_of(validate_provider_search_record(nasa_item())), "ok");
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each case
    // must work on the item it is given.
    void (*change)(ProviderItem&);
    const char* code;
  } cases[] = {
      {"title 512 bytes", [](ProviderItem& i) { i.title = std::string(512, 'x'); }, "ok"},
      {"title 513 bytes", [](ProviderItem& i) { i.title = std::string(513, 'x'); }, "public-archive-metadata-invalid"},
      {"title with ://", [](ProviderItem& i) { i.title = "see https://x"; }, "public-archive-metadata-invalid"},
      {"title with tab", [](ProviderItem& i) { i.title = "a\tb"; }, "public-archive-metadata-invalid"},
      {"title with soft hyphen", [](ProviderItem& i) { i.title = "a\xC2\xAD" "b"; }, "public-archive-metadata-invalid"},
      {"year 1887", [](ProviderItem& i) { i.release_year = 1887; }, "public-archive-metadata-invalid"},
      {"year 1888", [](ProviderItem& i) { i.release_year = 1888; }, "ok"},
      {"year 2100", [](ProviderItem& i) { i.release_year = 2100; }, "ok"},
      {"year 2101", [](ProviderItem& i) { i.release_year = 2101; }, "public-archive-metadata-invalid"},
      {"content type", [](ProviderItem& i) { i.content_type = "film"; }, "public-archive-metadata-invalid"},
      {"33 subjects", [](ProviderItem& i) { i.subjects.assign(33, "s"); }, "public-archive-metadata-invalid"},
      {"blank creator", [](ProviderItem& i) { i.creators = {" "}; }, "public-archive-metadata-invalid"},
      {"licence refused", [](ProviderItem& i) { i.license_url = "https://10.0.0.1/l"; }, "public-archive-metadata-invalid"},
      {"licence accepted", [](ProviderItem& i) { i.license_url = "https://creativecommons.org/licenses/by/4.0/"; }, "ok"},
      {"same asset and variant",
       [](ProviderItem& i) { i.variants.push_back(nasa_variant()); }, "public-archive-metadata-invalid"},
      {"same variant other asset",
       [](ProviderItem& i) {
         // Uniqueness is judged on the pair of asset id and variant id. This copy keeps "v1" but
         // moves to another asset, so it is accepted, unlike the exact duplicate in the case
         // before it.
         auto v = nasa_variant();
         v.asset_id = "other";
         i.variants.push_back(v);
       },
       "ok"},
      {"size 0", [](ProviderItem& i) { i.variants[0].size_bytes = "0"; }, "public-archive-metadata-invalid"},
      {"size 007", [](ProviderItem& i) { i.variants[0].size_bytes = "007"; }, "public-archive-metadata-invalid"},
      {"size 64 GiB + 1", [](ProviderItem& i) { i.variants[0].size_bytes = "68719476737"; }, "public-archive-metadata-invalid"},
      {"size 64 GiB", [](ProviderItem& i) { i.variants[0].size_bytes = "68719476736"; }, "ok"},
      {"sha1 39", [](ProviderItem& i) { i.variants[0].sha1 = std::string(39, 'a'); }, "public-archive-metadata-invalid"},
      {"sha1 41", [](ProviderItem& i) { i.variants[0].sha1 = std::string(41, 'a'); }, "public-archive-metadata-invalid"},
      {"sha1 upper 40", [](ProviderItem& i) { i.variants[0].sha1 = std::string(40, 'F'); }, "ok"},
      {"duration 0", [](ProviderItem& i) { i.variants[0].duration_seconds = 0; }, "public-archive-metadata-invalid"},
      {"duration -1", [](ProviderItem& i) { i.variants[0].duration_seconds = -1; }, "public-archive-metadata-invalid"},
      {"duration 604801", [](ProviderItem& i) { i.variants[0].duration_seconds = 604801; }, "public-archive-metadata-invalid"},
      {"duration 604800", [](ProviderItem& i) { i.variants[0].duration_seconds = 604800; }, "ok"},
      {"width 0", [](ProviderItem& i) { i.variants[0].width = 0; }, "public-archive-metadata-invalid"},
      {"height 32769", [](ProviderItem& i) { i.variants[0].height = 32769; }, "public-archive-metadata-invalid"},
      {"1001 variants",
       [](ProviderItem& i) {
         // The item already holds one variant, so 1000 more make 1001. The ids run from "x0" to
         // "x999" and never meet "v1", which keeps the duplicate rule from being the reason for
         // the refusal.
         for (int n = 0; n < 1000; ++n) i.variants.push_back(nasa_variant("x" + std::to_string(n)));
       },
       "public-archive-metadata-invalid"},
      {"source elsewhere", [](ProviderItem& i) { i.source_url = "https://images-assets.nasa.gov/video/other/collection.json"; },
       "public-archive-source-refused"},
      {"media elsewhere", [](ProviderItem& i) { i.variants[0].target_url = "https://example.org/video/KSC-1969-A/a.mp4"; },
       "public-archive-media-url-refused"},
      {"claim on nasa", [](ProviderItem& i) { i.date_claims = provider_created_claim("1969-07-20T20:17:40Z"); }, "ok"},
      {"claim on loc",
       [](ProviderItem& i) {
         // Starting again from an empty item drops the NASA variant, whose address would break the
         // loc media rule and bring a different code. The addresses set below follow the loc
         // rules, leaving the date claim as the point under test.
         i = ProviderItem{};
         i.provider = ProviderId::loc;
         i.item_id = "abc";
         i.title = "t";
         i.source_url = "https://www.loc.gov/item/abc/";
         i.metadata_url = "https://www.loc.gov/item/abc/?fo=json";
         i.date_claims = provider_created_claim("1969-07-20T20:17:40Z");
       },
       "public-archive-metadata-invalid"},
      {"claim version 2 before anything",
       [](ProviderItem& i) {
         // The title is emptied and the claim's strings are nonsense as well, yet the version code
         // is expected. The schema version therefore has to be checked before the other rules;
         // checking the title first would report invalid metadata instead.
         i.title = "";
         i.date_claims = ProviderDateClaims{2, {"x", "y", "z"}};
       },
       "public-archive-metadata-version-unsupported"},
      {"claim with bad date",
       [](ProviderItem& i) { i.date_claims = ProviderDateClaims{1, {"date_created", "2020-02-30T00:00:00Z", "provider-search-record"}}; },
       "public-archive-metadata-invalid"},
  };
  for (const auto& c : cases) {
    // A fresh item for each case, so that one case's change cannot carry over into the next.
    auto item = nasa_item();
    c.change(item);
    EXPECT_EQ(code_of(validate_provider_search_record(item)), c.code) << c.name;
  }
}

// Keys built on this digest identify stored items, so its input layout is part of the storage
// format.
TEST(ProviderReferences, DigestOfLengthPrefixedParts) {
  // SHA-256 of 8 zero bytes and the byte "a" with its length 1 in front.
  const std::array<std::string_view, 1> one{"a"};
  // A SHA-256 digest has 32 bytes, which makes 64 hex characters. Only the length is compared
  // here, not the digest itself.
  EXPECT_EQ(reference_digest(one).size(), 64u);
  // Joined without lengths, both lists would be the same three bytes "abc" and would share one
  // digest.
  const std::array<std::string_view, 2> split{"ab", "c"};
  const std::array<std::string_view, 2> moved{"a", "bc"};
  EXPECT_NE(reference_digest(split), reference_digest(moved));  // the lengths keep the parts apart
  // Two providers may use the same item id, so the provider is part of the key.
  EXPECT_NE(provider_item_document_key(ProviderId::loc, "x"), provider_item_document_key(ProviderId::nasa, "x"));
  // Fixes the recipe: the tag, the provider's spelling, then the item id. Changing a part or the
  // order would give an existing item a new key.
  EXPECT_EQ(provider_item_document_key(ProviderId::loc, "x"),
            reference_digest(std::array<std::string_view, 3>{"public-archive-item-v1", "loc", "x"}));
}

// Despite its name, the function returns one encoded path segment and no full address. A space
// becomes %20, but a slash is refused rather than encoded, because it could not belong to a valid
// NASA id.
TEST(NasaItemUrl, EncodesOneSegment) {
  EXPECT_EQ(nasa_item_url("abc").value(), "abc");
  EXPECT_EQ(nasa_item_url("moon landing").value(), "moon%20landing");
  EXPECT_EQ(code_of(nasa_item_url("a/b")), "archive-nasa-item-id-invalid");
}

// Two codes tell two stages apart. An address that breaks the general rules (scheme, port, user
// name, fragment, length) gets the url code; a well-formed one with the wrong host or path gets
// the metadata-url code. An explicit port 443 is fine, and even an empty fragment is refused. The
// long case is a 40-character prefix plus 4096 characters, 4136 in all.
TEST(ProviderAddressPolicy, MetadataRule) {
  const struct {
    ProviderId provider;
    std::string address;
    std::string code;
  } cases[] = {
      {ProviderId::loc, "https://www.loc.gov:443/film-and-videos/?q=x", "ok"},
      {ProviderId::loc, "https://www.loc.gov:8443/film-and-videos/", "public-archive-url-refused"},
      {ProviderId::loc, "http://www.loc.gov/film-and-videos/", "public-archive-url-refused"},
      {ProviderId::loc, "https://www.loc.gov/film-and-videos", "public-archive-metadata-url-refused"},
      {ProviderId::loc, "https://www.loc.gov/item/abc/?fo=json", "ok"},
      {ProviderId::loc, "https://user@www.loc.gov/item/abc/", "public-archive-url-refused"},
      {ProviderId::loc, "https://www.loc.gov/item/abc/#", "public-archive-url-refused"},
      {ProviderId::loc, "not a url", "public-archive-url-refused"},
      {ProviderId::nasa, "https://images-api.nasa.gov/search/", "public-archive-metadata-url-refused"},
      {ProviderId::nasa, "https://images-api.nasa.gov/asset/KSC-1969-A", "ok"},
      {ProviderId::nasa, "https://www.loc.gov/film-and-videos/", "public-archive-metadata-url-refused"},
      {ProviderId::commons, "https://commons.wikimedia.org/w/api.php?action=query", "ok"},
      {ProviderId::commons, "https://commons.wikimedia.org/w/index.php", "public-archive-metadata-url-refused"},
      {ProviderId::commons, "https://commons.wikimedia.org/w/api.php?" + std::string(4096, 'q'), "public-archive-url-refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_provider_metadata_url(c.provider, c.address)), c.code) << c.address;
  }
}

// Source and media addresses are tied to the item as well as the provider: folder "abd" is refused
// for item "abc". An invalid NASA id is reported with its own code, before the address is
// compared. Commons media may carry utm_source with utm_campaign, but not utm_medium, nor a value
// of 129 characters.
TEST(ProviderAddressPolicy, SourceAndMediaRules) {
  const struct {
    // Chooses the check below: true for the media rule, false for the source rule. Plain http is
    // accepted for media on the NASA host, while http on example.org already fails the general
    // rules.
    bool media;
    ProviderId provider;
    std::string item;
    std::string address;
    std::string code;
  } cases[] = {
      {false, ProviderId::loc, "abc", "https://www.loc.gov/item/abc/", "ok"},
      {false, ProviderId::loc, "abc", "https://www.loc.gov/item/abc/?fo=json", "public-archive-source-refused"},
      {false, ProviderId::nasa, "abc", "https://images-assets.nasa.gov/video/abc/collection.json", "ok"},
      {false, ProviderId::nasa, "abc", "https://images-assets.nasa.gov/video/abc/collection.json?x", "public-archive-source-refused"},
      {false, ProviderId::nasa, "a b", "https://images-assets.nasa.gov/video/a%20b/collection.json", "ok"},
      {false, ProviderId::nasa, "a/b", "https://images-assets.nasa.gov/video/a/b/collection.json", "archive-nasa-item-id-invalid"},
      {false, ProviderId::commons, "42", "https://commons.wikimedia.org/w/index.php?curid=42", "ok"},
      {false, ProviderId::commons, "43", "https://commons.wikimedia.org/w/index.php?curid=42", "public-archive-source-refused"},
      {false, ProviderId::commons, "42", "https://commons.wikimedia.org/w/index.php?curid=42&x=1", "public-archive-source-refused"},
      {false, ProviderId::commons, "42", "https://commons.wikimedia.org/wiki/File:A.webm", "ok"},
      {false, ProviderId::commons, "42", "https://commons.wikimedia.org/wiki/Talk:A.webm", "public-archive-source-refused"},
      {true, ProviderId::nasa, "abc", "http://images-assets.nasa.gov/video/abc/a.mp4", "ok"},
      {true, ProviderId::nasa, "abc", "http://example.org/video/abc/a.mp4", "public-archive-url-refused"},
      {true, ProviderId::nasa, "abc", "https://images-assets.nasa.gov/video/abd/a.mp4", "public-archive-media-url-refused"},
      {true, ProviderId::loc, "abc", "https://tile.loc.gov/storage-services/x/a.mp4", "ok"},
      {true, ProviderId::loc, "abc", "https://tile.loc.gov/storage-services/x/a.mp4?x=1", "public-archive-media-url-refused"},
      {true, ProviderId::loc, "abc", "https://tile.loc.gov/other/a.mp4", "public-archive-media-url-refused"},
      {true, ProviderId::loc, "abc", "https://tile.loc.gov/storage-services/%2e%2e/a.mp4", "public-archive-media-url-refused"},
      {true, ProviderId::commons, "1", "https://upload.wikimedia.org/wikipedia/commons/a/ab/A.webm?utm_source=x&utm_campaign=y",
       "ok"},
      {true, ProviderId::commons, "1", "https://upload.wikimedia.org/wikipedia/commons/a/ab/A.webm?utm_source=x&utm_medium=y",
       "public-archive-media-url-refused"},
      {true, ProviderId::commons, "1",
       "https://upload.wikimedia.org/wikipedia/commons/a/ab/A.webm?utm_source=" + std::string(129, 'v'),
       "public-archive-media-url-refused"},
  };
  for (const auto& c : cases) {
    const auto result = c.media ? check_provider_media_url(c.provider, c.item, c.address)
                                : check_provider_source_url(c.provider, c.item, c.address);
    EXPECT_EQ(code_of(result), c.code) << c.address;
  }
  // The table compares codes only, so the result itself is checked here: an accepted http address
  // from NASA comes back with its scheme raised to https.
  EXPECT_EQ(check_provider_media_url(ProviderId::nasa, "abc", "http://images-assets.nasa.gov/video/abc/a.mp4")->scheme,
            "https");
}

// Refusals cover numeric hosts, localhost, the endings .test and .local in any letter case,
// encoded control characters such as %0A and %7f, and fragments. An encoded space stays as
// written. The http form is raised to https for the Creative Commons licence path, but /about/ on
// the same host is refused.
TEST(ProviderAddressPolicy, LicenceLinks) {
  const struct {
    std::string address;
    // The normalized address, or nothing when the link is refused. There is no error code at this
    // level; item validation turns a refusal into its invalid-metadata code.
    std::optional<std::string> accepted;
  } cases[] = {
      {"http://creativecommons.org/licenses/by/4.0/", "https://creativecommons.org/licenses/by/4.0/"},
      {"http://creativecommons.org/about/", std::nullopt},
      {"https://1.2.3.4/licenses/", std::nullopt},
      {"https://localhost/licenses/", std::nullopt},
      {"https://example.TEST/l", std::nullopt},
      {"https://example.Local/l", std::nullopt},
      {"https://example.org/a%0Ab", std::nullopt},
      {"https://example.org/a%7fb", std::nullopt},
      {"https://example.org/a%20b", "https://example.org/a%20b"},
      {"https://example.org/l#x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_license_url(c.address), c.accepted) << c.address;
}

TEST(ProviderRecords, ItemReadsWithDefaultsAndWritesNulls) {
  // The two spaces after the closing brace are deliberate input: white space may follow the value.
  // The optional members are left out so that reading has to fill in their empty state.
  const std::string text =
      R"({"provider":"nasa","item_id":"a","title":"t","source_url":"s","metadata_url":"m","subjects":[],)"
      R"("creators":[],"languages":[],"content_type":"unknown","variants":[]}  )";
  const auto item = parse_provider_item(text);
  // Stops the test here on failure, since the lines below dereference the item.
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_FALSE(item->description || item->release_year || item->date_claims || item->revision);
  const auto written = write_provider_item_json(*item);
  // An absent optional is normally written as an explicit null, so the written text is longer than
  // the text that was read.
  EXPECT_THAT(written, HasSubstr(R"("description":null)"));
  // The member table puts date_claims between these two keys; finding them side by side proves it
  // was omitted and not written as null.
  EXPECT_THAT(written, HasSubstr(R"("release_year":null,"content_type")"));  // date_claims left out
  // Null and absent must read back alike, or the item would change by being stored.
  EXPECT_EQ(parse_provider_item(written).value(), *item);

  // Spellings are case-sensitive. The document also lacks its other members, yet the bad provider
  // is what gets reported.
  EXPECT_THAT(parse_provider_item(R"({"provider":"NASA"})").error().message, HasSubstr("unknown variant"));
  auto extra = text;
  // Position 1 is just behind the opening brace, so the new member comes first and the rest stays
  // valid JSON.
  extra.insert(1, R"("rank":1,)");
  EXPECT_THAT(parse_provider_item(extra).error().message, HasSubstr("unknown field `rank`"));
  // A record can also be read from an array, with values in member table order. A variant has 16
  // members, so 15 values are refused even though the last ones are optional.
  EXPECT_THAT(parse_provider_variant(R"(["a","b","c",null,"t",null,null,null,null,null,null,null,null,null,null])")
                  .error()
                  .message,
              HasSubstr("invalid length 15"));
  // The same list with one more null, 16 values in all. The fourth is the title, which reads as
  // absent.
  const auto variant =
      parse_provider_variant(R"(["a","b","c",null,"t",null,null,null,null,null,null,null,null,null,null,null])");
  ASSERT_TRUE(variant);
  EXPECT_FALSE(variant->title);
  // The size is stored as decimal text, so the JSON number 5 is refused and not converted.
  EXPECT_THAT(parse_provider_variant(R"({"asset_id":"a","variant_id":"b","file_name":"c","target_url":"t","size_bytes":5})")
                  .error()
                  .message,
              HasSubstr("invalid type"));
  // Anything but white space after the value makes the whole text unreadable.
  EXPECT_FALSE(parse_provider_item(text + "x"));
}

TEST(ProviderRecords, CursorReadsAndWrites) {
  // The three optional members may be missing, but pending, started and complete are required.
  const auto cursor = parse_provider_cursor(R"({"pending":[],"started":false,"complete":false})");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(write_provider_cursor_json(*cursor),
            R"({"cursor":null,"next_cursor":null,"pending":[],"started":false,"complete":false,"retry_after_ms":null})");
  // Null does not stand for false: a required flag must be a real boolean, and leaving it out is a
  // separate error.
  EXPECT_THAT(parse_provider_cursor(R"({"pending":[],"started":null,"complete":false})").error().message,
              HasSubstr("invalid type"));
  EXPECT_THAT(parse_provider_cursor(R"({"pending":[],"complete":false})").error().message, HasSubstr("missing field"));
  Cursor with_hit;
  // The values follow the member order: item id, title, metadata address, source address,
  // document. The document mixes an object, an array, a boolean and a null to show that arbitrary
  // provider JSON survives storage. Boost.JSON compares objects without regard to key order, so
  // this checks content, not order.
  with_hit.pending.push_back(
      SearchHit{"a", "t", "m", "s", boost::json::parse(R"({"z":1,"a":[true,null]})")});
  const auto text = write_provider_cursor_json(with_hit);
  EXPECT_EQ(parse_provider_cursor(text).value(), with_hit);
}

// Without a stored position the NASA request asks for page 1. Values are form-encoded, so a space
// becomes "+" and "&" becomes %26, which keeps "A&B" from splitting into two parameters. The page
// size of 4 matches the most hits a cursor keeps pending.
TEST(ProviderSearchUrl, BuildsEachProvidersRequest) {
  EXPECT_EQ(build_provider_search_url(ProviderId::nasa, "moon landing", std::nullopt).value(),
            "https://images-api.nasa.gov/search?q=moon+landing&media_type=video&page_size=4&page=1");
  EXPECT_EQ(build_provider_search_url(ProviderId::loc, "A&B", std::string("2")).value(),
            "https://www.loc.gov/film-and-videos/?fo=json&c=4&q=A%26B&sp=2");
  // For commons the position is a JSON object whose members are appended as further query
  // parameters, with the number 4 written as plain digits.
  const auto commons =
      build_provider_search_url(ProviderId::commons, "moon", std::string(R"({"continue":"gsroffset||","gsroffset":4})"));
  ASSERT_TRUE(commons);
  // The search text gets a filetype:video filter in front, joined to it by a space that is encoded
  // as "+".
  EXPECT_THAT(*commons, HasSubstr("gsrsearch=filetype%3Avideo+moon&"));
  EXPECT_THAT(*commons, HasSubstr("viprop=timestamp%7Curl%7C"));
  EXPECT_TRUE(commons->ends_with("&maxlag=5&continue=gsroffset%7C%7C&gsroffset=4")) << *commons;
  // A page number is plain decimal from 1 to 25000; a sign, a leading zero or an empty text is
  // refused, so each page has one spelling.
  for (const std::string bad : {"02", "+2", "0", "25001", ""}) {
    EXPECT_EQ(code_of(build_provider_search_url(ProviderId::loc, "q", bad)), "public-archive-progress-invalid") << bad;
  }
  EXPECT_EQ(code_of(provider_page_number(std::string("25000"))), "ok");
  // Covers an offset past the limit, a negative or fractional one, unknown or extra members, a
  // value that is no object, broken JSON and a blank continue text.
  for (const std::string bad : {R"({"gsroffset":100001})", R"({"gsroffset":-1})", R"({"gsroffset":4.5})",
                                R"({"other":1})", R"({"continue":"a","gsroffset":1,"x":2})", R"([1])", "{",
                                R"({"continue":" "})"}) {
    EXPECT_EQ(code_of(build_provider_search_url(ProviderId::commons, "q", bad)), "public-archive-progress-invalid")
        << bad;
  }
  // An empty object is valid and adds no parameters, so the address ends with the fixed ones.
  EXPECT_THAT(build_provider_search_url(ProviderId::commons, "q", std::string("{}")).value(), ::testing::EndsWith("maxlag=5"));
}

// A search could loop forever if a provider sent back the same or an earlier position, so the next
// one must be strictly greater. No current position means the first page, and moving from there to
// page 2 is an advance.
TEST(ProviderSearchUrl, ContinuationsOnlyMoveForward) {
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::loc, std::nullopt, "2")), "ok");
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::loc, std::string("3"), "3")), "public-archive-progress-invalid");
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::nasa, std::string("3"), "2")), "public-archive-progress-invalid");
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::nasa, std::string("3"), "x")), "public-archive-progress-invalid");
  // A continuation without gsroffset holds no position to compare, so it is refused even at the
  // start of a search.
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::commons, std::nullopt, R"({"continue":"a"})")),
            "public-archive-progress-invalid");
  EXPECT_EQ(code_of(check_continuation_advance(ProviderId::commons, std::nullopt, R"({"continue":"a","gsroffset":4})")),
            "ok");
  // Reading a position is more lenient than building a request: "+7" counts as 7 here, while the
  // request builder refuses "+2". A sign without digits gives no position.
  EXPECT_EQ(continuation_position(ProviderId::loc, std::string("+7")), 7u);
  EXPECT_EQ(continuation_position(ProviderId::loc, std::string("+")), std::nullopt);
}

// Filters that mean the same search must give the same scope. Case and surrounding spaces in the
// query do not count, but the decade and the language mode do.
TEST(DiscoveryScope, NamesOneSearch) {
  DiscoveryFilters moon{.query = " Moon "};
  DiscoveryFilters lower{.query = "moon"};
  EXPECT_EQ(discovery_scope(moon), discovery_scope(lower));
  DiscoveryFilters seventies{.query = "moon", .decade = 1970};
  EXPECT_NE(discovery_scope(seventies), discovery_scope(lower));
  DiscoveryFilters english = lower;
  english.language_mode = LanguageMode::english;
  EXPECT_NE(discovery_scope(english), discovery_scope(lower));
  // The filter text of the example record: Some(1970)|English|Movie|false|false.
  DiscoveryFilters example{.query = "moon", .decade = 1970, .language_mode = LanguageMode::english,
                           .content_type = ContentType::movie};
  // The array below holds views, so both strings are kept in named variables that live until the
  // digest has been computed.
  const std::string lowered = "moon";
  const std::string fields = archive_query_fields_key(lowered, 1970);
  const std::array<std::string_view, 4> parts{"public-archive-discovery-v2", lowered, fields,
                                              "Some(1970)|English|Movie|false|false"};
  // Pins the exact parts and their order. A new wording of the filter text would give the same
  // search another scope.
  EXPECT_EQ(discovery_scope(example), reference_digest(parts));
  // The bytes C3 89 are É and C3 A9 are é. Lowering only ASCII letters would change the T but
  // leave these bytes apart, giving two scopes.
  EXPECT_EQ(discovery_scope(DiscoveryFilters{.query = "\xC3\x89T\xC3\x89"}),
            discovery_scope(DiscoveryFilters{.query = "\xC3\xA9t\xC3\xA9"}));  // full Unicode lower case
}

TEST(DiscoveryReceipt, SumsEntriesAndSaysWhetherMoreIsPossible) {
  // Builds an entry that admitted nothing and has no retry time or reason, leaving the state and
  // the examined count to vary. The provider id is "loc" throughout.
  const auto entry = [](std::string state, std::uint64_t examined) {
    return ProviderDiscoveryEntry{"loc", std::move(state), examined, 0, std::nullopt, std::nullopt};
  };
  // States in which no further step can find anything: finished, or not usable until it is
  // configured. The revision number comes out as decimal text.
  const std::vector quiet{entry("complete", 0), entry("configuration-required", 0), entry("complete", 0)};
  EXPECT_FALSE(validate_discovery_receipt(0, quiet)->more);
  EXPECT_EQ(validate_discovery_receipt(0, quiet)->revision, "0");
  // One waiting provider is enough to report more, even with the others complete and nothing
  // examined.
  const std::vector waiting{entry("complete", 0), entry("waiting", 0), entry("complete", 0)};
  EXPECT_TRUE(validate_discovery_receipt(3, waiting)->more);
  // 4 + 4 + 4 = 12 is accepted, and the 5 in the next case brings the sum to 13, which is refused.
  const std::vector full{entry("partial", 4), entry("partial", 4), entry("partial", 4)};
  EXPECT_EQ(validate_discovery_receipt(3, full)->examined, 12u);
  const std::vector over{entry("partial", 4), entry("partial", 4), entry("partial", 5)};
  EXPECT_EQ(code_of(validate_discovery_receipt(3, over)), "public-archive-receipt-invalid");
  // A wrapping 64-bit sum would come to 1 and look harmless, so the overflow itself has to lead to
  // a refusal.
  const std::vector overflow{entry("partial", UINT64_MAX), entry("partial", 2)};
  EXPECT_EQ(code_of(validate_discovery_receipt(3, overflow)), "public-archive-receipt-invalid");
  // The start of the text pins key order and camelCase names, and the entry below shows that an
  // absent retry time and reason are written as null.
  const auto text = write_public_discover_step_json(*validate_discovery_receipt(7, waiting));
  EXPECT_THAT(text, ::testing::StartsWith(R"({"schemaVersion":1,"committed":true,"revision":"7","examined":0,)"));
  EXPECT_THAT(text, HasSubstr(R"({"providerId":"loc","state":"waiting","examined":0,"admitted":0,"retryAfterMs":null,"reason":null})"));
}

}  // namespace
}  // namespace zorvex::archives
