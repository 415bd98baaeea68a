/*
 * Tests the field readers first, one group at a time, and then the item and search parsers built
 * on them. The parser tests start from the page that commons_file_page makes, change one thing
 * through file_info and compare the error code, so a refusal can be traced to that change. Limits
 * are mostly tested on both sides, with the largest accepted value and the first refused one.
 */
#include "archives/archive_provider_commons/commons_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "archives/archive_provider_commons/commons_fields.h"
#include "archives/archive_provider_commons/commons_test_support.h"
#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_test_support.h"
#include "archives/archive_provider_contract/provider_text.h"

namespace zorvex::archives {
namespace {

using testing::code_of;
namespace bj = boost::json;

// Folds the three outcomes into one value: the text, nullopt for a fragment without text, and
// "(failed)" for an error. One table can then hold them all.
std::optional<std::string> html(std::string_view fragment, std::size_t limit = 512) {
  auto text = commons_html_text(fragment, limit);
  return text ? *text : std::optional<std::string>("(failed)");
}

TEST(CommonsFields, BoundedTexts) {
  EXPECT_EQ(code_of(commons_bounded_text(std::string(40, 'a'), 40)), "ok");
  EXPECT_EQ(code_of(commons_bounded_text(std::string(41, 'a'), 40)), "archive-commons-metadata-invalid");
  EXPECT_EQ(code_of(commons_bounded_text("   ", 40)), "archive-commons-metadata-invalid");
  EXPECT_EQ(code_of(commons_bounded_text("a\tb", 40)), "archive-commons-metadata-invalid");
  // The bytes C2 AD are U+00AD, the soft hyphen, one of the refused format characters. The literal
  // is split because "b" is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(code_of(commons_bounded_text("a\xC2\xAD" "b", 40)), "archive-commons-metadata-invalid");
  // The leading space stays: the reader checks the text but does not trim it.
  EXPECT_EQ(commons_bounded_text(" a", 40).value(), " a");
  EXPECT_TRUE(is_format_character(0xE007F));
  EXPECT_FALSE(is_format_character(0x0600));
}

TEST(CommonsFields, HtmlFragmentsBecomeOneLine) {
  const struct {
    std::string fragment;
    std::optional<std::string> text;
  } cases[] = {
      {"&lt;&gt;&amp;&quot;&apos;&#39;a&nbsp;b", "<>&\"''a b"},
      {"caf&#233; caf&#xE9; caf&#Xe9;", "caf\xC3\xA9 caf\xC3\xA9 caf\xC3\xA9"},
      {"&copy; 2020", "&copy; 2020"},
      {"fish & chips", "fish & chips"},
      {"a&#0;b&#x200B;c", "abc"},
      {"&abcdefghijklmnop; x", "&abcdefghijklmnop; x"},  // the ";" is 17 bytes after the "&"
      {"&AMP;", "&AMP;"},
      {"&#-5;", "&#-5;"},
      {"<p>one</p><p>two</p>", "one two"},
      {"a<script>var s = \"<b>\";</script>b", "a b"},
      {"a<STYLE>p{}</Style >b", "a b"},
      {"a<script>never closed", "a"},
      {"a < b", "(failed)"},
      {"<a title=\"x>y\">link</a>", "link"},
      {"a<!-- note -->b", "a b"},
      {"a<!-- never closed b", "a"},
      {"<br/><hr>", std::nullopt},
      {"  spaced\n\tout  ", "spaced out"},
  };
  for (const auto& c : cases) EXPECT_EQ(html(c.fragment), c.text) << c.fragment;
  // One byte above the default limit of 512.
  EXPECT_EQ(html(std::string(513, 'a')), "(failed)");
  // The fragment is 519 bytes long with its tags, yet passes: the limit of 512 is for the text
  // that is left.
  EXPECT_EQ(html("<b>" + std::string(512, 'a') + "</b>"), std::string(512, 'a'));
  // Stays below the limit of 100000, and spaces alone would leave no text, so it is the length of
  // the raw fragment that fails here.
  EXPECT_EQ(html(std::string(65537, ' '), 100000), "(failed)");
}

TEST(CommonsFields, NumbersDigestsAndDimensions) {
  // Returns the object by value, so it does not refer into the parsed value, which is gone when
  // the lambda ends.
  const auto obj = [](std::string_view text) { return bj::parse(text).as_object(); };
  // The upper bound itself is accepted, and half a second more is refused below. Zero, a negative
  // number and a number given as text fail too.
  EXPECT_EQ(commons_duration(obj(R"({"duration":604800})")).value(), 604800.0);
  for (const auto* bad : {R"({"duration":604800.5})", R"({"duration":0})", R"({"duration":-1})", R"({"duration":"5"})"}) {
    EXPECT_EQ(code_of(commons_duration(obj(bad))), "archive-commons-metadata-invalid") << bad;
  }
  EXPECT_EQ(commons_dimension(obj(R"({"width":32768})"), "width").value(), 32768u);
  for (const auto* bad : {R"({"width":0})", R"({"width":32769})", R"({"width":1.5})"}) {
    EXPECT_EQ(code_of(commons_dimension(obj(bad), "width")), "archive-commons-metadata-invalid") << bad;
  }
  // 2^53 is the first id refused and 2^53 - 1 the last accepted, the same bound that
  // valid_expected_id sets for the expected id.
  EXPECT_EQ(code_of(commons_page_id(obj(R"({"pageid":9007199254740992})"))), "archive-commons-metadata-invalid");
  EXPECT_EQ(commons_page_id(obj(R"({"pageid":9007199254740991})")).value(), "9007199254740991");
  // Digests come back in lower case, so the same file gives the same revision whichever case the
  // answer uses.
  EXPECT_EQ(commons_sha1(obj(R"({"sha1":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"})")).value(),
            "abcdef0123456789abcdef0123456789abcdef01");
  // This digest has only 39 digits; the next one has 40 characters but starts with "g", which is
  // not a hex digit.
  EXPECT_EQ(code_of(commons_sha1(obj(R"({"sha1":"abcdef0123456789abcdef0123456789abcdef0"})"))),
            "archive-commons-metadata-invalid");
  EXPECT_EQ(code_of(commons_sha1(obj(R"({"sha1":"gbcdef0123456789abcdef0123456789abcdef01"})"))),
            "archive-commons-metadata-invalid");
  // Zero is a valid size, unlike a duration or a dimension, and sizes are handed on as decimal
  // text.
  EXPECT_EQ(commons_size_bytes(obj(R"({"size":0})")).value(), "0");
  EXPECT_EQ(code_of(commons_size_bytes(obj(R"({"size":-1})"))), "archive-commons-metadata-invalid");
}

TEST(CommonsFields, MediaTypesAndCodecs) {
  const auto webm = commons_media_type("video/webm; codecs=\"vp9, opus\"");
  ASSERT_TRUE(webm);
  EXPECT_EQ(webm->essence, "video/webm");
  EXPECT_EQ(webm->video_codec, "vp9");
  EXPECT_EQ(webm->audio_codec, "opus");
  // The parameter name is matched in any case, and both the type and the codec names are lowered:
  // "avc1.42E01E" becomes "avc1.42e01e".
  const auto mp4 = commons_media_type("VIDEO/MP4; CODECS=\"avc1.42E01E, mp4a.40.2\"");
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->essence, "video/mp4");
  EXPECT_EQ(mp4->video_codec, "avc1.42e01e");
  EXPECT_EQ(mp4->audio_codec, "mp4a.40.2");
  // A parameter other than codecs is passed over, which leaves both codecs empty without a
  // failure.
  const auto plain = commons_media_type("video/ogg; charset=x");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->video_codec || plain->audio_codec);
  // In turn: two video codecs where one is allowed, an empty codecs value, a type without a slash
  // and a repeated codecs parameter.
  for (const auto* bad : {"video/webm; codecs=\"vp8, vp9\"", "video/webm; codecs=", "video", "video/webm; codecs=a; codecs=b"}) {
    EXPECT_EQ(code_of(commons_media_type(bad)), "archive-commons-metadata-invalid") << bad;
  }
  // The first "video" entry has no value and must be passed over in favour of the second. A known
  // name is mapped to its short form, here "h264", while a name the reader does not know for audio
  // is kept as given.
  const auto info = bj::parse(R"({"metadata":[{"name":"video"},{"name":"video","value":[{"name":"dataformat","value":"V_MPEG4/ISO/AVC"}]},
                                  {"name":"audio","value":[{"name":"dataformat","value":"A_HEVC"}]}]})")
                        .as_object();
  EXPECT_EQ(commons_metadata_codec(info, "video").value(), "h264");
  EXPECT_EQ(commons_metadata_codec(info, "audio").value(), "A_HEVC");
  // A format that is not text is a failure, not an absent codec.
  const auto numeric = bj::parse(R"({"metadata":[{"name":"video","value":[{"name":"dataformat","value":5}]}]})").as_object();
  EXPECT_EQ(code_of(commons_metadata_codec(numeric, "video")), "archive-commons-metadata-invalid");
}

