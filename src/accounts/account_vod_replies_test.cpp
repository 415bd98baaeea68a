// The readers of the on-demand replies, fed with small replies that each show one rule: what a
// list's top level may be and its limits, which entries are skipped, which fields are left out,
// how details fall back from one member to the next, and how episodes are grouped and sorted.
#include <gtest/gtest.h>

#include <string>

#include "accounts/account_vod.h"
#include "common/record.h"

namespace zorvex::accounts {
namespace {

// The account's secret-bearing texts: its user name and password must never pass.
SecretFragments fragments() {
  // Many rows below lean on these values. A name, title, cast or poster address that contains
  // "alice" is refused, so a different user name here would make rows such as "alice's films"
  // expect the wrong result.
  return split_url_components(Xtream{SensitiveString("http://provider.example/panel/"), SensitiveString("alice"),
                                     SensitiveString("s3cr3t")});
}

// Joins count copies of element into one JSON array, so repeated(3, "0") gives "[0,0,0]" and a
// count of 0 gives "[]".
std::string repeated(std::size_t count, const std::string& element) {
  std::string out = "[";
  // The comma goes before every element but the first, because a trailing comma would not be valid
  // JSON and the limit rows would then fail for the wrong reason.
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

// One title read alone: its record as JSON, or "skipped".
std::string one_title(const std::string& element, bool series = false) {
  // The reader takes a whole list, so the element is wrapped in brackets to make a list of one. A
  // failed read returns its code, which keeps a broken test row apart from an entry that was
  // merely skipped.
  auto parsed = parse_vod_stream_entry("[" + element + "]", series, fragments());
  if (!parsed) return parsed.error().code;
  // This check has to come before front(), which is undefined on an empty vector.
  if (parsed->items.empty()) return "skipped";
  // Writing out the whole record lets one comparison prove absence too: {"id":"1","name":"Film"}
  // shows that the "rmvb" extension left no member behind.
  return record::write_text(parsed->items.front());
}

// The object without titles and null both answer an empty list, while other scalars, HTML and text
// after the closing bracket are errors. An account that answers with an object therefore looks the
// same as one that has no films.
TEST(VodLists, TopLevelFormsAndLimits) {
  const struct {
    std::string body;
    std::string expected;  // "<entries> <skipped>" or the code
  } rows[] = {
      {R"({"user_info":{"auth":0}})", "0 0"},
      {"null", "0 0"},
      {"[]", "0 0"},
      {"true", "account-vod-invalid"},
      {"12", "account-vod-invalid"},
      {R"("films")", "account-vod-invalid"},
      {"<html>", "account-vod-invalid"},
      {R"([{"stream_id":1,"name":"A"}] x)", "account-vod-invalid"},
      {repeated(20000, R"({"stream_id":1,"name":"A"})"), "20000 0"},
      // The limit counts elements, usable or not.
      {repeated(20001, "0"), "account-vod-too-large"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_vod_stream_entry(row.body, false, fragments());
    // On success the two counts are joined, so "0 0" means nothing read and nothing skipped. The
    // error is read only when there is no value.
    const std::string got =
        parsed ? std::to_string(parsed->items.size()) + " " + std::to_string(parsed->skipped) : parsed.error().code;
    // The body is cut for the failure message because the row with 20000 titles is over half a
    // million characters long.
    EXPECT_EQ(got, row.expected) << row.body.substr(0, 60);
  }
  // Categories have a lower limit than titles. The empty objects are all unusable, yet 5001 of
  // them fail the whole list, while 5000 are read and each counted as skipped.
  EXPECT_EQ(parse_vod_categories(repeated(5001, "{}"), fragments()).error().code, "account-vod-too-large");
  EXPECT_EQ(parse_vod_categories(repeated(5000, "{}"), fragments())->skipped, 5000u);
}

// Seven entries go in and two come out. The five skipped are the second 7, the name that is an
// address, the name holding the login, the id "1a" and the entry with no id.
TEST(VodLists, CategoriesKeepTheFirstOfAnIdAndSkipUnusableOnes) {
  const auto parsed = parse_vod_categories(
      R"([{"category_id":"7","category_name":" Drama "},{"category_id":7,"category_name":"Again"},
          {"category_id":"8","category_name":"http://x"},{"category_id":"9","category_name":"alice's"},
          {"category_id":"1a","category_name":"Bad id"},{"category_id":"0010","category_name":"Kids"},
          {"category_name":"No id"}])",
      fragments());
  // ASSERT ends the test here on failure, since the lines after it read through the result.
  ASSERT_TRUE(parsed.has_value());
  // The string "7" and the number 7 are one id, so "Again" is the duplicate. Ids stay text, which
  // is why "0010" keeps its zeros, and the spaces around "Drama" are trimmed.
  EXPECT_EQ(parsed->categories, (std::vector<VodCategory>{{"7", "Drama"}, {"0010", "Kids"}}));
  EXPECT_EQ(parsed->skipped, 5u);
}

// A bad id or name drops the whole title, while a bad optional field drops only itself. A year
// that is present but unusable is not replaced: "19" beside a release date of 2019-05-01 gives no
// year, and the date is used only when there is no year member.
TEST(VodLists, TitleFieldsAndSkips) {
  // One character more than the longest name that is kept. The last two rows use it whole, which
  // is skipped, and without its first character, which leaves 1024 and passes.
  const std::string long_name(1025, 'n');
  // Numbers are taken by their written form: the rating 8.0 stays "8.0", and the id 123.0 is
  // refused because of its point. A rating of "0" or "" is left out, though "0.0" is kept. A
  // poster must be https and carry no login of any kind, and its space becomes %20.
  const struct {
    std::string element;
    bool series;
    // The text is compared exactly, so the order of the members matters as well: id and name come
    // first, then the optional ones.
    std::string expected;
  } rows[] = {
      {R"({"stream_id":123,"name":" Film "})", false, R"({"id":"123","name":"Film"})"},
      {R"({"stream_id":123.5,"name":"Film"})", false, "skipped"},
      {R"({"stream_id":"12a","name":"Film"})", false, "skipped"},
      {R"({"stream_id":"1","name":"Film","container_extension":"MKV"})", false,
       R"({"id":"1","name":"Film","extension":"mkv"})"},
      {R"({"stream_id":"1","name":"Film","container_extension":"rmvb"})", false, R"({"id":"1","name":"Film"})"},
      // A series is asked by "series_id" and never has an extension.
      {R"({"series_id":4,"stream_id":9,"name":"Show","container_extension":"mp4"})", true,
       R"({"id":"4","name":"Show"})"},
      {R"({"stream_id":9,"name":"Show"})", true, "skipped"},
      {R"({"stream_id":1,"name":"F","year":"2019"})", false, R"({"id":"1","name":"F","year":"2019"})"},
      {R"({"stream_id":1,"name":"F","year":2019})", false, R"({"id":"1","name":"F","year":"2019"})"},
      {R"({"stream_id":1,"name":"F","year":"19","releaseDate":"2019-05-01"})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","releaseDate":"2019-05-01"})", false, R"({"id":"1","name":"F","year":"2019"})"},
      {R"({"stream_id":1,"name":"F","releaseDate":"May 2019"})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","rating":"7.5"})", false, R"({"id":"1","name":"F","rating":"7.5"})"},
      {R"({"stream_id":1,"name":"F","rating":"10"})", false, R"({"id":"1","name":"F","rating":"10"})"},
      {R"({"stream_id":1,"name":"F","rating":"0.0"})", false, R"({"id":"1","name":"F","rating":"0.0"})"},
      {R"({"stream_id":1,"name":"F","rating":8})", false, R"({"id":"1","name":"F","rating":"8"})"},
      {R"({"stream_id":1,"name":"F","rating":7.5})", false, R"({"id":"1","name":"F","rating":"7.5"})"},
      {R"({"stream_id":1,"name":"F","rating":8.0})", false, R"({"id":"1","name":"F","rating":"8.0"})"},
      {R"({"stream_id":123.0,"name":"F"})", false, "skipped"},  // "123.0" is no id
      {R"({"stream_id":1,"name":1e16})", false, R"({"id":"1","name":"1e16"})"},
      {R"({"stream_id":1,"name":"F","rating":"0"})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","rating":""})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","rating":"7,5"})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","rating":"123456789"})", false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","stream_icon":"https://img.example/a b.jpg"})", false,
       R"({"id":"1","name":"F","poster":"https://img.example/a%20b.jpg"})"},
      // The first member that gives a text decides, even when it fails.
      {R"({"stream_id":1,"name":"F","stream_icon":"http://img.example/a.jpg","cover":"https://img.example/b.jpg"})",
       false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","stream_icon":null,"cover":"https://img.example/b.jpg"})", false,
       R"({"id":"1","name":"F","poster":"https://img.example/b.jpg"})"},
      {R"({"stream_id":1,"name":"F","stream_icon":"https://u:p@img.example/a.jpg"})", false,
       R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","stream_icon":"https://img.example/alice/a.jpg"})", false,
       R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"F","stream_icon":"https://img.example/)" + std::string(2030, 'a') + R"(.jpg"})",
       false, R"({"id":"1","name":"F"})"},
      {R"({"stream_id":1,"name":"watch at http://x"})", false, "skipped"},
      {R"({"stream_id":1,"name":"F\u0007"})", false, "skipped"},
      {R"({"stream_id":1,"name":"alice's films"})", false, "skipped"},
      {R"({"stream_id":1,"name":"   "})", false, "skipped"},
      {R"({"stream_id":1,"name":7})", false, R"({"id":"1","name":"7"})"},
      {R"({"stream_id":1,"name":")" + long_name + R"("})", false, "skipped"},
      {R"({"stream_id":1,"name":")" + long_name.substr(1) + R"("})", false,
       R"({"id":"1","name":")" + long_name.substr(1) + R"("})"},
  };
  for (const auto& row : rows) EXPECT_EQ(one_title(row.element, row.series), row.expected) << row.element;
}

