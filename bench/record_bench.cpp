// Typed record writing and reading against Boost.JSON's untyped serialize and parse of the same
// bytes: a catalog-like document of 10,000 channel records with 12 members each.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "common/record.h"

#include "bench_size.h"

namespace bench {

// Mixes strings, a string list, two integer widths, a double, a bool and an optional, so a single
// record exercises each of these value kinds.
struct Channel {
  std::string id, name, url, logo, group, country;
  std::vector<std::string> languages;
  std::uint64_t added_ms = 0;
  std::uint32_t bitrate = 0;
  double score = 0;
  bool favorite = false;
  std::optional<std::string> guide_id;
};

struct Catalog {
  std::uint32_t schema_version = 1;
  std::vector<Channel> channels;
};

}  // namespace bench

template <>
struct zorvex::record::RecordInfo<::bench::Channel> {
  static constexpr std::string_view name = "Channel";
  // Each entry ties a JSON key to a field by member pointer, and the two spellings are
  // independent: added_ms is keyed as addedMs. A field added to Channel needs an entry here too.
  // guideId alone is registered as Optional, matching its std::optional type.
  static constexpr auto members = std::make_tuple(
      field("id", &::bench::Channel::id), field("name", &::bench::Channel::name), field("url", &::bench::Channel::url),
      field("logo", &::bench::Channel::logo), field("group", &::bench::Channel::group),
      field("country", &::bench::Channel::country), field("languages", &::bench::Channel::languages),
      field("addedMs", &::bench::Channel::added_ms), field("bitrate", &::bench::Channel::bitrate),
      field("score", &::bench::Channel::score), field("favorite", &::bench::Channel::favorite),
      field("guideId", &::bench::Channel::guide_id, Presence::Optional, Absent::Null));
};

template <>
struct zorvex::record::RecordInfo<::bench::Catalog> {
  static constexpr std::string_view name = "Catalog";
  static constexpr auto members = std::make_tuple(field("schemaVersion", &::bench::Catalog::schema_version),
                                                  field("channels", &::bench::Catalog::channels));
};

namespace bench {
namespace {

// Derives each value from the index alone, with no random source, so runs of the same size work on
// identical data.
Catalog make_catalog() {
  // The last three groups hold non-ASCII text, so names and groups carry multi-byte UTF-8. Both
  // tables have six entries, which the % 6 indexes below rely on.
  static const char* const kGroups[] = {"News", "Sports", "Kids", "Música", "Документальные", "映画"};
  static const char* const kCountries[] = {"us", "in", "fr", "ru", "qa", "fo"};
  Catalog catalog;
  for (int i = 0, n = zorvex::bench::bench_size(10000); i < n; ++i) {
    Channel channel;
    // 100003 is prime, so ids stay distinct for the first 100003 channels but do not ascend: i = 1
    // gives channel-7919 and i = 13 gives channel-2944. The int product overflows from i = 271182.
    channel.id = "channel-" + std::to_string(i * 7919 % 100003);
    channel.name = std::string(kGroups[i % 6]) + " Channel " + std::to_string(i) + (i % 3 ? " HD" : "");
    // The cast makes the multiplication unsigned, so it wraps modulo 2^32 instead of overflowing a
    // signed int: i = 2 gives token 1013904226.
    channel.url = "https://stream" + std::to_string(i % 97) + ".example.net/live/" + std::to_string(i) +
                  "/index.m3u8?token=" + std::to_string(static_cast<unsigned>(i) * 2654435761u);
    channel.logo = "https://logos.example.org/" + std::to_string(i) + ".png";
    // The group changes after seven channels while the name's prefix changes with each one, so
    // they can differ: channel 8 is named Kids but grouped under Sports.
    channel.group = kGroups[(i / 7) % 6];
    channel.country = kCountries[i % 6];
    channel.languages = {i % 2 ? "eng" : "fra", "spa"};
    channel.added_ms = 1700000000000ull + static_cast<std::uint64_t>(i) * 1000;
    channel.bitrate = static_cast<std::uint32_t>(800000 + i * 13);
    // Cycles from 0.5 up to 0.995 in steps of 0.005, so most scores have a fractional part to
    // format and parse.
    channel.score = 0.5 + (i % 100) / 200.0;
    channel.favorite = i % 11 == 0;
    // Every fourth channel, starting with 0, keeps an empty guide_id, so both states of the
    // optional occur.
    if (i % 4) channel.guide_id = "guide." + std::to_string(i);
    catalog.channels.push_back(std::move(channel));
  }
  return catalog;
}

// Built on the first call and then shared by the benchmarks. Each of them calls this before its
// loop, which keeps the building out of the measured time.
const Catalog& catalog() {
  static const Catalog built = make_catalog();
  return built;
}

void TypedWriteAndRead(benchmark::State& state) {
  // Needed only for its length; the loop writes its own copy of the text.
  const std::string text = zorvex::record::write_text(catalog());
  for (auto _ : state) {
    std::string written = zorvex::record::write_text(catalog());
    auto read = zorvex::record::read_text<Catalog>(written);
    benchmark::DoNotOptimize(read);
  }
  // Doubled because each iteration passes over the text twice, once writing and once reading.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()) * 2);
}
BENCHMARK(TypedWriteAndRead)->Unit(benchmark::kMillisecond);

// The two halves of TypedWriteAndRead alone, to show which side a change moves.
void TypedWrite(benchmark::State& state) {
  const std::string text = zorvex::record::write_text(catalog());
  for (auto _ : state) {
    std::string written = zorvex::record::write_text(catalog());
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(TypedWrite)->Unit(benchmark::kMillisecond);

void TypedRead(benchmark::State& state) {
  const std::string text = zorvex::record::write_text(catalog());
  for (auto _ : state) {
    auto read = zorvex::record::read_text<Catalog>(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(TypedRead)->Unit(benchmark::kMillisecond);

void BoostSerializeAndParse(benchmark::State& state) {
  const std::string text = zorvex::record::write_text(catalog());
  // Parsed from the typed writer's output, so both libraries work on the same content.
  const boost::json::value value = boost::json::parse(text);
  for (auto _ : state) {
    std::string written = boost::json::serialize(value);
    auto read = boost::json::parse(written);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()) * 2);
}
BENCHMARK(BoostSerializeAndParse)->Unit(benchmark::kMillisecond);

void BoostSerialize(benchmark::State& state) {
  const boost::json::value value = boost::json::parse(zorvex::record::write_text(catalog()));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string written = boost::json::serialize(value);
    // Takes the length from Boost's own output, since its number formatting can make the text
    // differ in length from the typed writer's.
    bytes = written.size();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BoostSerialize)->Unit(benchmark::kMillisecond);

void BoostParse(benchmark::State& state) {
  const std::string text = zorvex::record::write_text(catalog());
  for (auto _ : state) {
    auto read = boost::json::parse(text);
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BoostParse)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
