// Share links from outside the program: recognising one among launch arguments or in a link
// handed over by a second start, and the name of the single-instance inbox. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvex::sharing::share_links {

inline constexpr std::size_t kMaxShareLinkBytes = 6000;

// The trimmed text when it is a share link: 1 to 6000 bytes, no white space or control
// character, starting (ASCII case ignored) with "zorv://watch" or with the public watch page
// "https://<host>/zorvex/watch". The letter case of the result is the text's own.
std::optional<std::string> parse_share_link(std::string_view text);

// The first argument after the program's own name that is a share link.
std::optional<std::string> find_link_argument(std::span<const std::string_view> arguments);

// "ZorvexLinkInbox" without `data_dir` (VYT_DATA_DIR's raw value); with it,
// "ZorvexLinkInbox-" and the first 6 bytes of its SHA-256 as 12 lowercase hexadecimal digits,
// so instances with different data directories never hand links to each other.
std::string link_inbox_class_name(std::optional<std::string_view> data_dir);

}  // namespace zorvex::sharing::share_links
