/*
 * Keeps the in-memory state of guide work behind one lock: running operations, uploads, preview
 * tickets and the newest generation of each source. Work is stopped through a shared cancel flag,
 * and the number of holders of that flag also decides when a source entry can go. An uploaded
 * guide passes from begin through append and finish to a preview admitted under the upload's own
 * flag, then to a ticket and a commit. Parsing is limited to one permit at a time, handed on in
 * order of arrival. Closing first refuses new work, then waits for the expiry tasks and the
 * running operations to end.
 */
#include "guide/native_guide/native_guides.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>

#include "common/hex.h"
#include "shell/runtime_tasks.h"

namespace zorvex::guide {
namespace asio = boost::asio;

namespace {

// Accepts an empty pointer, as a moved-from holder leaves one behind.
void set(const CancelFlag& flag) {
  if (flag) flag->store(true);
}

// Goes on from the iterator that erase returns, since the erased one is no longer valid. Callers
// set flags and stop timers inside the predicate, so it must run exactly once for each entry.
template <class Map, class Drop>
void erase_values_if(Map& map, Drop drop) {
  for (auto it = map.begin(); it != map.end();) {
    if (drop(it->second)) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

// Flags the upload and stops its expiry task; the caller drops it.
void end_upload(GuideUpload& upload) {
  set(upload.flag);
  if (upload.expiry) upload.expiry->abort();
}

// A source entry is stale once its flag is held by nothing but the entry: no admitted
// operation, upload or ticket of the owner, and no work that continues one (a finished upload
// on its way to its preview holds the flag too).
void prune_source_generations(GuideOwnerState& state) {
  // A new preview's flag has three holders: this entry, the active operation and the
  // GuideOperation. When the operation ends, the count falls to 1 and the entry goes; with a
  // stored ticket it stays at 2 and the entry is kept.
  erase_values_if(state.source_generations, [](const SourceGeneration& entry) { return entry.flag.use_count() <= 1; });
}

Result<std::uint64_t> next_generation(GuideOwnerState& state) {
  // Refuses at the maximum and does not wrap, because a number used twice would let old work pass
  // source_is_at.
  if (state.last_generation == std::numeric_limits<std::uint64_t>::max()) return fail("guide-generation-exhausted");
  return ++state.last_generation;
}

// Copies of a ticket share its flag, so the flag is set before the entry goes; otherwise work that
// holds a copy would not learn that the ticket is gone.
void drop_source_tickets(GuideOwnerState& state, std::string_view source_id) {
  erase_values_if(state.tickets, [&](const PreviewTicket& ticket) {
    if (ticket.source_id != source_id) return false;
    set(ticket.flag);
    return true;
  });
}

// A newer operation on the source cancels the source's older one and its tickets.
void supersede_source(GuideOwnerState& state, std::string_view source_id) {
  // The entry itself stays in the map; the callers overwrite it with their new generation and
  // flag.
  if (const auto found = state.source_generations.find(source_id); found != state.source_generations.end()) {
    set(found->second.flag);
  }
  drop_source_tickets(state, source_id);
}

// A source without an entry counts as no match, so work on a forgotten source is refused just like
// work that a newer generation replaced.
bool source_is_at(const GuideOwnerState& state, std::string_view source_id, std::uint64_t generation) {
  const auto found = state.source_generations.find(source_id);
  return found != state.source_generations.end() && found->second.generation == generation;
}

// A key that is already running counts as full too. A second operation under it would overwrite
// the first one's flag, and whichever ended first would remove the entry of both.
bool operations_full(const GuideOwnerState& state, std::string_view key) {
  return state.active_operations.size() >= kMaxGuideOperations || state.active_operations.contains(key);
}

// The expiry task's removal: the upload goes if it is still there.
void drop_expired_upload(NativeGuides& guides, std::string_view upload_id) {
  auto state = guides.state.lock();
  if (!state) return;
  // This runs inside the expiry task, so there is no timer left to abort. Erasing the upload drops
  // its pointer to the task, but the coroutine holds its own.
  if (const auto found = (*state)->uploads.find(upload_id); found != (*state)->uploads.end()) {
    set(found->second.flag);
    (*state)->uploads.erase(found);
  }
  prune_source_generations(**state);
}

}  // namespace

CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// ---- upload expiry -------------------------------------------------------------------------

UploadExpiry::UploadExpiry(asio::any_io_executor executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}

// Both the coroutine and its completion handler hold the object, so it outlives the upload that
// owned it. The handler calls mark_ended after a failure as well, or a waiter in ended() would
// never wake. The owner is held weakly, so a pending timer does not keep it alive.
void UploadExpiry::start(std::weak_ptr<NativeGuides> owner, std::string upload_id, OwnerClock::time_point deadline) {
  auto self = shared_from_this();
  asio::co_spawn(strand_, run(self, std::move(owner), std::move(upload_id), deadline),
                 [self](std::exception_ptr failure) {
                   if (failure) shell::log_task_failure("guide-upload-expiry", failure);
                   self->mark_ended();
                 });
}

asio::awaitable<void> UploadExpiry::run(std::shared_ptr<UploadExpiry> self, std::weak_ptr<NativeGuides> owner,
                                        std::string upload_id, OwnerClock::time_point deadline) {
  // An abort can arrive before the wait has begun, and cancelling a timer nobody waits on has no
  // effect. Without this test the task would then sleep until the deadline.
  if (self->aborted_.load()) co_return;
  boost::system::error_code error;
  self->timer_.expires_at(deadline);
  co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // The flag is asked again because a timer that had already run out reports no error, even if an
  // abort followed before the coroutine resumed.
  if (error || self->aborted_.load()) co_return;
  if (const auto guides = owner.lock()) drop_expired_upload(*guides, upload_id);
}

void UploadExpiry::abort() {
  // The exchange lets only the first abort post a cancel. The cancel goes through the strand
  // because the coroutine uses the timer there and a timer must not be used from two threads at
  // once.
  if (aborted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

void UploadExpiry::mark_ended() {
  std::vector<std::function<void()>> waiters;
  {
    // The waiters are taken out under the lock and called after it is released, since a woken one
    // may call has_ended or ended, which take the same mutex. Once the flag is set nobody
    // registers any more, so none is left behind.
    std::lock_guard lock(mutex_);
    ended_ = true;
    waiters.swap(waiters_);
  }
  for (auto& wake : waiters) wake();
}

bool UploadExpiry::has_ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

// The test and the registration share one lock. Either mark_ended finds the waiter in the list, or
// the waiter sees that the task has ended and wakes itself.
asio::awaitable<void> UploadExpiry::ended() {
  auto self = shared_from_this();
  auto arm = [self](std::function<void()> wake) {
    {
      std::lock_guard lock(self->mutex_);
      if (!self->ended_) {
        self->waiters_.push_back(std::move(wake));
        return;
      }
    }
    wake();
  };
  co_await shell::suspend_until(arm);
}

// ---- parser permit -------------------------------------------------------------------------

// One place in the parser line. `granted` is set under the semaphore's lock; poke wakes the
// waiting task (or leaves a note for its next wait).
struct ParserSemaphore::Waiter {
  std::atomic<bool> granted{false};
  std::mutex mutex;
  // Remembers a poke that came while nobody was waiting; the next arm consumes it and returns at
  // once. A poke sets it even when it also wakes someone, so a later wait can end without news,
  // and the loop in acquire_guide_parser therefore tests everything again.
  bool pending = false;
  std::function<void()> wake;

  void poke() {
    std::function<void()> woken;
    {
      std::lock_guard lock(mutex);
      pending = true;
      // Taking the callback out makes it run at most once. It is called outside the mutex because
      // the resumed task may arm again straight away.
      woken = std::exchange(wake, nullptr);
    }
    if (woken) woken();
  }
  void arm(std::function<void()> next) {
    {
      std::lock_guard lock(mutex);
      if (!pending) {
        // After a tick has run out, the callback of that earlier wait can still be stored here;
        // the new one replaces it.
        wake = std::move(next);
        return;
      }
      pending = false;
    }
    next();
  }
};

// The permit is given at once only if it is free and the line is empty, so a newcomer cannot
// overtake a waiter.
std::shared_ptr<ParserSemaphore::Waiter> ParserSemaphore::enqueue() {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  if (!held_ && line_.empty()) {
    held_ = true;
    waiter->granted.store(true);
  } else {
    line_.push_back(waiter);
  }
  return waiter;
}

// Whether the waiter was granted is tested under the mutex that release grants under. Otherwise
// the permit could go to a waiter that is just leaving, and nobody would give it back. The inner
// block ends before release is called, which locks the same mutex.
void ParserSemaphore::abandon(const std::shared_ptr<Waiter>& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!waiter->granted.load()) {
      std::erase(line_, waiter);
      return;
    }
  }
  release();  // granted while it gave up: the next in line gets it
}

// Hands the permit straight to the front of the line and leaves held_ true. With B and C waiting,
// B gets it, C remains, and a newcomer queues behind C. The poke comes after the unlock, so the
// woken task can use the semaphore at once.
void ParserSemaphore::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    next = line_.front();
    line_.pop_front();
    next->granted.store(true);
  }
  next->poke();
}

std::size_t ParserSemaphore::waiting() {
  std::lock_guard lock(mutex_);
  return line_.size();
}

GuideParserPermit& GuideParserPermit::operator=(GuideParserPermit&& other) noexcept {
  // Gives back the permit held so far before taking over the other. Without the self-check,
  // assigning a permit to itself would lose it.
  if (this != &other) {
    release();
    semaphore_ = std::move(other.semaphore_);
  }
  return *this;
}

void GuideParserPermit::release() {
  // Emptying the pointer first makes a second release do nothing, so one permit is not given back
  // twice.
  if (auto semaphore = std::exchange(semaphore_, nullptr)) semaphore->release();
}

asio::awaitable<std::optional<GuideParserPermit>> acquire_guide_parser(NativeGuides& guides, std::stop_token cancel,
                                                                       std::optional<ParserWaitTick> tick) {
  const auto semaphore = guides.parser;
  const auto waiter = semaphore->enqueue();
  // Leaves the line on every way out but the grant, also when the awaiting task is dropped.
  struct Place {
    std::shared_ptr<ParserSemaphore> semaphore;
    std::shared_ptr<ParserSemaphore::Waiter> waiter;
    bool kept = false;
    ~Place() {
      if (!kept) semaphore->abandon(waiter);
    }
  } place{semaphore, waiter};
  // If stop was requested already, this callback runs during its construction; the poke is then
  // kept as a note, so the first wait does not miss it.
  std::stop_callback on_cancel(cancel, [waiter] { waiter->poke(); });
  auto arm = [waiter](std::function<void()> wake) { waiter->arm(std::move(wake)); };
  for (;;) {
    // Tested before the cancel, so a grant and a cancel that arrive together still yield the
    // permit. Setting `kept` stops Place from handing it back on the way out.
    if (waiter->granted.load()) {
      place.kept = true;
      co_return GuideParserPermit(semaphore);
    }
    if (cancel.stop_requested()) co_return std::nullopt;
    if (tick && tick->keep_waiting && !tick->keep_waiting()) co_return std::nullopt;
    if (tick) {
      // With a tick, the wait also ends after each interval so that keep_waiting is asked again;
      // without one, only a grant or a cancel wakes it.
      co_await shell::suspend_until_or(arm, tick->every);
    } else {
      co_await shell::suspend_until(arm);
    }
  }
}

// ---- the owner -----------------------------------------------------------------------------

NativeGuides::NativeGuides() : new_id([] { return random_lower_hex(16); }) {}

// Each registration is good for one wake, so a waiter that finds work still running has to
// register again. The callbacks run outside the mutex because they may lead back to on_idle.
void NativeGuides::wake_idle() {
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(idle_mutex_);
    waiters.swap(idle_waiters_);
  }
  for (auto& wake : waiters) wake();
}

