// Lowercase hexadecimal text of bytes, two digits per byte in byte order: the form of the
// identifiers, tokens and digests the program hands out.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace zorvex {

std::string lower_hex(std::span<const std::uint8_t> bytes);

// `byte_count` bytes from the system random source as lowercase hexadecimal; nullopt when the
// random source fails.
std::optional<std::string> random_lower_hex(std::size_t byte_count);

}  // namespace zorvex
