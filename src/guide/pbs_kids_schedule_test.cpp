// The official PBS Kids schedule: its days, its query, the strict reading of the reply, the
// conversion and its fetch from a loopback schedule service.
#include "guide/pbs_kids_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/settings.h"
#include "discovery/test_http_server.h"
#include "guide/guide_input.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono;
// Cancellation flag that stays false, passed wherever the call under test is meant to run to its
// end.
const std::atomic<bool> kGoing{false};

// Reduces a result of whatever value type to "ok" or its error code, so one string comparison
// covers both success and failure.
std::string kids_outcome(const auto& result) { return result ? "ok" : result.error().code; }

// New York wall-clock time in July (UTC-4).
std::int64_t july_ms(unsigned day_of_month, int hour, int minute) {
  const year_month_day date{year(2025), July, std::chrono::day(day_of_month)};
  // Whole days since the epoch in seconds, plus the local time moved to UTC by four hours. Late
  // hours run into the next UTC day on purpose: hour 22 on 5 July becomes hour 26, which is 02:00
  // UTC on 6 July.
  return (sys_days(date).time_since_epoch().count() * 86'400LL + (hour + 4) * 3'600LL + minute * 60LL) * 1'000LL;
}

// 13:00 UTC on 5 July, so day0 of a converted reply is 5 July and day7 is 12 July. The stop times
// expected below depend on that.
const std::int64_t kKidsNow = july_ms(5, 9, 0);

// The texts go into the JSON unescaped, so a caller that wants an escape must spell it out, as the
// control character case does. The start is free text and the minutes are unchecked, which lets
// the refusal cases build malformed listings.
std::string listing(std::string_view start, int minutes, std::string_view title = "Show",
                    std::string_view episode = "") {
  return "{\"title\":\"" + std::string(title) + "\",\"episode_title\":\"" + std::string(episode) +
         "\",\"minutes\":" + std::to_string(minutes) + ",\"nola_episode\":\"\",\"nola_root\":\"R\",\"start_time\":\"" +
         std::string(start) + "\"}";
}

// One day's value: an array with a single feed. An empty vector still gives a well-formed feed
// with an empty listings array.
std::string feed(const std::vector<std::string>& listings, std::string_view name = "Kids 24/7") {
  std::string text = "[{\"short_name\":\"" + std::string(name) + "\",\"listings\":[";
  for (std::size_t i = 0; i < listings.size(); ++i) text += (i ? "," : "") + listings[i];
  return text + "]}]";
}

// Eight days, each with one listing at 06:00 unless `days` gives its feed.
std::string reply(const std::map<int, std::string>& days = {}, int count = 8, std::string_view errors = "") {
  // `count` sets how many dayN members are written, so a feed given for an index at or beyond it
  // is ignored. `errors` is pasted in as raw JSON, and when it is empty the member is left out
  // altogether.
  std::string text = "{\"data\":{";
  for (int i = 0; i < count; ++i) {
    const auto found = days.find(i);
    text += (i ? "," : "") + ("\"day" + std::to_string(i) + "\":") +
            (found == days.end() ? feed({listing("0600", 30)}) : found->second);
  }
  text += "}";
  if (!errors.empty()) text += ",\"errors\":" + std::string(errors);
  return text + "}";
}

TEST(PbsKidsSchedule, AsksForEightNewYorkDaysInOneQuery) {
  // 02:00 UTC on 6 July is still 5 July in New York.
  const auto days = pbs_schedule_days(july_ms(5, 22, 0));
  ASSERT_TRUE(days) << days.error().code;
  // The UTC date of this instant is already one day ahead, so a date taken straight from UTC would
  // fail here.
  EXPECT_EQ(days->front(), (year_month_day{year(2025), July, day(5)}));
  EXPECT_EQ(days->size(), 8u);
  const std::vector<year_month_day> two{days->begin(), days->begin() + 2};
  // Two days keep the expected text readable. Comparing the whole string pins the order of members
  // and the absence of spaces, and ties each $dN to its dayN alias and its date.
  EXPECT_EQ(build_pbs_kids_query(two).value_or("?"),
            "{\"query\":\"query ZorvNationalPBSKIDS($station:String!,$d0:String!,$d1:String!){day0:tvSchedulesFeeds("
            "station_callsign:$station,date:$d0){short_name listings{title episode_title minutes nola_episode nola_root "
            "start_time}}day1:tvSchedulesFeeds(station_callsign:$station,date:$d1){short_name listings{title "
            "episode_title minutes nola_episode nola_root start_time}}}\",\"variables\":{\"d0\":\"20250705\",\"d1\":"
            "\"20250706\",\"station\":\"PBSKIDS247\"}}");
  // The longest query that can be asked for, eight days, has to fit the request limit.
  EXPECT_LE(build_pbs_kids_query(*days)->size(), kPbsKidsQueryLimit);
  EXPECT_EQ(kids_outcome(build_pbs_kids_query({})), "pbs-invalid-days");
  // 5 July followed by 7 July: both dates are valid, but the gap between them is refused.
  EXPECT_EQ(kids_outcome(build_pbs_kids_query({(*days)[0], (*days)[2]})), "pbs-invalid-days");
  EXPECT_EQ(kids_outcome(pbs_schedule_days(std::numeric_limits<std::int64_t>::min())), "pbs-invalid-clock");
}

