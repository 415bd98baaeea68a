/*
 * Performs one take from request to written reply. It checks the request, marks the plan busy,
 * reserves candidates, opens the manifest pages that hold them, and builds rows until the
 * reservations run out or a size limit is met; the accepted candidates then go into the plan's
 * cache. The plan lock is held only inside the single plan steps, so page reads and unprotecting
 * run without it, and cancellation is checked again for each candidate. Scope objects return
 * unused reservations, clear the busy mark and wipe the rows on every exit.
 */
#include "scan/resume_take_candidates.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/data_protection.h"
#include "scan/candidate_manifest_records.h"
#include "scan/resume_open.h"
#include "scan/resume_take.h"
#include "scan/resume_take_rows.h"

namespace zorvex::scan {
namespace {

using database::ReadyStorage;

// Bytes of the complete written reply, not of the rows alone.
constexpr std::uint64_t kReplyLimit = 1048576;
constexpr std::uint64_t kCoolingWaitLimitMs = 60000;

// The take's last manifest page, opened: the page as stored and its authenticated entries.
struct OpenedPage {
  StoredManifestPage stored;
  AuthenticatedManifestPage opened;

  // The range is half open: a page starting at 64 with 64 items holds 64 to 127, not 128. A page
  // without entries holds nothing.
  bool holds(std::uint64_t index) const {
    return !opened.page.entries.empty() && index >= stored.start_index &&
           index < stored.start_index + stored.item_count;
  }
};

// The page and every stored row behind it are still those the page was read from.
Result<void> recheck_take_page(const StepScope& job, std::uint64_t generation, const ManifestFind& binding,
                               const StoredManifestPage& stored) {
  // The bool carries no information; only success or the error counts.
  auto bound = storage_step<bool>(job, generation, [&](const ReadyStorage& ready) -> Result<bool> {
    auto rechecked = recheck_resume_page(ready, binding, stored, job.interrupt);
    if (!rechecked) return std::unexpected(rechecked.error());
    return true;
  });
  if (!bound) return std::unexpected(bound.error());
  return {};
}

Result<OpenedPage> open_take_page(const StepScope& job, const PlanRevisions& revisions,
                                  const ManifestFind& binding, std::uint64_t index) {
  // The read is not tied to a generation. It reports the one it ran under, which must then equal
  // the generation the plan was opened with.
  auto fetched = storage_step<StoredManifestPage>(job, std::nullopt, [&](const ReadyStorage& ready) {
    return fetch_resume_page(ready, revisions, binding, index, job.interrupt);
  });
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->generation != revisions.storage_generation) return fail("scan-manifest-root-changed");
  auto plaintext = protection_step(job.interrupt, fetched->value.binding, fetched->value.ciphertext,
                                   ProtectDirection::Unprotect);
  if (!plaintext) return std::unexpected(plaintext.error());
  // Unprotecting happens outside the storage step, so storage may have changed meanwhile. The page
  // is compared again before its plaintext is used, and the plaintext is wiped if it no longer
  // matches.
  if (auto bound = recheck_take_page(job, fetched->generation, binding, fetched->value); !bound) {
    protection::wipe(*plaintext);
    return std::unexpected(bound.error());
  }
  auto opened = authenticate_manifest_page(fetched->value, std::move(*plaintext));
  if (!opened) return std::unexpected(opened.error());
  return OpenedPage{std::move(fetched->value), std::move(*opened)};
}

// Wipes the reply's addresses however the take ends.
struct ReplyRows {
  TakeReply reply;
  ~ReplyRows() {
    for (auto& row : reply.rows) wipe_take_row(row);
  }
};

}  // namespace