TEST(CommonsFields, UploadAddressesFileNamesAndLicences) {
  const auto upload = [](std::string_view address) {
    return code_of(commons_upload_url(bj::object{{"url", address}}, "url"));
  };
  const std::string base = "https://upload.wikimedia.org/wikipedia/commons/a/ab/Moon.webm";
  EXPECT_EQ(upload(base), "ok");
  // The tracking parameters used here are accepted, but each at most once and with no other name
  // beside them, as the refusals of "utm_medium" and of the doubled "utm_campaign" show.
  EXPECT_EQ(upload(base + "?utm_campaign=imageinfo"), "ok");
  EXPECT_EQ(upload(base + "?utm_source=commons.wikimedia.org&utm_content=original"), "ok");
  // The address ends in a slash and so names no file.
  EXPECT_EQ(upload("https://upload.wikimedia.org/wikipedia/commons/a/"), "archive-commons-metadata-invalid");
  EXPECT_EQ(upload(base + "?utm_medium=x"), "archive-commons-metadata-invalid");
  EXPECT_EQ(upload(base + "?utm_campaign=api&utm_campaign=api"), "archive-commons-metadata-invalid");
  EXPECT_EQ(upload("http://upload.wikimedia.org/wikipedia/commons/a/ab/Moon.webm"), "archive-commons-metadata-invalid");
  EXPECT_EQ(commons_file_name("https://upload.wikimedia.org/wikipedia/commons/a/ab/Moon%20landing.webm").value(),
            "Moon landing.webm");
  // "%2F" decodes to a slash, which a file name may not hold. In the case after it "%E9" decodes
  // to a lone byte that is not valid UTF-8.
  EXPECT_EQ(code_of(commons_file_name("https://upload.wikimedia.org/wikipedia/commons/a/ab/a%2Fb.webm")),
            "archive-commons-metadata-invalid");
  EXPECT_EQ(code_of(commons_file_name("https://upload.wikimedia.org/wikipedia/commons/a/ab/a%E9")),
            "archive-commons-metadata-invalid");
  // A licence address must use https, but may be on another host and may carry a port and a query.
  EXPECT_EQ(code_of(commons_license_url("http://creativecommons.org/licenses/by/4.0/")), "archive-commons-metadata-invalid");
  EXPECT_EQ(commons_license_url("https://example.org:8443/l?x=1").value(), "https://example.org:8443/l?x=1");
}

