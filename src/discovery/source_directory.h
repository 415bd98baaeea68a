// The online source directory: the core's gateway to the code-hosting service's REST API. Only
// six request shapes on one API base are accepted (`check_directory_request_url`); answers are
// kept in a process-wide memory cache that serves fresh answers (under 900 s) without a request,
// revalidates older ones with their entity tag, and answers from a stale entry (up to 86,399 s)
// when the service fails or limits the rate. Every failure is a `DirectoryError` carrying what
// the front end needs to back off (status, Retry-After, the rate-limit reset time).
// Blocking and cancellable like the discovery client; thread-safe.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/record.h"
#include "discovery/http_client.h"

namespace zorvex::discovery {

inline constexpr std::size_t kDirectoryBodyLimit = 2 * 1024 * 1024;

struct SourceDirectorySettings {
  std::string api_base;  // "https://" + API host + "/"
};

// The success record ("httpStatus", "json", "cache").
struct DirectoryResult {
  std::uint16_t http_status = 200;
  boost::json::value json;  // an object or an array
  std::string cache;        // "network", "fresh-cache", "revalidated" or "stale-cache"
};

// The failure record ("code", then "httpStatus", "retryAfter", "rateLimitReset" when present).
struct DirectoryError {
  std::string code;
  std::optional<std::uint16_t> http_status;
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limit_reset;
};

using DirectoryOutcome = std::expected<DirectoryResult, DirectoryError>;

// The answers kept in memory: at most 128 entries and 16 MiB of addresses and bodies. Thread-safe;
// the lock is held for in-memory steps only.
class DirectoryCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kEntries = 128;
  static constexpr std::size_t kBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kFresh{900};
  static constexpr std::chrono::seconds kStale{86399};

  // The process's cache.
  static DirectoryCache& shared();

  struct Lookup {
    std::shared_ptr<const std::string> fresh_body;  // set: younger than 900 s
    std::optional<std::string> validator;           // an older entry's entity tag
  };
  Lookup lookup(std::string_view url, Clock::time_point now);
  // The body when the entry holds exactly this validator (its time becomes now), else null.
  std::shared_ptr<const std::string> revalidate(std::string_view url, std::string_view validator,
                                                Clock::time_point now);
  // The body of an entry at most 86,399 s old, else null.
  std::shared_ptr<const std::string> stale(std::string_view url, Clock::time_point now);
  void store(std::string_view url, std::optional<std::string> etag, std::string body, Clock::time_point now);
  std::size_t size() const;

 private:
  struct Entry {
    std::shared_ptr<const std::string> body;
    std::optional<std::string> validator;
    Clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by mutex_
  std::size_t bytes_ = 0;                               // guarded by mutex_
};

// Success, or "endpoint-refused".
std::expected<void, DirectoryError> check_directory_request_url(std::string_view url,
                                                                std::string_view api_base);
bool check_directory_segment(std::string_view text, std::size_t limit, bool slashes_allowed);
std::optional<std::string> percent_decode_segment(std::string_view text);
std::optional<std::uint64_t> parse_bounded_count(std::string_view text, std::uint64_t maximum);

// A status other than 200 as a failure ("http-rate-limited", "http-forbidden",
// "http-unavailable"); success for 200.
std::expected<void, DirectoryError> classify_directory_status(std::uint16_t status,
                                                              std::optional<std::string_view> retry_after,
                                                              std::optional<std::string_view> remaining,
                                                              std::optional<std::string_view> reset);
// "body-too-large", "body-invalid-utf8", "body-invalid-json".
std::expected<boost::json::value, DirectoryError> parse_directory_json(std::string_view body);

// One directory request: the cache, the conditional GET, the stale fallback.
DirectoryOutcome search_source_directory(std::string_view url, DirectoryCache& cache,
                                         const SourceDirectorySettings& settings, std::stop_token stop = {},
                                         const NetworkAccess& network = {},
                                         DirectoryCache::Clock::time_point (*now)() = &DirectoryCache::Clock::now);

std::string serialize_directory_error(const DirectoryError& error);
std::string write_directory_result(const DirectoryResult& result);

}  // namespace zorvex::discovery

namespace zorvex::record {

template <>
struct RecordInfo<discovery::DirectoryError> {
  using R = discovery::DirectoryError;
  static constexpr std::string_view name = "DirectoryError";
  static constexpr auto members = std::make_tuple(field("code", &R::code), field("httpStatus", &R::http_status),
                                                  field("retryAfter", &R::retry_after),
                                                  field("rateLimitReset", &R::rate_limit_reset));
};

template <>
struct RecordInfo<discovery::DirectoryResult> {
  using R = discovery::DirectoryResult;
  static constexpr std::string_view name = "DirectoryResult";
  static constexpr auto members =
      std::make_tuple(field("httpStatus", &R::http_status), field("json", &R::json), field("cache", &R::cache));
};

}  // namespace zorvex::record
