// The XMLTV reader on a generated guide of about 64 MiB (the largest text a guide job reads: 380
// channels over 14 days from the XMLTV generator beside the shared data), against a bare
// libxml2 pull-reader pass over the same text (every node read, every text value looked at,
// nothing kept), paired per iteration; goal: within 3x of the bare pass. Also reported: the
// parsed programmes and the growth of the resident set over the first parse, to compare with
// the size of the text.
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bench_size.h"
#include "bench_timing.h"
#include "xmltv_generator.h"
#include "guide/xmltv_reader.h"

namespace {

using namespace zorvex;

constexpr int kFullChannels = 380;
constexpr int kFullDays = 14;

using bench::run_xmltv_generator;

const std::string& generated_text() {
  static const std::string text = [] {
    const int channels = bench::bench_size(kFullChannels);
    return run_xmltv_generator(channels, channels == kFullChannels ? kFullDays : 1);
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

// Every node of the document read in order, the value of every text node looked at.
std::size_t bare_libxml2_pass(const std::string& text) {
  xmlTextReaderPtr reader = xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                               XML_PARSE_NONET | XML_PARSE_HUGE);
  if (reader == nullptr) throw std::runtime_error("libxml2 reader");
  std::size_t seen = 0;
  int status = 0;
  while ((status = xmlTextReaderRead(reader)) == 1) {
    if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_TEXT) {
      const xmlChar* value = xmlTextReaderConstValue(reader);
      if (value != nullptr) seen += static_cast<std::size_t>(value[0]);
    }
    ++seen;
  }
  xmlFreeTextReader(reader);
  if (status != 0) throw std::runtime_error("libxml2 refused the guide");
  return seen;
}

void BM_ParseGeneratedGuide(benchmark::State& state) {
  const std::string& text = generated_text();
  const std::atomic<bool> cancel{false};
  std::size_t programmes = 0;
  long growth_kib = -1;
  bench::run_paired(
      state,
      [&] {
        const long before = resident_kib();
        double elapsed = 0;
        {
          std::expected<guide::ParsedGuide, std::string> parsed;
          elapsed = bench::milliseconds_of([&] { parsed = guide::parse_xmltv_guide(text, guide::kGuideJobParseLimits, cancel); });
          if (!parsed) throw std::runtime_error(parsed.error());
          programmes = parsed->programs.size();
          if (growth_kib < 0) growth_kib = resident_kib() - before;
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
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["rss_growth_mib"] = static_cast<double>(growth_kib) / 1024.0;
}

}  // namespace

BENCHMARK(BM_ParseGeneratedGuide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK_MAIN();