using testing::commons_file_page;

// Returns a reference into `page`, so a change made through it changes the page itself. The page
// must already hold a "videoinfo" array with an object in it, or Boost.JSON throws.
bj::object& file_info(bj::object& page) { return page["videoinfo"].as_array()[0].as_object(); }

TEST(CommonsItem, ReadsAFilePageWithItsDerivatives) {
  // Wrapped as an item answer. The refusal tests pass the bare page instead, so both accepted
  // forms are covered.
  const bj::value answer = bj::object{{"query", bj::object{{"pages", bj::array{commons_file_page()}}}}};
  const auto item = parse_commons_item("12345", answer);
  ASSERT_TRUE(item) << item.error().code;
  EXPECT_EQ(item->title, "Moon & Earth.webm");
  EXPECT_EQ(item->source_url, "https://commons.wikimedia.org/w/index.php?curid=12345");
  EXPECT_EQ(item->metadata_url, commons_item_request_url("12345"));
  EXPECT_EQ(item->description, "The Moon");
  EXPECT_EQ(item->subjects, (std::vector<std::string>{"Moon", "Space", "Earth"}));
  EXPECT_EQ(item->creators, std::vector<std::string>{"Jane"});
  // The angle brackets are text in the licence name and have to survive the second HTML reading in
  // licence_statement.
  EXPECT_EQ(item->rights, "License: CC <BY> 4.0");
  EXPECT_EQ(item->attribution, "Jane; Own work");
  EXPECT_EQ(item->revision, "abcdef0123456789abcdef0123456789abcdef01|2020-01-01T00:00:00Z");
  EXPECT_EQ(item->download_allowed, true);
  EXPECT_EQ(item->access_restricted, false);
  ASSERT_EQ(item->variants.size(), 3u);
  const auto& original = item->variants[0];
  EXPECT_EQ(original.variant_id, "original");
  // The file name keeps the title as the answer spells it, entity included, while the item's title
  // above is decoded.
  EXPECT_EQ(original.file_name, "Moon &amp; Earth.webm");
  EXPECT_EQ(original.video_codec, "vp9");
  EXPECT_EQ(original.representation_role, "original");
  EXPECT_EQ(original.size_bytes, "1000");
  const auto& transcode = item->variants[1];
  EXPECT_EQ(transcode.variant_id, "transcode:720p.vp9.webm");
  EXPECT_EQ(transcode.representation_role, "derivative");
  EXPECT_EQ(transcode.mime_type, "video/webm");
  EXPECT_EQ(transcode.audio_codec, "opus");
  EXPECT_EQ(transcode.original_variant_id, "original");
  // Taken from the last part of the derivative's address, not from the page title.
  EXPECT_EQ(transcode.file_name, "Moon.webm.720p.vp9.webm");
  // This derivative has no transcode key, so its id is the digest of its address and its role is
  // "unknown".
  EXPECT_EQ(item->variants[2].variant_id,
            "url:" + sha256_hex("https://upload.wikimedia.org/wikipedia/commons/transcoded/a/ab/Moon.webm/Moon.webm.ogv"));
  EXPECT_EQ(item->variants[2].representation_role, "unknown");
  EXPECT_EQ(code_of(validate_provider_search_record(*item)), "ok");
  // Spelled out in full to pin the order of the parameters and the "%7C" for each bar; the
  // comparison further up only sets the function against itself.
  EXPECT_EQ(commons_item_request_url("12345"),
            "https://commons.wikimedia.org/w/api.php?action=query&format=json&formatversion=2&pageids=12345"
            "&prop=videoinfo&viprop=timestamp%7Curl%7Csize%7Cmime%7Csha1%7Cderivatives%7Cextmetadata%7Cmediatype"
            "%7Cmetadata&vilimit=1&viextmetadatalanguage=en&maxlag=5");
}

