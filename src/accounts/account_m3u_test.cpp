/*
 * Exercises the playlist reader end to end through `PlaylistFixture`, which supplies a request
 * context, the secret fragments of a fixed account address and a deadline. Most checks reduce a
 * read to one string, either the counts or the error code, so that tables of input text and
 * expected text can cover many cases. The tests go from the frame of the file to single entries,
 * then to merging and channel identities, then to limits, and end with the two helper parsers
 * called directly. Reads within a test share one fixture, so cancelling its request affects the
 * reads after it.
 */
#include "accounts/account_m3u.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts {
namespace {

using namespace std::chrono_literals;

// The address carries the user name "alice" and the password "s3cr3t", and the fragments split
// from it are what the reader treats as secrets. Titles and tvg-ids that contain "alice" in the
// tests below rely on this.
struct PlaylistFixture {
  testing::TestRequestContext request = testing::make_test_request_context();
  SecretFragments fragments =
      split_url_components(Playlist{SensitiveString("http://provider.example/get.php?username=alice&password=s3cr3t")});

  // `left` is counted from the moment of the call, so a negative value gives a deadline that has
  // already passed before the first line is read.
  Result<PlaylistCatalog> read(std::string_view bytes, AccountClock::duration left = 10s) {
    return parse_m3u_playlist(PlaylistInput{bytes, testing::kTestAccountId, testing::kProviderOrigin, fragments},
                              *request.context, AccountClock::now() + left);
  }
  // "<channels>/<skipped>" or the code.
  std::string summary(std::string_view bytes) {
    // An error hides the counts, so a row that expects a code says nothing about how many entries
    // were read before it.
    const auto read_back = read(bytes);
    if (!read_back) return read_back.error().code;
    return std::to_string(read_back->channels.size()) + "/" + std::to_string(read_back->skipped);
  }
};

// Both lines end in a line feed, so entries can be concatenated freely. `extinf` starts right
// after the colon and must bring its own duration, comma and title.
std::string entry(std::string_view extinf, std::string_view address) {
  return "#EXTINF:" + std::string(extinf) + "\n" + std::string(address) + "\n";
}

// Expected ids are computed by the same `playlist_channel_identity` function the module offers, so
// these tests pin which kind and parts are chosen, not the format of the resulting id.
std::string identity(std::string_view kind, std::initializer_list<std::string_view> parts) {
  const std::vector<std::string_view> list(parts);
  return playlist_channel_identity(testing::kTestAccountId, kind, list);
}

// Covers the rules that fail the whole playlist instead of skipping an entry, plus variations of
// the frame that must be accepted.
TEST(AccountPlaylist, FrameRules) {
  PlaylistFixture fixture;
  const std::string one = entry("-1,One", "http://provider.example/1.ts");
  const struct {
    std::string bytes;
    std::string expected;
  } rows[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\n" + one, "1/0"},
      {"#EXTM3U\r\n" + one, "1/0"},
      {"#EXTM3U\n#EXTINF:-1,One\nhttp://provider.example/1.ts", "1/0"},  // no final line feed
      {"#EXTM3U x-tvg-url=\"http://provider.example/epg.xml\"\n" + one, "1/0"},
      {"#EXTM3UX\n" + one, "account-playlist-invalid"},
      {"#extm3u\n" + one, "account-playlist-invalid"},
      {"\n#EXTM3U\n" + one, "account-playlist-invalid"},
      {"", "account-playlist-invalid"},
      {"#EXTM3U x-tvg-url=\"http://provider.example/a\" url-tvg=\"http://provider.example/a\"\n" + one,
       "account-guide-reference-ambiguous"},
      {"#EXTM3U x-tvg-url=\"http://provider.example/a,http://provider.example/b\"\n" + one,
       "account-guide-reference-ambiguous"},
      {"#EXTM3U x-tvg-url=\"http://other.example/a\"\n" + one, "account-origin-refused"},
      {"#EXTM3U\tx-tvg-url=\"a\"x=\"b\"\n" + one, "account-playlist-invalid"},  // no space before x
      {"#EXTM3U x-tvg-url=\"http://provider.example/a\" X-TVG-URL=\"b\"\n" + one, "account-playlist-invalid"},
      {"#EXTM3U\n\xFF" + one, "account-playlist-encoding-invalid"},
      {"#EXTM3U\n#EXTINF:-1,One\nhttp://provider.example/" + std::string(16384 - 24, 'a') + "\n", "1/0"},
      {"#EXTM3U\n#EXTINF:-1,One\nhttp://provider.example/" + std::string(16385 - 24, 'a') + "\n",
       "account-playlist-line-too-large"},
      {"#EXTM3U\n#EXTINF:-1,One\nhttp://provider.example/a\x01"
       "b\n",
       "account-playlist-line-too-large"},
      {"#EXTM3U\n#EXTINF:-1,One\nhttp://provider.example/a\xC2\x90"
       "b\n",
       "account-playlist-line-too-large"},
      {"#EXTM3U\n#EXTINF:-1,One\n", "account-playlist-entry-invalid"},
      {"#EXTM3U\n", "account-playlist-entry-invalid"},
  };
  // The failure message is cut to 90 bytes because some rows hold lines of more than 16,000.
  for (const auto& row : rows) EXPECT_EQ(fixture.summary(row.bytes), row.expected) << row.bytes.substr(0, 90);
  // "url-tvg" alone is as good as "x-tvg-url", and the stored address comes out normalised: the
  // upper-case scheme returns in lower case.
  const auto guided = fixture.read("#EXTM3U url-tvg=\"HTTP://provider.example/epg.xml\"\n" + one);
  ASSERT_TRUE(guided && guided->guide_url);
  EXPECT_EQ(guided->guide_url->reveal(), "http://provider.example/epg.xml");
}

// Covers the lenient side: a bad entry is skipped and counted while its neighbours survive.
TEST(AccountPlaylist, EntryRules) {
  PlaylistFixture fixture;
  const std::string header = "#EXTM3U\n";
  const std::string two = entry("-1,Two", "http://provider.example/2.ts");
  // Every body also contains the valid entry `two`. Without it a refused entry would leave no
  // channel at all, and the result would be "account-playlist-entry-invalid" instead of a count.
  // In the row with two "#EXTINF" lines in a row, the second replaces the pending first, which
  // counts as skipped, and takes the address: with `two` that gives "2/1". Comments, blank lines
  // and other directives between title and address leave the pending entry alone.
  const struct {
    std::string body;
    std::string expected;
  } rows[] = {
      {entry("-1,", "http://provider.example/1.ts") + two, "1/1"},              // empty title
      {entry("abc,One", "http://provider.example/1.ts") + two, "1/1"},          // no duration
      {entry("-1 tvg-id=x,One", "http://provider.example/1.ts") + two, "2/0"},  // unquoted value
      {entry("-1tvg-id=\"x\",One", "http://provider.example/1.ts") + two, "1/1"},
      {entry("-1 tvg-id=\"x\" tvg-id=\"y\",One", "http://provider.example/1.ts") + two, "1/1"},
      {entry("-1 One", "http://provider.example/1.ts") + two, "1/1"},                            // no comma
      {entry("\xD9\xA3.5 group-title=\"G\",One", "http://provider.example/1.ts") + two, "2/0"},  // Unicode digit
      {entry("-1,One\ttab", "http://provider.example/1.ts") + two, "1/1"},
      {entry("-1,alice's", "http://provider.example/1.ts") + two, "1/1"},  // a secret in the title
      {entry("-1,One", "http://other.example/1.ts") + two, "1/1"},
      {entry("-1,One", "http://provider.example/1.ts#x") + two, "1/1"},
      {"#EXTINF:-1,One\n#EXTINF:-1,Uno\nhttp://provider.example/1.ts\n" + two, "2/1"},
      {"http://provider.example/0.ts\n" + two, "1/1"},  // no #EXTINF
      {"#EXTINF:-1,One\n#EXTVLCOPT:x\n# comment\n\nhttp://provider.example/1.ts\n" + two, "2/0"},
      {"#extinf:-1,One\nhttp://provider.example/1.ts\n" + two, "1/1"},
      {two + "#EXTINF:-1,Three\n", "1/1"},  // left pending at the end
  };
  for (const auto& row : rows) EXPECT_EQ(fixture.summary(header + row.body), row.expected) << row.body;

  // The comma inside the quoted tvg-id does not end the attributes. The first comma outside quotes
  // does, and later commas belong to the title.
  const auto quoted = fixture.read(
      header + entry("-1 tvg-id=\"a,b\" group-title=\"News\",Title, with comma", "http://provider.example/1.ts"));
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->channels[0].name, "Title, with comma");
  // One tvg-id fills both the provider id and the guide id.
  EXPECT_EQ(quoted->channels[0].provider_id, std::optional<std::string>("a,b"));
  EXPECT_EQ(quoted->channels[0].epg_id, std::optional<std::string>("a,b"));
  EXPECT_EQ(quoted->channels[0].category, "News");
}

