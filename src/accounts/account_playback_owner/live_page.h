// The decrypted media page of a live start: a JSON list of {"reference", "urls"} entries, each
// checked in order (the first failure refuses the whole start, even when it is not the requested
// entry), and the requested entry's addresses. Every copy of the plaintext the reader makes is
// zeroed before it is released.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sensitive_string.h"

namespace zorvex::accounts {

inline constexpr std::size_t kLivePageLimit = 1048576;
inline constexpr std::size_t kLivePageEntries = 100000;
inline constexpr std::size_t kLiveEntryAddresses = 16;

// The addresses of `stream_reference`. `admit` runs before the entries and before each one.
// Errors: "account-sign-in-required" (empty, above 1 MiB, not a JSON list of objects),
// "account-media-invalid" (too many entries, a reference not 32 lower-case hexadecimal digits or
// repeated, 0 or more than 16 addresses, an address the stored address check refuses as
// invalid), "account-media-https-required", "account-media-reference-revoked" (no such entry),
// and the admission's codes.
Result<std::vector<SensitiveString>> read_live_candidates(std::string_view plaintext, std::string_view stream_reference,
                                                          const std::function<Result<void>()>& admit);

// The candidates as they may play: each one, after `admit`, must parse ("account-media-invalid")
// and be plain http or https on the account's `server_origin` without a user name or password
// ("account-origin-refused").
Result<std::vector<std::string>> check_candidate_origins(const std::vector<SensitiveString>& urls,
                                                         std::string_view server_origin,
                                                         const std::function<Result<void>()>& admit);

}  // namespace zorvex::accounts
