/*
 * Judges an upstream answer from its status and headers alone, then separately the first body
 * bytes of the probe. The tests run in a fixed order and the first failure decides the code:
 * refusing statuses, content coding, media type, range, then length. Nothing is kept between
 * calls.
 */
#include "archives/archive_playback_proxy/media_reply.h"

#include <algorithm>
#include <string>

#include "discovery/text_scan.h"

namespace zorvex::archives {
namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Changes only A to Z, so the result does not depend on the locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

// The first header of that name wins; later duplicates are not looked at.
std::optional<std::string_view> find_header(const ArchiveUpstreamHead& reply, std::string_view name) {
  for (const auto& header : reply.headers) {
    if (equal_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// Only tab and visible ASCII.
bool is_visible_text(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

Result<std::uint64_t> check_archive_media_reply(const ArchiveUpstreamHead& reply, const std::optional<ArchiveByteRange>& range,
                                                std::uint64_t expected_size, std::string_view media_type) {
  if (reply.status == 401 || reply.status == 403) return fail("archive-media-access-refused");
  if (reply.status == 404 || reply.status == 410) return fail("archive-media-unavailable");
  if (reply.status == 429) return fail("archive-media-rate-limited");
  // A missing header means no coding. The value is compared with its case, so "Identity" is
  // refused.
  if (const auto coding = find_header(reply, "content-encoding"); coding && *coding != "identity") {
    return fail("archive-proxy-response-encoding-unverified", std::string(*coding));
  }
  std::string_view type = find_header(reply, "content-type").value_or("");
  // A type with control or non-ASCII bytes is emptied, so it fails the comparison below and stays
  // out of the error text.
  if (!is_visible_text(type)) type = {};
  // Parameters are dropped: "VIDEO/MP4 ; codecs=avc1" becomes "VIDEO/MP4". Without a semicolon the
  // whole text is kept.
  type = discovery::trim_white_space(type.substr(0, type.find(';')));
  if (!equal_ignoring_ascii_case(type, media_type)) return fail("archive-media-format-unverified", std::string(type));
  const auto content_range = find_header(reply, "content-range");
  std::uint64_t length = expected_size;
  if (range) {
    // Both ends are inclusive: 990 to 999 of 1000 gives "bytes 990-999/1000" and a length of 10.
    // The total is compared too, so a file whose size changed upstream is refused.
    const std::string wanted = "bytes " + std::to_string(range->start) + "-" + std::to_string(range->end) + "/" +
                               std::to_string(expected_size);
    if (reply.status != 206 || !content_range || !is_visible_text(*content_range) || *content_range != wanted) {
      return fail("archive-media-range-unverified");
    }
    length = range->end - range->start + 1;
  } else if (reply.status != 200 || content_range) {
    return fail("archive-proxy-refused", "unranged answer");
  }
  const auto stated = find_header(reply, "content-length");
  // Compared as text, so a form such as "010" is refused, as is a missing header.
  if (!stated || *stated != std::to_string(length)) return fail("archive-media-size-changed");
  return length;
}

ArchiveByteRange archive_probe_range(std::uint64_t expected_size) {
  // The lower bound of 1 keeps size 0 from wrapping below zero; it yields 0 to 0.
  return {0, std::clamp<std::uint64_t>(expected_size, 1, kArchiveProbeLimit) - 1};
}

Result<void> check_archive_probe_signature(std::string_view body, std::uint64_t expected_length,
                                           std::string_view media_type) {
  const bool webm = media_type == "video/webm";
  // The size tests come first, because substr(4, 4) throws on a body shorter than 4 bytes.
  const bool signed_ok = webm ? body.size() >= 4 && body.substr(0, 4) == "\x1a\x45\xdf\xa3"
                              : body.size() >= 8 && body.substr(4, 4) == "ftyp";
  if (!signed_ok || body.size() != expected_length) return fail("archive-media-container-unverified");
  return {};
}

}  // namespace zorvex::archives
