// The bounded resume commands through the real command table, on a real database holding a
// sealed candidate manifest: the opening and its refusals, settling reservations and the two
// ways of closing.
#include "commands/scan/resume_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <functional>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "catalog/checkpoint_revision.h"
#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "common/json/writer.h"
#include "database/query_helpers.h"
#include "database/test_support.h"
#include "lib/command_table.h"
#include "lib/command_table_test_support.h"
#include "discovery/test_http_server.h"
#include "commands/scan/scan_app_test_support.h"
#include "scan/checkpoint_fingerprint.h"
#include "scan/manifest_test_support.h"
#include "scan/resume_plan_state.h"
#include "scan/resume_registry.h"
#include "scan/resume_plan.h"
#include "shell/fake_app.h"

namespace zorvex::scan_commands {
namespace {

namespace bj = boost::json;
using shell::testing::FakeApp;
using shell::testing::RecordedCall;

// The begin request carries the checkpoint as a JSON string, not as a nested object, so the
// document's own quotes have to be escaped before it is spliced into the arguments.
std::string json_text(std::string_view text) { return zorvex::json::quoted(text); }

// Keeps the rows in the order of the reply, so a comparison with a list checks order and repeats
// as well as membership. A null reply, as ok() returns after a failure, makes at() throw; tests
// that want a clean stop check the reply first.
std::vector<std::uint64_t> row_indices(const bj::value& reply) {
  std::vector<std::uint64_t> indices;
  for (const auto& row : reply.at("rows").as_array()) indices.push_back(row.at("candidateIndex").to_number<std::uint64_t>());
  return indices;
}

// One application on a scratch database, driven through the command table. The usual order is
// seal_manifest, open_plan, a take, then probes or settling: sealing fills checkpoint_revision,
// which open_args quotes, and the plan id from the opening goes into the later requests. with_plan
// and the helpers built on it look past the commands into the registry's plan state.
struct ResumeFixture : testing::ScanApp {
  std::vector<scan::testing::FixtureCandidate> candidates;
  // Empty until seal_manifest has run; open_args falls back on it when the caller names no
  // revision.
  std::string checkpoint_revision;
  std::string job_id = "job-1";
  // Goes both to make_ready and into the checkpoint's source definition, so that the application
  // and the checkpoint agree on whether the source allows plain http.
  bool allow_http = false;
  // Written to the checkpoint as budgetMs and used to derive its observerProfile. The two must
  // match, or the opening is refused as profile-stale.
  std::uint64_t budget_ms = 45000;

  explicit ResumeFixture(std::vector<scan::testing::FixtureCandidate> list = scan::testing::fixture_candidates(3),
                         bool http = false, std::uint64_t budget = 45000)
      : candidates(std::move(list)), allow_http(http), budget_ms(budget) {
    // The data protection key lives in the scratch directory.
    ::setenv("XDG_CONFIG_HOME", scratch.path().c_str(), 1);
    // Has to follow the setenv, so that whatever looks up the configuration directory from here on
    // finds this fixture's scratch directory. The variable belongs to the whole process: it
    // outlives the fixture until the next one overwrites it.
    make_ready(allow_http);
  }

  // Turns a reply into one comparable string: "ok: " followed by the JSON result, or "error: "
  // followed by the code. Tests that parse a result themselves skip the four characters of "ok: "
  // with substr(4).
  std::string outcome(std::string_view name, std::string_view args) {
    RecordedCall recorded("main", std::string(name), args);
    dispatch_command(app, recorded.call);
    return zorvex::testing::outcome_of(recorded);
  }
  // For steps expected to succeed. A refusal is recorded as a test failure but does not stop the
  // test; the caller gets a null value, which is why several tests assert is_object() or a
  // non-empty plan id before going on.
  bj::value ok(std::string_view name, std::string_view args) {
    const std::string reply = outcome(name, args);
    EXPECT_TRUE(reply.starts_with("ok: ")) << name << ": " << reply;
    return reply.starts_with("ok: ") ? bj::parse(reply.substr(4)) : bj::value();
  }

