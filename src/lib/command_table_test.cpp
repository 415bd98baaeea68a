/*
 * Tests the command table against a hand-kept list of names. The first test compares the two sets,
 * the second sends every listed name but the two exit commands through guard_command_origin, and
 * the third tries names and window labels that must not get through. Calls are made as
 * RecordedCall objects on a FakeApp, and the replies they collect show what happened. The list is
 * the reference for the first two tests, so adding or removing a command means changing both it
 * and the expected count.
 */
#include "lib/command_table.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/update_owner.h"
#include "shell/fake_app.h"

namespace zorvex {
namespace {

using shell::Reply;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// The command channel's names, as the front end calls them.
const std::set<std::string_view> kCommands = {
    "account_playback_start_timing", "account_series_info", "account_vod_details", "account_vod_list",
    "acknowledge_back", "acknowledge_cleanup", "acknowledge_remote_control", "activate_source_snapshot_checks",
    "advance_scan_checkpoint", "app_checksum", "app_identity", "append_diagnostic_event",
    "append_scan_candidate_manifest_page", "append_source_snapshot", "archive_clear_library",
    "archive_discover_step", "archive_discovery_progress", "archive_download_status",
    "archive_item_files_progress", "archive_item_files_step", "archive_query_catalog", "archive_remove_file",
    "archive_remove_title", "archive_set_favorite", "archive_title_artwork", "archive_title_files",
    "begin_scan_candidate_manifest", "begin_source_cleanup", "begin_source_snapshot", "cancel_catalog_query",
    "cancel_playlist", "cancel_source_cleanup", "cast_cancel_discovery", "cast_discover",
    "cast_discovery_warnings", "cast_network_scope", "cast_register_receiver", "cast_start", "cast_status",
    "cast_stop", "cast_validate_receiver", "channel_logos", "choose_storage_directory",
    "clear_diagnostic_events", "close_media_session", "close_media_stream", "close_scan_resume_open", "close_scan_resume_plan",
    "commit_scan_batch", "commit_scan_resume_candidates", "commit_scan_window", "defer_scan_resume_candidates",
    "device_capabilities", "discard_scan_checkpoint", "equivalent_live_channels", "equivalent_paid_channels",
    "export_playback_trace", "favorites_approve", "favorites_discover", "favorites_receive", "favorites_send",
    "favorites_status", "favorites_stop", "favorites_take", "fetch_media", "fetch_media_bytes",
    "fetch_playlist", "find_scan_candidate_manifest", "finish_source_cleanup", "force_exit",
    "get_native_root_selection_milestones", "get_native_startup_milestones", "get_storage_timings",
    "get_viewing_wake_diagnostics", "guide_channel_coverage", "guide_channels", "guide_commit",
    "guide_commit_and_match", "guide_commit_if_matched", "guide_connect_cached_catalog", "guide_coverage",
    "guide_discard", "guide_file_append", "guide_file_begin", "guide_file_discard", "guide_file_finish",
    "guide_grabber_channels", "guide_listed_channels", "guide_mapped_schedule_status", "guide_mappings",
    "guide_pack_suggestions", "guide_preview", "guide_preview_file", "guide_preview_mapped",
    "guide_preview_proposed_source", "guide_programs", "guide_refresh_due", "guide_refresh_plan",
    "guide_remove_mapping", "guide_remove_source", "guide_retention_cleanup", "guide_save_mapping",
    "guide_save_mapping_receipt", "guide_save_source", "guide_selected_summary", "guide_sources",
    "guide_suggest_mapping", "guide_visible_summaries", "inspect_discovery_page", "inspect_health_source",
    "inspect_iptv_account", "inspect_media_resources", "inspect_source", "inspect_source_directory",
    "list_archive_downloads", "list_iptv_account_channels", "list_iptv_account_countries", "list_iptv_accounts",
    "list_source_snapshot_checks", "local_favorites_read", "local_favorites_save", "local_streams_scan",
    "mutate_catalog_group", "native_live_close", "native_live_open", "native_live_renew", "native_video",
    "nearby_start", "nearby_status", "nearby_stop", "next_remote_control", "open_donation",
    "open_media_session", "open_media_stream", "open_scan_resume_plan", "playback_trace", "probe_scan_resume_candidate",
    "promote_source_snapshot", "public_archive_discover_step", "query_cancellation_snapshot",
    "query_catalog_page", "query_iptv_account_channels", "read_archive_bookmark", "read_channel_checks",
    "read_diagnostic_events", "read_discovery_unavailable", "read_media_stream", "read_guide_capture",
    "read_iptv_account_guide_channels", "read_iptv_account_guide_listed", "read_iptv_account_guide_programs",
    "read_iptv_account_guide_status", "read_record", "read_record_pair", "read_scan_candidate_manifest_page",
    "read_scan_checkpoint", "read_scan_checkpoint_summary", "read_scan_commit_revisions", "read_scan_health",
    "read_scan_resume_publication_projection", "read_viewing_settings", "record_channel_checks",
    "record_channel_start", "record_discovery_unavailable", "record_scan_channel_checks",
    "refresh_iptv_account", "refresh_iptv_account_guide", "release_scan_resume_candidates",
    "remote_control_active", "remote_control_allows", "remove_archive_download", "remove_iptv_account",
    "renderer_recovery_bootstrap", "renew_archive_playback", "request_exit", "retry_storage",
    "runtime_info", "save_archive_bookmark", "save_iptv_account", "scan_batch_capabilities",
    "scan_candidate_manifest_capabilities", "scan_checkpoint_capabilities", "scan_resume_capabilities",
    "scan_window_capabilities", "seal_scan_candidate_manifest", "series_identity_lookup", "set_fullscreen",
    "set_viewing_active", "share_app_file", "share_text", "sharing_control_allows", "sharing_invite",
    "sharing_publish", "sharing_revoke", "sharing_selection_changed", "sharing_viewers",
    "source_snapshot_status", "speech_cancel", "storage_recovery_status", "speech_capabilities", "speech_end",
    "speech_request_permission", "speech_start", "start_archive_download", "start_archive_download_playback",
    "start_archive_playback", "start_iptv_playback", "start_iptv_vod_playback", "start_server",
    "stop_archive_downloads", "stop_archive_playback", "stop_iptv_playback", "stop_server",
    "take_incoming_link", "take_scan_resume_candidates", "tv_connect", "tv_disconnect", "tv_find",
    "tv_forget", "tv_get_helper", "tv_open_zorv", "tv_pair_finish", "tv_pair_start", "tv_send_zorv",
    "tv_status", "update_cancel", "update_check", "update_download", "update_install", "update_restart",
    "vpn_status", "web_page", "write_health", "write_iptv_account_preferences", "write_record",
    "write_record_pair", "write_record_receipt", "write_scan_checkpoint", "write_viewing_settings",
};

// Checks both directions: each table entry must be in the list, and the final comparison finds
// listed names that the table lacks.
TEST(CommandTable, HoldsEveryCommandOnceAndNothingElse) {
  // The set silently merges a name written twice above, so the fixed size is what notices a
  // repeated or dropped line in the list itself. It has to change together with the list.
  ASSERT_EQ(kCommands.size(), 239u);
  std::set<std::string_view> names;
  for (const CommandEntry& entry : command_table()) {
    // insert reports false for a name already seen. Without this check a command entered twice
    // would pass, because the sets compared at the end hold each name once.
    EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
    EXPECT_TRUE(kCommands.contains(entry.name)) << "unexpected: " << entry.name;
    // A name outside 7 to 39 bytes would sit in the table but never be found, so a new command
    // with a longer name needs kMaxCommandName raised first.
    EXPECT_GE(entry.name.size(), kMinCommandName);
    EXPECT_LE(entry.name.size(), kMaxCommandName);
  }
  // Entries the list does not know were already reported one by one above; this adds the names
  // that are listed but have no entry.
  EXPECT_EQ(names, kCommands);
}

// Calls each command with no arguments of its own and on an app that was given no NativeState
// here. An error reply is therefore as acceptable as a success: beyond being found, a command is
// judged only by whether it answers "not-implemented".
TEST(CommandTable, EveryNameReachesItsHandler) {
  FakeApp app;
  for (std::string_view name : kCommands) {
    if (name == "force_exit" || name == "request_exit") continue;  // these end the process
    RecordedCall recorded("main", std::string(name));
    // True means the name was found and its handler ran; a listed name without an entry would
    // return false. ASSERT ends the whole test at the first such name, which the message shows.
    ASSERT_TRUE(guard_command_origin(app, recorded.call)) << name;
    const auto& replies = *recorded.replies;
    // Synchronous handlers answer at once; what is not built yet says so, nothing is lost.
    if (is_not_implemented(name)) {
      // Must stop the test when it fails, since the next line reads replies[0]. A command that is
      // not built yet has to answer before its handler returns, and just once.
      ASSERT_EQ(replies.size(), 1u) << name;
      EXPECT_EQ(replies[0].text, "not-implemented") << name;
    } else if (!replies.empty()) {
      // Catches the opposite mismatch: a handler that still answers "not-implemented" although
      // is_not_implemented says its subsystem exists. A command that has not replied yet passes
      // unexamined, because its answer may come from a task later.
      EXPECT_NE(replies[0].text, "not-implemented") << name;
    }
  }
  // update_restart marked a restart: left in place, the next close sequence of this test program
  // (run whole, outside CTest) would start the program again, and so on without end.
  (void)platform::take_restart_request();
}

// Separates the two ways a call fails to reach a handler: an unknown name returns false with no
// reply, while a foreign window gets true and a refusal.
TEST(CommandTable, NamesMatchExactlyAndOnlyMainMayCall) {
  FakeApp app;
  // Near misses of real names: changed case, a trailing space, a missing last letter, and
  // "scan_batch", which is only the beginning of scan_batch_capabilities. "query" has 5 bytes,
  // below the minimum of 7, and the run of 40 letters is one byte over the maximum of 39.
  const std::vector<std::string> unknown = {"Query_catalog_page", "query_catalog_page ", "QUERY_CATALOG_PAGE",
                                            "query", "scan_batch", std::string(40, 'a'), "query_catalog_pag"};
  for (const std::string& name : unknown) {
    RecordedCall recorded("main", name);
    EXPECT_FALSE(guard_command_origin(app, recorded.call)) << name;  // the shell says "not found"
    // The call must still be unanswered, because the shell sends its own reply after false and a
    // call is answered exactly once.
    EXPECT_TRUE(recorded.replies->empty()) << name;
  }
  // The label is compared exactly too, so "Main" and "main " are refused just as "browser-3" is.
  for (const char* label : {"browser-3", "Main", "", "main "}) {
    // The name is a real command, so the refusal can only come from the label.
    RecordedCall recorded(label, "query_catalog_page");
    // A refusal also returns true: the call has been answered, and false would make the shell
    // answer it again as not found.
    EXPECT_TRUE(guard_command_origin(app, recorded.call));
    ASSERT_EQ(recorded.replies->size(), 1u);
    EXPECT_EQ(recorded.replies->at(0).text, "native-command-origin-refused") << label;
  }
  // The origin is checked before the name is looked up. An unknown command from another window
  // therefore gets the same refusal as a real one, and the reply does not tell which commands
  // exist.
  RecordedCall unknown_from_other("browser-3", "no_such_command");
  EXPECT_TRUE(guard_command_origin(app, unknown_from_other.call));
  EXPECT_EQ(unknown_from_other.replies->at(0).text, "native-command-origin-refused");
}

}  // namespace
}  // namespace zorvex
