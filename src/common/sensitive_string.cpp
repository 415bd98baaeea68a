#include "common/sensitive_string.h"

#include <openssl/crypto.h>

#include <ostream>

namespace zorvex {
namespace {

// Zeroes the whole buffer, the bytes past the current size included.
void cleanse(std::string& text) noexcept {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace

SensitiveString::SensitiveString(std::string value) : value_(std::move(value)) { cleanse(value); }

// A short string lives inside the object, so moving copies its bytes: the source is wiped.
SensitiveString::SensitiveString(SensitiveString&& other) noexcept : value_(std::move(other.value_)) {
  other.wipe();
}

SensitiveString& SensitiveString::operator=(const SensitiveString& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SensitiveString& SensitiveString::operator=(SensitiveString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

void SensitiveString::wipe() noexcept { cleanse(value_); }

bool operator==(const SensitiveString& a, const SensitiveString& b) {
  return a.value_.size() == b.value_.size() &&
         CRYPTO_memcmp(a.value_.data(), b.value_.data(), a.value_.size()) == 0;
}

std::ostream& operator<<(std::ostream& out, const SensitiveString&) { return out << "[sensitive]"; }

}  // namespace zorvex