// Covers which entries fold into one channel, which id the channel gets, and how unusable groups
// and tvg-ids are replaced.
TEST(AccountPlaylist, IdentitiesAlternatesAndGuideIds) {
  PlaylistFixture fixture;
  const std::string header = "#EXTM3U\n";
  std::string same;
  // 0.ts becomes the main address, 1.ts to 15.ts the 15 alternates, and 16.ts finds no room and is
  // skipped. The repeated 3.ts afterwards is neither added nor counted, which is why `skipped`
  // stays at 1.
  for (int i = 0; i < 17; ++i) {
    same += entry("-1 group-title=\"G\",Same", "http://provider.example/" + std::to_string(i) + ".ts");
  }
  same += entry("-1 group-title=\"G\",Same", "http://provider.example/3.ts");  // already held
  const auto merged = fixture.read(header + same);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->channels.size(), 1U);
  EXPECT_EQ(merged->channels[0].alternates.size(), 15U);
  EXPECT_EQ(merged->skipped, 1U);  // the seventeenth address
  // Without a tvg-id the identity is built from title and group, so entries equal in both are the
  // same channel.
  EXPECT_EQ(merged->channels[0].id, identity(kPlaylistMetadataIdentity, {"Same", "G"}));

  // An empty group and a missing one both give an empty category. A group containing "://" is
  // replaced by "Uncategorised", and the entry itself is kept.
  const auto groups = fixture.read(header + entry("-1 group-title=\"\",A", "http://provider.example/a.ts") +
                                   entry("-1 group-title=\"x://y\",B", "http://provider.example/b.ts") +
                                   entry("-1,C", "http://provider.example/c.ts"));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->channels[0].category, "");
  EXPECT_EQ(groups->channels[1].category, "Uncategorised");
  EXPECT_EQ(groups->channels[2].category, "");

  // A tvg-id of one channel gives the short identity; shared by two, both keep the long one.
  const auto ids =
      fixture.read(header + entry("-1 tvg-id=\"solo\" group-title=\"G\",Solo", "http://provider.example/s.ts") +
                   entry("-1 tvg-id=\"pair\" group-title=\"G\",First", "http://provider.example/p1.ts") +
                   entry("-1 tvg-id=\"pair\" group-title=\"G\",Second", "http://provider.example/p2.ts") +
                   entry("-1 tvg-id=\"solo\" group-title=\"G\",Solo", "http://provider.example/s2.ts") +
                   entry("-1 tvg-id=\" \" group-title=\"G\",Blank", "http://provider.example/b.ts") +
                   entry("-1 tvg-id=\"alice\",Hidden", "http://provider.example/h.ts"));
  ASSERT_TRUE(ids);
  // Six entries give five channels: the two "solo" entries agree in tvg-id, title and group and
  // merge, while the two "pair" entries differ in title and stay apart.
  ASSERT_EQ(ids->channels.size(), 5U);
  EXPECT_EQ(ids->channels[0].id, identity(kPlaylistProviderIdentity, {"solo"}));
  EXPECT_EQ(ids->channels[0].alternates.size(), 1U);
  EXPECT_EQ(ids->channels[1].id, identity(kPlaylistProviderIdentity, {"pair", "First", "G"}));
  EXPECT_EQ(ids->channels[2].id, identity(kPlaylistProviderIdentity, {"pair", "Second", "G"}));
  // A tvg-id of white space counts as none, so the id falls back to title and group.
  EXPECT_EQ(ids->channels[3].id, identity(kPlaylistMetadataIdentity, {"Blank", "G"}));
  EXPECT_EQ(ids->channels[4].id, identity(kPlaylistMetadataIdentity, {"Hidden", ""}));  // a refused tvg-id
  EXPECT_EQ(ids->channels[4].provider_id, std::nullopt);

  // The only channel of a tvg-id has 15 alternates; a further address is refused and counted,
  // and its raised count keeps the long identity.
  std::string full;
  // f0 is the main address, f1 to f15 are the alternates and f16 is the one refused.
  for (int i = 0; i < 17; ++i) {
    full += entry("-1 tvg-id=\"t\" group-title=\"G\",Full", "http://provider.example/f" + std::to_string(i) + ".ts");
  }
  const auto refused = fixture.read(header + full);
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->channels.size(), 1U);
  EXPECT_EQ(refused->skipped, 1U);
  EXPECT_EQ(refused->channels[0].id, identity(kPlaylistProviderIdentity, {"t", "Full", "G"}));
}

