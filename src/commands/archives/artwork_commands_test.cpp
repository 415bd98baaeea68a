// archive_title_artwork end to end through the command table: a ready library with two titles
// (one whose search document recorded its tile picture, one that recorded none), the Internet
// Archive's metadata service and download hosts on a loopback HTTPS server reached through the
// test-only reroute hook, and pictures made with ffmpeg at test time.
#include "commands/archives/artwork_commands.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "archives/archive_download_store/download_records.h"
#include "archives/archive_library_store/archive_catalog_test_support.h"
#include "archives/archive_provider_catalog/provider_catalog_test_support.h"
#include "commands/archives/archive_command_test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"

namespace zorvex::archive_commands {
namespace {

namespace bj = boost::json;
namespace dt = discovery::testing;
using archives::archive_download_store::archive_file_reference;
using archives::archive_download_store::archive_title_reference;

const std::string kKept = "tile_film_1950";  // its artwork is recorded
const std::string kFree = "plain_film_1951";  // none recorded: whatever the item lists now
const std::string kPicture = "/download/tile_film_1950/__ia_thumb.png";
const std::string kFreePicture = "/download/plain_film_1951/__ia_thumb.jpg";

// Binary mode keeps the bytes exact, so png_.size() is the size the item document has to list. A
// file that does not open gives an empty string.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// extra goes in after the media type's line, so it must bring its own line end, as in
// "Content-Encoding: gzip\r\n".
std::string picture_answer(const std::string& bytes, const std::string& type, const std::string& extra = "") {
  return dt::TestHttpServer::response(200, bytes, "Content-Type: " + type + "\r\n" + extra);
}

// Runs the command against a library seeded with two titles and a server that plays the archive's
// hosts. SetUp makes the pictures first, because the library rows and the item documents both
// quote their sizes; then it opens the library, points the reroute variables at the server, seeds
// the rows and fills answers_. A test changes single answers with set() or redirect(), sends
// arguments through call(), and compares revision() and primary() with values taken earlier to see
// that the library stayed as it was.
class ArtworkCommand : public ::testing::Test {
 protected:
  ArtworkCommand()
      : identity_(dt::make_self_signed_identity({"archive.org", "ia800100.us.archive.org", "ia600100.us.archive.org"})),
        server_([this](const dt::ReceivedRequest& request, dt::Connection& connection) { serve(request, connection); },
                identity_) {}

