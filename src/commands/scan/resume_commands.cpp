#include "commands/scan/resume_commands.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "commands/frame/native_state.h"
#include "commands/frame/storage_state.h"
#include "commands/frame/storage_steps.h"
#include "common/command_arguments.h"
#include "common/data_protection.h"
#include "common/json/writer.h"
#include "common/record.h"
#include "database/storage_job_frame.h"
#include "discovery/media_probe.h"
#include "scan/candidate_manifest_records.h"
#include "scan/resume_open.h"
#include "scan/resume_registry.h"
#include "scan/resume_probe_plan.h"
#include "scan/resume_take.h"
#include "scan/resume_take_rows.h"
#include "shell/runtime_tasks.h"
#include "shell/shell.h"

namespace zorvex::scan_commands {

struct OpenRequest {
  std::uint8_t schema_version = 0;
  std::string expected_catalog_revision;
  std::string expected_checkpoint_revision;
};

struct CloseRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
};

struct TakeRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::uint64_t limit = 0;
  std::vector<std::string> blocked_origins;
  std::optional<std::uint8_t> take_timing_version;
};

struct ProbeRequest {
  std::uint8_t schema_version = 0;
  std::string plan_id;
  std::string candidate_key;
};

struct CloseOpenArguments {
  std::string opening_request_id;
};

// The open reply, in its member order.
struct PolicySource {
  std::string id;
  std::string name;
  std::string kind;
  std::string location;
  std::optional<bool> allow_http;
  std::optional<std::string> content_kind;
  std::optional<std::string> media_mime;
};

struct SourcePolicy {
  std::string definition_fingerprint;
  boost::json::value captured_fingerprint;
  PolicySource source;
};

struct PlanCounts {
  std::uint64_t total = 0;
  std::uint64_t checked = 0;
  std::uint64_t responded = 0;
  std::uint64_t published = 0;
};

struct PlanNormalization {
  std::uint64_t entries = 0;
  std::uint64_t unique_targets = 0;
  std::uint64_t duplicates = 0;
};

struct PlanRevisionTexts {
  std::string catalog_revision;
  std::string health_revision;
  std::string checkpoint_revision;
};

struct PlanReply {
  std::uint8_t schema_version = 1;
  std::string plan_id;
  std::string job_id;
  std::string review_digest;
  std::string session_revision;
  std::string query;
  std::uint64_t created_at_ms = 0;
  std::string platform;
  std::string observer_profile;
  std::uint64_t budget_ms = 0;
  std::vector<SourcePolicy> source_policies;
  PlanCounts counts;
  PlanNormalization normalization;
  PlanRevisionTexts revisions;
};

}  // namespace zorvex::scan_commands

namespace zorvex::record {

template <>
struct RecordInfo<scan_commands::OpenRequest> {
  using R = scan_commands::OpenRequest;
  static constexpr std::string_view name = "Open";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("expectedCatalogRevision", &R::expected_catalog_revision),
      field("expectedCheckpointRevision", &R::expected_checkpoint_revision));
};

template <>
struct RecordInfo<scan_commands::CloseRequest> {
  using R = scan_commands::CloseRequest;
  static constexpr std::string_view name = "Close";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &R::schema_version), field("planId", &R::plan_id));
};

template <>
struct RecordInfo<scan_commands::TakeRequest> {
  using R = scan_commands::TakeRequest;
  static constexpr std::string_view name = "Take";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("limit", &R::limit),
      field("blockedOrigins", &R::blocked_origins), field("takeTimingVersion", &R::take_timing_version));
};

template <>
struct RecordInfo<scan_commands::ProbeRequest> {
  using R = scan_commands::ProbeRequest;
  static constexpr std::string_view name = "Probe";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &R::schema_version),
                                                  field("planId", &R::plan_id),
                                                  field("candidateKey", &R::candidate_key));
};

template <>
struct RecordInfo<scan_commands::CloseOpenArguments> {
  using R = scan_commands::CloseOpenArguments;
  static constexpr std::string_view name = "CloseScanResumeOpen";
  static constexpr auto members = std::make_tuple(field("openingRequestId", &R::opening_request_id));
};

template <>
struct RecordInfo<scan::SettleRequest> {
  using R = scan::SettleRequest;
  static constexpr std::string_view name = "Release";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
      field("reservationIds", &R::reservation_ids));
};

