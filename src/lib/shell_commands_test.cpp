/*
 * Sends shell commands by name through dispatch_command to a FakeApp and compares the reply text,
 * where results and errors arrive alike. A test hands its app the owners that a command needs and
 * keeps its own pointer to them, so it can arrange their state beforehand and look at the effect
 * afterwards. Calls on one app share that state, which makes the order of the checks inside a test
 * matter. The restart request, the cancellation counters, the archive download and the proxy
 * timing are reached without the app, so those tests clear them first, compare differences or tidy
 * up.
 */
#include "lib/shell_commands.h"

#include <gtest/gtest.h>

#include "lib/command_table.h"
#include "accounts/account_playback_proxy/timing.h"
#include "catalog/query_cancellation.h"
#include "guide/native_guide/native_guides.h"
#include "commands/frame/native_state.h"
#include "sharing/casting/casting_manager.h"
#include "sharing/favorites/favorites_owner.h"
#include "sharing/nearby_download/nearby_owner.h"
#include "shell/request_registry.h"
#include "platform/update_owner.h"
#include "shell/fake_app.h"
#include "archives/archive_download_owner/archive_download_owner.h"

namespace zorvex {
namespace {

using shell::Reply;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// Builds a new app with nothing managed, so it suits only commands that need no owner. A missing
// or repeated reply turns into a marker text, which fails the comparison instead of making at(0)
// throw.
std::string answer(std::string_view name, std::string_view args = "{}") {
  FakeApp app;
  RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  return recorded.replies->size() == 1 ? recorded.replies->at(0).text : "<no single reply>";
}

// The replies are compared whole, so key order and spacing are part of what is fixed here.
TEST(ShellCommands, CapabilityProbesAnswerTheirConstants) {
  EXPECT_EQ(answer("scan_batch_capabilities"), R"({"schemaVersion":1,"scanBatch":1})");
  EXPECT_EQ(answer("scan_window_capabilities"), R"({"schemaVersion":1,"scanWindow":1,"maxChunks":4})");
  EXPECT_EQ(answer("scan_checkpoint_capabilities"), R"({"schemaVersion":1,"advance":1,"packedReference":3})");
  EXPECT_EQ(answer("scan_candidate_manifest_capabilities"), R"({"schemaVersion":1,"candidateManifest":1})");
}

// The window block appears only for windowVersion 2, and the timing block only when
// takeTimingVersion 1 comes with it. Asking for takeTimingVersion 1 alone therefore still gives
// the two basic keys, and an unknown version is ignored rather than refused. 256 does not fit the
// 8-bit argument, so it fails as an argument error.
TEST(ShellCommands, ResumeCapabilitiesGrowOnlyForTheVersionsAskedFor) {
  const std::string two_keys = R"({"schemaVersion":1,"boundedResume":1})";
  // Both fragments lack a leading comma and the outer closing brace; the cases below add them,
  // which lets the timing block follow the window block.
  const std::string window =
      R"("commitWindow":{"schemaVersion":2,"maxObservations":240,"maxRequestBytes":1048576,"maxActiveProbes":16,)"
      R"("maxHeldRows":256,"maxCacheBytes":20971520,"publicationDelayMs":10000})";
  const std::string timing = R"("takeTiming":{"schemaVersion":1,"maxCoolingDelayMs":60000})";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"{}", two_keys},
      {R"({"windowVersion":1})", two_keys},
      {R"({"takeTimingVersion":1})", two_keys},
      {R"({"windowVersion":null,"takeTimingVersion":null})", two_keys},
      {R"({"windowVersion":2})", R"({"schemaVersion":1,"boundedResume":1,)" + window + "}"},
      {R"({"windowVersion":2,"takeTimingVersion":2})", R"({"schemaVersion":1,"boundedResume":1,)" + window + "}"},
      {R"({"windowVersion":2,"takeTimingVersion":1})",
       R"({"schemaVersion":1,"boundedResume":1,)" + window + "," + timing + "}"},
      {R"({"windowVersion":256})",
       "invalid args `windowVersion` for command `scan_resume_capabilities`: invalid value: integer `256`, expected u8"},
  };
  // The arguments are printed on failure because every case shares this one expectation.
  for (const auto& [args, expected] : cases) EXPECT_EQ(answer("scan_resume_capabilities", args), expected) << args;
}

