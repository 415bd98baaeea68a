// The probe phase of a cleanup finish against a fake probe: each address probed once, origins
// spaced and closed after a transient answer, the probe and time budgets, and admission.
#include "commands/sources/cleanup_probe_phase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace zorvex::source_commands {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sources::CleanupProbeTarget;

// A fake probe answering by address; it notes when each probe started and ended.
struct FakeProbe {
  std::map<std::string, CleanupProbeOutcome> answers;  // missing: hangs until stopped
  std::mutex mutex;
  std::vector<std::string> probed;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;

  // The returned function holds a pointer to this object, so the fake must outlive the phase. The
  // phase joins each worker before going on, which lets the tests read the fields without the lock
  // once it has returned.
  CleanupProbe probe() {
    return [this](const CleanupProbeTarget& target, std::stop_token stop) -> Result<CleanupProbeOutcome> {
      const auto started = Clock::now();
      {
        // Noted before the answer is looked up, so hanging and failing probes are listed too.
        std::lock_guard lock(mutex);
        probed.push_back(target.url);
      }
      const auto answer = answers.find(target.url);
      if (answer == answers.end()) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(2ms);
        // Reached only after a stop request, when the phase has already given the probe up, so
        // this error is not what the caller sees.
        return fail("canceled");
      }
      if (answer->second.status == 500) return fail("storage-lock");  // stands for a failed membership check
      std::lock_guard lock(mutex);
      // Only an answered probe leaves a span, which makes the number of spans comparable with the
      // phase's completed count.
      spans.emplace_back(started, Clock::now());
      return answer->second;
    };
  }
};

const CleanupProbeOutcome kGone{404, false, false};
const CleanupProbeOutcome kBusy{503, false, true};

// Renders each result as one string, such as "k1=404", or "k1=-" when the probe had no status.
std::vector<std::string> keys_of(const sources::CleanupApply& phase) {
  std::vector<std::string> keys;
  for (const auto& r : phase.results) keys.push_back(r.target_key + "=" + (r.status ? std::to_string(*r.status) : "-"));
  return keys;
}

TEST(CleanupProbePhase, EachAddressOnceWithinTheBudgets) {
  // The fields from `probed` on are expectations. An empty `error` means the phase must succeed;
  // otherwise `results` and `exhausted` are not compared.
  struct Case {
    std::string_view name;
    std::vector<CleanupProbeTarget> targets;
    std::map<std::string, CleanupProbeOutcome> answers;
    ProbePhaseLimits limits;
    std::vector<std::string> probed;
    std::vector<std::string> results;
    bool exhausted;
    std::string error;
  };
  // Room for 256 probes and 5 s, so neither budget should run out in the cases that use it, with
  // spacing and tick short enough to keep them quick.
  const ProbePhaseLimits fast{256, 5000ms, 1ms, 5ms};
  const std::vector<Case> cases{
      {"a key twice, and another key for the same address",
       {{"k1", "https://a.test/1", false}, {"k1", "https://a.test/1", false}, {"k2", "https://a.test/1", false}},
       {{"https://a.test/1", kGone}},
       fast,
       {"https://a.test/1"},
       {"k1=404", "k2=404"},
       false,
       ""},
      {"the same address with the other grant is probed again",
       {{"k1", "https://a.test/1", false}, {"k2", "https://a.test/1", true}},
       {{"https://a.test/1", kGone}},
       fast,
       {"https://a.test/1", "https://a.test/1"},
       {"k1=404", "k2=404"},
       false,
       ""},
      {"one key for two addresses",
       {{"k1", "https://a.test/1", false}, {"k1", "https://a.test/2", false}},
       {{"https://a.test/1", kGone}, {"https://a.test/2", kGone}},
       fast,
       {"https://a.test/1"},
       {},
       false,
       "source-cleanup-target-key-invalid"},
      {"a busy origin is not probed again",
       {{"k1", "https://a.test/1", false}, {"k2", "https://a.test:443/2", false}, {"k3", "https://b.test/3", false}},
       {{"https://a.test/1", kBusy}, {"https://a.test:443/2", kGone}, {"https://b.test/3", kGone}},
       fast,
       {"https://a.test/1", "https://b.test/3"},
       {"k1=503", "k3=404"},
       false,
       ""},
      {"an origin that did not answer is left alone",
       {{"k1", "https://a.test/1", false}, {"k2", "https://a.test/2", false}},
       {{"https://a.test/1", CleanupProbeOutcome{std::nullopt, false, true}}, {"https://a.test/2", kGone}},
       fast,
       {"https://a.test/1"},
       {"k1=-"},
       false,
       ""},
      {"the probe limit",
       {{"k1", "https://a.test/1", false}, {"k2", "https://b.test/2", false}, {"k3", "https://c.test/3", false}},
       {{"https://a.test/1", kGone}, {"https://b.test/2", kGone}, {"https://c.test/3", kGone}},
       {2, 5000ms, 1ms, 5ms},
       {"https://a.test/1", "https://b.test/2"},
       {"k1=404", "k2=404"},
       true,
       ""},
      {"a hanging probe is dropped at the deadline",
       {{"k1", "https://a.test/1", false}, {"k2", "https://hang.test/2", false}, {"k3", "https://c.test/3", false}},
       {{"https://a.test/1", kGone}, {"https://c.test/3", kGone}},
       {256, 300ms, 1ms, 5ms},
       {"https://a.test/1", "https://hang.test/2"},
       {"k1=404"},
       true,
       ""},
      {"a failed probe fails the phase",
       {{"k1", "https://a.test/1", false}, {"k2", "https://b.test/2", false}},
       {{"https://a.test/1", CleanupProbeOutcome{500, false, false}}, {"https://b.test/2", kGone}},
       fast,
       {"https://a.test/1"},
       {},
       false,
       "storage-lock"},
  };
  for (const auto& test : cases) {
    FakeProbe fake;
    fake.answers = test.answers;
    auto phase = run_cleanup_probe_phase(test.targets, fake.probe(), {}, test.limits);
    // Compared before the error branch, so failing cases also prove how far the phase got: a key
    // with two addresses is rejected before the second is probed.
    EXPECT_EQ(fake.probed, test.probed) << test.name;
    if (!test.error.empty()) {
      ASSERT_FALSE(phase) << test.name;
      EXPECT_EQ(phase.error().code, test.error) << test.name;
      continue;
    }
    ASSERT_TRUE(phase) << test.name << ": " << phase.error().code;
    EXPECT_EQ(keys_of(*phase), test.results) << test.name;
    EXPECT_EQ(phase->budget_exhausted, test.exhausted) << test.name;
    EXPECT_EQ(phase->checked_targets, fake.spans.size()) << test.name;
  }
}

