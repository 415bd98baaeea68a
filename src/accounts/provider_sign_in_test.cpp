/*
 * Checks the number readers that the sign-in depends on, then the sign-in reply, the request
 * addresses and the film container reader. Tables pair an input with the expected value or error
 * code, and helpers reduce a result to one string for comparison. Time is passed in as a number,
 * so the expiry cases do not depend on the clock.
 */
#include "accounts/provider_sign_in.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "accounts/provider_json.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

// An id may arrive as a JSON number or a string and ends as plain digits without a sign or leading
// zeros. Whole floating values pass, so 7.0 gives "7" and 1e15 is written out in full, but 9e15 is
// refused although the much larger integer 9999999999999999999 is accepted. Strings are held to
// the same form without trimming, so "007", "+7" and " 7" fail.
TEST(ProviderJson, IdentifiersTakeOneCanonicalForm) {
  const struct {
    const char* json;
    std::string expected;
  } rows[] = {
      {"7", "7"},
      {"7.0", "7"},
      {"0", "0"},
      {"1e15", "1000000000000000"},
      {"\"42\"", "42"},
      {"\"0\"", "0"},
      {"\"9999999999999999999\"", "9999999999999999999"},
      {"9999999999999999999", "9999999999999999999"},
      {"18446744073709551615", "account-provider-id-invalid"},  // 20 digits
      {"\"10000000000000000000\"", "account-provider-id-invalid"},
      {"-1", "account-provider-id-invalid"},
      {"7.5", "account-provider-id-invalid"},
      {"9e15", "account-provider-id-invalid"},
      {"-0.0", "0"},
      {"\"007\"", "account-provider-id-invalid"},
      {"\"+7\"", "account-provider-id-invalid"},
      {"\" 7\"", "account-provider-id-invalid"},
      {"\"\"", "account-provider-id-invalid"},
      {"\"\xd9\xa3\"", "account-provider-id-invalid"},  // an Arabic-Indic digit
      {"true", "account-provider-id-invalid"},
      {"null", "account-provider-id-invalid"},
      {"[1]", "account-provider-id-invalid"},
      {"{}", "account-provider-id-invalid"},
  };
  for (const auto& row : rows) {
    const auto id = parse_provider_id(bj::parse(row.json));
    EXPECT_EQ(id ? *id : id.error().code, row.expected) << row.json;
  }
}

// Three outcomes are kept apart: absent, a value and an error. Missing, null and "" all count as
// absent, but " " is malformed. The bound is inclusive, so with 10 the value 10 passes and 11
// fails, with a different code from a malformed number.
TEST(ProviderJson, BoundedIntegers) {
  const struct {
    const char* json;  // null: the field is missing
    std::uint64_t bound;
    std::string expected;
  } rows[] = {
      {nullptr, 10, "absent"},
      {"null", 10, "absent"},
      {"\"\"", 10, "absent"},
      {"\"5\"", 10, "5"},
      {"10", 10, "10"},
      {"11", 10, "account-status-invalid"},
      {"true", 10, "account-provider-id-invalid"},
      {"\" \"", 10, "account-provider-id-invalid"},
  };
  for (const auto& row : rows) {
    // The parsed value is held in a local because the reader is given a pointer to it, and a
    // missing field is passed as a null pointer.
    const auto value = row.json ? std::optional(bj::parse(row.json)) : std::nullopt;
    const auto read = read_bounded_integer(value ? &*value : nullptr, row.bound);
    // The error is tested first, since the inner optional exists only in a successful result.
    const std::string outcome = !read ? read.error().code : *read ? std::to_string(**read) : "absent";
    EXPECT_EQ(outcome, row.expected) << (row.json ? row.json : "(missing)");
  }
}

// Takes only the members of "user_info" and wraps them into a whole reply. The default time is
// exactly second 1,700,000,000, which the expiry rows lie on or just after.
std::string sign_in(std::string_view user_info, std::int64_t now_ms = 1'700'000'000'000) {
  const auto read = parse_xtream_auth("{\"user_info\":{" + std::string(user_info) + "}}", now_ms);
  if (!read) return read.error().code;
  std::string out = "ok";
  for (const auto& format : read->output_formats) out += " " + format;
  out += read->max_connections ? " max " + std::to_string(*read->max_connections) : " no max";
  return out;
}

