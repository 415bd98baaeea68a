#include "sharing/lan/lan_bodies.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <set>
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
  // The bytes of one JSON value of any kind, nested ones included; nullopt when malformed.
  std::optional<std::string_view> value_text() {
    skip_space();
    const auto begin = at;
    if (at >= text.size()) return std::nullopt;
    const char first = text[at];
    if (first == '"') {
      if (!string()) return std::nullopt;
    } else if (first == '{' || first == '[') {
      int depth = 0;
      while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
          if (!string()) return std::nullopt;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') --depth;
        ++at;
        if (depth == 0) break;
      }
      if (depth != 0) return std::nullopt;
    } else {
      while (at < text.size() && std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos) ++at;
    }
    const auto token = text.substr(begin, at - begin);
    boost::system::error_code error;
    (void)boost::json::parse(token, error);
    if (error) return std::nullopt;
    return token;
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

std::optional<ControlBody> parse_remote_control_body(std::string_view body) {
  Cursor cursor{body};
  if (!cursor.take('{')) return std::nullopt;
  std::optional<std::uint64_t> sequence;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> action;
  ControlBody read;
  std::set<std::string> seen;
  auto unsigned_of = [](const boost::json::value& value) -> std::optional<std::uint64_t> {
    if (value.is_uint64()) return value.as_uint64();
    if (value.is_int64() && value.as_int64() >= 0) return static_cast<std::uint64_t>(value.as_int64());
    return std::nullopt;
  };
  cursor.skip_space();
  bool first = true;
  while (true) {
    if (cursor.take('}')) break;
    if (!first && !cursor.take(',')) return std::nullopt;
    first = false;
    auto key = cursor.string();
    if (!key || !cursor.take(':') || !seen.insert(*key).second) return std::nullopt;
    const auto token = cursor.value_text();
    if (!token) return std::nullopt;
    const auto value = boost::json::parse(*token);
    if (*key == "sequence") {
      sequence = unsigned_of(value);
      if (!sequence) return std::nullopt;
    } else if (*key == "revision") {
      revision = unsigned_of(value);
      if (!revision) return std::nullopt;
    } else if (*key == "action") {
      if (!value.is_string()) return std::nullopt;
      action = std::string(value.as_string());
      static const std::set<std::string> kActions = {"select", "next", "previous", "pause", "resume", "mute", "volume"};
      if (!kActions.contains(*action)) return std::nullopt;
    } else if (*key == "channelId") {
      if (!value.is_string()) return std::nullopt;
      read.channel_id = std::string(value.as_string());
    } else if (*key == "muted") {
      if (!value.is_bool()) return std::nullopt;
      read.muted = value.as_bool();
    } else if (*key == "volume") {
      if (!value.is_number()) return std::nullopt;
      read.volume = value.to_number<double>();
    }
  }
  cursor.skip_space();
  if (cursor.at != body.size() || !sequence || !revision || !action) return std::nullopt;
  read.sequence = *sequence;
  read.revision = *revision;
  read.action = std::move(*action);
  return read;
}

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
