// The local favourites file: validation rules at and past each bound, the written form, and the
// store's read and save around missing, corrupt and oversized files.
#include "catalog/local_favorites.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include "common/atomic_file.h"
#include "database/test_support.h"

namespace zorvex::catalog::local_favorites {
namespace {

namespace fs = std::filesystem;
using database::testing::ScratchDirectory;

// The website is the variable part because it forms the station's key, "tv:" plus website: two
// calls with one address make a duplicate, two addresses make two valid stations.
FavoriteStation tv_station(std::string website) {
  return {"212", FavoriteTv{"Channel 4", "WNBC", std::move(website), "New York", 12}, std::nullopt};
}

// Stations built here share one stream address and differ in id alone. That is enough to keep them
// distinct, since the key is "radio:" plus the id, so a list of 200 can be made from a counter.
FavoriteStation radio_station(std::string id) {
  return {"02134", std::nullopt,
          FavoriteRadio{std::move(id), "Jazz FM", "http://radio.example/live", "mp3", 128, std::nullopt, ""}};
}

// The tests rely on this shape: the television station is stations[0] and the radio station
// stations[1], and the rows that go past a list bound count on two stations, one area and one site
// being there already.
Favorites sample() {
  Favorites favorites;
  favorites.stations = {tv_station("https://tv.example/"), radio_station("jazz")};
  favorites.areas = {{"212", "Manhattan"}};
  favorites.sites = {{"https://news.example/", "News"}};
  return favorites;
}

// Binary mode keeps the bytes as stored, so sizes can be compared with kFileLimit. A missing file
// gives an empty string, not a failure.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the store opens the file.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LocalFavoritesValidation, RulesAtAndPastEachBound) {
  using Change = std::function<void(Favorites&)>;
  const auto tv = [](Favorites& f) -> FavoriteTv& { return *f.stations[0].tv; };
  const auto radio = [](Favorites& f) -> FavoriteRadio& { return *f.stations[1].radio; };
  const auto repeat = [](std::size_t n, std::string_view unit) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  const struct {
    const char* name;
    Change change;
    bool valid;
  } cases[] = {
      {"sample", [](Favorites&) {}, true},
      {"schema 2", [](Favorites& f) { f.schema_version = 2; }, false},
      {"area 212 and 02134", [](Favorites& f) { f.areas = {{"212", "a"}, {"02134", "b"}}; }, true},
      {"area 123", [](Favorites& f) { f.areas[0].area = "123"; }, false},
      {"area 012", [](Favorites& f) { f.areas[0].area = "012"; }, false},
      {"area four digits", [](Favorites& f) { f.areas[0].area = "2125"; }, false},
      {"station area 199", [](Favorites& f) { f.stations[0].area = "199"; }, false},
      {"tv and radio", [&](Favorites& f) { f.stations[0].radio = radio(f); }, false},
      {"neither", [](Favorites& f) { f.stations[0].tv.reset(); }, false},
      {"tv website http", [&](Favorites& f) { tv(f).website = "http://tv.example/"; }, false},
      {"radio stream http", [&](Favorites& f) { radio(f).stream = "http://r.example/"; }, true},
      {"radio homepage http", [&](Favorites& f) { radio(f).homepage = "http://r.example/"; }, true},
      {"homepage ftp", [&](Favorites& f) { radio(f).homepage = "ftp://r.example/"; }, false},
      {"user name", [&](Favorites& f) { tv(f).website = "https://me@tv.example/"; }, false},
      {"password", [&](Favorites& f) { radio(f).stream = "https://:pw@r.example/"; }, false},
      {"no host", [&](Favorites& f) { radio(f).stream = "http:/"; }, false},
      {"not absolute", [](Favorites& f) { f.sites[0].url = "/news"; }, false},
      {"2048 byte address", [&](Favorites& f) { tv(f).website = "https://tv.example/" + repeat(2029, "a"); }, true},
      {"2049 byte address", [&](Favorites& f) { tv(f).website = "https://tv.example/" + repeat(2030, "a"); }, false},
      {"distance 20000", [&](Favorites& f) { tv(f).distance_km = 20000; }, true},
      {"distance 20001", [&](Favorites& f) { tv(f).distance_km = 20001; }, false},
      {"name of spaces", [&](Favorites& f) { tv(f).name = "   "; }, false},
      {"name 120 characters", [&](Favorites& f) { tv(f).name = repeat(120, "é"); }, true},
      {"name 121 characters", [&](Favorites& f) { tv(f).name = repeat(121, "é"); }, false},
      {"name control", [&](Favorites& f) { tv(f).name = "a\u0085b"; }, false},
      {"call sign 33", [&](Favorites& f) { tv(f).call_sign = repeat(33, "W"); }, false},
      {"empty codec and area", [&](Favorites& f) { radio(f).codec = radio(f).area = ""; }, true},
      {"codec 33", [&](Favorites& f) { radio(f).codec = repeat(33, "m"); }, false},
      {"radio area tab", [&](Favorites& f) { radio(f).area = "a\tb"; }, false},
      {"radio id 65", [&](Favorites& f) { radio(f).id = repeat(65, "i"); }, false},
      {"label 160", [](Favorites& f) { f.areas[0].label = std::string(160, 'l'); }, true},
      {"label 161", [](Favorites& f) { f.sites[0].title = std::string(161, 'l'); }, false},
      {"two radio ids", [](Favorites& f) { f.stations.push_back(radio_station("jazz")); }, false},
      {"two tv websites",
       [](Favorites& f) { f.stations.push_back(tv_station("https://tv.example/")); }, false},
      {"radio id equal to a website",
       [](Favorites& f) { f.stations.push_back(radio_station("https://tv.example/")); }, true},
      {"two areas", [](Favorites& f) { f.areas.push_back({"212", "again"}); }, false},
      {"two sites", [](Favorites& f) { f.sites.push_back({"https://news.example/", "again"}); }, false},
      {"200 stations",
       [](Favorites& f) {
         f.stations.clear();
         for (int i = 0; i < 200; ++i) f.stations.push_back(radio_station(std::to_string(i)));
       },
       true},
      {"201 stations",
       [](Favorites& f) {
         // The two sample stations stay, and 199 more make 201. The new ids differ from each other
         // and from "jazz", so the count is the only rule broken.
         for (int i = 0; i < 199; ++i) f.stations.push_back(radio_station(std::to_string(i)));
       },
       false},
      {"50 areas",
       [](Favorites& f) {
         f.areas.clear();
         for (int i = 0; i < 50; ++i) f.areas.push_back({std::to_string(10000 + i), "a"});
       },
       true},
      {"51 areas",
       [](Favorites& f) {
         for (int i = 0; i < 50; ++i) f.areas.push_back({std::to_string(10000 + i), "a"});
       },
       false},
      {"100 sites",
       [](Favorites& f) {
         f.sites.clear();
         for (int i = 0; i < 100; ++i) f.sites.push_back({"https://s.example/" + std::to_string(i), "s"});
       },
       true},
      {"101 sites",
       [](Favorites& f) {
         for (int i = 0; i < 100; ++i) f.sites.push_back({"https://s.example/" + std::to_string(i), "s"});
       },
       false},
  };
  for (const auto& row : cases) {
    // A fresh sample for each row, so a change never carries over and a refusal can be put down to
    // that row alone.
    Favorites favorites = sample();
    row.change(favorites);
    const auto checked = validate_local_favorites(favorites);
    EXPECT_EQ(checked.has_value(), row.valid) << row.name;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "local-favorites-invalid") << row.name;
    }
  }
}

