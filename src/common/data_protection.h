// Data protection under the current user: bytes sealed with AES-256-GCM under a per-user
// 256-bit key kept in a file only the user may read, with caller-chosen entropy bound in as
// associated data. A blob opens only under the same key and the same entropy; any other entropy,
// key or a changed byte makes opening fail. No user interface is ever shown.
//
// Blob layout: one version byte (1), a 12-byte random nonce, the ciphertext (as long as the
// input), the 16-byte tag. The key file holds the 32 raw key bytes, mode 0600; it is created
// on first use, atomically, and never rewritten.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace zorvex::protection {

inline constexpr std::size_t kBlobOverhead = 1 + 12 + 16;

// "$XDG_CONFIG_HOME/com.vyt.tv/data-protection.key" (XDG_CONFIG_HOME defaults to ~/.config).
std::filesystem::path default_key_file();

// Seals `input` under the key of `key_file` (created when missing) and `entropy`; nullopt when
// the key cannot be read or created or the cipher fails.
std::optional<std::vector<std::uint8_t>> protect(const std::filesystem::path& key_file,
                                                 std::span<const std::uint8_t> entropy,
                                                 std::span<const std::uint8_t> input);

// Opens a blob of protect(); nullopt when the key is missing or unreadable, the blob is
// malformed, or the entropy, key or bytes differ from the sealing ones. The plaintext buffer is
// the caller's to wipe.
std::optional<std::vector<std::uint8_t>> unprotect(const std::filesystem::path& key_file,
                                                   std::span<const std::uint8_t> entropy,
                                                   std::span<const std::uint8_t> blob);

// Overwrites the whole allocation of `bytes` (size and spare capacity) with zeros, then clears it.
void wipe(std::vector<std::uint8_t>& bytes) noexcept;
void wipe(std::string& text) noexcept;

}  // namespace zorvex::protection
