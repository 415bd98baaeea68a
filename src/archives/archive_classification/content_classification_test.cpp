/*
 * Pins the matching rules of the archive library and the stored search document they read, mostly
 * as tables of inputs with exact expected results. Helpers build metadata in memory and turn it
 * into stored text through the real writer, so the match cases run on text that has passed the
 * same member checks as catalog text. Results that can fail are reduced to strings, which lets one
 * table hold matches, misses and error codes side by side.
 */
#include "archives/archive_classification/content_classification.h"

#include <gtest/gtest.h>

#include "archives/archive_provider_contract/provider_test_support.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
using Words = std::vector<std::string>;

SearchMetadata metadata(std::string subjects = "", std::string provider_type = "", std::string collections = "") {
  SearchMetadata m;
  m.subjects = std::move(subjects);
  m.provider_type = std::move(provider_type);
  m.collections = std::move(collections);
  return m;
}

// A writer failure is reported without stopping the test; the empty string returned then reads as
// a title with no metadata.
std::string stored(const SearchMetadata& m) {
  auto text = write_search_metadata_json(m);
  EXPECT_TRUE(text) << text.error().code;
  return text.value_or("");
}

// Flattens error, no match and match into one string. The error has to be tested first, since
// `*basis` may be read only on success.
std::string basis_of(const Result<std::optional<MatchBasis>>& basis) {
  if (!basis) return basis.error().code;
  return *basis ? std::string(match_basis_spelling(**basis)) : "none";
}

// "captain" has seven letters and loses its "'s", while "cat" has three, so the apostrophe merely
// separates "cat" and "s". The upper-case "’S" is caught because folding runs first. NFKC turns
// "№1" into "No1", one run of letters and digits, hence the single word "no1".
TEST(SearchWords, FoldingPossessivesAndRuns) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"Cat's", {"cat", "s"}},
      {"Captain's", {"captain"}},
      {"the SAILOR\xE2\x80\x99S song", {"the", "sailor", "song"}},  // right single quotation mark, folded first
      {"Ｆｉｌｍ №1", {"film", "no1"}},                               // NFKC: full width letters, numero sign
      {"ÉTÉ – 1954!", {"été", "1954"}},
      {"rock'n'roll", {"rock", "n", "roll"}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(search_words(c.text), c.words) << c.text;
  EXPECT_EQ(normalize_search_text("  The\tGREAT \xE3\x80\x80 Train  "), "the great train");
  EXPECT_EQ(keyword_form("Tv-Shows!"), "tv shows");
  EXPECT_EQ(keyword_form("Captain's"), "captain s") << "no possessive removal in the keyword form";
}

// The plural rule counts the shorter word: "dog" has 3 code points and fails against "dogs",
// "bird" has 4 and passes. "été" is 3 code points but 5 bytes, so counting bytes would accept
// "étés". Extra text words do no harm, but one unmatched query word such as "heist" fails the
// whole.
TEST(SearchWords, PluralTolerantMatching) {
  const struct {
    std::string text, query;
    bool matches;
  } cases[] = {
      {"cats", "cat", false},  // the shorter word has only 3 characters
      {"dog", "dogs", false},
      {"bird", "birds", true},
      {"birds", "bird", true},
      {"Classic Cartoon Hour", "animated", true},  // any animation word stands for the others
      {"Animation Hour", "cartoons", true},
      {"The Great Train Robbery", "train robbery", true},
      {"The Great Train Robbery", "train heist", false},
      {"", "train", false},
      {"train", "!!", false},
      {"été", "étés", false},  // code points, not bytes, are counted for the plural rule
      {"café", "cafés", true},
  };
  for (const auto& c : cases) EXPECT_EQ(words_match_query(c.text, c.query), c.matches) << c.text << " / " << c.query;
}

