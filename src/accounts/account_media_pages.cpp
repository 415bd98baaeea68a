/*
 * Sweeps leftover page files out of the vault directory in two passes. The first lists the
 * directory and classifies each name, and the second deletes, so a refusal during listing leaves
 * every file in place. Pending files are removed outright, while finished pages go through
 * `remove_unreferenced_page_file`, which asks the database whether a catalog in force still uses
 * them.
 */
#include "accounts/account_media_pages.h"

#include <string>
#include <system_error>
#include <vector>

#include "accounts/account_media_store.h"
#include "accounts/account_vault_secrets.h"
#include "database/connections.h"
#include "database/sqlite.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;

// The exact length, 32 + 5 = 37 characters, is tested first, so the hex check covers everything
// before the suffix.
bool is_page_file_name(std::string_view name) {
  return name.size() == 32 + kMediaPageSuffix.size() && name.ends_with(kMediaPageSuffix) &&
         is_lower_hex_32(name.substr(0, 32));
}

// An empty callback means no admission applies.
Result<void> checked(const AdmissionCheck& admit) {
  if (!admit) return {};
  return admit();
}

struct Candidate {
  fs::path path;
  std::optional<std::string> page_ref;  // none for a pending file
};

// One directory entry: a candidate, none for a name the sweep leaves alone, or a refusal for a
// candidate that is a directory, a link or behind one.
Result<std::optional<Candidate>> candidate_of(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (!database::is_valid_utf8(name)) return std::optional<Candidate>();
  Candidate candidate{entry.path(), std::nullopt};
  if (is_page_file_name(name)) {
    candidate.page_ref = name.substr(0, 32);
  } else if (!name.starts_with(kPendingMediaPagePrefix)) {
    return std::optional<Candidate>();
  }
  std::error_code error;
  // `symlink_status` describes the link itself. Following it would make a link to a regular file
  // look like an ordinary candidate.
  const auto status = entry.symlink_status(error);
  if (error || !database::ensure_no_storage_links(entry.path()) || fs::is_directory(status) ||
      fs::is_symlink(status)) {
    return fail("account-vault-path-invalid");
  }
  return std::optional<Candidate>(std::move(candidate));
}

}  // namespace

Result<void> cleanup_media_pages(database::Connection& connection, const fs::path& directory,
                                 const AdmissionCheck& admit) {
  if (auto ok = checked(admit); !ok) return ok;
  if (!directory.is_absolute() || !database::ensure_no_storage_links(directory)) {
    return fail("account-vault-path-invalid");
  }
  if (auto tables = ensure_account_tables(connection); !tables) return tables;
  std::error_code error;
  fs::directory_iterator listing(directory, error);
  if (error) {
    // A missing directory means that no page was ever written there, so the sweep succeeds.
    if (error == std::errc::no_such_file_or_directory) return {};
    return fail("account-vault-cleanup-failed");
  }
  std::vector<Candidate> candidates;
  std::size_t listed = 0;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("account-vault-cleanup-failed");
    if (auto ok = checked(admit); !ok) return ok;
    // The 8,192nd entry still passes and the 8,193rd refuses. Names the sweep would ignore count
    // as well.
    if (++listed > kMediaCleanupEntries) return fail("account-media-cleanup-limit");
    auto candidate = candidate_of(*it);
    if (!candidate) return std::unexpected(candidate.error());
    if (*candidate) candidates.push_back(std::move(**candidate));
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one a partial listing would pass as complete.
  if (error) return fail("account-vault-cleanup-failed");
  for (const Candidate& candidate : candidates) {
    if (auto ok = checked(admit); !ok) return ok;
    // No catalog row names a pending file, so no lookup is needed. `fs::remove` returns false for
    // a file that has vanished, which counts as a failure here.
    if (!candidate.page_ref) {
      if (!fs::remove(candidate.path, error) || error) return fail("account-vault-cleanup-failed");
      continue;
    }
    auto removed = remove_unreferenced_page_file(connection, directory, *candidate.page_ref);
    // A page still in use is an expected outcome and the sweep moves on. Other errors end it, with
    // earlier deletions standing.
    if (!removed && removed.error().code != "account-media-still-referenced") return removed;
  }
  return checked(admit);
}

}  // namespace zorvex::accounts
