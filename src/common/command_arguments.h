// Reading a command's arguments from the invoke object the page sent: one member per argument,
// named by its invoke key, read into a typed value by the record rules (record.h). Every refusal
// is an Error whose code is the text the call is rejected with:
//   "invalid args `{key}` for command `{command}`: {message}"
// except a JSON object argument (boost::json::object), taken as it stands, whose refusal is
//   "command {command} invalid type for key {key}"
//
// A command's arguments as one record, read member by member in declaration order (the first
// refusal wins); keys that name no member are ignored, as the page may send more than a command
// reads:
//
//   struct ReadArguments { std::string name; std::optional<std::string> request_id; };
//   template <> struct record::RecordInfo<ReadArguments> {
//     static constexpr std::string_view name = "ReadArguments";
//     static constexpr auto members = std::make_tuple(field("name", &ReadArguments::name),
//                                                     field("requestId", &ReadArguments::request_id));
//   };
//   auto args = record::read_arguments<ReadArguments>(call.name, call.args.get());
//   if (!args) return shell::reject(std::move(call.resolver), args.error());
//
// Or one argument at a time:
//
//   CommandArguments args(call.name, call.args.get());
//   auto request = args.required<PlaybackRequest>("request");
#pragma once

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::record {

class CommandArguments {
 public:
  // `invoke` is null when the call carried raw bytes instead of a JSON object.
  CommandArguments(std::string_view command, const boost::json::object* invoke)
      : command_(command), invoke_(invoke) {}

  template <class T>
  Result<T> required(std::string_view key) const {
    if (!invoke_) return bytes_payload(key);
    const boost::json::value* value = invoke_->if_contains(key);
    if (!value) return refuse(key, "command " + command_ + " missing required key " + std::string(key));
    return read<T>(*value, key);
  }

  // An absent key and a null value are both none.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (!invoke_) return bytes_payload(key);
    const boost::json::value* value = invoke_->if_contains(key);
    if (!value || value->is_null()) return std::optional<T>();
    auto read_value = read<T>(*value, key);
    if (!read_value) return std::unexpected(std::move(read_value.error()));
    return std::optional<T>(std::move(*read_value));
  }

  // Whether the invoke object names `key` (false for a bytes payload).
  bool contains(std::string_view key) const { return invoke_ && invoke_->contains(key); }

 private:
  template <class T>
  Result<T> read(const boost::json::value& value, std::string_view key) const {
    if constexpr (is_optional_v<T>) {
      if (value.is_null()) return T();
      auto inner = read<typename T::value_type>(value, key);
      if (!inner) return std::unexpected(std::move(inner.error()));
      return T(std::move(*inner));
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!value.is_object()) {
        return fail("command " + command_ + " invalid type for key " + std::string(key));
      }
      return value.get_object();
    } else {
      auto result = read_value<T>(value);
      if (!result) return refuse(key, result.error().message);
      return std::move(*result);
    }
  }

  std::unexpected<Error> refuse(std::string_view key, std::string_view message) const {
    return fail("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " +
                std::string(message));
  }

  std::unexpected<Error> bytes_payload(std::string_view key) const {
    return refuse(key, "command " + command_ + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  }

  std::string command_;
  const boost::json::object* invoke_;
};

// Reads the arguments of `command` into T by T's member table: a Required member must be there,
// an Optional one (std::optional) may be absent or null, a Defaulted one takes its default when
// absent.
template <class T>
Result<T> read_arguments(std::string_view command, const boost::json::object* invoke) {
  static_assert(detail::valid_record<T>(), "record declaration is invalid");
  const CommandArguments args(command, invoke);
  T out{};
  std::optional<Error> refused;
  const auto one = [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    if (refused) return;
    M& member = out.*f.member;
    const auto take = [&](auto read) {
      if (read) {
        member = std::move(*read);
      } else {
        refused = std::move(read.error());
      }
    };
    if constexpr (is_optional_v<M>) {
      if (f.presence == Presence::Optional || f.presence == Presence::OptionalDefaulted) {
        return take(args.optional<typename M::value_type>(f.key));
      }
    }
    if (f.presence == Presence::Defaulted && invoke && !args.contains(f.key)) {
      member = f.make_default ? f.make_default() : M{};
      return;
    }
    take(args.required<M>(f.key));
  };
  std::apply([&](const auto&... fields) { (one(fields), ...); }, RecordInfo<T>::members);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

}  // namespace zorvex::record
