#include "accounts/account_playback_owner/stream_addresses.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "accounts/account_media_store.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

std::optional<std::string> lower_path(std::string_view address) {
  const auto parsed = discovery::parse_url(address);
  if (!parsed) return std::nullopt;
  std::string path = parsed->path;
  std::ranges::transform(path, path.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return path;
}

struct WorkingExtensions {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> by_account;
};

WorkingExtensions& working_extensions() {
  static WorkingExtensions map;
  return map;
}

}  // namespace

std::optional<std::string> stream_extension(std::string_view address) {
  const auto path = lower_path(address);
  if (!path || path->size() <= 2) return std::nullopt;
  if (path->ends_with(".ts")) return "ts";
  if (path->size() > 4 && path->ends_with(".m3u8")) return "m3u8";
  return std::nullopt;
}

std::optional<std::string> media_hint_for_address(std::string_view address) {
  const auto path = lower_path(address);
  if (!path) return std::nullopt;
  if (path->size() > 4 && path->ends_with(".m3u8")) return "hls";
  if (path->size() >= 3 && path->ends_with(".ts")) return "mpegts";
  const std::string_view last = std::string_view(*path).substr(path->rfind('/') + 1);
  if (!last.empty() && std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; })) return "mpegts";
  return std::nullopt;
}

std::string vod_media_hint(std::string_view extension) {
  if (extension == "ts") return "mpegts";
  if (extension == "m3u8") return "hls";
  return "file";
}

std::optional<std::string> remembered_extension(std::string_view account_id) {
  auto& map = working_extensions();
  std::lock_guard lock(map.mutex);
  const auto found = map.by_account.find(account_id);
  if (found == map.by_account.end()) return std::nullopt;
  return found->second;
}

void record_working_extension(std::string_view account_id, std::string_view address) {
  const auto extension = stream_extension(address);
  if (!extension) return;
  auto& map = working_extensions();
  std::lock_guard lock(map.mutex);
  map.by_account.insert_or_assign(std::string(account_id), *extension);
}

ChosenStream choose_stream_address(const std::vector<std::string>& candidates,
                                   const std::optional<std::string>& remembered, bool alternate) {
  if (candidates.empty()) return {};
  const std::string& primary = candidates.front();
  auto parsed = discovery::parse_url(primary);
  if (!parsed) return {primary, false};
  const std::string path = parsed->path;
  if (path.size() < 3 || !path.contains("/live/")) return {primary, false};
  std::string other;
  if (path.ends_with(".ts")) {
    other = path.substr(0, path.size() - 3) + ".m3u8";
  } else if (path.size() >= 5 && path.ends_with(".m3u8")) {
    other = path.substr(0, path.size() - 5) + ".ts";
  } else {
    return {primary, false};
  }
  parsed->path = other;
  const std::string alternate_address = parsed->href();
  const auto found = std::ranges::find(candidates, alternate_address);
  if (found == candidates.end()) return {primary, false};
  std::string lead = primary;
  std::string second = *found;
  if (remembered && stream_extension(*found) == remembered) std::swap(lead, second);
  if (!alternate) return {lead, true};
  return {second, false};
}

Result<void> check_stored_media_address(std::string_view address) {
  // The catalog's writer ran the same check; a start runs it again on every address of the page
  // it decrypts, with HTTP allowed.
  return check_stream_url(address, true);
}

}  // namespace zorvex::accounts