TEST(ShellCommands, UpdateCancelSetsTheOwnersFlagAndRestartIsRecorded) {
  FakeApp app;
  auto owner = std::make_shared<platform::UpdateOwner>();
  app.manage(owner);
  RecordedCall cancel("main", "update_cancel");
  dispatch_command(app, cancel.call);
  EXPECT_EQ(cancel.replies->at(0).text, "null");
  EXPECT_TRUE(owner->download_cancel.load());

  // The request is not tied to an app, so one left by an earlier test would satisfy the first
  // check below even if the command did nothing.
  platform::take_restart_request();  // start clean
  RecordedCall restart("main", "update_restart");
  dispatch_command(app, restart.call);
  EXPECT_EQ(restart.replies->at(0).text, "null");
  EXPECT_TRUE(platform::take_restart_request().has_value());
  EXPECT_FALSE(platform::take_restart_request().has_value());  // consumed
}

// Dispatches one call on `app` and returns its single reply's text.
std::string answer_on(FakeApp& app, std::string_view name, std::string_view args = "{}") {
  // The caller keeps the app, so later calls see what earlier ones left in the managed owners.
  RecordedCall recorded("main", std::string(name), args);
  dispatch_command(app, recorded.call);
  return recorded.replies->size() == 1 ? recorded.replies->at(0).text : "<no single reply>";
}

TEST(ShellCommands, CancelPlaylistReachesTheRequestRegistry) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // The lock is a temporary that ends with this statement, so the registry is free again when the
  // command is dispatched.
  auto registration = *register_request_id(**state->requests.lock(), "scan-7");
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"scan-7"})"), "null");
  EXPECT_TRUE(is_request_canceled(registration));
  // An id that nobody has registered is accepted like a known one. Only an empty id is refused by
  // the command, while a missing key already fails as an argument error.
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"not-yet"})"), "null");
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":""})"), "invalid-request-id");
  EXPECT_EQ(answer_on(app, "cancel_playlist", "{}"),
            "invalid args `requestId` for command `cancel_playlist`: command cancel_playlist missing required key requestId");
  mark_closing(*state);
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"scan-8"})"), "null");  // still answers while closing
}

// The id is also cancelled in the scan resume registry and the guide owner; a broken guide
// owner is reported only after both ran.
TEST(ShellCommands, CancelPlaylistReachesTheResumeRegistryAndTheGuideOwner) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  auto guides = guide::new_native_guides();
  app.manage(guides);
  // The owner and the test share this flag, which stands in for a running guide operation;
  // cancelling the id must set it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*guides->state.lock())->active_operations["preview-3"] = flag;
  // The open is admitted before the cancellation, so the cancellation has to surface at the next
  // step, when the plan is installed.
  auto opening = scan::admit_resume_open(state->scan_resume_registry, "preview-3");
  ASSERT_TRUE(opening);

  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"preview-3"})"), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(scan::install_resume_plan(*opening, "plan-1").error().code, "canceled");

  // The guard is destroyed while the exception unwinds, and this leaves the owner's lock reporting
  // failure to later callers. The exception itself is of no interest, hence the empty handler.
  try {
    auto broken = guides->state.lock();
    throw std::runtime_error("fails while holding the owner lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(answer_on(app, "cancel_playlist", R"({"requestId":"preview-4"})"), "guide-owner-lock");
}

TEST(ShellCommands, NearbyStatusAndStopAnswerWithoutAShare) {
  FakeApp app;
  auto nearby = std::make_shared<sharing::nearby_download::NearbyOwner>();
  app.manage(nearby);
  **nearby->share.lock() = sharing::nearby_download::NearbyShare{
      .url = "http://192.168.0.4:8080/424242",
      .expires = std::chrono::steady_clock::now() + std::chrono::seconds(600)};
  // Only the start of the reply is matched, because the remaining time that follows depends on the
  // clock.
  EXPECT_NE(answer_on(app, "nearby_status").find(R"("active":true,"url":"http://192.168.0.4:8080/424242")"),
            std::string::npos);
  EXPECT_EQ(answer_on(app, "nearby_stop"), "null");
  EXPECT_EQ(answer_on(app, "nearby_stop"), "null");  // nothing left to stop: still null
  EXPECT_EQ(answer_on(app, "nearby_status"),
            R"({"active":false,"url":null,"expiresInMs":0,"visitors":0,"downloads":0,"completed":0,"ended":null,"checkIn":null})");
  // Two stops give two events: the second is announced although it had no share left to end.
  const auto events = app.emitted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], std::make_pair(std::string("nearby-share-changed"), std::string("null")));
}