template <>
struct RecordInfo<scan_commands::PolicySource> {
  using R = scan_commands::PolicySource;
  static constexpr std::string_view name = "PolicySource";
  static constexpr auto members = std::make_tuple(
      field("id", &R::id), field("name", &R::name), field("kind", &R::kind), field("location", &R::location),
      field("allowHttp", &R::allow_http), field("contentKind", &R::content_kind),
      field("mediaMime", &R::media_mime));
};

template <>
struct RecordInfo<scan_commands::SourcePolicy> {
  using R = scan_commands::SourcePolicy;
  static constexpr std::string_view name = "SourcePolicy";
  static constexpr auto members =
      std::make_tuple(field("definitionFingerprint", &R::definition_fingerprint),
                      field("capturedFingerprint", &R::captured_fingerprint), field("source", &R::source));
};

template <>
struct RecordInfo<scan_commands::PlanCounts> {
  using R = scan_commands::PlanCounts;
  static constexpr std::string_view name = "PlanCounts";
  static constexpr auto members = std::make_tuple(field("total", &R::total), field("checked", &R::checked),
                                                  field("responded", &R::responded),
                                                  field("published", &R::published));
};

template <>
struct RecordInfo<scan_commands::PlanNormalization> {
  using R = scan_commands::PlanNormalization;
  static constexpr std::string_view name = "PlanNormalization";
  static constexpr auto members = std::make_tuple(field("entries", &R::entries),
                                                  field("uniqueTargets", &R::unique_targets),
                                                  field("duplicates", &R::duplicates));
};

template <>
struct RecordInfo<scan_commands::PlanRevisionTexts> {
  using R = scan_commands::PlanRevisionTexts;
  static constexpr std::string_view name = "PlanRevisions";
  static constexpr auto members = std::make_tuple(field("catalogRevision", &R::catalog_revision),
                                                  field("healthRevision", &R::health_revision),
                                                  field("checkpointRevision", &R::checkpoint_revision));
};

template <>
struct RecordInfo<scan_commands::PlanReply> {
  using R = scan_commands::PlanReply;
  static constexpr std::string_view name = "ResumePlan";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("jobId", &R::job_id),
      field("reviewDigest", &R::review_digest), field("sessionRevision", &R::session_revision),
      field("query", &R::query), field("createdAtMs", &R::created_at_ms), field("platform", &R::platform),
      field("observerProfile", &R::observer_profile), field("budgetMs", &R::budget_ms),
      field("sourcePolicies", &R::source_policies), field("counts", &R::counts),
      field("normalization", &R::normalization), field("revisions", &R::revisions));
};

}  // namespace zorvex::record

namespace zorvex::scan_commands {
namespace {

namespace asio = boost::asio;
using database::ReadyStorage;
using storage_commands::protection_step;
using storage_commands::storage_step;
using storage_commands::StorageJob;

template <class Request>
using Arguments = ManifestArguments<Request>;

constexpr const char* kWorkerFailed = "scan-manifest-worker-failed";

// One admitted resume request: its admission (dropping it releases the request id) and what its
// storage steps need.
struct ResumeContext {
  shell::App& app;
  std::shared_ptr<NativeState> state;
  std::shared_ptr<storage_commands::StorageRootState> root;
  std::shared_ptr<database::RequestAdmission> admission;
  database::InterruptCheck interrupt;

