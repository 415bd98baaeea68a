/*
 * Admits consumers to a locked table and grants leases that stay current only while the consumer's
 * published state still fits them. Registry calls take the table lock first and then an entry's
 * own lock, through snapshot or publish. Changes are published with the table lock still held, so
 * a wake callback must not call back into the registry. Lease holders read the entry directly and,
 * when dropped, touch only atomic counters, so they need no table lock.
 */
#include "sharing/lan/consumer_registry.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

#include "discovery/text_scan.h"

namespace zorvex::sharing::lan {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kGenerationMax = std::numeric_limits<std::uint64_t>::max();

// The limit of 256 counts bytes, not characters. The UTF-8 check runs first so that the loop
// decodes well-formed text only; the loop then rejects control characters, including 0x7F to 0x9F.
bool token_acceptable(std::string_view token) {
  if (token.empty() || token.size() > 256 || !discovery::is_valid_utf8(token)) return false;
  while (!token.empty()) {
    const auto [point, length] = discovery::next_code_point(token);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F)) return false;
    token.remove_prefix(length);
  }
  return true;
}

}  // namespace

// State and version are read under one lock, so the version can be handed to on_change to wait for
// whatever follows this exact state.
std::pair<ConsumerState, std::uint64_t> ConsumerEntry::snapshot() const {
  std::lock_guard lock(mutex_);
  return {state_, version_};
}

void ConsumerEntry::publish(ConsumerState next) {
  std::vector<std::function<void()>> waking;
  {
    std::lock_guard lock(mutex_);
    state_ = next;
    ++version_;
    // Taking the list out makes each callback run once, and lets it run after the mutex is
    // released, so it may use this entry again without deadlock.
    waking.swap(waiters_);
  }
  for (auto& wake : waking) wake();
}

