/*
 * Exercises the guide owner through its free functions and checks two things after a call: the
 * code it answers and what is left in the locked state. Some tests start from a planted state with
 * known ids and flags and pass in their own time, so expiry is tested without waiting. Others
 * admit real work, and those that begin uploads run the expiry tasks on a thread pool. A cancel
 * flag is shared between a source entry, its operation, its upload and its ticket, so a flag set
 * in one place is read back through another holder. State is read under the same lock the owner
 * functions take, so a guard has to be gone before the next such call.
 */
#include "guide/native_guide/native_guides.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "shell/await_in_test.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

// Folds a result into one comparable string. A refresh declined because the owner is not idle is a
// success holding nullopt, so it also reads as "ok"; tests that care look at has_value() instead.
std::string owner_code(const auto& result) { return result ? std::string("ok") : result.error().code; }

// A planted owner: a preview of src-a (req-1) with its ticket, an upload of src-b (req-2) and a
// preview of src-c (req-9).
struct OwnerFixture {
  std::shared_ptr<NativeGuides> guides = new_native_guides();
  OwnerClock::time_point now = OwnerClock::now();
  // The fixture keeps its own copy of each flag, so a test can still read a flag after the owner
  // has dropped the entry. Such a copy also counts as a holder when source entries are pruned, so
  // a test about unshared flags has to reset these first.
  CancelFlag preview = new_cancel_flag();
  CancelFlag upload = new_cancel_flag();
  CancelFlag other = new_cancel_flag();

  OwnerFixture() {
    // The first dereference opens the lock result and the second reaches the state behind the
    // guard. The guard lives until the constructor returns, so the whole plant happens under one
    // lock.
    auto state = guides->state.lock();
    GuideOwnerState& owner = **state;
    owner.source_generations["src-a"] = {1, preview};
    owner.source_generations["src-b"] = {2, upload};
    owner.source_generations["src-c"] = {3, other};
    owner.active_operations["req-1"] = preview;
    owner.active_operations["req-9"] = other;
    owner.tickets["t-1"] = PreviewTicket{.source_id = "src-a", .request_id = "req-1", .generation = 1,
                                         .flag = preview, .created = now};
    // No expiry task is planted, so this upload goes only through an owner call: its 120 s
    // deadline matters when a test passes a later time.
    owner.uploads["u-1"] = GuideUpload{.source_id = "src-b", .request_id = "req-2", .total_bytes = 10,
                                       .generation = 2, .flag = upload, .deadline = now + 120s};
    // Level with the highest generation planted above, so the counter agrees with the source
    // entries.
    owner.last_generation = 3;
  }
  bool has_entry(std::string_view source) {
    return (*guides->state.lock())->source_generations.contains(std::string(source));
  }
};

// The expiry tasks need a running executor; the tests wait on futures of tasks spawned on it.
struct OwnerRunner {
  boost::asio::thread_pool pool{2};
  // join() blocks until the pool has no work left, and a sleeping expiry task is work. A test that
  // left its upload open would therefore stall here until the deadline. Tests declare the runner
  // first, so it is destroyed last, after the owner and the handles.
  ~OwnerRunner() { pool.join(); }
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> task) {
    // An exception that escapes the task is stored in the future and rethrown by get(), so it
    // fails the test instead of being lost on a pool thread.
    return boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  }
};

// Builds the ticket a preview would store. It carries the operation's own generation and flag,
// which tie it to the source entry made at admission. The scope and the guide stay null because
// the owner does not look inside them, and the creation time is left for the store to set.
PreviewTicket ticket_of(const GuideOperation& operation, std::string source) {
  return PreviewTicket{.source_id = std::move(source), .request_id = operation.key(),
                       .generation = operation.generation(), .flag = operation.flag()};
}

