// channel_logos through the real command table: a ready catalog in a scratch data directory, and
// an https server on 127.0.0.1 standing in for the logo list and the image hosts.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>
#include <mutex>

#include "catalog/channel_logo_cache.h"
#include "catalog/image_test_pictures.h"
#include "commands/catalog/catalog_network.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "archives/archive_library_store/archive_library_test_support.h"
#include "database/test_support.h"
#include "discovery/test_http_server.h"
#include "lib/command_table_test_support.h"
#include "shell/fake_app.h"

namespace zorvex::catalog_commands {
namespace {

namespace fs = std::filesystem;
using discovery::testing::Connection;
using discovery::testing::ReceivedRequest;
using discovery::testing::TestHttpServer;
using shell::testing::FakeApp;

// Runs channel_logos end to end: the fixture seeds a scratch database with four channels at
// catalog revision 7, and one TLS server on loopback plays both the logo list and the image host.
// The command reaches that server because the network object's resolver and route are replaced,
// while it still sees public host names and addresses. The tests compare reply text and count
// requests by target, which tells a fetch from an answer out of memory or disk. Each list entry
// built here claims 64x32, the size of the one real picture served.
std::string row(std::string_view channel, std::string_view format, std::string_view path) {
  return R"({"channel":")" + std::string(channel) + R"(","feed":null,"in_use":true,"tags":[],"width":64,"height":32,)"
         R"("format":")" + std::string(format) + R"(","url":"https://img.test)" + std::string(path) + R"("})";
}

// Member order matters. The constructor body needs the server's port and the identity's
// certificate, and the server's handler reads the picture and the list, so these are declared
// ahead of what uses them and are destroyed after it.
class ChannelLogosCommand : public ::testing::Test {
 protected:
  ChannelLogosCommand() {
    app.manage(state);
    app.manage(std::make_shared<command_frame::StorageRootState>());
    auto ready = archives::testing::prepare_database_in(scratch.path());
    EXPECT_TRUE(ready.has_value());
    auto connection = database::testing::open_raw(scratch.database());
    // Revision 7 is the default that call() sends. The channel 'none' has a NULL provider_id, so
    // no list row can match it, and the id "gone" used below is deliberately not inserted.
    database::testing::exec(connection,
                            "UPDATE metadata SET catalog_revision=7;"
                            "INSERT INTO channel(id,source_id,provider_id,name,category,ordinal) VALUES"
                            "('one','s1','One.us','One','news',11),('two','s1','Two.us','Two','news',12),"
                            "('big','s1','Big.us','Big','news',13),('none','s1',NULL,'None','news',14);");
    (*state->storage->write_lock())->state = database::StorageState::with(std::move(*ready));
    state->storage_ready->store(true);
    network->logo_list_address = "https://logos.test/list.json";
    // Each name resolves to a public address, but the route sends the connection to the test
    // server's port. The certificate covers the same three names, so the TLS host check can pass
    // for every one.
    network->access = {std::make_shared<discovery::testing::TableResolver>(
                           std::map<std::string, std::vector<discovery::IpAddress>>{
                               {"logos.test", {discovery::testing::ip("93.184.216.34")}},
                               {"img.test", {discovery::testing::ip("93.184.216.35")}},
                               {"iptv-org.github.io", {discovery::testing::ip("93.184.216.36")}}}),
                       discovery::testing::loopback_route(server.port()), identity.certificate_pem};
    app.manage(network);
  }

  // `ids` is pasted in as raw JSON, so callers pass a whole array, while the revision travels as a
  // quoted string and the schema as a bare number. The defaults make a valid request, and a test
  // overrides just the part it wants refused.
  std::string call(std::string_view ids, std::string_view revision = "7", int schema = 1) {
    return zorvex::testing::outcome_on(app, "channel_logos",
                                       R"({"request":{"schemaVersion":)" + std::to_string(schema) +
                                           R"(,"channelIds":)" + std::string(ids) + R"(,"expectedRevision":")" +
                                           std::string(revision) + R"("},"requestId":"logos"})",
                                       std::chrono::seconds(40));
  }

  // Counts exact matches of the request target, so a query string would make it a different
  // target.
  std::size_t requests_for(std::string_view target) const {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.target == target;
    return count;
  }

  const std::string png = catalog::testing::png(64, 32);
  // All three rows claim a 64x32 PNG, yet only /one.png delivers one: the list's claim alone does
  // not put an image in the reply.
  const std::string list = "[" + row("One.us", "PNG", "/one.png") + "," + row("Two.us", "PNG", "/page") + "," +
                           row("Big.us", "PNG", "/big.png") + "]";
  database::testing::ScratchDirectory scratch;
  discovery::testing::TlsIdentity identity = discovery::testing::make_self_signed_identity({"logos.test", "img.test", "iptv-org.github.io"});
  TestHttpServer server{[this](const ReceivedRequest& request, Connection& c) {
                          const auto typed = [](std::string_view type, std::string_view body) {
                            return TestHttpServer::response(200, body, "Content-Type: " + std::string(type) + "\r\n");
                          };
                          if (request.target == "/list.json" || request.target == "/api/logos.json") {
                            c.send(typed("application/json", list));
                          } else if (request.target == "/one.png") {
                            // Upper case and a parameter are sent on purpose: the reply must still
                            // say image/png.
                            c.send(typed("IMAGE/PNG; q=1", png));
                          } else if (request.target == "/page") {
                            c.send(typed("text/html", png));  // not an image, whatever the bytes
                          } else {
                            // One byte past the limit, under an image type, so the content type is
                            // not what rules it out. This branch answers /big.png and every other
                            // unlisted target.
                            c.send(typed("image/png", std::string(catalog::kLogoImageByteLimit + 1, 'x')));
                          }
                        },
                        identity};
  FakeApp app;
  std::shared_ptr<command_frame::NativeState> state = std::make_shared<command_frame::NativeState>();
  std::shared_ptr<CatalogNetwork> network = std::make_shared<CatalogNetwork>();
};

