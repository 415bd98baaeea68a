#include "sharing/lan/lan_bodies.h"

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "common/json/reader.h"
#include "sharing/lan/lan_records.h"

namespace zorvex::sharing::lan {

namespace {

// Where a body may hold its object: on its own, or (the pairing body) as the one element of an
// array.
enum class Wrapping { Bare, OneElementArray };

// Reads the whole text as one `T` in the object form; the positional form of a record is not
// accepted here, since no viewer page sends it.
template <class T>
std::optional<T> read_object_body(std::string_view text, Wrapping wrapping) {
  json::TextSource source(text);
  T out{};
  try {
    const bool wrapped = wrapping == Wrapping::OneElementArray && source.peek() == json::Kind::Array;
    if (wrapped) {
      source.begin_array();
      if (!source.next_element(true)) return std::nullopt;
    }
    if (source.peek() != json::Kind::Object) return std::nullopt;
    record::Codec<T>::read(source, out);
    if (wrapped && source.next_element(false)) return std::nullopt;
    source.finish();
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
  return out;
}

// Whether the text is one object none of whose keys stands twice. The record reader refuses a
// repeated member it knows; this covers the members it skips.
bool object_keys_unique(std::string_view text) {
  json::TextSource source(text);
  std::set<std::string, std::less<>> keys;
  try {
    if (source.peek() != json::Kind::Object) return false;
    source.begin_object();
    std::string_view key;
    for (bool first = true; source.next_key(first, key); first = false) {
      if (!keys.emplace(key).second) return false;
      source.skip_value();
    }
    source.finish();
  } catch (const json::ReadFailure&) {
    return false;
  }
  return true;
}

constexpr std::array<std::string_view, 7> kControlActions = {"select", "next",  "previous", "pause",
                                                             "resume", "mute", "volume"};

}  // namespace

std::optional<ControlBody> parse_remote_control_body(std::string_view body) {
  if (!object_keys_unique(body)) return std::nullopt;
  auto read = read_object_body<ControlBody>(body, Wrapping::Bare);
  if (!read || std::ranges::find(kControlActions, read->action) == kControlActions.end()) return std::nullopt;
  return read;
}

std::optional<std::string> read_pair_body(std::string_view body) {
  auto read = read_object_body<PairBody>(body, Wrapping::OneElementArray);
  if (!read) return std::nullopt;
  return std::move(read->secret);
}

std::optional<bool> read_heartbeat_body(std::string_view body) {
  const auto read = read_object_body<HeartbeatBody>(body, Wrapping::Bare);
  if (!read) return std::nullopt;
  return read->paused;
}

}  // namespace zorvex::sharing::lan