Result<bool> accept_take_row(const ResumeLease& lease, TakeReply& reply, std::uint64_t pending_bytes,
                             TakenCandidate& taken) {
  // Cache room is tested first, as it needs only sizes and leaves the reply untouched.
  auto room = take_cache_room(lease, pending_bytes, taken.cached.size);
  if (!room) return std::unexpected(room.error());
  if (*room) {
    reply.rows.push_back(std::move(taken.row));
    // The row is added on trial and the whole reply written out, so escaping and framing are
    // counted too. The trial text holds the same addresses and is wiped at once.
    std::string text;
    write_take_reply(reply, text);
    const bool fits = text.size() <= kReplyLimit;
    protection::wipe(text);
    if (fits) return true;
    // Undoes the trial, leaving the reply as it was, so that the refused row is wiped below just
    // like one the cache had no room for.
    taken.row = std::move(reply.rows.back());
    reply.rows.pop_back();
  }
  wipe_take_row(taken.row);
  return false;
}

Result<void> answer_empty_take(const ResumeLease& lease, const TakeRequest& request, bool capacity_pressure,
                               bool reserved, TakeReply& reply) {
  auto occupied = take_cache_occupied(lease);
  if (!occupied) return std::unexpected(occupied.error());
  // Cached candidates take up room that settling them would free, so version 2 reports a blocked
  // take instead of an error. A timed request needs actual pressure for this; otherwise its empty
  // reply stands.
  if (request.schema_version == 2 && *occupied && (!request.take_timing_version || capacity_pressure)) {
    reply.capacity_blocked = true;
  } else if (reserved) {
    // Something was reserved, yet not even the first row fitted. In version 2 the cache is empty
    // here, so settling cannot help and the candidate itself is too large; version 1 reports a
    // full cache. With nothing reserved, an empty reply is a valid answer.
    return fail(request.schema_version == 2 ? "scan-resume-candidate-too-large" : "scan-resume-cache-full");
  }
  return {};
}

