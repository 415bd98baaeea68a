// The pure half of the on-demand requests: the account reference, the provider id form, the
// login taken out of either kind of account, the player_api.php address and the file address
// of a film or an episode, each as a table with its boundary rows.
#include "accounts/account_vod.h"

#include <gtest/gtest.h>

#include <string>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts {
namespace {

// Has no path and no closing slash, unlike most bases in the tables, which are compared with it by
// origin.
constexpr std::string_view kOrigin = "http://provider.example";

// The origin is given apart from the secret, so a row can make the two disagree. That is how the
// rows with other.example reach "account-origin-refused".
VodAccountAccess access_of(Secret secret, std::string_view origin = kOrigin) {
  VodAccountAccess access;
  access.descriptor.id = std::string(testing::kTestAccountId);
  access.descriptor.server_origin = std::string(origin);
  access.descriptor.allow_http = true;
  access.descriptor.revision = {1};
  access.secret = std::move(secret);
  return access;
}

// The default login is the one written into the expected addresses below, so a row passes its own
// only when the login itself is under test.
VodAccountAccess panel(std::string_view base, std::string_view user = "alice", std::string_view password = "s3cr3t") {
  return access_of(Xtream{SensitiveString(std::string(base)), SensitiveString(std::string(user)),
                          SensitiveString(std::string(password))});
}

// Holds nothing but the address, so any login has to be found in its query.
VodAccountAccess playlist(std::string_view url) { return access_of(Playlist{SensitiveString(std::string(url))}); }

// Turns a result into text so that one table can hold both values and codes. The branches are
// chosen at compile time, because reveal() would not compile for a result that carries void.
template <class T>
std::string outcome(const Result<T>& result) {
  if (!result) return result.error().code;
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (std::is_same_v<T, SensitiveString>) {
    return std::string(result->reveal());
  } else {
    return "ok";
  }
}

// The form is checked before the range, and each has its own code. 9223372036854775808 has 19
// digits and passes the form, but is one more than a signed 64-bit number can hold. An account id
// with capitals or one character too few or too many is refused.
TEST(VodAccountReference, FormsAndCodes) {
  const std::string id(testing::kTestAccountId);
  const struct {
    std::uint8_t schema;
    std::string account;
    // Each revision has one accepted spelling: no sign, no leading zero, no letter and not empty.
    // "0" is refused as well, so 1 is the lowest.
    std::string revision;
    std::string expected;  // the revision, or the code
  } rows[] = {
      {1, id, "1", "1"},
      {1, id, "9223372036854775807", "9223372036854775807"},
      {1, id, "9223372036854775808", "account-revision-invalid"},
      {1, id, "99999999999999999999", "account-reference-invalid"},  // 20 digits: the form fails first
      {2, id, "1", "account-reference-invalid"},
      {0, id, "1", "account-reference-invalid"},
      {1, "0123456789ABCDEF0123456789abcdef", "1", "account-reference-invalid"},
      {1, id.substr(1), "1", "account-reference-invalid"},
      {1, id + "0", "1", "account-reference-invalid"},
      {1, id, "0", "account-reference-invalid"},
      {1, id, "07", "account-reference-invalid"},
      {1, id, "+7", "account-reference-invalid"},
      {1, id, "7a", "account-reference-invalid"},
      {1, id, "", "account-reference-invalid"},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_account_reference(row.schema, row.account, row.revision);
    // The schema is cast to int because a stream prints std::uint8_t as a character, which would
    // be unreadable for 0, 1 or 2.
    EXPECT_EQ(parsed ? std::to_string(*parsed) : parsed.error().code, row.expected)
        << int(row.schema) << " " << row.account << " " << row.revision;
  }
}

TEST(VodIds, DigitsOnlyUpTo32) {
  // The last value has 32 digits, far more than 64 bits can hold, so an id has to be handled as
  // text and not as a number.
  for (const std::string_view good : {"0", "0012", "12345678901234567890123456789012"}) {
    EXPECT_TRUE(is_vod_id(good)) << good;
  }
  for (const std::string_view bad : {"", "12a", "-1", "+1", " 1", "1 ", "1.5", "123456789012345678901234567890123"}) {
    EXPECT_FALSE(is_vod_id(bad)) << bad;
  }
}

// A playlist address gives a login only when its last path part is get.php, in any case of
// letters, and both values are there and not empty. Its base is the origin with "/", so /x/ is
// dropped and the port 8080 kept, whereas a panel's base is returned as stored.
TEST(VodLogin, PanelsAndPlaylistGetAddresses) {
  const struct {
    const char* name;
    VodAccountAccess access;
    std::string expected;  // "base|user|password" or the code
  } rows[] = {
      {"panel as stored", panel("http://provider.example/panel/"), "http://provider.example/panel/|alice|s3cr3t"},
      {"get.php in capitals, origin and the root path",
       playlist("http://provider.example:8080/x/GET.PHP?username=bob&password=p%2Fw&type=m3u"),
       "http://provider.example:8080/|bob|p/w"},
      {"the last username wins", playlist("http://provider.example/get.php?username=a&username=b&password=c"),
       "http://provider.example/|b|c"},
      {"form-decoded values", playlist("http://provider.example/get.php?username=a+b&password=c%26d"),
       "http://provider.example/|a b|c&d"},
      {"no password", playlist("http://provider.example/get.php?username=bob"), "account-vod-unavailable"},
      {"an empty password", playlist("http://provider.example/get.php?username=bob&password="),
       "account-vod-unavailable"},
      {"a playlist file", playlist("http://provider.example/list.m3u?username=bob&password=x"),
       "account-vod-unavailable"},
      {"a name that only ends like the script", playlist("http://provider.example/xget.php?username=a&password=b"),
       "account-vod-unavailable"},
      {"not an address", playlist("get.php?username=a&password=b"), "account-vod-unavailable"},
  };
  for (const auto& row : rows) {
    const auto login = require_xtream_login(row.access.secret);
    // The three parts are joined with "|", so one comparison also shows that none of them was
    // swapped or left encoded, as in p%2Fw becoming p/w.
    const std::string got = login ? std::string(login->server_base.reveal()) + "|" +
                                        std::string(login->username.reveal()) + "|" +
                                        std::string(login->password.reveal())
                                  : login.error().code;
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

TEST(VodPlayerApiAddress, LoginActionThenParametersInOrder) {
  // The action is placed in the middle and given twice on purpose. It must come out directly after
  // the login, ahead of category_id, and the second one must not appear.
  const VodQuery films{{"category_id", "7"}, {"action", "get_vod_streams"}, {"action", "ignored"}};
  const struct {
    const char* name;
    VodAccountAccess access;
    VodQuery query;
    std::string expected;
  } rows[] = {
      {"a sub path", panel("http://provider.example/sub"), films,
       "http://provider.example/sub/player_api.php?username=alice&password=s3cr3t&action=get_vod_streams"
       "&category_id=7"},
      {"the same with its slash", panel("http://provider.example/sub/"), films,
       "http://provider.example/sub/player_api.php?username=alice&password=s3cr3t&action=get_vod_streams"
       "&category_id=7"},
      {"the root, a login with a space and an ampersand", panel("http://provider.example", "al ice", "a&b"),
       {{"action", "get_vod_categories"}},
       "http://provider.example/player_api.php?username=al+ice&password=a%26b&action=get_vod_categories"},
      {"a playlist account's login at the root",
       playlist("http://provider.example/get.php?username=bob&password=pw&output=ts"),
       {{"action", "get_series_info"}, {"series_id", "0012"}},
       "http://provider.example/player_api.php?username=bob&password=pw&action=get_series_info&series_id=0012"},
      {"a base with a query", panel("http://provider.example/panel/?x=1"), films, "account-server-base-invalid"},
      {"a base off the account's origin", panel("http://other.example/panel/"), films, "account-origin-refused"},
      {"a private literal", access_of(Xtream{SensitiveString("http://10.0.0.7/"), SensitiveString("a"),
                                             SensitiveString("b")},
                                      "http://10.0.0.7"),
       films, "account-destination-refused"},
      {"a playlist account without a login", playlist("http://provider.example/list.m3u"), films,
       "account-vod-unavailable"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(vod_player_api_address(row.access, row.query)), row.expected) << row.name;
  }
}

// The login becomes path segments here, so a slash in a password is written %2F and cannot split
// it. "." and ".." are refused because URL handling resolves them as steps in the path, while
// "..." is an ordinary name.
TEST(VodStreamUrl, PathSegmentsAndRefusals) {
  const struct {
    const char* name;
    VodAccountAccess access;
    // Movie gives the path part "movie" and Episode gives "series".
    VodKind kind;
    std::string id;
    // Must already be in lower case and of a known kind: "MKV" is refused here, although the reply
    // readers accept it and store "mkv".
    std::string extension;
    std::string expected;
  } rows[] = {
      {"a film at the root", panel("http://provider.example/"), VodKind::Movie, "12", "mkv",
       "http://provider.example/movie/alice/s3cr3t/12.mkv"},
      {"an episode under /panel/", panel("http://provider.example/panel/"), VodKind::Episode, "5001", "mp4",
       "http://provider.example/panel/series/alice/s3cr3t/5001.mp4"},
      {"the same under /panel", panel("http://provider.example/panel"), VodKind::Episode, "5001", "mp4",
       "http://provider.example/panel/series/alice/s3cr3t/5001.mp4"},
      {"the base's query is dropped", panel("http://provider.example/panel/?token=1"), VodKind::Movie, "1", "ts",
       "http://provider.example/panel/movie/alice/s3cr3t/1.ts"},
      {"a password with / and % stays one segment", panel("http://provider.example/", "alice", "a/b%c"),
       VodKind::Movie, "1", "ts", "http://provider.example/movie/alice/a%2Fb%25c/1.ts"},
      {"leading zeros kept", panel("http://provider.example/"), VodKind::Movie, "0012", "m3u8",
       "http://provider.example/movie/alice/s3cr3t/0012.m3u8"},
      {"a user name of three dots", panel("http://provider.example/", "..."), VodKind::Movie, "1", "ts",
       "http://provider.example/movie/.../s3cr3t/1.ts"},
      {"a playlist account's login", playlist("http://provider.example/get.php?username=bob&password=pw"),
       VodKind::Episode, "3", "mkv", "http://provider.example/series/bob/pw/3.mkv"},
      {"a user name ..", panel("http://provider.example/", ".."), VodKind::Movie, "1", "ts",
       "account-login-path-invalid"},
      {"a password .", panel("http://provider.example/", "alice", "."), VodKind::Movie, "1", "ts",
       "account-login-path-invalid"},
      {"an id with a letter", panel("http://provider.example/"), VodKind::Movie, "12a", "ts",
       "account-vod-reference-invalid"},
      {"an empty id", panel("http://provider.example/"), VodKind::Movie, "", "ts", "account-vod-reference-invalid"},
      {"33 digits", panel("http://provider.example/"), VodKind::Movie, std::string(33, '1'), "ts",
       "account-vod-reference-invalid"},
      {"an upper-case extension", panel("http://provider.example/"), VodKind::Movie, "1", "MKV",
       "account-vod-reference-invalid"},
      {"an unknown extension", panel("http://provider.example/"), VodKind::Movie, "1", "rmvb",
       "account-vod-reference-invalid"},
      {"no login in the playlist", playlist("http://provider.example/list.m3u"), VodKind::Movie, "1", "ts",
       "account-vod-unavailable"},
      {"a base off the origin", panel("http://other.example/"), VodKind::Movie, "1", "ts", "account-origin-refused"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(vod_stream_url(row.access, row.kind, row.id, row.extension)), row.expected) << row.name;
  }
}

TEST(VodProbes, AdmissionAndClosingRefusals) {
  // Each pass starts from a fresh request and ends it another way: by cancelling alone, or by
  // closing and cancelling together.
  for (const bool closing : {false, true}) {
    auto request = testing::make_test_request_context();
    // Both probes are made once and called again after each change, so they have to read the
    // current state on every call and not a copy taken when they were made.
    const auto admission = admission_probe(request.context);
    const auto closed = closing_probe(request.context);
    EXPECT_TRUE(admission().has_value());
    EXPECT_TRUE(closed().has_value());
    // Only the admission asks whether storage is ready.
    request.context->storage_ready->store(false);
    EXPECT_EQ(outcome(admission()), "storage-not-ready");
    EXPECT_TRUE(closed().has_value());
    if (closing) {
      // With both set, the closing code is expected from each probe, so closing must be tested
      // before cancelling.
      request.close();
      request.cancel();
      EXPECT_EQ(outcome(admission()), "application-closing");
      EXPECT_EQ(outcome(closed()), "application-closing");
    } else {
      request.cancel();
      EXPECT_EQ(outcome(admission()), "canceled");
      EXPECT_EQ(outcome(closed()), "canceled");
    }
  }
}

}  // namespace
}  // namespace zorvex::accounts