  void SetUp() override {
    if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg missing";
    const auto png = scratch.path() / "tile.png";
    const auto jpeg = scratch.path() / "tile.jpg";
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=s=160x120 -frames:v 1 -y " + png.string()).c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -v error -f lavfi -i testsrc=s=96x64 -frames:v 1 -y " + jpeg.string()).c_str()), 0);
    png_ = file_bytes(png);
    jpeg_ = file_bytes(jpeg);
    testing::make_ready_archive_app(app, state, scratch.path(), library);
    // A fatal assertion inside the helper returns only from the helper, so SetUp has to look for
    // it and stop by itself.
    if (HasFatalFailure()) return;
    authority_ = scratch.path() / "archive-ca.pem";
    // The certificate is self-signed, so it serves as its own authority. The temporary stream
    // closes at the end of the statement, which writes the file out before its path is handed on.
    std::ofstream(authority_) << identity_.certificate_pem;
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_PORT", std::to_string(server_.port()).c_str(), 1);
    ::setenv("VYT_TEST_ARCHIVE_PROVIDER_CA", authority_.c_str(), 1);
    seed();
    reset_service();
  }
  void TearDown() override {
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_PORT");
    ::unsetenv("VYT_TEST_ARCHIVE_PROVIDER_CA");
  }

  // Makes one title row and one file row that share ref. Text is pasted into the SQL between
  // single quotes without escaping, so an item name or search text must not hold a single quote.
  // With no artwork given, the search text records none, which is what sets kFree apart.
  static std::string title_sql(const std::string& item, const std::optional<archives::Artwork>& artwork) {
    const std::string ref = archive_title_reference(item);
    const std::string search =
        archives::testing::search_text_of(archives::SearchMetadata{.title = "Film " + item, .artwork = artwork});
    return "INSERT INTO archive_title_v1 VALUES('" + ref + "','" + item + "','Film " + item +
           "','movie',1950,0,1,NULL,5,1000,'" + search + "');INSERT INTO archive_file_v1 VALUES('" +
           archive_file_reference(item, "film.mp4") + "','" + ref + "','" + item +
           "','film.mp4','h.264','1000',NULL,NULL,'[]',1000,1,0,NULL,NULL);";
  }
  // Must run after png_ is read: the recorded size has to equal the size that reset_service lists,
  // or requests for kKept would end in "archive-artwork-item-changed". The revision is raised with
  // the rows, so a test reads it through revision() and not as a fixed number.
  void seed() {
    kept_artwork_ = archives::Artwork{.item_id = kKept, .file_name = "__ia_thumb.png",
                                      .size_bytes = std::to_string(png_.size()), .mime_type = "image/png"};
    const auto sql = title_sql(kKept, kept_artwork_) + title_sql(kFree, std::nullopt) +
                     "UPDATE archive_catalog_meta_v1 SET revision=revision+1;";
    ASSERT_EQ(archives::testing::code_of(archives::testing::seed_library(library, sql)), "ok");
  }

  // The item documents as the service lists them, and each picture's answer.
  static bj::object item_document(const std::string& item, const bj::array& files) {
    // d1 and d2 are the item's download hosts, the ones a redirect may lead to; the files list
    // decides which tile is found.
    return bj::object{{"metadata", bj::object{{"identifier", item}, {"mediatype", "movies"}}},
                      {"files", files},
                      {"d1", "ia800100.us.archive.org"},
                      {"d2", "ia600100.us.archive.org"}};
  }
  static bj::object tile(const std::string& name, std::size_t size) {
    return bj::object{{"name", name}, {"format", "Item Tile"}, {"size", std::to_string(size)}};
  }
  // Back to the state where both titles succeed. seen_ is kept, so its last entry, and not its
  // length, tells about the latest call.
  void reset_service() {
    std::lock_guard lock(mutex_);
    answers_.clear();
    redirects_ = 0;
    answers_["/metadata/" + kKept + "?extended_err=1"] =
        dt::TestHttpServer::response(200, bj::serialize(item_document(kKept, {tile("__ia_thumb.png", png_.size())})));
    answers_["/metadata/" + kFree + "?extended_err=1"] =
        dt::TestHttpServer::response(200, bj::serialize(item_document(kFree, {tile("__ia_thumb.jpg", jpeg_.size())})));
    answers_[kPicture] = picture_answer(png_, "image/png");
    answers_[kFreePicture] = picture_answer(jpeg_, "image/jpeg");
  }
  void set(const std::string& target, std::string answer) {
    std::lock_guard lock(mutex_);
    answers_[target] = std::move(answer);
  }
  // The first `count` requests for a picture are sent on to `location`.
  void redirect(int count, std::string location) {
    std::lock_guard lock(mutex_);
    // serve counts this down: with 3, the first three picture requests get a 302 and the fourth
    // gets the picture.
    redirects_ = count;
    location_ = std::move(location);
  }
  // The server calls this with state that the test body also changes, so the answer is chosen
  // under mutex_ and sent after the lock is released.
  void serve(const dt::ReceivedRequest& request, dt::Connection& connection) {
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      // The host goes in front of the target, which lets a test tell the download hosts apart
      // although they reach the same server.
      seen_.push_back(request.headers.count("host") ? request.headers.at("host") + request.target : request.target);
      if (request.target.rfind("/download/", 0) == 0 && redirects_ > 0) {
        --redirects_;
        answer = dt::TestHttpServer::response(302, "", "Location: " + location_ + "\r\n");
      } else {
        const auto found = answers_.find(request.target);
        answer = found == answers_.end() ? dt::TestHttpServer::response(404, "") : found->second;
      }
    }
    connection.send(answer);
  }

  // The id goes through bj::serialize, so a tab in it becomes an escape and the JSON stays valid;
  // the command's own check then meets the tab.
  static std::string request(const std::string& item, const std::string& revision, const std::string& id = "art-1") {
    return R"({"request":{"schemaVersion":1,"requestId":)" + bj::serialize(bj::value(id)) + R"(,"titleRef":")" +
           archive_title_reference(item) + R"(","expectedRevision":")" + revision + R"("}})";
  }
  std::string call(const std::string& arguments) {
    return zorvex::testing::outcome_on(app, "archive_title_artwork", arguments);
  }
  // A failed outcome is reported but does not end the test here; the null value returned then
  // makes a following at() throw, which fails the test too.
  bj::value body(const std::string& outcome) {
    EXPECT_EQ(outcome.rfind("ok: ", 0), 0u) << outcome;
    return outcome.rfind("ok: ", 0) == 0 ? bj::parse(outcome.substr(4)) : bj::value();
  }
  std::string revision() { return std::to_string(archives::testing::catalog_revision(library)); }
  std::string primary() { return testing::library_primary_bytes(scratch.path()); }

  // Order matters in the members from here to server_: the server needs identity_, and its
  // callback uses the mutex, the answers and the redirect count. Declared after them, it is built
  // last of these and destroyed first.
  dt::TlsIdentity identity_;
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> seen_;
  int redirects_ = 0;
  std::string location_;
  dt::TestHttpServer server_;
  database::testing::ScratchDirectory scratch;
  std::filesystem::path authority_;
  std::string png_;
  std::string jpeg_;
  archives::Artwork kept_artwork_;
  shell::testing::FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  archives::ArchiveLibraryHandle library;
};

