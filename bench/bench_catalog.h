// The catalog the catalog benchmarks write: 100,000 channels (bench_size.h) of one source, one address each;
// `renamed` names the one channel whose name differs, for the one-change cases.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "bench_size.h"

namespace zorvex::bench {

inline const int kBenchChannels = bench_size(100'000);

inline boost::json::value make_bench_catalog(const std::string& renamed = {}) {
  namespace json = boost::json;
  json::array sources{json::object{
      {"id", "s"}, {"name", "S"}, {"location", "https://s.test/l.m3u"}, {"kind", "url"}}};
  json::array channels;
  channels.reserve(static_cast<std::size_t>(kBenchChannels));
  for (int i = 0; i < kBenchChannels; ++i) {
    const std::string id = "channel-" + std::to_string(i);
    channels.push_back(
        json::object{{"id", id},
                     {"sourceId", "s"},
                     {"name", id == renamed ? "Renamed" : "Channel " + std::to_string(i)},
                     {"category", "news"},
                     {"urls", json::array{"https://s.test/" + std::to_string(i) + ".m3u8"}}});
  }
  return json::object{{"schemaVersion", 1}, {"sources", std::move(sources)}, {"channels", std::move(channels)}};
}

}  // namespace zorvex::bench
