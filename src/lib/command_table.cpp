/*
 * Maps command names to handler functions and runs the matching handler for a call. A call enters
 * through `guard_command_origin`, which checks the calling window's label, then goes to
 * `dispatch_command`, which finds the entry with `find_command` and invokes it. The lookup is a
 * binary search over one shared vector that is built from the two lists below on first use, sorted
 * by name length and then bytes, and not changed afterwards. Sort and search must use the same
 * ordering, so both go through `shorter_or_before`. The bool results tell the caller whether the
 * call was taken care of here, not whether the command succeeded.
 */
#include "lib/command_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include "commands/accounts/account_commands.h"
#include "commands/accounts/account_catalog_commands.h"
#include "commands/accounts/account_media_commands.h"
#include "commands/accounts/account_guide_commands.h"
#include "commands/accounts/account_playback_commands.h"
#include "commands/accounts/account_vault_commands.h"
#include "commands/accounts/account_vod_commands.h"
#include "commands/archives/archive_commands.h"
#include "commands/archives/archive_download_commands.h"
#include "commands/archives/catalog_commands.h"
#include "commands/archives/discover_commands.h"
#include "commands/archives/search_commands.h"
#include "commands/archives/archive_playback_commands.h"
#include "commands/archives/item_files_commands.h"
#include "commands/archives/artwork_commands.h"
#include "commands/catalog/catalog_commands.h"
#include "commands/guide/guide_commands.h"
#include "commands/guide/guide_commit_commands.h"
#include "commands/guide/guide_preview_commands.h"
#include "commands/guide/guide_suggestion_commands.h"
#include "commands/guide/guide_upload_commands.h"
#include "commands/guide/guide_mapping_commands.h"
#include "commands/guide/guide_connect_command.h"
#include "commands/guide/guide_grabber_command.h"
#include "commands/guide/guide_refresh_commands.h"
#include "commands/guide/guide_retention_command.h"
#include "commands/platform/platform_commands.h"
#include "commands/playback/playback_commands.h"
#include "commands/scan/checkpoint_commands.h"
#include "commands/scan/manifest_commands.h"
#include "commands/scan/resume_commands.h"
#include "commands/scan/resume_commit_commands.h"
#include "commands/scan/scan_commands.h"
#include "commands/scan/scan_commit_commands.h"
#include "commands/sharing/cast_commands.h"
#include "commands/sharing/nearby_commands.h"
#include "commands/sharing/cast_session_commands.h"
#include "commands/sharing/sharing_commands.h"
#include "commands/platform/speech_commands.h"
#include "commands/sharing/tv_commands.h"
#include "commands/sources/source_commands.h"
#include "commands/storage/storage_timings_command.h"
#include "commands/storage/storage_commands.h"
#include "lifecycle/close_commands.h"
#include "lifecycle/close_sequence.h"
#include "sharing/share_links/incoming_links.h"
#include "shell/shell.h"

