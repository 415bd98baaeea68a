/*
 * Turns each change of the history into a lock, a read, an edit in memory and a rewrite of one
 * JSON document. The event rules apply twice: to new input before the lock is taken, and to each
 * stored event after a read, where one bad value refuses the whole document. Failures travel up as
 * error codes, and the old file stays in place until the atomic replacement at the end.
 */
#include "platform/diagnostic_events_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iostream>

#include "common/atomic_file.h"
#include "common/bounded_file.h"

namespace zorvex::platform::diagnostics {
namespace {

constexpr std::array<std::string_view, 5> kOperations = {"scan", "guide", "storage", "playback", "application"};
constexpr std::array<std::string_view, 3> kLevels = {"info", "warning", "error"};
// The part before the first hyphen must equal the event's operation. Removing an entry makes files
// that hold it unreadable, for clearing as well, since that reads first.
constexpr std::array<std::string_view, 21> kCodes = {
    "scan-started", "scan-paused", "scan-completed", "scan-catalog-changed",
    "scan-configuration-changed", "scan-cancel-unconfirmed", "scan-capacity", "scan-save-failed",
    "scan-failed", "playback-failed", "playback-recovering", "playback-audio-warning",
    "playback-health-canceled", "playback-health-save-failed", "application-archive-loc-unavailable",
    "application-archive-nasa-unavailable", "application-archive-commons-unavailable",
    "application-archive-commons-identification-required", "guide-failed",
    "guide-identity-unavailable", "storage-failed",
};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

bool reason_holds(std::string_view reason) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  // The length test comes first because front() needs a non-empty text. "a-" passes, "-a" does
  // not.
  return reason.size() >= 2 && reason.size() <= 64 && reason.front() != '-' &&
         std::all_of(reason.begin(), reason.end(), allowed);
}

// The canonical decimal form: digits only, no leading zero, fits 64 bits.
std::optional<std::uint64_t> canonical_id(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, hence the test of end, and takes leading zeros, hence
  // the round trip: "12x" fails the first, "007" gives 7 and fails the second.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() ||
      std::to_string(value) != text) {
    return std::nullopt;
  }
  return value;
}

bool disk_holds(const Disk& disk) {
  if (disk.schema_version != 1 || disk.next_id < 1 || disk.next_id > kIdLimit || disk.events.size() > kEventLimit) {
    return false;
  }
  // Ids must rise strictly from 1 and stay below next_id, gaps allowed: with next_id 5, the ids 2
  // and 4 pass, while a repeated 4 or a 5 does not.
  std::uint64_t previous = 0;
  for (const Event& event : disk.events) {
    const auto id = canonical_id(event.id);
    if (!id || *id <= previous || *id >= disk.next_id || event.timestamp_ms > kTimestampLimit ||
        !event_rules_hold(event.input())) {
      return false;
    }
    previous = *id;
  }
  return true;
}

}  // namespace

bool event_rules_hold(const EventInput& input) {
  if (!one_of(kOperations, input.operation) || !one_of(kLevels, input.level) || !one_of(kCodes, input.code)) {
    return false;
  }
  if (input.code.substr(0, input.code.find('-')) != input.operation) return false;
  // Tests presence, not value: a count of 0 on a guide event is refused too.
  const bool counted = input.checked || input.total || input.published;
  if (counted && input.operation != "scan") return false;
  for (const auto& count : {input.checked, input.total, input.published}) {
    if (count && *count > kCountLimit) return false;
  }
  // Without a total, the other two counts are held only to kCountLimit: published 11 fails against
  // total 10 but passes alone.
  if (input.total && ((input.checked && *input.checked > *input.total) ||
                      (input.published && *input.published > *input.total))) {
    return false;
  }
  return !input.reason || reason_holds(*input.reason);
}

Result<Disk> read_diagnostics_file(const std::filesystem::path& path) {
  auto bytes = read_bounded_file(path, kFileLimit);
  if (!bytes) {
    switch (bytes.error()) {
      case BoundedReadFailure::Missing:
        return Disk{};
      case BoundedReadFailure::NotRegular:
      case BoundedReadFailure::TooLarge:
        return fail("diagnostics-file-invalid");
      case BoundedReadFailure::ReadFailed:
        return fail("diagnostics-read-failed");
    }
  }
  auto disk = record::read_text<Disk>(*bytes);
  if (!disk || !disk_holds(*disk)) return fail("diagnostics-file-invalid");
  return std::move(*disk);
}

Result<void> write_diagnostics_file(const std::filesystem::path& path, const Disk& disk) {
  const auto directory = path.parent_path();
  if (directory.empty()) return fail("diagnostics-path-invalid");
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail("diagnostics-write-failed");
  const std::string text = record::write_text(disk);
  // The same limit as in the read, so a document too big to be read back is refused before the old
  // one is replaced.
  if (text.size() > kFileLimit) return fail("diagnostics-capacity");
  if (!replace_file_atomically(path, text)) return fail("diagnostics-write-failed");
  return {};
}

Result<EventPage> read_diagnostic_events_locked(Store& store) {
  // The guard lives until the function returns, so the lock spans the file access; ** goes through
  // the Result and then the guard.
  auto path = store.lock();
  if (!path) return std::unexpected(path.error());
  auto disk = read_diagnostics_file(**path);
  if (!disk) return std::unexpected(disk.error());
  return EventPage{.schema_version = 1, .events = std::move(disk->events)};
}

Result<Event> append_diagnostic_event_locked(Store& store, const EventInput& input, std::int64_t now_ms) {
  if (!event_rules_hold(input)) return fail("diagnostics-input-invalid");
  auto path = store.lock();
  if (!path) return std::unexpected(path.error());
  auto disk = read_diagnostics_file(**path);
  if (!disk) return std::unexpected(disk.error());
  // The last id handed out is kIdLimit - 1. next_id then equals kIdLimit, which disk_holds() still
  // accepts, so the history stays readable.
  if (disk->next_id >= kIdLimit) return fail("diagnostics-id-exhausted");
  if (now_ms < 0 || static_cast<std::uint64_t>(now_ms) > kTimestampLimit) return fail("diagnostics-clock-failed");
  const Event event{.id = std::to_string(disk->next_id),
                    .timestamp_ms = static_cast<std::uint64_t>(now_ms),
                    .operation = input.operation,
                    .level = input.level,
                    .code = input.code,
                    .reason = input.reason,
                    .checked = input.checked,
                    .total = input.total,
                    .published = input.published};
  ++disk->next_id;
  disk->events.push_back(event);
  // One erase is enough, since the read refuses more than kEventLimit events: 300 become 301, then
  // 300 again without the oldest.
  if (disk->events.size() > kEventLimit) disk->events.erase(disk->events.begin());
  if (auto written = write_diagnostics_file(**path, *disk); !written) return std::unexpected(written.error());
  // Logged only once the event is stored; the checked code and reason cannot contain a line break.
  if (event.code == "playback-recovering") {
    std::cerr << "[Zorv recovery] code=" << event.code << " reason=" << event.reason.value_or("unknown") << '\n';
  }
  return event;
}

Result<Cleared> clear_diagnostic_events_locked(Store& store) {
  auto path = store.lock();
  if (!path) return std::unexpected(path.error());
  auto disk = read_diagnostics_file(**path);
  if (!disk) return std::unexpected(disk.error());
  // next_id stays, so ids are not reused: after a last id of "12", the next append gets "13".
  disk->events.clear();
  if (auto written = write_diagnostics_file(**path, *disk); !written) return std::unexpected(written.error());
  return Cleared{};
}

}  // namespace zorvex::platform::diagnostics
