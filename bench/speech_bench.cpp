// Voice search on real audio: a 2-second spoken phrase played into a PulseAudio daemon the bench
// starts for itself, the local recognizer listening to its default source.
//   BM_SpeechEndToReply: from the end request (speech_end) to the recognition's outcome, with
//     the counter end_to_reply_vs_limit the time over the worker's 700 ms bound for a final
//     result after the end of speech (goal: below 1).
//   BM_SpeechListeningMemory: the process's resident memory while a recognition listens
//     (rss_listening_mib), its growth over the idle process (rss_growth_mib) and that growth over
//     the size of the model files loaded (growth_vs_model, how much the decoder adds).
// The phrase lasts ZORVEX_BENCH_SIZE milliseconds (2000 in a full run). Without the sound tools
// or the model the benchmarks report it and do not run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "bench_memory.h"
#include "bench_size.h"
#include "platform/speech_pocketsphinx.h"
#include "platform/speech_sound_server_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvex::platform;
using namespace std::chrono_literals;

bool capture_open() {
  FILE* out = popen("pactl list short source-outputs 2>/dev/null", "r");
  if (!out) return false;
  char line[256];
  const bool any = fgets(line, sizeof line, out) != nullptr;
  pclose(out);
  return any;
}

struct Fixture {
  Fixture() {
    missing = testing::missing_sound_tools();
    if (!missing.empty()) return;
    server = std::make_unique<testing::SoundServer>(dir / "pulse");
    if (!server->start()) {
      missing = "the bench's PulseAudio daemon did not start";
      return;
    }
    const auto spoken = dir / "spoken.wav";
    const std::string length = std::to_string(zorvex::bench::bench_size(2000) / 1000.0);
    // A search phrase of about two seconds, cut or padded to exactly the length.
    if (!testing::speak("classic movies and the evening news", spoken) ||
        !testing::run({"sox", spoken.string(), phrase.string(), "pad", "0", "2", "trim", "0", length})) {
      missing = "the phrase could not be spoken";
    }
  }
  ~Fixture() {
    server.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // One recognition on its own thread, listening.
  std::thread listen(SpeechSharedState& state) {
    std::thread thread([&state] {
      PocketSphinxRecognizer recognizer;
      auto outcome = recognizer.recognize(state, "Language=409");
      std::lock_guard lock(state.slot_mutex);
      state.outcome = std::move(outcome);
      state.finished.store(true);
    });
    while (!capture_open()) std::this_thread::sleep_for(10ms);
    return thread;
  }

  fs::path dir = fs::temp_directory_path() / ("zorvex-speech-bench-" + std::to_string(getpid()));
  fs::path phrase = dir / "phrase.wav";
  std::unique_ptr<testing::SoundServer> server;
  std::string missing;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// First, so the idle reading is of a process that has not loaded a model yet.
void BM_SpeechListeningMemory(benchmark::State& state) {
  auto& f = fixture();
  if (!f.missing.empty()) return state.SkipWithError(("cannot run: " + f.missing).c_str());
  const double idle = zorvex::bench::status_mib("VmRSS");
  double listening = 0;
  for (auto _ : state) {
    SpeechSharedState session;
    std::thread thread = f.listen(session);
    std::this_thread::sleep_for(300ms);
    listening = zorvex::bench::status_mib("VmRSS");
    session.control.store(kSpeechCancelRequested);
    thread.join();
  }
  const fs::path model = "/usr/share/pocketsphinx/model/en-us";
  double model_mib = 0;
  for (const auto& entry : fs::recursive_directory_iterator(model)) {
    if (entry.is_regular_file() && entry.path().filename() != "en-us-phone.lm.bin") {
      model_mib += static_cast<double>(entry.file_size()) / (1024.0 * 1024.0);
    }
  }
  state.counters["rss_listening_mib"] = listening;
  state.counters["rss_growth_mib"] = listening - idle;
  state.counters["growth_vs_model"] = (listening - idle) / model_mib;
}
BENCHMARK(BM_SpeechListeningMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SpeechEndToReply(benchmark::State& state) {
  auto& f = fixture();
  if (!f.missing.empty()) return state.SkipWithError(("cannot run: " + f.missing).c_str());
  double total = 0;
  for (auto _ : state) {
    SpeechSharedState session;
    std::thread thread = f.listen(session);
    f.server->play(f.phrase);  // returns once the phrase has been played
    const auto ended = std::chrono::steady_clock::now();
    session.control.store(kSpeechEndRequested);
    while (!session.finished.load()) std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - ended;
    thread.join();
    state.SetIterationTime(took.count());
    total += took.count();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["end_to_reply_ms"] = mean * 1000;
  state.counters["end_to_reply_vs_limit"] = mean / 0.7;
}
BENCHMARK(BM_SpeechEndToReply)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
