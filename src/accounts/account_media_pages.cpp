#include "accounts/account_media_pages.h"

#include <string>
#include <system_error>
#include <vector>

#include "accounts/account_vault_secrets.h"
#include "database/query_helpers.h"

namespace zorvex::accounts {
namespace {

namespace fs = std::filesystem;

bool is_page_file_name(std::string_view name) {
  return name.size() == 32 + kMediaPageSuffix.size() && name.ends_with(kMediaPageSuffix) &&
         is_lower_hex_32(name.substr(0, 32));
}

// Whether a page row still names the file; none reference any without the table.
Result<bool> page_referenced(database::Connection& connection, bool table, std::string_view page_ref) {
  if (!table) return false;
  auto used = database::query_value<bool>(
      connection, "SELECT EXISTS(SELECT 1 FROM account_media_page_v1 WHERE page_ref=?1)", {page_ref});
  if (!used) return fail("account-storage-failed");
  return *used;
}

}  // namespace

Result<void> cleanup_media_pages(database::Connection& connection, const fs::path& directory,
                                 const AdmissionCheck& admit) {
  if (auto checked = vault_secret_path(directory, "00000000000000000000000000000000"); !checked) {
    return std::unexpected(checked.error());
  }
  std::error_code error;
  fs::directory_iterator listing(directory, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return fail("account-vault-cleanup-failed");
  }
  auto table = database::table_exists(connection, "account_media_page_v1");
  if (!table) return fail("account-storage-failed");
  std::vector<fs::path> removable;
  std::size_t listed = 0;
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail("account-vault-cleanup-failed");
    if (++listed > kMediaCleanupEntries) return fail("account-media-cleanup-limit");
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPendingMediaPagePrefix)) {
      removable.push_back(it->path());
    } else if (is_page_file_name(name)) {
      auto referenced = page_referenced(connection, *table, name.substr(0, 32));
      if (!referenced) return std::unexpected(referenced.error());
      if (!*referenced) removable.push_back(it->path());
    }
  }
  if (error) return fail("account-vault-cleanup-failed");
  for (const fs::path& path : removable) {
    if (admit) {
      if (auto ok = admit(); !ok) return ok;
    }
    fs::remove(path, error);
    if (error) return fail("account-vault-cleanup-failed");
  }
  return {};
}

}  // namespace zorvex::accounts
