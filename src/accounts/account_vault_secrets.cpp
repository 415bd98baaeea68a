/*
 * Keeps account secrets as protected files beside the database rows that describe them. Saving
 * runs protect_plan_secret and then write_vault_secret_file, and reading runs
 * read_vault_secret_file inside read_account_secret, which rebuilds the same entropy from the row
 * and refuses a secret that disagrees with it. Both directions reach the file through
 * vault_file_path, so the reference and link rules are checked in one place. The database decides
 * which files still matter: remove_unreferenced_secret asks it about one reference, and
 * recover_vault_files asks it about each secret file found in the directory.
 */
#include "accounts/account_vault_secrets.h"

#include <openssl/crypto.h>

#include <system_error>

#include "common/atomic_file.h"
#include "common/bounded_file.h"
#include "common/data_protection.h"
#include "database/connections.h"
#include "discovery/text_scan.h"
#include "shell/shell.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;

// The reference whose path checks the directory alone.
constexpr std::string_view kZeroReference = "00000000000000000000000000000000";

// A protected secret file's bounds, and its plaintext's.
bool valid_secret_file_size(std::uintmax_t size) { return size >= 1 && size <= kSecretFileBytes; }

// The view borrows the text's storage without copying, so no further plaintext copy arises here;
// the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string_view text_of(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A plaintext buffer wiped when it goes out of scope, on every path.
struct WipedBytes {
  std::vector<std::uint8_t> bytes;
  // Members are destroyed after this body runs, so the bytes are overwritten before the vector
  // frees its memory.
  ~WipedBytes() { protection::wipe(bytes); }
};

// How a directory entry's name places it in the sweep.
enum class VaultName : std::uint8_t { Other, Secret, Pending };

// Sets `secret_ref` only when the answer is Secret. A secret name has exactly 32 digits plus the 5
// characters of ".zvav", 37 in all, so 31 digits, upper-case digits or another suffix fall through
// to Other and the entry is kept.
VaultName classify(std::string_view name, std::string& secret_ref) {
  if (name.size() == 32 + kSecretFileSuffix.size() && name.ends_with(kSecretFileSuffix) &&
      is_lower_hex_32(name.substr(0, 32))) {
    secret_ref = name.substr(0, 32);
    return VaultName::Secret;
  }
  // The prefix alone decides; what follows it is not checked.
  if (name.starts_with(kPendingSecretPrefix)) return VaultName::Pending;
  return VaultName::Other;
}

// Whether the sweep removes a secret file: without the vault table nothing references it.
Result<bool> unreferenced(database::Connection& connection, std::string_view secret_ref) {
  // Asked first because a query on a table that does not exist would fail, and the sweep would
  // then stop with a storage error instead of clearing the leftovers.
  auto table = vault_table_exists(connection);
  if (!table) return std::unexpected(table.error());
  if (!*table) return true;
  auto used = secret_ref_in_use(connection, secret_ref);
  if (!used) return std::unexpected(used.error());
  return !*used;
}

// The sweep's decision for one entry: whether to remove it.
Result<bool> marked_for_removal(database::Connection& connection, const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  // Names written by the vault are plain ASCII, so an entry that is not valid UTF-8 is foreign and
  // stays.
  if (!discovery::is_valid_utf8(name)) return false;
  std::string secret_ref;
  const VaultName kind = classify(name, secret_ref);
  // Foreign names leave before the link check, so a link called "notes.txt" does not fail the
  // sweep while one named like a secret file does.
  if (kind == VaultName::Other) return false;
  std::error_code error;
  // Examines the entry itself and not what a link points to, which the link test below depends on.
  const auto status = entry.symlink_status(error);
  if (error) return fail("account-vault-unavailable");
  if (fs::is_symlink(status) || !database::ensure_no_storage_links(entry.path())) {
    return fail("account-vault-path-invalid");
  }
  // A directory is kept even when its name fits a secret or pending file.
  if (fs::is_directory(status)) return false;
  if (kind == VaultName::Pending) return true;
  return unreferenced(connection, secret_ref);
}

}  // namespace

Result<fs::path> vault_directory(const shell::App& app) {
  auto paths = app.paths();
  if (!paths || paths->app_local_data.empty()) return fail("account-vault-path-unavailable");
  return paths->app_local_data / kVaultDirectoryName;
}

