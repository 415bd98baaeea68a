// The generated application context: one constant record built once at start-up, before the
// event loop, and handed to the shell. It fixes the product identity, the single window, the
// content security policy, the capability list of shell commands the page may call, and the
// embedded web assets (Brotli-compressed at build time, see tools/embed_assets.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::shell {

struct PackageInfo {
  std::string product_name;  // "Zorvex"
  std::string version;       // "0.1.33"
  std::string identifier;    // "com.vyt.tv"
  std::string description;
  std::string build_name;    // "vyt-tv"
};

struct WindowConfig {
  std::string label;  // "main"
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  std::string page;  // asset key of the start page
};

// One compressed asset of the embedded table.
struct EmbeddedAsset {
  std::string_view key;  // absolute path, "/index.html", "/assets/..."
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // uncompressed size
};

// A decompressed asset, ready to serve.
struct ServedAsset {
  std::string bytes;
  std::string_view media_type;
};

// A permission of the capability list: "plugin:<facility>|<command>" granted to one window.
struct ShellCommandGrant {
  std::string command;  // e.g. "plugin:event|listen"
  std::string window;   // "main"
};

struct AppContext {
  PackageInfo package;
  WindowConfig window;
  // The policy of every HTML page; connect-src holds "{transport}", replaced by the backend's
  // own command transport (see content_security_policy()).
  std::string csp_template;
  std::vector<ShellCommandGrant> capability;  // the resolved capability list
  std::span<const EmbeddedAsset> assets;
  std::vector<std::string> script_digests;  // "'sha256-...'" of the script assets
  std::vector<std::string> index_inline_script_digests;  // inline scripts of "/index.html"

  // The policy for a backend whose transport is `transport` (empty for the desktop window,
  // whose calls do not travel over the network; "ws://127.0.0.1:PORT" for the bridge).
  std::string content_security_policy(std::string_view transport) const;

  // Whether `label` may call the shell command `command` ("plugin:fs|write_text_file").
  bool allows(std::string_view label, std::string_view command) const;

  // Exact lookup of a request path; the start page is also served at "/".
  // Returns nullopt for "not found".
  std::optional<ServedAsset> find_asset(std::string_view path) const;
};

// Exact lookup of `key` in `table`, decompressed; nullopt when absent or undecodable.
std::optional<std::string> decode_embedded_asset(std::span<const EmbeddedAsset> table, std::string_view key);

// Builds the context. Runs once, on the context-creation thread.
AppContext build_application_context();

// The media type for an asset key, by its extension.
std::string_view media_type_for(std::string_view key);

}  // namespace zorvex::shell