TEST_F(ArtworkCommand, RecordedAndCurrentPicturesAreAnsweredInline) {
  const auto rev = revision();
  const auto bytes = primary();
  const auto kept = body(call(request(kKept, rev)));
  EXPECT_EQ(kept.at("schemaVersion").as_int64(), 1);
  EXPECT_EQ(kept.at("titleRef").as_string(), archive_title_reference(kKept));
  EXPECT_EQ(kept.at("revision").as_string(), rev);
  EXPECT_EQ(kept.at("mimeType").as_string(), "image/png");
  EXPECT_EQ(kept.at("width").as_int64(), 160);
  EXPECT_EQ(kept.at("height").as_int64(), 120);
  EXPECT_EQ(kept.at("byteLength").as_int64(), static_cast<std::int64_t>(png_.size()));
  const std::string data_url(kept.at("dataUrl").as_string());
  // The 8 signature bytes are 64 bits and 11 base64 characters hold 66, so the last character also
  // takes two bits of the next byte. That byte starts the length of the first chunk and is 0, so
  // the prefix does not depend on the picture.
  EXPECT_EQ(data_url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << "the PNG signature, encoded";
  // Base64 turns 3 bytes into 4 characters and pads the last group: 100 bytes give (100 + 2) / 3 =
  // 34 groups, so 136 characters.
  EXPECT_EQ(data_url.size(), std::string("data:image/png;base64,").size() + (png_.size() + 2) / 3 * 4);
  const std::string artwork_ref(kept.at("artworkRef").as_string());
  EXPECT_EQ(artwork_ref.size(), 64u);
  EXPECT_EQ(body(call(request(kKept, rev))).at("artworkRef").as_string(), artwork_ref) << "stable";

  const auto free = body(call(request(kFree, rev)));
  EXPECT_EQ(free.at("mimeType").as_string(), "image/jpeg");
  EXPECT_EQ(free.at("width").as_int64(), 96);
  EXPECT_NE(free.at("artworkRef").as_string(), artwork_ref);

  // A parameter after the media type is accepted; three redirects over the item's hosts too.
  set(kPicture, picture_answer(png_, "image/png; charset=binary"));
  // Three redirects still pass; the refusal test sends four and gets the redirect limit.
  redirect(3, "https://ia800100.us.archive.org" + kPicture);
  EXPECT_EQ(body(call(request(kKept, rev))).at("width").as_int64(), 160);
  EXPECT_EQ(seen_.back(), "ia800100.us.archive.org" + kPicture);

  // An item that lists no tile picture now, for a title that recorded none: null.
  set("/metadata/" + kFree + "?extended_err=1",
      dt::TestHttpServer::response(200, bj::serialize(item_document(kFree, {}))));
  EXPECT_EQ(call(request(kFree, rev)), "ok: null");
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(primary(), bytes) << "nothing is stored";
}

TEST_F(ArtworkCommand, RefusalsAnswerTheirCodeAndLeaveTheLibraryAsItWas) {
  const auto rev = revision();
  const auto bytes = primary();
  const std::string kept_metadata = "/metadata/" + kKept + "?extended_err=1";
  const std::string free_metadata = "/metadata/" + kFree + "?extended_err=1";
  const auto listing = [](const std::string& item, const bj::array& files) {
    return dt::TestHttpServer::response(200, bj::serialize(item_document(item, files)));
  };
  // answers replace the defaults of reset_service, so a case lists just what it changes. kFree is
  // used where the listing is altered and the comparison with recorded artwork must not end the
  // call first, as it would for kKept.
  const struct {
    const char* name;
    std::string item;
    // Two cases send a body without a Content-Length, ended by closing the connection, so the
    // wrong size shows only in the bytes received: two too many, or just the first 100.
    std::map<std::string, std::string> answers;
    // A value that starts with "ok: " is the whole outcome. 524289 listed bytes are 512 * 1024 +
    // 1, one over the bound in the case's name, and such a tile counts as none: the outcome is
    // null, not an error.
    std::string code;
    int redirects = 0;
    std::string location = {};
  } cases[] = {
      {"a PNG answered as a JPEG", kKept, {{kPicture, picture_answer(png_, "image/jpeg")}},
       "archive-artwork-response-refused"},
      {"the media type in other letters", kKept, {{kPicture, picture_answer(png_, "IMAGE/PNG")}},
       "archive-artwork-response-refused"},
      {"gzip", kKept, {{kPicture, picture_answer(png_, "image/png", "Content-Encoding: gzip\r\n")}},
       "archive-artwork-response-refused"},
      {"a range", kKept, {{kPicture, picture_answer(png_, "image/png", "Content-Range: bytes 0-9/10\r\n")}},
       "archive-artwork-response-refused"},
      {"a 404", kKept, {{kPicture, dt::TestHttpServer::response(404, "")}}, "archive-artwork-response-refused"},
      {"more bytes than listed", kKept,
       {{kPicture, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + png_ + "xx"}},
       "archive-artwork-byte-limit"},
      {"fewer bytes than listed", kKept,
       {{kPicture, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nConnection: close\r\n\r\n" + png_.substr(0, 100)}},
       "archive-artwork-size-refused"},
      {"truncated picture bytes as listed", kFree,
       {{free_metadata, listing(kFree, {tile("__ia_thumb.jpg", 600)})},
        {kFreePicture, picture_answer(jpeg_.substr(0, 600), "image/jpeg")}},
       "archive-artwork-format-refused"},
      {"PNG bytes listed as a JPEG", kFree,
       {{free_metadata, listing(kFree, {tile("__ia_thumb.jpg", png_.size())})},
        {kFreePicture, picture_answer(png_, "image/jpeg")}},
       "archive-artwork-format-refused"},
      {"over 512 KiB listed", kFree,
       {{free_metadata, listing(kFree, {tile("__ia_thumb.jpg", 524289)})}}, "ok: null"},
      {"the item now lists a JPEG tile", kKept, {{kept_metadata, listing(kKept, {tile("__ia_thumb.jpg", 900)})}},
       "archive-artwork-item-changed"},
      {"the item lists another size", kKept,
       {{kept_metadata, listing(kKept, {tile("__ia_thumb.png", png_.size() + 1)})}}, "archive-artwork-item-changed"},
      {"the item is another media type", kKept,
       {{kept_metadata, dt::TestHttpServer::response(
                            200, R"({"metadata":{"identifier":"tile_film_1950","mediatype":"texts"},"files":[]})")}},
       "archive-artwork-item-changed"},
      {"the item is deleted", kKept, {{kept_metadata, dt::TestHttpServer::response(200, R"({"errcode":104})")}},
       "archive-artwork-item-changed"},
      {"a service error", kKept, {{kept_metadata, dt::TestHttpServer::response(200, R"({"error":"busy"})")}},
       "archive-metadata-unavailable"},
      {"no metadata", kKept, {{kept_metadata, dt::TestHttpServer::response(200, R"({"files":[]})")}},
       "archive-metadata-unavailable"},
      {"1001 files", kKept,
       {{kept_metadata, listing(kKept, bj::array(1001, tile("__ia_thumb.png", png_.size())))}},
       "archive-artwork-metadata-limit"},
      {"four redirects", kKept, {}, "archive-artwork-redirect-limit", 4, "https://ia600100.us.archive.org" + kPicture},
      {"a redirect off the item's hosts", kKept, {}, "archive-proxy-host-unverified", 1,
       "https://archive.org.example.com" + kPicture},
      {"a redirect to another path", kKept, {}, "archive-proxy-path-unverified", 1,
       "https://ia600100.us.archive.org/download/other_item/__ia_thumb.png"},
      {"a redirect without a location", kKept, {}, "archive-artwork-redirect-refused", 1, "\x01"},
  };
  for (const auto& c : cases) {
    // A case that stops early can leave changed answers or unused redirects behind, so the service
    // starts afresh for each one.
    reset_service();
    for (const auto& [target, answer] : c.answers) set(target, answer);
    if (c.redirects > 0) redirect(c.redirects, c.location);
    const auto outcome = call(request(c.item, rev));
    EXPECT_EQ(outcome, c.code.rfind("ok: ", 0) == 0 ? c.code : "error: " + c.code) << c.name;
    EXPECT_EQ(revision(), rev) << c.name;
    EXPECT_EQ(primary(), bytes) << c.name;
  }
}

// Two stages of refusal: first arguments that fail on their own text, then well-formed ones that
// the library turns down. seen_ stays empty through both, and it would hold metadata requests too,
// so the server was asked for nothing.
TEST_F(ArtworkCommand, BadRequestsAreRefusedBeforeAnyFetch) {
  const auto rev = revision();
  const auto kept = archive_title_reference(kKept);
  std::string upper = kept;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Builds the request by hand, so a case can give a wrong field or an extra one that request()
  // has no way to produce.
  const auto with = [&](const std::string& fields) { return R"({"request":{)" + fields + "}}"; };
  // The unknown key is refused while the arguments are read, so its message comes from the reader
  // and lists the known fields; the other cases get a code from the checks that follow.
  const struct {
    const char* name;
    std::string arguments;
    std::string outcome;
  } cases[] = {
      {"257-byte request id", request(kKept, rev, std::string(257, 'r')), "error: archive-artwork-request-invalid"},
      {"blank request id", request(kKept, rev, "   "), "error: archive-artwork-request-invalid"},
      {"request id with a tab", request(kKept, rev, "a\tb"), "error: archive-artwork-request-invalid"},
      {"upper-case title reference",
       with(R"("schemaVersion":1,"requestId":"a","titleRef":")" + upper + R"(","expectedRevision":")" + rev + "\""),
       "error: archive-artwork-request-invalid"},
      {"schema 2",
       with(R"("schemaVersion":2,"requestId":"a","titleRef":")" + kept + R"(","expectedRevision":")" + rev + "\""),
       "error: archive-artwork-request-invalid"},
      {"revision not a number", request(kKept, "x1"), "error: archive-revision-invalid"},
      {"unknown key",
       with(R"("schemaVersion":1,"requestId":"a","titleRef":")" + kept + R"(","expectedRevision":")" + rev +
            R"(","more":1)"),
       "error: invalid args `request` for command `archive_title_artwork`: unknown field `more`, expected one of "
       "`schemaVersion`, `requestId`, `titleRef`, `expectedRevision`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.arguments), c.outcome) << c.name;
  EXPECT_TRUE(seen_.empty());
  // Read from the library first: no request for a stale revision or an unknown title.
  EXPECT_EQ(call(request(kKept, std::to_string(std::stoll(rev) + 1))), "error: archive-revision-stale");
  EXPECT_EQ(call(request("no_such_film", rev)), "error: archive-artwork-unavailable");
  EXPECT_TRUE(seen_.empty());
}

}  // namespace
}  // namespace zorvex::archive_commands