  // The checkpoint of a resumable scan: made on this platform with a 45-second budget.
  std::string resumable_checkpoint(const std::function<void(scan::testing::Sample&)>& change = {}) const {
    // Dating the creation ten seconds back leaves room for observations stamped after it that are
    // still in the past, such as the one at createdAtMs + 1 in the publication test.
    auto sample = scan::testing::manifest_sample(candidates, catalog::stamp_time_ms() - 10'000, job_id);
    // Runs before the platform, profile and budget are written, so a change to those three would
    // be overwritten here. A test that needs other values edits the finished text instead.
    if (change) change(sample);
    sample.object()["platform"] = "linux";
    sample.object()["observerProfile"] = scan::resume_observer_profile(budget_ms);
    sample.object()["budgetMs"] = budget_ms;
    if (allow_http) {
      // The fingerprint is computed from the source after allowHttp is set; taken earlier it would
      // describe the old source. The first definition alone is changed.
      auto& definition = sample.object()["sourceDefinitions"].as_array()[0].as_object();
      definition["source"].as_object()["allowHttp"] = true;
      definition["definitionFingerprint"] = scan::source_fingerprint(definition["source"]);
    }
    // Resealing comes after the last edit, since it has to cover the document as it will be
    // stored. Whoever alters the returned text must reseal it again before handing it to
    // seal_manifest.
    sample.reseal();
    return zorvex::json::json_value_to_text(sample.document);
  }

  // Begins, fills (`per_page` candidates a page) and seals the manifest of the checkpoint; the
  // seal saves the checkpoint.
  void seal_manifest(const std::string& checkpoint, std::size_t per_page = 64) {
    // One pair of expected revisions serves the begin, the appends and the seal, because the
    // stored checkpoint changes with the seal and not before. Both being "0" fits a database
    // without a checkpoint, so this runs once per fixture.
    const std::string revisions = R"("expectedCatalogRevision":"0","expectedCheckpointRevision":"0")";
    auto begun = ok("begin_scan_candidate_manifest", R"({"request":{"schemaVersion":1,"checkpoint":)" +
                                                        json_text(checkpoint) + "," + revisions + R"(},"requestId":"b-1"})");
    const std::string id(begun.at("manifestId").as_string());
    // Every append quotes the revision answered by the step before it and returns the one for the
    // next, so the pages go in strictly one after another and the seal quotes the last.
    std::string manifest_revision(begun.at("manifestRevision").as_string());
    // Five candidates with per_page 2 give the pages 0-1, 2-3 and 4; the min() ends the last page
    // at the list's end. candidateIndex is the position in the whole list, not in the page.
    for (std::size_t first = 0; first < candidates.size(); first += per_page) {
      std::string entries;
      for (std::size_t i = first; i < std::min(candidates.size(), first + per_page); ++i) {
        bj::array urls;
        for (const auto& url : candidates[i].urls) urls.emplace_back(url);
        entries += (i > first ? "," : "") + std::string(R"({"candidateIndex":)") + std::to_string(i) +
                   R"(,"urls":)" + bj::serialize(urls) + "}";
      }
      auto appended = ok("append_scan_candidate_manifest_page",
                         R"({"request":{"manifestId":")" + id + R"(","expectedManifestRevision":")" +
                             manifest_revision + R"(",)" + revisions + R"(,"entries":[)" + entries +
                             R"(]},"requestId":"a-1"})");
      manifest_revision = std::string(appended.at("manifestRevision").as_string());
    }
    auto sealed = ok("seal_scan_candidate_manifest",
                     R"({"request":{"manifestId":")" + id + R"(","expectedManifestRevision":")" +
                         manifest_revision + R"(",)" + revisions + R"(},"requestId":"s-1"})");
    // From here on open_args quotes the sealed checkpoint by default.
    checkpoint_revision = std::string(sealed.at("checkpointRevision").as_string());
  }

  // The revisions go into the text exactly as given, so malformed ones like "01" reach the
  // command. Nothing is escaped: the arguments must not hold quotes or backslashes.
  std::string open_args(std::string_view request_id, std::string_view checkpoint = {}, int schema = 1,
                        std::string_view catalog = "0") const {
    return R"({"request":{"schemaVersion":)" + std::to_string(schema) + R"(,"expectedCatalogRevision":")" +
           std::string(catalog) + R"(","expectedCheckpointRevision":")" +
           std::string(checkpoint.empty() ? std::string_view(checkpoint_revision) : checkpoint) +
           R"("},"requestId":")" + std::string(request_id) + R"("})";
  }
  std::string close_args(std::string_view plan_id, std::string_view request_id = "c-1") const {
    return R"({"request":{"schemaVersion":1,"planId":")" + std::string(plan_id) + R"("},"requestId":")" +
           std::string(request_id) + R"("})";
  }

  // Opens under the fixed request id "o-1", which is therefore also the id that
  // close_scan_resume_open needs for a plan opened here. After a refusal, already reported by
  // ok(), the result is an empty string.
  std::string open_plan() {
    const bj::value plan = ok("open_scan_resume_plan", open_args("o-1"));
    return plan.is_object() ? std::string(plan.at("planId").as_string()) : std::string();
  }
  // `extra` holds the remaining members of the request, schemaVersion included, so refusal cases
  // can vary any of them while the plan id stays valid.
  std::string take_args(std::string_view plan_id, std::string_view extra, std::string_view request_id = "t-1") const {
    return R"({"request":{"planId":")" + std::string(plan_id) + R"(",)" + std::string(extra) + R"(},"requestId":")" +
           std::string(request_id) + R"("})";
  }
  // A sealed resumable manifest, its plan opened and its first row taken (after the cooling when
  // asked): the plan id, or "" after a reported failure.
  std::string plan_with_first_row(bool when_cool) {
    seal_manifest(resumable_checkpoint());
    const std::string plan_id = open_plan();
    if (plan_id.empty()) return plan_id;
    // The timed take sleeps between its attempts in the test, while take_one leaves any waiting to
    // the command. Both must yield candidate 0 alone; any other result gives back an empty id, so
    // that callers stop at their own assertion.
    const auto rows = row_indices(when_cool ? take_when_cool(plan_id) : take_one(plan_id));
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{0}));
    return rows == std::vector<std::uint64_t>{0} ? plan_id : std::string();
  }
  // One candidate taken from the plan, no origin blocked: the take's reply.
  bj::value take_one(std::string_view plan_id) {
    // Schema 1 without timing: when the owner holds no row and the remaining candidates are
    // cooling, the command itself waits before it answers, so this call can block for the length
    // of the cooling.
    return ok("take_scan_resume_candidates", take_args(plan_id, R"("schemaVersion":1,"limit":1,"blockedOrigins":[])"));
  }
  // Probes that overlap others are given request ids of their own; the default suits calls made
  // one after another.
  std::string probe_args(std::string_view plan_id, std::string_view key, std::string_view request_id = "p-1") const {
    return R"({"request":{"schemaVersion":1,"planId":")" + std::string(plan_id) + R"(","candidateKey":")" +
           std::string(key) + R"("},"requestId":")" + std::string(request_id) + R"("})";
  }
  // A take with the timing version, repeated after the cooling delay it answers until it
  // answers rows or none are left.
  bj::value take_when_cool(std::string_view plan_id) {
    // With takeTimingVersion the command answers coolingDelayMs at once instead of waiting, and
    // the pause happens here.
    const std::string timed = R"("schemaVersion":2,"limit":16,"blockedOrigins":[],"takeTimingVersion":1)";
    while (true) {
      bj::value reply = ok("take_scan_resume_candidates", take_args(plan_id, timed));
      // The null value of a failed take is tested first, since as_object() would throw on it; it
      // is returned as it is and ends the loop. A reply without a delay also ends it, with or
      // without rows.
      if (!reply.is_object() || !reply.as_object().contains("coolingDelayMs")) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.at("coolingDelayMs").to_number<std::int64_t>()));
    }
  }
  // Runs `look` on the open plan's state under the plan lock.
  void with_plan(std::string_view plan_id, const std::function<void(scan::ResumePlanState&)>& look) {
    // The lease is held until `look` is done. The assertions return from this helper alone: if the
    // plan is gone the test fails but the caller carries on with whatever its variable held.
    // `look` runs under the lock, so it should touch the state directly and not wait for a command
    // on the same plan.
    auto lease = scan::lookup_resume_plan(state->scan_resume_registry, plan_id);
    ASSERT_TRUE(lease) << lease.error().code;
    auto locked = lease->handle().state.lock();
    ASSERT_TRUE(locked);
    look(**locked);
  }
  // `count` made-up memo keys in flight, as if that many other addresses were being probed.
  void occupy_memo_keys(std::string_view plan_id, std::size_t count) {
    with_plan(plan_id, [count](scan::ResumePlanState& plan) {
      for (std::size_t i = 0; i < count; ++i) {
        zorvex::Sha256Digest key{};
        key[0] = 0xee;
        // Numbers the keys by the size of the set before the insert: filling an empty set with 16
        // gives the second bytes 0 to 15. Equal keys would collapse in the set and leave fewer
        // slots occupied than asked for.
        key[1] = static_cast<std::uint8_t>(plan.probe_memo.in_flight.size());
        plan.probe_memo.in_flight.insert(key);
      }
    });
  }
  // Counts the reservations whose probe is running, not those merely taken or already answered. It
  // also gives 0 when the plan cannot be reached, after a reported failure.
  std::size_t probing(std::string_view plan_id) {
    std::size_t running = 0;
    with_plan(plan_id, [&](scan::ResumePlanState& plan) {
      for (const auto& [id, reservation] : plan.owner.reservations) running += reservation.state == scan::ProbeState::Probing;
    });
    return running;
  }
  // Cooling is kept per origin, so the candidate's index is first turned into its origin token;
  // candidates of one origin share the same end. 0 means that no cooling is recorded.
  std::uint64_t cooling_end(std::string_view plan_id, std::uint64_t index) {
    std::uint64_t end = 0;
    with_plan(plan_id, [&](scan::ResumePlanState& plan) {
      const auto found = plan.owner.cooling.find(plan.directory.at(index).origin_token);
      if (found != plan.owner.cooling.end()) end = found->second;
    });
    return end;
  }

  // Every stored byte the resume could touch, to compare before and after a refusal.
  std::string stored() {
    // Reads through a connection of its own, past the application. In SQL a subquery without a row
    // is NULL and NULL joined with || makes the whole text NULL, so this is meant for the time
    // after seal_manifest, when the checkpoint, manifest and directory rows exist.
    auto connection = database::testing::open_raw(scratch.database());
    auto value = database::query_value<std::string>(
        connection,
        "SELECT (SELECT catalog_revision||'/'||health_revision FROM metadata)||'/'||"
        "(SELECT revision||'/'||contents FROM scan_checkpoint)||'/'||"
        "(SELECT group_concat(id||revision||state) FROM scan_manifest)||'/'||"
        "(SELECT group_concat(revision||state||next_index||hex(capsule)) FROM scan_manifest_origin_directory)");
    return value ? *value : "<unreadable>";
  }
};

// Follows one slot through its life: opened, refused to a second opening, closed by plan id,
// opened anew, closed by the opening's request id. The stored bytes are compared in between and at
// the end, since none of these steps may write.
TEST(ResumeCommands, OpensThePlanOfTheSealedManifest) {
  ResumeFixture f;
  f.seal_manifest(f.resumable_checkpoint());
  const std::string before = f.stored();

  const std::string reply = f.outcome("open_scan_resume_plan", f.open_args("o-1"));
  ASSERT_TRUE(reply.starts_with("ok: ")) << reply;
  const bj::value plan = bj::parse(reply.substr(4));
  // The members in the reply's order, as the front end reads them.
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in the order of insertion, which after parsing is the order of the
  // text, so this list checks the sequence of the members and not just their presence.
  for (const auto& member : plan.as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "planId", "jobId", "reviewDigest", "sessionRevision",
                                            "query", "createdAtMs", "platform", "observerProfile", "budgetMs",
                                            "sourcePolicies", "counts", "normalization", "revisions"}));
  EXPECT_EQ(plan.at("planId").as_string().size(), 64u);
  EXPECT_EQ(plan.at("jobId"), "job-1");
  EXPECT_EQ(plan.at("platform"), "linux");
  EXPECT_EQ(plan.at("budgetMs"), 45000);
  // The fixture's three candidates are all in the total, and with no observations in the
  // checkpoint the other three counts are zero.
  EXPECT_EQ(zorvex::json::json_value_to_text(plan.at("counts")),
            R"({"checked":0,"published":0,"responded":0,"total":3})");
  EXPECT_EQ(plan.at("normalization").at("uniqueTargets"), 3);
  EXPECT_EQ(plan.at("revisions").at("checkpointRevision"), bj::value(f.checkpoint_revision));
  EXPECT_EQ(plan.at("sourcePolicies").at(0).at("source").at("id"), "src-1");

  // One plan at a time; opening only reads.
  EXPECT_EQ(f.outcome("open_scan_resume_plan", f.open_args("o-2")), "error: scan-resume-owner-busy");
  EXPECT_EQ(f.stored(), before);

  // A close by another plan id leaves the plan open; by its own it frees the slot, and the next
  // opening draws another plan id.
  const std::string plan_id(plan.at("planId").as_string());
  // An id of the right form that belongs to no plan is stale as long as another plan is open. With
  // the slot idle a close answers null whatever plan it names, so repeating a close does no harm.
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(std::string(64, 'a'))), "error: scan-resume-plan-stale");
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");
  const bj::value again = f.ok("open_scan_resume_plan", f.open_args("o-3"));
  EXPECT_NE(again.at("planId"), plan.at("planId"));

  // The opening's request id closes the plan it installed.
  EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":"o-3"})"), "ok: null");
  // This opening succeeds only if the close by request id really freed the slot; the null reply
  // alone would not show it, as an unknown opening id gets the same answer.
  EXPECT_TRUE(f.ok("open_scan_resume_plan", f.open_args("o-4")).is_object());
  EXPECT_EQ(f.stored(), before);
}

