// The XMLTV reader against a bare libxml2 pull-reader pass over the same text (every node read,
// every text value looked at, nothing kept), paired per iteration, on two guides of at most the
// 64 MiB a guide job reads:
// - the generator's guide (the XMLTV generator beside the shared data: 380 channels over 14 days,
//   programmes with descriptions, categories and episode numbers);
// - a guide at the reader's caps, 100,000 channels and 500,000 programmes, written here with the
//   generator's channel names, short titles and categories, times in UTC (the generator's own
//   programmes are too large for 500,000 of them to fit in 64 MiB).
// Goal: the reader at least 0.7 times the speed of the bare pass (bare time over reader time),
// and a peak resident set during the parse under 256 MiB, the text itself included.
//
// Also a hostile guide whose one start tag carries N distinct attributes, at N/2, N and 2N
// (N = 200,000): the reader's time per attribute stays the same as N grows (the XML library
// under the reader once compared every pair, 93 s at 200,000; the bare pass still would, so it
// has no peer here).
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bare_xml_pass.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "xmltv_generator.h"
#include "guide/xmltv_reader.h"

namespace {

using namespace zorvex;

constexpr int kFullChannels = 380;
constexpr int kFullDays = 14;
constexpr int kCapChannels = 100'000;
constexpr int kCapProgrammes = 500'000;
constexpr std::size_t kGuideJobText = 64u << 20;

using bench::run_xmltv_generator;

const std::string& generated_text() {
  static const std::string text = [] {
    const int channels = bench::bench_size(kFullChannels);
    return run_xmltv_generator(channels, channels == kFullChannels ? kFullDays : 1);
  }();
  return text;
}

// Every match of the first group of `pattern` in the generator's guide.
std::vector<std::string> generated_values(const std::string& pattern) {
  std::vector<std::string> values;
  const std::regex expression(pattern);
  const std::string& text = generated_text();
  for (auto it = std::sregex_iterator(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(text.size(), 4u << 20)), expression);
       it != std::sregex_iterator() && values.size() < 4096; ++it)
    values.push_back((*it)[1]);
  if (values.empty()) throw std::runtime_error("the generator's guide holds no " + pattern);
  return values;
}

const std::string& guide_at_caps() {
  static const std::string text = [] {
    const std::size_t channels = static_cast<std::size_t>(bench::bench_size(kCapChannels));
    const std::size_t programmes = channels * (kCapProgrammes / kCapChannels);
    const auto names = generated_values("<display-name[^>]*>([^<]{1,20})</display-name>");
    const auto titles = generated_values("<title[^>]*>([^<]{1,16})</title>");
    const auto categories = generated_values("<category[^>]*>([^<]+)</category>");
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv>\n";
    for (std::size_t i = 0; i < channels; ++i)
      out += "<channel id=\"c" + std::to_string(i) + "\"><display-name>" + names[i % names.size()] +
             "</display-name></channel>\n";
    for (std::size_t i = 0; i < programmes; ++i) {
      const std::size_t channel = i % channels, hour = i / channels;
      char times[160];
      std::snprintf(times, sizeof times, "<programme start=\"2026121%zu%02zu0000\" stop=\"2026121%zu%02zu3000\"",
                    4 + hour / 24, hour % 24, 4 + hour / 24, hour % 24);
      out += times;
      out += " channel=\"c" + std::to_string(channel) + "\"><title>" + titles[i % titles.size()] + "</title>";
      if (i % 8 == 0) out += "<category>" + categories[i % categories.size()] + "</category>";
      out += "</programme>\n";
    }
    out += "</tv>\n";
    if (out.size() > kGuideJobText) throw std::runtime_error("the guide at the caps outgrew 64 MiB: " + std::to_string(out.size()));
    return out;
  }();
  return text;
}

long resident_kib() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::size_t bare_libxml2_pass(const std::string& text) {
  return bench::bare_libxml2_pass(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                                     XML_PARSE_NONET | XML_PARSE_HUGE));
}

using bench::peak_resident_kib;
using bench::reset_peak_resident;

void run_reader_against_bare(benchmark::State& state, const std::string& text) {
  const std::atomic<bool> cancel{false};
  std::size_t programmes = 0, channels = 0;
  long growth_kib = -1, peak_kib = -1, before_peak_kib = 0;
  bench::run_paired(
      state,
      [&] {
        const long before = resident_kib();
        if (peak_kib < 0) {
          reset_peak_resident();
          before_peak_kib = resident_kib();
        }
        double elapsed = 0;
        {
          std::expected<guide::ParsedGuide, std::string> parsed;
          elapsed = bench::milliseconds_of([&] { parsed = guide::parse_xmltv_guide(text, guide::kGuideJobParseLimits, cancel); });
          if (!parsed) throw std::runtime_error(parsed.error());
          programmes = parsed->programs.size();
          channels = parsed->channels.size();
          if (growth_kib < 0) growth_kib = resident_kib() - before;
          if (peak_kib < 0) peak_kib = peak_resident_kib();
          benchmark::DoNotOptimize(parsed->programs.data());
        }
        return elapsed;
      },
      [&] {
        std::size_t seen = 0;
        const double elapsed = bench::milliseconds_of([&] { seen = bare_libxml2_pass(text); });
        benchmark::DoNotOptimize(seen);
        return elapsed;
      });
  state.counters["text_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["channels"] = static_cast<double>(channels);
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["rss_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
  // The text and all the parse added to the resident set at its peak: what one guide job holds.
  state.counters["parse_peak_rss_mib"] =
      static_cast<double>(text.size()) / (1024.0 * 1024.0) + static_cast<double>(peak_kib - before_peak_kib) / 1024.0;
}

void BM_ParseOneTagOfManyAttributes(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(bench::bench_size(200'000)) * static_cast<std::size_t>(state.range(0)) / 2;
  std::string text = "<tv";
  for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  text += "><channel id=\"a\"><display-name>A</display-name></channel></tv>";
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    const double elapsed = bench::milliseconds_of([&] {
      const auto parsed = guide::parse_xmltv_guide(text, guide::kGuideJobParseLimits, cancel);
      if (!parsed) throw std::runtime_error(parsed.error());
    });
    state.SetIterationTime(elapsed / 1000.0);
    state.counters["attributes"] = static_cast<double>(count);
    state.counters["text_mib"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["ns_per_attribute"] = elapsed * 1e6 / static_cast<double>(count);
  }
}

void BM_ParseGeneratedGuide(benchmark::State& state) { run_reader_against_bare(state, generated_text()); }
void BM_ParseGuideAtTheCaps(benchmark::State& state) { run_reader_against_bare(state, guide_at_caps()); }

}  // namespace

BENCHMARK(BM_ParseGeneratedGuide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ParseGuideAtTheCaps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// Halves of N: N/2, N, 2N.
BENCHMARK(BM_ParseOneTagOfManyAttributes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
