// The tokens of the LAN share server: 32 random bytes as 64 lower-case hexadecimal digits (the
// pairing secret, invitation codes, cookie tokens, viewer ids, resource ids, command ids), and
// the check of that form.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/error.h"

namespace zorvex::sharing::lan {

// Errors: "lan-entropy-unavailable" when the system random source fails.
Result<std::string> lan_random_token();

// Exactly 64 bytes of 0-9, A-F or a-f.
bool is_hex64(std::string_view text);

// Byte-equal in time that depends only on the lengths (secrets and tokens).
bool same_secret(std::string_view a, std::string_view b);

// The SHA-256 digest of a token (32 raw bytes): the key under which a table finds a secret
// without comparing the secret itself byte by byte.
std::string token_digest(std::string_view token);

// A table keyed by secret tokens (cookies): an entry is found by the token's digest and then
// confirmed with `same_secret`, so how long a lookup takes tells a guesser nothing about how much
// of a token it got right.
template <class T>
class SecretTable {
 public:
  struct Slot {
    std::string token;
    T value;
  };

  T* find(std::string_view token) {
    const auto found = slots_.find(token_digest(token));
    if (found == slots_.end() || !same_secret(found->second.token, token)) return nullptr;
    return &found->second.value;
  }
  const T* find(std::string_view token) const { return const_cast<SecretTable*>(this)->find(token); }
  bool contains(std::string_view token) const { return find(token) != nullptr; }
  // Replaces an entry under the same token.
  T& insert_or_assign(std::string token, T value) {
    auto key = token_digest(token);
    return slots_.insert_or_assign(std::move(key), Slot{std::move(token), std::move(value)}).first->second.value;
  }
  void erase(std::string_view token) {
    if (contains(token)) slots_.erase(token_digest(token));
  }
  template <class Predicate>  // (const std::string& token, T& value) -> bool
  void erase_if(Predicate predicate) {
    std::erase_if(slots_, [&predicate](auto& entry) { return predicate(entry.second.token, entry.second.value); });
  }
  template <class Visit>  // (const std::string& token, T& value)
  void for_each(Visit visit) {
    for (auto& [key, slot] : slots_) visit(slot.token, slot.value);
  }
  template <class Visit>
  void for_each(Visit visit) const {
    for (const auto& [key, slot] : slots_) visit(slot.token, slot.value);
  }
  std::size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void clear() { slots_.clear(); }

 private:
  std::unordered_map<std::string, Slot> slots_;  // by token digest
};

// Server-clock arithmetic: deadlines saturate at the largest value.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace zorvex::sharing::lan