// Unlike categories, titles with a repeated id are all kept, so both entries with id 2 remain and
// no sorting takes place. The entry named "?" has no id and is the one skipped.
TEST(VodLists, TitlesKeepTheProviderOrderAndDuplicates) {
  const auto parsed = parse_vod_stream_entry(
      R"([{"stream_id":2,"name":"B"},{"stream_id":1,"name":"A"},{"stream_id":2,"name":"B again"},{"name":"?"}])",
      false, fragments());
  ASSERT_TRUE(parsed.has_value());
  // The size is asserted first because operator[] does not check its index.
  ASSERT_EQ(parsed->items.size(), 3u);
  EXPECT_EQ(parsed->items[0].name, "B");
  EXPECT_EQ(parsed->items[1].name, "A");
  EXPECT_EQ(parsed->items[2].name, "B again");
  EXPECT_EQ(parsed->skipped, 1u);
}

// Texts fall back when a member is unusable: a plot that is blank or holds an address gives way to
// the description, and a cast naming the login to the actors. Dates do not: "n/a" in "releasedate"
// ends the search although "releaseDate" holds a good date.
TEST(VodDetailsReader, FieldsFallbacksAndBounds) {
  const struct {
    // Valid JSON of an unexpected shape, such as 42 or an "info" that is a list, gives empty
    // details, and only text that is not JSON is an error. The \n and \t stand in raw strings, so
    // the JSON reader is what turns them into white space, which then shrinks to single spaces.
    std::string body;
    // Selects the duration member and its unit. A series' minutes are multiplied by 60, so 45
    // gives 2700 and 1440 gives 86400, the most allowed, while 1441 would give 86460 and is left
    // out. The huge row would wrap to 44 seconds, a believable length, so the range has to be
    // checked before multiplying.
    bool series;
    std::string expected;
  } rows[] = {
      {"{}", false, "{}"},
      {R"({"info":"none"})", false, "{}"},
      {R"({"info":[]})", false, "{}"},
      {"42", false, "{}"},
      {R"({"info":{"plot":"A film."}})", false, R"({"plot":"A film."})"},
      {R"({"info":{"plot":"  two\n\n words\t"}})", false, R"({"plot":"two words"})"},
      {R"({"info":{"plot":"see https://x","description":"Told again."}})", false, R"({"plot":"Told again."})"},
      {R"({"info":{"plot":"   ","description":"Told again."}})", false, R"({"plot":"Told again."})"},
      {R"({"info":{"cast":"alice and bob","actors":"Carol"}})", false, R"({"cast":"Carol"})"},
      {R"({"info":{"genre":"Drama","director":"D. Irector"}})", false, R"({"genre":"Drama","director":"D. Irector"})"},
      {R"({"info":{"genre":")" + std::string(1025, 'g') + R"("}})", false, "{}"},
      {R"({"info":{"plot":")" + std::string(4096, 'p') + R"("}})", false,
       R"({"plot":")" + std::string(4096, 'p') + R"("})"},
      {R"({"info":{"backdrop_path":["https://img.example/1.jpg","https://img.example/2.jpg"]}})", false,
       R"({"backdrop":"https://img.example/1.jpg"})"},
      {R"({"info":{"backdrop_path":"https://img.example/3.jpg"}})", false, R"({"backdrop":"https://img.example/3.jpg"})"},
      {R"({"info":{"backdrop_path":[]}})", false, "{}"},
      {R"({"info":{"backdrop_path":5}})", false, "{}"},
      {R"({"info":{"backdrop_path":["http://img.example/1.jpg"]}})", false, "{}"},
      {R"({"info":{"duration_secs":"5400"}})", false, R"({"durationSeconds":5400})"},
      {R"({"info":{"duration_secs":"+60"}})", false, R"({"durationSeconds":60})"},
      {R"({"info":{"duration_secs":86400}})", false, R"({"durationSeconds":86400})"},
      {R"({"info":{"duration_secs":"0"}})", false, "{}"},
      {R"({"info":{"duration_secs":"86401"}})", false, "{}"},
      {R"({"info":{"duration_secs":"-5"}})", false, "{}"},
      {R"({"info":{"duration_secs":"90.5"}})", false, "{}"},
      // A film's minutes field means nothing, and a series' seconds field neither.
      {R"({"info":{"episode_run_time":"45"}})", false, "{}"},
      {R"({"info":{"duration_secs":"45"}})", true, "{}"},
      {R"({"info":{"episode_run_time":"45"}})", true, R"({"durationSeconds":2700})"},
      {R"({"info":{"episode_run_time":45}})", true, R"({"durationSeconds":2700})"},
      {R"({"info":{"episode_run_time":"1440"}})", true, R"({"durationSeconds":86400})"},
      {R"({"info":{"episode_run_time":"1441"}})", true, "{}"},
      {R"({"info":{"episode_run_time":"307445734561825861"}})", true, "{}"},  // times 60 wraps 64 bits
      {R"({"info":{"releaseDate":"2019-05-01"}})", false, R"({"year":"2019"})"},
      {R"({"info":{"releasedate":"n/a","releaseDate":"2019-05-01"}})", false, "{}"},
      {R"({"info":{"release_date":"1999"}})", false, R"({"year":"1999"})"},
      {"not json", false, "account-vod-invalid"},
  };
  for (const auto& row : rows) {
    auto details = parse_vod_info(row.body, row.series, fragments());
    // A failed read yields its code, and "{}" means the read succeeded but found no usable field.
    EXPECT_EQ(details ? record::write_text(*details) : details.error().code, row.expected) << row.body.substr(0, 80);
  }
}

// Episodes as "id:season:episode" in answer order, then " skipped=<n>".
std::string episodes_of(const std::string& body) {
  auto parsed = parse_series_info(body, fragments());
  if (!parsed) return parsed.error().code;
  std::string out;
  for (const auto& e : parsed->episodes) {
    // Each episode ends in a space, so an answer without episodes is just "skipped=<n>" and the
    // count always follows cleanly.
    out += e.id + ":" + std::to_string(e.season) + ":" + std::to_string(e.episode) + " ";
  }
  return out + "skipped=" + std::to_string(parsed->skipped);
}

// An entry's own season is used when it has one, otherwise the group's name or, for a list of
// lists, its position counted from 1. Under "Season 1" the entry with season "+1" is therefore
// kept, and the one without a season is skipped.
TEST(SeriesEpisodes, GroupsSortingAndSkips) {
  // The row with seven skips counts six entries and the group that is no list. Among them, season
  // 4294967296 is one past the 32-bit maximum and is not replaced by the group's 1. In the flat
  // list both elements are skipped, even the one that names its season, because each should have
  // been a list.
  const struct {
    std::string body;
    // Episodes come out by season, then by episode number. Equal pairs keep the order of the
    // answer, as ids 9 and 8 do for episode 3, so the sort must be stable.
    std::string expected;
  } rows[] = {
      {R"({"episodes":{"2":[{"id":"21","episode_num":1,"title":"B","season":2}],
                       "1":[{"id":"11","episode_num":1,"title":"A","season":1}]}})",
       "11:1:1 21:2:1 skipped=0"},
      // Group names sort as bytes, but episodes sort by number.
      {R"({"episodes":{"10":[{"id":"1","episode_num":1,"title":"T"}],"2":[{"id":"2","episode_num":1,"title":"T"}]}})",
       "2:2:1 1:10:1 skipped=0"},
      {R"({"episodes":{"3":[{"id":"31","episode_num":"2","title":"T"}]}})", "31:3:2 skipped=0"},
      {R"({"episodes":{"Season 1":[{"id":"1","episode_num":1,"title":"T"},
                                   {"id":"2","episode_num":2,"title":"T","season":"+1"}]}})",
       "2:1:2 skipped=1"},
      {R"({"episodes":[[{"id":"1","episode_num":1,"title":"T"}],[{"id":"2","episode_num":1,"title":"T"}]]})",
       "1:1:1 2:2:1 skipped=0"},
      {R"({"episodes":[{"id":"1","episode_num":1,"title":"T","season":1},{"id":"2","episode_num":2,"title":"T"}]})",
       "skipped=2"},
      {R"({"episodes":{"1":[{"id":"9","episode_num":3,"title":"first"},{"id":"8","episode_num":3,"title":"second"},
                            {"id":"7","episode_num":1,"title":"T"}]}})",
       "7:1:1 9:1:3 8:1:3 skipped=0"},
      {R"({"episodes":{"1":[{"id":"1a","episode_num":1,"title":"T"},{"id":"2","title":"T"},
                            {"id":"3","episode_num":1,"title":"alice"},{"id":"4","episode_num":1,"title":" "},
                            {"id":"5","episode_num":-1,"title":"T"},{"id":"6","episode_num":1,"title":"T","season":"4294967296"}],
                       "2":"not a list"}})",
       "skipped=7"},
      {R"({"episodes":{"1":[{"id":"1","episode_num":1,"title":"T","season":4294967295}]}})", "1:4294967295:1 skipped=0"},
      {R"({"episodes":null})", "skipped=0"},
      {R"({"seasons":[]})", "skipped=0"},
      {"[]", "skipped=0"},
      {"{", "account-vod-invalid"},
  };
  for (const auto& row : rows) EXPECT_EQ(episodes_of(row.body), row.expected) << row.body.substr(0, 80);
}