// The case without a checkpoint has to come before seal_manifest. The others run against a sealed
// one, so that the bad member of each request is the sole reason for its refusal.
TEST(ResumeCommands, OpeningRefusalsLeaveTheSlotIdleAndTheStoreAsItWas) {
  ResumeFixture f;
  // Without a checkpoint.
  EXPECT_EQ(f.outcome("open_scan_resume_plan", f.open_args("o-0", "0")), "error: scan-checkpoint-absent");
  f.seal_manifest(f.resumable_checkpoint());
  const std::string before = f.stored();
  struct Case {
    std::string args;
    std::string_view expected;
  };
  // One fault per request: an unknown schema version, an id of 129 characters, an id with a space,
  // a revision with a leading zero, and a revision that is well formed but not the stored one. The
  // last is therefore stale and not invalid.
  const std::vector<Case> cases = {
      {f.open_args("o-1", {}, 2), "error: scan-resume-request-invalid"},
      {f.open_args(std::string(129, 'r')), "error: invalid-request-id"},
      {f.open_args("bad id"), "error: invalid-request-id"},
      {f.open_args("o-1", "01"), "error: scan-checkpoint-revision-invalid"},
      {f.open_args("o-1", "999"), "error: scan-resume-plan-stale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.outcome("open_scan_resume_plan", c.args), c.expected) << c.args;
  }
  EXPECT_EQ(f.stored(), before);
  // After every refusal the slot is free again.
  EXPECT_TRUE(f.ok("open_scan_resume_plan", f.open_args("o-2")).is_object());
}

TEST(ResumeCommands, ACheckpointOfAnotherBudgetOrPlatformIsNotResumed) {
  struct Case {
    std::string_view what;
    std::function<void(bj::object&)> change;
  };
  // The first case changes the platform alone. The second leaves budgetMs at 45,000 and stores the
  // profile derived for 20,000, so the checkpoint contradicts itself.
  const std::vector<Case> cases = {
      {"other platform", [](bj::object& document) { document["platform"] = "linux-x64"; }},
      {"profile of another budget",
       [](bj::object& document) { document["observerProfile"] = scan::resume_observer_profile(20000); }},
  };
  for (const auto& c : cases) {
    ResumeFixture f;
    bj::value document = bj::parse(f.resumable_checkpoint());
    c.change(document.as_object());
    // The sample serves just for its reseal: its document is replaced as a whole by the edited
    // one.
    auto sample = scan::testing::manifest_sample(f.candidates, document.at("createdAtMs").as_int64(), f.job_id);
    sample.document = document;
    sample.reseal();
    // The manifest commands accept these checkpoints, as seal_manifest expects success at every
    // step. The refusal belongs to the opening.
    f.seal_manifest(zorvex::json::json_value_to_text(sample.document));
    EXPECT_EQ(f.outcome("open_scan_resume_plan", f.open_args("o-1")), "error: scan-resume-profile-stale") << c.what;
  }
}

// No manifest is sealed and no plan opened here. Faulty lists still answer release-invalid, which
// shows that the request is checked before the plan is looked up; a sound list gets as far as the
// missing plan.
TEST(ResumeCommands, SettleAndCloseRefusals) {
  ResumeFixture f;
  const std::string id(64, 'a');
  const auto settle = [&](std::string_view plan, const std::string& ids) {
    return R"({"request":{"schemaVersion":1,"planId":")" + std::string(plan) + R"(","reservationIds":)" + ids +
           R"(},"requestId":"r-1"})";
  };
  // Builds 257 ids that are all distinct and well formed, so their number is the one thing wrong
  // with the list.
  std::string many = "[";
  for (int i = 0; i < 257; ++i) {
    // 64 hex digits and the terminating zero. The number is padded with zeros on the left, so 256
    // ends in "100".
    char text[65];
    std::snprintf(text, sizeof text, "%064x", i);
    many += (i ? ",\"" : "\"") + std::string(text) + "\"";
  }
  many += "]";
  // Both commands have to refuse the same lists: empty, too long, holding a repeat, holding
  // uppercase digits. The last request has one proper id and fails for want of a plan.
  for (const std::string_view command : {"defer_scan_resume_candidates", "release_scan_resume_candidates"}) {
    EXPECT_EQ(f.outcome(command, settle("p", "[]")), "error: scan-resume-release-invalid") << command;
    EXPECT_EQ(f.outcome(command, settle("p", many)), "error: scan-resume-release-invalid") << command;
    EXPECT_EQ(f.outcome(command, settle("p", "[\"" + id + "\",\"" + id + "\"]")), "error: scan-resume-release-invalid");
    EXPECT_EQ(f.outcome(command, settle("p", "[\"" + std::string(64, 'A') + "\"]")),
              "error: scan-resume-release-invalid");
    EXPECT_EQ(f.outcome(command, settle("p", "[\"" + id + "\"]")), "error: scan-resume-plan-unavailable");
  }
  EXPECT_EQ(f.outcome("close_scan_resume_plan", R"({"request":{"schemaVersion":2,"planId":"p"},"requestId":"c"})"),
            "error: scan-resume-request-invalid");
  // Closing with nothing open succeeds, even with an id that does not have the 64 characters of a
  // real one. The schema version is still checked first, as the request before this shows.
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args("p")), "ok: null");
  EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":""})"), "error: invalid-request-id");
  EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":")" + std::string(129, 'x') + "\"}"),
            "error: invalid-request-id");
  // An opening id that matches nothing is no error, so a caller may close an opening without
  // knowing whether it ever installed a plan.
  EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":"nothing"})"), "ok: null");
}

// A server that answers every request with a short MPEG transport stream.
discovery::testing::TestHttpServer media_server() {
  using discovery::testing::TestHttpServer;
  // Status 200 with packets and a matching content type is what the tests rely on for the verdict
  // Reachable with contentRecognized. The server is returned as a temporary, so it is built
  // directly in the caller's variable and its handler and port stay put.
  return TestHttpServer([](const discovery::testing::ReceivedRequest&, discovery::testing::Connection& c) {
    c.send(TestHttpServer::response(200, discovery::testing::ts_packets(8, false), "Content-Type: video/mp2t\r\n"));
  });
}

// Works through the take's bookkeeping by hand. Each expected list below depends on the
// reservations left by the takes before it, so the steps cannot be reordered.
TEST(ResumeCommands, TakesInAscendingOrderSpreadOverOrigins) {
  // Candidates 0, 2, 4 share one origin, 1 and 3 another.
  ResumeFixture f(scan::testing::fixture_candidates(5));
  f.seal_manifest(f.resumable_checkpoint());
  const std::string before = f.stored();
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());

  struct Refusal {
    std::string extra;
    std::string_view code;
  };
  // Limits of 0 and 17 lie just outside the accepted range of 1 to 16. takeTimingVersion is
  // refused under schema 1, and a blocked origin must be written in lowercase hex.
  const std::vector<Refusal> refusals = {
      {R"("schemaVersion":1,"limit":0,"blockedOrigins":[])", "scan-resume-take-invalid"},
      {R"("schemaVersion":1,"limit":17,"blockedOrigins":[])", "scan-resume-take-invalid"},
      {R"("schemaVersion":3,"limit":1,"blockedOrigins":[])", "scan-resume-take-invalid"},
      {R"("schemaVersion":1,"limit":1,"blockedOrigins":[],"takeTimingVersion":1)", "scan-resume-take-invalid"},
      {R"("schemaVersion":1,"limit":1,"blockedOrigins":[")" + std::string(64, 'A') + R"("])", "scan-resume-take-invalid"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(f.outcome("take_scan_resume_candidates", f.take_args(plan_id, r.extra)), "error: " + std::string(r.code))
        << r.extra;
  }
  EXPECT_EQ(f.outcome("take_scan_resume_candidates",
                      f.take_args(std::string(64, 'b'), R"("schemaVersion":1,"limit":1,"blockedOrigins":[])")),
            "error: scan-resume-plan-stale");

  // One candidate per origin per take, at most two open probes per origin.
  const std::string timed = R"("schemaVersion":2,"limit":16,"blockedOrigins":[],"takeTimingVersion":1)";
  const bj::value first = f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed));
  // Sixteen were asked for, but two origins give two rows: the lowest candidate of each.
  EXPECT_EQ(row_indices(first), (std::vector<std::uint64_t>{0, 1}));
  const bj::value& row = first.at("rows").at(0);
  EXPECT_EQ(row.at("work"), "probe");
  EXPECT_EQ(row.at("candidate").at("key"), "key-0");
  EXPECT_EQ(row.at("candidate").at("channel").at("urls"), bj::value_from(f.candidates[0].urls));
  EXPECT_EQ(row.at("originToken").as_string().size(), 64u);
  EXPECT_EQ(row.at("reservationId").as_string().size(), 64u);
  EXPECT_EQ(first.at("exhausted"), false);

  // A blocked origin is passed over.
  const std::string origin_zero(row.at("originToken").as_string());
  const bj::value second = f.ok(
      "take_scan_resume_candidates",
      f.take_args(plan_id, R"("schemaVersion":2,"limit":16,"blockedOrigins":[")" + origin_zero +
                               R"("],"takeTimingVersion":1)"));
  // With the first origin blocked, only the second can give a row. It already has candidate 1
  // open, and 3 brings it to its limit of two.
  EXPECT_EQ(row_indices(second), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(row_indices(f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed))),
            (std::vector<std::uint64_t>{2}));
  // Both origins now have two open rows, 0 and 2 on one and 1 and 3 on the other, while candidate
  // 4 is still waiting. No rows together with exhausted false means "ask again later", not
  // "finished".
  const bj::value full = f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed));
  EXPECT_TRUE(full.at("rows").as_array().empty());
  EXPECT_EQ(full.at("exhausted"), false);

  // Releasing gives candidates back; deferring a row of another plan id is refused.
  const std::string release = R"({"request":{"schemaVersion":1,"planId":")" + plan_id + R"(","reservationIds":[")" +
                              std::string(first.at("rows").at(0).at("reservationId").as_string()) +
                              R"("]},"requestId":"r-1"})";
  EXPECT_EQ(f.outcome("release_scan_resume_candidates", release), "ok: null");
  // The release leaves the first origin with one open row. Both 0 and 4 would fit there, and the
  // lower index goes first.
  EXPECT_EQ(row_indices(f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed))),
            (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");
  // Reservations live in the plan's memory, so taking, releasing and closing leave the database
  // untouched.
  EXPECT_EQ(f.stored(), before);
}