// Breaks the lock by letting an exception unwind through a live guard.
void break_owner_lock(NativeGuides& guides) {
  try {
    // The guard looks unused but is the point: it has to be declared inside the try block so that
    // it is destroyed during unwinding, before the handler runs.
    auto state = guides.state.lock();
    throw std::runtime_error("fails while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// The planted request ids separate the cases: req-1 names both an operation and a ticket on one
// flag, req-2 names an upload, and req-9 is the bystander whose flag must stay clear.
TEST(NativeGuides, CancelFlagsTheRequestsWorkAndPrunesWhatIsLeftUnshared) {
  OwnerFixture f;
  ASSERT_TRUE(cancel_guide_request(*f.guides, "req-1", f.now));
  ASSERT_TRUE(cancel_guide_request(*f.guides, "req-2", f.now));
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.upload->load());
  EXPECT_FALSE(f.other->load());
  const auto state = f.guides->state.lock();
  EXPECT_TRUE((*state)->tickets.empty());  // a cancelled ticket goes at once
  EXPECT_TRUE((*state)->uploads.empty());
  // The cancelled preview is still admitted (its operation has not ended), so its source entry stays.
  EXPECT_TRUE((*state)->source_generations.contains("src-a"));
  EXPECT_TRUE((*state)->source_generations.contains("src-c"));
}

TEST(NativeGuides, ForgettingASourceCancelsItsPreviewTicketsAndUploadOnly) {
  OwnerFixture f;
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-a", f.now));
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-b", f.now));
  // A source the owner has no entry for is not an error, so callers need not check first.
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-unknown", f.now));
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.upload->load());
  EXPECT_FALSE(f.other->load());
  {
    const auto state = f.guides->state.lock();
    EXPECT_TRUE((*state)->tickets.empty());
    EXPECT_TRUE((*state)->uploads.empty());
    EXPECT_FALSE((*state)->source_generations.contains("src-a"));  // gone even while its preview runs
    EXPECT_FALSE((*state)->source_generations.contains("src-b"));
    EXPECT_TRUE((*state)->source_generations.contains("src-c"));
    // Forgetting flags the running work but does not remove it: req-1 and req-9 are both still
    // counted as admitted.
    EXPECT_EQ((*state)->active_operations.size(), 2u);  // they end through their own guards
  }
  // Closing does not stop a forget: saves and removals still cancel the source's work.
  (*f.guides->state.lock())->closing = true;
  // This is the one source not yet forgotten, so its flag can show that the call still acts after
  // closing was set.
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-c", f.now));
  EXPECT_TRUE(f.other->load());
}

TEST(NativeGuides, PruneDropsExpiredUploadsAndOldTicketsAndThenTheirSourceEntries) {
  OwnerFixture f;
  // Without these resets the fixture's copy would keep the src-c entry in place, and the count of
  // 2 below would be 3.
  f.preview.reset();  // only the owner holds the flags now
  f.upload.reset();
  f.other.reset();
  // The prune takes the bare state and does not lock, so the caller holds the guard across both
  // calls.
  auto state = f.guides->state.lock();
  (*state)->active_operations.clear();
  // One second short of both limits: the ticket is 119 s old and the upload's deadline is still 1
  // s away.
  prune_guide_owner(**state, f.now + 119s);
  EXPECT_EQ((*state)->tickets.size(), 1u);
  EXPECT_EQ((*state)->uploads.size(), 1u);
  EXPECT_EQ((*state)->source_generations.size(), 2u);  // src-c's preview ended: nothing holds its flag
  // These copies keep both flags readable once the ticket and the upload are erased. As further
  // holders they would also keep the two source entries alive.
  const CancelFlag ticket_flag = (*state)->tickets.begin()->second.flag;
  const CancelFlag upload_flag = (*state)->uploads.begin()->second.flag;
  // The limits are inclusive: at exactly 120 s the ticket is too old and the upload's deadline
  // counts as passed.
  prune_guide_owner(**state, f.now + 120s);
  EXPECT_TRUE((*state)->tickets.empty());
  EXPECT_TRUE((*state)->uploads.empty());
  EXPECT_TRUE(ticket_flag->load());
  EXPECT_TRUE(upload_flag->load());
}

TEST(NativeGuides, ChunksArriveInOrderWithinTheTotalAndABadOneEndsTheUpload) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    const char* expected;
  };
  // One byte more than a chunk may have, so that every length in the table is a prefix of this
  // buffer.
  const std::vector<std::uint8_t> chunk(kGuideChunkBytes + 1, 7);
  for (const Case& c : {Case{"first chunk", 0, 4, "ok"}, Case{"empty", 0, 0, "guide-upload-chunk-invalid"},
                        Case{"too long", 0, kGuideChunkBytes + 1, "guide-upload-chunk-invalid"},
                        Case{"wrong offset", 3, 4, "guide-upload-chunk-invalid"},
                        Case{"past the total", 0, 11, "guide-upload-chunk-invalid"}}) {
    // A fresh owner for each case, because a refused chunk destroys the upload. The plant has 0 of
    // 10 bytes received, so offset 3 would leave a gap and 11 bytes would overrun the total.
    OwnerFixture f;
    const auto result = append_guide_upload(*f.guides, "u-1", c.offset, std::span(chunk.data(), c.length), f.now);
    EXPECT_EQ(owner_code(result), c.expected) << c.name;
    if (result) continue;
    EXPECT_TRUE(f.upload->load()) << c.name;  // the upload is gone and its work cancelled
    // This chunk would be valid on a live upload, so the code "guide-upload-expired" shows that
    // the refusal removed the upload and did not merely reject the bytes.
    EXPECT_EQ(append_guide_upload(*f.guides, "u-1", 0, std::span(chunk.data(), 1), f.now).error().code,
              "guide-upload-expired");
  }
  OwnerFixture f;
  // Received goes 0 + 6 = 6, then 6 + 4 = 10. The third chunk has the right offset, 10, but would
  // make 11 of 10 bytes, so the total is what refuses it.
  EXPECT_EQ(*append_guide_upload(*f.guides, "u-1", 0, std::span(chunk.data(), 6), f.now), 6u);
  EXPECT_EQ(*append_guide_upload(*f.guides, "u-1", 6, std::span(chunk.data(), 4), f.now), 10u);
  EXPECT_EQ(append_guide_upload(*f.guides, "u-1", 10, std::span(chunk.data(), 1), f.now).error().code,
            "guide-upload-chunk-invalid");  // the total is reached
  OwnerFixture expired;
  // Exactly at the deadline, which already counts as expired.
  EXPECT_EQ(append_guide_upload(*expired.guides, "u-1", 0, std::span(chunk.data(), 1), expired.now + 120s).error().code,
            "guide-upload-expired");
  OwnerFixture discarded;
  ASSERT_TRUE(discard_guide_upload(*discarded.guides, "u-1"));
  ASSERT_TRUE(discard_guide_upload(*discarded.guides, "u-1"));  // absent: still fine
  EXPECT_TRUE(discarded.upload->load());
}

