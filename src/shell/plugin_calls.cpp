// The shell's own commands that the page may call ("plugin:<facility>|<command>"). The
// capability list of the application context decides who may call what; of the commands it
// lists, only the five the front end uses are exposed here.
#include <boost/asio/post.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <array>

#include "common/atomic_file.h"
#include "shell/runtime.h"
#include "shell/shell_core.h"

namespace zorvex::shell {

namespace bj = boost::json;

namespace {

constexpr std::string_view kInvalidArguments = "shell-invalid-arguments";
// Written files are small texts (exports, reports); anything larger is not a text file we make.
constexpr std::size_t kMaxTextFileBytes = 64 * 1024 * 1024;

// Null covers both a missing member and one of another type. The pointer refers into args, so it
// is valid only while args lives unchanged.
const bj::string* string_member(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  return value && value->is_string() ? &value->as_string() : nullptr;
}

// The parser stores an integer as int64 when it fits and as uint64 only above that range, while
// values built in code may hold either kind, so both are read. For example, 7 and 4294967295 are
// accepted; -1, 4294967296 and 7.0, which is a double, give nothing.
std::optional<std::uint32_t> u32_member(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_uint64() && value->as_uint64() <= UINT32_MAX) return static_cast<std::uint32_t>(value->as_uint64());
  if (value->is_int64() && value->as_int64() >= 0 && value->as_int64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(value->as_int64());
  }
  return std::nullopt;
}

// Event names are what the core emits: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name) {
  // The limit is inclusive: a name of 128 bytes passes, one of 129 does not.
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Absent members keep their defaults, but one present member of the wrong type discards the whole
// request, so a dialog is not shown from half-read arguments.
std::optional<SaveDialogRequest> read_save_request(const bj::object& args) {
  SaveDialogRequest request;
  if (const bj::value* title = args.if_contains("title")) {
    if (!title->is_string()) return std::nullopt;
    request.title = std::string(title->as_string());
  }
  // A path of "/tmp/out/report.txt" suggests "report.txt"; a path that ends in a slash has no file
  // name and suggests an empty one.
  if (const bj::value* path = args.if_contains("defaultPath")) {
    if (!path->is_string()) return std::nullopt;
    // Only the file name is a suggestion; the page does not choose the directory.
    request.default_name = std::filesystem::path(std::string(path->as_string())).filename().string();
  }
  if (const bj::value* filters = args.if_contains("filters")) {
    if (!filters->is_array()) return std::nullopt;
    for (const bj::value& entry : filters->as_array()) {
      if (!entry.is_object()) return std::nullopt;
      const bj::string* name = string_member(entry.as_object(), "name");
      const bj::value* extensions = entry.as_object().if_contains("extensions");
      // Both members are required in a filter, though the extensions array may be empty.
      if (!name || !extensions || !extensions->is_array()) return std::nullopt;
      SaveFilter filter{std::string(*name), {}};
      for (const bj::value& extension : extensions->as_array()) {
        if (!extension.is_string()) return std::nullopt;
        filter.extensions.emplace_back(extension.as_string());
      }
      request.filters.push_back(std::move(filter));
    }
  }
  return request;
}

}  // namespace

// Permission is checked by the page's label before the command name is looked at. After that
// exactly one branch takes the resolver and becomes responsible for the answer. The call's args
// must not be null, since they are dereferenced unchecked.
void ShellCore::handle_plugin_call(const PageRef& page, const InvokeMessage& call,
                                   Resolver resolver) {
  if (!context_.allows(page.label, call.cmd)) {
    std::move(resolver).reject("shell-command-refused");
    return;
  }
  const bj::object& args = *call.args;
  if (call.cmd == "plugin:app|version") {
    std::move(resolver).resolve_json(json_string(context_.package.version));
  } else if (call.cmd == "plugin:event|listen") {
    plugin_listen(page, args, std::move(resolver));
  } else if (call.cmd == "plugin:event|unlisten") {
    plugin_unlisten(page, args, std::move(resolver));
  } else if (call.cmd == "plugin:dialog|save") {
    plugin_save(args, std::move(resolver));
  } else if (call.cmd == "plugin:fs|write_text_file") {
    plugin_write_text_file(args, std::move(resolver));
  } else {
    // Granted by the capability list but never used by the front end: not exposed.
    std::move(resolver).reject("Command " + call.cmd + " not found");
  }
}

