/*
 * Checks an account request and derives what a save stores from it: the trimmed name, the
 * address's origin and the serialized credentials. check_account_fields decides which fields a
 * kind may carry and then applies the address and login rules, while serialize_request_secret
 * tests presence and total size only, so content rules hold only if the checks ran as well. A
 * saved origin and the origin of a later URL are built by the same helper, which lets
 * matches_account_origin compare them byte for byte. Nothing here keeps state; refusals come back
 * as codes.
 */
#include "accounts/account_records.h"


#include "common/hex.h"
#include "database/runners.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

// A login text: 1 to 2,048 bytes without control characters; never trimmed.
bool valid_login_text(const SensitiveString& text) {
  // The limit counts bytes, not characters, and a login made only of spaces passes.
  return !text.empty() && text.size() <= kAccountLoginBytes && !has_control_character(text.reveal());
}

// Presence is settled before content: a missing password gives "account-login-required" even
// beside a bad user name, while an empty but present one gives "account-login-invalid".
Result<void> check_login(const Put& put) {
  if (!put.username || !put.password) return fail("account-login-required");
  if (!valid_login_text(*put.username) || !valid_login_text(*put.password)) return fail("account-login-invalid");
  return {};
}

// The URL's origin as the account rules serialize it: scheme, "://", host and ":" with the port
// only when it is not the scheme's default (parse_url keeps no default port).
std::optional<std::string> account_origin(const discovery::Url& url) {
  if ((url.scheme != "http" && url.scheme != "https") || !url.host) return std::nullopt;
  std::string origin = url.scheme + "://" + url.host->text;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Where char is signed, a byte such as 0xC2 would be negative without the cast and count as
    // below 0x20, refusing all non-ASCII text.
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xc2 && at + 1 < text.size()) {
      // Only the pair counts, because 80 to 9F are also ordinary continuation bytes: C2 85 is
      // refused, C3 80 ("À") passes.
      const auto next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

std::string_view account_kind_name(AccountKind kind) {
  return kind == AccountKind::Xtream ? "xtream" : "playlist";
}

std::optional<AccountKind> account_kind_from_name(std::string_view name) {
  if (name == "xtream") return AccountKind::Xtream;
  if (name == "playlist") return AccountKind::Playlist;
  return std::nullopt;
}

bool is_lower_hex_32(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// 16 bytes give 32 digits, the form is_lower_hex_32 accepts.
Result<std::string> new_account_identifier() {
  auto id = random_lower_hex(16);
  if (!id) return fail("account-random-unavailable");
  return std::move(*id);
}

Result<std::string> check_secure_transport(std::string_view address, bool allow_http) {
  if (address.empty() || address.size() > kAccountAddressBytes || has_control_character(address)) {
    return fail("account-address-invalid");
  }
  const auto url = discovery::parse_url(address);
  if (!url) return fail("account-address-invalid");
  // Tested before the other URL rules, so an http address that also has a user name gives the
  // transport code unless http is allowed.
  if (url->scheme == "http" && !allow_http) return fail("account-secure-transport-required");
  if ((url->scheme != "http" && url->scheme != "https") || !url->host || !url->username.empty() ||
      !url->password.empty() || url->fragment || address.find('#') != std::string_view::npos) {
    return fail("account-address-invalid");
  }
  auto origin = account_origin(*url);
  if (!origin) return fail("account-address-invalid");
  return std::move(*origin);
}

// Path, query and fragment play no part; only scheme, host and port must equal the stored origin.
bool matches_account_origin(const discovery::Url& url, std::string_view origin, bool allow_http) {
  const bool scheme_allowed = url.scheme == "https" || (url.scheme == "http" && allow_http);
  if (!scheme_allowed || !url.host || !url.username.empty() || !url.password.empty()) return false;
  const auto own = account_origin(url);
  return own && *own == origin;
}

// The size is taken before trimming: 150 letters and 11 spaces make 161 bytes and are refused,
// although the trimmed name would fit.
Result<std::string> check_account_metadata(const Put& put) {
  if (put.schema_version != 1 || put.name.size() > kAccountNameBytes || has_control_character(put.name)) {
    return fail("account-metadata-invalid");
  }
  const std::string_view trimmed = discovery::trim_white_space(put.name);
  if (trimmed.empty()) return fail("account-metadata-invalid");
  return std::string(trimmed);
}

Result<std::string> check_account_fields(const Put& put) {
  const bool xtream = put.kind == AccountKind::Xtream;
  // Presence alone counts, so a playlist with an empty user name is refused. A missing xtream
  // field is left to the checks below, which have their own codes.
  if (xtream ? put.playlist_url.has_value() : (put.server_url || put.username || put.password)) {
    return fail("account-fields-invalid");
  }
  const auto& address = xtream ? put.server_url : put.playlist_url;
  if (!address) return fail("account-address-required");
  auto origin = check_secure_transport(address->reveal(), put.allow_http);
  if (!origin) return origin;
  if (xtream) {
    if (auto login = check_login(put); !login) return std::unexpected(login.error());
  }
  return origin;
}

Result<SensitiveString> serialize_request_secret(const Put& put) {
  Secret secret = Playlist{};
  if (put.kind == AccountKind::Xtream) {
    if (!put.server_url || !put.username || !put.password) return fail("account-secret-invalid");
    secret = Xtream{*put.server_url, *put.username, *put.password};
  } else {
    if (!put.playlist_url) return fail("account-secret-invalid");
    secret = Playlist{*put.playlist_url};
  }
  // Every byte escapes to at most six ("\u00xx"); reserving that much keeps the writer from
  // leaving partial copies of the credentials behind when its buffer grows.
  std::size_t bound = 128;  // the members' names and punctuation
  if (const auto* xtream = std::get_if<Xtream>(&secret)) {
    // Lengths of 20, 10 and 10 bytes reserve 128 + 6 * 40 = 368 bytes.
    bound += 6 * (xtream->server_url.size() + xtream->username.size() + xtream->password.size());
  } else {
    bound += 6 * std::get<Playlist>(secret).url.size();
  }
  json::Writer writer(bound);
  record::Codec<Secret>::write(writer, secret);
  SensitiveString json(writer.take());
  if (json.empty()) return fail("account-secret-invalid");
  // The limit applies to the JSON text, names and escapes included, so an address of the full
  // 12,288 bytes passes its own check but is too large here.
  if (json.size() > kAccountSecretBytes) return fail("account-secret-too-large");
  return json;
}

// The reference points into `secret` and is valid only as long as that object holds the same
// alternative.
const SensitiveString& secret_address(const Secret& secret) {
  if (const auto* xtream = std::get_if<Xtream>(&secret)) return xtream->server_url;
  return std::get<Playlist>(secret).url;
}

AccountKind secret_kind(const Secret& secret) {
  return std::holds_alternative<Xtream>(secret) ? AccountKind::Xtream : AccountKind::Playlist;
}

}  // namespace zorvex::accounts

namespace zorvex::record::detail {

// An empty result makes the AccountRevision codec fail the reading with
// "account-revision-invalid".
std::optional<std::int64_t> parse_account_revision(std::string_view text) {
  return database::parse_revision_text(text);
}

}  // namespace zorvex::record::detail