TEST(NativeGuides, AnUploadRunsFromBeginToFinishInChunksOfAtMost32KiB) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  const auto executor = runner.pool.get_executor();
  // The two values just outside the allowed range, 0 and 20,971,521. Neither refusal occupies the
  // upload slot, since the begin that follows succeeds.
  for (const std::uint64_t total : {std::uint64_t{0}, kMaxGuideUploadBytes + 1}) {
    EXPECT_EQ(owner_code(begin_guide_upload(*guides, executor, "src", "req", total, 1)), "guide-input-too-large");
  }
  const auto begun = begin_guide_upload(*guides, executor, "src", "req", kMaxGuideUploadBytes, 5);
  ASSERT_TRUE(begun) << begun.error().code;
  // Sixteen random bytes, two hexadecimal digits each.
  EXPECT_EQ(begun->upload_id.size(), 32u);
  EXPECT_EQ(begun->upload_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(begun->chunk_bytes, 32768u);
  // One upload at a time, whatever the source.
  EXPECT_EQ(owner_code(begin_guide_upload(*guides, executor, "other", "req-2", 10, 1)), "guide-upload-busy");

  const std::vector<std::uint8_t> chunk(kGuideChunkBytes, 1);
  std::uint64_t received = 0;
  // 20,971,520 / 32,768 = 640 full chunks with no remainder, so the same buffer serves for each
  // one. The count answered by one append is the offset of the next.
  while (received < kMaxGuideUploadBytes) {
    const auto appended = append_guide_upload(*guides, begun->upload_id, received, chunk);
    ASSERT_TRUE(appended) << appended.error().code << " at " << received;
    received = *appended;
  }
  auto finished = finish_guide_upload(*guides, begun->upload_id);
  ASSERT_TRUE(finished) << finished.error().code;
  EXPECT_EQ(finished->bytes.size(), kMaxGuideUploadBytes);
  EXPECT_EQ(finished->bytes.capacity(), kMaxGuideUploadBytes);  // reserved once, never grown
  EXPECT_EQ(finished->source_revision, 5);
  // Finishing only asks the expiry task to stop; this waits until it really has. Without the abort
  // the wait would last for the rest of the upload's 120 s.
  testing::await_in_test(finished->expiry->ended());
  EXPECT_EQ(owner_code(finish_guide_upload(*guides, begun->upload_id)), "guide-upload-expired");

  // The upload's preview continues its generation: the finished upload holds the flag, so the
  // source entry survives the prune in between.
  auto preview = admit_upload_preview(*guides, "src", "req", finished->generation, finished->flag);
  ASSERT_TRUE(preview) << preview.error().code;
  EXPECT_EQ(preview->generation(), finished->generation);
  // The ticket is accepted because the preview took over the upload's generation and flag, which
  // still match the source entry.
  EXPECT_TRUE(store_preview_ticket(*guides, ticket_of(*preview, "src")));
}

