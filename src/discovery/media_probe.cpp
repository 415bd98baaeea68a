/*
 * Decides whether an address leads to media by sampling what it refers to. After validation and an
 * optional pre-flight connection, verify_manifest_tree walks down the playlists and hands the
 * chosen segment to check_hls_key_and_map, then does the same for a separate audio playlist. One
 * ProbeContext goes by reference through the walk and carries the client, the stop token, the
 * manifests already visited and the request count. A failed check travels up as a ProbeVerdict and
 * result_of turns it into a record, while bad input, a client that cannot be built and
 * cancellation are returned as errors.
 */
#include "discovery/media_probe.h"

#include "discovery/deadline_stop.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The fourth playlist may still be a media playlist, but may not lead to a further variant.
constexpr int kManifestDepth = 4;
constexpr std::size_t kKeyBytes = 16;
constexpr auto kPreflightConnectBudget = milliseconds(1000);

// Pass only text with static storage, since the verdict travels up beyond the function that made
// it.
std::unexpected<ProbeVerdict> verdict(std::string_view reason) {
  return std::unexpected(ProbeVerdict{reason, std::nullopt});
}

enum class BodyKind { too_short, playlist, other };

BodyKind body_kind(std::string_view bytes) {
  // Three bytes are the least that can hold the UTF-8 byte order mark tested below.
  if (bytes.size() < 3) return BodyKind::too_short;
  // A byte order mark alone is enough to send the body to the playlist reader, which then accepts
  // or refuses it. A blank line before the tag makes the body "other".
  if (bytes.starts_with("#EXTM3U") || bytes.starts_with("\xef\xbb\xbf")) return BodyKind::playlist;
  return BodyKind::other;
}

// The caller names the verdict for text that is not UTF-8; errors from the reader are mapped alike
// for both callers.
std::expected<HlsPlaylist, ProbeVerdict> read_playlist(const ResourceSample& sample,
                                                       std::string_view not_utf8) {
  if (!is_valid_utf8(sample.bytes)) return verdict(not_utf8);
  auto playlist = parse_hls_manifest(sample.bytes, sample.url);
  // The reader's codes are static texts; keep the verdict's text static too.
  if (!playlist) {
    static constexpr std::string_view kReaderCodes[] = {
        "manifest-invalid",          "range-invalid",    "resource-url-invalid", "drm-unverified",
        "external-audio-unverified", "format-unverified"};
    for (const auto code : kReaderCodes) {
      // Returns the table's own entry rather than the error's code, which belongs to a result that
      // ends with this function.
      if (playlist.error().code == code) return verdict(code);
    }
    return verdict("manifest-invalid");
  }
  return std::move(*playlist);
}

std::expected<bool, ProbeVerdict> check_audio_rendition(ProbeContext& context, const Url& audio) {
  auto sample = probe_resource_range(context, playlist_request(audio));
  if (!sample) return std::unexpected(sample.error());
  auto playlist = read_playlist(*sample, "external-audio-unverified");
  if (!playlist) return std::unexpected(playlist.error());
  // The audio address must lead straight to a media playlist; a further variant is refused, not
  // followed.
  if (playlist->variant_url || !playlist->segment) return verdict("external-audio-unverified");
  return check_hls_key_and_map(context, *playlist->segment);
}

std::string_view status_of(std::string_view reason) {
  // The ending decides: "drm-unverified" gives "unverified", while "key-invalid" and "timeout"
  // give "unavailable". A new reason code must be worded with this in mind.
  if (reason.ends_with("unverified") || reason == "manifest-invalid") return "unverified";
  return "unavailable";
}

