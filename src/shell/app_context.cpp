/*
 * Builds the shell's constant context and answers questions from it: which commands a window may
 * call, which policy a page gets, and what a request path yields. build_application_context
 * expands the facility tables into a list of grants sorted by command, and allows bisects that
 * list, so the two depend on the same order. Assets stay compressed in their table; find_asset
 * looks a path up, decompresses the entry anew on each call and adds the media type its extension
 * gives.
 */
#include "shell/app_context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "shell/embedded_assets.h"
#include "shell/product_version.h"

namespace zorvex::shell {
namespace {

// The slot touches 'self' without a space because content_security_policy adds the space itself,
// and only when there is a transport to insert.
constexpr std::string_view kCspTemplate =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: https:; media-src 'self' blob: https: http:; "
    "connect-src 'self'{transport} https: http:; worker-src 'self' blob:; object-src 'none'; "
    "frame-src 'none'; base-uri 'self'";

// The shell facilities and their commands. The capability grants the default set of each core
// facility (all of its commands) plus one command each of the file-system and dialog
// facilities. Most of these are never exposed by this shell (see plugin_calls.cpp); listing
// them keeps the capability check the same as the configuration it came from.
struct Facility {
  std::string_view name;
  std::span<const std::string_view> commands;
};

// The declared size of each table has to equal its number of names. A size too large would still
// compile and leave empty names at the end, which resolve_capability would turn into grants such
// as "plugin:app|".
constexpr std::array<std::string_view, 8> kApp = {
    "bundle_type", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version", "shell_version"};
constexpr std::array<std::string_view, 4> kEvent = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::array<std::string_view, 5> kImage = {"from_bytes", "from_path", "new", "rgba",
                                                    "size"};
constexpr std::array<std::string_view, 22> kMenu = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
    "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
    "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
    "set_checked", "set_enabled", "set_icon", "set_text", "text"};
constexpr std::array<std::string_view, 8> kPath = {"basename", "dirname", "extname",
                                                   "is_absolute", "join", "normalize",
                                                   "resolve", "resolve_directory"};
constexpr std::array<std::string_view, 1> kResources = {"close"};
constexpr std::array<std::string_view, 12> kTray = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
    "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
    "set_title", "set_tooltip", "set_visible"};
constexpr std::array<std::string_view, 4> kWebview = {"get_all_webviews",
                                                      "internal_toggle_devtools",
                                                      "webview_position", "webview_size"};
constexpr std::array<std::string_view, 28> kWindow = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
    "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
    "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
    "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
constexpr std::array<std::string_view, 1> kDialogSave = {"save"};
constexpr std::array<std::string_view, 1> kFsWriteTextFile = {"write_text_file"};

// The tables add up to 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 + 1 + 1 = 94 grants for one window.
constexpr std::array<Facility, 11> kGrantedFacilities = {{
    {"app", kApp},
    {"event", kEvent},
    {"image", kImage},
    {"menu", kMenu},
    {"path", kPath},
    {"resources", kResources},
    {"tray", kTray},
    {"webview", kWebview},
    {"window", kWindow},
    {"dialog", kDialogSave},     // the dialog facility's save permission
    {"fs", kFsWriteTextFile},    // the file-system facility's write-text-file permission
}};

std::vector<ShellCommandGrant> resolve_capability(std::string_view window) {
  std::vector<ShellCommandGrant> grants;
  for (const Facility& facility : kGrantedFacilities) {
    for (std::string_view command : facility.commands) {
      grants.push_back({"plugin:" + std::string(facility.name) + "|" + std::string(command),
                        std::string(window)});
    }
  }
  // allows finds a command with lower_bound, which needs this ordering. Without the sort, granted
  // commands could be reported as refused.
  std::sort(grants.begin(), grants.end(),
            [](const auto& a, const auto& b) { return a.command < b.command; });
  return grants;
}

// Returns the text after the last dot, or nothing when that dot lies in a directory name: in
// "/assets.d/noext" the dot is at index 7 and the last slash at 9, so there is no extension.
std::string_view extension_of(std::string_view key) {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

std::string_view media_type_for(std::string_view key) {
  struct Type {
    std::string_view extension, media_type;
  };
  static constexpr std::array<Type, 11> kTypes = {{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"json", "application/json"},
  }};
  // The comparison is case-sensitive, so "/a.PNG" falls through to the generic binary type, as
  // does a key with no extension.
  const std::string_view extension = extension_of(key);
  for (const Type& type : kTypes) {
    if (type.extension == extension) return type.media_type;
  }
  return "application/octet-stream";
}

std::string AppContext::content_security_policy(std::string_view transport) const {
  std::string policy = csp_template;
  constexpr std::string_view kSlot = "{transport}";
  const auto at = policy.find(kSlot);
  if (at != std::string::npos) {
    policy.replace(at, kSlot.size(), transport.empty() ? std::string() : " " + std::string(transport));
  }
  return policy;
}

bool AppContext::allows(std::string_view label, std::string_view command) const {
  const auto it = std::lower_bound(
      capability.begin(), capability.end(), command,
      [](const ShellCommandGrant& grant, std::string_view name) { return grant.command < name; });
  // Equal commands lie next to each other after the sort, so this walk from the first match meets
  // each window granted the command and stops at the next name. An unknown command ends it at
  // once.
  for (auto at = it; at != capability.end() && at->command == command; ++at) {
    if (at->window == label) return true;
  }
  return false;
}

std::optional<std::string> decode_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& asset) { return asset.key == key; });
  if (it == table.end()) return std::nullopt;
  std::string bytes(it->size, '\0');
  // Goes in as the room available and comes back as the number of bytes written. Brotli reports
  // failure when the output would not fit; the size comparison below also rejects an output
  // shorter than recorded.
  std::size_t decoded_size = bytes.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &decoded_size,
                                                             reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != it->size) return std::nullopt;
  return bytes;
}

std::optional<ServedAsset> AppContext::find_asset(std::string_view path) const {
  // The path is replaced before both uses below, because "/" itself has no extension and would get
  // the generic binary type instead of HTML.
  if (path == "/") path = window.page;
  auto bytes = decode_embedded_asset(assets, path);
  if (!bytes) return std::nullopt;
  return ServedAsset{std::move(*bytes), media_type_for(path)};
}

AppContext build_application_context() {
  AppContext context;
  context.package = {"Zorvex", kProductVersion, "com.vyt.tv", "Zorvex portable IPTV player", "vyt-tv"};
  context.window = {"main", "Zorvex", 1280.0, 800.0, 360.0, 480.0, "/index.html"};
  context.csp_template = std::string(kCspTemplate);
  // Needs context.window to be filled already: the grants carry its label, and allows compares
  // against it.
  context.capability = resolve_capability(context.window.label);
  context.assets = embedded_assets();
  for (std::string_view digest : embedded_script_digests()) {
    context.script_digests.emplace_back(digest);
  }
  return context;
}

}  // namespace zorvex::shell
