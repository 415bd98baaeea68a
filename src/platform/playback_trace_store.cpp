#include "platform/playback_trace_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/playback_trace_rules.h"

namespace zorvex::platform::playback_trace {
namespace {

// A decimal part of the version text; nothing when it is empty, holds another character or
// does not fit 64 bits.
std::optional<std::uint64_t> version_part(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes when it is a regular file of at most kTraceFileLimit bytes. O_NOFOLLOW
// refuses a symbolic link at the path itself, and the checks run on the opened file, so a file
// swapped in between cannot slip past them. O_NONBLOCK keeps a FIFO from blocking the open.
std::optional<std::string> read_trace_file(const std::filesystem::path& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uintmax_t>(info.st_size) > kTraceFileLimit) {
    return std::nullopt;
  }
  // One byte more than allowed tells a file that grew after fstat.
  std::string bytes(kTraceFileLimit + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kTraceFileLimit) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

bool report_acceptable(const Report& report) {
  return report.schema_version == kTraceSchemaVersion &&
         report.records.size() <= kTraceRecordLimit &&
         std::all_of(report.records.begin(), report.records.end(), [](const Entry& entry) {
           return validate_playback_trace_record(entry.record, TraceStage::Load).has_value();
         });
}

std::optional<Report> read_stored_report(const std::filesystem::path& path) {
  const auto text = read_trace_file(path);
  if (!text) return std::nullopt;
  auto report = parse_trace_report(*text);
  if (!report || !report_acceptable(*report)) return std::nullopt;
  return std::move(*report);
}

std::mutex g_slot_mutex;
std::shared_ptr<Store> g_slot;  // guarded by g_slot_mutex; set once

}  // namespace

std::uint64_t trace_build_number(std::string_view version) {
  constexpr std::uint64_t kWeights[] = {1'000'000, 1'000, 1};
  std::uint64_t build = 0;
  std::size_t start = 0;
  for (const std::uint64_t weight : kWeights) {
    if (start > version.size()) break;  // fewer parts than three
    const std::size_t dot = std::min(version.find('.', start), version.size());
    const std::uint64_t part = version_part(version.substr(start, dot - start)).value_or(0);
    build = saturating_add(build, saturating_multiply(part, weight));
    start = dot + 1;
  }
  return build;
}

Report new_trace_report(std::string version, std::uint64_t build) {
  Report report;
  report.schema_version = kTraceSchemaVersion;
  report.version = std::move(version);
  report.build = build;
  report.platform = std::string(kTracePlatform);
  return report;
}

Store::Store(std::filesystem::path path, std::string version, Report report)
    : path_(std::move(path)),
      version_(std::move(version)),
      build_(trace_build_number(version_)),
      report_("playback-trace-lock", std::move(report)) {}

std::shared_ptr<Store> load_playback_trace_store(std::filesystem::path path, std::string version) {
  auto stored = read_stored_report(path);
  Report report =
      stored ? std::move(*stored) : new_trace_report(version, trace_build_number(version));
  return std::make_shared<Store>(std::move(path), std::move(version), std::move(report));
}

bool publish_playback_trace_store(std::shared_ptr<Store> store) {
  std::lock_guard lock(g_slot_mutex);
  if (g_slot || !store) return false;
  g_slot = std::move(store);
  return true;
}

std::shared_ptr<Store> playback_trace_slot() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

}  // namespace zorvex::platform::playback_trace
