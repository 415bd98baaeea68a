// The logo list's rows, the choice of one logo per provider id, the address and image checks,
// and the cache directory's files, limits and eviction in a scratch data directory.
#include "catalog/channel_logo_cache.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>

#include "catalog/image_test_pictures.h"
#include "common/atomic_file.h"
#include "database/test_support.h"

namespace zorvex::catalog {
namespace {

namespace fs = std::filesystem;
using database::testing::ScratchDirectory;

// A valid row with the members of `changes` (a JSON object's members) put in place.
std::string row(std::string_view changes) {
  // The base row passes every rule of a usable logo, so a case that is dropped owes it to its own
  // change.
  boost::json::value document = boost::json::parse(
      R"({"channel":"One.us","feed":null,"in_use":true,"tags":[],"width":512,"height":256,"format":"PNG",)"
      R"("url":"https://logos.example/one.png"})");
  auto& base = document.as_object();
  // The braces turn the members into a document of their own; an empty text becomes {} and changes
  // nothing.
  const boost::json::value parsed = boost::json::parse("{" + std::string(changes) + "}");
  // Overwrites a base member of the same name or adds a new one, so this helper cannot leave a
  // member out or repeat one. Cases that need that spell out their row in full.
  for (const auto& [key, value] : parsed.as_object()) base[key] = value;
  return boost::json::serialize(document);
}

TEST(LogoDirectoryParsing, RowRulesAndLimits) {
  // These rows all read; kept says whether usable_logo accepts them. Two sizes probe the pixel
  // limit: 512 by 512 is 262144 and fits, while 2048 by 2048 is 4194304 and does not, although
  // 2048 is an allowed side. 4294967295 is the largest width the 32-bit member can hold.
  const struct {
    const char* name;
    std::string row;
    bool kept;
  } cases[] = {
      {"plain", row(""), true},
      {"no format", R"({"channel":"C","in_use":true,"tags":[],"width":1,"height":1,"url":"https://l.example/"})", false},
      {"no feed or tags", R"({"channel":"C","in_use":true,"width":1,"height":1,"format":"JPEG","url":"https://l.example/"})",
       true},
      {"JPEG", row(R"("format":"JPEG")"), true},
      {"lower-case format", row(R"("format":"png")"), false},
      {"other format", row(R"("format":"SVG")"), false},
      {"null format", row(R"("format":null)"), false},
      {"not in use", row(R"("in_use":false)"), false},
      {"2048 square", row(R"("width":2048,"height":2048)"), false},
      {"512 square", row(R"("width":512,"height":512)"), true},
      {"width 0", row(R"("width":0)"), false},
      {"space in channel", row(R"("channel":"One us")"), false},
      {"no-break space in channel", row(R"("channel":"One\u00a0us")"), false},
      {"empty feed", row(R"("feed":"")"), false},
      {"33 tags", row(R"("tags":["a","a","a","a","a","a","a","a","a","a","a","a","a",)"
                      R"("a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a","a"])"),
       false},
      {"65 byte tag", row(R"("tags":[")" + std::string(65, 't') + R"("])"), false},
      {"http address", row(R"("url":"http://logos.example/one.png")"), false},
      {"extra members of any form", row(R"("subdivision":{"a":[1,{"b":null}]},"note":[1,2],"x":null)"), true},
      {"array form", R"(["One.us",null,true,512,256,"PNG","https://logos.example/one.png",["black"]])", true},
      {"array form without tags", R"(["One.us","HD",true,512,256,"JPEG","https://logos.example/one.png"])", true},
      {"array form with null format", R"(["One.us",null,true,512,256,null,"https://logos.example/one.png"])", false},
      {"widest a row reads", row(R"("width":4294967295)"), false},
  };
  for (const auto& c : cases) {
    auto directory = parse_logo_directory("[" + c.row + "]");
    ASSERT_TRUE(directory) << c.name;
    // The table gains a channel only with an accepted row, so an empty table means that the row
    // was dropped.
    EXPECT_EQ(!directory->empty(), c.kept) << c.name;
  }
  // A row that does not read refuses the whole list, whatever the other rows are.
  const struct {
    const char* name;
    std::string row;
    const char* message;
  } unreadable[] = {
      {"width as text", row(R"("width":"512")"), "invalid type: string"},
      {"in_use as text", row(R"("in_use":"true")"), "invalid type: string"},
      {"tag not a text", row(R"("tags":[1])"), "invalid type: integer"},
      {"feed a number", row(R"("feed":7)"), "invalid type: integer"},
      {"width past 32 bits", row(R"("width":4294967296)"), "invalid value: integer `4294967296`"},
      {"negative height", row(R"("height":-1)"), "invalid value: integer `-1`"},
      {"fractional width", row(R"("width":1.5)"), "invalid type: floating point `1.5`"},
      {"no url", R"({"channel":"C","in_use":true,"width":1,"height":1,"format":"PNG"})", "missing field `url`"},
      {"no in_use nor url", R"({"channel":"C","width":1,"height":1})", "missing field `in_use`"},
      {"repeated member", R"({"channel":"C","channel":"D","in_use":true,"width":1,"height":1,"url":"u"})",
       "duplicate field `channel`"},
      {"array form of six", R"(["One.us",null,true,512,256,"PNG"])",
       "invalid length 6, expected struct Logo with 8 elements"},
      {"a number", "1", "expected struct Logo"},
  };
  for (const auto& c : unreadable) {
    // A good row goes first, to show that it does not survive an unreadable neighbour.
    const auto directory = parse_logo_directory("[" + row("") + "," + c.row + "]");
    ASSERT_FALSE(directory) << c.name;
    EXPECT_EQ(directory.error().code, "channel-logo-directory-invalid") << c.name;
    // The reader's message travels in context, so the test looks for the telling part within it.
    EXPECT_NE(directory.error().context.find(c.message), std::string::npos) << c.name << ": " << directory.error().context;
  }
  // JSON that is not a list, a list holding something other than a row, and a text cut short share
  // one code.
  EXPECT_EQ(parse_logo_directory("{}").error().code, "channel-logo-directory-invalid");
  EXPECT_EQ(parse_logo_directory("[1]").error().code, "channel-logo-directory-invalid");
  EXPECT_EQ(parse_logo_directory("[").error().code, "channel-logo-directory-invalid");
  // Spaces alone would not parse either, so getting this code shows that the size is checked
  // before parsing.
  EXPECT_EQ(parse_logo_directory(std::string(kLogoDirectoryByteLimit + 1, ' ')).error().code,
            "channel-logo-directory-limit");
  // Rows that read, one more than the limit (and one fewer, which reads).
  const std::string small_row = R"(["C",null,true,1,1,null,"u"])";
  // The null format makes each of these rows unusable, so the limit is seen to count rows read,
  // not rows kept. At 29 bytes with its comma, 100000 of them take about 2.9 million bytes, well
  // under the byte limit, which would otherwise give the same code.
  std::string many = "[" + small_row;
  // Starts at 1 because the first row is already there, which makes exactly 100000.
  for (std::size_t i = 1; i < kLogoDirectoryRowLimit; ++i) many += "," + small_row;
  EXPECT_TRUE(parse_logo_directory(many + "]"));
  EXPECT_EQ(parse_logo_directory(many + "," + small_row + "]").error().code, "channel-logo-directory-limit");

  // Forty usable rows for one channel, each with its own address, of which the table keeps the
  // first 32.
  std::string forty = "[";
  for (int i = 0; i < 40; ++i) forty += (i ? "," : "") + row(R"("url":"https://l.example/)" + std::to_string(i) + R"(")");
  EXPECT_EQ(parse_logo_directory(forty + "]")->at("One.us").size(), 32u);
}

TEST(LogoChoice, FeedsTagsSizeAndAddress) {
  // feed and tags are inserted as JSON text, so null stays a null and a feed name has to bring its
  // own quotes.
  const auto logo = [](std::string feed, std::string tags, int width, int height, std::string url) {
    return R"({"channel":"News.uk","feed":)" + feed + R"(,"in_use":true,"tags":[)" + tags + R"(],"width":)" +
           std::to_string(width) + R"(,"height":)" + std::to_string(height) + R"(,"format":"PNG","url":"https://l.example/)" +
           url + R"("})";
  };
  // Distances from 512 by 256: "black" 0, "far" 112 + 56 = 168, "b" and "a" both 12 + 6 = 18, "hd"
  // 412 + 156 = 568. The row tagged "black" has the perfect size but loses to the untagged rows
  // without a feed, and "hd" wins only when its feed is asked for, in spite of its size.
  const auto directory = parse_logo_directory(
      "[" + logo("null", R"("black")", 512, 256, "black") + "," + logo("null", "", 400, 200, "far") + "," +
      logo("null", "", 500, 250, "b") + "," + logo("null", "", 524, 262, "a") + "," +
      logo(R"("HD")", "", 100, 100, "hd") + "]");
  ASSERT_TRUE(directory);
  // The unusable ids have an empty feed, a second @, an empty channel or a space. "News.fr" is
  // well formed but has no rows.
  const struct {
    const char* provider;
    const char* url;  // the chosen address's last part, or "none"
  } cases[] = {
      {"News.uk", "a"},  // equal distance to "b": the smaller address wins
      {"News.uk@HD", "hd"},
      {"News.uk@SD", "a"},  // no row of that feed: the best without one
      {"News.uk@", "none"},
      {"News.uk@HD@2", "none"},
      {"@HD", "none"},
      {"News.fr", "none"},
      {"News .uk", "none"},
  };
  for (const auto& c : cases) {
    const auto found = find_channel_logo(*directory, c.provider);
    EXPECT_EQ(found ? found->url.substr(std::string("https://l.example/").size()) : "none", c.url) << c.provider;
  }
  // With only an HD row in the list, an id without a feed finds nothing: a row tied to a feed does
  // not stand in for the channel as a whole.
  const auto only_feed = parse_logo_directory("[" + logo(R"("HD")", "", 512, 256, "hd") + "]");
  EXPECT_FALSE(find_channel_logo(*only_feed, "News.uk"));
}

TEST(LogoDestination, HttpsWithoutPortUserOrFragment) {
  const struct {
    const char* address;
    bool accepted;
  } cases[] = {
      {"https://logos.example/a.png", true},       {"https://logos.example:443/a.png", true},
      {"https://logos.example:8443/a.png", false}, {"https://me@logos.example/a.png", false},
      {"https://logos.example/a.png#x", false},    {"https://logos.example/a b.png", false},
      {"http://logos.example/a.png", false},       {"https://", false},
      {"HTTPS://logos.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_logo_destination(c.address).has_value(), c.accepted) << c.address;
  // The 18 bytes of the prefix and 4096 letters make 4114, over the limit of 4096.
  EXPECT_FALSE(check_logo_destination("https://l.example/" + std::string(4096, 'a')));
}

TEST(LogoImageCheck, ByteAndPixelLimits) {
  // Built first with a one-byte payload, only to measure how many bytes the rest of the picture
  // takes.
  std::string at_limit = testing::png(16, 16, testing::png_chunk("IDAT", "x"));
  // The 1 is added back because the measured size already holds one payload byte; the new picture
  // then comes out at exactly the limit.
  at_limit = testing::png(16, 16, testing::png_chunk("IDAT", std::string(kLogoImageByteLimit - at_limit.size() + 1, 'x')));
  ASSERT_EQ(at_limit.size(), kLogoImageByteLimit);
  EXPECT_TRUE(check_logo_image(at_limit, "image/png"));
  EXPECT_EQ(check_logo_image(at_limit + "x", "image/png").error().code, "channel-logo-byte-limit");
  // 524288 pixels, twice the limit, in a file small enough to get past the byte limit.
  EXPECT_EQ(check_logo_image(testing::png(1024, 512), "image/png").error().code, "channel-logo-dimensions-refused");
  // A PNG of permitted size declared as JPEG: the code comes from the image check and is passed on
  // unchanged.
  EXPECT_EQ(check_logo_image(testing::png(512, 512), "image/jpeg").error().code, "archive-artwork-format-refused");
  auto size = check_logo_image(testing::jpeg(512, 512), "image/jpeg");
  ASSERT_TRUE(size);
  // 512 by 512 lands exactly on the limit, which shows that the pixel bound is inclusive.
  EXPECT_EQ(size->width * size->height, kLogoPixelLimit);
}

TEST(LogoCacheFiles, WrittenWholeReadWithinLimitsAndNeverThroughLinks) {
  ScratchDirectory scratch;
  auto directory = channel_logo_cache_dir(scratch.path());
  ASSERT_TRUE(directory);
  EXPECT_EQ(*directory, scratch.path() / "channel-logo-cache-v1");
  const fs::path file = *directory / logo_image_file_name("https://l.example/a.png");
  // 64 hex digits and ".img", the length that is_image_file_name requires.
  EXPECT_EQ(file.filename().string().size(), 68u);
  EXPECT_FALSE(read_logo_cache_file(file, 10));  // absent
  // Ten bytes, so that a limit of 10 reads the file and 9 misses: a longer file is a miss and is
  // not returned cut short.
  ASSERT_TRUE(write_cached_logo(file, "0123456789"));
  EXPECT_EQ(read_logo_cache_file(file, 10).value_or("-"), "0123456789");
  EXPECT_FALSE(read_logo_cache_file(file, 9));
  // The write goes through a temporary file in this same directory, so a leftover would show up
  // here.
  for (const auto& entry : fs::directory_iterator(*directory)) {
    EXPECT_FALSE(is_temporary_file_name(entry.path().filename().string()));
  }
  const fs::path link = *directory / logo_image_file_name("https://l.example/link.png");
  // The link points to a file that has just been read successfully, so both refusals come from the
  // link itself.
  fs::create_symlink(file, link);
  EXPECT_FALSE(read_logo_cache_file(link, 10));
  EXPECT_FALSE(write_cached_logo(link, "x"));

  ScratchDirectory linked;
  // Here the data directory itself is reached through a link, which is refused before a cache
  // directory is created under it.
  fs::create_directory_symlink(scratch.path(), linked.path() / "data");
  EXPECT_EQ(channel_logo_cache_dir(linked.path() / "data").error().code, "storage-link-refused");
}

TEST(LogoCacheFiles, EvictionKeepsTheNewest127ImagesAndSparesOtherFiles) {
  ScratchDirectory scratch;
  const fs::path directory = *channel_logo_cache_dir(scratch.path());
  // Counted as an entry in the listing but not as an image, so eviction must leave it alone.
  std::ofstream(directory / "directory.json") << "[]";
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 200; ++i) {
    const fs::path image = directory / logo_image_file_name("https://l.example/" + std::to_string(i));
    std::ofstream(image) << i;
    // Times are set by hand because files written in a quick loop may share one. Image 199 is
    // still 801 hours old, so the order of age follows the number.
    fs::last_write_time(image, now - std::chrono::hours(1000 - i));  // image 0 is the oldest
  }
  // The 200 images must shrink to 127 before the write, so the 73 oldest, 0 to 72, go. Images 73
  // to 199 stay, and the new one makes 128.
  ASSERT_TRUE(store_cached_logo(directory, "https://l.example/new", "new"));
  std::size_t images = 0;
  for (const auto& entry : fs::directory_iterator(directory)) images += entry.path().extension() == ".img";
  EXPECT_EQ(images, 128u);
  EXPECT_TRUE(fs::exists(directory / "directory.json"));
  // 72 is the last image removed and 73 the first kept, so this pair pins the exact edge of the
  // eviction.
  EXPECT_FALSE(fs::exists(directory / logo_image_file_name("https://l.example/72")));
  EXPECT_TRUE(fs::exists(directory / logo_image_file_name("https://l.example/73")));
  EXPECT_TRUE(fs::exists(directory / logo_image_file_name("https://l.example/new")));
}

TEST(LogoCacheFiles, AnOverfullDirectoryIsNotWritten) {
  ScratchDirectory scratch;
  const fs::path directory = *channel_logo_cache_dir(scratch.path());
  // These names do not have the shape of an image name, so eviction cannot bring the count down.
  for (int i = 0; i < 1024; ++i) std::ofstream(directory / ("other-" + std::to_string(i)));
  // Exactly 1024 entries are still accepted. This write adds one more, so the next call stops at
  // the 1025th entry and returns before writing.
  EXPECT_TRUE(store_cached_logo(directory, "https://l.example/a", "a"));  // 1,025 entries now
  EXPECT_FALSE(store_cached_logo(directory, "https://l.example/b", "b"));
  EXPECT_FALSE(fs::exists(directory / logo_image_file_name("https://l.example/b")));
}

}  // namespace
}  // namespace zorvex::catalog