// Each server listens on a port of its own and so counts as an origin of its own, which lets a
// single take hand out all five rows. Candidate 3 is left out of the table of verdicts and kept
// for the close at the end.
TEST(ResumeCommands, ProbesAnswerVerdictsAndCoolTheirOrigins) {
  using discovery::testing::Connection;
  using discovery::testing::ReceivedRequest;
  using discovery::testing::TestHttpServer;
  const TestHttpServer live = media_server();
  const TestHttpServer gone([](const ReceivedRequest&, Connection& c) { c.send(TestHttpServer::response(404, "")); });
  const TestHttpServer busy([](const ReceivedRequest&, Connection& c) {
    c.send(TestHttpServer::response(429, "", "Retry-After: 5\r\n"));
  });
  const TestHttpServer silent([](const ReceivedRequest&, Connection& c) { c.hold(std::chrono::seconds(20)); });
  // A live HLS stream: its playlist, and transport-stream segments.
  const TestHttpServer hls([](const ReceivedRequest& request, Connection& c) {
    if (request.target.ends_with(".ts")) {
      c.send(TestHttpServer::response(200, discovery::testing::ts_packets(8, false), "Content-Type: video/mp2t\r\n"));
      return;
    }
    c.send(TestHttpServer::response(200, "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment0.ts\n",
                                    "Content-Type: application/vnd.apple.mpegurl\r\n"));
  });
  ResumeFixture f({{"Live", {live.url("/live.ts")}},
                   {"Gone", {gone.url("/gone.ts")}},
                   {"Busy", {busy.url("/busy.ts")}},
                   {"Silent", {silent.url("/never.ts")}},
                   {"Playlist", {hls.url("/live/index.m3u8")}}},
                  true, 20000);
  f.seal_manifest(f.resumable_checkpoint());
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());
  const bj::value taken = f.ok("take_scan_resume_candidates",
                                 f.take_args(plan_id, R"("schemaVersion":1,"limit":16,"blockedOrigins":[])"));
  ASSERT_EQ(row_indices(taken), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));

  EXPECT_EQ(f.outcome("probe_scan_resume_candidate",
                      R"({"request":{"schemaVersion":2,"planId":")" + plan_id + R"(","candidateKey":"key-0"},"requestId":"p"})"),
            "error: scan-resume-probe-invalid");
  // An empty key and a key that no taken row carries are refused alike, before anything is
  // contacted.
  EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "")), "error: scan-resume-probe-invalid");
  EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "key-9")), "error: scan-resume-probe-invalid");

  // `cooling_ms` is counted from the observedAt of the probe's own observation, so the end of the
  // cooling can be checked exactly, without a tolerance.
  struct Expected {
    std::string_view key;
    std::string_view evidence;
    std::string_view verdict;
    std::uint64_t cooling_ms;
  };
  // 350 ms is the minimum cooling; "Retry-After: 5" raises it to 5 x 1000 = 5000 ms. The playlist
  // row ends with the same evidence as the plain stream, its server providing both the playlist
  // and the segments it names.
  const std::vector<Expected> expected = {
      {"key-0", R"({"contentRecognized":true,"kind":"http","status":200})", "Reachable", 350},
      {"key-1", R"({"kind":"http","status":404})", "TemporaryUnavailable", 350},
      {"key-2", R"({"kind":"http","status":429})", "TemporaryUnavailable", 5000},
      {"key-4", R"({"contentRecognized":true,"kind":"http","status":200})", "Reachable", 350},
  };
  for (const auto& e : expected) {
    const bj::value observation = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, e.key));
    ASSERT_TRUE(observation.is_object()) << e.key;
    EXPECT_EQ(zorvex::json::json_value_to_text(observation.at("evidence")), e.evidence) << e.key;
    EXPECT_EQ(observation.at("verdict").as_string(), e.verdict) << e.key;
    EXPECT_EQ(observation.at("channelId").as_string(), e.key);
    EXPECT_EQ(observation.at("platform"), "linux");
    // The origin cools from the end of the probe for the minimum or what the server asked.
    const std::uint64_t observed_at = observation.at("observedAt").to_number<std::uint64_t>();
    // The lease and the lock end with each pass of the loop. They must be gone before the next
    // probe is dispatched, since that works on the same plan state.
    auto lease = scan::lookup_resume_plan(f.state->scan_resume_registry, plan_id);
    ASSERT_TRUE(lease);
    auto state = lease->handle().state.lock();
    ASSERT_TRUE(state);
    // The digits after the four characters of "key-" are the candidate's index, so "key-4" leads
    // to entry 4 of the directory.
    const auto index = std::stoul(std::string(e.key.substr(4)));
    const auto& origin = (*state)->directory.at(index).origin_token;
    EXPECT_EQ((*state)->owner.cooling.at(origin), observed_at + e.cooling_ms) << e.key;
    // The observation is kept with the taken row. This is what gets the repeated probe refused
    // below.
    EXPECT_TRUE((*state)->take_cache.at(index).observation.has_value());
  }
  // A row with its observation is not probed again.
  EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0")), "error: scan-resume-probe-invalid");
  // Two probe commands named key-0, yet the server saw one request: the refusal came before any
  // contact.
  EXPECT_EQ(live.requests().size(), 1u);

  // A close while a probe waits on a server that never answers: the probe ends as canceled and
  // the close answers once it has.
  RecordedCall probing("main", "probe_scan_resume_candidate", f.probe_args(plan_id, "key-3", "p-9"));
  dispatch_command(f.app, probing.call);
  // Gives the probe time to reach the server, so that the close meets a request under way and not
  // a probe still to begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");
  // Two seconds is far less than the twenty the server holds its answer, so a reply by now comes
  // from the cancellation and not from the server.
  EXPECT_TRUE(probing.wait_for_reply(std::chrono::seconds(2)));
  EXPECT_EQ(zorvex::testing::outcome_of(probing), "error: canceled");
  // The slot is free again.
  EXPECT_FALSE(f.open_plan().empty());
}

// Under the 20,000 ms budget a stream must begin answering within 3,000 ms: a server that
// holds its answer is cut there: timed out, as a slow stream.
TEST(ResumeCommands, ASlowFirstResponseIsCutByTheBudget) {
  using discovery::testing::Connection;
  using discovery::testing::ReceivedRequest;
  using discovery::testing::TestHttpServer;
  const TestHttpServer slow([](const ReceivedRequest&, Connection& c) { c.hold(std::chrono::seconds(20)); });
  ResumeFixture f({{"Slow", {slow.url("/slow.ts")}}}, true, 20000);
  // Nothing has been probed yet, so no origin is cooling and the plain take is enough.
  const std::string plan_id = f.plan_with_first_row(false);
  ASSERT_FALSE(plan_id.empty());
  // Measured on the steady clock, so a change of the system time during the probe cannot distort
  // the result.
  const auto started = std::chrono::steady_clock::now();
  const bj::value observation = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(observation.is_object());
  EXPECT_EQ(zorvex::json::json_value_to_text(observation.at("evidence")), R"({"kind":"slow"})");
  EXPECT_EQ(observation.at("verdict").as_string(), "TimedOut");
  // Cut near the first-response limit, long before the server would have answered.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // The upper bound leaves a slow machine plenty of room and still lies below the 20 seconds of
  // the server's hold, so passing it proves that the client cut the connection.
  EXPECT_LT(took, std::chrono::seconds(15));
}