// close_guide_owner calls this while it holds the state lock, so the state lock comes before this
// mutex. Taking them the other way round could deadlock.
void NativeGuides::on_idle(std::function<void()> wake) {
  std::lock_guard lock(idle_mutex_);
  idle_waiters_.push_back(std::move(wake));
}

std::shared_ptr<NativeGuides> new_native_guides() { return std::make_shared<NativeGuides>(); }

GuideOperation::GuideOperation(std::shared_ptr<NativeGuides> owner, std::string key, CancelFlag flag,
                               std::uint64_t generation)
    : owner_(std::move(owner)), key_(std::move(key)), flag_(std::move(flag)), generation_(generation) {}

// The moved-from operation is left without an owner, so calling end() on it does nothing.
GuideOperation::GuideOperation(GuideOperation&& other) noexcept
    : owner_(std::move(other.owner_)),
      key_(std::move(other.key_)),
      flag_(std::move(other.flag_)),
      generation_(other.generation_) {}

GuideOperation& GuideOperation::operator=(GuideOperation&& other) noexcept {
  if (this != &other) {
    // Ends the operation held so far, or its key would stay among the active ones and closing
    // would wait for it forever.
    end();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
    flag_ = std::move(other.flag_);
    generation_ = other.generation_;
  }
  return *this;
}