// Covers the channel limit and the two ways a read is stopped from outside.
TEST(AccountPlaylist, LimitsCancelAndDeadline) {
  PlaylistFixture fixture;
  std::string big = "#EXTM3U\n";
  // Each title carries its number, so no two entries merge and the last one really is channel
  // 100,001.
  for (int i = 0; i < 100001; ++i)
    big += entry("-1,C" + std::to_string(i), "http://provider.example/" + std::to_string(i));
  EXPECT_EQ(fixture.summary(big), "account-catalog-too-large");
  const std::string body = "#EXTM3U\n" + entry("-1,One", "http://provider.example/1.ts");
  EXPECT_EQ(fixture.read(body, -1ms).error().code, "account-timeout");
  // Cancelling comes last because the fixture has a single request context, shared by the reads
  // before it.
  fixture.request.cancel();
  EXPECT_EQ(fixture.summary(body), "canceled");
}

// Calls the attribute parser and the guide lookup directly, without a playlist around them.
TEST(AccountPlaylist, AttributesAndGuideReference) {
  // Expected text is "name=value;" for each attribute in the order of the map, which sorts by name
  // and not by position in the input.
  const struct {
    std::string text;
    std::string expected;
  } rows[] = {
      {"", ""},
      {"   ", ""},
      {" a=1 B-c=\"x y\" \xE3\x81\x82=\"\"", "a=1;b-c=x y;\xE3\x81\x82=;"},
      {"\xE3\x80\x80tvg-id=\"x\"", "tvg-id=x;"},  // an ideographic space before the name
      {"a=1", "account-playlist-invalid"},
      {" a=\"1\"b=2", "account-playlist-invalid"},
      {" a=", "account-playlist-invalid"},
      {" a=\"open", "account-playlist-invalid"},
      {" a=1 A=2", "account-playlist-invalid"},
  };
  for (const auto& row : rows) {
    const auto read = parse_playlist_attributes(row.text);
    std::string out;
    if (!read) {
      out = read.error().code;
    } else {
      for (const auto& [name, value] : *read) out += name + "=" + value + ";";
    }
    EXPECT_EQ(out, row.expected) << row.text;
  }
  // A header with unrelated attributes is a success holding no address, not an error.
  EXPECT_EQ(find_playlist_guide_url(" other=\"1\"", testing::kProviderOrigin)->has_value(), false);
  // The guide address matches the account's origin here, yet the private address is still refused:
  // a matching origin does not replace the destination check.
  EXPECT_EQ(find_playlist_guide_url(" url-tvg=\"http://10.0.0.1/\"", "http://10.0.0.1").error().code,
            "account-destination-refused");
}

}  // namespace
}  // namespace zorvex::accounts