TEST(ResumeCommands, CloseByOpeningRequestWaitsForTheProbeInFlight) {
  using discovery::testing::Connection;
  using discovery::testing::ReceivedRequest;
  using discovery::testing::TestHttpServer;
  const TestHttpServer silent([](const ReceivedRequest&, Connection& c) { c.hold(std::chrono::seconds(20)); });
  ResumeFixture f({{"Silent", {silent.url("/never.ts")}}}, true, 20000);
  const std::string plan_id = f.plan_with_first_row(false);
  ASSERT_FALSE(plan_id.empty());
  RecordedCall probing("main", "probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
  dispatch_command(f.app, probing.call);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // "o-1" is the request id that open_plan used for this plan.
  EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":"o-1"})"), "ok: null");
  EXPECT_TRUE(probing.wait_for_reply(std::chrono::seconds(2)));
  EXPECT_EQ(zorvex::testing::outcome_of(probing), "error: canceled");
  // With no plan open the old id is unavailable; it would be stale if another plan held the slot.
  EXPECT_EQ(f.outcome("take_scan_resume_candidates",
                      f.take_args(plan_id, R"("schemaVersion":1,"limit":1,"blockedOrigins":[])")),
            "error: scan-resume-plan-unavailable");
}

TEST(ResumeCommands, AReachableCandidateNotYetPublishedComesBackForPublication) {
  ResumeFixture f(scan::testing::fixture_candidates(2));
  std::uint64_t observed_at = 0;
  // Adds one stored observation for candidate 1: index, time, verdict, evidence. The time is
  // copied out as well, because the publish row has to return exactly this observation.
  f.seal_manifest(f.resumable_checkpoint([&](scan::testing::Sample& sample) {
    observed_at = sample.object()["createdAtMs"].to_number<std::uint64_t>() + 1;
    sample.object()["observations"] = bj::array{bj::array{
        1, observed_at, "Reachable", bj::object{{"kind", "http"}, {"status", 200}, {"contentRecognized", true}}}};
  }));
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());
  const bj::value taken = f.ok("take_scan_resume_candidates",
                                 f.take_args(plan_id, R"("schemaVersion":1,"limit":16,"blockedOrigins":[])"));
  ASSERT_EQ(row_indices(taken), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(taken.at("rows").at(0).at("work"), "probe");
  EXPECT_FALSE(taken.at("rows").at(0).as_object().contains("observation"));
  // The candidate was found reachable before but is not yet published, so the row brings its
  // observation along and asks for publication. Candidate 0 has no observation and is still to be
  // probed.
  const bj::value& publish = taken.at("rows").at(1);
  EXPECT_EQ(publish.at("work"), "publish");
  EXPECT_EQ(zorvex::json::json_value_to_text(publish.at("observation")),
            R"({"channelId":"key-1","evidence":{"contentRecognized":true,"kind":"http","status":200},)"
            R"("fingerprint":"fp-1","observedAt":)" + std::to_string(observed_at) +
                R"(,"platform":"linux","sourceId":"src-1","verdict":"Reachable"})");
  // A publication row is not probed.
  EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "key-1")), "error: scan-resume-probe-invalid");
}

TEST(ResumeCommands, RememberedOutcomesAndPlainHttpCostNoRequest) {
  using discovery::testing::Connection;
  using discovery::testing::ReceivedRequest;
  using discovery::testing::TestHttpServer;
  const TestHttpServer live = media_server();
  // Two candidates of one address: the second is answered from the first one's outcome.
  {
    // Both candidates have the same address and therefore the same origin, which is why the first
    // take gives just candidate 0 and the second has to wait for the cooling.
    ResumeFixture f({{"First", {live.url("/same.ts")}}, {"Second", {live.url("/same.ts")}}}, true, 20000);
    f.seal_manifest(f.resumable_checkpoint());
    const std::string plan_id = f.open_plan();
    ASSERT_FALSE(plan_id.empty());
    const std::string timed = R"("schemaVersion":2,"limit":16,"blockedOrigins":[],"takeTimingVersion":1)";
    ASSERT_EQ(row_indices(f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed))),
              (std::vector<std::uint64_t>{0}));
    const bj::value first = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
    // The probed origin cools before its next candidate is handed out.
    const bj::value cooling = f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed));
    ASSERT_TRUE(cooling.as_object().contains("coolingDelayMs"));
    std::this_thread::sleep_for(std::chrono::milliseconds(cooling.at("coolingDelayMs").to_number<std::int64_t>()));
    ASSERT_EQ(row_indices(f.ok("take_scan_resume_candidates", f.take_args(plan_id, timed))),
              (std::vector<std::uint64_t>{1}));
    const bj::value second = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-1"));
    EXPECT_EQ(second.at("verdict"), "Reachable");
    // An equal time shows that the answer was copied from the first outcome; a new probe after the
    // cooling would carry a later one.
    EXPECT_EQ(second.at("observedAt"), first.at("observedAt"));
    EXPECT_EQ(live.requests().size(), 1u);
  }
  // A plain http address of a source that does not allow it is never contacted.
  {
    // The server is shared with the block above and has already counted one request, so the count
    // must still be 1 at the end. The candidate is taken and answered like any other, but with the
    // evidence "unsupported".
    ResumeFixture f({{"Plain", {live.url("/plain.ts")}}}, false, 20000);
    f.seal_manifest(f.resumable_checkpoint());
    const std::string plan_id = f.open_plan();
    ASSERT_FALSE(plan_id.empty());
    ASSERT_EQ(row_indices(f.take_one(plan_id)),
              (std::vector<std::uint64_t>{0}));
    const bj::value plain = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
    EXPECT_EQ(zorvex::json::json_value_to_text(plain.at("evidence")), R"({"kind":"unsupported"})");
    EXPECT_EQ(plain.at("verdict"), "UnsupportedHere");
    EXPECT_EQ(live.requests().size(), 1u);
  }
}


// One candidate's observation handed to the commit, published or not: the commit's reply.
bj::value commit_observation(ResumeFixture& f, const bj::value& plan, std::uint64_t index,
                               const bj::value& observation, bool publish) {
  // The commit must name the revisions it builds on. They come from the opening's reply, so this
  // suits the first commit of a plan; the receipt then names the advanced ones.
  const bj::value& revisions = plan.at("revisions");
  const bj::object request{
      {"schemaVersion", 1},
      {"planId", plan.at("planId")},
      {"expectedRevisions", bj::object{{"catalogRevision", revisions.at("catalogRevision")},
                                         {"healthRevision", revisions.at("healthRevision")},
                                         {"checkpointRevision", revisions.at("checkpointRevision")}}},
      {"observations", bj::array{bj::object{{"candidateIndex", index}, {"observation", observation}}}},
      {"publicationIndices", publish ? bj::array{index} : bj::array{}}};
  // A refused commit fails the test and returns null, so the caller's look at the receipt would
  // throw.
  return f.ok("commit_scan_resume_candidates",
              zorvex::json::json_value_to_text(bj::object{{"request", request}, {"requestId", "commit-1"}}));
}