// A cancellation can overtake the discovery it is meant for. The manager keeps the id, so a
// discovery begun later under "cast-1" is refused at once.
TEST(ShellCommands, CastCancelDiscoveryRemembersAnIdNotYetBegun) {
  FakeApp app;
  auto casting = std::make_shared<sharing::casting::CastingManager>();
  app.manage(casting);
  EXPECT_EQ(answer_on(app, "cast_cancel_discovery", R"({"requestId":"cast-1"})"), "null");
  EXPECT_EQ(answer_on(app, "cast_cancel_discovery", R"({"requestId":"no spaces"})"), "cast-discovery-invalid-request");
  EXPECT_EQ(sharing::casting::begin_cast_discovery(casting, "cast-1").error().code, "cast-discovery-canceled");
}

// Walks one session through idle, waiting, pairing, received and failed, and back to idle after
// the stop. Each step relies on the state left by the one before.
TEST(ShellCommands, FavoritesCommandsFollowTheSessionsPhase) {
  FakeApp app;
  auto owner = std::make_shared<sharing::favorites::Owner>();
  app.manage(owner);
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string args = R"({"id":")" + id + R"("})";
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"idle"})");
  // Without a session, approval gives the same error as a wrong code does further down, so the
  // caller cannot tell the two apart by the text.
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"12345678"})"), "favorites-disconnected");
  auto session = *sharing::favorites::claim_favorites_session(*owner, id);
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"waiting"})");

  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Pairing, "12345678", {}});
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"pairing","code":"12345678"})");
  // A wrong code leaves the session pairing and unapproved, so the right code still works on the
  // next call.
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"87654321"})"), "favorites-disconnected");
  EXPECT_FALSE(session->approved.load());
  EXPECT_EQ(answer_on(app, "favorites_approve", R"({"id":")" + id + R"(","code":"12345678"})"), "null");
  EXPECT_TRUE(session->approved.load());

  **session->received.lock() = R"({"list":"a \"quoted\" name"})";
  EXPECT_EQ(answer_on(app, "favorites_take", args), "null");  // not received yet
  // The payload was already stored when the take above answered null, so it is the phase that
  // releases it.
  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Received, {}, {}});
  // The payload is JSON text sent as a JSON string, so it is escaped a second time: a quote stored
  // as \" arrives as \\\".
  EXPECT_EQ(answer_on(app, "favorites_take", args), R"("{\"list\":\"a \\\"quoted\\\" name\"}")");
  EXPECT_EQ(answer_on(app, "favorites_take", args), "null");  // handed over once

  sharing::favorites::set_favorites_status(*session, {sharing::favorites::FavoritesPhase::Failed, {}, "favorites-session-expired"});
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"failed","reason":"favorites-session-expired"})");
  // This id differs from the session's in its first digit only.
  EXPECT_EQ(answer_on(app, "favorites_stop", R"({"id":"1f8fad5b-d9cb-469f-a165-70867728950e"})"), "null");
  EXPECT_FALSE(session->canceled.load());  // another id: nothing ends
  EXPECT_EQ(answer_on(app, "favorites_stop", args), "null");
  EXPECT_TRUE(session->canceled.load());
  EXPECT_EQ(answer_on(app, "favorites_status", args), R"({"phase":"idle"})");
}

