// The account media page files in the vault directory: each holds one protected page of an
// account's stored channel catalog, named by its page reference and ".zvam" (pending writes
// ".zvam-pending-" + six characters), and the sweep that removes the files no catalog in force
// uses: after a refresh (with the request's admission) and after an account's removal.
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
// catalog bound to its account's current vault revision and secret uses; other names (and names
// that are not UTF-8) stay. Nothing to do without the directory. One pass collects at most 8,192
// entries, then the candidates are handled in order; `admit` is asked first, per entry, per
// candidate and last, when given. Errors: "account-vault-path-invalid" (directory not absolute or
// behind a link; a candidate that is a directory or a link: nothing deleted),
// "account-media-cleanup-limit" (more entries: nothing deleted), "account-vault-cleanup-failed"
// (listing, deleting, a pending file that vanished), the tables' and media codes, admission codes.
Result<void> cleanup_media_pages(database::Connection& connection, const std::filesystem::path& directory,
                                 const AdmissionCheck& admit = {});

}  // namespace zorvex::accounts
