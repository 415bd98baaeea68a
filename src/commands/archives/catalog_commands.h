// The archive library's catalog commands: a page of the found titles under the user's filters, a
// title's playable files, a favourite marked or unmarked, and a title, a file or the whole library
// removed (and kept out of later searches). Each registers its request id and admits the request
// first; the writes check the catalog revision in a read-only job, then write in a second job only
// while the storage is the one the first job saw.
#pragma once

namespace zorvex::shell {
class App;
struct CommandCall;
}  // namespace zorvex::shell

namespace zorvex::archive_commands {

// Argument "request" (archives::CatalogQuery); answers the catalog page. Errors: the request
// frame's codes, those of archives::query_archive_catalog_page, "scan-manifest-worker-failed".
void archive_query_catalog(shell::App& app, shell::CommandCall& call);

// Argument "request" (archives::FilesQuery); answers the title files page. Errors: the request
// frame's codes, those of archives::list_archive_title_files, "scan-manifest-worker-failed".
void archive_title_files(shell::App& app, shell::CommandCall& call);

// Argument "request" (archives::FavoriteRequest); answers the favourite result. Errors: the
// request frame's codes, "archive-revision-invalid", "archive-revision-stale",
// "scan-manifest-root-changed", those of archives::set_archive_favorite.
void archive_set_favorite(shell::App& app, shell::CommandCall& call);

// Argument "request" with the title (`titleRef`), the file (`titleRef`, `fileRef`) or nothing
// for the whole library; answers the removal result, `cleanupPending` set when stopping a
// playback or download of what was removed failed. Errors: "archive-removal-invalid" before
// anything runs, then as the favourite with those of archives::remove_archive_entries.
void archive_remove_title(shell::App& app, shell::CommandCall& call);
void archive_remove_file(shell::App& app, shell::CommandCall& call);
void archive_clear_library(shell::App& app, shell::CommandCall& call);

}  // namespace zorvex::archive_commands
