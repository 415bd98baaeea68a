#include "guide/native_guide/native_guides.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/await_in_test.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono_literals;

CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct Fixture {
  std::shared_ptr<NativeGuides> guides = new_native_guides();
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  CancelFlag preview = new_flag();
  CancelFlag upload = new_flag();
  CancelFlag other = new_flag();

  Fixture() {
    auto state = guides->state.lock();
    GuideOwnerState& owner = **state;
    owner.source_generations["src-a"] = {1, preview};
    owner.source_generations["src-b"] = {2, upload};
    owner.source_generations["src-c"] = {3, other};
    owner.active_operations["req-1"] = preview;
    owner.active_operations["req-9"] = other;
    owner.tickets["t-1"] = PreviewTicket{"src-a", "req-1", 1, preview, now};
    owner.uploads["u-1"] = GuideUpload{"src-b", "req-2", {}, 10, 2, upload, now + 120s};
    owner.last_generation = 3;
  }
};

TEST(NativeGuides, CancelFlagsTheRequestsWorkAndPrunesWhatIsLeftUnshared) {
  Fixture f;
  ASSERT_TRUE(cancel_guide_request(*f.guides, "req-1", f.now));
  ASSERT_TRUE(cancel_guide_request(*f.guides, "req-2", f.now));
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.upload->load());
  EXPECT_FALSE(f.other->load());
  const auto state = f.guides->state.lock();
  EXPECT_TRUE((*state)->tickets.empty());  // a cancelled ticket goes at once
  EXPECT_TRUE((*state)->uploads.empty());
  // The cancelled preview is still admitted (its operation has not ended), so its source entry
  // stays; the upload's entry has nothing left sharing its flag.
  EXPECT_TRUE((*state)->source_generations.contains("src-a"));
  EXPECT_FALSE((*state)->source_generations.contains("src-b"));
  EXPECT_TRUE((*state)->source_generations.contains("src-c"));
}

TEST(NativeGuides, ForgettingASourceCancelsItsPreviewTicketsAndUploadOnly) {
  Fixture f;
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-a", f.now));
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-b", f.now));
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
    EXPECT_EQ((*state)->active_operations.size(), 2u);  // they end through their own guards
  }
  // Closing does not stop a forget: saves and removals still cancel the source's work.
  (*f.guides->state.lock())->closing = true;
  ASSERT_TRUE(forget_guide_source(*f.guides, "src-c", f.now));
  EXPECT_TRUE(f.other->load());
}

TEST(NativeGuides, PruneDropsExpiredUploadsAndOldTickets) {
  Fixture f;
  {
    auto state = f.guides->state.lock();
    (*state)->active_operations.clear();
    prune_guide_owner(**state, f.now + 119s);
    EXPECT_EQ((*state)->tickets.size(), 1u);
    EXPECT_EQ((*state)->uploads.size(), 1u);
    prune_guide_owner(**state, f.now + 120s);
    EXPECT_TRUE((*state)->tickets.empty());
    EXPECT_TRUE((*state)->uploads.empty());
    EXPECT_TRUE((*state)->source_generations.empty());
  }
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.upload->load());
}

TEST(NativeGuides, ShutdownFlagsEverythingAndWaitsForTheLastOperation) {
  Fixture f;
  std::thread ender([&] {
    std::this_thread::sleep_for(30ms);
    end_guide_operation(*f.guides, "req-1");
    std::this_thread::sleep_for(30ms);
    end_guide_operation(*f.guides, "req-9");
  });
  EXPECT_EQ(testing::await_in_test(shutdown_guide_owner(f.guides)), std::nullopt);
  ender.join();
  EXPECT_TRUE(f.preview->load());
  EXPECT_TRUE(f.other->load());
  const auto state = f.guides->state.lock();
  EXPECT_TRUE((*state)->closing);
  EXPECT_TRUE((*state)->active_operations.empty());
  EXPECT_TRUE((*state)->tickets.empty());
}

TEST(NativeGuides, ChunksArriveInOrderWithinTheTotalAndABadOneEndsTheUpload) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::size_t length;
    const char* expected;  // "ok" or the code
  };
  const std::vector<std::uint8_t> chunk(kGuideChunkBytes + 1, 7);
  for (const Case& c : {Case{"first chunk", 0, 4, "ok"}, Case{"empty", 0, 0, "guide-upload-chunk-invalid"},
                        Case{"too long", 0, kGuideChunkBytes + 1, "guide-upload-chunk-invalid"},
                        Case{"wrong offset", 3, 4, "guide-upload-chunk-invalid"},
                        Case{"past the total", 0, 11, "guide-upload-chunk-invalid"}}) {
    Fixture f;
    const auto result = append_guide_upload(*f.guides, "u-1", c.offset, std::span(chunk.data(), c.length), f.now);
    EXPECT_EQ(result ? std::string("ok") : result.error().code, c.expected) << c.name;
    if (result) continue;
    EXPECT_TRUE(f.upload->load()) << c.name;  // the upload is gone and its work cancelled
    EXPECT_EQ(append_guide_upload(*f.guides, "u-1", 0, std::span(chunk.data(), 1), f.now).error().code,
              "guide-upload-expired");
  }
  Fixture f;
  EXPECT_EQ(*append_guide_upload(*f.guides, "u-1", 0, std::span(chunk.data(), 6), f.now), 6u);
  EXPECT_EQ(*append_guide_upload(*f.guides, "u-1", 6, std::span(chunk.data(), 4), f.now), 10u);
  EXPECT_EQ(append_guide_upload(*f.guides, "u-1", 10, std::span(chunk.data(), 1), f.now).error().code,
            "guide-upload-chunk-invalid");  // the total is reached
  Fixture expired;
  EXPECT_EQ(append_guide_upload(*expired.guides, "u-1", 0, std::span(chunk.data(), 1), expired.now + 120s).error().code,
            "guide-upload-expired");
  Fixture discarded;
  ASSERT_TRUE(discard_guide_upload(*discarded.guides, "u-1"));
  ASSERT_TRUE(discard_guide_upload(*discarded.guides, "u-1"));  // absent: still fine
  EXPECT_TRUE(discarded.upload->load());
}

}  // namespace
}  // namespace zorvex::guide