  StorageJob job() const { return {*state, *root, interrupt}; }
  const std::shared_ptr<scan::ScanResumeRegistry>& registry() const { return state->scan_resume_registry; }
};

Result<std::shared_ptr<ResumeContext>> admit(shell::App& app, std::string_view request_id) {
  auto state = app.try_state<NativeState>();
  auto root = app.try_state<storage_commands::StorageRootState>();
  if (!state || !root) return fail("storage-initializing");
  auto admission = begin_registered_request(app, request_id);
  if (!admission) return std::unexpected(admission.error());
  auto context = std::make_shared<ResumeContext>(ResumeContext{app, state, root, std::move(*admission), {}});
  database::RequestAdmission* held = context->admission.get();
  context->interrupt = [held] { return database::admit_request(*held); };
  return context;
}

void answer(shell::Resolver resolver, const Result<std::string>& reply) {
  if (!reply) return shell::reject(std::move(resolver), reply.error());
  std::move(resolver).resolve_json(*reply);
}

// Where a request's work runs. A probe blocks its thread for as long as a server takes to answer
// and sleeps there while it waits for a memo key, so probes run on the network pool, which is
// wide enough for every cancellable request at once; on the blocking pool sixteen slow probes
// would hold every storage worker of the application.
enum class Pool { Blocking, Network };

template <class Job>
auto run_on_network(shell::Runtime& runtime, Job& job) {
  using Value = std::invoke_result_t<Job&>;
  return asio::co_spawn(runtime.network_executor(), [&job]() -> asio::awaitable<Value> { co_return job(); },
                        asio::use_awaitable);
}

// Runs `work` (Result<std::string>(const ResumeContext&), the reply text) on `pool`.
template <class Work>
asio::awaitable<void> blocking_task(shell::Resolver resolver, std::shared_ptr<ResumeContext> context, Work work,
                                    Pool pool) {
  Result<std::string> reply = fail(kWorkerFailed);
  std::optional<Work> held(std::move(work));
  auto job = [&context, &held] { return (*held)(*context); };
  try {
    if (pool == Pool::Network) {
      reply = co_await run_on_network(context->app.runtime(), job);
    } else {
      reply = co_await shell::run_blocking(context->app.runtime(), job);
    }
  } catch (...) {
    reply = fail(kWorkerFailed);
  }
  // What the work holds (an opening's slot) and the request id go before the reply.
  held.reset();
  context->admission.reset();
  answer(std::move(resolver), reply);
}

template <class Work>
void run_blocking_request(shell::App& app, shell::CommandCall& call, std::string_view request_id, Work work,
                          Pool pool = Pool::Blocking) {
  auto context = admit(app, request_id);
  if (!context) return shell::reject(std::move(call.resolver), context.error());
  shell::spawn_task(app.runtime(), call.name,
                    blocking_task(std::move(call.resolver), std::move(*context), std::move(work), pool));
}

Result<std::string> open_plan(const ResumeContext& context, const OpenRequest& request, scan::OpeningGuard& guard) {
  const StorageJob job = context.job();
  auto prepared = storage_step<scan::PreparedResume>(job, std::nullopt, [&](const ReadyStorage& ready) {
    return scan::prepare_resume_plan_storage(ready, request.expected_catalog_revision,
                                             request.expected_checkpoint_revision, 0, job.interrupt);
  });
  if (!prepared) return std::unexpected(prepared.error());
  scan::PreparedResume& inputs = prepared->value;
  // The plan is bound to the generation its reads ran under; the later step checks it again.
  inputs.plan.revisions.storage_generation = prepared->generation;
  auto capsule = protection_step(job, inputs.envelope.binding, inputs.envelope.capsule, scan::ProtectDirection::Unprotect);
  if (!capsule) return std::unexpected(capsule.error());
  auto rows = storage_step<std::vector<scan::OriginRow>>(job, prepared->generation, [&](const ReadyStorage& ready) {
    return scan::read_resume_plan_directory(ready, inputs, std::move(*capsule), job.interrupt);
  });
  if (capsule->capacity() != 0) protection::wipe(*capsule);
  if (!rows) return std::unexpected(rows.error());
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto plan_id = scan::random_hex_token();
  if (!plan_id) return std::unexpected(plan_id.error());
  auto summary = scan::build_resume_plan(inputs.plan, *plan_id);
  if (!summary) return std::unexpected(summary.error());
  auto reply = record::read_value<PlanReply>(boost::json::value(std::move(*summary)));
  if (!reply) return fail("scan-resume-plan-invalid");
  auto scheduled = scan::build_resume_owner(inputs.plan, rows->value);
  if (!scheduled) return std::unexpected(scheduled.error());
  auto installed = scan::install_resume_plan(
      guard, *plan_id, scan::make_plan_state(std::move(inputs.plan), std::move(*scheduled)));
  if (!installed) return std::unexpected(installed.error());
  return record::write_text(*reply);
}

}  // namespace

void open_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<OpenRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  auto opening = scan::admit_resume_open(state->scan_resume_registry, args->request_id);
  if (!opening) return shell::reject(std::move(call.resolver), opening.error());
  // The guard lives as long as the work: dropped without an installed plan, it frees the slot.
  auto guard = std::make_shared<scan::OpeningGuard>(std::move(*opening));
  run_blocking_request(app, call, args->request_id,
                       [guard, request = std::move(args->request)](const ResumeContext& context) {
                         return open_plan(context, request, *guard);
                       });
}