// The lowest rank that fits is given, with plural tolerance, so "Trains" for "train" still ranks
// 0. "Train Train" has a word more than its query and drops to 1; "robbery train" has both words
// out of order and gets 3.
TEST(TitleMatchRank, RanksTitleWords) {
  const struct {
    std::string title, query;
    int rank;
  } cases[] = {
      {"The Great Train Robbery", "the great train robbery", 0},
      {"The Great Train Robbery", "the great", 1},
      {"The Great Train Robbery", "great train", 2},
      {"The Great Train Robbery", "robbery train", 3},
      {"The Great Train Robbery", "robbery heist", 4},
      {"The Great Train Robbery", "", 4},
      {"The Great Trains Robbery", "the great train robbery", 0},
      {"Train", "the train", 4},
      {"Train Train", "train", 1},
      {"", "train", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(title_match_rank(c.title, c.query), c.rank) << c.title << " / " << c.query;
}

// Repeated hits on one kind count once: three movie hits stay movie, while tv plus feature film
// gives unknown. Subjects are compared as whole pieces in keyword form, so "TV-Series" becomes "tv
// series" and hits, but "tv guide" does not. Collection lines are trimmed yet keep their case.
TEST(ContentClassification, KeywordTablesDecideOnlyAlone) {
  const struct {
    const char* name;
    std::optional<SearchMetadata> metadata;
    ContentType type;
  } cases[] = {
      {"no metadata", std::nullopt, ContentType::unknown},
      {"nothing listed", metadata(), ContentType::unknown},
      {"provider type tv with a feature film subject", metadata("Feature Film", "tv"), ContentType::unknown},
      {"short films subject", metadata("Short Films"), ContentType::short_film},
      {"classic_tv collection", metadata("", "", "classic_tv"), ContentType::tv},
      {"collection line with CR and blanks", metadata("", "", "other\n  feature_films \r\n"), ContentType::movie},
      {"collections compare case", metadata("", "", "Classic_TV"), ContentType::unknown},
      {"subject pieces cut at ; and ,", metadata("Comedy; TV-Series,drama"), ContentType::tv},
      {"same flag twice", metadata("movie\nFeature Films", "movies", "feature_films"), ContentType::movie},
      {"word inside a longer piece", metadata("tv guide"), ContentType::unknown},
      {"short and tv", metadata("cartoon shorts", "", "classic_tv"), ContentType::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_archive_kind(c.metadata), c.type) << c.name;
}

// The combined piece "Film & Animation" is skipped even for the query "film", but a separate
// "Animation" piece beside it still counts. In a title, "live" and "at" must stand next to each
// other; a bare "live" subject or the plural "music videos" is not enough.
TEST(SubjectsAndLivePerformance, Pieces) {
  EXPECT_FALSE(subjects_match_query("Film & Animation", "animation"));
  EXPECT_FALSE(subjects_match_query("film animation", "film"));
  EXPECT_TRUE(subjects_match_query("Film & Animation;Trains", "trains"));
  EXPECT_TRUE(subjects_match_query("Film & Animation, Animation", "cartoon"));
  EXPECT_FALSE(subjects_match_query(";;,", "trains"));
  EXPECT_TRUE(is_live_performance("rock; Live Music", "Anything"));
  EXPECT_TRUE(is_live_performance("", "Band Live at the Fillmore"));
  EXPECT_FALSE(is_live_performance("live", "Live, then at home"));
  EXPECT_FALSE(is_live_performance("music videos", "Concert Hall"));
}

// Where several grounds hold, title comes ahead of subject and subject ahead of genre, as the rows
// with "Animated Short" show. A title hit can also be refused: wording such as "Live @" or
// "Interview" blocks the one-word query "dog", and a live title without an animation genre blocks
// "cartoons".
TEST(MatchBasis, DecisionTable) {
  // Live by its subject yet tv by its provider type: being tv lets "dog" match "Live @ the Dog
  // House", which gives none when there is no metadata.
  const auto tv_live = stored(metadata("Live Music", "tv show"));
  const auto live_cartoons = stored(metadata("concert;Animated Short"));
  auto with_series = metadata("Trains;Westerns");
  with_series.title = "Stored Title";
  with_series.series = "Robbery Adventures";
  const auto series_text = stored(with_series);
  auto cartoon_collection = metadata("", "", "classic_cartoons");
  const auto collection_text = stored(cartoon_collection);
  // Makes a title live without giving it a genre. "Birds" still matches "bird", because the title
  // is nothing but the query word, while "Live at the Cartoon Club" is refused for "cartoons".
  const auto concert = stored(metadata("concert"));
  const struct {
    const char* name;
    std::string title, search_text, files_text, query, basis;
  } cases[] = {
      {"blank query, invalid text unread", "T", "@zorv-search-v3:{", "", "   ", "browse"},
      {"invalid text read for a query", "T", "@zorv-search-v3:{", "", "t", "archive-search-metadata-invalid"},
      {"title", "Great Train Robbery", "", "", "train", "title"},
      {"stored title stands in", "", series_text, "", "stored", "title"},
      {"series", "Other", series_text, "", "adventures", "series"},
      {"subject", "Other", series_text, "", "western", "subject"},
      {"file", "Other", "", "movie.mp4\nThe Train Part 1", "train", "file"},
      {"none", "Other", series_text, "x.mp4\n", "zeppelin", "none"},
      {"one word: live @ title without metadata", "Live @ the Dog House", "", "", "dog", "none"},
      {"one word: live @ title classified tv", "Live @ the Dog House", tv_live, "", "dog", "title"},
      {"one word: interview", "An Interview with a Dog", "", "", "dog", "none"},
      {"one word: adopt a pet", "Adopt a Pet: Dog Week", "", "", "dog", "none"},
      {"one word: exempt word", "Live @ the Dog House", "", "", "live", "title"},
      {"one word: plural title is the word", "Birds", concert, "", "bird", "title"},
      {"two words pass the guard", "Live @ the Dog House", "", "", "dog house", "title"},
      {"animation: title without metadata", "Cartoon Capers", "", "", "Animation", "title"},
      {"animation: no title match without metadata", "Capers", "", "", "cartoon", "none"},
      {"animation: genre subject keeps a live title", "Live at the Cartoon Club", live_cartoons, "", "cartoons",
       "title"},
      {"animation: live title without genre", "Live at the Cartoon Club", concert, "", "cartoons", "none"},
      {"animation: collection genre", "Capers", collection_text, "", "animated", "genre"},
      {"animation: a subject genre matches as a subject", "Capers", stored(metadata("Animated Short")), "",
       "animated", "subject"},
      {"animation: subject words", "Capers", stored(metadata("Cartoons of the 30s")), "", "cartoon", "subject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basis_of(archive_match_basis(c.title, c.search_text, c.files_text, c.query)), c.basis) << c.name;
  }
}

// An absent file title still leaves its line, so the blank line after "reel1.mp4" is that file's
// missing title and not a gap between files.
TEST(MatchBasis, TitleRecordUsesItsEligibleFiles) {
  const std::vector<MatchFile> files{{"reel1.mp4", std::nullopt}, {"reel2.mp4", "The Locomotive"}};
  EXPECT_EQ(files_match_text(files), "reel1.mp4\n\nreel2.mp4\nThe Locomotive");
  EXPECT_EQ(code_of(title_matches_query("Other", "", files, "locomotive")), "ok");
  EXPECT_TRUE(*title_matches_query("Other", "", files, "locomotive"));
  EXPECT_FALSE(*title_matches_query("Other", "", files, "zeppelin"));
  // The older marker is recognized, and the empty array after it lacks the six required members.
  // The read error comes through as an error rather than counting as no match.
  EXPECT_EQ(code_of(title_matches_query("Other", "@zorv-search-v2:[]", files, "x")), "archive-search-metadata-invalid");
}

TEST(FileFormat, EligibleFormats) {
  for (const auto* format : {"h.264", "H.264", "h.264 IA", "H.264 ia"}) EXPECT_TRUE(is_eligible_file_format(format)) << format;
  for (const auto* format : {"h.264 ", "MPEG4", "h264", "", "h.264 hd", "512Kb MPEG4"}) {
    EXPECT_FALSE(is_eligible_file_format(format)) << format;
  }
}

TEST(SearchDocument, ReadsBothMarkersWritesTheNewOne) {
  auto m = metadata("a\nb", "movie");
  m.title = "Title";
  m.languages = {"eng"};
  m.artwork = Artwork{"item-1", "__ia_thumb.jpg", "4096", "image/jpeg", std::nullopt};
  const auto text = stored(m);
  // Comparing the full text fixes the member order, the key spellings and the escaped line feed,
  // and shows that an absent hash is written as null rather than left out.
  EXPECT_EQ(text,
            "@zorv-search-v3:{\"title\":\"Title\",\"series\":\"\",\"subjects\":\"a\\nb\",\"collections\":\"\","
            "\"description\":\"\",\"languages\":[\"eng\"],\"provider_type\":\"movie\",\"artwork\":{\"itemId\":"
            "\"item-1\",\"fileName\":\"__ia_thumb.jpg\",\"sizeBytes\":\"4096\",\"mimeType\":\"image/jpeg\","
            "\"providerSha1\":null}}");
  auto v2 = text;
  // Both markers are 16 bytes long, so replacing the first 16 leaves the JSON untouched and both
  // texts must read as equal records.
  v2.replace(0, 16, "@zorv-search-v2:");
  for (const auto& t : {text, v2}) {
    const auto read = archive_search_text(t);
    ASSERT_TRUE(read && *read) << t;
    EXPECT_EQ(**read, m);
  }
  // Missing provider_type and artwork read as empty and absent, and are written back in full.
  const auto minimal = archive_search_text(
      "@zorv-search-v3:{\"title\":\"\",\"series\":\"\",\"subjects\":\"\",\"collections\":\"\","
      "\"description\":\"\",\"languages\":[]}  \n");
  ASSERT_TRUE(minimal && *minimal);
  EXPECT_EQ(stored(**minimal),
            "@zorv-search-v3:{\"title\":\"\",\"series\":\"\",\"subjects\":\"\",\"collections\":\"\","
            "\"description\":\"\",\"languages\":[],\"provider_type\":\"\",\"artwork\":null}");
  // A positional array is read in the record's member order. Six elements cover the required
  // members; provider type and artwork may be left off the end.
  const auto positional = archive_search_text("@zorv-search-v3:[\"t\",\"\",\"\",\"\",\"\",[]]");
  ASSERT_TRUE(positional && *positional);
  EXPECT_EQ((*positional)->title, "t");
}

// Length is judged first: the 16-byte marker plus 16369 blanks makes 16385 bytes and gives the
// limit error, though blank JSON would be invalid as well. `artwork` may be null, while
// `provider_type` may be missing but not null. The tab in `series` is legal JSON and is refused by
// the member check after parsing.
TEST(SearchDocument, ReadingRefusals) {
  const std::string base = "{\"title\":\"\",\"series\":\"\",\"subjects\":\"\",\"collections\":\"\",\"description\":\"\"";
  const struct {
    const char* name;
    std::string text;
    std::string outcome;  // "none" for no metadata
  } cases[] = {
      {"15 bytes", "@zorv-search-v3", "none"},
      {"other marker", "@zorv-search-v4:{}", "none"},
      {"plain text", "just some words about a film", "none"},
      {"16385 bytes", std::string(16385, 'x'), "archive-search-metadata-limit"},
      {"16385 bytes with a marker", "@zorv-search-v3:" + std::string(16369, ' '), "archive-search-metadata-limit"},
      {"extra key", "@zorv-search-v3:" + base + ",\"languages\":[],\"extra\":1}", "archive-search-metadata-invalid"},
      {"languages missing", "@zorv-search-v3:" + base + "}", "archive-search-metadata-invalid"},
      {"provider_type null", "@zorv-search-v3:" + base + ",\"languages\":[],\"provider_type\":null}",
       "archive-search-metadata-invalid"},
      {"artwork null", "@zorv-search-v3:" + base + ",\"languages\":[],\"artwork\":null}", "ok"},
      {"text after the object", "@zorv-search-v3:" + base + ",\"languages\":[]} x", "archive-search-metadata-invalid"},
      {"five positional", "@zorv-search-v3:[\"\",\"\",\"\",\"\",\"\"]", "archive-search-metadata-invalid"},
      {"artwork extra key",
       "@zorv-search-v3:" + base +
           ",\"languages\":[],\"artwork\":{\"itemId\":\"a\",\"fileName\":\"__ia_thumb.png\",\"sizeBytes\":\"1\","
           "\"mimeType\":\"image/png\",\"x\":1}}",
       "archive-search-metadata-invalid"},
      {"tab in series",
       "@zorv-search-v3:{\"title\":\"\",\"series\":\"a\\tb\",\"subjects\":\"\",\"collections\":\"\","
       "\"description\":\"\",\"languages\":[]}",
       "archive-search-metadata-invalid"},
  };
  for (const auto& c : cases) {
    const auto read = archive_search_text(c.text);
    const std::string outcome = !read ? read.error().code : *read ? "ok" : "none";
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(SearchDocument, MemberRules) {
  // Each call starts from an empty record, which is itself valid, and applies one change, so a
  // refusal can only stem from that change.
  const auto check = [](auto change) {
    SearchMetadata m;
    change(m);
    return code_of(validate_search_metadata(m));
  };
  const std::string ok = "ok", invalid = "archive-search-metadata-invalid";
  EXPECT_EQ(check([](SearchMetadata&) {}), ok);
  EXPECT_EQ(check([](SearchMetadata& m) { m.title = "   "; }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.title = std::string(512, 'a'); }), ok);
  EXPECT_EQ(check([](SearchMetadata& m) { m.title = std::string(513, 'a'); }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.title = "a\nb"; }), invalid);
  // The literal is split because a hex escape takes every hex digit that follows, and "b" would
  // join \x85. The two bytes C2 85 form a single control character.
  EXPECT_EQ(check([](SearchMetadata& m) { m.title = "a\xC2\x85" "b"; }), invalid);  // U+0085
  EXPECT_EQ(check([](SearchMetadata& m) { m.series = "a\nb"; }), ok);
  EXPECT_EQ(check([](SearchMetadata& m) { m.series = std::string(16385, 'a'); }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.description = "a\nb"; }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.description = std::string(4097, 'a'); }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.provider_type = "a\tb"; }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.provider_type = std::string(1025, 'a'); }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.languages.assign(16, "eng"); }), ok);
  EXPECT_EQ(check([](SearchMetadata& m) { m.languages.assign(17, "eng"); }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.languages = {"  "}; }), invalid);
  EXPECT_EQ(check([](SearchMetadata& m) { m.languages = {std::string(129, 'e')}; }), invalid);

  // Each refused row departs from a valid artwork in one respect. "524289" is one over the size
  // limit, "0012" and "+12" have values in range but are not canonical, and the last hash has 40
  // characters of which one, "g", is not a hex digit.
  const struct {
    Artwork artwork;
    bool valid;
  } artworks[] = {
      {{"item", "__ia_thumb.jpg", "524288", "image/jpeg", std::nullopt}, true},
      {{"item", "__ia_thumb.png", "1", "image/png", std::string(40, 'A')}, true},
      {{"item", "__ia_thumb.png", "1", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.gif", "1", "image/gif", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "524289", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "0", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "+12", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "0012", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "0100", "image/jpeg", std::nullopt}, false},
      {{"", "__ia_thumb.jpg", "1", "image/jpeg", std::nullopt}, false},
      {{std::string(101, 'a'), "__ia_thumb.jpg", "1", "image/jpeg", std::nullopt}, false},
      {{"it em", "__ia_thumb.jpg", "1", "image/jpeg", std::nullopt}, false},
      {{"item", "__ia_thumb.jpg", "1", "image/jpeg", std::string(39, 'a')}, false},
      {{"item", "__ia_thumb.jpg", "1", "image/jpeg", std::string(39, 'a') + "g"}, false},
  };
  for (const auto& c : artworks) {
    SearchMetadata m;
    m.artwork = c.artwork;
    EXPECT_EQ(validate_search_metadata(m).has_value(), c.valid) << c.artwork.item_id << " " << c.artwork.file_name << " "
                                                                << c.artwork.size_bytes;
  }
  // A `series` of 16384 bytes just meets its own limit, but the marker and the JSON around it push
  // the whole text past 16384.
  SearchMetadata long_one;
  long_one.series = std::string(16384, 'a');
  EXPECT_EQ(code_of(write_search_metadata_json(long_one)), "archive-search-metadata-limit");
  long_one.title = "   ";
  EXPECT_EQ(code_of(write_search_metadata_json(long_one)), invalid) << "the check comes before the length";
}

}  // namespace
}  // namespace zorvex::archives
