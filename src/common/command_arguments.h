// Reading a command's arguments from the invoke object the page sent: one member per argument,
// named by its invoke key, read into a typed value by the record rules (record.h). Every refusal
// comes back as the text the call is rejected with:
//   "invalid args `{key}` for command `{command}`: {message}"
//
//   CommandArguments args(call.name, call.args.get());
//   auto request = args.required<PlaybackRequest>("request");
//   if (!request) return std::move(call.resolver).reject(request.error());
#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/record.h"

namespace zorvex::record {

class CommandArguments {
 public:
  // `invoke` is null when the call carried raw bytes instead of a JSON object.
  CommandArguments(std::string_view command, const boost::json::object* invoke)
      : command_(command), invoke_(invoke) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    if (!invoke_) return std::unexpected(bytes_payload(key));
    const boost::json::value* value = invoke_->if_contains(key);
    if (!value) {
      return std::unexpected(wrap(key, "command " + command_ + " missing required key " + std::string(key)));
    }
    return read(*value, key, std::type_identity<T>{});
  }

  // An absent key and a null value are both none.
  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    if (!invoke_) return std::unexpected(bytes_payload(key));
    const boost::json::value* value = invoke_->if_contains(key);
    if (!value || value->is_null()) return std::optional<T>();
    auto read_value = read(*value, key, std::type_identity<T>{});
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    return std::optional<T>(std::move(*read_value));
  }

 private:
  template <class T>
  std::expected<T, std::string> read(const boost::json::value& value, std::string_view key,
                                     std::type_identity<T>) const {
    auto result = read_value<T>(value);
    if (!result) return std::unexpected(wrap(key, result.error().message));
    return std::move(*result);
  }

  std::string wrap(std::string_view key, std::string_view message) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(message);
  }

  std::string bytes_payload(std::string_view key) const {
    return wrap(key, "command " + command_ + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }

  std::string command_;
  const boost::json::object* invoke_;
};

}  // namespace zorvex::record
