/*
 * Checks the cleaning, encoding and distance helpers directly, then runs whole scans against
 * canned answers. The fixture's handler picks each reply from the request's host and target, so
 * one scan passes through the place lookup, the television lookups, the website checks and the
 * radio mirrors without leaving the machine. Tests change the fixture's members between scans to
 * make a lookup fail or come back empty, then compare the resulting record or error code.
 */
#include "discovery/local_streams.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "discovery/test_http_server.h"

namespace zorvex::discovery {
namespace {

using testing::Connection;
using testing::ReceivedRequest;
using testing::TestHttpServer;

TEST(LocalStreams, TextAndAddressCleaning) {
  // The bytes C2 85 are one control character in UTF-8 and must go together; dropping only one
  // would leave invalid text.
  EXPECT_EQ(clean_text("  \x01Radio\xc2\x85 One\t ", 120), "Radio One");
  EXPECT_EQ(clean_text("\xc3\xa9t\xc3\xa9 FM", 3), "\xc3\xa9t\xc3\xa9");  // characters, not bytes
  EXPECT_EQ(clean_text(" \x02 ", 10), std::nullopt);
  EXPECT_EQ(clean_station_url(" HTTP://Example.COM/a "), "http://example.com/a");
  EXPECT_EQ(clean_station_url("ftp://example.com/"), std::nullopt);
  EXPECT_EQ(clean_station_url("https://user@example.com/"), std::nullopt);
  // The prefix is 20 bytes, so this address has 2068 and exceeds the 2048 limit.
  EXPECT_EQ(clean_station_url("https://example.com/" + std::string(2048, 'a')), std::nullopt);
  EXPECT_EQ(form_encode("New York *-._~ é"), "New+York+*-._%7E+%C3%A9");
  // These are the fixture's coordinates for New York and Yonkers; at about 26 km apart, both
  // survive the 15 km thinning of places.
  EXPECT_NEAR(haversine_km(40.7128, -74.0060, 40.9312, -73.8988), 25.9, 0.2);
}

// The knowledge base, three radio mirrors and the stations' web sites, on one TLS server.
class LocalArea : public ::testing::Test {
 protected:
  LocalArea()
      : identity_(testing::make_self_signed_identity(
            {"kb.test", "m1.radio.test", "m2.radio.test", "m3.radio.test", "www.kabc.test", "kabc.test",
             "gone.test", "nine.test"})),
        server_([this](const ReceivedRequest& request, Connection& c) { c.send(answer(request)); }, identity_) {
    // Every name resolves to a public address, while the route takes the connection to the local
    // server's port. A new host must be added both here and to the certificate's names above.
    std::map<std::string, std::vector<IpAddress>> names;
    for (const char* name : {"kb.test", "m1.radio.test", "m2.radio.test", "m3.radio.test", "www.kabc.test",
                             "kabc.test", "gone.test", "nine.test"}) {
      names[name] = {testing::ip("93.184.216.34")};
    }
    network_ = {std::make_shared<testing::TableResolver>(names), testing::loopback_route(server_.port()),
                identity_.certificate_pem};
  }

  static std::string binding(std::string_view members) { return "{" + std::string(members) + "}"; }
  // The text goes in unescaped, so a quote or backslash in it would break the JSON.
  static std::string value(std::string_view name, std::string_view text) {
    return "\"" + std::string(name) + "\":{\"value\":\"" + std::string(text) + "\"}";
  }
  static std::string sparql(const std::vector<std::string>& bindings) {
    std::string joined;
    for (const auto& b : bindings) joined += (joined.empty() ? "" : ",") + b;
    return R"({"results":{"bindings":[)" + joined + "]}}";
  }
  static std::string json(std::string_view body) {
    return TestHttpServer::response(200, body, "Content-Type: application/json\r\n");
  }

  std::string answer(const ReceivedRequest& request) {
    const auto host = request.headers.at("host");
    const auto& target = request.target;
    if (host == "kb.test") {
      // Queries arrive form-encoded, so the colon is matched as %3A. Either property marks the
      // place lookup; other queries to this host count as television lookups.
      if (target.find("wdt%3AP473") != std::string::npos || target.find("wdt%3AP281") != std::string::npos) {
        return places_answer;
      }
      if (tv_fails) return TestHttpServer::response(503, "");
      // Matches New York's longitude, -74.006, written with five decimals. Any other place gets
      // the KABC answer below.
      if (target.find("-74.00600") != std::string::npos) {
        return json(sparql({binding(value("sLabel", "WXYZ") + "," + value("site", "http://www.kabc.test/") + "," +
                                    value("dist", "5.4") + "," + value("call", "WXYZ")),
                            binding(value("sLabel", "Gone TV") + "," + value("site", "https://gone.test/") + "," +
                                    value("dist", "2")),
                            binding(value("sLabel", "Channel 9") + "," + value("site", "http://nine.test/") + "," +
                                    value("dist", "7.5"))}));
      }
      return json(sparql({binding(value("sLabel", "KABC") + "," + value("site", "https://kabc.test/") + "," +
                                  value("dist", "3.5"))}));
    }
    if (host == "gone.test") return TestHttpServer::response(404, "");
    if (host == "kabc.test" || host == "www.kabc.test" || host == "nine.test") {
      return TestHttpServer::response(200, "<html>");
    }
    // The first mirror fails in every scan, so radio results depend on moving on to the second;
    // radio_fails takes down all three.
    if (host == "m1.radio.test" || radio_fails) return TestHttpServer::response(500, "");
    // Each entry tries one rule: r2 repeats r1's name in another case, r3 is far off, r4 has 1.0
    // where the others have the integer 1, and r5 has no coordinates but a tag naming Yonkers.
    return json(R"([
      {"stationuuid":"r1","name":"Jazz NYC","url_resolved":"https://s.test/jazz","lastcheckok":1,"geo_lat":40.72,
       "geo_long":-74.0,"bitrate":320000,"codec":"MP3","state":"New York","homepage":"https://jazz.test"},
      {"stationuuid":"r2","name":"jazz nyc","url_resolved":"https://s.test/jazz2","lastcheckok":1,"geo_lat":40.72,
       "geo_long":-74.0},
      {"stationuuid":"r3","name":"Far Away","url_resolved":"https://s.test/far","lastcheckok":1,"geo_lat":35.0,
       "geo_long":-80.0},
      {"stationuuid":"r4","name":"Alpha","url_resolved":"https://s.test/a","lastcheckok":1.0,"geo_lat":40.72,
       "geo_long":-74.0},
      {"stationuuid":"r5","name":"Community","url_resolved":"https://s.test/c","lastcheckok":1,
       "tags":"YONKERS community","bitrate":-1}])");
  }

