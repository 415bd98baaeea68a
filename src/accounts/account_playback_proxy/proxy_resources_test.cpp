// The source policy and the media tokens of a proxy session, and the vocabulary its failure
// traces use.
#include "accounts/account_playback_proxy/proxy_resources.h"

#include <gtest/gtest.h>

#include "accounts/account_playback_proxy/proxy_trace.h"
#include "accounts/account_playback_proxy/proxy_trace_test_support.h"
#include "platform/playback_trace_store.h"

namespace zorvex::accounts {
namespace {

// Throws when the text does not parse, so a mistyped address ends the test instead of passing for
// a refusal.
discovery::Url url(std::string_view text) { return discovery::parse_url(text).value(); }

// The account is https unless a test says otherwise, which makes the stricter redirect rule the
// default. No primary token is set, so every entry can go idle until a test names one.
ProxySession resource_session(std::string origin = "https://tv.example") {
  return ProxySession{.session_token = std::string(64, 'b'),
                      .base_address = "http://127.0.0.1:4000",
                      .source_origin = std::move(origin),
                      .generation = 1};
}

// For the non-public hosts the allowed origin equals the address's own origin, so their refusal
// comes from the address rule and not from an origin mismatch.
TEST(AccountProxyResources, SourceCheck) {
  struct Case {
    std::string address;
    std::string origin;
    bool passes;
  };
  // The default port 443 is equal to no port, while 8443 is another origin. The mapped address
  // needs its origin in hex form: 10.0 is `a00` and 0.1 is `1`, giving `[::ffff:a00:1]`.
  const std::vector<Case> cases = {
      {"https://tv.example/live/a.ts", "https://tv.example", true},
      {"https://tv.example:443/live/a.ts", "https://tv.example", true},
      {"https://tv.example:8443/a.ts", "https://tv.example", false},
      {"http://tv.example/a.ts", "https://tv.example", false},
      {"https://tv.example/a.ts#frag", "https://tv.example", false},
      {"https://user@tv.example/a.ts", "https://tv.example", false},
      {"https://:pw@tv.example/a.ts", "https://tv.example", false},
      {"ftp://tv.example/a.ts", "ftp://tv.example", false},
      {"http://192.168.1.20/a.ts", "http://192.168.1.20", false},
      {"http://127.0.0.1:8080/a.ts", "http://127.0.0.1:8080", false},
      {"http://[::1]/a.ts", "http://[::1]", false},
      {"http://[::ffff:10.0.0.1]/a.ts", "http://[::ffff:a00:1]", false},
      {"http://93.184.216.34/a.ts", "http://93.184.216.34", true},
      {"http://10.example/a.ts", "http://10.example", true},  // a name that merely starts with digits
      {"https://tv.example/" + std::string(16400, 'p'), "https://tv.example", false},
  };
  for (const auto& c : cases) {
    // The message is cut to 60 characters so that the case with a 16,400-character path does not
    // flood the output.
    EXPECT_EQ(check_proxy_source_url(url(c.address), c.origin).has_value(), c.passes) << c.address.substr(0, 60);
  }
  // The downgrade from https to http has its own code. An https target on a private address gets
  // past that step and fails the source check, as the last expectation shows.
  EXPECT_EQ(check_proxy_redirect(url("http://cdn.example/a.ts"), "https://tv.example").error().code,
            "account-proxy-redirect-refused");
  EXPECT_TRUE(check_proxy_redirect(url("https://cdn.example/a.ts"), "http://tv.example"));
  EXPECT_TRUE(check_proxy_redirect(url("http://cdn.example/a.ts"), "http://tv.example"));
  EXPECT_EQ(check_proxy_redirect(url("https://10.1.1.1/a.ts"), "https://tv.example").error().code,
            "account-proxy-source-refused");
}

// Three fresh sessions keep the limits apart: the first fills the extra origins, the second the
// number of entries, the third the bytes of stored addresses.
TEST(AccountProxyResources, RegistrationReusesAdmitsOriginsAndKeepsItsLimits) {
  auto s = resource_session();
  const auto first = register_proxy_resources(s, url("https://tv.example/a.ts")).value();
  // Equal addresses share one token, so the second call returns the same text and leaves the count
  // at one.
  EXPECT_EQ(register_proxy_resources(s, url("https://tv.example/a.ts")).value(), first);
  EXPECT_TRUE(first.starts_with("http://127.0.0.1:4000/account/" + std::string(64, 'b') + "/media/"));
  EXPECT_EQ(s.resources.size(), 1u);
  // A refused origin must take no place on the list; the count of eight after the loop confirms
  // that this one was not kept.
  EXPECT_EQ(register_proxy_resources(s, url("http://cdn0.example/a.ts")).error().code, "account-proxy-source-refused");
  // Each host name is a new origin and uses one of the eight places. The account's own origin is
  // held separately and uses none.
  for (int i = 1; i <= 8; ++i) {
    ASSERT_TRUE(register_proxy_resources(s, url("https://cdn" + std::to_string(i) + ".example/a.ts")));
  }
  EXPECT_EQ(s.extra_origins.size(), 8u);
  // The ninth origin meets the limit before any entry is made. The line after it shows that the
  // limit is on origins, since an admitted host can still add addresses.
  EXPECT_EQ(register_proxy_resources(s, url("https://cdn9.example/a.ts")).error().code, "account-proxy-resource-limit");
  EXPECT_TRUE(register_proxy_resources(s, url("https://cdn8.example/b.ts")));  // a known origin still registers

  auto full = resource_session();
  // Short addresses keep the byte total far below its limit, so the refusal after 2048 entries can
  // only come from the count.
  for (int i = 0; i < 2048; ++i) {
    ASSERT_TRUE(register_proxy_resources(full, url("https://tv.example/s" + std::to_string(i) + ".ts")));
  }
  EXPECT_EQ(register_proxy_resources(full, url("https://tv.example/one-more.ts")).error().code,
            "account-proxy-resource-limit");
  auto heavy = resource_session();
  const std::string long_path(16000, 'x');
  // The prefix has 19 bytes, the number one to three and the path 16,000. The 261 addresses add up
  // to 4,181,632 bytes and leave 12,672 of 4,194,304, too little for another 16,020.
  for (int i = 0; i < 261; ++i) {
    ASSERT_TRUE(register_proxy_resources(heavy, url("https://tv.example/" + std::to_string(i) + long_path)));
  }
  // 261 addresses of about 16,022 bytes: the next one would pass 4 MiB.
  EXPECT_EQ(register_proxy_resources(heavy, url("https://tv.example/z" + long_path)).error().code,
            "account-proxy-resource-limit");
}

// Follows one token through its life: usable, idle and refused, then removed. The primary goes
// through the same ageing and stays usable.
TEST(AccountProxyResources, IdleTokensAreRefusedThenSweptButThePrimaryStays) {
  auto s = resource_session();
  const auto primary = register_proxy_resources(s, url("https://tv.example/index.m3u8")).value();
  // The token is the text after the last slash. Registration does not mark an entry as primary, so
  // the test sets it, as the listening code does.
  s.primary_token = primary.substr(primary.rfind('/') + 1);
  const auto segment = register_proxy_resources(s, url("https://tv.example/seg.ts")).value();
  const std::string token = segment.substr(segment.rfind('/') + 1);
  EXPECT_EQ(lookup_proxy_resource(s, token).value(), "https://tv.example/seg.ts");
  // Moves the stored times back instead of waiting. 181 seconds is past the point where an entry
  // counts as idle, and both entries are aged alike.
  for (auto& [key, entry] : s.resources) entry.last_used -= std::chrono::seconds(181);
  // The refused lookup must not renew the time, or the sweep below would find a fresh entry and
  // keep it.
  EXPECT_EQ(lookup_proxy_resource(s, token).error().code, "account-proxy-resource-refused");
  EXPECT_EQ(lookup_proxy_resource(s, s.primary_token).value(), "https://tv.example/index.m3u8");
  EXPECT_EQ(s.resources.size(), 2u);  // refused, but left for the next sweep
  // Any registration triggers the sweep, even one for an unrelated address, and this is what
  // finally removes the idle token.
  ASSERT_TRUE(register_proxy_resources(s, url("https://tv.example/next.ts")));
  EXPECT_EQ(s.resources.count(token), 0u);
  EXPECT_EQ(s.resources.count(s.primary_token), 1u);
  // A well-formed token that was not registered gets the same code as an idle one, so the player
  // cannot tell the two apart.
  EXPECT_EQ(lookup_proxy_resource(s, std::string(64, 'f')).error().code, "account-proxy-resource-refused");
}

// Maps internal failure codes to the short words a trace record may hold. Whatever the tables do
// not list becomes `unknown`.
TEST(AccountProxyTrace, ReasonsAndRelayCodes) {
  EXPECT_EQ(authority_reason("account-playback-session-replaced"), "session-replaced");
  EXPECT_EQ(authority_reason("storage-initializing"), "storage-not-ready");
  EXPECT_EQ(authority_reason("scan-manifest-worker-failed"), "storage-worker");
  EXPECT_EQ(authority_reason("account-media-invalid-x"), "unknown");  // only whole codes match
  EXPECT_EQ(authority_phase_name(AuthorityPhase::generation_before), "generation-before");
  EXPECT_EQ(authority_phase_name(AuthorityPhase::task), "task");
  // The flag changes the result for `account-proxy-timeout`, which becomes `read-timeout` when it
  // is set and `timeout` when it is not.
  const std::vector<std::tuple<std::string, bool, std::string>> relay = {
      {"account-proxy-write-timeout", false, "write-timeout"},
      {"account-proxy-consumer-closed", true, "consumer-closed"},
      {"account-proxy-write-failed", false, "write-error"},
      {"account-proxy-network-failed", false, "network"},
      {"account-proxy-timeout", true, "read-timeout"},
      {"account-proxy-timeout", false, "timeout"},
      {"archive-proxy-dns-private", true, "dns"},
      {"account-proxy-upstream-503", false, "unknown"},
  };
  for (const auto& [reason, timeout, code] : relay) EXPECT_EQ(classify_relay_failure(reason, timeout), code) << reason;
}

// The events reach the playback trace only while it records, and pass its record rules.
TEST(AccountProxyTrace, EventsEnterARecordingTrace) {
  namespace trace = platform::playback_trace;
  // The helper hands over a store that is already recording. It is stopped first so that the next
  // event meets an idle trace, then started again.
  const auto store = testing::recording_trace();
  (void)trace::run_playback_trace_action(*store, trace::TraceAction::Stop);
  trace_relay_failure("paid", "account-proxy-timeout", true, false, false);  // not recording: dropped
  ASSERT_TRUE(trace::run_playback_trace_action(*store, trace::TraceAction::Start));
  trace_relay_failure("paid", "account-proxy-timeout", true, false, false);
  trace_upstream_refused(404);
  // 600 lies outside the range of HTTP statuses. Were it recorded, the count below would be five
  // and the later indexes would shift.
  trace_upstream_refused(600);  // ignored
  trace_account_playback_error(true, AuthorityPhase::generation_before, "account-playback-session-replaced");
  trace_upstream_eof("free", 75200, 12);
  const auto report = testing::stop_recording(*store);  // nothing later records
  ASSERT_TRUE(report);
  // Five events are sent after the start and one is ignored, which leaves four in the order they
  // were sent. The count is asserted because the lines below index the records directly.
  ASSERT_EQ(report->records.size(), 4u);
  const auto& relay = report->records[0].record;
  EXPECT_EQ(relay.mode, "paid");
  EXPECT_EQ(relay.event, "relay-error");
  EXPECT_EQ(relay.values.at("code"), "read-timeout");
  EXPECT_EQ(relay.values.at("timeout"), true);
  const auto& refused = report->records[1].record;
  // A refused upstream answer is filed under `application`, while relay events carry the mode they
  // were given.
  EXPECT_EQ(refused.mode, "application");
  EXPECT_EQ(refused.values.at("httpStatus").to_number<double>(), 404);
  EXPECT_EQ(refused.values.at("responseStarted"), false);
  const auto& authority = report->records[2].record;
  EXPECT_EQ(authority.values.at("authorityPhase"), "generation-before");
  EXPECT_EQ(authority.values.at("authorityReason"), "session-replaced");
  const auto& end = report->records[3].record;
  EXPECT_EQ(end.event, "relay-end");
  EXPECT_EQ(end.values.at("code"), "upstream-eof");
  EXPECT_EQ(end.values.at("receivedBytes").to_number<double>(), 75200);
}

}  // namespace
}  // namespace zorvex::accounts
