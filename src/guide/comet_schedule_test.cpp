// The official schedules' shared writer and feed rows, and the Comet schedule: its days, its
// request, its day fragments, the merged conversion and its fetch from a loopback endpoint.
#include "guide/comet_schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "common/settings.h"
#include "discovery/test_http_server.h"
#include "guide/guide_input.h"
#include "guide/official_schedule.h"
#include "guide/xmltv_reader.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono;
// It stays false for the whole run, so the calls that take it are never canceled. Tests of
// cancellation make their own flag, already set to true, instead of changing this shared one.
const std::atomic<bool> kRunning{false};

// Reduces a Result of whatever type to one string, "ok" or its error code, so that a table row can
// state success and refusal in the same column. The value itself is dropped, and tests that care
// about it look at the Result directly.
std::string comet_outcome(const auto& result) { return result ? "ok" : result.error().code; }

// Unix milliseconds of a New York wall-clock time in January (UTC-5) or July (UTC-4).
std::int64_t new_york_ms(year_month_day day, int hour, int minute, int second = 0) {
  // The offset is chosen by whole months: 4 hours from April to October, 5 otherwise. The days in
  // March and November when daylight time is in force are therefore not modelled, and callers
  // should keep to dates well away from the two changes.
  const int offset = static_cast<unsigned>(day.month()) >= 4 && static_cast<unsigned>(day.month()) <= 10 ? 4 : 5;
  // Counts the days since 1970 and adds the time shifted to UTC. Hour plus offset may pass 24 and
  // simply carries into the next UTC day: 23:30 on 5 January becomes 28:30, which is 04:30 UTC on
  // 6 January. The LL factors keep the products in 64 bits.
  return (sys_days(day).time_since_epoch().count() * 86'400LL + (hour + offset) * 3'600LL + minute * 60LL + second) *
         1'000LL;
}