namespace zorvex {
namespace {

// Commands whose subsystem is not built yet. They answer "not-implemented"; a command leaves
// this list when its handler joins the table below.
constexpr std::array<std::string_view, 0> kNotImplemented{};  // every subsystem is built

// Commands with a handler of their own.
constexpr CommandEntry kHandlers[] = {
    {"account_playback_start_timing", &account_commands::account_playback_start_timing},
    {"acknowledge_back", &playback_commands::acknowledge_back},
    {"acknowledge_cleanup", &lifecycle::acknowledge_cleanup},
    {"activate_source_snapshot_checks", &source_commands::activate_source_snapshot_checks},
    {"advance_scan_checkpoint", &scan_commands::advance_scan_checkpoint},
    {"app_checksum", &platform_commands::app_checksum},
    {"app_identity", &platform_commands::app_identity},
    {"append_diagnostic_event", &platform_commands::append_diagnostic_event},
    {"append_scan_candidate_manifest_page", &scan_commands::append_scan_candidate_manifest_page},
    {"append_source_snapshot", &source_commands::append_source_snapshot},
    {"archive_download_status", &archive_commands::archive_download_status},
    {"begin_scan_candidate_manifest", &scan_commands::begin_scan_candidate_manifest},
    {"begin_source_cleanup", &source_commands::begin_source_cleanup},
    {"begin_source_snapshot", &source_commands::begin_source_snapshot},
    {"cancel_catalog_query", &catalog_commands::cancel_catalog_query},
    {"cancel_playlist", &source_commands::cancel_playlist},
    {"cancel_source_cleanup", &source_commands::cancel_source_cleanup},
    {"cast_cancel_discovery", &sharing_commands::cast_cancel_discovery},
    {"cast_discover", &sharing_commands::cast_discover},
    {"cast_discovery_warnings", &sharing_commands::cast_discovery_warnings},
    {"cast_network_scope", &sharing_commands::cast_network_scope},
    {"cast_register_receiver", &sharing_commands::cast_register_receiver},
    {"cast_start", &sharing_commands::cast_start},
    {"cast_status", &sharing_commands::cast_status},
    {"cast_stop", &sharing_commands::cast_stop},
    {"cast_validate_receiver", &sharing_commands::cast_validate_receiver},
    {"channel_logos", &catalog_commands::channel_logos},
    {"choose_storage_directory", &storage_commands::choose_storage_directory},
    {"clear_diagnostic_events", &platform_commands::clear_diagnostic_events},
    {"close_media_session", &source_commands::close_media_session},
    {"close_media_stream", &source_commands::close_media_stream},
    {"close_scan_resume_open", &scan_commands::close_scan_resume_open},
    {"close_scan_resume_plan", &scan_commands::close_scan_resume_plan},
    {"commit_scan_batch", &scan_commands::commit_scan_batch},
    {"commit_scan_window", &scan_commands::commit_scan_window},
    {"commit_scan_resume_candidates", &scan_commands::commit_scan_resume_candidates},
    {"defer_scan_resume_candidates", &scan_commands::defer_scan_resume_candidates},
    {"device_capabilities", &platform_commands::device_capabilities},
    {"discard_scan_checkpoint", &scan_commands::discard_scan_checkpoint},
    {"equivalent_live_channels", &playback_commands::equivalent_live_channels},
    {"equivalent_paid_channels", &playback_commands::equivalent_paid_channels},
    {"export_playback_trace", &platform_commands::export_playback_trace},
    {"favorites_approve", &sharing_commands::favorites_approve},
    {"favorites_discover", &sharing_commands::favorites_discover},
    {"favorites_receive", &sharing_commands::favorites_receive},
    {"favorites_send", &sharing_commands::favorites_send},
    {"favorites_status", &sharing_commands::favorites_status},
    {"favorites_stop", &sharing_commands::favorites_stop},
    {"favorites_take", &sharing_commands::favorites_take},
    {"fetch_media", &source_commands::fetch_media},
    {"fetch_media_bytes", &source_commands::fetch_media_bytes},
    {"fetch_playlist", &source_commands::fetch_playlist},
    {"find_scan_candidate_manifest", &scan_commands::find_scan_candidate_manifest},
    {"finish_source_cleanup", &source_commands::finish_source_cleanup},
    {"force_exit", &lifecycle::force_exit},
    {"get_native_root_selection_milestones", &platform_commands::get_native_root_selection_milestones},
    {"get_native_startup_milestones", &platform_commands::get_native_startup_milestones},
    {"get_storage_timings", &storage_commands::get_storage_timings},
    {"get_viewing_wake_diagnostics", &playback_commands::get_viewing_wake_diagnostics},
    {"guide_channel_coverage", &guide_commands::guide_channel_coverage},
    {"guide_channels", &guide_commands::guide_channels},
    {"guide_connect_cached_catalog", &guide_commands::guide_connect_cached_catalog},
    {"guide_commit", &guide_commands::guide_commit},
    {"guide_commit_and_match", &guide_commands::guide_commit_and_match},
    {"guide_commit_if_matched", &guide_commands::guide_commit_if_matched},
    {"guide_coverage", &guide_commands::guide_coverage},
    {"guide_discard", &guide_commands::guide_discard},
    {"guide_file_append", &guide_commands::guide_file_append},
    {"guide_file_begin", &guide_commands::guide_file_begin},
    {"guide_file_discard", &guide_commands::guide_file_discard},
    {"guide_file_finish", &guide_commands::guide_file_finish},
    {"guide_grabber_channels", &guide_commands::guide_grabber_channels},
    {"guide_listed_channels", &guide_commands::guide_listed_channels},
    {"guide_mapped_schedule_status", &guide_commands::guide_mapped_schedule_status},
    {"guide_mappings", &guide_commands::guide_mappings},
    {"guide_pack_suggestions", &guide_commands::guide_pack_suggestions},
    {"guide_preview", &guide_commands::guide_preview},
    {"guide_preview_file", &guide_commands::guide_preview_file},
    {"guide_preview_mapped", &guide_commands::guide_preview_mapped},
    {"guide_preview_proposed_source", &guide_commands::guide_preview_proposed_source},
    {"guide_programs", &guide_commands::guide_programs},
    {"guide_refresh_due", &guide_commands::guide_refresh_due},
    {"guide_refresh_plan", &guide_commands::guide_refresh_plan},
    {"guide_remove_mapping", &guide_commands::guide_remove_mapping},
    {"guide_remove_source", &guide_commands::guide_remove_source},
    {"guide_retention_cleanup", &guide_commands::guide_retention_cleanup},
    {"guide_save_mapping", &guide_commands::guide_save_mapping},
    {"guide_save_mapping_receipt", &guide_commands::guide_save_mapping_receipt},
    {"guide_save_source", &guide_commands::guide_save_source},
    {"guide_selected_summary", &guide_commands::guide_selected_summary},
    {"guide_sources", &guide_commands::guide_sources},
    {"guide_suggest_mapping", &guide_commands::guide_suggest_mapping},
    {"guide_visible_summaries", &guide_commands::guide_visible_summaries},
    {"inspect_discovery_page", &source_commands::inspect_discovery_page},
    {"inspect_health_source", &source_commands::inspect_health_source},
    {"inspect_media_resources", &source_commands::inspect_media_resources},
    {"inspect_source", &source_commands::inspect_source},
    {"inspect_source_directory", &source_commands::inspect_source_directory},
    {"list_source_snapshot_checks", &source_commands::list_source_snapshot_checks},
    {"local_favorites_read", &catalog_commands::local_favorites_read},
    {"local_favorites_save", &catalog_commands::local_favorites_save},
    {"local_streams_scan", &source_commands::local_streams_scan},
    {"mutate_catalog_group", &catalog_commands::mutate_catalog_group},
    {"native_live_close", &playback_commands::native_live_close},
    {"native_live_open", &playback_commands::native_live_open},
    {"native_live_renew", &playback_commands::native_live_renew},
    {"native_video", &playback_commands::native_video},
    {"nearby_status", &sharing_commands::nearby_status},
    {"nearby_start", &sharing_commands::nearby_start},
    {"nearby_stop", &sharing_commands::nearby_stop},
    {"share_app_file", &sharing_commands::share_app_file},
    {"share_text", &sharing_commands::share_text},
    {"open_donation", &platform_commands::open_donation},
    {"open_media_session", &source_commands::open_media_session},
    {"open_media_stream", &source_commands::open_media_stream},
    {"open_scan_resume_plan", &scan_commands::open_scan_resume_plan},
    {"playback_trace", &platform_commands::playback_trace},
    {"probe_scan_resume_candidate", &scan_commands::probe_scan_resume_candidate},
    {"promote_source_snapshot", &source_commands::promote_source_snapshot},
    {"query_cancellation_snapshot", &catalog_commands::query_cancellation_snapshot},
    {"query_catalog_page", &catalog_commands::query_catalog_page},
    {"read_channel_checks", &catalog_commands::read_channel_checks},
    {"read_diagnostic_events", &platform_commands::read_diagnostic_events},
    {"read_discovery_unavailable", &source_commands::read_discovery_unavailable},
    {"read_media_stream", &source_commands::read_media_stream},
    {"read_guide_capture", &storage_commands::read_guide_capture},
    {"read_record", &storage_commands::read_record},
    {"read_record_pair", &storage_commands::read_record_pair},
    {"read_scan_candidate_manifest_page", &scan_commands::read_scan_candidate_manifest_page},
    {"read_scan_checkpoint", &scan_commands::read_scan_checkpoint},
    {"read_scan_checkpoint_summary", &scan_commands::read_scan_checkpoint_summary},
    {"read_scan_commit_revisions", &scan_commands::read_scan_commit_revisions},
    {"read_scan_health", &catalog_commands::read_scan_health},
    {"read_scan_resume_publication_projection", &scan_commands::read_scan_resume_publication_projection},
    {"read_viewing_settings", &playback_commands::read_viewing_settings},
    {"record_channel_checks", &catalog_commands::record_channel_checks},
    {"record_channel_start", &catalog_commands::record_channel_start},
    {"record_discovery_unavailable", &source_commands::record_discovery_unavailable},
    {"record_scan_channel_checks", &catalog_commands::record_scan_channel_checks},
    {"release_scan_resume_candidates", &scan_commands::release_scan_resume_candidates},
    {"renderer_recovery_bootstrap", &platform_commands::renderer_recovery_bootstrap},
    {"request_exit", &lifecycle::request_exit},
    {"retry_storage", &storage_commands::retry_storage},
    {"runtime_info", &platform_commands::runtime_info},
    {"scan_batch_capabilities", &scan_commands::scan_batch_capabilities},
    {"scan_candidate_manifest_capabilities", &scan_commands::scan_candidate_manifest_capabilities},
    {"scan_checkpoint_capabilities", &scan_commands::scan_checkpoint_capabilities},
    {"scan_resume_capabilities", &scan_commands::scan_resume_capabilities},
    {"scan_window_capabilities", &scan_commands::scan_window_capabilities},
    {"seal_scan_candidate_manifest", &scan_commands::seal_scan_candidate_manifest},
    {"series_identity_lookup", &catalog_commands::series_identity_lookup},
    {"set_fullscreen", &playback_commands::set_fullscreen},
    {"set_viewing_active", &playback_commands::set_viewing_active},
    {"source_snapshot_status", &source_commands::source_snapshot_status},
    {"speech_cancel", &platform_commands::speech_cancel},
    {"speech_capabilities", &platform_commands::speech_capabilities},
    {"speech_end", &platform_commands::speech_end},
    {"speech_request_permission", &platform_commands::speech_request_permission},
    {"speech_start", &platform_commands::speech_start},
    {"acknowledge_remote_control", &sharing_commands::acknowledge_remote_control},
    {"next_remote_control", &sharing_commands::next_remote_control},
    {"remote_control_active", &sharing_commands::remote_control_active},
    {"remote_control_allows", &sharing_commands::remote_control_allows},
    {"sharing_control_allows", &sharing_commands::remote_control_allows},
    {"sharing_invite", &sharing_commands::sharing_invite},
    {"sharing_publish", &sharing_commands::sharing_publish},
    {"sharing_revoke", &sharing_commands::sharing_revoke},
    {"sharing_selection_changed", &sharing_commands::sharing_selection_changed},
    {"sharing_viewers", &sharing_commands::sharing_viewers},
    {"start_server", &sharing_commands::start_server},
    {"stop_server", &sharing_commands::stop_server},
    {"storage_recovery_status", &storage_commands::storage_recovery_status},
    {"take_incoming_link", &sharing::share_links::take_incoming_link},
    {"take_scan_resume_candidates", &scan_commands::take_scan_resume_candidates},
    {"tv_connect", &sharing_commands::tv_connect},
    {"tv_disconnect", &sharing_commands::tv_disconnect},
    {"tv_find", &sharing_commands::tv_find},
    {"tv_forget", &sharing_commands::tv_forget},
    {"tv_get_helper", &sharing_commands::tv_get_helper},
    {"tv_open_zorv", &sharing_commands::tv_open_zorv},
    {"tv_pair_finish", &sharing_commands::tv_pair_finish},
    {"tv_pair_start", &sharing_commands::tv_pair_start},
    {"tv_send_zorv", &sharing_commands::tv_send_zorv},
    {"tv_status", &sharing_commands::tv_status},
    {"update_check", &platform_commands::update_check},
    {"update_download", &platform_commands::update_download},
    {"update_install", &platform_commands::update_install},
    {"update_cancel", &platform_commands::update_cancel},
    {"update_restart", &platform_commands::update_restart},
    {"vpn_status", &platform_commands::vpn_status},
    {"web_page", &platform_commands::web_page},
    {"write_health", &catalog_commands::write_health},
    {"write_record", &storage_commands::write_record},
    {"write_record_pair", &storage_commands::write_record_pair},
    {"write_record_receipt", &storage_commands::write_record_receipt},
    {"write_scan_checkpoint", &scan_commands::write_scan_checkpoint},
    {"write_viewing_settings", &playback_commands::write_viewing_settings},
    {"save_iptv_account", &account_commands::save_iptv_account},
    {"remove_iptv_account", &account_commands::remove_iptv_account},
    {"list_iptv_accounts", &account_commands::list_iptv_accounts},
    {"inspect_iptv_account", &account_commands::inspect_iptv_account},
    {"refresh_iptv_account", &account_commands::refresh_iptv_account},
    {"account_vod_list", &account_commands::account_vod_list},
    {"account_vod_details", &account_commands::account_vod_details},
    {"account_series_info", &account_commands::account_series_info},
    {"list_iptv_account_channels", &account_commands::list_iptv_account_channels},
    {"query_iptv_account_channels", &account_commands::query_iptv_account_channels},
    {"list_iptv_account_countries", &account_commands::list_iptv_account_countries},
    {"write_iptv_account_preferences", &account_commands::write_iptv_account_preferences},
    {"refresh_iptv_account_guide", &account_commands::refresh_iptv_account_guide},
    {"read_iptv_account_guide_status", &account_commands::read_iptv_account_guide_status},
    {"read_iptv_account_guide_channels", &account_commands::read_iptv_account_guide_channels},
    {"read_iptv_account_guide_listed", &account_commands::read_iptv_account_guide_listed},
    {"read_iptv_account_guide_programs", &account_commands::read_iptv_account_guide_programs},
    {"start_iptv_playback", &account_commands::start_iptv_playback},
    {"start_iptv_vod_playback", &account_commands::start_iptv_vod_playback},
    {"stop_iptv_playback", &account_commands::stop_iptv_playback},
    {"start_archive_download", &archive_commands::start_archive_download},
    {"list_archive_downloads", &archive_commands::list_archive_downloads},
    {"remove_archive_download", &archive_commands::remove_archive_download},
    {"stop_archive_downloads", &archive_commands::stop_archive_downloads},
    {"public_archive_discover_step", &archive_commands::public_archive_discover_step},
    {"start_archive_download_playback", &archive_commands::start_archive_download_playback},
    {"start_archive_playback", &archive_commands::start_archive_playback},
    {"renew_archive_playback", &archive_commands::renew_archive_playback},
    {"stop_archive_playback", &archive_commands::stop_archive_playback},
    {"read_archive_bookmark", &archive_commands::read_archive_bookmark},
    {"save_archive_bookmark", &archive_commands::save_archive_bookmark},
    {"archive_query_catalog", &archive_commands::archive_query_catalog},
    {"archive_title_files", &archive_commands::archive_title_files},
    {"archive_set_favorite", &archive_commands::archive_set_favorite},
    {"archive_remove_title", &archive_commands::archive_remove_title},
    {"archive_remove_file", &archive_commands::archive_remove_file},
    {"archive_clear_library", &archive_commands::archive_clear_library},
    {"archive_item_files_step", &archive_commands::archive_item_files_step},
    {"archive_item_files_progress", &archive_commands::archive_item_files_progress},
    {"archive_title_artwork", &archive_commands::archive_title_artwork},
    {"archive_discover_step", &archive_commands::archive_discover_step},
    {"archive_discovery_progress", &archive_commands::archive_discovery_progress},
};

void reject_not_implemented(shell::App&, shell::CommandCall& call) {
  // The resolver is moved out for the rejection, so the call must not be answered through it again
  // afterwards.
  std::move(call.resolver).reject("not-implemented");
}

// Ordered by length, then bytes: a lookup compares the length first, which is cheap.
bool shorter_or_before(std::string_view a, std::string_view b) {
  // For example, "cast_stop" (9 characters) comes before "cast_start" (10), although plain byte
  // order would put "cast_start" first. The bytes decide only between equal lengths:
  // "app_checksum" and "app_identity" both have 12 characters, and "c" sorts before "i" at the
  // fifth. Two equal names give false in both directions, which makes this the strict ordering
  // that `std::sort` and `std::lower_bound` require.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Merges the two lists into one sorted vector. Because the sort happens here, entries may be
// written in `kHandlers` in whatever order reads best, and new ones can be added anywhere. Names
// must be unique across both lists: nothing here removes duplicates, and `std::sort` does not keep
// the order of equal elements, so with a repeated name it would be unspecified which handler a
// lookup reaches. Two different names may share one handler, as "remote_control_allows" and
// "sharing_control_allows" do.
std::vector<CommandEntry> build_table() {
  // Copied because `kHandlers` is constexpr and cannot be sorted in place.
  std::vector<CommandEntry> table(std::begin(kHandlers), std::end(kHandlers));
  // Runs zero times while `kNotImplemented` is empty. A name that gains a handler has to leave
  // that list in the same change, or it would be in the table twice, once with this refusal. These
  // entries are appended before the sort so that they land in their proper places.
  for (std::string_view name : kNotImplemented) table.push_back({name, &reject_not_implemented});
  // `find_command` relies on this order. Sorting by another rule, such as plain alphabetical
  // order, would make its binary search miss names that are present.
  std::sort(table.begin(), table.end(),
            [](const CommandEntry& a, const CommandEntry& b) { return shorter_or_before(a.name, b.name); });
  // No pointer into the vector has been handed out yet, so the growth and reordering above cannot
  // leave one dangling. That stops being true once `table` has published the result.
  return table;
}

// The single access point to the built table. `command_table` and `find_command` both read through
// it, so they see the same entries at the same addresses.
const std::vector<CommandEntry>& table() {
  // Built on the first call rather than at program start, so it does not depend on the order in
  // which static objects of different source files are initialized. C++ runs this initialization
  // once even when several threads arrive together; the others wait until it is finished.
  static const std::vector<CommandEntry> built = build_table();
  // Returned by reference, not by value: `find_command` hands out pointers into this vector and
  // `command_table` a span over it, and both would dangle if they referred to a temporary copy.
  // The vector must not be modified after this point for the same reason, since growing it could
  // move the entries.
  return built;
}

}  // namespace

// The whole table as a view, including names that would be answered with "not-implemented". The
// entries come in lookup order, shorter names first, and not in the order in which they are
// written in `kHandlers`. The span owns nothing; it refers to the static vector, which lives until
// the program shuts down, so callers may keep it without copying.
std::span<const CommandEntry> command_table() { return table(); }

// Tells a name that is listed but has no subsystem behind it from the rest. False does not mean
// that the command exists: a wholly unknown name also gives false, so existence has to be asked of
// `find_command`.
bool is_not_implemented(std::string_view name) {
  // Searches the source list rather than the merged table, where such an entry could be recognized
  // only by its handler. A plain linear search is enough for a list this short, and the list needs
  // no particular order. While it is empty, begin equals end and the result is false for every
  // name.
  return std::find(kNotImplemented.begin(), kNotImplemented.end(), name) != kNotImplemented.end();
}

// Finds the entry whose name matches exactly, byte for byte and with case respected, or returns
// null. The pointer refers into the static table, so the caller does not own it and it stays valid
// after the call returns. With a little over 200 entries the binary search needs about eight
// comparisons, and most of them are settled by the length alone.
const CommandEntry* find_command(std::string_view name) {
  // Names whose length is outside the bounds are turned away before the table is touched, so an
  // overlong or empty-looking request costs only two integer comparisons. Both bounds are
  // inclusive. They must cover the names in the lists above: a command whose name is shorter or
  // longer than they allow would sit in the table and still never be found here, so check them
  // when adding one.
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return nullptr;
  // The first lookup that gets this far may also be the one that builds the table.
  const auto& entries = table();
  // Yields the first entry that is not ordered before the wanted name, which is either the match
  // itself or the place where the name would have been inserted.
  const auto it = std::lower_bound(entries.begin(), entries.end(), name,
                                   [](const CommandEntry& entry, std::string_view wanted) {
                                     // The lambda exists only because `lower_bound` compares an
                                     // entry with a bare name here, while the sort compared two
                                     // entries. The ordering is the same function in both.
                                     return shorter_or_before(entry.name, wanted);
                                   });
  // The end check must come first, because a name ordered after the last entry gives the end
  // iterator, which may not be dereferenced. The equality check is needed because a miss usually
  // lands on a neighbour: "tv_finx" has the length of "tv_find" but sorts after it, so the search
  // stops at a later entry, the names differ, and the result is null.
  return it != entries.end() && it->name == name ? &*it : nullptr;
}

// Looks the call's name up and runs its handler on the caller's thread of execution. The window
// label is not examined here; that is done by `guard_command_origin` before it calls this.
bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  // The call is left untouched, its resolver included, so that whoever receives the false can
  // still answer it.
  if (!entry) return false;  // the shell answers "Command NAME not found"
  // The handler gets the call by reference and is responsible for answering it through the
  // resolver. For a name in `kNotImplemented` this would be `reject_not_implemented`.
  entry->handler(app, call);
  // True means that a handler was invoked. It says nothing about the outcome, since a handler that
  // rejected the call leads to the same result; the caller must not answer the call a second time.
  return true;
}

// Admits only calls whose label is `kMainWindow`, then passes them on. There are three outcomes:
// another window's call is rejected and gives true, a known command from the main window runs and
// gives true, and an unknown name from the main window gives false.
bool guard_command_origin(shell::App& app, shell::CommandCall& call) {
  // Compared before the name is looked up, so another window gets the same refusal for an existing
  // command as for an invented one, and no handler sees its arguments.
  if (call.label != kMainWindow) {
    // Not read, not run: only the application's own window may call the core.
    std::move(call.resolver).reject("native-command-origin-refused");
    // True although nothing ran, because the call has already been answered. Returning false would
    // have the shell answer it again as a command that was not found, with a resolver that was
    // already moved from.
    return true;
  }
  // The result is passed through unchanged, so false still means that the name is unknown and that
  // the call is waiting for an answer.
  return dispatch_command(app, call);
}

}  // namespace zorvex