// A resume that published a channel is resumed again from the checkpoint its commit advanced,
// as long as the catalog still holds that channel as published; a channel that left the
// catalog, or whose name or addresses changed there, keeps the plan closed.
TEST(ResumeCommands, AResumeThatPublishedOpensAgainWhileTheCatalogHoldsItsChannel) {
  const discovery::testing::TestHttpServer live = media_server();
  struct Case {
    std::string_view name;
    std::string change;  // applied to the stored catalog after the commit
    std::string_view refusal;  // empty: the plan opens
  };
  // The statements change the channel tables and not the stored revisions, so the reopening passes
  // the revision check and is decided by comparing the published channel itself. The removal
  // deletes the addresses before the channel they refer to.
  const std::vector<Case> cases = {
      {"unchanged", "", ""},
      {"a channel of the catalog besides it",
       "INSERT INTO channel(id,source_id,name,category,ordinal) VALUES('other','src-1','Other','News',1);"
       "INSERT INTO channel_url(channel_id,ordinal,url) VALUES('other',0,'" + live.url("/other.ts") + "')",
       ""},
      {"renamed", "UPDATE channel SET name='Renamed'", "scan-checkpoint-unpublished-channel"},
      {"address replaced", "UPDATE channel_url SET url='https://moved.example/live.ts'",
       "scan-checkpoint-unpublished-channel"},
      {"removed", "DELETE FROM channel_url; DELETE FROM channel", "scan-checkpoint-unpublished-channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, since the commit and the change both alter the database. The
    // second candidate is never probed here and leaves the reopened plan something to do.
    ResumeFixture f({{"Live", {live.url("/live.ts")}}, {"Later", {live.url("/later.ts")}}}, true, 20000);
    f.seal_manifest(f.resumable_checkpoint());
    const bj::value plan = f.ok("open_scan_resume_plan", f.open_args("o-1"));
    ASSERT_TRUE(plan.is_object());
    const std::string plan_id(plan.at("planId").as_string());
    ASSERT_EQ(row_indices(f.take_one(plan_id)), (std::vector<std::uint64_t>{0}));
    const bj::value observation = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
    ASSERT_EQ(observation.at("verdict"), "Reachable");
    const bj::value receipt = commit_observation(f, plan, 0, observation, true);
    ASSERT_EQ(receipt.at("committed"), true);
    // The slot must be free before the reopening, which would otherwise answer owner-busy in every
    // case.
    EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");

    if (!c.change.empty()) {
      auto connection = database::testing::open_raw(f.scratch.database());
      database::testing::exec(connection, c.change);
    }
    // Both revisions come from the receipt. The fixture's own checkpoint_revision still names the
    // checkpoint as sealed, which the commit has replaced.
    const std::string reopened = f.outcome(
        "open_scan_resume_plan", f.open_args("o-2", receipt.at("checkpointRevision").as_string(), 1,
                                             receipt.at("catalogRevision").as_string()));
    if (!c.refusal.empty()) {
      EXPECT_EQ(reopened, "error: " + std::string(c.refusal));
      continue;
    }
    ASSERT_TRUE(reopened.starts_with("ok: ")) << reopened;
    const bj::value again = bj::parse(reopened.substr(4));
    // One of the two candidates was checked, responded and was published, and these counts are
    // read back from the stored checkpoint.
    EXPECT_EQ(zorvex::json::json_value_to_text(again.at("counts")),
              R"({"checked":1,"published":1,"responded":1,"total":2})");
    // What is left to do is the candidate not yet checked.
    EXPECT_EQ(row_indices(f.take_one(std::string(again.at("planId").as_string()))),
              (std::vector<std::uint64_t>{1}));
  }
}

// Loopback origins where nothing listens: the servers are gone, so a connection is refused.
std::vector<std::string> closed_origins(std::size_t count) {
  using discovery::testing::TestHttpServer;
  // All servers stay alive until the list is complete, so no port can be given out twice. They are
  // destroyed on return, and after that the origins refuse connections.
  std::vector<std::unique_ptr<TestHttpServer>> servers;
  std::vector<std::string> origins;
  for (std::size_t i = 0; i < count; ++i) {
    servers.push_back(std::make_unique<TestHttpServer>(
        [](const discovery::testing::ReceivedRequest&, discovery::testing::Connection&) {}));
    // Asking for the address with an empty path gives the bare origin; callers append a path of
    // their own.
    origins.push_back(servers.back()->url(""));
  }
  return origins;
}

// Checks the condition before the deadline, so it is tried at least once. The limit is looked at
// between two tries and does not interrupt a condition that itself takes long.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Seventeen origins are needed because a take gives one row per origin and at most 16 rows: the
// first take brings 16, the second the last one. All seventeen are then reserved, so the refusal
// can only come from the number of running probes.
TEST(ResumeCommands, SixteenProbesRunAtOnceAndASeventeenthIsRefused) {
  std::vector<scan::testing::FixtureCandidate> list;
  for (const auto& origin : closed_origins(17)) list.push_back({"C" + std::to_string(list.size()), {origin + "/s.ts"}});
  ResumeFixture f(list, true);
  f.seal_manifest(f.resumable_checkpoint());
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());
  ASSERT_EQ(f.take_when_cool(plan_id).at("rows").as_array().size(), 16u);
  ASSERT_EQ(f.take_when_cool(plan_id).at("rows").as_array().size(), 1u);

  // With every memo key slot taken the probes begin and then wait, all of them running.
  f.occupy_memo_keys(plan_id, 16);
  // The calls are held by pointer, so each one stays at its address while the vector grows and its
  // probe is still running.
  std::vector<std::unique_ptr<RecordedCall>> running;
  for (int i = 0; i < 16; ++i) {
    running.push_back(std::make_unique<RecordedCall>(
        "main", "probe_scan_resume_candidate",
        f.probe_args(plan_id, "key-" + std::to_string(i), "p-" + std::to_string(i))));
    dispatch_command(f.app, running.back()->call);
  }
  // (No early return here: the waiting probes must be let go below, or the application never stops.)
  const bool all_running = wait_until([&] { return f.probing(plan_id) == 16; });
  EXPECT_TRUE(all_running) << f.probing(plan_id);
  // Unless all sixteen are running, the seventeenth would be admitted, wait for a memo key like
  // the rest and never answer this blocking call.
  if (all_running) {
    EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "key-16", "p-16")),
              "error: scan-resume-probe-capacity");
  }

  // Once they may go on they end (refused connections), and the seventeenth may run.
  f.with_plan(plan_id, [](scan::ResumePlanState& plan) { plan.probe_memo.in_flight.clear(); });
  // The keys were made up, so clearing the set takes nothing from a real probe. The waiting ones
  // can now claim their keys, sixteen at a time.
  for (auto& call : running) {
    ASSERT_TRUE(call->wait_for_reply(std::chrono::seconds(10)));
    EXPECT_TRUE(zorvex::testing::outcome_of(*call).find("network-failure") != std::string::npos)
        << zorvex::testing::outcome_of(*call);
  }
  EXPECT_EQ(f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-16", "p-16")).at("verdict"),
            "TemporaryUnavailable");
  // Finished probes leave the running state even when their connection failed, so their capacity
  // comes back.
  EXPECT_EQ(f.probing(plan_id), 0u);
}

TEST(ResumeCommands, AnOriginIsDownAfterTwoRefusedConnectionsInARow) {
  const std::string origin = closed_origins(1).front();
  // Three different addresses of one origin: the outcome remembered for an address cannot answer
  // the later probes, so what they share is the state of the origin.
  ResumeFixture f({{"A", {origin + "/a.ts"}}, {"B", {origin + "/b.ts"}}, {"C", {origin + "/c.ts"}}}, true);
  f.seal_manifest(f.resumable_checkpoint());
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());
  struct Expected {
    std::string_view key;
    std::string_view evidence;
  };
  // One failure is not enough; after the second the origin is not contacted again, and the
  // answer leaves its cooling as it was.
  const std::vector<Expected> expected = {
      {"key-0", R"({"kind":"network-failure"})"},
      {"key-1", R"({"kind":"network-failure"})"},
      {"key-2", R"({"kind":"host-down"})"},
  };
  for (const auto& e : expected) {
    // The third row is handed out although the first two are still reserved: once answered they no
    // longer count toward the two open probes of an origin.
    const bj::value taken = f.take_when_cool(plan_id);
    ASSERT_EQ(taken.at("rows").at(0).at("candidate").at("key"), bj::value(e.key));
    // Read after the take and before the probe, so that a change can only come from the probe. The
    // first two contact the origin and renew its cooling; the third must not.
    const std::uint64_t cooling = f.cooling_end(plan_id, 0);
    const bj::value observation = f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, e.key));
    ASSERT_TRUE(observation.is_object()) << e.key;
    EXPECT_EQ(zorvex::json::json_value_to_text(observation.at("evidence")), e.evidence) << e.key;
    EXPECT_EQ(observation.at("verdict"), "TemporaryUnavailable") << e.key;
    if (e.key == "key-2") {
      EXPECT_EQ(f.cooling_end(plan_id, 0), cooling);
    }
  }
}

// Uses up the sixteen places for addresses in flight, so a real probe begins, waits before its
// first contact and goes on as soon as one place is free.
TEST(ResumeCommands, AProbeWaitsWhileSixteenAddressesAreInFlight) {
  const discovery::testing::TestHttpServer live = media_server();
  ResumeFixture f({{"A", {live.url("/a.ts")}}, {"B", {live.url("/b.ts")}}, {"C", {live.url("/c.ts")}}}, true);
  const std::string plan_id = f.plan_with_first_row(true);
  ASSERT_FALSE(plan_id.empty());

  f.occupy_memo_keys(plan_id, 16);
  RecordedCall waiting("main", "probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
  dispatch_command(f.app, waiting.call);
  // No reply and no request after 300 ms: the wait comes before the network, not during it.
  EXPECT_FALSE(waiting.wait_for_reply(std::chrono::milliseconds(300)));
  EXPECT_TRUE(live.requests().empty());
  // The same candidate again while its probe runs.
  EXPECT_EQ(f.outcome("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0", "p-2")),
            "error: scan-resume-probe-stale");
  // Fifteen keys in flight leave room for one more.
  f.with_plan(plan_id, [](scan::ResumePlanState& plan) {
    plan.probe_memo.in_flight.erase(plan.probe_memo.in_flight.begin());
  });
  ASSERT_TRUE(waiting.wait_for_reply(std::chrono::seconds(10)));
  // Searches the raw reply, so a probe that ended in an error fails here with its code shown.
  EXPECT_NE(zorvex::testing::outcome_of(waiting).find("\"Reachable\""), std::string::npos)
      << zorvex::testing::outcome_of(waiting);
  EXPECT_EQ(live.requests().size(), 1u);
  // Its key is given back; the made-up ones stay.
  std::size_t in_flight = 0;
  f.with_plan(plan_id, [&](scan::ResumePlanState& plan) { in_flight = plan.probe_memo.in_flight.size(); });
  // The probe raised the set from 15 to 16 with its own key and removed that key when it finished.
  EXPECT_EQ(in_flight, 15u);
}

