#include "accounts/provider_json.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <new>

#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

// Every block is zeroed before it goes back to the heap.
class ZeroingResource final : public bj::memory_resource {
  void* do_allocate(std::size_t size, std::size_t align) override {
    return ::operator new(size, std::align_val_t(align));
  }
  void do_deallocate(void* block, std::size_t size, std::size_t align) override {
    OPENSSL_cleanse(block, size);
    ::operator delete(block, std::align_val_t(align));
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

// Shortest round-trip digits; fixed notation in [1e-5, 1e16), else "<digits>e<exponent>".
std::string shortest_double_text(double number) {
  char buffer[64];
  const double magnitude = std::fabs(number);
  const bool fixed = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, number, fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buffer, written.ptr);
  if (fixed) {
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // to_chars writes "1.5e-07" and "1e+16": drop the "+" and the exponent's leading zeros.
  const auto e = text.find('e');
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.erase(0, exponent.front() == '-' || exponent.front() == '+' ? 1 : 0);
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
}

bool canonical_digits(std::string_view text) {
  if (text.empty() || text.size() > 19) return false;
  if (text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return text == "0" || text.front() != '0';
}

}  // namespace

std::optional<bj::value> parse_provider_json(std::string_view body) {
  boost::system::error_code error;
  auto value = bj::parse(body, error, bj::make_shared_resource<ZeroingResource>());
  if (error) return std::nullopt;
  return value;
}

Result<std::string> parse_provider_id(const bj::value& value) {
  std::string text;
  if (value.is_uint64()) {
    text = std::to_string(value.get_uint64());
  } else if (value.is_int64()) {
    if (value.get_int64() < 0) return fail("account-provider-id-invalid", "negative");
    text = std::to_string(value.get_int64());
  } else if (value.is_double()) {
    const double number = value.get_double();
    // Integral and below 9e15, where every integer is exact in a double.
    if (!(number >= 0 && number < 9e15) || number != static_cast<double>(static_cast<std::uint64_t>(number))) {
      return fail("account-provider-id-invalid", "not an integral number");
    }
    text = std::to_string(static_cast<std::uint64_t>(number));
  } else if (value.is_string()) {
    text = std::string(value.get_string());
  } else {
    return fail("account-provider-id-invalid", "kind");
  }
  if (!canonical_digits(text)) return fail("account-provider-id-invalid", "form");
  return text;
}

Result<std::optional<std::uint64_t>> read_bounded_integer(const bj::value* value, std::uint64_t bound) {
  if (value == nullptr || value->is_null() || (value->is_string() && value->get_string().empty())) {
    return std::optional<std::uint64_t>{};
  }
  auto text = parse_provider_id(*value);
  if (!text) return std::unexpected(text.error());
  std::uint64_t number = 0;
  std::from_chars(text->data(), text->data() + text->size(), number);  // 19 digits always fit
  if (number > bound) return fail("account-status-invalid", "above its bound");
  return std::optional<std::uint64_t>(number);
}

const bj::value* provider_member(const bj::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

std::optional<std::string> provider_value_text(const bj::value& value) {
  if (value.is_string()) return std::string(discovery::trim_white_space(value.get_string()));
  if (value.is_int64()) return std::to_string(value.get_int64());
  if (value.is_uint64()) return std::to_string(value.get_uint64());
  if (value.is_double() && std::isfinite(value.get_double())) return shortest_double_text(value.get_double());
  return std::nullopt;
}

std::optional<std::string> vod_field_text(const bj::value& value, std::string_view key) {
  const auto* member = provider_member(value, key);
  if (member == nullptr) return std::nullopt;
  return provider_value_text(*member);
}

}  // namespace zorvex::accounts
