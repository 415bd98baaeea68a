/*
 * Checks a native video request field by field and stops at the first failure. An "open" must
 * carry an address that equals the one its owner serves, has the account media shape, or both,
 * depending on its flags; other actions may not carry source fields at all. The caller is expected
 * to pick the owner with native_video_source_owner, fetch that owner's address and pass it to the
 * validation as the known source. Nothing here keeps state.
 */
#include "playback/native_video.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "discovery/url.h"

namespace zorvex::playback {
namespace {

constexpr std::array kActions = {"open",   "play",  "seek",   "text",   "place",  "pause",
                                 "audio",  "close", "volume", "status", "replay", "buffer"};
// 7 x 24 x 3,600 x 1,000 ms; the limit itself is still accepted.
constexpr std::uint64_t kSevenDaysMs = 604'800'000;
constexpr double kMaxCssPixels = 16'384;

// Absent and false count alike here, unlike the presence tests in the validation.
bool is_true(const std::optional<bool>& flag) { return flag == true; }

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The length is in bytes and an empty track passes; bytes outside ASCII are refused.
bool is_track(std::string_view track) {
  return track.size() <= 64 && std::ranges::all_of(track, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == ':' || c == '_';
         });
}

// Without a true flag the known address is ignored and the shape alone decides. accountLive needs
// both shape and equality, so a served address of another shape still fails.
bool source_matches(const NativeVideoRequest& request, const std::optional<std::string>& known) {
  if (!request.url) return false;
  const std::string& url = *request.url;
  const bool equals_known = known && *known == url;
  if (is_true(request.public_live)) return equals_known;
  if (is_true(request.account_live)) return is_account_media_address(url) && equals_known;
  if (is_true(request.hls) || is_true(request.archive)) return equals_known;
  return is_account_media_address(url);
}

Result<void> invalid() { return fail("native-video-invalid"); }

}  // namespace

// Conflicting flags still get an owner here, the first in this order; the validation refuses them
// later.
NativeVideoSourceOwner native_video_source_owner(const NativeVideoRequest& request) {
  if (is_true(request.account_live)) return NativeVideoSourceOwner::AccountProxy;
  if (is_true(request.archive)) return NativeVideoSourceOwner::ArchiveProxy;
  if (is_true(request.hls) || is_true(request.public_live)) return NativeVideoSourceOwner::NativeLive;
  return NativeVideoSourceOwner::None;
}

bool is_account_media_address(std::string_view url) {
  const auto parsed = discovery::parse_url(url);
  if (!parsed || parsed->scheme != "http" || !parsed->host || parsed->host->text != "127.0.0.1") return false;
  if (!parsed->port || !parsed->username.empty() || !parsed->password.empty() || parsed->query ||
      parsed->fragment) {
    return false;
  }
  std::vector<std::string_view> segments;
  std::string_view path = parsed->path;
  if (!path.starts_with('/')) return false;
  path.remove_prefix(1);
  // Empty segments are kept, so a trailing slash yields a fifth segment and a double slash an
  // empty one; both then fail the shape test.
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    segments.push_back(path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return segments.size() == 4 && segments[0] == "account" && is_hex64(segments[1]) && segments[2] == "media" &&
         is_hex64(segments[3]);
}

Result<void> validate_native_video_request(const NativeVideoRequest& request,
                                           const std::optional<std::string>& known_source) {
  const std::string_view action = request.action;
  if (std::ranges::find(kActions, action) == kActions.end()) return invalid();
  if (request.session == 0) return invalid();

  if (action == "buffer" && !request.live_buffer) return invalid();
  if (request.live_buffer) {
    // A manual target must be 1 to 20 seconds; the automatic preference has nothing to check.
    if (const auto* manual = std::get_if<BufferManual>(&*request.live_buffer);
        manual && (manual->target_seconds < 1 || manual->target_seconds > 20)) {
      return invalid();
    }
    if (action != "buffer" && action != "open") return invalid();
  }
  if (action == "buffer" &&
      (request.rect || request.viewport || request.position_ms || request.volume || request.track)) {
    return invalid();
  }

  if (is_true(request.archive) &&
      (is_true(request.hls) || is_true(request.account_live) || is_true(request.public_live))) {
    return invalid();
  }
  if (is_true(request.account_live) && is_true(request.public_live)) return invalid();

  const bool matches = source_matches(request, known_source);
  if (action == "open") {
    // Only this mismatch has its own code, so a caller can tell a foreign address from a malformed
    // request.
    if (!matches) return fail("native-video-source-refused");
  } else if (request.url || request.archive || request.public_live || request.account_live || request.hls) {
    // Tests presence, not truth: a "pause" with hls set to false is refused too.
    return invalid();
  }

  // The finite test rejects NaN and infinities. Each number is checked alone, so left plus width
  // may exceed the limit.
  if (request.rect && !std::ranges::all_of(*request.rect, [](double v) {
        return std::isfinite(v) && v >= 0 && v <= kMaxCssPixels;
      })) {
    return invalid();
  }
  if (request.viewport &&
      !std::ranges::all_of(*request.viewport, [](std::int32_t v) { return v >= 1 && v <= 16'384; })) {
    return invalid();
  }
  if (request.position_ms && *request.position_ms > kSevenDaysMs) return invalid();
  if (request.volume && !(std::isfinite(*request.volume) && *request.volume >= 0 && *request.volume <= 1)) {
    return invalid();
  }
  if (request.track && !is_track(*request.track)) return invalid();

  if (request.rate || request.stream_ms) {
    if (action != "replay") return invalid();
    // Exact comparison works because these powers of two have exact binary forms.
    if (request.rate && *request.rate != 1 && *request.rate != 0.5 && *request.rate != 0.25 &&
        *request.rate != 0.125) {
      return invalid();
    }
    if (request.stream_ms && *request.stream_ms > kSevenDaysMs) return invalid();
  } else if ((action == "replay") != request.playing.has_value()) {
    // Reached only without rate and stream position: a replay must then say whether it plays, and
    // other actions must not.
    return invalid();
  }
  return {};
}

}  // namespace zorvex::playback
