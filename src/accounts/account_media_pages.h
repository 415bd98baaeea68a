// The account media page files in the vault directory: each holds one protected page of an
// account's stored channel catalog, named by its page reference and ".zvam" (pending writes
// ".zvam-pending-" + six characters). So far the sweep that removes the files no stored page
// row references, which the removal of an account runs after its commit.
#pragma once

#include <filesystem>

#include "accounts/account_vault_store.h"
#include "common/error.h"
#include "database/sqlite.h"

namespace zorvex::accounts {

inline constexpr std::string_view kMediaPageSuffix = ".zvam";
inline constexpr std::string_view kPendingMediaPagePrefix = ".zvam-pending-";
// The media page sweep lists at most this many directory entries.
inline constexpr std::size_t kMediaCleanupEntries = 8192;

// Removes every pending page file and every page file ("<32 lower-case hex>.zvam") that no
// account_media_page_v1 row references (none without the table); other names stay. Nothing
// to do without the directory. `admit` is asked before each deletion when given.
// Errors: "account-vault-path-invalid", "account-media-cleanup-limit" (more than 8,192
// entries), "account-vault-cleanup-failed" (listing or deleting), "account-storage-failed",
// admission codes.
Result<void> cleanup_media_pages(database::Connection& connection, const std::filesystem::path& directory,
                                 const AdmissionCheck& admit = {});

}  // namespace zorvex::accounts
