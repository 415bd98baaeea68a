// The packed candidate tuple of a scan checkpoint turned back into its expanded candidate
// record, and the packed digest form (43 characters of canonical unpadded base64url for 32
// bytes). Manifest candidates are stored as packed tuples and expanded whenever a page is
// appended or read. Pure: no allocation beyond the record built.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/error.h"

namespace zorvex::scan {

// A control character: below U+0020, or U+007F to U+009F.
bool has_control_character(std::string_view text);

// The 32 bytes as 64 lower-case hexadecimal digits. Errors: "scan-checkpoint-invalid".
Result<std::string> decode_packed_digest(const boost::json::value& value);

// The expanded candidate record of one tuple, given the category value, the review source entry
// and the review's sessionRevision. Errors: "scan-checkpoint-invalid".
Result<boost::json::value> expand_candidate_tuple(const boost::json::value& tuple,
                                                  const boost::json::value& category,
                                                  const boost::json::value& source,
                                                  const boost::json::value& session_revision);

}  // namespace zorvex::scan
