// A secret held as text (a password, a token, a stream address with credentials): its bytes
// are overwritten when it is released, moved from or wiped, and it never prints its contents
// (streams and formatters write "[sensitive]"). Read it only where it is used, through
// reveal(). Not thread-safe; copy it deliberately (each copy wipes itself).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace zorvex {

class SensitiveString {
 public:
  SensitiveString() = default;
  // Takes the bytes; whatever the argument's own buffer kept of them is wiped.
  explicit SensitiveString(std::string value);
  SensitiveString(const SensitiveString& other) : value_(other.value_) {}
  SensitiveString(SensitiveString&& other) noexcept;
  SensitiveString& operator=(const SensitiveString& other);
  SensitiveString& operator=(SensitiveString&& other) noexcept;
  ~SensitiveString() { wipe(); }

  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  // Overwrites every byte of the buffer with zeros and leaves the string empty.
  void wipe() noexcept;

  // Compares in time that does not depend on where the contents first differ.
  friend bool operator==(const SensitiveString& a, const SensitiveString& b);

 private:
  std::string value_;
};

// Writes "[sensitive]", never the contents.
std::ostream& operator<<(std::ostream& out, const SensitiveString& value);

}  // namespace zorvex