void GuideOperation::end() {
  // Taking the owner out makes a second end() do nothing, and the local pointer keeps the owner
  // alive through the call below.
  const auto owner = std::exchange(owner_, nullptr);
  if (!owner) return;
  // The flag goes first, so that the prune in end_guide_operation sees it no longer held here.
  flag_.reset();
  end_guide_operation(*owner, key_);
}

// Run on entry by most operations, so the limits hold even when an expiry timer is late. An upload
// exactly at its deadline, or a ticket exactly as old as its lifetime, is already dropped. The
// source entries come last because dropping uploads and tickets releases the flags they are judged
// by.
void prune_guide_owner(GuideOwnerState& state, OwnerClock::time_point now) {
  erase_values_if(state.uploads, [&](GuideUpload& upload) {
    const bool drop = now >= upload.deadline || is_cancelled(upload.flag);
    if (drop) end_upload(upload);
    return drop;
  });
  erase_values_if(state.tickets, [&](const PreviewTicket& ticket) {
    const bool drop = now - ticket.created >= kGuideTicketLifetime || is_cancelled(ticket.flag);
    if (drop) set(ticket.flag);
    return drop;
  });
  prune_source_generations(state);
}

Result<UploadBegun> begin_guide_upload(NativeGuides& guides, asio::any_io_executor executor,
                                       std::string_view source_id, std::string_view request_id,
                                       std::uint64_t total_bytes, std::int64_t source_revision,
                                       OwnerClock::time_point now) {
  if (total_bytes < 1 || total_bytes > kMaxGuideUploadBytes) return fail("guide-input-too-large");
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  // There is room for one upload in the whole owner, whatever its source.
  if (!owner.uploads.empty() || owner.active_operations.contains(request_id)) return fail("guide-upload-busy");
  GuideUpload upload;
  try {
    // Reserves the full size before any older work is cancelled, so a lack of memory leaves that
    // work running. The later appends stay within this size and need no new allocation.
    upload.bytes.reserve(static_cast<std::size_t>(total_bytes));
  } catch (const std::bad_alloc&) {
    return fail("guide-upload-memory-unavailable");
  } catch (const std::length_error&) {
    return fail("guide-upload-memory-unavailable");
  }
  // From here on the source's older work is ended, even if no generation or id can be had below.
  if (const auto found = owner.source_generations.find(source_id); found != owner.source_generations.end()) {
    set(found->second.flag);
    owner.source_generations.erase(found);
  }
  drop_source_tickets(owner, source_id);
  const auto generation = next_generation(owner);
  if (!generation) return std::unexpected(generation.error());
  auto upload_id = guides.new_id();
  if (!upload_id) return fail("guide-ticket-unavailable");
  upload.source_id = source_id;
  upload.request_id = request_id;
  upload.total_bytes = total_bytes;
  upload.source_revision = source_revision;
  upload.generation = *generation;
  upload.flag = new_cancel_flag();
  upload.deadline = now + kGuideUploadLifetime;
  upload.expiry = std::make_shared<UploadExpiry>(std::move(executor));
  owner.source_generations[std::string(source_id)] = {*generation, upload.flag};
  // Started before the upload is stored, which works because the expiry task needs the state lock
  // held here to look it up. Even a deadline already past cannot make it search too early.
  upload.expiry->start(guides.weak_from_this(), *upload_id, upload.deadline);
  owner.uploads.emplace(*upload_id, std::move(upload));
  return UploadBegun{*upload_id, kGuideChunkBytes};
}

