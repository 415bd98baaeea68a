// The vault's secret files: one protected file per saved account revision, in the vault
// directory "device-account-vault" of the user's local application data (never the data
// directory the user may move). A file is named by its account's `secret_ref` and ".zvav",
// holds exactly the protected bytes of the Secret's JSON form (1 to 16,384 bytes, no header),
// and opens only under the entropy of its vault row: the vault label, the account id, the
// revision, the kind, the http permission and the reference. A file is born as
// ".zvav-pending-" + six random characters and becomes a secret file only by a rename that
// never replaces; unreferenced and half-written files wait for the next recover_vault_files.
//
// All of it is blocking file and protection work for the blocking pool; nothing here takes a
// storage lock (recover_vault_files and remove_unreferenced_secret run on the caller's
// connection). Neither the secret, its plaintext nor the entropy is ever logged or answered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::shell {
class App;
}  // namespace zorvex::shell

namespace zorvex::accounts {

inline constexpr std::string_view kVaultDirectoryName = "device-account-vault";
inline constexpr std::string_view kSecretFileSuffix = ".zvav";
inline constexpr std::string_view kPendingSecretPrefix = ".zvav-pending-";
// The first field of every secret file's entropy. Stored files open only under it: never change.
inline constexpr std::string_view kVaultLabel = "Zorvex:account-vault1:";
static_assert(kVaultLabel.size() == 22);
// The recovery sweep examines at most this many directory entries.
inline constexpr std::size_t kVaultRecoveryEntries = 4096;

enum class ProtectionDirection : std::uint8_t { Protect, Unprotect };
// The platform's data protection under the current user with `entropy` bound in (the
// commands hand in the shared protection routine; tests may inject a fault). Any error is
// the protection's failure; the callers answer their own codes.
using ProtectBytes = std::function<Result<std::vector<std::uint8_t>>(
    std::string_view entropy, std::span<const std::uint8_t> input, ProtectionDirection direction)>;

// The local application data's "device-account-vault". Creates nothing.
// Errors: "account-vault-path-unavailable".
Result<std::filesystem::path> vault_directory(const shell::App& app);

// `directory` / (`secret_ref` + ".zvav"): the directory absolute, the reference 32 lower-case
// hexadecimal digits, no symbolic link in the directory, its ancestors or at the file.
// Errors: "account-vault-path-invalid".
Result<std::filesystem::path> vault_secret_path(const std::filesystem::path& directory, std::string_view secret_ref);

// `directory` / (`reference` + `suffix`) under the same rules: the path of every file of the vault
// directory named by a reference (secret files, media page files).
Result<std::filesystem::path> vault_file_path(const std::filesystem::path& directory, std::string_view reference,
                                              std::string_view suffix);

// The entropy binding a secret file to its vault row.
std::string secret_file_entropy(const AccountDescriptor& descriptor);

// Protects the plan's serialized secret under its descriptor's entropy.
// Errors: "account-vault-unavailable" (the protection failed), "account-secret-too-large"
// (protected data empty or above 16,384 bytes).
Result<std::vector<std::uint8_t>> protect_plan_secret(const AccountSavePlan& plan, const ProtectBytes& protect);

// Writes protected bytes as the secret file of `secret_ref`: the directory created with its
// ancestors, a new pending file written, flushed and renamed without replacing. Any failure
// once the pending file exists removes it. Answers the file's path.
// Errors: "account-vault-path-invalid", "account-vault-unavailable".
Result<std::filesystem::path> write_vault_secret_file(const std::filesystem::path& directory,
                                                      std::string_view secret_ref,
                                                      std::span<const std::uint8_t> protected_bytes);

// The steps of write_vault_secret_file for any protected file of the vault directory: `target`
// (a path in `directory`) is written through a new `pending_prefix` file, flushed and renamed
// without replacing. Errors: "account-vault-path-invalid", "account-vault-unavailable".
Result<void> write_new_vault_file(const std::filesystem::path& directory, const std::filesystem::path& target,
                                  std::string_view pending_prefix, std::span<const std::uint8_t> protected_bytes);

// The secret file's bytes (1 to 16,384). Errors: "account-vault-path-invalid",
// "account-sign-in-required" (missing, not a file, empty or too large),
// "account-vault-unavailable" (a read failure).
Result<std::vector<std::uint8_t>> read_vault_secret_file(const std::filesystem::path& directory,
                                                         std::string_view secret_ref);

// Reads, unprotects and checks an account's secret against its row: the file, the row's
// entropy, a plaintext of 1 to 12,288 bytes reading as a Secret of the row's kind whose
// address has the row's origin. The plaintext is wiped on every path.
// Errors: "account-sign-in-required" for every unusable file or secret, the file read's
// "account-vault-path-invalid" and "account-vault-unavailable", check_secure_transport's codes.
Result<SignedInAccount> read_account_secret(const std::filesystem::path& directory, const SignInCheck& account,
                                            const ProtectBytes& protect);

// Sets `requires_sign_in` from the secret file's metadata alone (never opened): true when its
// path is refused, it cannot be examined (missing), is a directory or a link, or its size is
// outside 1 to 16,384 bytes.
void mark_sign_in_required(AccountDescriptor& descriptor, const std::filesystem::path& directory);

// Deletes the secret file of a reference no meta row holds; a file already gone is success.
// Errors: "account-storage-failed", "account-vault-still-referenced" (nothing removed),
// "account-vault-path-invalid", "account-vault-cleanup-failed".
Result<void> remove_unreferenced_secret(database::Connection& connection, const std::filesystem::path& directory,
                                        std::string_view secret_ref);

// Removes pending files and secret files no meta row references, deciding everything before it
// deletes anything; other names, directories and files of other areas stay. Answers the number
// removed (0 without a directory). Errors: admission codes, "account-vault-path-invalid" (a bad
// directory, or a link among the candidates), "account-vault-unavailable" (listing),
// "account-vault-recovery-limit" (more than 4,096 entries), "account-storage-failed",
// "account-vault-cleanup-failed" (a deletion, a file gone meanwhile included).
Result<std::size_t> recover_vault_files(database::Connection& connection, const std::filesystem::path& directory,
                                        const AdmissionCheck& admit);

}  // namespace zorvex::accounts