namespace {

// Defer and release are one operation with a mode.
void settle_candidates(shell::App& app, shell::CommandCall& call, bool defer) {
  auto args = record::read_arguments<Arguments<scan::SettleRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_blocking_request(app, call, args->request_id,
                       [defer, request = std::move(args->request)](const ResumeContext& context) -> Result<std::string> {
                         if (auto admitted = context.interrupt(); !admitted) return std::unexpected(admitted.error());
                         auto settled = scan::settle_reservations(context.registry(), request, defer);
                         if (!settled) return std::unexpected(settled.error());
                         return std::string("null");
                       });
}

}  // namespace

void defer_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, true); }

void release_scan_resume_candidates(shell::App& app, shell::CommandCall& call) { settle_candidates(app, call, false); }

namespace {

constexpr std::uint64_t kReplyLimit = 1048576;
constexpr std::uint64_t kCoolingWaitLimitMs = 60000;

// The take's last manifest page, opened: the page as stored and its authenticated entries.
struct OpenedPage {
  scan::StoredManifestPage stored;
  scan::AuthenticatedManifestPage opened;

  bool holds(std::uint64_t index) const {
    return !opened.page.entries.empty() && index >= stored.start_index &&
           index < stored.start_index + stored.item_count;
  }
};

// The page and every stored row behind it are still those the page was read from.
Result<void> recheck_take_page(const StorageJob& job, std::uint64_t generation, const ManifestFind& binding,
                               const scan::StoredManifestPage& stored) {
  auto bound = storage_step<bool>(job, generation, [&](const ReadyStorage& ready) -> Result<bool> {
    auto rechecked = scan::recheck_resume_page(ready, binding, stored, job.interrupt);
    if (!rechecked) return std::unexpected(rechecked.error());
    return true;
  });
  if (!bound) return std::unexpected(bound.error());
  return {};
}

Result<OpenedPage> open_take_page(const StorageJob& job, const scan::PlanRevisions& revisions,
                                  const ManifestFind& binding, std::uint64_t index) {
  auto fetched = storage_step<scan::StoredManifestPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
    return scan::fetch_resume_page(ready, revisions, binding, index, job.interrupt);
  });
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->generation != revisions.storage_generation) return fail("scan-manifest-root-changed");
  auto plaintext = protection_step(job, fetched->value.binding, fetched->value.ciphertext,
                                   scan::ProtectDirection::Unprotect);
  if (!plaintext) return std::unexpected(plaintext.error());
  if (auto bound = recheck_take_page(job, fetched->generation, binding, fetched->value); !bound) {
    protection::wipe(*plaintext);
    return std::unexpected(bound.error());
  }
  auto opened = scan::authenticate_manifest_page(fetched->value, std::move(*plaintext));
  if (!opened) return std::unexpected(opened.error());
  return OpenedPage{std::move(fetched->value), std::move(*opened)};
}

// Wipes the reply's addresses however the take ends.
struct ReplyRows {
  scan::TakeReply reply;
  ~ReplyRows() {
    for (auto& row : reply.rows) scan::wipe_take_row(row);
  }
};