// The pre-flight connection, bounded by the first-response deadline.
std::optional<ProbeVerdict> preflight(const Url& url, Clock::time_point deadline,
                                      const HostResolver& resolver) {
  // The cast drops fractions, so less than one whole millisecond left counts as none.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
  if (left <= milliseconds::zero()) return ProbeVerdict{"slow-first-response", std::nullopt};
  const auto connected =
      resolve_and_connect(url, std::min(left, kPreflightConnectBudget), resolver);
  // Tested before the outcome of the connection, so even a connection that succeeds is too slow
  // once the deadline has passed.
  if (Clock::now() >= deadline) return ProbeVerdict{"slow-first-response", std::nullopt};
  if (connected) return std::nullopt;
  const auto& code = connected.error().code;
  // Also reached when the 1000 ms connect limit ends the attempt while the first-response deadline
  // is still ahead.
  if (code == "slow-connect") return ProbeVerdict{"slow-first-response", std::nullopt};
  if (code == "invalid-url") return ProbeVerdict{"invalid-url", std::nullopt};
  if (code == "dns-failure") return ProbeVerdict{"dns-failure", std::nullopt};
  return ProbeVerdict{"connectivity-failure", std::nullopt};
}

MediaResourcesResult result_of(const MediaProbeInput& input, const ProbeContext& context,
                               const std::expected<bool, ProbeVerdict>& outcome) {
  MediaResourcesResult result;
  if (outcome) {
    result.status = "resources-responded";
    result.reason_code = *outcome ? "encrypted-resources-responded" : "media-resources-responded";
  } else {
    result.status = status_of(outcome.error().reason);
    result.reason_code = outcome.error().reason;
    result.http_status = outcome.error().status;
  }
  // Taken from the context rather than the outcome, so a failed probe also reports how many
  // requests it made.
  result.checked_resources = context.request_count;
  result.request_id = input.request_id;
  if (context.header_retry) {
    result.header_retry_count = 1;
    result.header_retry_reason = "network-failure";
  }
  result.retry_after = context.retry_after;
  return result;
}

}  // namespace

std::expected<bool, ProbeVerdict> check_hls_key_and_map(ProbeContext& context,
                                                        const HlsSegment& segment) {
  std::vector<Url> keys;
  if (segment.key_url) keys.push_back(*segment.key_url);
  // The init section may use another key than the segment. A key shared by both is fetched once,
  // which saves one of the few requests allowed.
  if (segment.init_map && segment.init_map->key_url &&
      (!segment.key_url || segment.key_url->href() != segment.init_map->key_url->href())) {
    keys.push_back(*segment.init_map->key_url);
  }
  for (const auto& key : keys) {
    auto sample = probe_resource_range(context, key_request(key));
    if (!sample) return std::unexpected(sample.error());
    // An AES-128 key is exactly 16 bytes.
    if (sample->bytes.size() != kKeyBytes) return verdict("key-invalid");
  }
  const bool map_encrypted = segment.init_map && segment.init_map->key_url;
  if (segment.init_map) {
    auto sample = probe_resource_range(context, init_section_request(*segment.init_map));
    if (!sample) return std::unexpected(sample.error());
    // An encrypted init section cannot be recognised from its bytes.
    if (!map_encrypted && !is_media_sample(sample->bytes, std::nullopt)) {
      return verdict("init-map-unverified");
    }
  }
  auto sample = probe_resource_range(context, segment_request(segment));
  if (!sample) return std::unexpected(sample.error());
  // An encrypted segment has to respond, but its bytes are not examined, because ciphertext shows
  // no container format.
  if (segment.key_url) return true;
  if (!is_media_sample(sample->bytes, std::nullopt)) return verdict("media-format-unverified");
  // The segment is in the clear here, yet an encrypted init section still makes the result true.
  return map_encrypted;
}