TEST(ResumeCommands, AStorageRootChangeEndsTheResumeBetweenSteps) {
  const discovery::testing::TestHttpServer live = media_server();
  ResumeFixture f({{"A", {live.url("/a.ts")}}, {"B", {live.url("/b.ts")}}, {"C", {live.url("/c.ts")}}}, true);
  const std::string plan_id = f.plan_with_first_row(true);
  ASSERT_FALSE(plan_id.empty());

  // A probe waiting for a memo key checks the plan again after every wait.
  f.occupy_memo_keys(plan_id, 16);
  RecordedCall waiting("main", "probe_scan_resume_candidate", f.probe_args(plan_id, "key-0"));
  dispatch_command(f.app, waiting.call);
  // The generation may change only once the probe is running. Changed earlier, the probe would be
  // refused at its start and would not show the check made between waits.
  ASSERT_TRUE(wait_until([&] { return f.probing(plan_id) == 1; }));
  (*f.state->storage->write_lock())->generation += 1;
  // All sixteen keys are still taken, so the probe cannot have ended by getting its turn; it
  // noticed the new generation while waiting.
  ASSERT_TRUE(waiting.wait_for_reply(std::chrono::seconds(5)));
  EXPECT_EQ(zorvex::testing::outcome_of(waiting), "error: scan-manifest-root-changed");
  EXPECT_TRUE(live.requests().empty());
  // The abandoned probe still cooled its origin for the minimum.
  EXPECT_NE(f.cooling_end(plan_id, 0), 0u);
  EXPECT_EQ(f.probing(plan_id), 0u);

  // A take reads its manifest pages under the plan's generation only.
  const std::string timed = R"("schemaVersion":2,"limit":16,"blockedOrigins":[],"takeTimingVersion":1)";
  std::string outcome;
  // While the origin cools, a take answers a delay and not the error being looked for. Polling
  // passes over those replies until a take has to read manifest pages.
  ASSERT_TRUE(wait_until([&] {
    outcome = f.outcome("take_scan_resume_candidates", f.take_args(plan_id, timed));
    return outcome.find("coolingDelayMs") == std::string::npos;
  }));
  EXPECT_EQ(outcome, "error: scan-manifest-root-changed");
}

