// The station page: an outside web site (a local station's own site, a schedule page) shown in a
// child webview over a rectangle the front end reserves, driven by the command `web_page`. Every
// action looks the page up on the window shell's page surface (shell/page_surface.h); a shell
// without one (the browser bridge) has no page, so "open" answers "web-page-unavailable" and the
// other actions answer as for an absent page.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shell/page_surface.h"

namespace zorvex::platform::station_page {

enum class Action { Open, Place, Enter, Back, Forward, Status, Play, Mute, Video, Page, Show, Hide, Close };

// Left, top, width and height in physical pixels of the main window's client area, rounded.
using Rect = shell::PageRect;
using Surface = shell::PageSurface;
using PageStatus = shell::PageStatus;

struct Request {
  Action action = Action::Status;
  std::string url;
  Rect rect;
};

// The four arguments as the command reads them: a missing url is the empty text, a missing rect
// four zeros. Error: "web-page-invalid" for a rect value outside 0 to 16384 (or not finite), a
// viewport value outside 1 to 16384, an unknown action, an address past 4096 bytes, or an
// "open" address that does not start with exactly "https://" and hold at least 8 bytes.
Result<Request> check_request(std::string_view action, const std::optional<std::string>& url,
                              const std::optional<std::array<double, 4>>& rect,
                              const std::optional<std::array<double, 2>>& viewport);

// The scripts every document of a page with remote token `token` gets, in their order: the
// remote agent with the token filled in, the full-screen refusal and the viewer lock in every
// frame, then the ad-hiding style on "DOMContentLoaded" in the top document.
std::vector<shell::PageScript> page_scripts(std::string_view token);

// The hosts of a blocked-host list: lines split at line feeds, a trailing carriage return
// dropped, each trimmed of white space; empty lines and lines starting with "#" skipped.
std::vector<std::string> read_blocked_hosts(std::string_view text);

// The page's request-blocking rules (the web view's JSON content-blocker rules): every request
// whose host is one of `hosts` or a subdomain of one, compared ignoring ASCII case, is blocked.
std::string blocking_rules(const std::vector<std::string>& hosts);

// The statement that posts the remote message {zorvRemote: token, cmd: command} to the page's
// own window, for any origin.
std::string remote_statement(std::string_view token, std::string_view command);

// The token of the page opened last (32 lowercase hexadecimal digits), empty before the first
// open; it outlives a close. Thread-safe.
std::string current_token();

using Done = std::move_only_function<void(Result<std::string>)>;

// Runs one checked request on the surface (none: no page) and answers the JSON result through
// `done`, at once for every action but "status", which waits for the page's title:
// {"schemaVersion":1} with the action's boolean member, members in alphabetical order, or for
// "status" {"open":false,"schemaVersion":1} / {"open":true,"schemaVersion":1,"title":..,"url":..}.
void run(Surface* surface, const Request& request, Done done);

}  // namespace zorvex::platform::station_page
