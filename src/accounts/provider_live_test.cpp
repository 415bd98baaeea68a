/*
 * Checks the readers of a panel's category and live stream replies, and the builder of stream
 * addresses, against tables of small JSON bodies. An outcome is mostly reduced to one string,
 * either the values read or the error code, so that a row needs a single comparison. The fixture
 * supplies the account, credentials, formats, categories and secret fragments, and builds a new
 * context for each read, so a test can change its fields between reads. The tests tell apart three
 * results: an element kept, an element skipped and counted, and a whole reply refused.
 */
#include "accounts/provider_live.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBase = "http://provider.example/panel/";

// With this base the fragments are the user, the password and the whole address. The base has no
// query to split, and an Xtream path is not broken up, so "panel" alone is not a fragment.
SecretFragments fragments_of(std::string_view user, std::string_view password) {
  return split_url_components(Xtream{SensitiveString(std::string(kBase)), SensitiveString(std::string(user)),
                                     SensitiveString(std::string(password))});
}

struct LiveFixture {
  testing::TestRequestContext request = testing::make_test_request_context();
  std::string username = "alice";
  std::string password = "p/ss";
  std::vector<std::string> formats{"ts", "m3u8"};
  CategoryMap categories{{"1", "News"}, {"2", "Sports"}};
  // Taken from the starting credentials and not updated when a test changes `username` or
  // `password`.
  SecretFragments fragments = fragments_of("alice", "p/ss");

  // The deadline is counted from the moment of the call, so a negative `left` gives one that has
  // already passed.
  Result<XtreamLiveCatalog> read(std::string_view body, AccountClock::duration left = 10s) {
    const XtreamLiveContext live{
        testing::kTestAccountId, testing::kProviderOrigin, kBase, username, password, formats, categories, fragments};
    return parse_xtream_streams(live, body, *request.context, AccountClock::now() + left);
  }
  Result<CategoryMap> read_categories(std::string_view body) {
    return parse_xtream_categories(body, fragments, *request.context, AccountClock::now() + 10s);
  }
};

// A count of 0 gives "[]"; the comma goes before every element but the first, so the array is
// valid JSON at any size.
std::string elements(std::size_t count, std::string_view element) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(element);
  return out + "]";
}

