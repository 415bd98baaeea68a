// Test-only: the smallest byte layouts of PNG and JPEG pictures that the picture check accepts,
// with room for extra chunks or segments, so each test row can add one fault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorvex::catalog::testing {

inline std::string be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Length, type, data and a CRC that is not checked.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + "CRC!";
}

// Signature, IHDR, `middle` (one IDAT by default) and IEND.
inline std::string png(std::uint32_t width, std::uint32_t height, std::string middle = png_chunk("IDAT", "x")) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", be32(width) + be32(height) + std::string(5, '\0')) +
         middle + png_chunk("IEND", "");
}

// SOI, `before` (extra segments), a baseline frame header, a scan and EOI.
inline std::string jpeg(std::uint32_t width, std::uint32_t height, std::string before = "") {
  const auto be16 = [](std::uint32_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
  return std::string("\xFF\xD8", 2) + before + "\xFF\xC0" + be16(17) + "\x08" + be16(height) + be16(width) +
         std::string(10, '\x01') + "\xFF\xDA" + be16(2) + "scan" + "\xFF\xD9";
}

}  // namespace zorvex::catalog::testing