TEST(NativeGuides, AnEarlyFinishOrASupersededUploadEndsIt) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  const auto executor = runner.pool.get_executor();
  const std::vector<std::uint8_t> ten(10, 1);
  // Announces 20 bytes and sends 10, so finishing is too early. That refusal also empties the
  // slot, which is why the second finish reports an expired upload and a new begin is possible.
  auto begun = begin_guide_upload(*guides, executor, "src", "req", 20, 1);
  ASSERT_TRUE(append_guide_upload(*guides, begun->upload_id, 0, ten));
  EXPECT_EQ(owner_code(finish_guide_upload(*guides, begun->upload_id)), "guide-upload-incomplete");
  EXPECT_EQ(owner_code(finish_guide_upload(*guides, begun->upload_id)), "guide-upload-expired");

  // A fetch preview of the same source supersedes the upload; so does forgetting the source.
  begun = begin_guide_upload(*guides, executor, "src", "req", 20, 1);
  // The admitted operation is a temporary and ends with this statement, but the upload it
  // superseded stays gone.
  ASSERT_TRUE(admit_guide_preview(*guides, "src", "req-p"));
  EXPECT_EQ(owner_code(append_guide_upload(*guides, begun->upload_id, 0, ten)), "guide-upload-expired");
  begun = begin_guide_upload(*guides, executor, "src", "req", 20, 1);
  ASSERT_TRUE(forget_guide_source(*guides, "src"));
  EXPECT_EQ(owner_code(finish_guide_upload(*guides, begun->upload_id)), "guide-upload-expired");

  // A finished upload whose source moved on before its preview was admitted is cancelled.
  begun = begin_guide_upload(*guides, executor, "src", "req", 10, 1);
  ASSERT_TRUE(append_guide_upload(*guides, begun->upload_id, 0, ten));
  auto finished = finish_guide_upload(*guides, begun->upload_id);
  ASSERT_TRUE(finished);
  // The upload has already left the slot, so the owner can reach it only through the source entry,
  // which shares its flag. Setting that flag is what makes the admission below answer "canceled".
  ASSERT_TRUE(forget_guide_source(*guides, "src"));
  EXPECT_EQ(owner_code(admit_upload_preview(*guides, "src", "req", finished->generation, finished->flag)), "canceled");
}