Result<std::string> take_resume_candidates(const StepScope& job, const std::shared_ptr<ScanResumeRegistry>& registry,
                                           const TakeRequest& request) {
  auto lease = lookup_resume_plan(registry, request.plan_id);
  if (!lease) return std::unexpected(lease.error());
  const bool timed = request.take_timing_version.has_value();
  // A timing version must be 1 and needs schema version 2; without one, schema versions 1 and 2
  // are both accepted.
  if ((timed ? *request.take_timing_version != 1 || request.schema_version != 2
             : request.schema_version != 1 && request.schema_version != 2) ||
      request.limit < 1 || request.limit > kTakeLimit || request.blocked_origins.size() > 16) {
    return fail("scan-resume-take-invalid");
  }
  // Decoded before begin_take, so a malformed origin fails while the plan is still unmarked.
  std::vector<Digest32> blocked;
  for (const auto& text : request.blocked_origins) {
    auto token = decode_origin_hex(text);
    if (!token) return std::unexpected(token.error());
    blocked.push_back(*token);
  }
  if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
  auto start = begin_take(*lease, request.schema_version, request.limit);
  if (!start) return std::unexpected(start.error());
  std::vector<std::string> held;
  // However the take ends, what it still holds goes back and the take-busy mark is cleared.
  struct Ending {
    ResumePlanHandle& handle;
    std::vector<std::string>& held;
    // A destructor cannot report the error, but end_take has by then quarantined the plan if its
    // give-back failed. Declared after `lease` and `held`, this object is destroyed before them
    // and may still use both.
    ~Ending() { (void)end_take(handle, held); }
  } ending{lease->handle(), held};

  ReplyRows reply;
  reply.reply.plan_id = request.plan_id;
  bool capacity_pressure = false;
  std::optional<std::uint64_t> cooling;
  std::uint64_t previous_now = 0;
  std::uint64_t waited = 0;
  ReserveOutcome outcome;
  std::uint64_t now = 0;
  while (true) {
    if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
    if (auto open = check_canceled(*lease); !open) return std::unexpected(open.error());
    now = resume_now_ms();
    // Time may stand still between rounds but not run backwards, since cooling and plan age are
    // both judged by it.
    if (now < previous_now) return fail("scan-resume-clock-invalid");
    previous_now = now;
    auto reserved = reserve_for_take(*lease, request.limit, blocked, now, start->revisions, timed);
    if (!reserved) return std::unexpected(reserved.error());
    outcome = std::move(*reserved);
    if (outcome.full) capacity_pressure = true;
    // Cooling matters only when nothing could be reserved; otherwise the take goes on with what it
    // has.
    if (outcome.cooling_delay_ms && outcome.reservations.empty()) {
      if (timed) {
        // A timed caller gets the delay in the reply and does its own waiting.
        cooling = outcome.cooling_delay_ms;
        break;
      }
      // Sleeps in short pieces and asks again, so cancellation is noticed soon: for a delay of 50
      // ms it sleeps 20, then reserves anew with the current time.
      const std::uint64_t pause = std::min<std::uint64_t>(*outcome.cooling_delay_ms, 20);
      // Adds up the pauses asked for: 3000 pauses of 20 ms reach 60000 and are allowed, the next
      // one fails.
      if (waited + pause > kCoolingWaitLimitMs) return fail("scan-resume-clock-invalid");
      waited += pause;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      continue;
    }
    break;
  }
  // Recorded before any step that can fail, so that `ending` returns them on an early exit.
  for (const auto& reservation : outcome.reservations) held.push_back(reservation.id);

  const ManifestFind binding{start->job_id, start->review_digest,
                                   std::to_string(start->revisions.catalog_revision),
                                   std::to_string(start->revisions.checkpoint_revision)};
  std::optional<OpenedPage> page;
  std::vector<CachedCandidate> accepted;
  std::uint64_t pending_bytes = 0;
  auto reservations = outcome.reservations;
  // Brings candidates of one page together, since only one page is kept open. Indexes 130, 3, 131
  // become 3, 130, 131, and a page holding both 130 and 131 is opened once.
  std::sort(reservations.begin(), reservations.end(),
            [](const auto& a, const auto& b) { return a.candidate_index < b.candidate_index; });
  for (const auto& reservation : reservations) {
    if (auto admitted = job.interrupt(); !admitted) return std::unexpected(admitted.error());
    if (auto open = check_canceled(*lease); !open) return std::unexpected(open.error());
    const std::uint64_t index = reservation.candidate_index;
    if (!page || !page->holds(index)) {
      // Drops the old page first, so two opened pages never exist side by side.
      page.reset();
      auto read = open_take_page(job, start->revisions, binding, index);
      if (!read) return std::unexpected(read.error());
      page = std::move(*read);
    } else if (auto still = recheck_take_page(job, start->revisions.storage_generation, binding, page->stored);
               !still) {
      // A page opened for an earlier candidate is trusted again only once storage still matches it.
      return std::unexpected(still.error());
    }
    auto entry = take_manifest_page_entry(page->opened, index);
    if (!entry) return fail("scan-resume-take-invalid");
    auto taken = build_take_candidate(*lease, reservation, entry->candidates.front(),
                                            entry->page.entries.front());
    if (!taken) return std::unexpected(taken.error());
    auto fits = accept_take_row(*lease, reply.reply, pending_bytes, *taken);
    if (!fits) return std::unexpected(fits.error());
    // Stops at the first candidate that does not fit. It and the later ones are still in `held`,
    // and fill_take_cache gives them back.
    if (!*fits) {
      capacity_pressure = true;
      break;
    }
    // Accepted candidates reach the cache only after the loop, so their bytes are added to each
    // room check until then.
    pending_bytes += taken->cached.size;
    accepted.push_back(std::move(taken->cached));
  }

  if (reply.reply.rows.empty() && !cooling) {
    auto answered = answer_empty_take(*lease, request, capacity_pressure, !outcome.reservations.empty(), reply.reply);
    if (!answered) return std::unexpected(answered.error());
  }
  // The clock is read again because page reads took time. `finished` is passed as true, so the
  // done flag depends only on whether the owner has pending origins left after the give-back.
  auto done = fill_take_cache(*lease, std::move(accepted), start->revisions, held, resume_now_ms(), true);
  if (!done) return std::unexpected(done.error());
  reply.reply.cooling_delay_ms = cooling;
  // A blocked or cooling take has more to offer later, so neither counts as exhausted, even if no
  // origin is pending.
  reply.reply.exhausted = !reply.reply.capacity_blocked && !cooling && *done;
  std::string text;
  write_take_reply(reply.reply, text);
  return text;
}


}  // namespace zorvex::scan