Result<std::uint64_t> append_guide_upload(NativeGuides& guides, std::string_view upload_id, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  auto found = owner.uploads.find(upload_id);
  if (found == owner.uploads.end()) return fail("guide-upload-expired");
  GuideUpload& upload = found->second;
  const std::uint64_t received = upload.bytes.size();
  // Chunks must arrive in order and without gaps. The room left is found by subtraction, which
  // cannot wrap as the received size stays within the total. With 60 of 100 bytes received, 40
  // more at offset 60 fit within the total and 41 do not.
  const bool valid = !bytes.empty() && bytes.size() <= kGuideChunkBytes && offset == received &&
                     bytes.size() <= upload.total_bytes - received;
  if (!valid) {
    // One bad chunk ends the whole upload; it cannot be sent again under the same id.
    end_upload(upload);
    owner.uploads.erase(found);
    prune_source_generations(owner);
    return fail("guide-upload-chunk-invalid");
  }
  upload.bytes.insert(upload.bytes.end(), bytes.begin(), bytes.end());
  return static_cast<std::uint64_t>(upload.bytes.size());
}

Result<GuideUpload> finish_guide_upload(NativeGuides& guides, std::string_view upload_id, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  const auto found = owner.uploads.find(upload_id);
  if (found == owner.uploads.end()) return fail("guide-upload-expired");
  // Moved out with its flag, which keeps the source entry from being pruned until the caller has
  // its preview admitted.
  GuideUpload upload = std::move(found->second);
  owner.uploads.erase(found);
  if (upload.expiry) upload.expiry->abort();
  if (upload.bytes.size() != upload.total_bytes) {
    set(upload.flag);
    upload = GuideUpload{};  // drops the flag before the prune
    prune_source_generations(owner);
    return fail("guide-upload-incomplete");
  }
  return upload;
}

