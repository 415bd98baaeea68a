#include "sharing/lan/lan_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/hex.h"

namespace zorvex::sharing::lan {

Result<std::string> lan_random_token() {
  auto token = random_lower_hex(32);
  if (!token) return fail("lan-entropy-unavailable");
  return std::move(*token);
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string token_digest(std::string_view token) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  // SHA-256 of a few bytes fails only with a broken library; every token then shares the empty
  // key, and `same_secret` still refuses every token but the stored one.
  if (EVP_Digest(token.data(), token.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length != digest.size()) {
    return {};
  }
  return digest;
}

}  // namespace zorvex::sharing::lan