  // The result type needs its namespace because the fixture class has the same name and hides it
  // here.
  Result<discovery::LocalArea> scan(std::string_view code) {
    const LocalStreamsSettings settings{"https://kb.test",
                                        {"https://m1.radio.test", "https://m2.radio.test", "https://m3.radio.test"}};
    return scan_local_streams(code, settings, {}, network_);
  }

  // Points give longitude before latitude. Hoboken is about 4 km from New York, and Yonkers has no
  // population, which must come out as null.
  std::string places_answer = json(sparql({
      binding(value("cityLabel", "New York") + "," + value("coord", "Point(-74.006 40.7128)") + "," +
              value("pop", "8336817") + "," + value("stateLabel", "New York")),
      binding(value("cityLabel", "Hoboken") + "," + value("coord", "Point(-74.0324 40.7440)")),
      binding(value("cityLabel", "Q12345") + "," + value("coord", "Point(-70 42)")),
      binding(value("cityLabel", "Yonkers") + "," + value("coord", "Point(-73.8988 40.9312)") + "," +
              value("stateLabel", "New York")),
  }));
  // The handler reads these for each request, so a change takes effect from the next scan.
  bool tv_fails = false;
  bool radio_fails = false;
  // Declaration order matters: the server is built from the identity, and its handler uses the
  // members above, so they must be constructed before it and destroyed after it.
  testing::TlsIdentity identity_;
  TestHttpServer server_;
  NetworkAccess network_;
};

TEST_F(LocalArea, PlacesStationsAndRadio) {
  const auto area = scan(" 212 ");
  ASSERT_TRUE(area) << area.error().reply();
  const auto document = boost::json::parse(write_local_area(*area)).as_object();
  EXPECT_EQ(document.at("areaCode").as_string(), "212");
  const auto& places = document.at("places").as_array();
  ASSERT_EQ(places.size(), 2u);  // Hoboken lies within 15 km of New York; Q12345 has no label
  EXPECT_EQ(places[0].as_object().at("population").as_int64(), 8336817);
  EXPECT_TRUE(places[1].as_object().at("population").is_null());
  // Nearest first, with distances rounded: 3.5 becomes 4 and 7.5 becomes 8. Channel 9 was given as
  // http but is listed as https.
  EXPECT_EQ(boost::json::serialize(document.at("tv")),
            R"([{"name":"KABC","callSign":null,"website":"https://kabc.test/","place":"Yonkers","distanceKm":4},)"
            R"({"name":"Channel 9","callSign":null,"website":"https://nine.test/","place":"New York","distanceKm":8}])");
  const auto& radio = document.at("radio").as_array();
  ASSERT_EQ(radio.size(), 2u);
  // The missing codec becomes empty text, the bitrate of -1 becomes 0, and without a state the
  // area is empty.
  EXPECT_EQ(boost::json::serialize(radio[0]),
            R"({"id":"r5","name":"Community","stream":"https://s.test/c","codec":"","bitrate":0,"homepage":null,"area":""})");
  // This is r1, whose bitrate of 320000 is capped at 10000.
  EXPECT_EQ(radio[1].as_object().at("bitrate").as_int64(), 10000);
  // One failed mirror does not mark radio as unavailable, and an unset flag is left out rather
  // than written as null.
  EXPECT_FALSE(document.contains("tvUnavailable"));
  EXPECT_FALSE(document.contains("radioUnavailable"));
}

TEST_F(LocalArea, CodesAndUnavailableServices) {
  // An area code here has three digits and does not start with 0 or 1; blank input is refused as
  // well.
  for (const std::string_view code : {"112", "012", "2125", "21a", "", "   "}) {
    EXPECT_EQ(scan(code).error().reply(), "local-streams-invalid-area-code") << code;
  }
  EXPECT_EQ(scan("10001")->places.size(), 1u);  // a postal code keeps its first place
  // The failures below build up, so the order of these steps matters. With radio alone down, the
  // scan still succeeds and sets the flag.
  radio_fails = true;
  const auto without_radio = scan("212");
  ASSERT_TRUE(without_radio) << without_radio.error().reply();
  EXPECT_EQ(without_radio->radio_unavailable, true);
  EXPECT_TRUE(without_radio->radio.empty());
  tv_fails = true;
  EXPECT_EQ(scan("212").error().reply(), "local-streams-unavailable");
  // Television and radio are still down, yet the empty place answer decides the error, because
  // places are looked up first.
  places_answer = json(sparql({}));
  EXPECT_EQ(scan("212").error().reply(), "local-streams-area-code-unknown");
  // A failed place lookup reports its own HTTP status instead of the general unavailable code.
  places_answer = TestHttpServer::response(503, "");
  EXPECT_EQ(scan("212").error().reply(), "http-503");
}

}  // namespace
}  // namespace zorvex::discovery