TEST(XtreamCategories, RepliesAndTheirCodes) {
  LiveFixture fixture;
  // The numeric and string forms of an id are one id, so 5 followed by "5" is a repeat and fails
  // the whole reply. A name is refused when it holds "://" or a fragment, as "alice's" holds
  // "alice". One bad entry refuses the reply here, whereas a bad stream element is only skipped.
  const struct {
    std::string body;
    std::string expected;
  } rows[] = {
      {"[]", "ok 0"},
      {R"([{"category_id":"5","category_name":" News "},{"category_id":6,"category_name":"Kids"}])", "ok 2"},
      {R"([{"category_id":5,"category_name":"A"},{"category_id":"5","category_name":"B"}])",
       "account-categories-invalid"},
      {R"([{"category_id":"5","category_name":"http://x"}])", "account-display-metadata-invalid"},
      {R"([{"category_id":"5","category_name":"alice's"}])", "account-display-metadata-invalid"},
      {R"([{"category_id":"5","category_name":""}])", "account-display-metadata-invalid"},
      {R"([{"category_id":"5","category_name":7}])", "account-categories-invalid"},
      {R"([{"category_name":"News"}])", "account-categories-invalid"},
      {R"(["News"])", "account-categories-invalid"},
      {R"([{"category_id":true,"category_name":"News"}])", "account-provider-id-invalid"},
      {R"({"category_id":"5"})", "account-categories-invalid"},
      {"<html></html>", "account-categories-invalid"},
      {elements(10000, R"({"category_id":"1","category_name":"A"})"), "account-categories-invalid"},  // repeated
      {elements(10001, R"({"category_name":"A"})"), "account-categories-invalid"},
  };
  for (const auto& row : rows) {
    const auto read = fixture.read_categories(row.body);
    // The message is cut to 80 bytes because the generated bodies are large: 10,000 elements of 39
    // bytes with their commas come to about 400,000 bytes.
    EXPECT_EQ(read ? "ok " + std::to_string(read->size()) : read.error().code, row.expected) << row.body.substr(0, 80);
  }
  // The table compares only the number of entries, so this looks at the content: the key is the
  // id's text and the name has lost its outer spaces.
  EXPECT_EQ(fixture.read_categories(R"([{"category_id":"5","category_name":" News "}])")->at("5"), "News");
}

// The first channel of a reply as "name|category|epg|url|alternates skipped=N", or the code.
std::string first_channel(const Result<XtreamLiveCatalog>& read) {
  if (!read) return read.error().code;
  // `front` needs at least one channel. A reply that leaves none is expected to be an error, as
  // WholeReadingFailures checks, so a successful read has one.
  const auto& channel = read->channels.front();
  std::string out = channel.name + "|" + channel.category + "|" + channel.epg_id.value_or("-") + "|" +
                    std::string(channel.url.reveal());
  for (const auto& alternate : channel.alternates) out += "|" + std::string(alternate.reveal());
  return out + " skipped=" + std::to_string(read->skipped);
}

TEST(XtreamStreams, ElementsAreReadSkippedOrRefused) {
  LiveFixture fixture;
  // The "/" in the password "p/ss" is written "%2F", which keeps the password one path segment.
  const std::string ts = "http://provider.example/panel/live/alice/p%2Fss/7.ts";
  const std::string m3u8 = "http://provider.example/panel/live/alice/p%2Fss/7.m3u8";
  // Each row: one element, then a plain stream 99 so that a skipped element leaves a channel.
  const std::string anchor = R"({"stream_id":99,"name":"Anchor"})";
  // The outcome when a row's element is dropped: stream 99 moves to the front and the skip count
  // is 1.
  const std::string anchor_only =
      "Anchor||-|http://provider.example/panel/live/alice/p%2Fss/99.ts|"
      "http://provider.example/panel/live/alice/p%2Fss/99.m3u8 skipped=1";
  // A missing, null or empty category gives an empty one, while an unknown id such as "9" or "x"
  // gives "Uncategorised". An unusable guide id is dropped and the channel stays. A
  // `direct_source` on the provider's origin is the only address, with no alternates; null or ""
  // falls back to the built addresses, and another host or a number skips the element. In the last
  // row the twin comes first and keeps id 99, so the anchor is the one skipped; `substr(6)` cuts
  // off "Anchor".
  const struct {
    std::string element;
    std::string expected;
  } rows[] = {
      {R"({"stream_id":7,"name":" One ","category_id":"1","epg_channel_id":"one.example"})",
       "One|News|one.example|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":"7","name":"One","stream_type":1})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7.0,"name":"One","stream_type":"live","category_id":""})",
       "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","category_id":null})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","category_id":"9"})", "One|Uncategorised|-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","category_id":"x"})", "One|Uncategorised|-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","epg_channel_id":"  "})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","epg_channel_id":"http://x"})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","epg_channel_id":5})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","direct_source":"http://PROVIDER.example/d/7.m3u8"})",
       "One||-|http://provider.example/d/7.m3u8 skipped=0"},
      {R"({"stream_id":7,"name":"One","direct_source":null})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","direct_source":""})", "One||-|" + ts + "|" + m3u8 + " skipped=0"},
      {R"({"stream_id":7,"name":"One","direct_source":"http://cdn.example/7.ts"})", anchor_only},
      {R"({"stream_id":7,"name":"One","direct_source":5})", anchor_only},
      {R"({"stream_id":7,"name":"One","stream_type":"movie"})", anchor_only},
      {R"({"stream_id":-7,"name":"One"})", anchor_only},
      {R"({"name":"One"})", anchor_only},
      {R"({"stream_id":7,"name":7})", anchor_only},
      {R"({"stream_id":7,"name":"alice live"})", anchor_only},
      {R"("not an object")", anchor_only},
      {R"({"stream_id":99,"name":"Twin"})", "Twin" + anchor_only.substr(6)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(first_channel(fixture.read("[" + row.element + "," + anchor + "]")), row.expected) << row.element;
  }
  // 10 and "10" are the same stream, so the first is kept and the second counted as skipped.
  const auto read = fixture.read(R"([{"stream_id":10,"name":"A"},{"stream_id":"10","name":"B"}])");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->channels.size(), 1U);
  EXPECT_EQ(read->skipped, 1U);
  const std::array<std::string_view, 1> parts{"10"};
  // The channel identity is made from the account and the canonical id text, so it does not depend
  // on whether the panel sent a number or a string.
  EXPECT_EQ(read->channels[0].id, playlist_channel_identity(testing::kTestAccountId, kXtreamIdentity, parts));
  EXPECT_EQ(read->channels[0].provider_id, std::optional<std::string>("10"));
}

