/*
 * Turns an account's stored secret into a provider login and builds the two kinds of address that
 * carry it: a player_api.php request, with the login in its query, and a media file, with the
 * login in its path. Both start at require_xtream_login, so the code after it does not care
 * whether the account was stored as a panel login or as a playlist address. Both are built against
 * the account's server_origin. Texts holding the login travel as SensitiveString, and the plain
 * URL parts they were written from are wiped once the text exists.
 */
#include "accounts/account_vod.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "accounts/account_address_policy.h"
#include "accounts/account_catalog_answers.h"
#include "accounts/provider_live.h"
#include "accounts/provider_sign_in.h"
#include "discovery/local_streams.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

namespace asio = boost::asio;

// Lower-case on the wire and in file names: no folding here, unlike the list reader.
constexpr std::array<std::string_view, 11> kStreamExtensions = {"ts",  "mp4", "mkv",  "m4v",  "mov", "avi",
                                                                "flv", "mpg", "webm", "m3u8", "mpeg"};

// Takes the path by value, so folding the ASCII letters leaves the caller's URL unchanged. The
// slash is part of the match: "/Panel/GET.php" passes, "/forget.php" does not.
bool ends_with_get_php(std::string path) {
  for (char& c : path) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path.size() >= 8 && path.ends_with("/get.php");
}

Result<XtreamLogin> playlist_login(const Playlist& playlist) {
  auto url = discovery::parse_url(playlist.url.reveal());
  if (!url || !ends_with_get_php(url->path)) return fail("account-vod-unavailable", "not a get.php address");
  const std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
  // `query` is a view into url->query, so both values must be read before the wipe and reset
  // below. The server base stays empty until the URL has been stripped of them.
  XtreamLogin login{SensitiveString(), last_query_value(query, "username"), last_query_value(query, "password")};
  if (url->query) OPENSSL_cleanse(url->query->data(), url->query->size());
  // The whole path goes, not just the file name: "/panel/get.php" becomes "/", so later requests
  // start at the root of the host.
  url->path = "/";
  url->query.reset();
  url->fragment.reset();
  login.server_base = SensitiveString(url->href());
  if (login.username.empty() || login.password.empty()) return fail("account-vod-unavailable", "no login");
  return login;
}

bool dot_segment(std::string_view text) { return text == "." || text == ".."; }

Result<discovery::Url> player_api_address(const VodAccountAccess& access, const VodQuery& query) {
  auto login = require_xtream_login(access.secret);
  if (!login) return std::unexpected(login.error());
  // A view into `query`, which outlives its use here.
  std::optional<std::string_view> action;
  for (const auto& [key, value] : query) {
    if (key == "action") {
      action = value;
      break;
    }
  }
  auto address = xtream_login_form(login->server_base.reveal(), "player_api.php", login->username.reveal(),
                                   login->password.reveal(), action, access.descriptor.server_origin);
  if (!address) return address;
  // Every "action" pair is left out here, so a second one is dropped rather than sent: action=a,
  // category_id=7, action=b sends action a and then category_id=7.
  for (const auto& [key, value] : query) {
    if (key == "action") continue;
    *address->query += "&" + discovery::form_encode(key) + "=" + discovery::form_encode(value);
  }
  // The text must be written out before the query is wiped. The final check then covers the
  // complete address, further pairs included.
  SensitiveString text(address->href());
  OPENSSL_cleanse(address->query->data(), address->query->size());
  return check_account_address(text.reveal(), access.descriptor.server_origin);
}

}  // namespace

database::InterruptCheck admission_probe(std::shared_ptr<database::RequestAdmission> context) {
  return [context = std::move(context)] { return database::admit_request(*context); };
}

// The returned check shares ownership of the context, which keeps the closing flag and the
// registration it points to reachable for as long as the check exists.
database::InterruptCheck closing_probe(std::shared_ptr<database::RequestAdmission> context) {
  return [context = std::move(context)] {
    return database::check_closing_or_canceled(*context->closing, &context->registration);
  };
}

Result<std::int64_t> parse_account_reference(std::uint8_t schema_version, std::string_view account_id,
                                             std::string_view expected_revision) {
  return check_account_reference(
      InspectRequest{schema_version, std::string(account_id), std::string(expected_revision)});
}

// Ids stay text: 32 digits do not fit a 64-bit integer, and "007" and "7" are different ids.
bool is_vod_id(std::string_view text) {
  return !text.empty() && text.size() <= 32 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<XtreamLogin> require_xtream_login(const Secret& secret) {
  if (const auto* panel = std::get_if<Xtream>(&secret)) {
    return XtreamLogin{panel->server_url, panel->username, panel->password};
  }
  // Throws std::bad_variant_access if the secret holds neither an Xtream nor a Playlist.
  return playlist_login(std::get<Playlist>(secret));
}

Result<SensitiveString> vod_player_api_address(const VodAccountAccess& access, const VodQuery& query) {
  auto address = player_api_address(access, query);
  if (!address) return std::unexpected(address.error());
  SensitiveString text(address->href());
  if (address->query) OPENSSL_cleanse(address->query->data(), address->query->size());
  return text;
}

// GCC 12 reports a mismatched operator delete for an Asio coroutine frame that another coroutine
// of the same file creates and destroys (a false positive: both sides are the frame's own).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<ZeroisingBytes>> player_api_url(shell::Runtime& runtime, const VodAccountAccess& access,
                                                       AccountClock::time_point deadline,
                                                       std::shared_ptr<database::RequestAdmission> context,
                                                       const VodQuery& query, AccountNetwork network) {
  auto address = player_api_address(access, query);
  if (!address) co_return std::unexpected(address.error());
  // `access` and `query` are references held across a lazily started coroutine, so the caller must
  // keep them alive until it has finished.
  AccountRequest request{std::move(*address), deadline, access.descriptor.server_origin, std::move(context)};
  // Each call starts with a fresh budget equal to the limit of one reply.
  std::uint64_t budget = kVodReplyLimit;
  co_return co_await fetch_account_bytes(runtime, std::move(request), budget, kVodReplyLimit, std::move(network));
}
#pragma GCC diagnostic pop

Result<SensitiveString> vod_stream_url(const VodAccountAccess& access, VodKind kind, std::string_view id,
                                       std::string_view extension) {
  // The reference is checked before the login, so a bad id is reported even for an account without
  // one. The extension match is exact: "mkv" passes, "MKV" does not.
  if (!is_vod_id(id) ||
      std::find(kStreamExtensions.begin(), kStreamExtensions.end(), extension) == kStreamExtensions.end()) {
    return fail("account-vod-reference-invalid");
  }
  auto login = require_xtream_login(access.secret);
  if (!login) return std::unexpected(login.error());
  // Percent-encoding leaves dots alone, and URL parsing resolves such a segment away, which would
  // shift the rest of the path.
  if (dot_segment(login->username.reveal()) || dot_segment(login->password.reveal())) {
    return fail("account-login-path-invalid");
  }
  auto address = xtream_path_stream_url(login->server_base.reveal(), access.descriptor.server_origin,
                                        kind == VodKind::Movie ? "movie" : "series", login->username.reveal(),
                                        login->password.reveal(), std::string(id) + "." + std::string(extension));
  if (!address) return std::unexpected(address.error());
  SensitiveString text(address->href());
  // The login sits in the path here, so that is the part to wipe, after the text has been taken.
  OPENSSL_cleanse(address->path.data(), address->path.size());
  return text;
}

}  // namespace zorvex::accounts
