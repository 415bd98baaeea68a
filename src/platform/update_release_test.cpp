// The update check's records: the release document as the feed sends it (with everything it
// sends besides), and the version text.
#include "platform/update_release.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zorvex::platform {
namespace {

// Returns "<read>" on success, so one table can hold accepted and refused documents and compare
// both as plain text.
std::string read_error(std::string_view text) {
  const auto release = record::read_text<GitHubRelease>(text);
  return release ? "<read>" : release.error().text();
}

TEST(UpdateRelease, AFeedDocumentWithExtraMembersReads) {
  const auto release = record::read_text<GitHubRelease>(R"({
    "url": "https://api.code.test/repos/o/r/releases/1", "id": 1, "author": {"login": "o", "id": 2},
    "tag_name": "v0.1.34", "name": null, "draft": false, "reactions": {"+1": 3},
    "assets": [{"url": "x", "id": 7, "uploader": {"login": "o"}, "name": "Zorvex-0.1.34.bin",
                "label": null, "state": "uploaded", "size": 1024, "digest": null,
                "browser_download_url": "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34.bin"}],
    "html_url": "https://code.test/o/r/releases/tag/v0.1.34"
  })");
  ASSERT_TRUE(release.has_value()) << release.error().text();
  EXPECT_EQ(release->tag_name, "v0.1.34");
  // `name` is null in the document while `body` and `published_at` are absent; both forms must
  // read as none.
  EXPECT_FALSE(release->name || release->body || release->published_at);
  // `prerelease` is absent from the document, so this shows the default.
  EXPECT_FALSE(release->prerelease);
  EXPECT_EQ(release->html_url, "https://code.test/o/r/releases/tag/v0.1.34");
  ASSERT_EQ(release->assets.size(), 1u);
  EXPECT_EQ(release->assets[0].size, 1024u);
  EXPECT_EQ(release->assets[0].state, "uploaded");
  // A null digest reads as none and does not fail the document; refusing it is left to
  // select_update_asset.
  EXPECT_FALSE(release->assets[0].digest.has_value());
}

