#include "sharing/lan/lan_bodies.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <variant>

namespace zorvex::sharing::lan {

namespace {

using Scalar = std::variant<std::string, bool>;

struct Cursor {
  std::string_view text;
  std::size_t at = 0;
  void skip_space() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool take(char c) {
    skip_space();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // A JSON string token, decoded by the JSON library.
  std::optional<std::string> string() {
    skip_space();
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    std::size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? std::size_t{2} : std::size_t{1};
    if (end >= text.size()) return std::nullopt;
    boost::system::error_code error;
    const auto value = boost::json::parse(text.substr(at, end + 1 - at), error);
    if (error || !value.is_string()) return std::nullopt;
    at = end + 1;
    return std::string(value.as_string());
  }
  std::optional<Scalar> scalar() {
    skip_space();
    if (text.substr(at).starts_with("true")) {
      at += 4;
      return Scalar{true};
    }
    if (text.substr(at).starts_with("false")) {
      at += 5;
      return Scalar{false};
    }
    if (auto s = string()) return Scalar{std::move(*s)};
    return std::nullopt;
  }
};

// The one value of an object whose single key is `key`; a second key of any name fails.
std::optional<Scalar> single_member(std::string_view body, std::string_view key, bool array_allowed) {
  Cursor cursor{body};
  const bool in_array = array_allowed && cursor.take('[');
  if (!cursor.take('{')) return std::nullopt;
  auto name = cursor.string();
  if (!name || *name != key || !cursor.take(':')) return std::nullopt;
  auto value = cursor.scalar();
  if (!value || !cursor.take('}')) return std::nullopt;
  if (in_array && !cursor.take(']')) return std::nullopt;
  cursor.skip_space();
  if (cursor.at != body.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_pair_body(std::string_view body) {
  auto value = single_member(body, "secret", true);
  if (!value || !std::holds_alternative<std::string>(*value)) return std::nullopt;
  return std::get<std::string>(std::move(*value));
}

std::optional<bool> read_heartbeat_body(std::string_view body) {
  auto value = single_member(body, "paused", false);
  if (!value || !std::holds_alternative<bool>(*value)) return std::nullopt;
  return std::get<bool>(*value);
}

}  // namespace zorvex::sharing::lan