// Each case starts from a fresh page and breaks one rule. The lambdas capture nothing, which lets
// them convert to plain function pointers.
TEST(CommonsItem, RefusesPagesThatBreakARule) {
  const struct {
    const char* name;
    void (*change)(bj::object&);
  } cases[] = {
      {"other namespace", [](bj::object& p) { p["ns"] = 0; }},
      {"missing", [](bj::object& p) { p["missing"] = true; }},
      {"other repository", [](bj::object& p) { p["imagerepository"] = "shared"; }},
      {"no File: prefix", [](bj::object& p) { p["title"] = "Moon.webm"; }},
      {"hidden", [](bj::object& p) { file_info(p)["filehidden"] = ""; }},
      {"audio", [](bj::object& p) { file_info(p)["mediatype"] = "AUDIO"; }},
      {"no digest nor time", [](bj::object& p) {
         // Both have to go, since either one alone is enough for a revision; the page without a
         // timestamp is accepted further down.
         file_info(p).erase("sha1");
         file_info(p).erase("timestamp");
       }},
      {"upload elsewhere", [](bj::object& p) { file_info(p)["url"] = "https://example.org/wikipedia/commons/a.webm"; }},
      {"repeated key", [](bj::object& p) {
         // Gives the second derivative the key of the first, so both get the id
         // "transcode:720p.vp9.webm".
         file_info(p)["derivatives"].as_array()[1].as_object()["transcodekey"] = "720p.vp9.webm";
       }},
      {"type not text", [](bj::object& p) { file_info(p)["derivatives"].as_array()[1].as_object()["type"] = 5; }},
      {"129 derivatives", [](bj::object& p) {
         auto& list = file_info(p)["derivatives"].as_array();
         // Every copy gets a key of its own, such as "k2", so the ids stay unique and only the
         // count of 129 is at fault. Copying the element first also keeps push_back from reading
         // an array it is moving.
         while (list.size() < 129) {
           auto copy = list[0].as_object();
           copy["transcodekey"] = "k" + std::to_string(list.size());
           list.push_back(copy);
         }
       }},
      {"artist of 300 bytes", [](bj::object& p) {
         // 300 lies between the two limits for this field: the attribution line allows 2048, the
         // creator only 256.
         file_info(p)["extmetadata"].as_object()["Artist"] = bj::object{{"value", std::string(300, 'a')}};
       }},
      {"33 categories", [](bj::object& p) {
         std::string categories;
         // The bar after the last name leaves an empty piece that is dropped, so exactly 33
         // categories remain, one above the limit.
         for (int i = 0; i < 33; ++i) categories += "c" + std::to_string(i) + "|";
         file_info(p)["extmetadata"].as_object()["Categories"] = bj::object{{"value", categories}};
       }},
      {"licence over http", [](bj::object& p) {
         file_info(p)["extmetadata"].as_object()["LicenseUrl"] = bj::object{{"value", "http://example.org/l"}};
       }},
      {"metadata value not text", [](bj::object& p) {
         file_info(p)["extmetadata"].as_object()["Credit"] = bj::object{{"value", 5}};
       }},
  };
  for (const auto& c : cases) {
    auto page = commons_file_page();
    c.change(page);
    EXPECT_EQ(code_of(parse_commons_item("12345", page)), "archive-commons-metadata-invalid") << c.name;
  }
  auto page = commons_file_page();
  auto& list = file_info(page)["derivatives"].as_array();
  // Fills the list up to the limit itself, the accepted counterpart of the case with 129.
  while (list.size() < 128) {
    auto copy = list[0].as_object();
    copy["transcodekey"] = "k" + std::to_string(list.size());
    list.push_back(copy);
  }
  EXPECT_EQ(code_of(parse_commons_item("12345", page)), "ok") << "128 derivatives";
  // A leading zero, 17 digits, 2^53, and a well-formed id that is not the one of the page.
  for (const auto* id : {"012345", "12345678901234567", "9007199254740992", "12346"}) {
    EXPECT_EQ(code_of(parse_commons_item(id, commons_file_page())), "archive-commons-metadata-invalid") << id;
  }
  EXPECT_EQ(code_of(parse_commons_item("12345", bj::object{{"query", bj::object{{"pages", bj::array{}}}}})),
            "archive-commons-metadata-invalid");
  // Without a timestamp the bar stays at the end of the revision, so the two parts cannot be
  // confused.
  auto sha_only = commons_file_page();
  file_info(sha_only).erase("timestamp");
  EXPECT_EQ(parse_commons_item("12345", sha_only)->revision, "abcdef0123456789abcdef0123456789abcdef01|");
  // An object name in the metadata wins over the page title.
  auto named = commons_file_page();
  file_info(named)["extmetadata"].as_object()["ObjectName"] = bj::object{{"value", "Named"}};
  EXPECT_EQ(parse_commons_item("12345", named)->title, "Named");
}