// An unknown id is a success as well, so an upload can be discarded twice or after it has expired.
Result<void> discard_guide_upload(NativeGuides& guides, std::string_view upload_id) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  if (const auto found = (*state)->uploads.find(upload_id); found != (*state)->uploads.end()) {
    end_upload(found->second);
    (*state)->uploads.erase(found);
  }
  prune_source_generations(**state);
  return {};
}

Result<GuideOperation> admit_guide_preview(NativeGuides& guides, std::string_view source_id,
                                           std::string_view request_id, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  // Asked before anything is superseded, so a refusal for lack of room leaves the source's running
  // work and tickets alone.
  if (operations_full(owner, request_id)) return fail("guide-preview-busy");
  supersede_source(owner, source_id);
  const auto generation = next_generation(owner);
  if (!generation) return std::unexpected(generation.error());
  auto flag = new_cancel_flag();
  owner.source_generations[std::string(source_id)] = {*generation, flag};
  owner.active_operations[std::string(request_id)] = flag;
  return GuideOperation(guides.shared_from_this(), std::string(request_id), std::move(flag), *generation);
}

Result<GuideOperation> admit_upload_preview(NativeGuides& guides, std::string_view source_id,
                                            std::string_view request_id, std::uint64_t generation,
                                            const CancelFlag& flag, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  // The preview carries on the upload's generation and flag and does not call supersede_source,
  // which would set the very flag it runs under. A generation that has moved on means that newer
  // work took over the source.
  if (owner.closing || is_cancelled(flag) || !source_is_at(owner, source_id, generation)) return fail("canceled");
  if (operations_full(owner, request_id)) return fail("guide-preview-busy");
  owner.active_operations[std::string(request_id)] = flag;
  return GuideOperation(guides.shared_from_this(), std::string(request_id), flag, generation);
}