Result<std::string> take_candidates(const ResumeContext& context, const TakeRequest& request) {
  auto lease = scan::lookup_resume_plan(context.registry(), request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  const bool timed = request.take_timing_version.has_value();
  if ((timed ? *request.take_timing_version != 1 || request.schema_version != 2
             : request.schema_version != 1 && request.schema_version != 2) ||
      request.limit < 1 || request.limit > scan::kTakeLimit || request.blocked_origins.size() > 16) {
    return fail("scan-resume-take-invalid");
  }
  std::vector<scan::Digest32> blocked;
  for (const auto& text : request.blocked_origins) {
    auto token = scan::decode_origin_hex(text);
    if (!token) return std::unexpected(token.error());
    blocked.push_back(*token);
  }
  const StorageJob job = context.job();
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto start = scan::begin_take(*lease, request.schema_version, request.limit);
  if (!start) return std::unexpected(start.error());
  std::vector<std::string> held;
  // However the take ends, what it still holds goes back and the take-busy mark is cleared.
  struct Ending {
    scan::ResumePlanHandle& handle;
    std::vector<std::string>& held;
    ~Ending() { (void)scan::end_take(handle, held); }
  } ending{lease->handle(), held};

  ReplyRows reply;
  reply.reply.plan_id = request.plan_id;
  bool capacity_pressure = false;
  std::optional<std::uint64_t> cooling;
  std::uint64_t previous_now = 0;
  std::uint64_t waited = 0;
  scan::ReserveOutcome outcome;
  std::uint64_t now = 0;
  while (true) {
    if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
    if (auto open = scan::check_canceled(*lease); !open) return std::unexpected(open.error());
    now = scan::resume_now_ms();
    if (now < previous_now) return fail("scan-resume-clock-invalid");
    previous_now = now;
    auto reserved = scan::reserve_for_take(*lease, request.limit, blocked, now, start->revisions, timed);
    if (!reserved) return std::unexpected(reserved.error());
    outcome = std::move(*reserved);
    if (outcome.full) capacity_pressure = true;
    if (outcome.cooling_delay_ms && outcome.reservations.empty()) {
      if (timed) {
        cooling = outcome.cooling_delay_ms;
        break;
      }
      const std::uint64_t pause = std::min<std::uint64_t>(*outcome.cooling_delay_ms, 20);
      if (waited + pause > kCoolingWaitLimitMs) return fail("scan-resume-clock-invalid");
      waited += pause;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      continue;
    }
    break;
  }
  for (const auto& reservation : outcome.reservations) held.push_back(reservation.id);

  const ManifestFind binding{start->job_id, start->review_digest,
                                   std::to_string(start->revisions.catalog_revision),
                                   std::to_string(start->revisions.checkpoint_revision)};
  std::optional<OpenedPage> page;
  std::vector<scan::CachedCandidate> accepted;
  std::uint64_t pending_bytes = 0;
  auto reservations = outcome.reservations;
  std::sort(reservations.begin(), reservations.end(),
            [](const auto& a, const auto& b) { return a.candidate_index < b.candidate_index; });
  for (const auto& reservation : reservations) {
    if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
    if (auto open = scan::check_canceled(*lease); !open) return std::unexpected(open.error());
    const std::uint64_t index = reservation.candidate_index;
    if (!page || !page->holds(index)) {
      page.reset();
      auto read = open_take_page(job, start->revisions, binding, index);
      if (!read) return std::unexpected(read.error());
      page = std::move(*read);
    } else if (auto still = recheck_take_page(job, start->revisions.storage_generation, binding, page->stored);
               !still) {
      // A page opened for an earlier candidate is trusted again only once storage still matches it.
      return std::unexpected(still.error());
    }
    auto entry = scan::take_manifest_page_entry(page->opened, index);
    if (!entry) return fail("scan-resume-take-invalid");
    auto taken = scan::build_take_candidate(*lease, reservation, entry->candidates.front(),
                                            entry->page.entries.front());
    if (!taken) return std::unexpected(taken.error());
    auto room = scan::take_cache_room(*lease, pending_bytes, taken->cached.size);
    if (!room) return std::unexpected(room.error());
    bool fits = *room;
    if (fits) {
      reply.reply.rows.push_back(std::move(taken->row));
      std::string text;
      scan::write_take_reply(reply.reply, text);
      fits = text.size() <= kReplyLimit;
      protection::wipe(text);
      if (!fits) {
        scan::wipe_take_row(reply.reply.rows.back());
        reply.reply.rows.pop_back();
      }
    }
    if (!fits) {
      scan::wipe_take_row(taken->row);
      capacity_pressure = true;
      break;
    }
    pending_bytes += taken->cached.size;
    accepted.push_back(std::move(taken->cached));
  }

  if (reply.reply.rows.empty() && !cooling) {
    auto occupied = scan::take_cache_occupied(*lease);
    if (!occupied) return std::unexpected(occupied.error());
    if (request.schema_version == 2 && *occupied && (!timed || capacity_pressure)) {
      reply.reply.capacity_blocked = true;
    } else if (!outcome.reservations.empty()) {
      return fail(request.schema_version == 2 ? "scan-resume-candidate-too-large" : "scan-resume-cache-full");
    }
  }
  auto done = scan::fill_take_cache(*lease, std::move(accepted), start->revisions, held, scan::resume_now_ms(), true);
  if (!done) return std::unexpected(done.error());
  reply.reply.cooling_delay_ms = cooling;
  reply.reply.exhausted = !reply.reply.capacity_blocked && !cooling && *done;
  std::string text;
  scan::write_take_reply(reply.reply, text);
  return text;
}

}  // namespace

void take_scan_resume_candidates(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<TakeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_blocking_request(app, call, args->request_id,
                       [request = std::move(args->request)](const ResumeContext& context) {
                         return take_candidates(context, request);
                       });
}