// An unusable extension or duration costs the episode only that field. A duration of 0 is kept
// here, although the same value is left out of a film's details.
TEST(SeriesEpisodes, OptionalFields) {
  const auto parsed = parse_series_info(
      R"({"episodes":{"1":[{"id":"1","episode_num":1,"title":" Pilot ","container_extension":"MP4","info":{"duration_secs":0}},
                           {"id":"2","episode_num":2,"title":"Two","container_extension":"rmvb","info":{"duration_secs":"86401"}},
                           {"id":"3","episode_num":3,"title":"Three","info":{"duration_secs":"2700"}}]}})",
      fragments());
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->episodes.size(), 3u);
  // The title is trimmed, the extension is put in lower case, and the season comes from the group
  // name "1", as the entry has none.
  EXPECT_EQ(record::write_text(parsed->episodes[0]),
            R"({"id":"1","season":1,"episode":1,"title":"Pilot","extension":"mp4","durationSeconds":0})");
  EXPECT_EQ(record::write_text(parsed->episodes[1]), R"({"id":"2","season":1,"episode":2,"title":"Two"})");
  // An episode's own duration is already in seconds and is not multiplied, unlike the run time of
  // its series.
  EXPECT_EQ(record::write_text(parsed->episodes[2]),
            R"({"id":"3","season":1,"episode":3,"title":"Three","durationSeconds":2700})");
}

TEST(SeriesEpisodes, FiveThousandAreAnsweredAndOneMoreElementFails) {
  // The same id is used 5000 times, and all of them are expected back, so episodes are not reduced
  // to one per id.
  const std::string usable = R"({"id":"1","episode_num":1,"title":"T"})";
  const std::string full = repeated(5000, usable);
  // Group "1" uses up the limit exactly. The text "x" in group "2" is no list and has no elements,
  // so it adds to the skipped count without passing the limit.
  const auto accepted = parse_series_info(R"({"episodes":{"1":)" + full + R"(,"2":"x"}})", fragments());
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->episodes.size(), 5000u);
  EXPECT_EQ(accepted->skipped, 1u);  // the group after them that is no list is only counted
  // The limit runs across groups: 5000 elements in "1" and one in "2" make 5001. The empty object
  // shows that an unusable element counts just as much as a usable one.
  for (const std::string& extra : {usable, std::string("{}")}) {
    EXPECT_EQ(parse_series_info(R"({"episodes":{"1":)" + full + R"(,"2":[)" + extra + "]}}", fragments())
                  .error()
                  .code,
              "account-vod-too-large")
        << extra;
  }
}

}  // namespace
}  // namespace zorvex::accounts
