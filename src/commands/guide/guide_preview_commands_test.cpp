// The preview commands through the real command table, fetching guides made at test time from
// loopback servers: the preview result and the ticket it leaves, the proposed source, the
// refusals before any fetch, and cancellation by request id while waiting for the parser, while
// fetching and while parsing, with the stored guide unchanged after each.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "commands/guide/guide_command_test_support.h"
#include "commands/guide/guide_preview_commands.h"
#include "commands/guide/guide_preview_test_support.h"
#include "shell/await_in_test.h"

namespace zorvex::guide_commands {
namespace {

using namespace std::chrono_literals;
using shell::testing::RecordedCall;
using testing::GuideFileServer;
using testing::GuideShape;

// Equals the instant `xmltv_time(0)` writes, so programme k of a generated guide starts at `kDayMs
// + k * kHourMs` and stops one hour later.
constexpr std::int64_t kDayMs = 1'797'638'400'000;  // 2026-12-19T00:00Z
constexpr std::int64_t kHourMs = 3'600'000;

// Replies are compared as text: "ok: " followed by the JSON, or "error: " followed by the code.
// `call` returns the finished reply, while `start` leaves the command running so that a test can
// act on it midway.
class GuidePreviewCommands : public testing::GuideCommandTest {
 protected:
  // Stores the source at revision 3 with plain http allowed, because the loopback servers are
  // reached by http URLs. The values are pasted into the SQL unescaped, so they must not contain a
  // single quote.
  void save_source(std::string_view id, std::string_view location, std::string_view kind = "url") {
    sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) VALUES('" + std::string(id) +
        "','Guide','" + std::string(location) + "','" + std::string(kind) + "',1,3,NULL)");
  }
  // Returns without waiting for the reply. The call is recorded on the heap, so its address stays
  // the same while the command runs; the caller keeps the pointer until `outcome_of` has read the
  // result.
  std::unique_ptr<RecordedCall> start(std::string_view name, const std::string& args) {
    auto recorded = std::make_unique<RecordedCall>("main", std::string(name), args);
    dispatch_command(app, recorded->call);
    return recorded;
  }
  // Both ids are pasted into the JSON unescaped, so they must not contain quotes or backslashes.
  static std::string preview_args(std::string_view source, std::string_view request) {
    return R"({"sourceId":")" + std::string(source) + R"(","requestId":")" + std::string(request) + R"("})";
  }
  // The size is read in the same expression that takes the lock, so the lock's temporary is still
  // alive at that point.
  std::size_t tickets() { return (*guides->state.lock())->tickets.size(); }
  std::int64_t stored_programs() { return number("SELECT count(*) FROM guide_program"); }
  std::string cancel(std::string_view request) {
    return call("cancel_playlist", R"({"requestId":")" + std::string(request) + R"("})");
  }
  // The stored guide that every preview must leave alone.
  void store_previous_guide() {
    // Passes revision 3, the one `save_source` writes, so the source must be saved first. Storing
    // the data raises the source to revision 4, which is the number the tests then expect.
    store_guide("g", 3, {{"old", {"Old"}}}, {{"old", kDayMs, kDayMs + kHourMs, "Kept", std::nullopt, {}}}, kDayMs);
  }
};

// The reply with the ticket id replaced by "T" (the id itself is checked apart).
std::string without_ticket(const std::string& reply, std::string* ticket = nullptr) {
  // The key includes the id's opening quote, so `at + key.size()` is the id's first character and
  // `end` its closing quote. For example, "ticket":"ab12" becomes "ticket":"T" and `*ticket`
  // receives ab12.
  const std::string key = R"("ticket":")";
  const auto at = reply.find(key);
  // An error reply has no ticket: it comes back whole, so a failed comparison shows the real
  // error, and `*ticket` is left as it was.
  if (at == std::string::npos) return reply;
  const auto end = reply.find('"', at + key.size());
  if (ticket) *ticket = reply.substr(at + key.size(), end - at - key.size());
  return reply.substr(0, at + key.size()) + "T" + reply.substr(end);
}

