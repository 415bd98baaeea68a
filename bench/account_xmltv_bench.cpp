// The account XMLTV reader (a streamed pass over a provider's guide file) against a bare libxml2
// pull-reader pass over the same file (every node read, every text value looked at, nothing
// kept), paired per iteration, on the XMLTV generator's guide (380 channels over 14 days) with
// every channel of the guide among the account's ids and a window holding every programme, once
// plain and once gzip. Goal: the reader no slower than the libxml2 SAX reading it replaced, which
// took about 2.0 (plain) and 1.7 (gzip) times the bare pass here (p99_ratio at most those), and a
// peak resident set growing with the accepted programmes, not with the file.
//
// Also a hostile file whose one start tag carries N distinct attributes, at N/2, N and 2N
// (N = 200,000): the time per attribute stays the same as N grows.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "accounts/account_xmltv_reader.h"
#include "bare_xml_pass.h"
#include "bench_size.h"
#include "bench_timing.h"
#include "xmltv_generator.h"

namespace {

using namespace zorvex;

constexpr int kFullChannels = 380;
constexpr int kFullDays = 14;

struct GuideFile {
  std::string path;
  std::unordered_set<std::string> ids;
  std::size_t bytes = 0;
};

std::string temp_path(const std::string& name) {
  return "/tmp/zorvex-account-xmltv-bench-" + std::to_string(::getpid()) + "-" + name;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

const GuideFile& generated_file(bool gzip) {
  static const std::string text = [] {
    const int channels = bench::bench_size(kFullChannels);
    return bench::run_xmltv_generator(channels, channels == kFullChannels ? kFullDays : 1);
  }();
  static const auto ids = [] {
    std::unordered_set<std::string> out;
    const std::regex expression("<channel id=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), expression); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1]);
    if (out.empty()) throw std::runtime_error("the generator's guide holds no channel");
    return out;
  }();
  static const GuideFile plain = [] {
    GuideFile file{temp_path("plain.xml"), ids, text.size()};
    write_file(file.path, text);
    return file;
  }();
  static const GuideFile zipped = [] {
    GuideFile file{temp_path("zipped.xml.gz"), ids, text.size()};
    gzFile out = gzopen(file.path.c_str(), "wb6");
    if (out == nullptr || gzwrite(out, text.data(), static_cast<unsigned>(text.size())) <= 0) throw std::runtime_error("gzip");
    gzclose(out);
    return file;
  }();
  return gzip ? zipped : plain;
}

std::size_t read_guide(const GuideFile& file) {
  auto content = accounts::read_account_guide_file(file.path, accounts::kAccountGuideContentMax);
  if (!content) throw std::runtime_error(content.error().code);
  const accounts::AccountGuideParse parse{&file.ids, std::numeric_limits<std::int64_t>::min() / 2,
                                          std::numeric_limits<std::int64_t>::max() / 2,
                                          accounts::kAccountGuideProgramsMax, [] { return Result<void>{}; }};
  auto guide = accounts::parse_account_xmltv(**content, parse);
  if (!guide) throw std::runtime_error(guide.error().code);
  return guide->programs.size();
}

std::size_t bare_libxml2_pass(const std::string& path) {
  return bench::bare_libxml2_pass(xmlReaderForFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_HUGE));
}

void run_reader_against_bare(benchmark::State& state, const GuideFile& file) {
  std::size_t programmes = 0;
  long peak_growth_kib = -1;
  bench::run_paired(
      state,
      [&] {
        const bool first = peak_growth_kib < 0;
        long before = 0;
        if (first) {
          bench::reset_peak_resident();
          before = bench::status_kib("VmRSS:");
        }
        const double elapsed = bench::milliseconds_of([&] { programmes = read_guide(file); });
        if (first) peak_growth_kib = bench::peak_resident_kib() - before;
        return elapsed;
      },
      [&] {
        std::size_t seen = 0;
        const double elapsed = bench::milliseconds_of([&] { seen = bare_libxml2_pass(file.path); });
        benchmark::DoNotOptimize(seen);
        return elapsed;
      });
  state.counters["content_mib"] = static_cast<double>(file.bytes) / (1024.0 * 1024.0);
  state.counters["programmes"] = static_cast<double>(programmes);
  state.counters["parse_peak_growth_mib"] = static_cast<double>(peak_growth_kib) / 1024.0;
}

void BM_ReadGeneratedGuide(benchmark::State& state) { run_reader_against_bare(state, generated_file(false)); }
void BM_ReadGeneratedGuideGzip(benchmark::State& state) { run_reader_against_bare(state, generated_file(true)); }

void BM_ReadOneTagOfManyAttributes(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(bench::bench_size(200'000)) * static_cast<std::size_t>(state.range(0)) / 2;
  std::string text = "<tv";
  for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"\"";
  text += "></tv>";
  GuideFile file{temp_path("attributes-" + std::to_string(count) + ".xml"), {"a"}, text.size()};
  write_file(file.path, text);
  for (auto _ : state) {
    const double elapsed = bench::milliseconds_of([&] { read_guide(file); });
    state.SetIterationTime(elapsed / 1000.0);
    state.counters["attributes"] = static_cast<double>(count);
    state.counters["ns_per_attribute"] = elapsed * 1e6 / static_cast<double>(count);
  }
  std::remove(file.path.c_str());
}

}  // namespace

BENCHMARK(BM_ReadGeneratedGuide)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReadGeneratedGuideGzip)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
// Halves of N: N/2, N, 2N.
BENCHMARK(BM_ReadOneTagOfManyAttributes)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(generated_file(false).path.c_str());
  std::remove(generated_file(true).path.c_str());
  return 0;
}