void ConsumerEntry::on_change(std::uint64_t seen, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    // Compared under the lock publish uses, so a change between snapshot and this call is not
    // lost: with 5 seen and 6 published meanwhile, the callback runs at once instead of waiting
    // for 7.
    if (version_ == seen) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

ConsumerLease::ConsumerLease(LeaseKind kind, std::uint64_t generation, std::uint64_t revision,
                             std::shared_ptr<ConsumerEntry> entry, std::shared_ptr<LeaseCounters> counters)
    : kind_(kind), generation_(generation), revision_(revision), entry_(std::move(entry)), counters_(std::move(counters)) {}

ConsumerLease::~ConsumerLease() {
  // Moving empties the pointer; without this test one lease would give its counts back twice.
  if (!entry_) return;  // moved from
  if (kind_ == LeaseKind::Media) {
    entry_->media_leases.fetch_sub(1);
    counters_->media.fetch_sub(1);
  } else {
    entry_->request_leases.fetch_sub(1);
    counters_->request.fetch_sub(1);
  }
}

// A request lease survives a pause or a new revision. A media lease also needs the generation it
// was granted under: granted at 3, it ends when a pause raises that to 4, and resuming keeps 4, so
// it does not come back.
bool ConsumerLease::current_in(const ConsumerState& state, MonoClock::time_point now) const {
  if (state.removed || now >= state.lease_deadline) return false;
  if (kind_ == LeaseKind::Request) return true;
  return !state.paused && state.generation == generation_ && state.revision == revision_;
}

bool lan_lease_is_current(const ConsumerLease& lease) {
  return lease.current_in(lease.entry()->snapshot().first, MonoClock::now());
}

asio::awaitable<void> lan_lease_ended(const ConsumerLease& lease) {
  auto executor = co_await asio::this_coro::executor;
  while (true) {
    const auto [state, version] = lease.entry()->snapshot();
    if (!lease.current_in(state, MonoClock::now())) co_return;
    // Shared with the callback, which may still be registered after this coroutine has ended.
    auto timer = std::make_shared<asio::steady_timer>(executor, state.lease_deadline);
    // The callback can run on another thread, so the cancel is posted to this executor. On a
    // strand it therefore runs after the wait below has begun; an earlier cancel would find
    // nothing to stop and the change would go unnoticed.
    lease.entry()->on_change(version, [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
    // The tuple form returns the error of a cancelled wait instead of throwing. Deadline or
    // change, the loop reads the state afresh, so an extended lease simply waits for its new
    // deadline.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // Tells cancellation of the caller apart from the timer cancel posted on a change; both end
    // the wait with the same error.
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
  }
}

ConsumerRegistry::ConsumerRegistry() = default;

void ConsumerRegistry::remove(Table& table, std::string_view token) {
  const auto* const found = table.consumers.find(token);
  if (!found) return;
  // A copy, because erasing invalidates the pointer into the table. Leases may still hold the
  // entry, and publishing the removed flag is how their holders learn of it.
  auto entry = *found;
  table.consumers.erase(token);
  auto state = entry->snapshot().first;
  state.removed = true;
  entry->publish(state);
}

void ConsumerRegistry::prune(Table& table, MonoClock::time_point now) {
  // Tokens are collected first, as erasing during the walk would change the table under it.
  std::vector<std::string> expired;
  table.consumers.for_each([&expired, now](const std::string& token, const std::shared_ptr<ConsumerEntry>& entry) {
    if (entry->snapshot().first.lease_deadline <= now) expired.push_back(token);
  });
  for (const auto& token : expired) remove(table, token);
}

// The result points into the table: use it only under the table lock and before the consumer is
// removed.
const std::shared_ptr<ConsumerEntry>* ConsumerRegistry::live(Table& table, std::string_view token,
                                                             MonoClock::time_point now) {
  const auto* const found = table.consumers.find(token);
  if (!found || (*found)->snapshot().first.lease_deadline > now) return found;
  remove(table, token);
  return nullptr;
}

// Pauses raise a consumer's generation on its own, so the table's number may lag behind. With the
// table at 4 and one consumer at 6 the next is 7, which no earlier lease carries. At the maximum
// it fails and changes nothing.
Result<void> ConsumerRegistry::next_generation(Table& table) {
  std::uint64_t highest = table.generation;
  table.consumers.for_each([&highest](const std::string&, const std::shared_ptr<ConsumerEntry>& entry) {
    highest = std::max(highest, entry->snapshot().first.generation);
  });
  if (highest == kGenerationMax) return fail("consumer-generation-limit");
  table.generation = highest + 1;
  return {};
}

Result<void> ConsumerRegistry::register_consumer(std::string_view token, MonoClock::time_point deadline) {
  if (!token_acceptable(token)) return fail("consumer-token-invalid");
  const auto now = MonoClock::now();
  if (deadline <= now) return fail("consumer-lease-expired");
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  if (t.stopped) return fail("consumer-owner-stopped");
  // Expired consumers go first, so they neither hold one of the places nor block their own token
  // from registering again.
  prune(t, now);
  if (t.consumers.contains(token)) return fail("consumer-already-registered");
  if (t.consumers.size() >= kConsumerLimit) return fail("consumer-viewer-limit");
  // A newcomer takes over the current revision, which may be empty; media checks then fail until
  // one is set.
  t.consumers.insert_or_assign(std::string(token), std::make_shared<ConsumerEntry>(
                                                       ConsumerState{t.revision, deadline, t.generation, false, false}));
  return {};
}

Result<void> ConsumerRegistry::touch(std::string_view token, bool paused, MonoClock::time_point deadline) {
  const auto now = MonoClock::now();
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  if (t.stopped) return fail("consumer-owner-stopped");
  const auto* const found = live(t, token, now);
  if (!found) return fail("consumer-unauthorized");
  // A deadline already past ends the consumer at once and wakes its waiters, rather than being
  // stored.
  if (deadline <= now) {
    remove(t, token);
    return fail("consumer-lease-expired");
  }
  auto state = (*found)->snapshot().first;
  // Only the step from running to paused counts, so repeating a paused touch or resuming leaves
  // the generation alone.
  if (paused && !state.paused) {
    if (state.generation == kGenerationMax) return fail("consumer-generation-limit");
    ++state.generation;
  }
  state.paused = paused;
  state.lease_deadline = deadline;
  (*found)->publish(state);
  return {};
}

Result<ConsumerLease> ConsumerRegistry::check(std::string_view token, LeaseKind kind, std::uint64_t revision) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  if (t.stopped) return fail("consumer-owner-stopped");
  const auto* const found = live(t, token, MonoClock::now());
  if (!found) return fail("consumer-unauthorized");
  const auto& entry = *found;
  const auto state = entry->snapshot().first;
  if (kind == LeaseKind::Media) {
    if (state.paused) return fail("consumer-paused");
    if (!state.revision || *state.revision != revision) return fail("consumer-revision-stale");
    // Testing and then adding is sound because grants happen under the table lock. Leases dropped
    // meanwhile only lower the counts, so the limits cannot be exceeded.
    if (entry->media_leases.load() >= kMediaLeasesPerConsumer) return fail("consumer-media-limit");
    if (counters_->media.load() >= kMediaLeasesTotal) return fail("consumer-total-media-limit");
    entry->media_leases.fetch_add(1);
    counters_->media.fetch_add(1);
  } else {
    if (entry->request_leases.load() >= kRequestLeasesPerConsumer) return fail("consumer-control-limit");
    if (counters_->request.load() >= kRequestLeasesTotal) return fail("consumer-total-control-limit");
    entry->request_leases.fetch_add(1);
    counters_->request.fetch_add(1);
  }
  // The lease records the generation seen here and shares the entry and counters, so it can return
  // its counts even after the consumer or registry is gone.
  return ConsumerLease(kind, state.generation, revision, entry, counters_);
}

Result<void> ConsumerRegistry::set_revision(std::uint64_t revision) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  if (t.stopped) return fail("consumer-owner-stopped");
  // Repeating the current revision succeeds without a new generation, so running media leases stay
  // current.
  if (t.revision == revision) return {};
  // The highest revision outlives a withdrawal: after 5 is withdrawn, 5 is refused and 6 accepted.
  if (revision == 0 || revision <= t.highest_revision) return fail("consumer-revision-stale");
  // Done before the table is touched, so reaching the limit leaves the old revision in force.
  if (auto next = next_generation(t); !next) return next;
  t.revision = revision;
  t.highest_revision = revision;
  t.consumers.for_each([&t, revision](const std::string&, const std::shared_ptr<ConsumerEntry>& entry) {
    // Starting from a copy keeps each consumer's deadline and paused flag.
    auto state = entry->snapshot().first;
    state.revision = revision;
    state.generation = t.generation;
    entry->publish(state);
  });
  return {};
}

// Ends the current media leases while consumers stay registered and request leases go on. Unlike
// set_revision, it also works after stop.
Result<void> ConsumerRegistry::withdraw_revision() {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  if (auto next = next_generation(t); !next) return next;
  t.revision.reset();
  t.consumers.for_each([&t](const std::string&, const std::shared_ptr<ConsumerEntry>& entry) {
    auto state = entry->snapshot().first;
    state.revision.reset();
    state.generation = t.generation;
    entry->publish(state);
  });
  return {};
}

// An unknown token is not an error, so revoking twice is harmless.
Result<void> ConsumerRegistry::revoke(std::string_view token) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  remove(**table, token);
  return {};
}

Result<void> ConsumerRegistry::expire(MonoClock::time_point now) {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  prune(**table, now);
  return {};
}

Result<void> ConsumerRegistry::stop() {
  auto table = table_.lock();
  if (!table) return std::unexpected(table.error());
  auto& t = **table;
  // Nothing here clears this flag, so a stopped registry admits no one again. A second stop finds
  // an empty table and succeeds.
  t.stopped = true;
  std::vector<std::string> tokens;
  t.consumers.for_each([&tokens](const std::string& token, const auto&) { tokens.push_back(token); });
  for (const auto& token : tokens) remove(t, token);
  return {};
}

}  // namespace zorvex::sharing::lan