// Two unparseable addresses sit between two addresses of one origin, so the spans 0 to 3 belong to
// k1 to k4 in order and show both the paced and the unpaced path.
TEST(CleanupProbePhase, ProbesOfOneOriginAreSpacedApart) {
  FakeProbe fake;
  fake.answers = {{"https://a.test/1", kGone}, {"https://a.test/2", kGone}, {"not a url", kGone},
                  {"also not", kGone}};
  const std::vector<CleanupProbeTarget> targets{{"k1", "https://a.test/1", false},
                                                {"k2", "not a url", false},
                                                {"k3", "also not", false},
                                                {"k4", "https://a.test/2", false}};
  auto phase = run_cleanup_probe_phase(targets, fake.probe(), {}, {256, 5000ms, 150ms, 10ms});
  ASSERT_TRUE(phase) << phase.error().code;
  ASSERT_EQ(fake.spans.size(), 4u);
  // Addresses without an origin are not paced; the second probe of a.test waits for its turn.
  EXPECT_LT(fake.spans[2].first - fake.spans[0].second, 150ms);
  // Measured from the end of the first probe to the start of the fourth. The phase sets the next
  // start only after the probe has returned, so the gap cannot be shorter than the 150 ms spacing.
  EXPECT_GE(fake.spans[3].first - fake.spans[0].second, 150ms);
  // The host is lower-cased and the default port dropped; below, 8080 is kept while path and query
  // are left out.
  EXPECT_EQ(probe_origin_key("https://A.test:443/x"), "https://a.test");
  EXPECT_EQ(probe_origin_key("http://a.test:8080/x?y"), "http://a.test:8080");
  EXPECT_EQ(probe_origin_key("not a url"), std::nullopt);
}

TEST(CleanupProbePhase, ARefusedAdmissionEndsARunningProbeWithinATick) {
  FakeProbe fake;  // every probe hangs
  // Written by the canceller thread and read by the phase through `admit`, hence atomic.
  std::atomic<bool> canceled{false};
  const database::InterruptCheck admit = [&]() -> Result<void> {
    if (canceled.load()) return fail("canceled");
    return {};
  };
  // Declared after the flag it writes, so it is joined before the flag is destroyed, even when an
  // assertion leaves the test early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    canceled.store(true);
  });
  const auto began = Clock::now();
  // The 20 s budget is far beyond the 100 ms cancellation, so only the refused admission can end
  // the run in time.
  auto phase = run_cleanup_probe_phase({{"k1", "https://a.test/1", false}}, fake.probe(), admit,
                                       {256, 20'000ms, 350ms, 50ms});
  ASSERT_FALSE(phase);
  EXPECT_EQ(phase.error().code, "canceled");
  // The expected end is about 100 ms plus one 50 ms tick and the fake's 2 ms poll; one second
  // leaves slack for a loaded machine.
  EXPECT_LT(Clock::now() - began, 1s);
  EXPECT_EQ(fake.probed.size(), 1u);
}

}  // namespace
}  // namespace zorvex::source_commands