TEST(XtreamStreams, WholeReadingFailures) {
  LiveFixture fixture;
  // This element brings its own address and needs no output format; `built` has none and depends
  // on the format list.
  const std::string direct = R"({"stream_id":1,"name":"A","direct_source":"http://provider.example/a.ts"})";
  const std::string built = R"({"stream_id":2,"name":"B"})";
  EXPECT_EQ(first_channel(fixture.read("[]")), "account-catalog-invalid");
  EXPECT_EQ(first_channel(fixture.read("{}")), "account-catalog-invalid");
  EXPECT_EQ(first_channel(fixture.read(R"([{"stream_type":"movie","stream_id":1,"name":"A"}])")),
            "account-catalog-invalid");
  EXPECT_EQ(first_channel(fixture.read(elements(100001, R"({"name":"A"})"))), "account-catalog-invalid");
  // 100,000 elements are read.
  EXPECT_EQ(first_channel(fixture.read(elements(100000, direct))).substr(0, 2), "A|");

  // With no formats, a reply of direct addresses is still read; the one skip is the repeated id 1.
  // A single element that needs a built address fails the whole reading, even after a usable
  // channel.
  fixture.formats.clear();
  EXPECT_EQ(first_channel(fixture.read("[" + direct + "," + direct + "]")),
            "A||-|http://provider.example/a.ts skipped=1");
  EXPECT_EQ(first_channel(fixture.read("[" + direct + "," + built + "]")), "account-live-format-required");

  fixture.formats = {"m3u8"};
  // One format gives one address, so nothing is left for the alternates.
  const auto single = fixture.read("[" + built + "]");
  ASSERT_TRUE(single);
  EXPECT_TRUE(single->channels[0].alternates.empty());
  // A segment of "." or ".." is folded away when an address is resolved: with the user "..",
  // "/panel/live/../p%2Fss/2.m3u8" would become "/panel/p%2Fss/2.m3u8". Each credential is tried
  // alone and then restored, so a failure belongs to one of them.
  for (const std::string dots : {".", ".."}) {
    fixture.username = dots;
    EXPECT_EQ(first_channel(fixture.read("[" + built + "]")), "account-login-path-invalid") << dots;
    fixture.username = "alice";
    fixture.password = dots;
    EXPECT_EQ(first_channel(fixture.read("[" + built + "]")), "account-login-path-invalid") << dots;
    fixture.password = "p/ss";
  }
}

TEST(XtreamStreams, ReadersStopForCancelAndDeadline) {
  LiveFixture fixture;
  const std::string body = R"([{"stream_id":1,"name":"A"}])";
  // The deadline case has to come before `cancel`, because the request stays cancelled for every
  // later read on this fixture.
  EXPECT_EQ(first_channel(fixture.read(body, -1ms)), "account-timeout");
  fixture.request.cancel();
  EXPECT_EQ(first_channel(fixture.read(body)), "canceled");
  EXPECT_EQ(fixture.read_categories(R"([{"category_id":1,"category_name":"A"}])").error().code, "canceled");
}

TEST(XtreamStreams, StreamAddresses) {
  // Trailing slashes and a query on the base are dropped before "live/" is added. Credentials are
  // escaped as path segments, so a space is "%20" and not "+", and the user "%2e" becomes "%252e",
  // which decodes back to the typed text and not to a dot. The last row differs from the expected
  // origin in its scheme.
  const struct {
    std::string base;
    std::string user;
    std::string password;
    std::string expected;
  } rows[] = {
      {"http://provider.example/panel/", "u", "p", "http://provider.example/panel/live/u/p/123.ts"},
      {"http://provider.example/panel//?token=1", "u", "p", "http://provider.example/panel/live/u/p/123.ts"},
      {"http://provider.example", "u", "p", "http://provider.example/live/u/p/123.ts"},
      {"http://provider.example/", "a b", "p/%?#", "http://provider.example/live/a%20b/p%2F%25%3F%23/123.ts"},
      {"http://provider.example/", "%2e", "x", "http://provider.example/live/%252e/x/123.ts"},
      {"https://provider.example/", "u", "p", "account-origin-refused"},
  };
  for (const auto& row : rows) {
    const auto built = xtream_live_stream_url(row.base, testing::kProviderOrigin, row.user, row.password, "123", "ts");
    EXPECT_EQ(built ? built->href() : built.error().code, row.expected) << row.base << " " << row.password;
  }
}

}  // namespace
}  // namespace zorvex::accounts