TEST(NativeGuides, AnUploadExpiresOnItsOwnAfterItsLifetime) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  // Begun "119.95 s ago": its expiry task wakes in 50 ms with no further call.
  const auto begun = begin_guide_upload(*guides, runner.pool.get_executor(), "src", "req", 10, 1,
                                        OwnerClock::now() - kGuideUploadLifetime + 50ms);
  ASSERT_TRUE(begun);
  std::shared_ptr<UploadExpiry> expiry;
  CancelFlag flag;
  {
    // Copies what the test needs and drops the guard before waiting. The expiry task has to take
    // this lock to remove the upload, so waiting with it held would block both sides.
    auto state = guides->state.lock();
    expiry = (*state)->uploads.at(begun->upload_id).expiry;
    flag = (*state)->uploads.at(begun->upload_id).flag;
  }
  runner.spawn(expiry->ended()).get();
  EXPECT_TRUE(flag->load());
  const auto state = guides->state.lock();
  EXPECT_TRUE((*state)->uploads.empty());  // gone without any owner operation
}

TEST(NativeGuides, AdmissionsKeepTheirLimitsAndANewerOperationSupersedesTheSource) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  // A running preview of A is cancelled by an upload of A and can no longer store its ticket.
  auto first = admit_guide_preview(*guides, "A", "p1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(begin_guide_upload(*guides, runner.pool.get_executor(), "A", "u1", 10, 1));
  EXPECT_TRUE(first->cancelled());
  EXPECT_EQ(owner_code(store_preview_ticket(*guides, ticket_of(*first, "A"))), "canceled");
  // "ok" here means declined without an error: preview p1 is still admitted and the upload of A is
  // open.
  EXPECT_EQ(owner_code(admit_guide_refresh(*guides, "B", "r1")), "ok");
  EXPECT_FALSE(admit_guide_refresh(*guides, "B", "r1")->has_value());  // an upload exists
  first->end();

  // A fetch preview of A while a ticket of A is held removes that ticket.
  auto second = admit_guide_preview(*guides, "A", "p2");
  const auto ticket = store_preview_ticket(*guides, ticket_of(*second, "A"));
  ASSERT_TRUE(ticket) << ticket.error().code;
  second->end();
  EXPECT_TRUE(read_preview_ticket(*guides, *ticket));
  auto third = admit_guide_preview(*guides, "A", "p3");
  EXPECT_EQ(owner_code(read_preview_ticket(*guides, *ticket)), "guide-preview-expired");

  // Four operations at once; the same request id or commit key once at a time.
  EXPECT_EQ(owner_code(admit_guide_preview(*guides, "B", "p3")), "guide-preview-busy");
  // The count towards the limit of 4 is now p3 and p4; the commit makes 3 and p5 makes 4. The
  // refusals in between do not take a place.
  auto fourth = admit_guide_preview(*guides, "B", "p4");
  auto commit_flag = new_cancel_flag();
  // No ticket t9 was ever stored. A commit is admitted on the flag it is handed and on its key,
  // not on the ticket's presence.
  auto commit = admit_guide_commit(*guides, "t9", commit_flag);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->key(), "commit-t9");
  EXPECT_EQ(owner_code(admit_guide_commit(*guides, "t9", commit_flag)), "guide-commit-busy");
  auto fifth = admit_guide_preview(*guides, "C", "p5");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(owner_code(admit_guide_preview(*guides, "D", "p6")), "guide-preview-busy");
  EXPECT_EQ(owner_code(admit_guide_commit(*guides, "t8", commit_flag)), "guide-commit-busy");
  // Uses the generation and flag of C's running preview, so the source check passes and the full
  // operation table is what refuses.
  EXPECT_EQ(owner_code(admit_upload_preview(*guides, "C", "p7", fifth->generation(), fifth->flag())),
            "guide-preview-busy");
  // Ending the commit frees both its key and a place, so the second attempt can be stopped only by
  // the flag.
  commit_flag->store(true);
  commit->end();
  EXPECT_EQ(owner_code(admit_guide_commit(*guides, "t9", commit_flag)), "canceled");
}