TEST(UpdateRelease, KnownMembersMustHaveTheirForm) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  // Columns count from 1. A missing field is reported at the closing brace of its object:
  // {"name":"x"} is 12 characters long, hence column 12. A value of the wrong type is reported
  // where it starts, so the -1 is placed at its minus sign, column 74.
  const Case cases[] = {
      {R"({"tag_name":"v1.0.0"})", "<read>"},
      {R"({"name":"x"})", "missing field `tag_name` at line 1 column 12"},
      {R"({"tag_name":"v1","draft":"no"})", "invalid type: string \"no\", expected a boolean at line 1 column 26"},
      {R"({"tag_name":"v1","assets":{}})", "invalid type: map, expected a sequence at line 1 column 27"},
      {R"({"tag_name":"v1","assets":[{"name":"a","browser_download_url":"u","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 74"},
      {R"({"tag_name":"v1","assets":[{"name":"a","size":1}]})",
       "missing field `browser_download_url` at line 1 column 48"},
      {R"({"tag_name":"v1","extra":[1,}])", "expected value at line 1 column 29"},  // skipped, still JSON
      {R"({"tag_name":"v1","tag_name":"v2"})", "duplicate field `tag_name` at line 1 column 28"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(UpdateRelease, VersionTripletsFormatAndOrder) {
  // The text starts non-empty to show that the function appends and keeps what is already there.
  std::string text = "Zorvex/";
  format_version_triplet(text, {0, 1, 33});
  EXPECT_EQ(text, "Zorvex/0.1.33");
  text.clear();
  // Formatting has no nine-digit bound, unlike parsing, so the largest 64-bit number must come out
  // whole.
  format_version_triplet(text, {18446744073709551615u, 0, 10});
  EXPECT_EQ(text, "18446744073709551615.0.10");
  EXPECT_LT((VersionTriplet{0, 1, 33}), (VersionTriplet{0, 1, 34}));
  // The parts compare as numbers; as text, "0.10.0" would sort before "0.9.99".
  EXPECT_LT((VersionTriplet{0, 9, 99}), (VersionTriplet{0, 10, 0}));
  EXPECT_GT((VersionTriplet{1, 0, 0}), (VersionTriplet{0, 99, 99}));
}

}  // namespace
}  // namespace zorvex::platform

namespace zorvex::platform {
namespace {

constexpr std::string_view kWeb = "https://code.test/o/r";
constexpr ReleaseOrigin kLinux{kWeb, "linux", "x86_64"};
constexpr VersionTriplet kInstalled{0, 1, 33};
// 64 digits in mixed case. The same digits stand in good_release, so the expected lower-case
// digest shows that the conversion took place.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";

// A newer release whose Linux file passes every check; each case edits it.
boost::json::object good_release() {
  return boost::json::parse(R"({
    "tag_name": "v0.1.34", "name": "Zorvex 0.1.34: faster guide", "body": "Notes\nline two",
    "published_at": "2026-12-01T10:00:00Z", "html_url": "https://code.test/o/r/releases/tag/v0.1.34",
    "assets": [
      {"name": "Zorvex-0.1.34-Windows-x64.exe", "size": 9,
       "browser_download_url": "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34-Windows-x64.exe"},
      {"name": "Zorvex-0.1.34-Linux-x86_64", "size": 4096, "state": "uploaded",
       "digest": "sha256:0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF",
       "browser_download_url": "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34-Linux-x86_64"}]
  })").as_object();
}

// Returns a reference into `release`, so edits change the caller's document. Index 1 relies on the
// order in good_release, where the Windows file comes first.
boost::json::object& linux_asset(boost::json::object& release) { return release["assets"].as_array()[1].as_object(); }

// Serialises the edited document and sends it through read_update_feed, so each case passes the
// reader as well as the selection. The result is the bare error code, or the reply's JSON followed
// by whether a file was chosen for download.
std::string outcome(const boost::json::object& release, const ReleaseOrigin& origin = kLinux) {
  const auto selection = read_update_feed(boost::json::serialize(release), kInstalled, origin);
  if (!selection) return selection.error().code;
  return record::write_text(selection->reply) + (selection->checked ? " checked" : " unchecked");
}

TEST(UpdateFeed, ParsesVersionTriplets) {
  // U+3000 is a space outside ASCII and must be trimmed too. 999999999 is the largest part
  // accepted; 1234567890 has ten digits and is refused. "1..3" and "1.2." fail on an empty part,
  // "+1.2.3" on a character that is not a digit.
  const std::pair<std::string_view, std::optional<VersionTriplet>> cases[] = {
      {"v1.2.3", VersionTriplet{1, 2, 3}},   {" \t1.2.3\u3000", VersionTriplet{1, 2, 3}},
      {"007.0.999999999", VersionTriplet{7, 0, 999999999}},
      {"V1.2.3", std::nullopt},  {"vv1.2.3", std::nullopt}, {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt}, {"1.2.3-beta", std::nullopt}, {"1..3", std::nullopt},
      {"1.2.1234567890", std::nullopt}, {"+1.2.3", std::nullopt}, {"1.2.", std::nullopt},
      {"", std::nullopt},  {"1.2.3 x", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_version_triplet(text), expected) << text;
}

TEST(UpdateFeed, ANewerReleaseChoosesItsLinuxFile) {
  const auto selection = read_update_feed(boost::json::serialize(good_release()), kInstalled, kLinux);
  // ASSERT stops the test here, because the lines below dereference the selection.
  ASSERT_TRUE(selection.has_value()) << selection.error().code;
  EXPECT_EQ(record::write_text(selection->reply),
            R"({"installed":"0.1.33","latest":{"version":"0.1.34","title":"Zorvex 0.1.34: faster guide",)"
            R"("notes":"Notes\nline two","published":"2026-12-01T10:00:00Z",)"
            R"("releasePage":"https://code.test/o/r/releases/tag/v0.1.34","bytes":4096},"newer":true})");
  ASSERT_TRUE(selection->checked.has_value());
  EXPECT_EQ(selection->checked->asset_name, "Zorvex-0.1.34-Linux-x86_64");
  EXPECT_EQ(selection->checked->download_url,
            "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34-Linux-x86_64");
  // The feed's digest has upper-case letters; the stored one must be lower-case throughout.
  EXPECT_EQ(selection->checked->sha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  EXPECT_EQ(selection->checked->version, (VersionTriplet{0, 1, 34}));
  EXPECT_EQ(selection->checked->size, 4096u);
}

// Each case edits the good release; the first failing check decides the code.
TEST(UpdateFeed, EveryCheckAnswersItsCode) {
  using Edit = void (*)(boost::json::object&);
  struct Case {
    std::string_view what;
    Edit edit;
    std::string_view code;
  };
  // The order follows the checks: release kind, tag, presence of the file, address, size and
  // state, digest. The last cases break the document's form instead. There the Windows file, which
  // Linux would not choose, still fails the whole release, since reading covers every asset before
  // one is selected. In the digest cases, 63 digits fail the length test, while "g" plus 63 digits
  // has the right length and fails on the character alone.
  const Case cases[] = {
      {"draft", [](auto& r) { r["draft"] = true; }, "update-no-release"},
      {"prerelease, even when newer", [](auto& r) { r["prerelease"] = true; }, "update-no-release"},
      {"tag with a suffix", [](auto& r) { r["tag_name"] = "0.1.34-rc1"; }, "update-release-invalid"},
      {"tag with a ten-digit part", [](auto& r) { r["tag_name"] = "0.1.1234567890"; }, "update-release-invalid"},
      {"no file for the platform", [](auto& r) { r["assets"].as_array().pop_back(); }, "update-asset-missing"},
      {"name differs by case", [](auto& r) { linux_asset(r)["name"] = "zorvex-0.1.34-Linux-x86_64"; },
       "update-asset-missing"},
      {"address differs by case",
       [](auto& r) {
         // Only "linux" in the file name differs from the expected address, so the comparison must
         // be exact.
         linux_asset(r)["browser_download_url"] =
             "https://code.test/o/r/releases/download/v0.1.34/Zorvex-0.1.34-linux-x86_64";
       },
       "update-asset-invalid"},
      {"address on another repository",
       [](auto& r) {
         // The file name and tag are right; the repository part alone must be enough to refuse the
         // address.
         linux_asset(r)["browser_download_url"] =
             "https://code.test/o/other/releases/download/v0.1.34/Zorvex-0.1.34-Linux-x86_64";
       },
       "update-asset-invalid"},
      {"address without the tag's v",
       [](auto& r) {
         // "0.1.34" and "v0.1.34" parse to the same version, but the address has to repeat the tag
         // as the release spells it.
         linux_asset(r)["browser_download_url"] =
             "https://code.test/o/r/releases/download/0.1.34/Zorvex-0.1.34-Linux-x86_64";
       },
       "update-asset-invalid"},
      {"empty file", [](auto& r) { linux_asset(r)["size"] = 0; }, "update-asset-invalid"},
      {"file over 512 MiB", [](auto& r) { linux_asset(r)["size"] = 536870913; }, "update-asset-invalid"},
      {"file still uploading", [](auto& r) { linux_asset(r)["state"] = "starter"; }, "update-asset-invalid"},
      {"no digest", [](auto& r) { linux_asset(r).erase("digest"); }, "update-unverifiable"},
      {"null digest", [](auto& r) { linux_asset(r)["digest"] = nullptr; }, "update-unverifiable"},
      {"digest of another algorithm", [](auto& r) { linux_asset(r)["digest"] = "sha512:" + kDigits; },
       "update-unverifiable"},
      {"63 digits", [](auto& r) { linux_asset(r)["digest"] = "sha256:" + kDigits.substr(1); }, "update-unverifiable"},
      {"a non-hex digit", [](auto& r) { linux_asset(r)["digest"] = "sha256:g" + kDigits.substr(1); },
       "update-unverifiable"},
      {"another asset without its address",
       [](auto& r) { r["assets"].as_array()[0].as_object().erase("browser_download_url"); },
       "update-release-invalid"},
      {"another asset without its size", [](auto& r) { r["assets"].as_array()[0].as_object().erase("size"); },
       "update-release-invalid"},
      {"size as text", [](auto& r) { linux_asset(r)["size"] = "4096"; }, "update-release-invalid"},
      {"missing tag", [](auto& r) { r.erase("tag_name"); }, "update-release-invalid"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh document, so one edit cannot hide or cause the failure of the
    // next.
    auto release = good_release();
    c.edit(release);
    EXPECT_EQ(outcome(release), c.code) << c.what;
  }
}

// A release that is not newer makes no platform or file checks; the texts are cleaned and cut.
TEST(UpdateFeed, ReleasesNotNewerAndTheReplyTexts) {
  auto same = good_release();
  // Equal to the installed version, so `newer` is false. With no assets and an unknown platform
  // below, the case would fail if the file checks ran.
  same["tag_name"] = "0.1.33";
  same["assets"].as_array().clear();
  // This page belongs to another repository, so the reply has a null releasePage but the check
  // succeeds.
  same["html_url"] = "https://code.test/o/other/releases/tag/0.1.33";
  // 41 characters is one over the limit, so the date is dropped.
  same["published_at"] = std::string(41, '1');
  // U+0001, U+007F, U+0085 and the tab are removed as control characters and the remaining space
  // is trimmed. The empty result gives way to "Zorvex 0.1.33".
  same["name"] = "\x01\x7f\u0085 \t";
  same["body"] = nullptr;
  EXPECT_EQ(outcome(same, {kWeb, "plan9", "mips"}),
            R"({"installed":"0.1.33","latest":{"version":"0.1.33","title":"Zorvex 0.1.33","notes":"",)"
            R"("published":null,"releasePage":null,"bytes":0},"newer":false} unchecked)");

  auto texts = good_release();
  // Older than the installed 0.1.33, so the file checks are skipped and the texts alone are under
  // test.
  texts["tag_name"] = "v0.0.9";
  // The tab and U+0090 are removed without being counted. Two spaces, "A", "b", "c" and "é" make 6
  // kept characters, so 194 of the 300 "x" fit within 200; trimming then takes off the two leading
  // spaces.
  texts["name"] = "  A\tb\u0090c\u00e9" + std::string(300, 'x');
  // The limit of 4000 leaves room for one "é" after 3999 letters. That is 4001 bytes, so a limit
  // counted in bytes would have split the character.
  texts["body"] = std::string(3999, 'n') + "\u00e9\u00e9\u00e9";
  texts["published_at"] = std::string(40, '2');
  texts["html_url"] = "https://code.test/o/r/releases/" + std::string(512 - 31, 'p');
  const auto selection = read_update_feed(boost::json::serialize(texts), kInstalled, kLinux);
  ASSERT_TRUE(selection.has_value());
  const ReleaseSummary& summary = *selection->reply.latest;
  EXPECT_EQ(summary.title, "Abc\u00e9" + std::string(194, 'x'));  // 200 characters, not bytes
  EXPECT_EQ(summary.notes, std::string(3999, 'n') + "\u00e9");
  EXPECT_EQ(summary.published, std::string(40, '2'));
  EXPECT_EQ(summary.releasePage->size(), 512u);
  // At 513 bytes the page is left out, while the check as a whole still succeeds.
  texts["html_url"].as_string().append("p");
  EXPECT_FALSE(read_update_feed(boost::json::serialize(texts), kInstalled, kLinux)->reply.latest->releasePage);
}

TEST(UpdateFeed, PlatformsAndTheDocumentLimit) {
  // Linux has a release file for x86_64 only, so a newer release on another architecture ends
  // before any asset is looked up.
  EXPECT_EQ(outcome(good_release(), {kWeb, "linux", "aarch64"}), "update-platform-unsupported");
  auto windows = good_release();
  // The Windows file of good_release has no digest and would be unverifiable without this line. It
  // has no state either, which is accepted.
  windows["assets"].as_array()[0].as_object()["digest"] = "sha256:" + kDigits;
  EXPECT_TRUE(outcome(windows, {kWeb, "windows", "x86_64"}).ends_with(R"("bytes":9},"newer":true} checked)"));

  // Exactly 1 MiB is read; one byte more is refused before reading.
  std::string document = boost::json::serialize(good_release());
  // Inserted before the final brace, this adds a member that the reader skips as unknown, so its
  // length can grow without changing the result.
  document.insert(document.size() - 1, ",\"pad\":\"\"");
  // Two characters from the end lies between the quotes of "pad", so the spaces become part of
  // that string and bring the document to the limit exactly.
  document.insert(document.size() - 2, std::string(kReleaseDocumentLimit - document.size(), ' '));
  ASSERT_EQ(document.size(), kReleaseDocumentLimit);
  EXPECT_TRUE(read_update_feed(document, kInstalled, kLinux).has_value());
  // The document is still well-formed JSON, so the refusal below comes from its size alone.
  document.insert(document.size() - 2, " ");
  EXPECT_EQ(read_update_feed(document, kInstalled, kLinux).error().code, "update-release-invalid");
}

}  // namespace
}  // namespace zorvex::platform