Result<std::string> store_preview_ticket(NativeGuides& guides, PreviewTicket ticket, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  // Tested again under the lock, since the source may have been superseded, forgotten or cancelled
  // while the preview was being made.
  if (owner.closing || is_cancelled(ticket.flag) || !source_is_at(owner, ticket.source_id, ticket.generation)) {
    return fail("canceled");
  }
  if (owner.tickets.size() >= kMaxPreviewTickets) return fail("guide-preview-ticket-limit");
  auto ticket_id = guides.new_id();
  if (!ticket_id) return fail("guide-ticket-unavailable");
  // The lifetime counts from the moment of storing; a time the caller had set is overwritten.
  ticket.created = now;
  owner.tickets.emplace(*ticket_id, std::move(ticket));
  return *ticket_id;
}

Result<PreviewTicket> read_preview_ticket(NativeGuides& guides, std::string_view ticket_id,
                                          OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  const auto found = owner.tickets.find(ticket_id);
  if (found == owner.tickets.end()) return fail("guide-preview-expired");
  // Returns a copy that shares the flag. The ticket stays stored, and reading it does not extend
  // its lifetime.
  return found->second;
}

Result<void> take_guide_ticket(NativeGuides& guides, std::string_view ticket_id) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  // The shared flag is set as the ticket goes, so admit_guide_commit answers "canceled" if it is
  // given that same flag afterwards.
  if (const auto found = (*state)->tickets.find(ticket_id); found != (*state)->tickets.end()) {
    set(found->second.flag);
    (*state)->tickets.erase(found);
  }
  prune_source_generations(**state);
  return {};
}

Result<GuideOperation> admit_guide_commit(NativeGuides& guides, std::string_view ticket_id, const CancelFlag& flag) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  if (owner.closing || is_cancelled(flag)) return fail("canceled");
  // The key comes from the ticket, so ticket "ab" runs as "commit-ab" and a second commit of it is
  // refused while the first is active. The operation claims no source generation and carries 0.
  std::string key = "commit-" + std::string(ticket_id);
  if (operations_full(owner, key)) return fail("guide-commit-busy");
  owner.active_operations[key] = flag;
  return GuideOperation(guides.shared_from_this(), std::move(key), flag, 0);
}

Result<std::optional<GuideOperation>> admit_guide_refresh(NativeGuides& guides, std::string_view source_id,
                                                          std::string_view request_id, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  prune_guide_owner(owner, now);
  if (owner.closing) return fail("application-closing");
  // A refresh gives way to any other guide work, whichever source it is on. The empty optional
  // says "busy" and is not an error; nothing has been cancelled at this point.
  if (!owner.active_operations.empty() || !owner.tickets.empty() || !owner.uploads.empty()) {
    return std::optional<GuideOperation>();
  }
  supersede_source(owner, source_id);  // an entry left by ended work; nothing runs on it
  const auto generation = next_generation(owner);
  if (!generation) return std::unexpected(generation.error());
  auto flag = new_cancel_flag();
  owner.source_generations[std::string(source_id)] = {*generation, flag};
  owner.active_operations[std::string(request_id)] = flag;
  return std::optional<GuideOperation>(
      GuideOperation(guides.shared_from_this(), std::string(request_id), std::move(flag), *generation));
}