// All five ids come back as attempted, in the order asked, but only "one" has an image: "two" gets
// an HTML type, "big" is too long, "none" has no provider and "gone" is not in the catalog.
TEST_F(ChannelLogosCommand, FetchedCheckedCachedAndServedFromTheCache) {
  // This is a prefix that stops where the base64 text begins. byteLength counts the raw picture
  // bytes, not the longer base64 text.
  const std::string expected =
      R"(ok: {"schemaVersion":1,"catalogRevision":"7","attemptedChannelIds":["one","two","big","none","gone"],)"
      R"("images":[{"channelId":"one","providerId":"One.us","mimeType":"image/png","width":64,"height":32,)"
      R"("byteLength":)" +
      std::to_string(png.size()) + R"(,"dataUrl":"data:image/png;base64,)";
  const std::string first = call(R"(["one","two","big","none","gone"])");
  ASSERT_TRUE(first.starts_with(expected)) << first;
  EXPECT_TRUE(first.ends_with(R"("}]})")) << first;
  const fs::path cache = scratch.path() / "channel-logo-cache-v1";
  EXPECT_TRUE(fs::exists(cache / "directory.json"));
  // The cache file name is derived from the image URL. A failed read becomes an empty string, so
  // it shows up as a mismatch with the picture.
  EXPECT_EQ(catalog::read_logo_cache_file(cache / catalog::logo_image_file_name("https://img.test/one.png"),
                                          catalog::kLogoImageByteLimit)
                .value_or(""),
            png);
  EXPECT_EQ(requests_for("/one.png"), 1u);
  // The list is the first thing fetched, so front() is the list request.
  EXPECT_EQ(server.requests().front().headers.at("accept-encoding"), "identity");

  // The second batch takes the list from memory and the image from the disk.
  const std::string second = call(R"(["one"])");
  // Compared from "images" onward, because attemptedChannelIds differs: five ids in the first
  // reply, one in the second.
  EXPECT_EQ(second.substr(second.find(R"("images")")), first.substr(first.find(R"("images")")));
  EXPECT_EQ(requests_for("/list.json"), 1u);
  EXPECT_EQ(requests_for("/one.png"), 1u);
  EXPECT_EQ(state->operations->in_flight(), 0u);
}

// A network without its own list address asks the public database's list; the test's resolver
// and route keep that request on this machine.
TEST_F(ChannelLogosCommand, TheBuiltInListIsAskedWhenTheNetworkNamesNone) {
  // The app holds the same shared object, so this assignment undoes the constructor's address for
  // the command as well. It has to come before the call.
  network->logo_list_address = CatalogNetwork{}.logo_list_address;
  const std::string reply = call(R"(["one"])");
  EXPECT_TRUE(reply.find(R"("images":[{"channelId":"one")") != std::string::npos) << reply;
  ASSERT_EQ(requests_for("/api/logos.json"), 1u);
  EXPECT_EQ(requests_for("/list.json"), 0u);
  EXPECT_EQ(server.requests().front().headers.at("host"), "iptv-org.github.io");
}

// Each case changes one thing in an otherwise valid request: schema 2, a repeated id, an empty id
// list, or revision 6 against the stored 7.
TEST_F(ChannelLogosCommand, RequestRefusals) {
  const struct {
    const char* ids;
    const char* revision;
    int schema;
    const char* reply;
  } cases[] = {
      {R"(["one"])", "7", 2, "error: channel-logo-request-invalid"},
      {R"(["one","one"])", "7", 1, "error: channel-logo-request-invalid"},
      {R"([])", "7", 1, "error: channel-logo-request-invalid"},
      {R"(["one"])", "6", 1, "error: channel-logo-catalog-stale"},
  };
  for (const auto& row : cases) EXPECT_EQ(call(row.ids, row.revision, row.schema), row.reply) << row.ids;
  // No connection was even accepted, so every refusal came before the network was used.
  EXPECT_EQ(server.accepted_connections(), 0u);
}

}  // namespace
}  // namespace zorvex::catalog_commands