TEST(ShellCommands, CatalogQueryCancellationCommandsUseTheRequestRegistryAndCount) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // Cancellations made by other tests in the same process count too, so the test remembers the
  // starting value and checks the growth.
  const auto before = catalog::snapshot_query_cancellations(catalog::query_cancellation_registry()).cancel_accepted;
  auto registration = *register_request_id(**state->requests.lock(), "page-1");
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":"page-1"})"), "null");
  EXPECT_TRUE(is_request_canceled(registration));
  EXPECT_EQ(answer_on(app, "cancel_catalog_query", R"({"requestId":""})"), "invalid-request-id");
  const std::string snapshot = answer_on(app, "query_cancellation_snapshot");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(snapshot.rfind(R"({"received":)", 0), 0u) << snapshot;
  // Two cancellations were sent but the count grows by one, as the empty id was not accepted. The
  // comma ends the number: with an expected 1, a count of 10 would otherwise match as well.
  EXPECT_NE(snapshot.find(R"("cancelAccepted":)" + std::to_string(before + 1) + ","), std::string::npos) << snapshot;
}

// Both answer null until a playback start was timed or a download runs.
TEST(ShellCommands, PlaybackTimingAndDownloadStatusAnswerNullOrTheirRecord) {
  FakeApp app;
  EXPECT_EQ(answer_on(app, "archive_download_status"), "null");
  // This owner does not belong to the app, so the download placed in it is removed again after the
  // check.
  auto& owner = archives::archive_download_owner();
  auto active = std::make_shared<archives::ActiveDownload>();
  (*active->progress.lock())->request_id = "dl-1";
  (*active->progress.lock())->file_ref = std::string(64, 'a');
  (*active->progress.lock())->job_id = std::string(64, 'b');
  (*owner.state.lock())->active = active;
  // Byte counts travel as decimal text. A record whose progress was never advanced reads as
  // preparing, with "0" received and a null total.
  EXPECT_EQ(answer_on(app, "archive_download_status"),
            R"({"schemaVersion":1,"requestId":"dl-1","fileRef":")" + std::string(64, 'a') + R"(","jobId":")" +
                std::string(64, 'b') + R"(","phase":"preparing","receivedBytes":"0","totalBytes":null})");
  (*owner.state.lock())->active.reset();

  EXPECT_EQ(answer_on(app, "account_playback_start_timing"), "null");
  accounts::ProxyRequestTiming timing;
  timing.generation = 3;
  timing.request_ms = 1700000000000.5;
  // Thirteen equal hops, one more than the record keeps. In the reply the absent connect time
  // becomes null and the whole number 20 is written as 20.0.
  timing.hops.resize(13, accounts::ProxyConnectTiming{1.5, std::nullopt, 20, true, 200});
  accounts::begin_proxy_timing(timing);
  const std::string reply = answer_on(app, "account_playback_start_timing");
  EXPECT_EQ(reply.rfind(R"({"generation":3,"requestMs":1700000000000.5,"playerRequestMs":null,"preopened":false,)", 0), 0u)
      << reply;
  EXPECT_NE(reply.find(R"({"dnsMs":1.5,"connectMs":null,"serverWaitMs":20.0,"https":true,"status":200})"),
            std::string::npos);
  EXPECT_EQ(accounts::read_proxy_timing()->hops.size(), 12u);  // a thirteenth hop is dropped
}