TEST(LocalFavoritesStore, SaveAndReadRoundTripInTheWrittenForm) {
  ScratchDirectory directory;
  // The data folder does not exist yet, so the first save has to create it as well as the file.
  const fs::path path = directory.path() / "data" / kFileName;
  Store store(path);
  auto empty = store.read();
  ASSERT_TRUE(empty) << empty.error().code;
  EXPECT_EQ(record::write_text(*empty), R"({"schemaVersion":1,"stations":[],"areas":[],"sites":[]})");
  EXPECT_FALSE(fs::exists(path.parent_path()));  // a read creates nothing

  auto saved = store.save(sample());
  ASSERT_TRUE(saved) << saved.error().code;
  // The text is compared byte for byte because the member order and names are the stored format.
  // The half of a station that is not set is written as null, not left out, and so is an absent
  // homepage.
  EXPECT_EQ(slurp(path),
            R"({"schemaVersion":1,"stations":[{"area":"212","tv":{"name":"Channel 4","callSign":"WNBC",)"
            R"("website":"https://tv.example/","place":"New York","distanceKm":12},"radio":null},)"
            R"({"area":"02134","tv":null,"radio":{"id":"jazz","name":"Jazz FM","stream":"http://radio.example/live",)"
            R"("codec":"mp3","bitrate":128,"homepage":null,"area":""}}],"areas":[{"area":"212","label":"Manhattan"}],)"
            R"("sites":[{"url":"https://news.example/","title":"News"}]})");
  auto read = store.read();
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ(record::write_text(*read), slurp(path));
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    EXPECT_FALSE(is_temporary_file_name(entry.path().filename().string())) << entry.path();
  }
}