TEST(XtreamSignIn, RepliesAndTheirCodes) {
  // A prefix that signs in by itself, so a row that adds one field to it is decided by that field
  // alone.
  const std::string active = R"("auth":1,"status":"Active")";
  // Seventeen entries, one above `kOutputFormatLimit`. Each is a valid "ts", so only the length
  // can cause the refusal.
  std::string seventeen = R"("allowed_output_formats":[)";
  for (int i = 0; i < 17; ++i) seventeen += std::string(i ? "," : "") + "\"ts\"";
  seventeen += "]";
  // "auth" as 0 or missing is a refusal, while 2 breaks the bound and true is not a number at all.
  // An "exp_date" of "0" is a real time long past, not a sign for no expiry; null means none.
  // Format names are compared with their case, so "M3U8" is ignored like any unknown name and the
  // sign-in still succeeds. An empty "max_connections" is absent, and 1000 is the last value
  // allowed.
  const struct {
    std::string user_info;
    std::string expected;
  } rows[] = {
      {R"("auth":"1","status":"Active")", "ok no max"},
      {R"("auth":1,"status":"ACTIVE","max_connections":"2","active_cons":"0")", "ok max 2"},
      {R"("auth":true,"status":"Active")", "account-provider-id-invalid"},
      {R"("auth":2,"status":"Active")", "account-status-invalid"},
      {R"("auth":0,"status":"Active")", "account-authentication-refused"},
      {R"("auth":"0","status":"Active")", "account-authentication-refused"},
      {R"("status":"Active")", "account-authentication-refused"},
      {R"("auth":1)", "account-status-invalid"},
      {R"("auth":1,"status":5)", "account-status-invalid"},
      {R"("auth":1,"status":"Expired")", "account-inactive-or-expired"},
      {R"("auth":1,"status":"Active ")", "account-inactive-or-expired"},
      {active + R"(,"exp_date":"0")", "account-inactive-or-expired"},
      {active + R"(,"exp_date":null)", "ok no max"},
      {active + R"(,"exp_date":"1700000000")", "account-inactive-or-expired"},  // the current second
      {active + R"(,"exp_date":"1700000001")", "ok no max"},
      {active + R"(,"exp_date":"soon")", "account-provider-id-invalid"},
      {active + R"(,"allowed_output_formats":["m3u8","ts","rtmp"])", "ok ts m3u8 no max"},
      {active + R"(,"allowed_output_formats":["M3U8","hls"])", "ok no max"},
      {active + R"(,"allowed_output_formats":[])", "ok no max"},
      {active + R"(,"allowed_output_formats":null)", "ok no max"},
      {active + R"(,"allowed_output_formats":"ts")", "account-output-formats-invalid"},
      {active + R"(,"allowed_output_formats":["ts",1])", "account-output-formats-invalid"},
      {active + "," + seventeen, "account-output-formats-invalid"},
      {active + R"(,"max_connections":1001)", "account-status-invalid"},
      {active + R"(,"max_connections":"")", "ok no max"},
      {active + R"(,"max_connections":1000)", "ok max 1000"},
      {active + R"(,"active_cons":"1001")", "account-status-invalid"},
  };
  for (const auto& row : rows) EXPECT_EQ(sign_in(row.user_info), row.expected) << row.user_info;
}

TEST(XtreamSignIn, MalformedReplies) {
  // The last body holds a complete and acceptable reply followed by extra text, which makes the
  // whole body invalid JSON. The array bodies show that both the root and "user_info" have to be
  // objects.
  for (const std::string_view body : {"", "<html></html>", "{\"user_info\":[]}", "{\"other\":{}}", "[]",
                                      "{\"user_info\":{\"auth\":1,\"status\":\"Active\"}} trailing"}) {
    const auto read = parse_xtream_auth(body, 0);
    // Stops the test on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().code, "account-auth-response-invalid") << body;
  }
}

TEST(XtreamRequests, EndpointsLandInsideTheBasePath) {
  const std::string origin = "https://panel.example";
  // The user "al ice" and the password "p&w=/%" need escaping: the space becomes "+" and the other
  // marks become percent codes. A base path is kept with or without its final "/", the host is put
  // in lower case and the default port 443 is dropped. A bare "?" is already a query and is
  // refused, whereas "#" and a wrong scheme fail the origin check, and a user name in the base
  // fails as an invalid address.
  const struct {
    std::string base;
    const char* endpoint;
    std::optional<std::string_view> action;
    std::string expected;
  } rows[] = {
      {"https://panel.example", "player_api.php", std::nullopt,
       "https://panel.example/player_api.php?username=al+ice&password=p%26w%3D%2F%25"},
      {"https://panel.example/panel", "player_api.php", "get_live_streams",
       "https://panel.example/panel/player_api.php?username=al+ice&password=p%26w%3D%2F%25&action=get_live_streams"},
      {"https://PANEL.example:443/a/b/", "xmltv.php", std::nullopt,
       "https://panel.example/a/b/xmltv.php?username=al+ice&password=p%26w%3D%2F%25"},
      {"https://panel.example/?", "player_api.php", std::nullopt, "account-server-base-invalid"},
      {"https://panel.example/?x=1", "xmltv.php", "get_live_categories", "account-server-base-invalid"},
      {"http://panel.example/", "player_api.php", std::nullopt, "account-origin-refused"},
      {"https://panel.example/#", "player_api.php", std::nullopt, "account-origin-refused"},
      {"https://user@panel.example/", "player_api.php", std::nullopt, "account-address-invalid"},
  };
  for (const auto& row : rows) {
    const auto built = xtream_login_form(row.base, row.endpoint, "al ice", "p&w=/%", row.action, origin);
    EXPECT_EQ(built ? built->href() : built.error().code, row.expected) << row.base;
  }
  // Base and expected origin agree here, so the refusal comes from the destination, a host in a
  // private IPv4 range.
  const auto refused =
      xtream_login_form("https://10.0.0.5/", "player_api.php", "a", "b", std::nullopt, "https://10.0.0.5");
  EXPECT_EQ(refused.error().code, "account-destination-refused");
}

TEST(XtreamFilmInfo, ContainerExtension) {
  // "MKV " shows that case and outer spaces are normalised. In the second row the extension in
  // "movie_data" is not accepted, so the one in "info" is used. A number, or a "movie_data" that
  // is not an object, gives nothing and no error.
  const struct {
    const char* body;
    std::optional<std::string> expected;
  } rows[] = {
      {R"({"movie_data":{"container_extension":"MKV "}})", "mkv"},
      {R"({"movie_data":{"container_extension":"divx"},"info":{"container_extension":"mp4"}})", "mp4"},
      {R"({"info":{"container_extension":"m3u8"}})", "m3u8"},
      {R"({"movie_data":{"container_extension":4}})", std::nullopt},
      {R"({"movie_data":"mkv"})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(read_vod_container_info(row.body), row.expected) << row.body;
}

}  // namespace
}  // namespace zorvex::accounts
