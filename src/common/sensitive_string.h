// A text that holds a credential (a password, an address that may carry a login). Its bytes are
// overwritten with zeros, over the whole allocation, before the memory is released or reused:
// on destruction, on assignment, and in the object a move leaves behind. It is never logged and
// has no stream output; `view()` is the only way to the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvex {

class SensitiveString {
 public:
  SensitiveString() = default;
  explicit SensitiveString(std::string_view text) { text_.assign(text); }
  SensitiveString(const SensitiveString& other) : SensitiveString(other.view()) {}
  SensitiveString(SensitiveString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SensitiveString& operator=(const SensitiveString& other);
  SensitiveString& operator=(SensitiveString&& other) noexcept;
  ~SensitiveString() { wipe(); }

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

  friend bool operator==(const SensitiveString& a, const SensitiveString& b) { return a.text_ == b.text_; }

 private:
  // Zeroes the whole buffer (capacity, not just the length) and empties the text.
  void wipe() noexcept;

  std::string text_;
};

}  // namespace zorvex
