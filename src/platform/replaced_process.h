// After a self-update the new program is started with "--zorv-after-update <pid>": it waits
// (at most 60 s) for the replaced process to end before it takes over the data directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zorvex::platform {

inline constexpr std::chrono::milliseconds kReplacedProcessWait{60000};

// The process id after the first "--zorv-after-update" (arguments after the program's own
// name): an unsigned 32-bit decimal with an optional leading "+", not 0. Later flags are ignored.
std::optional<std::uint32_t> replaced_process_id(std::span<const std::string_view> arguments);

// Waits for that process to end, at most `limit`; returns at once without a valid id or when the
// process cannot be watched (it has already ended, or belongs to someone else).
void wait_for_replaced_process(std::span<const std::string_view> arguments,
                               std::chrono::milliseconds limit = kReplacedProcessWait);

}  // namespace zorvex::platform