TEST(NativeGuides, TwoTicketsAtMostAndARefreshOnlyOnAnIdleOwner) {
  auto guides = new_native_guides();
  std::vector<std::string> tickets;
  for (const char* source : {"A", "B", "C"}) {
    // Different sources, so no preview supersedes an earlier ticket. Each operation ends with its
    // loop pass while its ticket stays, which keeps the operation limit out of this test.
    auto preview = admit_guide_preview(*guides, source, std::string("p-") + source);
    ASSERT_TRUE(preview);
    const auto ticket = store_preview_ticket(*guides, ticket_of(*preview, source));
    // True in the third pass, when A and B hold the two places and C has to be refused.
    if (tickets.size() == 2) {
      EXPECT_EQ(owner_code(ticket), "guide-preview-ticket-limit");
    } else {
      ASSERT_TRUE(ticket);
      tickets.push_back(*ticket);
    }
  }
  EXPECT_FALSE(admit_guide_refresh(*guides, "Z", "r")->has_value());  // tickets are held
  ASSERT_TRUE(take_guide_ticket(*guides, tickets[0]));
  ASSERT_TRUE(take_guide_ticket(*guides, tickets[0]));  // absent: fine
  // A ticket lives less than 120 s.
  const auto later = OwnerClock::now() + kGuideTicketLifetime;
  // Reading with a later time also prunes, and this removes the last ticket. The refresh below
  // runs at the real time and is admitted only because of that.
  EXPECT_EQ(owner_code(read_preview_ticket(*guides, tickets[1], later)), "guide-preview-expired");
  auto refresh = admit_guide_refresh(*guides, "Z", "r");
  ASSERT_TRUE(refresh && refresh->has_value());
  // One dereference for the result and one for the optional inside it. A refresh is keyed by its
  // request id unchanged, unlike a commit, which adds a prefix.
  EXPECT_EQ((**refresh).key(), "r");
  EXPECT_FALSE(admit_guide_refresh(*guides, "Y", "r2")->has_value());  // the refresh is running
}

TEST(NativeGuides, CancellingARequestReachesItsPreviewTicketAndUpload) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  auto stored = admit_guide_preview(*guides, "A", "req");
  const auto ticket = store_preview_ticket(*guides, ticket_of(*stored, "A"));
  ASSERT_TRUE(ticket);
  // Frees the key "req" among the running operations; the ticket keeps the same request id. The
  // test then builds up a ticket of A, an upload of B and a preview of C under that one id, and a
  // single cancel has to reach all three.
  stored->end();
  // A request id of a running operation cannot begin an upload; once it ended it can.
  auto upload = begin_guide_upload(*guides, runner.pool.get_executor(), "B", "req", 10, 1);
  ASSERT_TRUE(upload) << upload.error().code;
  auto running = admit_guide_preview(*guides, "C", "req");
  ASSERT_TRUE(running);
  EXPECT_EQ(owner_code(begin_guide_upload(*guides, runner.pool.get_executor(), "D", "req", 10, 1)),
            "guide-upload-busy");
  ASSERT_TRUE(cancel_guide_request(*guides, "req"));
  EXPECT_TRUE(running->cancelled());
  EXPECT_EQ(owner_code(read_preview_ticket(*guides, *ticket)), "guide-preview-expired");
  EXPECT_EQ(owner_code(finish_guide_upload(*guides, upload->upload_id)), "guide-upload-expired");
}