TEST(OfficialSchedule, WritesInstantsAndEscapedTextsInOneChannelDocument) {
  // The second argument is the error code to report if the instant cannot be written, which is why
  // "x" does for the instants that succeed.
  EXPECT_EQ(format_official_instant(0, "x").value_or("?"), "19700101000000 +0000");
  // One millisecond before the epoch belongs to the last second of 1969, so the instant is rounded
  // down and not towards zero. The next case shows the same rule after the epoch: its 999
  // milliseconds are dropped.
  EXPECT_EQ(format_official_instant(-1, "x").value_or("?"), "19691231235959 +0000");
  EXPECT_EQ(format_official_instant(1'704'067'200'999, "x").value_or("?"), "20240101000000 +0000");
  EXPECT_EQ(format_official_instant(std::numeric_limits<std::int64_t>::max(), "comet-invalid-instant").error().code,
            "comet-invalid-instant");

  OfficialXmltvWriter writer(kCometSource);
  // The arguments after the flag are start, stop, title, sub-title and description. No stop means
  // no stop attribute, and an empty sub-title or description means no element. The title holds all
  // five characters that XML escapes, plus a line break, which is kept as it is.
  ASSERT_TRUE(writer.add(kRunning, 0, std::nullopt, "A & B's <show>\n\"x\"", "", ""));
  ASSERT_TRUE(writer.add(kRunning, 60'000, 120'000, "T", "", "d"));
  // finish() is called on a moved writer and hands over the text, so nothing may be added to the
  // writer afterwards.
  EXPECT_EQ(std::move(writer).finish(),
            "<?xml version='1.0' encoding='UTF-8'?><tv><channel id='Comet.us@SD'><display-name>COMET</display-name>"
            "</channel><programme channel='Comet.us@SD' start='19700101000000 +0000'><title>A &amp; B&apos;s "
            "&lt;show&gt;\n&quot;x&quot;</title></programme><programme channel='Comet.us@SD' start='19700101000100 "
            "+0000' stop='19700101000200 +0000'><title>T</title><desc>d</desc></programme></tv>");

  // An equal sub-title and description are both written; the writer does not drop one as a repeat.
  OfficialXmltvWriter kids(kPbsKidsSource);
  ASSERT_TRUE(kids.add(kRunning, 0, 60'000, "T", "P", "P"));
  EXPECT_NE(std::move(kids).finish().find("<title>T</title><sub-title>P</sub-title><desc>P</desc>"), std::string::npos);

  // The element that takes the text past 2 MiB fails, complete as it is.
  OfficialXmltvWriter big(kCometSource);
  // Two such titles come to 2,000,000 characters, which leaves 97,152 of the 2,097,152 for the
  // markup, so both fit. A third brings the text to about 3,000,000 and must fail.
  const std::string title(1'000'000, 't');
  EXPECT_TRUE(big.add(kRunning, 0, std::nullopt, title, "", ""));
  EXPECT_TRUE(big.add(kRunning, 1, std::nullopt, title, "", ""));
  EXPECT_EQ(comet_outcome(big.add(kRunning, 2, std::nullopt, title, "", "")), "comet-normalized-limit");
  // The flag is reported even on a writer whose last add has just failed on size, so a canceled
  // job ends with "canceled" and not with the size code.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(comet_outcome(big.add(cancel, 3, std::nullopt, "t", "", "")), "canceled");
}

TEST(OfficialSchedule, OffersAFeedRowOnlyForExactProviderIds) {
  const auto kids = official_kids_feed_row({"PBSKids.us", "PBSKids.us@SD", "PBSKids.us"});
  ASSERT_TRUE(kids);
  EXPECT_EQ(*kids, (GuidePackSuggestion{"Official PBS KIDS \u00B7 national 24/7 feed",
                                        std::string(settings::kPbsKidsLivePageAddress), 2}));
  // Other letter case, a trailing space or another provider's id each give no row: ids are
  // compared as they stand, without folding or trimming.
  EXPECT_FALSE(official_kids_feed_row({"pbskids.us", "PBSKids.us ", "Comet.us"}));
  const auto comet = official_comet_feed_row({"x", "Comet.us@SD"});
  ASSERT_TRUE(comet);
  EXPECT_EQ(comet->channels, 1);
  EXPECT_EQ(comet->location, settings::kCometSchedulePageAddress);
  EXPECT_FALSE(official_comet_feed_row({}));
  // Repeated ids are kept, in their order, so the size of the result is not a count of distinct
  // stations.
  EXPECT_EQ(comet_station_ids({"Comet.us", "a", "Comet.us"}), (std::vector<std::string>{"Comet.us", "Comet.us"}));
}

TEST(CometSchedule, StartsTheDaysBeforeNoonWithTheDayBefore) {
  // A failed call becomes a zero date, which equals none of the expected days, so an error shows
  // up as a plain mismatch and does not dereference an empty Result.
  const auto first_of = [](std::int64_t now) {
    auto days = comet_schedule_days(now);
    return days ? days->front() : year_month_day{};
  };
  const year_month_day july5{year(2025), July, day(5)};
  // The change falls exactly at noon: one second earlier still starts with 4 July, while 12:00:00
  // itself already belongs to 5 July.
  EXPECT_EQ(first_of(new_york_ms(july5, 11, 59, 59)), (year_month_day{year(2025), July, day(4)}));
  EXPECT_EQ(first_of(new_york_ms(july5, 12, 0, 0)), july5);
  // 1 January before noon: 31 December of the year before; 03:00 UTC is still 22:00 there.
  EXPECT_EQ(first_of(new_york_ms({year(2025), January, day(1)}, 9, 0)), (year_month_day{year(2024), December, day(31)}));
  const auto days = comet_schedule_days(new_york_ms(july5, 13, 0));
  ASSERT_TRUE(days);
  ASSERT_EQ(days->size(), 8u);
  EXPECT_EQ(days->back(), (year_month_day{year(2025), July, day(12)}));

  const auto request = comet_schedule_request(new_york_ms(july5, 13, 0));
  ASSERT_TRUE(request) << request.error().code;
  // The address is compared as a whole, which fixes the order of the two parameters and the
  // encoding of each comma as %2C and of the slash as %2F.
  EXPECT_EQ(request->href(), std::string(settings::kCometScheduleEndpoint) +
                                 "?days=2025-07-05%2C2025-07-06%2C2025-07-07%2C2025-07-08%2C2025-07-09%2C2025-07-10"
                                 "%2C2025-07-11%2C2025-07-12&timezone=America%2FNew_York");
  // The largest 64-bit instant lies far outside the years a calendar date can hold, so it has to
  // be refused before it is turned into days.
  EXPECT_EQ(comet_outcome(comet_schedule_days(std::numeric_limits<std::int64_t>::max())), "comet-invalid-clock");
}

TEST(CometSchedule, ReadsTheEasternTimeOfAClockLabel) {
  // The expected number is minutes after midnight of the Eastern time: 7:30 PM is 19 * 60 + 30 =
  // 1170, 12 AM is 0 and 12:15 PM is 735. The Central and Mountain times have to be present but
  // are not checked against the Eastern one: the 12:15 row is accepted with a plain 11 AM CT.
  const std::pair<std::string, std::string> cases[] = {
      {"7 PM Eastern Pacific 6 PM CT 5 PM MT", "1140"},
      {"7:30 PM Eastern Pacific 6:30 PM CT 5:30 PM MT", "1170"},
      {"12 AM Eastern Pacific 11 PM CT 10 PM MT", "0"},
      {"12:15 PM Eastern Pacific 11 AM CT 10 AM MT", "735"},
      {"19:00 Eastern Pacific 6 PM CT 5 PM MT", "comet-invalid-clock-label"},
      {"7 PM Eastern", "comet-invalid-clock-label"},
      {"13 PM Eastern Pacific 6 PM CT 5 PM MT", "comet-invalid-clock-label"},
  };
  for (const auto& [label, expected] : cases) {
    const auto clock = parse_comet_clock_label(label);
    EXPECT_EQ(clock ? std::to_string(clock->count()) : clock.error().code, expected) << label;
  }
}

// The fields are pasted into the page as raw HTML, without escaping, so a test can put entities
// and inline elements into them. Text meant literally has to be written with its entities.
struct Show {
  std::string time;
  std::string title;
  std::string episode;
  std::string description;
};

// The Central and Mountain times are the same for every label. That works because only the Eastern
// time decides the result, while a label without the tail would be refused.
std::string label(std::string_view eastern) { return std::string(eastern) + " Eastern Pacific 1 PM CT 1 PM MT"; }

std::string show_html(const Show& show) {
  std::string html = "<div class=\"single-show\"><div class=\"time\">" + show.time + "</div>";
  html += "<h2 class=\"title\">" + show.title;
  // The episode title sits inside the title's own element, as a nested small, so the parser has to
  // keep the two texts apart before it joins them with a dash. An empty episode or description
  // leaves its element out entirely.
  if (!show.episode.empty()) html += "<small class=\"episode-title\">" + show.episode + "</small>";
  html += "</h2>";
  if (!show.description.empty()) html += "<div class=\"description\">" + show.description + "</div>";
  return html + "</div>";
}

// Surrounds the heading with white space and ends with a self-closed img and br, so each
// successful parse of this fragment also shows that these are tolerated.
std::string fragment(std::string_view heading, const std::vector<Show>& shows) {
  std::string html = "<div><h1 class=\"print-heading\">\n  " + std::string(heading) + " </h1>";
  for (const auto& show : shows) html += show_html(show);
  return html + "<img src=\"x.png\"/><br/></div>";
}

const year_month_day kJan5{year(2025), January, day(5)};

TEST(CometFragment, ReadsProgrammeBlocksAcrossMidnightOnce) {
  // A clock time earlier than the one before it moves to the next date: 1 AM after 11:30 PM is 6
  // January, and 5 AM, being later than 1 AM, stays there. The texts also cover collapsing: the
  // extra spaces in the heading, the line break in "Night film" and the non-breaking space in
  // "Daily news" each end as one plain space.
  const std::string html = fragment("January   5, 2025",
                                    {{label("6 PM"), "News &amp; More", "", "Daily&nbsp;news"},
                                     {"<em>11:30</em><strong>PM</strong> Eastern Pacific 1 PM CT 1 PM MT", "Late", "Part &#x2014; 2", ""},
                                     {label("1 AM"), "  Night\n  film ", "", ""},
                                     {label("5 AM"), "Early", "", ""}});
  const auto entries = parse_comet_fragment(html, kJan5, kRunning);
  ASSERT_TRUE(entries) << entries.error().code;
  const year_month_day jan6{year(2025), January, day(6)};
  EXPECT_EQ(*entries, (std::vector<CometEntry>{
                          {"News & More", "Daily news", new_york_ms(kJan5, 18, 0)},
                          {"Late \u2014 Part \u2014 2", "", new_york_ms(kJan5, 23, 30)},
                          {"Night film", "", new_york_ms(jan6, 1, 0)},
                          {"Early", "", new_york_ms(jan6, 5, 0)},
                      }));
  // A blank fragment is a day without listings: it succeeds with no entries and needs no heading.
  // The replies built further down rely on this for their empty days.
  EXPECT_TRUE(parse_comet_fragment(" \n\t ", kJan5, kRunning).value().empty());
}

TEST(CometFragment, RefusesEveryOtherShapeWithItsCode) {
  const std::vector<Show> one{{label("6 PM"), "T", "", ""}};
  const std::string heading = "January 5, 2025";
  const std::string ok_show = show_html(one[0]);
  // Supplies a root and a correct heading, so that a case fails because of its body and not
  // because of the day.
  const auto wrapped = [&](std::string_view body) { return "<div><h1 class=\"print-heading\">" + heading + "</h1>" + std::string(body) + "</div>"; };
  // Some rows also fix which check comes first. The oversized fragment is all spaces and would
  // otherwise pass as an empty day, so size is tested before content. In the clock rows, 6 PM to 1
  // AM may cross midnight, but 10 AM to 9 AM may not, equal times are refused, and so is 1 PM once
  // midnight has been crossed. "January 05" names the right day but is refused because the heading
  // must match in its exact form.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kCometFragmentLimit + 1, ' '), "comet-fragment-limit"},
      {wrapped("<span>x</span>"), "comet-unsupported-fragment"},
      {wrapped("<p>x</p>"), "comet-unsupported-fragment"},
      {wrapped("<![CDATA[x]]>"), "comet-unsupported-fragment"},
      {wrapped("<?php x?>"), "comet-unsupported-fragment"},
      {wrapped("<div class=\"a;b\"></div>"), "comet-invalid-class"},
      {wrapped("<div class=\"x&#65;\"></div>"), "comet-invalid-class"},
      {wrapped("<div class=x></div>"), "comet-invalid-attribute"},
      {wrapped("<a class=\"single-show\"></a>"), "comet-nested-programme"},
      {wrapped("<div class=\"single-show\"><div class=\"single-show\"></div></div>"), "comet-nested-programme"},
      {wrapped("<h1 class=\"print-heading\">x</h1>"), "comet-invalid-heading"},
      {wrapped("<div class=\"single-show\"><div class=\"time\">" + label("6 PM") +
               "</div><div class=\"title\">a</div><div class=\"title\">b</div></div>"),
       "comet-duplicate-field"},
      {wrapped("<div class=\"single-show\"><div class=\"title\">a</div></div>"), "comet-missing-field"},
      {wrapped("</em>"), "comet-invalid-close"},
      {wrapped("<em></strong>"), "comet-invalid-close"},
      {wrapped(show_html({label("6 PM"), "a &euro; b", "", ""})), "comet-unsupported-entity"},
      {wrapped("a & b"), "comet-invalid-fragment"},
      {wrapped("<div class=\"single-show\"><div class=\"time\">" + label("6 PM") + "</div><div class=\"title\">" +
               std::string(8'193, 'x') + "</div></div>"),
       "comet-field-limit"},
      {"<div><h1 class=\"print-heading\">January 05, 2025</h1>" + ok_show + "</div>", "comet-fragment-day-mismatch"},
      {"<div>" + ok_show + "</div>", "comet-fragment-day-mismatch"},
      {"<div><h1 class=\"print-heading\">" + heading + "</h1>" + ok_show, "comet-fragment-day-mismatch"},
      {wrapped(show_html({"19:00", "T", "", ""})), "comet-invalid-clock-label"},
      {wrapped(show_html({label("10 AM"), "a", "", ""}) + show_html({label("9 AM"), "b", "", ""})), "comet-clock-order"},
      {wrapped(show_html({label("6 PM"), "a", "", ""}) + show_html({label("6 PM"), "b", "", ""})), "comet-clock-order"},
      {wrapped(show_html({label("6 PM"), "a", "", ""}) + show_html({label("1 AM"), "b", "", ""}) +
               show_html({label("1 PM"), "c", "", ""})),
       "comet-clock-order"},
      {wrapped(show_html({label("6 PM"), " ", "", ""})), "comet-invalid-title"},
      {wrapped(show_html({label("6 PM"), "t", std::string(1'025, 'e'), ""})), "comet-invalid-title"},
  };
  for (const auto& [html, expected] : cases) {
    // Only the start of the fragment is printed on failure, since the longest case is more than
    // 262,144 characters.
    EXPECT_EQ(comet_outcome(parse_comet_fragment(html, kJan5, kRunning)), expected) << html.substr(0, 160);
  }
  std::string many = "<div><h1 class=\"print-heading\">" + heading + "</h1>";
  // All 129 programmes share one time, which alone would be a clock-order error. The expected code
  // shows that the number of programmes is checked before their times are compared.
  for (int i = 0; i < 129; ++i) many += show_html({label("6 PM"), "t", "", ""});
  EXPECT_EQ(comet_outcome(parse_comet_fragment(many + "</div>", kJan5, kRunning)), "comet-programme-limit");
  // The spring gap in New York: 02:30 on 9 March 2025 does not exist.
  const year_month_day march8{year(2025), March, day(8)};
  // The heading and the day argument both say 8 March. The 2:30 AM programme follows 11 PM, so it
  // moves to 9 March, and only there does it meet the missing hour.
  EXPECT_EQ(comet_outcome(parse_comet_fragment("<div><h1 class=\"print-heading\">March 8, 2025</h1>" +
                                                show_html({label("11 PM"), "a", "", ""}) +
                                                show_html({label("2:30 AM"), "b", "", ""}) + "</div>",
                                            march8, kRunning)),
            "comet-ambiguous-or-nonexistent-local-time");
  std::atomic<bool> cancel{true};
  // The fragment is one that would parse, so the set flag is the only reason for the refusal.
  EXPECT_EQ(comet_outcome(parse_comet_fragment(wrapped(ok_show), kJan5, cancel)), "canceled");
}

std::string month_day(year_month_day day) {
  static const char* months[] = {"January", "February", "March", "April", "May", "June", "July",
                                 "August", "September", "October", "November", "December"};
  // The day is written without a leading zero because the parser refuses a padded one in the
  // heading. Months count from 1 and the table from 0, hence the subtraction.
  return std::string(months[static_cast<unsigned>(day.month()) - 1]) + " " + std::to_string(static_cast<unsigned>(day.day())) +
         ", " + std::to_string(static_cast<int>(day.year()));
}

std::string iso(year_month_day day) {
  char text[16];
  // Pads month and day to two digits, as the keys of the reply need. A four-digit year gives 10
  // characters and the terminator, well within the 16.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// Escapes only quotes and line breaks, which is enough for the fragments built here. A text with a
// backslash, a tab or another control character would need more, or the reply would stop being
// valid JSON.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out + "\"";
}

// The endpoint's reply for the eight days from `first`, each day from `day_shows` (empty when absent).
std::string reply_for(year_month_day first, const std::map<int, std::vector<Show>>& day_shows, int days = 8) {
  std::string json = "{\"html\":{";
  for (int i = 0; i < days; ++i) {
    // Adding on sys_days carries over month and year ends. The full name std::chrono::days is
    // needed because the parameter called days hides the short one.
    const year_month_day day{sys_days(first) + std::chrono::days(i)};
    const auto found = day_shows.find(i);
    // A day without shows still gets its key, with a blank fragment as its value, because a
    // missing key would be refused as a day mismatch.
    json += (i ? "," : "") + json_string(iso(day)) + ":" +
            json_string(found == day_shows.end() ? " " : fragment(month_day(day), found->second));
  }
  return json + "}}";
}

TEST(CometSchedule, MergesTheDaysIntoOneReadableGuide) {
  const year_month_day july5{year(2025), July, day(5)};
  // 13:00 is past noon, so the schedule starts with 5 July itself, the first day of the reply. A
  // time before noon would ask for 4 July first, and the same reply would be refused.
  const std::int64_t now = new_york_ms(july5, 13, 0);
  // The last programme of day 0 is also the last of day 1's night: merged into one.
  const std::string reply = reply_for(july5, {{0, {{label("6 PM"), "A", "", "about A"}, {label("1 AM"), "B", "", ""}}},
                                              {1, {{label("1 AM"), "B", "", ""}}}});
  const auto text = convert_comet_schedule(reply, now, kRunning);
  ASSERT_TRUE(text) << text.error().code;
  // Reading the text back with the application's own XMLTV reader shows that it is usable, not
  // only that it has the expected characters.
  const auto guide = parse_xmltv_guide(*text, kGuideJobParseLimits, kRunning);
  ASSERT_TRUE(guide) << guide.error();
  ASSERT_EQ(guide->channels.size(), 1u);
  EXPECT_EQ(guide->channels[0].id, "Comet.us@SD");
  ASSERT_EQ(guide->programs.size(), 2u);
  EXPECT_EQ(guide->programs[0].title, "A");
  // A programme ends where the next one starts, so A runs from 6 PM on 5 July to 1 AM on 6 July. B
  // is the last in both fragments, has no stop in either, and the two equal copies become one
  // programme without an end.
  EXPECT_EQ(guide->programs[0].stop_ms, std::optional(new_york_ms({year(2025), July, day(6)}, 1, 0)));
  EXPECT_EQ(guide->programs[0].description, std::optional<std::string>("about A"));
  EXPECT_FALSE(guide->programs[1].stop_ms);

  // Through the decoding step, by the page's exact address.
  const GuideBytes bytes(reply.begin(), reply.end());
  // The clock passed here must be the one the reply was built for, because the conversion works
  // out the expected days from it again.
  const auto decoded = decode_guide_input(bytes, settings::kCometSchedulePageAddress, now, kRunning);
  ASSERT_TRUE(decoded) << decoded.error().code;
  EXPECT_EQ(guide_text(*decoded), *text);
}

TEST(CometSchedule, RefusesRepliesThatDoNotFitTheDays) {
  const year_month_day july5{year(2025), July, day(5)};
  const std::int64_t now = new_york_ms(july5, 13, 0);
  const std::map<int, std::vector<Show>> one{{0, {{label("6 PM"), "A", "", ""}}}};
  std::string extra_member = reply_for(july5, one);
  // Inserting before the last character puts the new member after the closed "html" object but
  // still inside the outer one, so the JSON stays well formed and is refused for its shape alone.
  extra_member.insert(extra_member.size() - 1, ",\"more\":1");
  std::string repeated_html = reply_for(july5, one);
  // The second "html" is empty, so a parser that let either copy win without a word would hide the
  // repeat. It has to be refused as such.
  repeated_html.insert(repeated_html.size() - 1, ",\"html\":{}");
  std::string ninth = reply_for(july5, one, 9);
  // The oversized reply is nothing but spaces and so is not JSON either; its code shows that the
  // size is checked before parsing. Eight blank days are each valid, but together they hold no
  // programme and are refused as an empty schedule.
  const std::pair<std::string, std::string> cases[] = {
      {reply_for(july5, one, 7), "comet-response-day-mismatch"},
      {ninth, "comet-response-day-mismatch"},
      {reply_for({year(2025), July, day(4)}, one), "comet-response-day-mismatch"},  // built before noon
      {extra_member, "comet-invalid-json"},
      {repeated_html, "comet-invalid-json"},
      {reply_for(july5, one) + "x", "comet-invalid-json"},
      {std::string(kCometReplyLimit + 1, ' '), "comet-response-limit"},
      {reply_for(july5, {}), "comet-empty-or-excessive-schedule"},
      // Last of day 0 without a stop, but followed on day 1: a conflict.
      {reply_for(july5, {{0, {{label("6 PM"), "A", "", ""}, {label("1 AM"), "B", "", ""}}},
                         {1, {{label("1 AM"), "B", "", ""}, {label("2 AM"), "C", "", ""}}}}),
       "comet-conflicting-programmes"},
  };
  for (const auto& [reply, expected] : cases) {
    EXPECT_EQ(comet_outcome(convert_comet_schedule(reply, now, kRunning)), expected) << reply.substr(0, 100);
  }
}

TEST(CometSchedule, IsFetchedFromTheEndpointNeverThePage) {
  const auto identity = discovery::testing::make_self_signed_identity({"www.comet-tv.example"});
  const year_month_day july5{year(2025), July, day(5)};
  const std::int64_t now = new_york_ms(july5, 13, 0);
  const std::string reply = reply_for(july5, {{0, {{label("6 PM"), "A", "", ""}}}});
  // The handler captures both strings by reference, so the loop at the end can change the headers
  // of the next reply without a new server. They are changed only between fetches. The second
  // string is either empty or a complete header line with its line end.
  std::string content_type = "application/json; charset=UTF-8";
  std::string coding;
  discovery::testing::TestHttpServer server(
      [&](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& connection) {
        connection.send(discovery::testing::TestHttpServer::response(
            200, reply, "Content-Type: " + content_type + "\r\n" + coding));
      },
      identity);
  // The host name resolves through the table, the route leads the connection to the local server's
  // port, and the server's own certificate is supplied for the TLS check, so the test needs no
  // outside network.
  discovery::NetworkAccess network{
      std::make_shared<discovery::testing::TableResolver>(std::map<std::string, std::vector<discovery::IpAddress>>{
          {"www.comet-tv.example", {discovery::testing::ip("93.184.216.34")}}}),
      discovery::testing::loopback_route(server.port()), identity.certificate_pem};
  // Each fetch names the page's address and brings a cached entity tag with conditional set, as
  // for an ordinary guide. The checks below show that neither decides what is sent: the request
  // goes to the endpoint and carries no If-None-Match.
  const auto fetch = [&] {
    return fetch_guide_blocking({.location = std::string(settings::kCometSchedulePageAddress),
                                 .now_ms = now,
                                 .cache = HttpValidators{std::string("\"e\""), std::nullopt},
                                 .conditional = true,
                                 .network = network},
                                kRunning, {});
  };
  const auto fetched = fetch();
  ASSERT_TRUE(fetched) << fetched.error().code;
  EXPECT_FALSE(fetched->not_modified);
  EXPECT_EQ(fetched->validators, HttpValidators{});
  // The fetch returns the JSON reply untouched. Turning it into XMLTV is left to the decoding
  // step.
  EXPECT_EQ(guide_text(fetched->body), reply);
  const auto request = server.requests().back();
  // The request line carries only path and query, so the scheme and host are cut from the expected
  // address before comparing.
  EXPECT_EQ(request.target, comet_schedule_request(now)->href().substr(std::string("https://www.comet-tv.example").size()));
  EXPECT_EQ(request.headers.at("accept"), "application/json");
  EXPECT_FALSE(request.headers.contains("if-none-match"));

  // The media type is compared without regard to case, as "Application/JSON" passes, but the
  // content coding is not: "Identity" is refused and "identity" accepted. A related type such as
  // "text/json" is not enough.
  for (const auto& [type, encoding, expected] :
       {std::tuple<std::string, std::string, std::string>{"text/json", "", "comet-response-unavailable"},
        {"Application/JSON", "Content-Encoding: Identity\r\n", "comet-response-limit-or-coding"},
        {"Application/JSON", "Content-Encoding: identity\r\n", "ok"}}) {
    content_type = type;
    coding = encoding;
    EXPECT_EQ(comet_outcome(fetch()), expected) << type << " " << encoding;
  }
}

}  // namespace
}  // namespace zorvex::guide