// All arguments are checked before an id is used up or a listener stored, so a rejected call
// leaves no trace. A target of kind "AnyLabel" must carry a label; kind "Any" leaves the stored
// label empty.
void ShellCore::plugin_listen(const PageRef& page, const bj::object& args, Resolver resolver) {
  const bj::string* event = string_member(args, "event");
  const auto handler = u32_member(args, "handler");
  const bj::value* target = args.if_contains("target");
  if (!event || !valid_event_name(*event) || !handler || !target || !target->is_object()) {
    std::move(resolver).reject(std::string(kInvalidArguments));
    return;
  }
  const bj::string* kind = string_member(target->as_object(), "kind");
  std::optional<std::string> target_label;
  if (kind && *kind == "AnyLabel") {
    const bj::string* label = string_member(target->as_object(), "label");
    if (!label) {
      std::move(resolver).reject(std::string(kInvalidArguments));
      return;
    }
    target_label = std::string(*label);
  } else if (!kind || *kind != "Any") {
    std::move(resolver).reject(std::string(kInvalidArguments));
    return;
  }
  const std::uint32_t event_id = next_event_id_++;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners_.emplace(event_id, Listener{page.id, page.label, std::string(*event),
                                          std::move(target_label), *handler});
  }
  // Answered after the listener is stored and the lock released, so the page can pass this id to
  // unlisten at once.
  std::move(resolver).resolve_json(std::to_string(event_id));
}

// Answers null whether or not a listener was removed; a known id with another page or event name
// leaves that listener in place. Only malformed arguments are rejected.
void ShellCore::plugin_unlisten(const PageRef& page, const bj::object& args, Resolver resolver) {
  const bj::string* event = string_member(args, "event");
  const auto event_id = u32_member(args, "eventId");
  if (!event || !event_id) {
    std::move(resolver).reject(std::string(kInvalidArguments));
    return;
  }
  {
    std::lock_guard lock(listeners_mutex_);
    const auto it = listeners_.find(*event_id);
    // A page removes only its own listeners; an unknown id is already gone.
    if (it != listeners_.end() && it->second.page == page.id && it->second.event == *event) {
      listeners_.erase(it);
    }
  }
  std::move(resolver).resolve_json("null");
}

// Opens the save dialog and turns the user's choice into a grant that plugin_write_text_file later
// spends. A cancelled dialog answers null and grants nothing.
void ShellCore::plugin_save(const bj::object& args, Resolver resolver) {
  auto request = read_save_request(args);
  if (!request) {
    std::move(resolver).reject(std::string(kInvalidArguments));
    return;
  }
  // The callback holds this and owns the resolver, so the ShellCore must still exist when the
  // dialog answers.
  backend_.save_dialog(*request, [this, resolver = std::move(resolver)](
                                     std::optional<std::filesystem::path> chosen) mutable {
    if (!chosen) {
      std::move(resolver).resolve_json("null");
      return;
    }
    // Granted before the answer, so a write sent right after it finds the grant. The key is the
    // same string that the page receives: another spelling of the same path does not match.
    save_grants_.insert(chosen->string());
    std::move(resolver).resolve_json(json_string(chosen->string()));
  });
}

// The checks run in a fixed order: malformed or oversized arguments are rejected before the grant
// is touched, so the page can retry with the same path. Once the grant is spent, a failed write
// does not restore it, and another save dialog is needed.
void ShellCore::plugin_write_text_file(const bj::object& args, Resolver resolver) {
  const bj::string* path = string_member(args, "path");
  const bj::string* contents = string_member(args, "contents");
  if (!path || !contents || contents->size() > kMaxTextFileBytes) {
    std::move(resolver).reject(std::string(kInvalidArguments));
    return;
  }
  // Only the path that a save dialog just returned, and only once.
  if (save_grants_.erase(std::string(*path)) == 0) {
    std::move(resolver).reject("shell-write-path-refused");
    return;
  }
  // The write goes to the blocking executor so that this thread does not wait for the disk. The
  // task owns copies of the path and text, because args is a reference that nothing here keeps
  // alive until it runs.
  boost::asio::post(runtime_.blocking_executor(),
                    [target = std::filesystem::path(std::string(*path)),
                     text = std::string(*contents), resolver = std::move(resolver)]() mutable {
                      // The resolver is answered from the blocking task once the outcome is known,
                      // with the file helper's own error code on failure.
                      if (auto written = replace_file_atomically(target, text); !written) {
                        std::move(resolver).reject(written.error().code);
                        return;
                      }
                      std::move(resolver).resolve_json("null");
                    });
}

}  // namespace zorvex::shell