Result<fs::path> vault_file_path(const fs::path& directory, std::string_view reference, std::string_view suffix) {
  // The link check comes last, so it only looks at the disk for an absolute directory and a
  // well-formed reference. The digits rule also keeps separators and dots out of the file name.
  if (!directory.is_absolute() || !is_lower_hex_32(reference) || !database::ensure_no_storage_links(directory)) {
    return fail("account-vault-path-invalid");
  }
  fs::path path = directory / (std::string(reference) + std::string(suffix));
  if (!database::ensure_no_storage_links(path)) return fail("account-vault-path-invalid");
  return path;
}

Result<fs::path> vault_secret_path(const fs::path& directory, std::string_view secret_ref) {
  return vault_file_path(directory, secret_ref, kSecretFileSuffix);
}

std::string secret_file_entropy(const AccountDescriptor& descriptor) {
  // The fields are joined in a fixed order: label, id, revision, kind, http permission, reference.
  // Revision 3 without http gives the label, the id, ":3:", the kind name, ":false:" and the
  // reference. Reordering or reformatting a field would leave the stored files unopenable.
  std::string entropy(kVaultLabel);
  entropy.append(descriptor.id).append(":").append(std::to_string(descriptor.revision.value)).append(":");
  entropy.append(account_kind_name(descriptor.kind)).append(":").append(descriptor.allow_http ? "true" : "false");
  entropy.append(":").append(descriptor.secret_ref);
  return entropy;
}

Result<std::vector<std::uint8_t>> protect_plan_secret(const AccountSavePlan& plan, const ProtectBytes& protect) {
  std::string entropy = secret_file_entropy(plan.descriptor);
  auto sealed = protect(entropy, bytes_of(plan.secret_json.reveal()), ProtectionDirection::Protect);
  // Wiped before the result is examined, so the failure return leaves no entropy behind either.
  OPENSSL_cleanse(entropy.data(), entropy.size());
  if (!sealed) return fail("account-vault-unavailable");
  // Checks the sealed size, not the plaintext's, against the same bounds the reader applies, so a
  // file too large to be read back is refused before it is written.
  if (!valid_secret_file_size(sealed->size())) return fail("account-secret-too-large");
  return sealed;
}

Result<fs::path> write_vault_secret_file(const fs::path& directory, std::string_view secret_ref,
                                         std::span<const std::uint8_t> protected_bytes) {
  auto target = vault_secret_path(directory, secret_ref);
  if (!target) return target;
  if (auto written = write_new_vault_file(directory, *target, kPendingSecretPrefix, protected_bytes); !written) {
    return std::unexpected(written.error());
  }
  return target;
}

Result<void> write_new_vault_file(const fs::path& directory, const fs::path& target, std::string_view pending_prefix,
                                  std::span<const std::uint8_t> protected_bytes) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("account-vault-unavailable");
  // Checked once the directories exist and before anything is written into them; this function
  // also takes targets from callers directly.
  if (!database::ensure_no_storage_links(directory)) return fail("account-vault-path-invalid");
  auto pending = TemporaryFile::create(directory, pending_prefix);
  if (!pending) return fail("account-vault-unavailable");
  const std::string_view bytes(reinterpret_cast<const char*>(protected_bytes.data()), protected_bytes.size());
  // The order matters: the bytes are written and flushed before the final name appears, so a file
  // under that name is complete. Each step runs only if the one before it succeeded, and an
  // existing target makes the move fail.
  if (!pending->write(bytes) || !pending->sync() || !pending->move_to_new(target)) {
    return fail("account-vault-unavailable");  // the pending file goes with `pending`
  }
  return {};
}

Result<std::vector<std::uint8_t>> read_vault_secret_file(const fs::path& directory, std::string_view secret_ref) {
  auto path = vault_secret_path(directory, secret_ref);
  if (!path) return std::unexpected(path.error());
  auto read = read_bounded_file(*path, kSecretFileBytes);
  if (!read) {
    // Only a failed read counts as a temporary fault; the other failures mean the file cannot
    // serve, and the user has to sign in again.
    if (read.error() == BoundedReadFailure::ReadFailed) return fail("account-vault-unavailable");
    return fail("account-sign-in-required");
  }
  if (read->empty()) return fail("account-sign-in-required");
  std::vector<std::uint8_t> bytes(read->begin(), read->end());
  // The bytes were copied out above, so the read buffer is cleared before it is released.
  protection::wipe(*read);
  return bytes;
}