TEST(LocalFavoritesStore, ADocumentWithoutSitesReadsAsEmptySitesAndIsWrittenBackWithThem) {
  ScratchDirectory directory;
  const fs::path path = directory.path() / kFileName;
  // No sites member, and a space on either side of the document: both are accepted on reading.
  put(path, R"( {"schemaVersion":1,"stations":[],"areas":[{"area":"212","label":"M"}]} )");
  Store store(path);
  auto read = store.read();
  ASSERT_TRUE(read) << read.error().code;
  ASSERT_TRUE(store.save(*read));
  EXPECT_EQ(slurp(path), R"({"schemaVersion":1,"stations":[],"areas":[{"area":"212","label":"M"}],"sites":[]})");
}

TEST(LocalFavoritesStore, AnUnreadableFileIsRefusedThenSetAsideByTheNextSave) {
  const std::string valid = R"({"schemaVersion":1,"stations":[],"areas":[],"sites":[]})";
  // The rows cover unknown members at two depths, broken syntax, text after the document, a
  // well-formed document with a bad area code, and size. All of them must give the same error
  // code. The last row pads a valid document with spaces to kFileLimit + 1 bytes, so nothing but
  // its size is wrong.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"extra member", R"({"schemaVersion":1,"stations":[],"areas":[],"sites":[],"x":1})"},
      {"extra nested member", R"({"schemaVersion":1,"stations":[],"areas":[{"area":"212","label":"M","x":1}]})"},
      {"not JSON", "{\"schemaVersion\":1,"},
      {"trailing text", valid + " x"},
      {"breaks a rule", R"({"schemaVersion":1,"stations":[],"areas":[{"area":"123","label":"M"}]})"},
      {"too large", valid + std::string(kFileLimit + 1 - valid.size(), ' ')},
  };
  for (const auto& row : cases) {
    // A new directory per row keeps an earlier row's set-aside copy from upsetting the check that
    // none exists yet.
    ScratchDirectory directory;
    const fs::path path = directory.path() / kFileName;
    put(path, row.bytes);
    Store store(path);
    auto read = store.read();
    ASSERT_FALSE(read) << row.name;
    EXPECT_EQ(read.error().code, "local-favorites-file-invalid") << row.name;
    EXPECT_EQ(slurp(path), row.bytes) << row.name;  // a read never touches the file

    // A document that fails validation is refused before the stored file is dealt with, so this
    // save must not copy the corrupt file aside.
    Favorites bad = sample();
    bad.schema_version = 7;
    EXPECT_EQ(store.save(bad).error().code, "local-favorites-invalid") << row.name;
    EXPECT_FALSE(fs::exists(directory.path() / kUnreadableFileName)) << row.name;
    ASSERT_TRUE(store.save(sample())) << row.name;
    EXPECT_EQ(slurp(directory.path() / kUnreadableFileName), row.bytes) << row.name;
    EXPECT_EQ(slurp(path), record::write_text(sample())) << row.name;
  }
}