// First lets a real cooling of at least the minimum run out inside the command, then sets cooling
// ends by hand on both sides of the one-minute limit.
TEST(ResumeCommands, ATakeWithoutTimingWaitsOutTheCooling) {
  const discovery::testing::TestHttpServer live = media_server();
  ResumeFixture f({{"A", {live.url("/a.ts")}}, {"B", {live.url("/b.ts")}}}, true);
  f.seal_manifest(f.resumable_checkpoint());
  const std::string plan_id = f.open_plan();
  ASSERT_FALSE(plan_id.empty());
  const bj::value first = f.take_one(plan_id);
  ASSERT_EQ(row_indices(first), (std::vector<std::uint64_t>{0}));
  ASSERT_TRUE(f.ok("probe_scan_resume_candidate", f.probe_args(plan_id, "key-0")).is_object());
  // Given back, the owner holds no row: the only candidates left wait for their cooling origin.
  const std::string release = R"({"request":{"schemaVersion":1,"planId":")" + plan_id + R"(","reservationIds":[")" +
                              std::string(first.at("rows").at(0).at("reservationId").as_string()) +
                              R"("]},"requestId":"r-1"})";
  ASSERT_EQ(f.outcome("release_scan_resume_candidates", release), "ok: null");
  const std::uint64_t cooled_until = f.cooling_end(plan_id, 0);
  // Makes sure that there is still something to wait for. If the steps since the probe had used up
  // the cooling, the check after the take would prove nothing.
  ASSERT_LT(scan::resume_now_ms(), cooled_until);
  const bj::value waited = f.take_one(plan_id);
  EXPECT_GE(scan::resume_now_ms(), cooled_until);
  // A released row is offered again even though it was probed, and it comes ahead of candidate 1.
  EXPECT_EQ(row_indices(waited), (std::vector<std::uint64_t>{0}));

  // A cooling end further away than a minute is not waited for, with or without timing.
  struct Case {
    std::uint64_t ahead_ms;
    std::string_view timed;
    std::string_view expected;
  };
  // 60,000 ms is still accepted and 61,000 is not. There is no 60,000 case without timing, as the
  // command would then wait out the full minute.
  const std::vector<Case> cases = {
      {61'000, R"("schemaVersion":1,"limit":1,"blockedOrigins":[])", "error: scan-resume-clock-invalid"},
      {61'000, R"("schemaVersion":2,"limit":1,"blockedOrigins":[],"takeTimingVersion":1)",
       "error: scan-resume-clock-invalid"},
      {60'000, R"("schemaVersion":2,"limit":1,"blockedOrigins":[],"takeTimingVersion":1)", "ok: "},
  };
  const std::string again = R"({"request":{"schemaVersion":1,"planId":")" + plan_id + R"(","reservationIds":[")" +
                            std::string(waited.at("rows").at(0).at("reservationId").as_string()) +
                            R"("]},"requestId":"r-2"})";
  ASSERT_EQ(f.outcome("release_scan_resume_candidates", again), "ok: null");
  for (const auto& c : cases) {
    const std::uint64_t now = scan::resume_now_ms();
    f.with_plan(plan_id, [&](scan::ResumePlanState& plan) {
      // Sets the end for the origin both candidates share. The time was read just before, so the
      // take sees slightly less than `ahead_ms`: the spare second keeps 61,000 above the limit,
      // and 60,000 comes back as a delay between 59,000 and 60,000.
      plan.owner.cooling[plan.directory.at(0).origin_token] = now + c.ahead_ms;
    });
    const std::string outcome = f.outcome("take_scan_resume_candidates", f.take_args(plan_id, c.timed));
    EXPECT_TRUE(outcome.starts_with(c.expected)) << c.ahead_ms << " " << outcome;
    if (outcome.starts_with("ok: ")) {
      const auto delay = bj::parse(outcome.substr(4)).at("coolingDelayMs").to_number<std::uint64_t>();
      EXPECT_LE(delay, 60'000u);
      EXPECT_GT(delay, 59'000u);
    }
  }
}

// Candidates of their own origins, each with 16 addresses of `length` bytes; the addresses of
// the first four are `grow` bytes longer in all.
std::vector<scan::testing::FixtureCandidate> wide_candidates(std::size_t count, std::size_t length, std::size_t grow) {
  std::vector<scan::testing::FixtureCandidate> list;
  for (std::size_t i = 0; i < count; ++i) {
    scan::testing::FixtureCandidate candidate{"Wide " + std::to_string(i), {}};
    for (std::size_t u = 0; u < 16; ++u) {
      // A host for each candidate makes it an origin of its own, so one take may return several of
      // them.
      const std::string prefix = "https://h" + std::to_string(i) + ".example/" + std::to_string(u) + "/";
      const std::size_t slot = i * 16 + u;
      // Spreads `grow` over the 4 x 16 = 64 addresses of the first four candidates. With grow 130
      // each gets 130 / 64 = 2 bytes, and slots 0 and 1 one more: 128 + 2 = 130.
      const std::size_t extra = i < 4 ? grow / 64 + (slot < grow % 64 ? 1 : 0) : 0;
      // The filling makes up for prefixes of different length, so every address comes out at
      // length + extra. That sum must not be smaller than the prefix, or the unsigned subtraction
      // would wrap.
      candidate.urls.push_back(prefix + std::string(length + extra - prefix.size(), 'a'));
    }
    list.push_back(std::move(candidate));
  }
  return list;
}

TEST(ResumeCommands, ATakeReplyHoldsTheRowsThatFitInOneMebibyte) {
  constexpr std::size_t kReplyLimit = 1'048'576;
  struct Taken {
    std::vector<std::uint64_t> rows;
    std::size_t bytes = 0;
    std::vector<std::uint64_t> next;
  };
  // Each measurement runs on a new fixture with the same candidates, so the replies differ in the
  // added bytes alone.
  const auto take = [](std::size_t grow) {
    ResumeFixture f(wide_candidates(5, 15'000, grow));
    // Two candidates a page keep an append at about 480 KB; the default of 64 would put all five,
    // some 1.2 MB, into one request.
    f.seal_manifest(f.resumable_checkpoint(), 2);
    const std::string plan_id = f.open_plan();
    Taken taken;
    const std::string reply = f.outcome("take_scan_resume_candidates",
                                        f.take_args(plan_id, R"("schemaVersion":1,"limit":16,"blockedOrigins":[])"));
    EXPECT_TRUE(reply.starts_with("ok: ")) << reply.substr(0, 200);
    if (!reply.starts_with("ok: ")) return taken;
    taken.rows = row_indices(bj::parse(reply.substr(4)));
    // Leaves out the four characters of "ok: ", which the helper adds and the reply does not
    // contain.
    taken.bytes = reply.size() - 4;
    taken.next = row_indices(f.take_one(plan_id));
    return taken;
  };
  // Four rows of about 240 KB fit, the fifth does not.
  const Taken measured = take(0);
  ASSERT_EQ(measured.rows, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // Also guards the subtraction below, which is unsigned. Four rows hold 4 x 16 x 15,000 = 960,000
  // bytes of addresses, under the limit of 1,048,576; a fifth would make 1,200,000.
  ASSERT_LT(measured.bytes, kReplyLimit);
  EXPECT_EQ(measured.next, (std::vector<std::uint64_t>{4}));
  // Grown to the limit exactly the four still fit; one byte more and the fourth waits.
  const Taken full = take(kReplyLimit - measured.bytes);
  EXPECT_EQ(full.rows, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  // The filling is plain letters that need no escaping, so a longer address lengthens the reply
  // byte for byte and the limit can be met exactly.
  EXPECT_EQ(full.bytes, kReplyLimit);
  const Taken over = take(kReplyLimit - measured.bytes + 1);
  EXPECT_EQ(over.rows, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(over.next, (std::vector<std::uint64_t>{3}));
}

// A stored candidate holds at most a few hundred kilobytes, so no row is beyond the held budget
// on its own; rows already held bring the next one beyond it. The take that cannot hold its first
// row is refused under schema 1 and answers capacityBlocked under schema 2; either way the
// candidate it reserved goes back and is the first one the next take hands out.
TEST(ResumeCommands, ARowBeyondTheHeldBudgetGivesItsReservationBack) {
  struct Case {
    int schema;
    std::string_view refusal;  // empty: the take answers capacityBlocked
  };
  // The two schema versions report the same full cache differently, as an error or as a flag in a
  // normal reply; everything checked after that is the same for both.
  const Case cases[] = {{1, "error: scan-resume-cache-full"}, {2, ""}};
  constexpr std::size_t kCandidates = 96;  // rows of about 240 KB: some 87 fill the budget
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    ResumeFixture f(wide_candidates(kCandidates, 15'000, 0));
    f.seal_manifest(f.resumable_checkpoint(), 2);
    const std::string plan_id = f.open_plan();
    ASSERT_FALSE(plan_id.empty());
    const std::string take = R"("schemaVersion":)" + std::to_string(c.schema) + R"(,"limit":16,"blockedOrigins":[])";
    std::vector<std::uint64_t> indices;
    bj::array held;
    std::string last;
    // A reply has room for four of these rows, so the budget fills over many takes. The loop ends
    // with the refusal under schema 1 and with an empty reply under schema 2; the bound on the
    // rounds is just a backstop.
    for (std::size_t round = 0; round < kCandidates; ++round) {
      last = f.outcome("take_scan_resume_candidates", f.take_args(plan_id, take, "t-" + std::to_string(round)));
      if (!last.starts_with("ok: ")) break;
      const bj::value reply = bj::parse(last.substr(4));
      if (reply.at("rows").as_array().empty()) break;
      for (const auto& row : reply.at("rows").as_array()) {
        indices.push_back(row.at("candidateIndex").to_number<std::uint64_t>());
        held.push_back(row.at("reservationId"));
      }
    }
    if (c.refusal.empty()) {
      ASSERT_TRUE(last.starts_with("ok: ")) << last;
      const bj::value blocked = bj::parse(last.substr(4));
      EXPECT_EQ(blocked.at("capacityBlocked"), true);
      // Candidates are left, so a caller has to settle held rows and take again instead of closing
      // the plan.
      EXPECT_EQ(blocked.at("exhausted"), false);
    } else {
      EXPECT_EQ(last, c.refusal);
    }
    const std::size_t count = indices.size();
    ASSERT_GT(count, 0u);
    // Fewer rows than candidates proves that the budget ended the takes and not the end of the
    // list.
    ASSERT_LT(count, kCandidates);
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(indices[i], i);
    // The held rows are of one size: one more would not fit. Nothing but them is reserved.
    f.with_plan(plan_id, [&](scan::ResumePlanState& plan) {
      EXPECT_EQ(plan.take_cache.size(), count);
      // The rows are of one size, so the average stands for the next one: adding it to the bytes
      // held must pass the limit. This catches a take that stops too early.
      EXPECT_GT(plan.cache_bytes + plan.cache_bytes / count, scan::kTakeCacheByteLimit);
      // One reservation more than there are held rows would mean that the blocked take had kept
      // its own.
      EXPECT_EQ(plan.owner.reservations.size(), count);
      EXPECT_FALSE(plan.take_busy);
    });

    // Deferred, the held rows are not offered again: the next take starts at the candidate the
    // refused take had reserved.
    const std::string defer = R"({"request":{"schemaVersion":1,"planId":")" + plan_id + R"(","reservationIds":)" +
                              bj::serialize(held) + R"(},"requestId":"d-1"})";
    // Settles all held rows in a single request. There are fewer than 96 of them, well below the
    // 257 ids refused elsewhere.
    ASSERT_EQ(f.outcome("defer_scan_resume_candidates", defer), "ok: null");
    // Four rows again, because of the size of a reply. With about 87 held, the list of 96 still
    // has these four to give.
    EXPECT_EQ(row_indices(f.ok("take_scan_resume_candidates", f.take_args(plan_id, take, "t-next"))),
              (std::vector<std::uint64_t>{count, count + 1, count + 2, count + 3}));
    f.with_plan(plan_id, [&](scan::ResumePlanState& plan) {
      // Deferring removed the old rows from the cache and from the reservations, which is what
      // made room for the new ones.
      EXPECT_EQ(plan.take_cache.size(), 4u);
      EXPECT_EQ(plan.owner.reservations.size(), 4u);
    });
    EXPECT_EQ(f.outcome("close_scan_resume_plan", f.close_args(plan_id)), "ok: null");
    EXPECT_FALSE(scan::lookup_resume_plan(f.state->scan_resume_registry, plan_id));
  }
}

TEST(ResumeCommands, CancelPlaylistAbandonsAnOpeningUnderWay) {
  ResumeFixture f;
  f.seal_manifest(f.resumable_checkpoint());
  // The second case cancels an id that belongs to nobody. It shows that a cancellation touches the
  // opening it names and leaves others to finish.
  struct Case {
    std::string opening;
    std::string cancel;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"o-1", "o-1", "error: canceled"},
      {"o-2", "someone-else", "ok: "},
  };
  for (const auto& c : cases) {
    // Declared outside the block that holds the storage lock, since the reply arrives after the
    // lock is gone.
    RecordedCall opening("main", "open_scan_resume_plan", f.open_args(c.opening));
    {
      // Storage held exclusively: the opening waits at its first storage step.
      auto held = f.state->storage->write_lock();
      ASSERT_TRUE(held);
      dispatch_command(f.app, opening.call);
      EXPECT_FALSE(opening.wait_for_reply(std::chrono::milliseconds(200)));
      // The cancellation has to answer while storage is still locked, so the opening finds itself
      // canceled when it gets past the lock.
      EXPECT_EQ(f.outcome("cancel_playlist", R"({"requestId":")" + c.cancel + "\"}"), "ok: null");
    }
    ASSERT_TRUE(opening.wait_for_reply(std::chrono::seconds(5)));
    const std::string outcome = zorvex::testing::outcome_of(opening);
    EXPECT_TRUE(outcome.starts_with(c.expected)) << c.opening << ": " << outcome;
    // An abandoned opening leaves the slot idle; an installed plan holds it.
    EXPECT_EQ(f.outcome("open_scan_resume_plan", f.open_args("o-probe")).starts_with("ok: "),
              outcome.starts_with("error: "))
        << c.opening;
    // Closes the probing plan where there is one. Where the first opening kept the slot, "o-probe"
    // was refused, and closing it changes nothing.
    EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":"o-probe"})"), "ok: null");
    // Leaves the slot idle for the next case, whether or not this opening installed a plan.
    EXPECT_EQ(f.outcome("close_scan_resume_open", R"({"openingRequestId":")" + c.opening + "\"}"), "ok: null");
  }
}

}  // namespace
}  // namespace zorvex::scan_commands
