// The discovery-unavailable list: source addresses that failed in a way that does not heal by
// itself ("placeholder-host", "dns-failure", "http-404", "http-410"), so later scans can pass
// them over. One JSON document, "discovery-unavailable-v1.json" in the data directory, owned by
// one `DiscoveryUnavailableStore`; entries live 30 days, at most 500 are kept (the newest win).
// Blocking file work: run it on the blocking pool. The commands belong to the command layer; the
// entry's reply record is declared at the end of this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/record.h"

namespace zorvex::discovery {

inline constexpr std::string_view kDiscoveryUnavailableFile = "discovery-unavailable-v1.json";
inline constexpr std::size_t kDiscoveryUnavailableEntries = 500;
inline constexpr std::size_t kDiscoveryUnavailableBytes = 524288;
inline constexpr std::uint64_t kDiscoveryUnavailableLifeMs = 2591999999;  // under 30 days

struct UnavailableEntry {
  std::string location;  // as the front end gave it
  std::string reason;
  std::uint64_t at_ms = 0;  // milliseconds since the Unix epoch
  friend bool operator==(const UnavailableEntry&, const UnavailableEntry&) = default;
};

// A location of at most 16384 bytes without controls, spaces or other white space that is an
// http or https address with a host and no user information; one of the four reasons.
bool unavailable_entry_valid(const UnavailableEntry& entry);
// Recorded at or before `now_ms`, and less than 30 days before it.
bool unavailable_entry_live(const UnavailableEntry& entry, std::uint64_t now_ms);

// The stored document: {"schemaVersion":1,"entries":[{"location","reason","atMs"},...]}, exactly
// these keys, at most 500 valid entries. Error: "discovery-unavailable-file-invalid".
Result<std::vector<UnavailableEntry>> parse_discovery_unavailable(std::string_view text);
std::string encode_discovery_unavailable(const std::vector<UnavailableEntry>& entries);

// The wall clock in milliseconds since the epoch. Error: "discovery-unavailable-clock".
Result<std::uint64_t> discovery_unavailable_now_ms();

// Thread-safe: one lock serialises every read and write of the file. An exception that escapes
// while the lock is held leaves it broken: every later call fails with
// "discovery-unavailable-lock".
class DiscoveryUnavailableStore {
 public:
  explicit DiscoveryUnavailableStore(std::filesystem::path data_directory);  // touches no file

  const std::filesystem::path& path() const { return path_; }

  // The live entries in file order; a missing file is an empty list. Errors:
  // "discovery-unavailable-lock", "discovery-unavailable-read-failed",
  // "discovery-unavailable-file-invalid".
  Result<std::vector<UnavailableEntry>> read_live(std::uint64_t now_ms);

  // Stamps the entries with `now_ms`, merges them over the live stored ones (a stored location
  // given again is replaced), keeps the newest 500 and rewrites the file atomically. A damaged
  // stored file is replaced. Success: the number of entries written. Errors:
  // "discovery-unavailable-limit", "discovery-unavailable-input-invalid",
  // "discovery-unavailable-lock", "discovery-unavailable-path-invalid",
  // "discovery-unavailable-write-failed", "discovery-unavailable-capacity".
  Result<std::size_t> record(const std::vector<UnavailableEntry>& entries, std::uint64_t now_ms);

 private:
  template <class Work>
  auto locked(Work work) -> decltype(work());

  std::filesystem::path path_;
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
};

}  // namespace zorvex::discovery

namespace zorvex::record {

// The `read_discovery_unavailable` reply's entries.
template <>
struct RecordInfo<discovery::UnavailableEntry> {
  using R = discovery::UnavailableEntry;
  static constexpr std::string_view name = "Entry";
  static constexpr auto members = std::make_tuple(
      field("location", &R::location), field("reason", &R::reason), field("atMs", &R::at_ms));
};

}  // namespace zorvex::record