TEST(LocalFavoritesStore, ALimitFileIsReadAndAnOversizedEncodingIsRefusedBeforeAnyWrite) {
  ScratchDirectory directory;
  const fs::path path = directory.path() / kFileName;
  const std::string valid = R"({"schemaVersion":1,"stations":[],"areas":[],"sites":[]})";
  // Padded with newlines to exactly kFileLimit bytes: the limit itself is still allowed.
  put(path, valid + std::string(kFileLimit - valid.size(), '\n'));
  Store store(path);
  EXPECT_TRUE(store.read());

  // Every address lengthened so that the encoding is exactly one byte over the limit, then
  // exactly at it.
  Favorites big;
  for (int i = 0; i < 100; ++i) big.sites.push_back({"https://s.example/" + std::to_string(100 + i), "t"});
  for (int i = 0; i < 200; ++i) big.stations.push_back(radio_station(std::to_string(i)));
  // These pointers reach into the strings of big, so neither list may grow after this point.
  std::vector<std::string*> addresses;
  for (auto& site : big.sites) addresses.push_back(&site.url);
  for (auto& station : big.stations) addresses.push_back(&station.radio->stream);
  // The bytes still missing to reach one past the limit. Adding plain letters and slashes to a
  // string lengthens the encoding by just as many bytes.
  const std::size_t fill = kFileLimit + 1 - record::write_text(big).size();
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Spreads fill over the 300 addresses, the remainder going one byte each to the first ones. A
    // fill of 1000 would give 100 addresses 4 bytes and 200 addresses 3, which adds up to 1000. No
    // address gains more than 874 bytes, so all stay below the 2048 byte limit.
    const std::size_t extra = fill / addresses.size() + (i < fill % addresses.size() ? 1 : 0);
    *addresses[i] += "/" + std::string(extra - 1, 'a');
  }
  ASSERT_EQ(record::write_text(big).size(), kFileLimit + 1);
  // Shows that the document breaks no rule, so the refusal that follows comes from its size.
  ASSERT_TRUE(validate_local_favorites(big));
  EXPECT_EQ(store.save(big).error().code, "local-favorites-capacity");
  EXPECT_EQ(slurp(path).size(), kFileLimit);
  big.sites[0].url.pop_back();
  ASSERT_TRUE(store.save(big));
  EXPECT_EQ(slurp(path).size(), kFileLimit);
}

TEST(LocalFavoritesStore, DirectoriesAndLinksAreNotFiles) {
  ScratchDirectory directory;
  const fs::path path = directory.path() / kFileName;
  fs::create_directory(path);
  Store store(path);
  EXPECT_EQ(store.read().error().code, "local-favorites-file-invalid");
  // The directory cannot be copied aside, so nothing is replaced.
  EXPECT_EQ(store.save(sample()).error().code, "local-favorites-write-failed");
  EXPECT_TRUE(fs::is_directory(path));
  fs::remove(path);

  // The target is a valid document, so the link itself is the reason for the refusal.
  put(directory.path() / "target.json", R"({"schemaVersion":1,"stations":[],"areas":[]})");
  fs::create_symlink(directory.path() / "target.json", path);
  EXPECT_EQ(store.read().error().code, "local-favorites-file-invalid");
}

TEST(LocalFavoritesStore, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporaryFile) {
  // Root may write to a folder without write permission, so the save would succeed and the failure
  // could not be provoked.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  ScratchDirectory directory;
  const fs::path folder = directory.path() / "data";
  Store store(folder / kFileName);
  ASSERT_TRUE(store.save(sample()));
  const std::string before = slurp(folder / kFileName);
  // Read and execute stay, so the stored file can still be found and opened; without write
  // permission no entry can be created or replaced in the folder.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  Favorites next = sample();
  next.areas.clear();
  const auto saved = store.save(next);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and the
  // folder would stay read-only for the cleanup.
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, "local-favorites-write-failed");
  EXPECT_EQ(slurp(folder / kFileName), before);
  // The one entry is the favourites file itself: neither a temporary file nor a set-aside copy was
  // left.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace zorvex::catalog::local_favorites