TEST(NativeGuides, ExhaustedGenerationsAndAFailingRandomSourceAreRefused) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  auto held = admit_guide_preview(*guides, "A", "p1");
  (*guides->state.lock())->last_generation = std::numeric_limits<std::uint64_t>::max();
  // At the largest value the counter refuses rather than wrapping to 0, since a repeated
  // generation could make old work look current.
  EXPECT_EQ(owner_code(admit_guide_preview(*guides, "A", "p2")), "guide-generation-exhausted");
  EXPECT_TRUE(held->cancelled());  // the source was superseded before the counter ran out
  // The held preview makes the owner busy, and that is decided before a generation is taken, so
  // the answer is nullopt and not the exhausted code.
  EXPECT_EQ(owner_code(admit_guide_refresh(*guides, "A", "r")), "ok");  // not idle: no generation asked
  EXPECT_EQ(owner_code(begin_guide_upload(*guides, runner.pool.get_executor(), "B", "u", 1, 1)),
            "guide-generation-exhausted");
  held->end();

  auto failing = new_native_guides();
  failing->new_id = [] { return std::optional<std::string>(); };
  EXPECT_EQ(owner_code(begin_guide_upload(*failing, runner.pool.get_executor(), "B", "u", 1, 1)),
            "guide-ticket-unavailable");
  // A begin that fails for want of an id must leave the slot empty, or later uploads would be told
  // it is busy.
  EXPECT_TRUE((*failing->state.lock())->uploads.empty());
  // Admission needs no random id, so the preview succeeds and the failure appears only when its
  // ticket is stored.
  auto preview = admit_guide_preview(*failing, "A", "p");
  EXPECT_EQ(owner_code(store_preview_ticket(*failing, ticket_of(*preview, "A"))), "guide-ticket-unavailable");
}

TEST(NativeGuides, ABrokenOwnerLockIsReportedAndLeavesEndingHarmless) {
  auto guides = new_native_guides();
  // Admitted before the lock breaks, so that there is an operation whose ending meets the broken
  // lock.
  auto preview = admit_guide_preview(*guides, "A", "p");
  break_owner_lock(*guides);
  const auto flag = new_cancel_flag();
  // This context is never run. It only supplies an executor argument, as the begin has to fail at
  // the lock before any expiry task is of use.
  boost::asio::io_context io;
  for (const auto& code :
       {owner_code(admit_guide_preview(*guides, "A", "q")), owner_code(admit_upload_preview(*guides, "A", "q", 1, flag)),
        owner_code(admit_guide_commit(*guides, "t", flag)), owner_code(admit_guide_refresh(*guides, "A", "r")),
        owner_code(begin_guide_upload(*guides, io.get_executor(), "A", "r", 1, 1)),
        owner_code(append_guide_upload(*guides, "u", 0, std::vector<std::uint8_t>{1})),
        owner_code(finish_guide_upload(*guides, "u")), owner_code(discard_guide_upload(*guides, "u")),
        owner_code(read_preview_ticket(*guides, "t")), owner_code(take_guide_ticket(*guides, "t")),
        owner_code(forget_guide_source(*guides, "A")), owner_code(cancel_guide_request(*guides, "p"))}) {
    EXPECT_EQ(code, "guide-owner-lock");
  }
  preview->end();  // does nothing, and does not throw
  EXPECT_EQ(testing::await_in_test(close_guide_owner(guides)), std::optional<std::string>("guide-owner-lock"));
}