TEST(PbsKidsSchedule, ConvertsTheDaysIntoOneReadableGuide) {
  // Day 0 holds an overlap and two listings at the same start, day 7 a single late one, and the
  // six days between keep the default. The "null" shows that an errors member without content is
  // accepted.
  const std::string text_reply = reply(
      {{0, feed({listing("0800", 60, "A &amp; B", "Ep"), listing("0830", 30, "C"), listing("0830", 45, "D")})},
       {7, feed({listing("0700", 30, "Last")})}},
      8, "null");
  const auto text = convert_pbs_kids_schedule(text_reply, kKidsNow, kGoing);
  ASSERT_TRUE(text) << text.error().code;
  // Reading the output back with the XMLTV reader checks times and texts as a consumer sees them,
  // not the exact markup.
  const auto guide = parse_xmltv_guide(*text, kGuideJobParseLimits, kGoing);
  ASSERT_TRUE(guide) << guide.error();
  EXPECT_EQ(guide->channels[0].id, "PBSKids.us@SD");
  // Ten listings go in: three on day 0, six defaults and one on day 7.
  ASSERT_EQ(guide->programs.size(), 9u);  // C gave way to D, the later one at the same start
  const auto& first = guide->programs[0];
  EXPECT_EQ(first.title, "A &amp; B");    // JSON text is written escaped, read back as sent
  EXPECT_EQ(first.description, std::optional<std::string>("Ep"));
  // 08:00 plus 60 minutes would end at 09:00, but D starts at 08:30.
  EXPECT_EQ(first.stop_ms, std::optional(july_ms(5, 8, 30)));  // cut at the next start
  EXPECT_EQ(guide->programs[1].title, "D");
  // 08:30 plus 45 minutes; the next listing is on the following morning, so nothing shortens it.
  EXPECT_EQ(guide->programs[1].stop_ms, std::optional(july_ms(5, 9, 15)));
  EXPECT_EQ(guide->programs.back().stop_ms, std::optional(july_ms(12, 7, 30)));  // keeps its full length

  const GuideBytes bytes(text_reply.begin(), text_reply.end());
  // The general guide decoder, given the live page address, must recognise the raw reply and
  // produce the same text as the direct conversion.
  const auto decoded = decode_guide_input(bytes, settings::kPbsKidsLivePageAddress, kKidsNow, kGoing);
  ASSERT_TRUE(decoded) << decoded.error().code;
  EXPECT_EQ(guide_text(*decoded), *text);
  // An empty errors array counts as no error, just like null.
  EXPECT_TRUE(convert_pbs_kids_schedule(reply({}, 8, "[]"), kKidsNow, kGoing));
}

