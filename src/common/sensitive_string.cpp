#include "common/sensitive_string.h"

#include <openssl/crypto.h>

namespace zorvex {

SensitiveString& SensitiveString::operator=(const SensitiveString& other) {
  if (this != &other) {
    wipe();
    text_.assign(other.text_);  // the wiped buffer is reused or freed by assign; it holds zeros
  }
  return *this;
}

SensitiveString& SensitiveString::operator=(SensitiveString&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SensitiveString::wipe() noexcept {
  // The unused tail of the buffer may still hold bytes of an earlier, longer text: grow the
  // text over the whole buffer (no reallocation) so that all of it is cleansed.
  text_.resize(text_.capacity());
  OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace zorvex