// Runs each guide shape against its own server and compares the whole summary, then looks the
// ticket up in the guide state to see that it holds the parsed guide and the source it came from.
TEST_F(GuidePreviewCommands, AFetchedGuideIsSummarisedAndLeftAsATicketPlainOrGzip) {
  struct Case {
    const char* name;
    GuideShape shape;
    bool gzip;
    std::string expected;
  };
  // The default shape has 2 channels with 3 programmes each, hence 6 programmes starting at hours
  // 0, 1 and 2. The last start is therefore `kDayMs` plus 2 hours, and the last stop, where stops
  // are written, plus 3 hours.
  const std::string three_hours = R"("channels":2,"programs":6,"firstStartMs":)" + std::to_string(kDayMs) +
                                  R"(,"lastStartMs":)" + std::to_string(kDayMs + 2 * kHourMs);
  const std::vector<Case> cases = {
      {"plain", {}, false, three_hours + R"(,"lastKnownStopMs":)" + std::to_string(kDayMs + 3 * kHourMs) + "}"},
      {"gzip", {}, true, three_hours + R"(,"lastKnownStopMs":)" + std::to_string(kDayMs + 3 * kHourMs) + "}"},
      {"no stops", {.stops = false}, false, three_hours + R"(,"lastKnownStopMs":null})"},
      {"no programmes", {.programs_per_channel = 0}, false,
       R"("channels":2,"programs":0,"firstStartMs":null,"lastStartMs":null,"lastKnownStopMs":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = testing::xmltv_guide(c.shape);
    GuideFileServer server(c.gzip ? testing::gzip_text(text) : text);
    // Removes the previous case's row so that "g" can be inserted again, at revision 3 and with
    // the new server's URL.
    sql("DELETE FROM guide_source");
    save_source("g", server.url());
    store_previous_guide();
    // Counted after the previous guide is stored, so the later comparison covers only what the
    // preview itself might write.
    const std::int64_t before = stored_programs();
    std::string ticket;
    EXPECT_EQ(without_ticket(call("guide_preview", preview_args("g", "p1")), &ticket),
              R"(ok: {"ticket":"T","sourceId":"g","sourceRevision":4,)" + c.expected);
    EXPECT_EQ(ticket.size(), 32u);
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Reading leaves the ticket in place: taking the same ticket at the end of the case must still
    // succeed.
    const auto held = guide::read_preview_ticket(*guides, ticket);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->source_revision, 4);
    EXPECT_EQ(held->scope->source.location, server.url());
    // Every case keeps the default of 2 channels, so the count is 2 * 3 = 6, or 0 for the case
    // without programmes.
    EXPECT_EQ(held->guide->programs.size(), static_cast<std::size_t>(2 * c.shape.programs_per_channel));
    EXPECT_EQ(stored_programs(), before);  // a preview writes nothing
    ASSERT_TRUE(guide::take_guide_ticket(*guides, ticket));
  }
}

