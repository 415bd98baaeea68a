/*
 * Seals bytes with AES-256-GCM under a key kept in a file, and opens them again. protect loads the
 * key, creating it on first use, and returns one blob of version byte, nonce, ciphertext and tag;
 * unprotect takes the same layout apart and does not create a key. Both calls need the same
 * entropy bytes, which are authenticated but not stored in the blob. Failures come back as an
 * empty optional without a reason.
 */
#include "common/data_protection.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace zorvex::protection {
namespace {

constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

using Key = std::array<std::uint8_t, kKeyBytes>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

struct WipedKey {
  Key bytes{};
  // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
  // away.
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Loops because a read may return fewer bytes than asked. A file of 31 bytes fails in the loop,
// one of 33 at the extra read.
bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const auto got = ::read(fd, out + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  return ::read(fd, &extra, 1) == 0;  // the file holds the key and nothing more
}

bool read_key(const std::filesystem::path& file, WipedKey& key) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat info {};
  // The checks look at the opened descriptor, so they describe the very file that is read. Any
  // group or other permission refuses the key: 0600 & 077 is 0, but 0640 & 077 is 040.
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
                  (info.st_mode & 077) == 0 && read_exact(fd, key.bytes.data(), key.bytes.size());
  ::close(fd);
  return ok;
}

// Writes a fresh key beside the target and links it into place, so a racing creator either
// wins or reads the winner's key; a half-written key file is never visible.
bool create_key(const std::filesystem::path& file) {
  // The error can be ignored because mkstemp fails below if the directory is not there.
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  WipedKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) return false;
  std::string temp = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.bytes.data(), key.bytes.size()) == static_cast<ssize_t>(key.bytes.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  // link does not replace an existing name, as rename would. EEXIST counts as success because a
  // key file is then in place, though not this one.
  if (ok && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(temp.c_str());
  return ok;
}

// Reads again after creating, since the key on disk may be another process's. An existing file
// that read_key refuses is left alone: create_key meets EEXIST and the second read fails as well.
bool load_key(const std::filesystem::path& file, bool create, WipedKey& key) {
  if (read_key(file, key)) return true;
  if (!create || !create_key(file)) return false;
  return read_key(file, key);
}

}  // namespace

std::filesystem::path default_key_file() {
  std::filesystem::path base;
  // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "com.vyt.tv" / "data-protection.key";
}

std::optional<std::vector<std::uint8_t>> protect(const std::filesystem::path& key_file,
                                                 std::span<const std::uint8_t> entropy,
                                                 std::span<const std::uint8_t> input) {
  WipedKey key;
  if (!load_key(key_file, true, key)) return std::nullopt;
  std::vector<std::uint8_t> blob(kBlobOverhead + input.size());
  blob[0] = kVersion;
  std::uint8_t* nonce = blob.data() + 1;
  std::uint8_t* body = nonce + kNonceBytes;
  // Each blob gets a fresh nonce, since GCM loses its protection when a nonce repeats under one
  // key.
  if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // The order matters: entropy goes in first, with a null output, as additional data, and the tag
  // exists only after the final step. GCM keeps the length, so the tag starts at body +
  // input.size().
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, entropy.data(), static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), body, &length, input.data(), static_cast<int>(input.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          body + input.size()) != 1) {
    return std::nullopt;
  }
  return blob;
}

std::optional<std::vector<std::uint8_t>> unprotect(const std::filesystem::path& key_file,
                                                   std::span<const std::uint8_t> entropy,
                                                   std::span<const std::uint8_t> blob) {
  // The size test comes first so that blob[0] exists and body_size cannot wrap below zero.
  if (blob.size() < kBlobOverhead || blob[0] != kVersion) return std::nullopt;
  WipedKey key;
  if (!load_key(key_file, false, key)) return std::nullopt;
  const std::uint8_t* nonce = blob.data() + 1;
  const std::uint8_t* body = nonce + kNonceBytes;
  const std::size_t body_size = blob.size() - kBlobOverhead;
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(body + body_size, kTagBytes, tag.begin());
  std::vector<std::uint8_t> plain(body_size);
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  // The tag must be set before the final step, which is where it is checked.
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, entropy.data(), static_cast<int>(entropy.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), plain.data(), &length, body, static_cast<int>(body_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), plain.data() + length, &length) == 1;
  if (!opened) {
    // Decrypted bytes are already in the buffer before the tag is checked, so a failed blob must
    // not leave them behind.
    wipe(plain);
    return std::nullopt;
  }
  return plain;
}

void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  // Covers the capacity, not just the size, because a longer earlier content may remain past the
  // current end.
  if (bytes.capacity() != 0) OPENSSL_cleanse(bytes.data(), bytes.capacity());
  bytes.clear();
}

void wipe(std::string& text) noexcept {
  if (text.capacity() != 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace zorvex::protection