Result<void> cancel_guide_request(NativeGuides& guides, std::string_view request_id, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  // A running operation is only flagged; its entry stays until the work itself ends. Matching
  // uploads are removed here, and matching tickets go in the prune below because their flags are
  // set.
  if (const auto found = owner.active_operations.find(request_id); found != owner.active_operations.end()) {
    set(found->second);
  }
  for (auto& [id, ticket] : owner.tickets) {
    if (ticket.request_id == request_id) set(ticket.flag);
  }
  erase_values_if(owner.uploads, [&](GuideUpload& upload) {
    if (upload.request_id != request_id) return false;
    end_upload(upload);
    return true;
  });
  prune_guide_owner(owner, now);
  return {};
}

Result<void> forget_guide_source(NativeGuides& guides, std::string_view source_id, OwnerClock::time_point now) {
  auto state = guides.state.lock();
  if (!state) return std::unexpected(state.error());
  GuideOwnerState& owner = **state;
  // With the entry gone, a preview still running on this source can no longer store a ticket. Its
  // operation stays active until it ends.
  if (const auto found = owner.source_generations.find(source_id); found != owner.source_generations.end()) {
    set(found->second.flag);
    owner.source_generations.erase(found);
  }
  drop_source_tickets(owner, source_id);
  prune_guide_owner(owner, now);  // drops the upload sharing the flag
  return {};
}

void end_guide_operation(NativeGuides& guides, std::string_view key) {
  bool idle = false;
  {
    auto state = guides.state.lock();
    if (!state) return;
    if (const auto found = (*state)->active_operations.find(key); found != (*state)->active_operations.end()) {
      (*state)->active_operations.erase(found);
    }
    prune_source_generations(**state);
    // Decided under the lock but acted on after it, because a woken close_guide_owner takes the
    // state lock to look again.
    idle = (*state)->active_operations.empty();
  }
  if (idle) guides.wake_idle();
}

asio::awaitable<std::optional<std::string>> close_guide_owner(std::shared_ptr<NativeGuides> guides) {
  std::vector<std::shared_ptr<UploadExpiry>> expiries;
  {
    auto state = guides->state.lock();
    if (!state) co_return state.error().code;
    GuideOwnerState& owner = **state;
    // Set under the same lock that the admissions take, so none can slip in after the flags below
    // are set. The active operations are flagged but not cleared, as each removes its own key when
    // it ends.
    owner.closing = true;
    for (auto& [key, flag] : owner.active_operations) set(flag);
    for (auto& [id, entry] : owner.source_generations) set(entry.flag);
    for (auto& [id, ticket] : owner.tickets) set(ticket.flag);
    for (auto& [id, upload] : owner.uploads) {
      set(upload.flag);
      if (upload.expiry) expiries.push_back(upload.expiry);
    }
    owner.tickets.clear();
    owner.uploads.clear();
  }
  // Done without the state lock, since an expiry task may be waiting for it in drop_expired_upload
  // and could then never end.
  for (const auto& expiry : expiries) expiry->abort();
  for (const auto& expiry : expiries) co_await expiry->ended();
  // A wake only says that the count reached zero at some point, so each round looks again under
  // the lock. No new operation is admitted while closing, so the loop finishes with the last one
  // running.
  for (;;) {
    bool idle = false;
    bool broken = false;
    // Registers while the lock is held, so an operation ending in between cannot be missed.
    auto arm = [&](std::function<void()> wake) {
      auto state = guides->state.lock();
      if (!state) {
        // Without the state the count cannot be read, so the wait ends with an error code.
        broken = true;
      } else if ((*state)->active_operations.empty()) {
        idle = true;
      } else {
        guides->on_idle(std::move(wake));
        return;
      }
      wake();
    };
    co_await shell::suspend_until(arm);
    if (broken) co_return "guide-owner-lock";
    if (idle) co_return std::nullopt;
  }
}

}  // namespace zorvex::guide