TEST(NativeGuides, CloseCancelsEverythingAwaitsTheExpiryTasksAndTheLastOperation) {
  OwnerRunner runner;
  OwnerFixture f;
  // The planted upload has no expiry task. It makes way for a real one, so that the close has a
  // task to abort and await.
  ASSERT_TRUE(discard_guide_upload(*f.guides, "u-1"));  // the slot takes one upload
  auto preview = admit_guide_preview(*f.guides, "src-d", "req-d");
  const auto begun = begin_guide_upload(*f.guides, runner.pool.get_executor(), "src-e", "req-e", 10, 1);
  ASSERT_TRUE(begun) << begun.error().code;
  // The close takes the upload out of the state, so the handle is copied now to be asked later
  // whether its task ended.
  std::shared_ptr<UploadExpiry> expiry = (*f.guides->state.lock())->uploads.at(begun->upload_id).expiry;
  auto closed = runner.spawn(close_guide_owner(f.guides));
  // The three are the planted req-1 and req-9 and the admitted req-d. The wait also gives the
  // close time to flag the work and drop the uploads before the checks below.
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);  // three operations still run
  EXPECT_TRUE(preview->cancelled());
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.other->load());
  EXPECT_TRUE(expiry->has_ended());
  {
    const auto state = f.guides->state.lock();
    EXPECT_TRUE((*state)->tickets.empty());
    EXPECT_TRUE((*state)->uploads.empty());
  }
  // Closed: admissions and reads refuse, discards and forgetting still work.
  EXPECT_EQ(owner_code(admit_guide_preview(*f.guides, "x", "y")), "application-closing");
  // An upload's preview reports closing as "canceled", because it continues work that the close
  // has already cancelled.
  EXPECT_EQ(owner_code(admit_upload_preview(*f.guides, "x", "y", 1, new_cancel_flag())), "canceled");
  EXPECT_EQ(owner_code(admit_guide_refresh(*f.guides, "x", "y")), "application-closing");
  EXPECT_EQ(owner_code(begin_guide_upload(*f.guides, runner.pool.get_executor(), "x", "y", 1, 1)),
            "application-closing");
  EXPECT_EQ(owner_code(read_preview_ticket(*f.guides, "t-1")), "application-closing");
  EXPECT_TRUE(discard_guide_upload(*f.guides, "u-1"));
  EXPECT_TRUE(take_guide_ticket(*f.guides, "t-1"));
  EXPECT_TRUE(forget_guide_source(*f.guides, "src-a"));
  // The planted operations have no guard object to end them, so they are ended by key. Two of
  // three gone still leaves the close waiting.
  end_guide_operation(*f.guides, "req-1");
  end_guide_operation(*f.guides, "req-9");
  EXPECT_EQ(closed.wait_for(50ms), std::future_status::timeout);
  preview->end();  // the last one: the close settles
  // nullopt means the close finished without an error code.
  EXPECT_EQ(closed.get(), std::nullopt);
}

TEST(NativeGuides, TheParserPermitIsServedInArrivalOrderAndAGivenUpPlacePassesOn) {
  OwnerRunner runner;
  auto guides = new_native_guides();
  std::stop_source never;
  auto first = runner.spawn(acquire_guide_parser(*guides, never.get_token()));
  auto held = first.get();
  ASSERT_TRUE(held);

  std::stop_source cancel_second;
  std::atomic<bool> third_waits{true};
  // The pool has two threads, so tasks spawned together could join the line in either order. The
  // test waits for the line to grow by one before it spawns the next, which fixes the order as
  // second, third, fourth.
  auto second = runner.spawn(acquire_guide_parser(*guides, cancel_second.get_token()));
  while (guides->parser->waiting() < 1) std::this_thread::yield();
  auto third = runner.spawn(acquire_guide_parser(*guides, never.get_token(),
                                                 ParserWaitTick{5ms, [&] { return third_waits.load(); }}));
  while (guides->parser->waiting() < 2) std::this_thread::yield();
  auto fourth = runner.spawn(acquire_guide_parser(*guides, never.get_token()));
  while (guides->parser->waiting() < 3) std::this_thread::yield();

  cancel_second.request_stop();
  EXPECT_EQ(second.get(), std::nullopt);  // cancelled while waiting: no permit
  // Read by the third waiter's check at its next 5 ms tick. The flag is captured by reference, so
  // it has to outlive that task, which the get() below ensures.
  third_waits.store(false);
  EXPECT_EQ(third.get(), std::nullopt);  // its tick check gave up
  // Two waiters leaving must not free the permit or grant it early; the fourth has merely moved to
  // the front of the line.
  EXPECT_EQ(fourth.wait_for(30ms), std::future_status::timeout);  // the first still holds it
  held->release();
  auto last = fourth.get();
  EXPECT_TRUE(last);
  EXPECT_EQ(guides->parser->waiting(), 0u);
  // Destroying the permit releases it. With nobody in line it becomes free, so the next request is
  // granted without waiting.
  last.reset();
  EXPECT_TRUE(runner.spawn(acquire_guide_parser(*guides, never.get_token())).get());  // free again
}

}  // namespace
}  // namespace zorvex::guide