TEST(ShellCommands, RendererRecoveryAnswersFromATask) {
  FakeApp app;
  RecordedCall recovery("main", "renderer_recovery_bootstrap");
  dispatch_command(app, recovery.call);
  // The reply comes from a task and may not be there when dispatch returns, so answer_on, which
  // looks at once, would not do here.
  ASSERT_TRUE(recovery.wait_for_reply(std::chrono::seconds(5)));
  ASSERT_EQ(recovery.replies->size(), 1u);
  EXPECT_EQ(recovery.replies->at(0).text, R"({"schemaVersion":1,"recoveredRenderer":false})");
}

TEST(ShellCommands, GuideFileAppendAndDiscardReachTheUploadSlot) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  auto guides = guide::new_native_guides();
  app.manage(state);
  app.manage(guides);
  // Shared with the upload slot, so the test can still see the discard after the slot is gone.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  (*guides->state.lock())->uploads["u-1"] = guide::GuideUpload{
      "src", "req", {}, 3, 1, flag, std::chrono::steady_clock::now() + std::chrono::seconds(120)};
  // Two bytes at offset 0 give a received count of 2, which is the offset the next chunk uses.
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":0,"bytes":[1,2]})"),
            R"({"receivedBytes":2})");
  // 256 does not fit a byte, so the whole call fails as an argument error.
  EXPECT_NE(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[256]})")
                .find("invalid args `bytes`"),
            std::string::npos);
  EXPECT_EQ(answer_on(app, "guide_file_discard", R"({"uploadId":"u-1"})"), "null");
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[3]})"), "guide-upload-expired");
  // The same append that just answered "guide-upload-expired" now answers "application-closing",
  // so the closing check comes before the lookup of the upload.
  mark_closing(*state);
  EXPECT_EQ(answer_on(app, "guide_file_append", R"({"uploadId":"u-1","offset":2,"bytes":[3]})"), "application-closing");
  EXPECT_EQ(answer_on(app, "guide_file_discard", R"({"uploadId":"u-9"})"), "null");  // no closing check
}

TEST(ShellCommands, AcknowledgeCleanupGoesToTheCloseOwner) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // std::get throws unless the attempt was newly created. The request id is taken from the
  // attempt, and its generation is 1.
  const auto attempt = std::get<platform::CloseOwner::Created>(*state->close_owner.begin_close_attempt());
  const std::string id = attempt.identity.request_id;
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"done"})"),
            "invalid args `result` for command `acknowledge_cleanup`: unknown variant `done`, expected `drained` or `failed`");
  // An acknowledgement for generation 2 does not match the attempt and leaves it open, so the
  // correct one is still accepted afterwards.
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":2,"result":"drained"})"),
            "cleanup-ack-obsolete");
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"drained"})"),
            "null");
  // The attempt is already settled as drained, so a contradicting result for the same id and
  // generation is a conflict.
  EXPECT_EQ(answer_on(app, "acknowledge_cleanup", R"({"requestId":")" + id + R"(","generation":1,"result":"failed"})"),
            "cleanup-ack-conflict");
}

TEST(ShellCommands, RuntimeInfoReportsTheStorageStateOrItsFailure) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  // A new NativeState has no storage outcome yet, and the command replies with that condition
  // instead of partial information.
  EXPECT_EQ(answer_on(app, "runtime_info"), "storage-initializing");
  (*state->storage->write_lock())->state = database::StorageState::with({{}, "explicit-directory"});
  EXPECT_EQ(answer_on(app, "runtime_info"), R"({"platform":"linux","dataMode":"explicit-directory"})");
}

TEST(ShellCommands, ForceExitMarksClosingAndExitsWithZero) {
  FakeApp app;
  auto state = std::make_shared<NativeState>();
  app.manage(state);
  EXPECT_EQ(answer_on(app, "force_exit"), "null");
  EXPECT_TRUE(state->closing->load());
  EXPECT_EQ(state->storage_choice->generation.load(), 1u);
  // FakeApp records the exit code instead of ending the process, so the reply and the closing
  // state can be checked after the exit.
  EXPECT_EQ(app.exit_code, 0);
}

}  // namespace
}  // namespace zorvex
