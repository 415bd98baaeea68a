#include "accounts/account_playback_owner/live_page.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include <set>
#include <string>

#include "accounts/account_address_policy.h"
#include "accounts/account_playback_owner/stream_addresses.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

bool lower_hex_32(std::string_view text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The parse's memory: one buffer of our own, zeroed when the reading is done (a page that needs
// more than it holds spills into the default allocator, which is not zeroed).
struct ZeroedArena {
  std::vector<unsigned char> bytes;
  explicit ZeroedArena(std::size_t size) : bytes(size) {}
  ~ZeroedArena() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

Result<std::vector<SensitiveString>> read_entries(const bj::array& entries, std::string_view stream_reference,
                                                  const std::function<Result<void>()>& admit) {
  if (entries.size() > kLivePageEntries) return fail("account-media-invalid");
  std::set<std::string_view> references;
  std::vector<SensitiveString> found;
  bool matched = false;
  for (const bj::value& entry : entries) {
    if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
    const bj::object* object = entry.if_object();
    if (!object) return fail("account-sign-in-required");
    const bj::value* reference = object->if_contains("reference");
    const bj::value* urls = object->if_contains("urls");
    if (!reference || !reference->is_string() || !urls || !urls->is_array()) return fail("account-media-invalid");
    const std::string_view ref(reference->get_string());
    if (!lower_hex_32(ref) || !references.insert(ref).second) return fail("account-media-invalid");
    const bj::array& list = urls->get_array();
    if (list.empty() || list.size() > kLiveEntryAddresses) return fail("account-media-invalid");
    const bool wanted = ref == stream_reference;
    for (const bj::value& url : list) {
      if (!url.is_string()) return fail("account-media-invalid");
      const std::string_view address(url.get_string());
      if (auto checked = check_stored_media_address(address); !checked) return std::unexpected(checked.error());
      if (wanted) found.emplace_back(std::string(address));
    }
    matched = matched || wanted;
  }
  if (!matched) return fail("account-media-reference-revoked");
  return found;
}

}  // namespace

Result<std::vector<SensitiveString>> read_live_candidates(std::string_view plaintext, std::string_view stream_reference,
                                                          const std::function<Result<void>()>& admit) {
  if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
  if (plaintext.empty() || plaintext.size() > kLivePageLimit) return fail("account-sign-in-required");
  ZeroedArena arena(plaintext.size() * 4 + 65536);
  Result<std::vector<SensitiveString>> result = fail("account-sign-in-required");
  {
    bj::monotonic_resource memory(arena.bytes.data(), arena.bytes.size());
    boost::system::error_code error;
    bj::value page = bj::parse(bj::string_view(plaintext.data(), plaintext.size()), error, &memory);
    if (!error && page.is_array()) result = read_entries(page.get_array(), stream_reference, admit);
  }
  return result;
}

Result<std::vector<std::string>> check_candidate_origins(const std::vector<SensitiveString>& urls,
                                                         std::string_view server_origin,
                                                         const std::function<Result<void>()>& admit) {
  std::vector<std::string> candidates;
  for (const SensitiveString& url : urls) {
    if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
    const auto parsed = discovery::parse_url(url.reveal());
    if (!parsed) return fail("account-media-invalid");
    if ((parsed->scheme != "http" && parsed->scheme != "https") || account_origin_text(*parsed) != server_origin ||
        !parsed->username.empty() || !parsed->password.empty()) {
      return fail("account-origin-refused");
    }
    candidates.emplace_back(url.reveal());
  }
  return candidates;
}

}  // namespace zorvex::accounts
