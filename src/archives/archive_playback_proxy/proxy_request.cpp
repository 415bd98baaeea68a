/*
 * Decides when a connection's bytes form one complete request head and turns that head into an
 * `ArchiveProxyRequest`. `archive_proxy_head_progress` must report `complete` first;
 * `parse_archive_proxy_request` then checks the request line, passes each header to
 * `apply_header`, and judges Host and cross-site use once all lines are read. The session supplies
 * the exact path, Host and file size to compare with. The first failure ends parsing, so a partly
 * filled request is never returned.
 */
#include "archives/archive_playback_proxy/proxy_request.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "discovery/text_scan.h"
#include "shell/page_origins.h"

namespace zorvex::archives {
namespace {

constexpr std::string_view kRangeUnit = "bytes=";
// Counts the bytes after "bytes=", not the whole header value.
constexpr std::size_t kRangeSpecLimit = 64;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

auto refused(std::string context) { return fail("archive-proxy-refused", std::move(context)); }
// Kept apart from `refused`: the range is well formed but selects nothing in the file.
auto unsatisfiable() { return fail("archive-proxy-range-unsatisfiable"); }

// Empty pieces are kept, so a doubled space in the request line gives four parts and is refused.
// There is always at least one piece, which makes `lines.front()` valid. The pieces point into
// `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + separator.size());
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// The parts of a head that the session judges after every line was read.
struct HeadFields {
  std::optional<std::string> host;
  bool cross_site = false;
};

// Expects a lower-cased name and a trimmed value. Names not listed here are accepted and ignored.
Result<void> apply_header(std::string_view name, std::string_view value, const ArchiveProxySessionState& session,
                          HeadFields& fields, ArchiveProxyRequest& request) {
  if (name == "host") {
    fields.host = std::string(value);
  } else if (name == "range") {
    auto range = parse_archive_proxy_range(value, session.expected_size);
    if (!range) return std::unexpected(range.error());
    request.has_range = true;
    request.range_start = range->start;
    request.range_end = range->end;
  } else if (name == "origin") {
    if (!shell::is_page_origin(value)) return refused("origin");
    request.origin = std::string(value);
  } else if (name == "content-length") {
    // An exact text match: a body is not accepted, and "00" is refused as well.
    if (value != "0") return refused("content-length");
  } else if (name == "sec-fetch-site") {
    // Noted but not judged here, since the Origin header that would permit it may come on a later
    // line.
    fields.cross_site = fields.cross_site || value == "cross-site";
  } else if (name == "transfer-encoding") {
    return refused("transfer-encoding");
  }
  return {};
}

Result<void> parse_request_line(std::string_view line, const ArchiveProxySessionState& session,
                                ArchiveProxyRequest& request) {
  const auto parts = split_on(line, " ");
  if (parts.size() != 3) return refused("request line");
  const auto method = parts[0];
  if (method != "GET" && method != "HEAD" && method != "OPTIONS") return refused("method");
  // Compared byte for byte without decoding, so a query string, a dot segment or an absolute URL
  // fails.
  if (parts[1] != session.expected_path) return refused("target");
  if (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1") return refused("version");
  request.is_head = method == "HEAD";
  request.is_options = method == "OPTIONS";
  return {};
}

}  // namespace

Result<std::uint64_t> parse_range_number(std::string_view text) {
  // Without this check an empty number would read as 0.
  if (text.empty()) return refused("range number");
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return refused("range number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a final digit 5 gives
    // exactly the 64-bit maximum and passes; for 6 the bound drops to 1844674407370955160 and the
    // number is refused.
    if (value > (kMax - digit) / 10) return refused("range number");
    value = value * 10 + digit;
  }
  return value;
}

Result<ArchiveByteRange> parse_archive_proxy_range(std::string_view value, std::uint64_t expected_size) {
  if (value.size() < kRangeUnit.size() || !value.starts_with(kRangeUnit)) return refused("range unit");
  const auto spec = value.substr(kRangeUnit.size());
  // Splits at the first dash; a second one ends up in `last` and fails the digit check.
  const auto dash = spec.find('-');
  if (spec.size() > kRangeSpecLimit || dash == std::string_view::npos) return refused("range form");
  const auto first = spec.substr(0, dash);
  const auto last = spec.substr(dash + 1);
  if (first.empty()) {
    auto suffix = parse_range_number(last);
    if (!suffix) return std::unexpected(suffix.error());
    // Also keeps `expected_size - 1` below from wrapping on an empty file.
    if (*suffix == 0 || expected_size == 0) return refused("suffix range");
    // With 1000 bytes, "-10" gives 990 to 999, and "-5000" is cut to the whole file, 0 to 999.
    return ArchiveByteRange{*suffix <= expected_size ? expected_size - *suffix : 0, expected_size - 1};
  }
  auto start = parse_range_number(first);
  if (!start) return std::unexpected(start.error());
  std::uint64_t end = expected_size == 0 ? 0 : expected_size - 1;
  if (!last.empty()) {
    auto stated = parse_range_number(last);
    if (!stated) return std::unexpected(stated.error());
    end = std::min(end, *stated);
  }
  // On an empty file every start is refused here, so the placeholder end of 0 is never returned.
  // "5-3" fails the second test.
  if (*start >= expected_size || *start > end) return unsatisfiable();
  return ArchiveByteRange{*start, end};
}

Result<ArchiveProxyRequest> parse_archive_proxy_request(std::string_view head, const ArchiveProxySessionState& session) {
  if (!discovery::is_valid_utf8(head)) return refused("head not UTF-8");
  const auto lines = split_on(head, "\r\n");
  ArchiveProxyRequest request;
  if (auto line = parse_request_line(lines.front(), session, request); !line) return std::unexpected(line.error());
  HeadFields fields;
  std::set<std::string> seen;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line = lines[i];
    // The closing CRLF CRLF leaves two empty pieces at the end of the split.
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refused("header line");
    // The name is not trimmed, so "Host " is a different header from "Host".
    auto name = ascii_lower(line.substr(0, colon));
    // Applies to ignored headers too, and to names that differ just in case.
    if (!seen.insert(name).second) return refused("repeated header " + name);
    const auto value = discovery::trim_white_space(line.substr(colon + 1));
    if (auto applied = apply_header(name, value, session, fields, request); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (!fields.host || *fields.host != session.host_value) return refused("host");
  if (fields.cross_site && !request.origin) return refused("cross-site without origin");
  return request;
}

Result<HeadProgress> archive_proxy_head_progress(std::string_view held) {
  // Comes before the search, so an oversized buffer is refused even if it holds a finished head.
  if (held.size() > kArchiveProxyHeadLimit) return refused("head too long");
  if (held.size() < kHeadEnd.size()) return HeadProgress::need_more;
  const auto end = held.find(kHeadEnd);
  if (end == std::string_view::npos) return HeadProgress::need_more;
  if (end + kHeadEnd.size() != held.size()) return refused("bytes after the head");
  return HeadProgress::complete;
}

// The range fields stay 0 when `has_range` is false, so readers must look at the flag first.
ArchiveTraceRequest archive_trace_request(const ArchiveProxyRequest& request) {
  const auto method = request.is_options ? ArchiveRequestMethod::options
                      : request.is_head  ? ArchiveRequestMethod::head
                                         : ArchiveRequestMethod::get;
  return {method, request.has_range, request.range_start, request.range_end};
}

}  // namespace zorvex::archives