TEST(PbsKidsSchedule, RefusesRepliesOutsideTheirShape) {
  std::string nine = reply({}, 9);
  // Each pair is a reply and the code it must give. Neighbouring cases separate the stages: 65,536
  // minutes already fails while the JSON is read, whereas 1,441 is read and then refused as one
  // minute more than a day. "06:0" has the right length but not four digits; "2400" has four
  // digits but no such hour. The last reply is only blanks, so its code shows that the size is
  // tested before parsing.
  const std::pair<std::string, std::string> cases[] = {
      {reply({}, 8, "[{}]"), "pbs-response-day-or-error-mismatch"},
      {reply({}, 7), "pbs-response-day-or-error-mismatch"},
      {nine, "pbs-response-day-or-error-mismatch"},
      {reply({}) + " x", "pbs-invalid-json"},
      {"{\"data\":{},\"data\":{}}", "pbs-invalid-json"},
      {"{\"data\":{},\"more\":1}", "pbs-invalid-json"},
      {reply({{0, "[{\"short_name\":\"Kids 24/7\",\"listings\":[],\"x\":1}]"}}), "pbs-invalid-json"},
      {reply({{0, feed({listing("0600", 65'536)})}}), "pbs-invalid-json"},
      {reply({{0, feed({listing("0600", -1)})}}), "pbs-invalid-json"},
      {reply({{0, feed({"{\"title\":\"t\",\"episode_title\":\"\",\"minutes\":1.5,\"nola_episode\":\"\",\"nola_root\":\"\",\"start_time\":\"0600\"}"})}}),
       "pbs-invalid-json"},
      {reply({{0, feed({listing("0600", 30) + ",\"extra\""})}}), "pbs-invalid-json"},
      {reply({{1, feed({listing("0600", 30)}, "Kids 24/7 HD")}}), "pbs-feed-or-record-limit"},
      {reply({{1, "[]"}}), "pbs-feed-or-record-limit"},
      {reply({{1, feed({})}}), "pbs-feed-or-record-limit"},
      {reply({{0, feed({listing("0600", 0)})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("0600", 1'441)})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("600", 30)})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("06:0", 30)})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("0600", 30, "   ")})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("0600", 30, "a\\u0001")})}}), "pbs-invalid-listing"},
      {reply({{0, feed({listing("2400", 30)})}}), "pbs-invalid-clock-label"},
      {reply({{0, feed({listing("0660", 30)})}}), "pbs-invalid-clock-label"},
      {reply({{0, feed({listing("0800", 30), listing("0700", 30)})}}), "pbs-clock-order"},
      {std::string(kPbsKidsReplyLimit + 1, ' '), "pbs-response-limit"},
  };
  for (const auto& [text, expected] : cases) {
    // The failure message is cut to 200 characters because the oversized reply is more than two
    // million long.
    EXPECT_EQ(kids_outcome(convert_pbs_kids_schedule(text, kKidsNow, kGoing)), expected) << text.substr(0, 200);
  }
  // A day's first listing may start before the previous day's last one.
  EXPECT_TRUE(convert_pbs_kids_schedule(reply({{0, feed({listing("2300", 30)})}, {1, feed({listing("0100", 30)})}}), kKidsNow,
                                        kGoing));
  // 02:30 on 9 March 2025 does not exist in New York; 01:30 on 2 November 2025 exists twice.
  const auto march_now = (sys_days(year_month_day{year(2025), March, day(9)}).time_since_epoch().count() * 86'400LL +
                          15 * 3'600LL) * 1'000LL;
  // The clock is 15:00 UTC on 9 March, so day0 is the day the clocks go forward and 02:30 falls
  // into the skipped hour.
  EXPECT_EQ(kids_outcome(convert_pbs_kids_schedule(reply({{0, feed({listing("0230", 30)})}}), march_now, kGoing)),
            "pbs-ambiguous-or-nonexistent-local-time");
  // 15:00 UTC is still 2 November in New York, which makes day0 the day the clocks go back.
  const auto november_now = (sys_days(year_month_day{year(2025), November, day(2)}).time_since_epoch().count() *
                                 86'400LL + 15 * 3'600LL) * 1'000LL;
  EXPECT_EQ(kids_outcome(convert_pbs_kids_schedule(reply({{0, feed({listing("0130", 30)})}}), november_now, kGoing)),
            "pbs-ambiguous-or-nonexistent-local-time");
  std::atomic<bool> cancel{true};
  // The reply is valid and the flag is set before the call, so only the cancellation can cause the
  // error.
  EXPECT_EQ(kids_outcome(convert_pbs_kids_schedule(reply(), kKidsNow, cancel)), "canceled");
}

TEST(PbsKidsSchedule, IsPostedToTheScheduleService) {
  const auto identity = discovery::testing::make_self_signed_identity({"schedule.pbskids.example"});
  const std::string body = reply();
  // The handler captures this string by reference, so assigning to it later changes what the next
  // fetch receives.
  std::string status_line = "HTTP/1.1 200 OK";
  discovery::testing::TestHttpServer server(
      [&](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
        // The status text may carry further header lines, which is how the redirect case adds its
        // Location header.
        connection.send(status_line + "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      },
      identity);
  // The service name resolves to a public address through the table while the route leads the
  // connection to the local server's port. The server's own certificate is handed over so that the
  // TLS handshake can succeed.
  const discovery::NetworkAccess network{
      std::make_shared<discovery::testing::TableResolver>(std::map<std::string, std::vector<discovery::IpAddress>>{
          {"schedule.pbskids.example", {discovery::testing::ip("93.184.216.34")}}}),
      discovery::testing::loopback_route(server.port()), identity.certificate_pem};
  const auto fetch = [&] {
    return fetch_guide_blocking(
        {.location = std::string(settings::kPbsKidsLivePageAddress), .now_ms = kKidsNow, .network = network}, kGoing, {});
  };
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().code;
  // The fetch hands back the JSON as received; turning it into XMLTV is left to the decoder.
  EXPECT_EQ(guide_text(fetched->body), body);
  const auto request = server.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("accept-encoding"), "identity");
  // The body length must equal that of a query built separately for the same clock.
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(build_pbs_kids_query(*pbs_schedule_days(kKidsNow))->size()));
  status_line = "HTTP/1.1 302 Found\r\nLocation: https://schedule.pbskids.example/elsewhere";
  // The redirect points to the same host and is still refused rather than followed.
  EXPECT_EQ(kids_outcome(fetch()), "redirect-refused");
  status_line = "HTTP/1.1 503 Busy";
  // The body is still the valid reply, so the status alone decides the outcome.
  EXPECT_EQ(kids_outcome(fetch()), "pbs-response-unavailable");
}

}  // namespace
}  // namespace zorvex::guide
