// The "zorv" URL protocol for the current user: a desktop entry that opens zorv: links with this
// program, made the default handler of x-scheme-handler/zorv. Registered at every start of the
// installed program (file name "zorvex") when VYT_DATA_DIR is not set; portable and test copies
// leave the user's settings alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace zorvex::sharing::share_links {

inline constexpr std::string_view kUrlProtocolEntry = "zorvex-link.desktop";

// Whether this start registers the protocol: the program's file name is exactly "zorvex" and
// VYT_DATA_DIR is not set at all.
bool should_register_url_protocol(const std::filesystem::path& program, bool data_dir_set);

// Writes <data_home>/applications/zorvex-link.desktop and sets it as the default handler in
// <config_home>/mimeapps.list, keeping every other line of that file. Errors:
// "url-protocol-path-invalid" (a program path a desktop entry cannot hold), "file-write-failed".
Result<void> register_url_protocol(const std::filesystem::path& program, const std::filesystem::path& data_home,
                                   const std::filesystem::path& config_home);

// The Exec value for `program`: quoted, with the characters a desktop entry reserves escaped;
// nullopt for a path holding a line break or a control character.
std::optional<std::string> desktop_exec_value(const std::filesystem::path& program);

// `mimeapps` (the file's current text, possibly empty) with the zorv handler set under
// [Default Applications].
std::string with_default_zorv_handler(std::string_view mimeapps);

}  // namespace zorvex::sharing::share_links
