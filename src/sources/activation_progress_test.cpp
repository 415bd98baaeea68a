// The activation's progress reports: which are sent, which are throttled, which are refused.
#include "sources/activation_progress.h"

#include <gtest/gtest.h>

#include "common/record.h"

namespace zorvex::sources {
namespace {

// One report and what it should give: "send", "none" or "invalid".
struct Step {
  // A running total, not the size of one page: three pages of 64 are reported as 64, 128 and 192.
  std::uint64_t prepared;
  bool sealing;
  // Milliseconds on one clock for the whole case, so a later step must not carry a smaller value
  // unless the refusal is what is tested.
  std::uint64_t elapsed;
  const char* outcome;
};

// An error with some other code is returned as that code, so a failed comparison prints which
// error came instead of hiding it behind "invalid".
std::string outcome_of(const Result<std::optional<scan::SourceActivationProgress>>& result) {
  if (!result) return result.error().code == "source-activation-progress-invalid" ? "invalid" : result.error().code;
  // Success has two layers: a result holding an empty optional is an accepted report that is held
  // back, which is not an error.
  return *result ? "send" : "none";
}

// The wait counts from the last report that was sent. In the second case 64 goes out at 250 ms, so
// 128 at 300 ms is only 50 ms later and is held back. A refused report leaves the state as it was:
// after 6, the refused 5 does not stop 7 at the same 300 ms from being sent. An unchanged count
// stays unsent even 400 ms later.
TEST(ActivationProgress, ThrottlesPreparingAndRefusesGoingBack) {
  const struct {
    const char* label;
    std::uint64_t total;
    std::vector<Step> steps;
  } cases[] = {
      {"three pages within 100 ms", 192,
       {{0, false, 0, "send"}, {64, false, 30, "none"}, {128, false, 60, "none"}, {192, false, 90, "none"},
        {192, true, 100, "send"}}},
      {"a page after 250 ms is sent", 128, {{0, false, 0, "send"}, {64, false, 250, "send"}, {128, false, 300, "none"}}},
      {"nothing to activate", 0, {{0, false, 0, "send"}}},
      {"the same report twice", 10, {{5, false, 0, "send"}, {5, false, 400, "none"}}},
      {"sealing before every page", 10, {{0, false, 0, "send"}, {5, true, 10, "invalid"}, {10, true, 20, "send"}}},
      {"more than the total", 10, {{11, false, 0, "invalid"}, {0, false, 0, "send"}}},
      {"count going back", 10, {{6, false, 0, "send"}, {5, false, 300, "invalid"}, {7, false, 300, "send"}}},
      {"time going back", 10, {{1, false, 50, "send"}, {9, false, 40, "invalid"}}},
      {"preparing after sealing", 10, {{10, true, 0, "send"}, {10, false, 300, "invalid"}}},
      {"sealing is never throttled", 10, {{10, false, 0, "send"}, {10, true, 1, "send"}}},
  };
  for (const auto& c : cases) {
    // The steps of a case share this state and depend on their order; each case starts with a new
    // one.
    auto state = start_activation_progress("req-1", 7, c.total);
    ASSERT_TRUE(state.enabled) << c.label;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      EXPECT_EQ(outcome_of(advance_activation_progress(state, s.prepared, s.sealing, s.elapsed)), s.outcome)
          << c.label << ", step " << i;
    }
  }
}

TEST(ActivationProgress, PayloadAndWhoGetsEvents) {
  // The largest 64-bit generation is expected back as a JSON string, since readers that hold
  // numbers as doubles lose exactness above 2^53.
  auto state = start_activation_progress("Req_1-a", 18'446'744'073'709'551'615u, 3);
  auto first = advance_activation_progress(state, 0, false, 0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(record::write_text(**first),
            R"({"schemaVersion":1,"requestId":"Req_1-a","rootGeneration":"18446744073709551615",)"
            R"("preparedCandidates":0,"totalCandidates":3,"phase":"preparing"})");
  auto sealing = advance_activation_progress(state, 3, true, 1);
  ASSERT_TRUE(sealing && *sealing);
  EXPECT_EQ((*sealing)->phase, scan::CandidatePreparationPhase::Sealing);
  // Pairs on both sides of the limits: 128 and 129 characters of id, 100,000 and 100,001
  // candidates. A dot or a space disables reporting, while the underscore and hyphen of "Req_1-a"
  // above do not.
  const struct {
    std::string id;
    std::uint64_t total;
    bool enabled;
  } reporters[] = {
      {"r", 100'000, true},          {std::string(128, 'a'), 1, true}, {std::string(129, 'a'), 1, false},
      {"", 1, false},                {"a.b", 1, false},                 {"a b", 1, false},
      {"r", 100'001, false},
  };
  for (const auto& r : reporters) {
    EXPECT_EQ(start_activation_progress(r.id, 1, r.total).enabled, r.enabled) << r.id << " " << r.total;
  }
}

}  // namespace
}  // namespace zorvex::sources