TEST(CommonsSearch, PagesAndContinuation) {
  // The token lists "gsroffset" first here, but the expected text below has "continue" first: the
  // members' order in the answer does not carry over into the token.
  bj::object answer{{"query", bj::object{{"pages", bj::array{commons_file_page("1"), commons_file_page("2")}}}},
                    {"continue", bj::object{{"gsroffset", 4}, {"continue", "gsroffset||"}}}};
  const auto page = parse_commons_search(answer);
  ASSERT_TRUE(page) << page.error().code;
  ASSERT_EQ(page->hits.size(), 2u);
  EXPECT_EQ(page->hits[1].item_id, "2");
  EXPECT_EQ(page->hits[1].search_document, answer["query"].at("pages").at(1));
  EXPECT_EQ(page->next, R"({"continue":"gsroffset||","gsroffset":4})");

  // No "query" and a true "batchcomplete" is how a search without results looks, and it must not
  // count as a failure.
  const auto only_complete = parse_commons_search(bj::object{{"batchcomplete", true}});
  ASSERT_TRUE(only_complete);
  EXPECT_TRUE(only_complete->hits.empty());
  EXPECT_FALSE(only_complete->next);

  // This page is paired with a valid one below to show that a single bad page refuses the whole
  // answer.
  auto audio = commons_file_page("2");
  file_info(audio)["mediatype"] = "AUDIO";
  // The rest of the answer is valid, so a refusal can only come from the token.
  const auto with_continue = [](bj::object token) {
    return bj::object{{"batchcomplete", true}, {"continue", std::move(token)}};
  };
  // The five equal pages exceed the limit of four per answer, and the pair with id "1" breaks the
  // rule against repeats. Among the tokens, 10001 and 129 characters are each one above what is
  // allowed.
  const bj::value refused[] = {
      bj::object{{"batchcomplete", false}},
      bj::object{{"batchcomplete", true}, {"query", bj::object{}}},
      bj::object{{"query", bj::object{{"pages", bj::array(5, bj::value(commons_file_page()))}}}},
      bj::object{{"query", bj::object{{"pages", bj::array{commons_file_page("1"), audio}}}}},
      bj::object{{"query", bj::object{{"pages", bj::array{commons_file_page("1"), commons_file_page("1")}}}}},
      bj::object{{"error", bj::object{}}, {"batchcomplete", true}},
      with_continue({{"continue", "x"}, {"gsroffset", 10001}}),
      with_continue({{"continue", "x"}, {"gsroffset", -1}}),
      with_continue({{"continue", "x"}, {"gsroffset", 1.5}}),
      with_continue({{"continue", "x"}, {"gsroffset", 1}, {"other", 1}}),
      with_continue({{"continue", ""}, {"gsroffset", 1}}),
      with_continue({{"continue", std::string(129, 'c')}, {"gsroffset", 1}}),
  };
  for (const auto& answer_value : refused) {
    EXPECT_EQ(code_of(parse_commons_search(answer_value)), "archive-commons-metadata-invalid") << answer_value;
  }
}

}  // namespace
}  // namespace zorvex::archives
