// The series identity lookup: what the user typed, sent to the public TV series service as a
// show search, a person search and, for a person whose name matches the text exactly, that
// person's cast credits; answered as a few suggestions with years and network.
//
// The reading of the service's answers (pure functions over parsed JSON, read first) is kept
// apart from the requests (lookup_series_identity). The only state that outlives a lookup is
// the process-wide rate-limit gate, set when the service answers 429.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::discovery {
struct NetworkAccess;
}

namespace zorvex::catalog {

inline constexpr std::string_view kSeriesAttribution = "Show information from TVmaze (CC BY-SA 4.0)";
inline constexpr std::string_view kSeriesUserAgent = "Zorvex/0.1 (user initiated series lookup)";
inline constexpr std::size_t kSeriesResponseLimit = 1048576;

struct SeriesShow {
  std::string name;  // trimmed
  std::optional<std::int32_t> premiered_year;
  std::optional<std::int32_t> ended_year;
  std::optional<std::string> network;  // as received
};

struct SeriesPerson {
  std::string name;
  std::vector<SeriesShow> shows;  // at most 12
};

struct SeriesLookupReply {
  std::vector<SeriesShow> shows;  // at most 5, in the service's order
  std::optional<SeriesPerson> person;
  std::string attribution = std::string(kSeriesAttribution);
};

// The trimmed query: at least 2 characters, at most 128 bytes, no control character, no "://".
// Error: "series-query-invalid".
Result<std::string> validate_series_query(std::string_view text);

// NFKC, full lower case, white-space runs as single spaces, ends trimmed: how names compare.
std::string series_name_key(std::string_view text);

// One show object of the service, or nothing when its name is unusable.
std::optional<SeriesShow> read_series_show(const boost::json::value& show);

// The show search's answer: elements scoring at least 0.5 with a usable show, one per (name key,
// premiered year), at most 5. Error: "series-response-invalid" (not an array of at most 50).
Result<std::vector<SeriesShow>> choose_search_shows(const boost::json::value& answer);

struct SeriesPersonMatch {
  std::uint64_t id = 0;
  std::string name;  // trimmed
};
// The person search's answer: the first person scoring at least 0.85, with a non-zero id and a
// name whose key equals the query's. Error: "series-response-invalid".
Result<std::optional<SeriesPersonMatch>> choose_person(const boost::json::value& answer, std::string_view query);

// The cast credits' embedded shows, one per name key, by premiered year (none last), then name
// bytes; at most 12. Error: "series-response-invalid" (not an array of at most 2000).
Result<std::vector<SeriesShow>> choose_person_shows(const boost::json::value& answer);

// The pause a 429 answer asks for: Retry-After in whole seconds (tab and visible ASCII only, an
// optional "+"), else 10; at most 120.
std::chrono::seconds series_retry_after(std::optional<std::string_view> header);

// Process-wide: while closed, every lookup request is refused without being sent.
class SeriesRateGate {
 public:
  using Clock = std::chrono::steady_clock;
  static SeriesRateGate& shared();
  bool closed(Clock::time_point now) const;
  void close_until(Clock::time_point until);

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> blocked_until_;  // guarded by mutex_
};

// Runs the lookup against "https://" + `host`, resolving and connecting through `access`
// (production: the system resolver and direct connections). Blocking: call it from a worker.
// `stop` cancels it. Errors: "series-query-invalid", "series-network-unavailable",
// "series-destination-refused", "series-url-invalid", "series-rate-limited",
// "series-response-refused", "series-response-limit", "series-response-invalid",
// "series-canceled". No partial reply.
Result<SeriesLookupReply> lookup_series_identity(std::string_view query, std::string_view host,
                                                 const discovery::NetworkAccess& access, std::stop_token stop);

}  // namespace zorvex::catalog

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::SeriesShow> {
  using T = zorvex::catalog::SeriesShow;
  static constexpr std::string_view name = "SeriesShow";
  static constexpr auto members =
      std::make_tuple(field("name", &T::name), field("premieredYear", &T::premiered_year),
                      field("endedYear", &T::ended_year), field("network", &T::network));
};

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::SeriesPerson> {
  using T = zorvex::catalog::SeriesPerson;
  static constexpr std::string_view name = "SeriesPerson";
  static constexpr auto members = std::make_tuple(field("name", &T::name), field("shows", &T::shows));
};

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::SeriesLookupReply> {
  using T = zorvex::catalog::SeriesLookupReply;
  static constexpr std::string_view name = "SeriesLookupReply";
  static constexpr auto members = std::make_tuple(field("shows", &T::shows), field("person", &T::person),
                                                  field("attribution", &T::attribution));
};
