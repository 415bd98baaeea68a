/*
 * Computes a program file's SHA-256 in blocks, and pairs it with the file's size under a single
 * error code.
 */
#include "platform/app_checksum.h"

#include <fstream>
#include <system_error>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"

namespace zorvex::platform {

Result<std::string> hash_update_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("update-file-missing");
  Sha256 digest;
  std::vector<char> block(262144);
  // The last, short read fails yet still delivers bytes, so gcount() keeps them: 262147 bytes
  // arrive as 262144, then 3, then 0, which ends the loop.
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0) {
    digest.add(block.data(), static_cast<std::size_t>(file.gcount()));
  }
  // Reaching the end sets only eofbit and failbit; badbit means a read error, whose partial digest
  // must not be returned.
  if (file.bad()) return fail("update-file-missing");
  return lower_hex(digest.finish());
}

Result<AppChecksum> app_checksum(const std::filesystem::path& program) {
  std::error_code error;
  const auto bytes = std::filesystem::file_size(program, error);
  if (error) return fail("identity-file-unavailable");
  auto sha256 = hash_update_file(program);
  if (!sha256) return fail("identity-file-unavailable");
  return AppChecksum{std::move(*sha256), bytes};
}

}  // namespace zorvex::platform
