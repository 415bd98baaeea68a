// The programme times of XMLTV guides: a complete local date-time (YYYYMMDDhhmm or
// YYYYMMDDhhmmss) with an optional numeric offset (+hhmm or -hhmm, at most 14 hours either
// way), as Unix milliseconds. Named zones, partial dates and other layouts are refused; a time
// without an offset is UTC. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zorvex::discovery::xml {

// One or two words, separated and surrounded by any Unicode white space. Errors (English
// sentences the XMLTV reader passes on): "Guide timestamp is incomplete.", "Guide timestamp
// requires a complete date and numeric timezone.", "Guide timestamp calendar is invalid.",
// "Guide named or malformed timezone is unsupported.", "Guide timezone offset is invalid.".
std::expected<std::int64_t, std::string> parse_xmltv_timestamp(std::string_view text);

}  // namespace zorvex::discovery::xml