// Previews a source that exists only in the arguments. The reply carries the proposed revision 0
// and ends with "proposed":true, and no row for it may appear in `guide_source`.
TEST_F(GuidePreviewCommands, AProposedSourceIsPreviewedWithoutBeingStored) {
  const auto identity = discovery::testing::make_self_signed_identity({"guide.test"});
  GuideFileServer server(testing::xmltv_guide({.channels = 1, .programs_per_channel = 1}), 0ms, identity);
  // Lets an https URL with a real-looking host name reach the test server: the resolver table
  // answers for guide.test, the route turns the connection to the loopback port, and the server's
  // self-signed certificate is supplied as the one to accept.
  app.manage(std::make_shared<GuidePreviewNetwork>(GuidePreviewNetwork{
      {std::make_shared<discovery::testing::TableResolver>(std::map<std::string, std::vector<discovery::IpAddress>>{
           {"guide.test", {discovery::testing::ip("93.184.216.34")}}}),
       discovery::testing::loopback_route(server.port()), identity.certificate_pem}}));
  const std::string proposed =
      R"({"id":"new","name":"New","location":"https://guide.test/tv.xml","kind":"url","allowHttp":false,"revision":0})";
  EXPECT_EQ(without_ticket(call("guide_preview_proposed_source", R"({"source":)" + proposed + R"(,"requestId":"p"})")),
            R"(ok: {"ticket":"T","sourceId":"new","sourceRevision":0,"channels":1,"programs":1,"firstStartMs":)" +
                std::to_string(kDayMs) + R"(,"lastStartMs":)" + std::to_string(kDayMs) + R"(,"lastKnownStopMs":)" +
                std::to_string(kDayMs + kHourMs) + R"(,"proposed":true})");
  EXPECT_EQ(number("SELECT count(*) FROM guide_source WHERE id='new'"), 0);
  // The proposed source's own checks come before any fetch.
  const std::string plain_http =
      R"({"id":"new","name":"New","location":"http://guide.test/tv.xml","kind":"url","allowHttp":true,"revision":0})";
  // This proposal differs from the accepted one only in its http scheme and in `allowHttp` being
  // true, so setting that flag does not make plain http acceptable here.
  EXPECT_EQ(call("guide_preview_proposed_source", R"({"source":)" + plain_http + R"(,"requestId":"p"})"),
            "error: guide-proposed-source-invalid");
  // The single request belongs to the first, accepted proposal.
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(GuidePreviewCommands, AThirdPreviewRunsFullyAndFindsNoRoomForItsTicket) {
  GuideFileServer server(testing::xmltv_guide({}));
  for (const char* id : {"a", "b", "c"}) save_source(id, server.url());
  // The first 13 characters are enough to tell a ticket from an error; the summary itself is
  // checked elsewhere.
  EXPECT_EQ(call("guide_preview", preview_args("a", "pa")).substr(0, 13), R"(ok: {"ticket")");
  EXPECT_EQ(call("guide_preview", preview_args("b", "pb")).substr(0, 13), R"(ok: {"ticket")");
  EXPECT_EQ(call("guide_preview", preview_args("c", "pc")), "error: guide-preview-ticket-limit");
  EXPECT_EQ(server.requests(), 3u);  // fetched and parsed before the refusal
  // A new preview of a source replaces that source's ticket instead.
  EXPECT_EQ(call("guide_preview", preview_args("a", "pa2")).substr(0, 13), R"(ok: {"ticket")");
  // Sources a and b hold one ticket each: the second preview of a replaced its first, and the
  // refused preview of c left nothing behind.
  EXPECT_EQ(tickets(), 2u);
}

// The server is real and reachable, so its request count of zero shows that each refusal came
// before the fetch.
TEST_F(GuidePreviewCommands, RefusalsBeforeTheFetch) {
  GuideFileServer server(testing::xmltv_guide({}));
  save_source("g", server.url());
  save_source("f", "tv.xml", "file");
  EXPECT_EQ(call("guide_preview", preview_args("f", "p")), "error: guide-input-kind-mismatch");
  EXPECT_EQ(call("guide_preview", preview_args("missing", "p")), "error: guide-source-missing");
  // Leaving the request id out is an argument error that names the field; an empty id, tried next,
  // gets an error code of its own.
  EXPECT_NE(call("guide_preview", R"({"sourceId":"g"})").find("requestId"), std::string::npos);
  EXPECT_EQ(call("guide_preview", preview_args("g", "")), "error: invalid-request-id");
  // Closing comes last because from here on even a valid preview is refused.
  mark_closing(*state);
  EXPECT_EQ(call("guide_preview", preview_args("g", "p")), "error: application-closing");
  EXPECT_EQ(server.requests(), 0u);
  EXPECT_EQ(tickets(), 0u);
}

TEST_F(GuidePreviewCommands, CancelledWhileWaitingForTheParserItNeverFetches) {
  GuideFileServer server(testing::xmltv_guide({}));
  save_source("g", server.url());
  std::stop_source never;
  // The test holds the parser permit until the end of its scope, so both previews below must queue
  // for it. The stop source is never triggered; it only supplies the token the call needs.
  auto permit = zorvex::testing::await_in_test(guide::acquire_guide_parser(*guides, never.get_token()));
  ASSERT_TRUE(permit);
  auto waiting = start("guide_preview", preview_args("g", "p"));
  // Waits until the preview is queued. Without this the duplicate and the cancel could run before
  // the first request is waiting, and the test would no longer exercise that state.
  ASSERT_TRUE(testing::eventually([&] { return guides->parser->waiting() == 1; }));
  // The same request id twice at once: refused at its registration, before the owner.
  EXPECT_EQ(call("guide_preview", preview_args("g", "p")), "error: duplicate-request-id");
  EXPECT_EQ(cancel("p"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(*waiting), "error: canceled");
  EXPECT_EQ(server.requests(), 0u);
  // A cancelled preview must also leave the queue, or the next wait for a count of 1 would be met
  // by the old entry.
  EXPECT_EQ(guides->parser->waiting(), 0u);

  // The owner cancelling it (here: the source is forgotten, as a save does) ends the wait too.
  auto superseded = start("guide_preview", preview_args("g", "p2"));
  ASSERT_TRUE(testing::eventually([&] { return guides->parser->waiting() == 1; }));
  ASSERT_TRUE(guide::forget_guide_source(*guides, "g"));
  EXPECT_EQ(zorvex::testing::outcome_of(*superseded), "error: canceled");
  EXPECT_EQ(guides->parser->waiting(), 0u);
  EXPECT_EQ(server.requests(), 0u);
}

TEST_F(GuidePreviewCommands, CancelledWhileFetchingOrParsingTheStoredGuideStaysAsItWas) {
  // A slow server: the headers, then nothing for 20 s.
  GuideFileServer slow(testing::xmltv_guide({}), 20s);
  save_source("g", slow.url());
  store_previous_guide();
  const std::int64_t before = stored_programs();
  auto fetching = start("guide_preview", preview_args("g", "slow"));
  // The request is counted while the body is still held back, so at this point the preview is in
  // the middle of its fetch.
  ASSERT_TRUE(testing::eventually([&] { return slow.requests() == 1; }));
  // Taken before the cancel, so the measured time includes it. The limit of 10 s is half the
  // server's stall, which leaves room for a slow machine.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel("slow"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(*fetching), "error: canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // long before the server would answer

  // A large guide (about 60 MiB of text, sent as gzip): cancelled once only its parse is left,
  // which is when the parse job's operation is the one in flight.
  const std::string big = testing::xmltv_guide(
      {.channels = 400, .programs_per_channel = 1200, .title_padding = std::string(6, 'x')});
  // 400 * 1200 = 480,000 programmes of about 126 bytes each come to roughly 58 MiB. The lower
  // bound keeps the parse long enough to be caught running; a change to the generated text or the
  // shape can break either bound.
  ASSERT_GT(big.size(), 55u << 20);
  ASSERT_LT(big.size(), 64u << 20);  // within the decoded-text limit: only the cancellation stops it
  GuideFileServer large(testing::gzip_text(big));
  // Changes only the location, directly in the table, so the source's revision stays at 4 for the
  // check at the end.
  sql("UPDATE guide_source SET location='" + large.url() + "' WHERE id='g'");
  auto parsing = start("guide_preview", preview_args("g", "large"));
  // The request count alone is not enough, since it is already 1 while the body is being
  // downloaded.
  ASSERT_TRUE(testing::eventually([&] { return large.requests() == 1 && state->operations->in_flight() == 1; }));
  EXPECT_EQ(cancel("large"), "ok: null");
  EXPECT_EQ(zorvex::testing::outcome_of(*parsing), "error: canceled");
  // Polled because the reply may arrive before the blocking job has noticed the cancellation and
  // ended.
  EXPECT_TRUE(testing::eventually([&] { return state->operations->in_flight() == 0; }));  // the parse job stopped
  EXPECT_EQ(tickets(), 0u);
  EXPECT_EQ(stored_programs(), before);
  EXPECT_EQ(number("SELECT revision FROM guide_source WHERE id='g'"), 4);
}

// Saves a mapping, previews with the receipt it returned, then spoils one condition at a time: the
// receipt's content, the storage root, and the guide revision.
TEST_F(GuidePreviewCommands, AMappedPreviewRunsOnlyWhileItsReceiptHolds) {
  GuideFileServer server(testing::xmltv_guide({.channels = 1, .programs_per_channel = 1}));
  // Inserts the source and its channel directly, without `store_guide`, so the source stays at
  // revision 1, the number the preview reports.
  sql("INSERT INTO guide_source(id,name,location,kind,allow_http,revision,updated_ms) VALUES('g','Guide','" +
      server.url() + "','url',1,1,NULL);"
      "INSERT INTO guide_channel VALUES('g','news.one','[\"News One\"]','news one')");
  const std::string mapping =
      R"({"catalogSourceId":"s1","appChannelId":"c1","guideSourceId":"g","xmltvChannelId":"news.one"})";
  const std::string saved = call("guide_save_mapping_receipt", R"({"mapping":)" + mapping + R"(,"requestId":"m"})");
  ASSERT_EQ(saved.rfind("ok: ", 0), 0u) << saved;
  // The reply after the 4 characters of "ok: " is the receipt as JSON, and it is handed back
  // unchanged as the command's argument.
  const std::string receipt = saved.substr(4);
  // The request id "pm" can be reused because each call has finished before the next one starts.
  auto mapped = [&](const std::string& with) {
    return call("guide_preview_mapped", R"({"receipt":)" + with + R"(,"requestId":"pm"})");
  };
  EXPECT_EQ(without_ticket(mapped(receipt)),
            R"(ok: {"ticket":"T","sourceId":"g","sourceRevision":1,"channels":1,"programs":1,"firstStartMs":)" +
                std::to_string(kDayMs) + R"(,"lastStartMs":)" + std::to_string(kDayMs) + R"(,"lastKnownStopMs":)" +
                std::to_string(kDayMs + kHourMs) + "}");
  EXPECT_EQ(server.requests(), 1u);

  // Alters one field and keeps the rest as issued, so the refusal can only come from
  // `rootGeneration`.
  auto broken = boost::json::parse(receipt).as_object();
  broken["rootGeneration"] = "0";
  EXPECT_EQ(mapped(boost::json::serialize(broken)), "error: guide-mapping-receipt-invalid");
  // A storage root replaced since the save.
  { ASSERT_TRUE(state->storage->begin_generation().has_value()); }
  EXPECT_EQ(mapped(receipt), "error: scan-manifest-root-changed");
  // Any guide write since the save ends the receipt's use for a preview.
  sql("UPDATE guide_meta SET revision=revision+1");
  EXPECT_EQ(mapped(receipt), "error: guide-mapping-scope-changed");
  EXPECT_EQ(server.requests(), 1u);  // none of the refusals fetched
}

}  // namespace
}  // namespace zorvex::guide_commands
