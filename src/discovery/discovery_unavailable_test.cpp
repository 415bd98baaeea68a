/*
 * Drives `DiscoveryUnavailableStore` on a real file in a temporary directory of its own for each
 * test. Time is passed in as a number, so expiry is tested by moving `now_ms` rather than by
 * waiting. Some tests go through `record` and look at the file or at `read_live`; others put
 * damaged text or a directory at the store's path first and check which error comes back.
 */
#include "discovery/discovery_unavailable.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace zorvex::discovery {
namespace {

namespace fs = std::filesystem;

// The same number appears as text in the expected document of the first test, so the two must
// change together.
constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kDay = 86'400'000;

// `mkdtemp` overwrites the six X in place, so it needs a writable string, which then holds the
// real name.
fs::path make_temporary_directory() {
  std::string pattern = (fs::temp_directory_path() / "zorvex-unavailable-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

class DiscoveryUnavailable : public ::testing::Test {
 protected:
  ~DiscoveryUnavailable() override { fs::remove_all(directory_); }

  // Does not create the directory: a test must do so first, or the write fails unnoticed.
  void write_file(const std::string& text) {
    std::ofstream(store_.path(), std::ios::binary) << text;
  }
  std::string file_text() const {
    std::ifstream in(store_.path(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before `store_`, whose path is built from it. The "data" directory below it
  // does not exist at first, so the first recording has to create it.
  const fs::path directory_ = make_temporary_directory();
  DiscoveryUnavailableStore store_{directory_ / "data"};
};

// The zero time is a filler, since `record` stamps entries itself.
UnavailableEntry input(std::string location, std::string reason = "dns-failure") {
  return {std::move(location), std::move(reason), 0};
}

TEST_F(DiscoveryUnavailable, EmptyUntilRecorded) {
  EXPECT_EQ(store_.read_live(kNow).value().size(), 0u);
  // Reading a missing list must not create the file.
  EXPECT_FALSE(fs::exists(store_.path()));
  EXPECT_EQ(
      store_
          .record({input("https://a.example/list.m3u"), input("HTTPS://B.example/", "http-404")},
                  kNow)
          .value(),
      2u);
  // Fixes the exact bytes on disk: key order, no spaces, times as plain integers.
  EXPECT_EQ(
      file_text(),
      R"({"schemaVersion":1,"entries":[{"location":"https://a.example/list.m3u","reason":"dns-failure","atMs":1800000000000},)"
      R"({"location":"HTTPS://B.example/","reason":"http-404","atMs":1800000000000}]})");
  const auto live = store_.read_live(kNow + 1);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ(live->at(1).location, "HTTPS://B.example/");  // as given, not normalised
}

TEST_F(DiscoveryUnavailable, RecordingReplacesAndPrunes) {
  ASSERT_TRUE(
      store_.record({input("https://a.example/"), input("https://b.example/")}, kNow - 2 * kDay));
  // Replacing a.example gives it a newer stamp, so it moves behind b.example in the file.
  ASSERT_TRUE(store_.record({input("https://a.example/", "http-410")}, kNow - kDay));
  auto live = store_.read_live(kNow).value();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].location, "https://b.example/");
  EXPECT_EQ(live[1], (UnavailableEntry{"https://a.example/", "http-410", kNow - kDay}));
  // An empty recording keeps the live entries only; the expired one is dropped from the file.
  EXPECT_EQ(store_.record({}, kNow + 28 * kDay).value(), 1u);
  EXPECT_EQ(store_.read_live(kNow + 28 * kDay)->at(0).location, "https://a.example/");
}

TEST_F(DiscoveryUnavailable, LimitsKeepTheNewest) {
  std::vector<UnavailableEntry> many;
  for (int i = 0; i < 501; ++i)
    many.push_back(input("https://h" + std::to_string(i) + ".example/"));
  // The count is refused as a whole; the list is not cut down to 500.
  EXPECT_EQ(store_.record(many, kNow).error().code, "discovery-unavailable-limit");
  many.pop_back();
  ASSERT_EQ(store_.record(many, kNow - 1).value(), 500u);
  std::vector<UnavailableEntry> newer;
  for (int i = 0; i < 500; ++i)
    newer.push_back(input("https://n" + std::to_string(i) + ".example/"));
  // The stored entries are only 1 ms older, yet all 500 must give way to the new ones.
  ASSERT_EQ(store_.record(newer, kNow).value(), 500u);
  const auto live = store_.read_live(kNow).value();
  EXPECT_TRUE(std::all_of(live.begin(), live.end(), [](const auto& entry) {
    return entry.location.starts_with("https://n");
  }));
}

TEST_F(DiscoveryUnavailable, InvalidInputWritesNothing) {
  // The escaped bytes are a no-break space, the control U+0085 and the wide space U+3000. The long
  // address is 18 + 16384 bytes, so it is over the limit. The last two rows have a good address
  // but a reason outside the list, one of them only by letter case.
  const std::pair<std::string, std::string> refused[] = {
      {"https://a.example/a b", "dns-failure"},
      {"https://a.example/\tb", "dns-failure"},
      {"https://a.example/\xc2\xa0", "dns-failure"},
      {"https://a.example/\xc2\x85", "dns-failure"},
      {"https://a.example/\xe3\x80\x80", "dns-failure"},
      {"https://user@a.example/", "dns-failure"},
      {"ftp://a.example/", "dns-failure"},
      {"https://", "dns-failure"},
      {"", "dns-failure"},
      {"https://a.example/" + std::string(16384, 'a'), "dns-failure"},
      {"https://a.example/", "timeout"},
      {"https://a.example/", "HTTP-404"},
  };
  for (const auto& [location, reason] : refused) {
    SCOPED_TRACE(location.substr(0, 40) + " " + reason);
    EXPECT_EQ(
        store_.record({input("https://ok.example/"), input(location, reason)}, kNow).error().code,
        "discovery-unavailable-input-invalid");
  }
  EXPECT_FALSE(fs::exists(store_.path()));
}

TEST_F(DiscoveryUnavailable, LifeBoundaries) {
  ASSERT_TRUE(store_.record({input("https://a.example/")}, kNow));
  EXPECT_EQ(store_.read_live(kNow + kDiscoveryUnavailableLifeMs)->size(), 1u);
  EXPECT_EQ(store_.read_live(kNow + kDiscoveryUnavailableLifeMs + 1)->size(), 0u);
  EXPECT_EQ(store_.read_live(kNow - 1)->size(), 0u);  // stamped in the future
}

TEST_F(DiscoveryUnavailable, DamagedFiles) {
  const std::string entry = R"({"location":"https://a.example/","reason":"dns-failure","atMs":1})";
  // In turn: wrong version, extra key, repeated key at the top, missing key, repeated key inside
  // an entry, unknown reason, negative time, missing closing brace, and an array as the root.
  const std::string damaged[] = {
      R"({"schemaVersion":2,"entries":[]})",
      R"({"schemaVersion":1,"entries":[],"extra":0})",
      R"({"schemaVersion":1,"schemaVersion":1,"entries":[]})",
      R"({"schemaVersion":1})",
      R"({"schemaVersion":1,"entries":[{"location":"https://a.example/","reason":"dns-failure","atMs":1,"atMs":2}]})",
      R"({"schemaVersion":1,"entries":[{"location":"https://a.example/","reason":"gone","atMs":1}]})",
      R"({"schemaVersion":1,"entries":[{"location":"https://a.example/","reason":"dns-failure","atMs":-1}]})",
      R"({"schemaVersion":1,"entries":[)" + entry + "]",
      "[]",
  };
  fs::create_directories(store_.path().parent_path());
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    write_file(text);
    // The entries here would have expired long before `kNow`, yet the error still comes: the
    // document is checked before expired entries are filtered out.
    EXPECT_EQ(store_.read_live(kNow).error().code, "discovery-unavailable-file-invalid");
  }
  write_file(R"({"entries":[)" + entry + R"(],"schemaVersion":1})");  // key order is free
  // Read at time 2 because the entry is stamped 1; at `kNow` it would have expired.
  EXPECT_EQ(store_.read_live(2).value().size(), 1u);
  write_file(std::string(kDiscoveryUnavailableBytes + 1, ' '));
  EXPECT_EQ(store_.read_live(kNow).error().code, "discovery-unavailable-file-invalid");
  // The next recording replaces a damaged file.
  EXPECT_EQ(store_.record({input("https://a.example/")}, kNow).value(), 1u);
  EXPECT_EQ(store_.read_live(kNow)->size(), 1u);
}

TEST_F(DiscoveryUnavailable, DirectoryInThePlaceOfTheFile) {
  // Creates a directory under the file's own name. Reading refuses it as not a regular file.
  // `record` ignores that error, as with any damaged list, and fails only when it tries to put the
  // new file in its place.
  fs::create_directories(store_.path());
  EXPECT_EQ(store_.read_live(kNow).error().code, "discovery-unavailable-file-invalid");
  EXPECT_EQ(store_.record({input("https://a.example/")}, kNow).error().code,
            "discovery-unavailable-write-failed");
}

}  // namespace
}  // namespace zorvex::discovery