std::expected<bool, ProbeVerdict> verify_manifest_tree(ProbeContext& context, const Url& start) {
  Url current = start;
  std::optional<Url> pending_audio;
  for (int pass = 1;; ++pass) {
    // Recorded before the fetch, so a cycle costs no further request: a to b and back to a ends
    // after two.
    if (!context.visited_manifests.insert(current.href()).second) {
      return verdict("manifest-cycle-unverified");
    }
    auto sample = probe_resource_range(context, playlist_request(current));
    if (!sample) return std::unexpected(sample.error());
    const auto kind = body_kind(sample->bytes);
    if (kind == BodyKind::too_short) return verdict("media-format-unverified");
    if (kind == BodyKind::other) {
      // A direct stream reached through a variant that names separate audio is refused even when
      // recognised, because that audio has not been checked.
      if (!is_media_sample(sample->bytes, std::nullopt) || pending_audio) {
        return verdict("media-format-unverified");
      }
      return false;
    }
    auto playlist = read_playlist(*sample, "manifest-invalid");
    if (!playlist) return std::unexpected(playlist.error());
    if (playlist->variant_url) {
      // Kept across passes: a deeper playlist without audio leaves the earlier choice in place,
      // and one with audio replaces it.
      if (playlist->audio_url) pending_audio = playlist->audio_url;
      // Tested after the playlist is read, so a chain that is too deep has used four requests.
      if (pass == kManifestDepth) return verdict("manifest-depth-unverified");
      current = *playlist->variant_url;
      continue;
    }
    auto video = check_hls_key_and_map(context, *playlist->segment);
    // A video failure is final, and the audio playlist is not requested after it.
    if (!video || !pending_audio) return video;
    auto audio = check_audio_rendition(context, *pending_audio);
    if (!audio) return audio;
    // One encrypted side is enough to mark the whole stream as encrypted.
    return *video || *audio;
  }
}

Result<MediaResourcesResult> probe_media_resources(const MediaProbeInput& input,
                                                   std::stop_token stop,
                                                   const NetworkAccess& network) {
  if (!is_health_budget(input.budget_ms) ||
      (input.first_response_ms &&
       (*input.first_response_ms < 1000 || *input.first_response_ms > input.budget_ms))) {
    return fail("invalid-health-budget");
  }
  const auto start = parse_url(input.url);
  if (!start) return fail("invalid-url", input.url.substr(0, 256));
  std::optional<Clock::time_point> first_response_deadline;
  if (input.first_response_ms) {
    // Set before the client is built, so that work counts against the first-response limit too.
    first_response_deadline =
        Clock::now() + milliseconds(static_cast<milliseconds::rep>(*input.first_response_ms));
  }
  auto client = health_budget_client(input.allow_http, input.budget_ms, network);
  if (!client) return std::unexpected(std::move(client.error()));

  ProbeContext context;
  context.first_response_deadline = first_response_deadline;
  context.budget_ms = input.budget_ms;
  context.allow_http = input.allow_http;
  context.client = std::make_shared<HttpClient>(std::move(*client));
  context.stop = stop;

  // A placeholder: both branches below assign the real outcome.
  std::expected<bool, ProbeVerdict> outcome = false;
  std::optional<ProbeVerdict> preflight_verdict;
  if (first_response_deadline) {
    const auto resolver = network.resolver ? network.resolver : std::make_shared<CachingResolver>();
    preflight_verdict = preflight(*start, *first_response_deadline, *resolver);
  }
  if (preflight_verdict) {
    // The walk is skipped, so the record reports 0 checked resources.
    outcome = std::unexpected(*preflight_verdict);
  } else {
    // The budget starts after the pre-flight connection.
    const DeadlineStop budget(
        stop, Clock::now() + milliseconds(static_cast<milliseconds::rep>(input.budget_ms)));
    // Replaces the caller's plain token, so the walk ends on the budget as well as on the caller's
    // stop.
    context.stop = budget.token();
    outcome = verify_manifest_tree(context, *start);
    // A walk cut short by the budget fails with whatever its last request reported; "timeout"
    // replaces that. A success stands even if the budget has just run out.
    if (!outcome && budget.expired()) outcome = verdict("timeout");
  }
  // Comes last so that a cancelled probe returns this error whatever the outcome was.
  if (stop.stop_requested()) return fail("canceled");
  return result_of(input, context, outcome);
}

}  // namespace zorvex::discovery