Result<SignedInAccount> read_account_secret(const fs::path& directory, const SignInCheck& account,
                                            const ProtectBytes& protect) {
  const AccountDescriptor& row = account.descriptor;
  auto sealed = read_vault_secret_file(directory, row.secret_ref);
  if (!sealed) return std::unexpected(sealed.error());
  // Built from the row and not from anything in the file: a row whose id, revision, kind, http
  // permission or reference differs from the one used at writing yields other entropy, and the
  // unprotect fails.
  std::string entropy = secret_file_entropy(row);
  auto opened = protect(entropy, *sealed, ProtectionDirection::Unprotect);
  OPENSSL_cleanse(entropy.data(), entropy.size());
  if (!opened) return fail("account-sign-in-required");
  // Takes over the opened buffer before the first check on it, so each return below wipes it.
  const WipedBytes plaintext{std::move(*opened)};
  if (plaintext.bytes.empty() || plaintext.bytes.size() > kAccountSecretBytes) return fail("account-sign-in-required");
  auto secret = record::read_text<Secret>(text_of(plaintext.bytes));
  if (!secret || secret_kind(*secret) != row.kind) return fail("account-sign-in-required");
  // The origin is not part of the entropy, so it is derived again from the secret's own address,
  // under the row's http permission, and compared with the row.
  auto origin = check_secure_transport(secret_address(*secret).reveal(), row.allow_http);
  if (!origin) return std::unexpected(origin.error());
  if (*origin != row.server_origin) return fail("account-sign-in-required");
  return SignedInAccount{row, std::move(*secret), account.storage_generation};
}

void mark_sign_in_required(AccountDescriptor& descriptor, const fs::path& directory) {
  // Starts from the pessimistic answer, so each early return below leaves the flag set; only the
  // last line can clear it.
  descriptor.requires_sign_in = true;
  auto path = vault_secret_path(directory, descriptor.secret_ref);
  if (!path) return;
  std::error_code error;
  const auto link = fs::symlink_status(*path, error);
  if (error || fs::is_symlink(link)) return;
  const auto status = fs::status(*path, error);
  if (error || fs::is_directory(status)) return;
  const auto size = fs::file_size(*path, error);
  // A size of 16,384 clears the flag and 16,385 keeps it. The content is not looked at, so a
  // corrupted file of acceptable size is still reported as usable here and refused by
  // read_account_secret.
  descriptor.requires_sign_in = error || !valid_secret_file_size(size);
}

Result<void> remove_unreferenced_secret(database::Connection& connection, const fs::path& directory,
                                        std::string_view secret_ref) {
  // The reference is checked before the path or file is touched. Without the vault table this
  // query fails and nothing is removed, whereas the sweep treats a missing table as
  // "unreferenced".
  auto used = secret_ref_in_use(connection, secret_ref);
  if (!used) return std::unexpected(used.error());
  if (*used) return fail("account-vault-still-referenced");
  auto path = vault_secret_path(directory, secret_ref);
  if (!path) return std::unexpected(path.error());
  std::error_code error;
  fs::remove(*path, error);  // a file already gone is no error
  if (error) return fail("account-vault-cleanup-failed");
  return {};
}

Result<std::size_t> recover_vault_files(database::Connection& connection, const fs::path& directory,
                                        const AdmissionCheck& admit) {
  if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
  // The resulting path is not used; building it applies the absolute-path and link rules to the
  // directory before it is listed.
  if (auto checked = vault_secret_path(directory, kZeroReference); !checked) return std::unexpected(checked.error());
  std::error_code error;
  fs::directory_iterator listing(directory, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::size_t{0};
    return fail("account-vault-unavailable");
  }
  // Removal waits until the whole listing has been judged, so an error at a late entry leaves all
  // files in place, and the directory does not change while it is being iterated.
  std::vector<fs::path> marked;
  std::size_t examined = 0;
  // A failed increment sets `error` and makes the iterator equal to the end, which stops the loop;
  // the check after the loop tells a broken listing from a finished one.
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("account-vault-unavailable");
    if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
    // Kept entries count too: the 4,096th is still examined, the 4,097th ends the sweep with
    // nothing removed.
    if (++examined > kVaultRecoveryEntries) return fail("account-vault-recovery-limit");
    auto remove = marked_for_removal(connection, *it);
    if (!remove) return std::unexpected(remove.error());
    if (*remove) marked.push_back(it->path());
  }
  if (error) return fail("account-vault-unavailable");
  for (const fs::path& path : marked) {
    if (auto ok = admitted(admit); !ok) return std::unexpected(ok.error());
    // remove answers false without an error when the file is already gone, and that counts as a
    // failure here, unlike in remove_unreferenced_secret. Files removed earlier in this loop stay
    // removed.
    if (!fs::remove(path, error) || error) return fail("account-vault-cleanup-failed");
  }
  return marked.size();
}

}  // namespace zorvex::accounts