namespace {

constexpr std::chrono::milliseconds kWatchInterval{20};

// The plan check before and after a probe: the stored revisions and the reviewed sources still
// bind the plan, under the storage generation the plan was opened with.
Result<void> check_probe_plan(const StorageJob& job, const scan::ResumeLease& lease, const scan::ProbeTarget& target) {
  if (auto open = scan::check_canceled(lease); !open) return open;
  const scan::PlanRevisions& revisions = target.revisions;
  auto checked = storage_step<bool>(job, revisions.storage_generation, [&](const ReadyStorage& ready) -> Result<bool> {
    auto verified = scan::verify_probe_revisions(ready, revisions, target.header, job.interrupt);
    if (!verified) return std::unexpected(verified.error());
    return true;
  });
  if (!checked) return std::unexpected(checked.error());
  return scan::check_canceled(lease);
}

bool connection_level(std::string_view code) {
  return code == "connectivity-failure" || code == "dns-failure" || code == "tls-failure";
}

// The network probe, abandoned within 20 ms once the request is refused or the plan closed.
scan::ProbeOutcome watched_probe(const StorageJob& job, const scan::ResumeLease& lease,
                                 const scan::ProbeTarget& target) {
  std::stop_source stop;
  std::jthread watcher([&](std::stop_token done) {
    while (!done.stop_requested()) {
      if (!job.interrupt() || lease.handle().canceled.load()) {
        stop.request_stop();
        return;
      }
      std::this_thread::sleep_for(kWatchInterval);
    }
  });
  discovery::MediaProbeInput input;
  input.url = std::string(target.stream_address.reveal());
  input.allow_http = target.allow_http;
  input.budget_ms = target.budget_ms;
  if (target.budget_ms == 20000) input.first_response_ms = 3000;
  auto outcome = discovery::probe_media_resources(input, stop.get_token());
  protection::wipe(input.url);
  watcher.request_stop();
  watcher.join();
  if (stop.stop_requested()) return fail("canceled");
  return outcome;
}

Result<std::string> probe_candidate(const ResumeContext& context, const ProbeRequest& request) {
  if (request.schema_version != 1 || request.candidate_key.empty() || request.candidate_key.size() > 256) {
    return fail("scan-resume-probe-invalid");
  }
  const StorageJob job = context.job();
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto lease = scan::lookup_resume_plan(context.registry(), request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  const std::uint64_t admitted_at = scan::resume_now_ms();
  if (admitted_at == 0) return fail("scan-resume-clock-invalid");
  auto target = scan::prepare_resume_probe(*lease, request.candidate_key, admitted_at);
  if (!target) return std::unexpected(target.error());
  if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  if (auto begun = scan::begin_resume_probe(*lease, target->reservation_id); !begun) {
    return std::unexpected(begun.error());
  }
  // Whatever ends the call, the probe is ended (its origin cools) and the memo key given back.
  struct Running {
    scan::ResumePlanHandle& handle;
    const scan::ProbeTarget& target;
    bool ended = false;
    bool claimed = false;
    ~Running() {
      if (!ended) scan::abandon_resume_probe(handle, target.reservation_id, scan::resume_now_ms());
      if (claimed) scan::release_probe_claim(handle, target.memo_key);
    }
  } running{lease->handle(), *target};

  std::optional<scan::ProbeMemoEntry> remembered;
  if (!target->plain_http && target->host_down) {
    auto peeked = scan::peek_probe_memo(*lease, target->memo_key, scan::resume_now_ms());
    if (!peeked) return std::unexpected(peeked.error());
    remembered = *peeked;
  } else if (!target->plain_http) {
    while (true) {
      if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
      const std::uint64_t now = scan::resume_now_ms();
      if (now == 0) return fail("scan-resume-clock-invalid");
      auto lookup = scan::claim_probe_memo(*lease, target->memo_key, now);
      if (!lookup) return std::unexpected(lookup.error());
      remembered = lookup->verdict;
      running.claimed = lookup->claimed;
      if (remembered || running.claimed) break;
      // Another call probes this address: its outcome is worth waiting for.
      std::this_thread::sleep_for(kWatchInterval);
      if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
    }
  }

  scan::ProbeFinding finding;
  std::uint64_t observed_at = scan::resume_now_ms();
  bool network = false;
  bool connect_failure = false;
  std::uint64_t server_delay = 0;
  if (target->plain_http) {
    finding = scan::ProbeFinding{boost::json::object{{"kind", "unsupported"}}, "UnsupportedHere"};
  } else if (target->host_down && !remembered) {
    finding = scan::ProbeFinding{boost::json::object{{"kind", "host-down"}}, "TemporaryUnavailable"};
  } else if (remembered) {
    finding = scan::expand_memo_verdict(remembered->verdict);
    observed_at = remembered->observed_at;
  } else {
    network = true;
    const scan::ProbeOutcome outcome = watched_probe(job, *lease, *target);
    observed_at = scan::resume_now_ms();
    finding = scan::classify_probe_outcome(outcome);
    connect_failure = outcome ? connection_level(outcome->reason_code) : connection_level(outcome.error().code);
    if (outcome) server_delay = scan::retry_after_ms(*outcome, observed_at);
  }
  running.ended = true;
  if (auto ended = scan::end_resume_probe(*lease, target->reservation_id, network, observed_at, server_delay); !ended) {
    return std::unexpected(ended.error());
  }
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  if (auto open = scan::check_canceled(*lease); !open) return std::unexpected(open.error());
  if (auto fresh = check_probe_plan(job, *lease, *target); !fresh) return std::unexpected(fresh.error());
  const std::uint64_t recorded_at = scan::resume_now_ms();
  if (recorded_at == 0) return fail("scan-resume-clock-invalid");
  boost::json::object observation = scan::build_probe_observation(target->head, observed_at, finding);
  scan::ProbeRecord record;
  record.candidate_index = target->candidate_index;
  record.reservation_id = target->reservation_id;
  record.observation = observation;
  record.observed_at = observed_at;
  record.memo_verdict = scan::memo_verdict_of(finding.evidence, finding.verdict);
  record.cool = network;
  record.connect_failure = connect_failure;
  record.origin = target->origin;
  record.memo_key = target->memo_key;
  record.recorded_at = recorded_at;
  if (auto recorded = scan::record_probe_observation(*lease, record); !recorded) {
    return std::unexpected(recorded.error());
  }
  return zorvex::json::json_value_to_text(boost::json::value(std::move(observation)));
}

}  // namespace

void probe_scan_resume_candidate(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<ProbeRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  run_blocking_request(
      app, call, args->request_id,
      [request = std::move(args->request)](const ResumeContext& context) { return probe_candidate(context, request); },
      Pool::Network);
}

namespace {

asio::awaitable<void> close_plan_task(shell::Resolver resolver, std::shared_ptr<ResumeContext> context,
                                      std::string plan_id) {
  Result<void> closed = fail(kWorkerFailed);
  if (auto admitted = context->interrupt(); !admitted) {
    closed = std::unexpected(admitted.error());
  } else {
    try {
      closed = co_await scan::close_resume_plan(context->registry(), std::move(plan_id));
    } catch (...) {
      closed = fail(kWorkerFailed);
    }
  }
  context->admission.reset();
  if (!closed) co_return shell::reject(std::move(resolver), closed.error());
  std::move(resolver).resolve_json("null");
}

asio::awaitable<void> close_open_task(shell::Resolver resolver, std::shared_ptr<scan::ScanResumeRegistry> registry,
                                      std::string request_id) {
  Result<void> closed = fail(kWorkerFailed);
  try {
    closed = co_await scan::close_resume_open(std::move(registry), std::move(request_id));
  } catch (...) {
    closed = fail(kWorkerFailed);
  }
  if (!closed) co_return shell::reject(std::move(resolver), closed.error());
  std::move(resolver).resolve_json("null");
}

}  // namespace

void close_scan_resume_plan(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<Arguments<CloseRequest>>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("scan-resume-request-invalid");
  auto context = admit(app, args->request_id);
  if (!context) return shell::reject(std::move(call.resolver), context.error());
  shell::spawn_task(app.runtime(), call.name,
                    close_plan_task(std::move(call.resolver), std::move(*context), std::move(args->request.plan_id)));
}

void close_scan_resume_open(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<CloseOpenArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  // No admission: the clean-up is served also once closing has begun.
  auto state = app.try_state<NativeState>();
  if (!state) return std::move(call.resolver).reject("storage-initializing");
  shell::spawn_task(app.runtime(), call.name,
                    close_open_task(std::move(call.resolver), state->scan_resume_registry,
                                    std::move(args->opening_request_id)));
}

}  // namespace zorvex::scan_commands
