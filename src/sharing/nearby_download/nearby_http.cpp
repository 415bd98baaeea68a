/*
 * Handles one HTTP exchange on a connected socket: it reads the request head within time and size
 * limits, parses it into a Request with a Route, writes the matching answer and closes the socket.
 * The share code and file name are compared only while the route is found, so the answering
 * functions work from the Route and the ServedFile. The counters passed in carry results back to
 * the share: visitors, downloads, failed guesses and the installed report. They also carry the
 * closed flag, which ends a pending read. Each answer announces that the connection closes, and
 * nothing after the first head is parsed.
 */
#include "sharing/nearby_download/nearby_http.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "common/ascii_case.h"
#include "common/settings.h"

namespace zorvex::sharing::nearby_download {
namespace {

using Clock = std::chrono::steady_clock;

void append(std::string& out, std::string_view part) { out += part; }
void append(std::string& out, std::uint64_t number) { out += std::to_string(number); }

// The parts (texts and unsigned numbers) joined.
template <class... Parts>
std::string cat(const Parts&... parts) {
  // The fold over the comma operator appends the parts strictly from left to right.
  std::string out;
  (append(out, parts), ...);
  return out;
}

// Bytes as MiB with one decimal.
std::string mebibytes(std::uint64_t size) {
  char text[32];
  // 1048576 is 1024 * 1024, so 15728640 bytes become "15.0".
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(size) / 1048576.0);
  return text;
}

// Total time for the whole head, however many reads it takes; a client that sends one byte at a
// time cannot extend it.
constexpr auto kHeadDeadline = std::chrono::seconds(10);
// Longest single wait in recv. It bounds how long a closed share goes unnoticed while a client is
// silent.
constexpr auto kReadWait = std::chrono::seconds(1);
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;
// Header lines looked at after the request line; later ones are ignored, not refused.
constexpr std::size_t kHeaderLines = 64;
constexpr std::size_t kValueCharacters = 512;
constexpr int kWriteTimeoutSeconds = 60;

struct KindInfo {
  std::string_view description;
  std::string_view name;
  bool android = false;
  bool windows = false;
  // Every kind runs on a device the page cannot name ("other").
};

KindInfo kind_info(FileKind kind) {
  switch (kind) {
    case FileKind::AndroidAll:
      return {"Zorvex for Android 7.0 or newer on ARM phones, tablets and TVs (32- and 64-bit).", "Android", true, false};
    case FileKind::Android64:
      return {"Zorvex for Android 7.0 or newer on 64-bit ARM phones, tablets and TVs.", "Android", true, false};
    case FileKind::Windows:
      return {"Zorvex for 64-bit Windows 10 or 11 with the Microsoft Edge WebView2 Runtime.", "Windows", false, true};
    case FileKind::Linux:
      break;
  }
  // Linux leaves both flags false, so it is offered only to devices classed as Other, which is
  // where a desktop Linux browser ends up.
  return {"Zorvex for 64-bit Linux on x86-64 PCs with GTK 3 and WebKitGTK 4.1.", "Linux", false, false};
}

// A recognised device must match the file's flag: an Android file is refused to a Windows PC. An
// unrecognised device is allowed every kind, and page_body adds a warning instead. Apple devices
// are refused every kind.
bool compatible(FileKind kind, DeviceKind device) {
  const auto info = kind_info(kind);
  switch (device) {
    case DeviceKind::Android:
      return info.android;
    case DeviceKind::Windows:
      return info.windows;
    case DeviceKind::Apple:
      return false;
    case DeviceKind::Other:
      break;
  }
  return true;
}

std::string_view device_phrase(DeviceKind device) {
  switch (device) {
    case DeviceKind::Android:
      return "an Android device";
    case DeviceKind::Apple:
      return "an iPhone, iPad or Mac";
    case DeviceKind::Windows:
      return "a Windows PC";
    case DeviceKind::Other:
      break;
  }
  return "this device";
}

constexpr std::string_view kFileHead = "HTTP/1.1 ";
// Goes only with the page. Nothing may be loaded or run except inline styles, which the template's
// style block needs; a script or image added to the page would be blocked until this policy is
// changed too.
constexpr std::string_view kPageSecurity =
    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\r\n";
constexpr std::string_view kWrongDevice = "This file won't run on this device.";

constexpr std::string_view kPageTemplate =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
    "<meta name=\"referrer\" content=\"no-referrer\"><title>Get Zorvex</title><style>"
    "body{margin:0;min-height:100vh;display:grid;place-items:center;font:17px/1.5 system-ui,'Segoe UI',Roboto,sans-serif;"
    "color:#eef3ff;background:linear-gradient(160deg,#121d38,#0a1128 70%)}"
    "main{box-sizing:border-box;width:min(480px,calc(100vw - 32px));padding:28px;border:1px solid #3d6280;"
    "border-top:3px solid #f58dca;border-radius:18px;background:#0c1530}"
    "h1{margin:0 0 8px;font-size:1.5rem}"
    "p{color:#b9c6dd}"
    "a{color:#83e9f5}"
    "a.button{display:inline-block;margin:12px 0;padding:12px 18px;border-radius:12px;color:#071022;"
    "background:#83e9f5;font-weight:700;text-decoration:none}"
    ".warn{padding:10px 12px;border-left:3px solid #f5c26b;color:#f5e2b8}"
    ".check{font-size:0.85rem}"
    "code{word-break:break-all;color:#dfe8f7}"
    "</style></head><body><main>{{BODY}}</main></body></html>";

// WrongCode and NotFound give the client the same 404; they differ only in that WrongCode is
// counted against the peer.
enum class Route : std::uint8_t { NotFound, WrongCode, Page, File, Installed };

// The route stays NotFound unless the request line is valid. The install fields are filled only
// together with Route::Installed, and an empty optional means the header was absent, which differs
// from a header with an empty value.
struct Request {
  bool head_only = false;
  Route route = Route::NotFound;
  std::string install_id;
  std::string install_sha256;
  std::optional<std::string> user_agent;
  std::optional<std::string> range;
  std::optional<std::string> if_range;
};

// True for empty text, so callers test the length themselves. The cast keeps bytes above 0x7F from
// turning negative where char is signed.
bool all_of(std::string_view text, auto predicate) {
  return std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)); });
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

std::string_view trim(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The first `count` characters of UTF-8 text (continuation bytes stay with their character).
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With count 1 and the
    // bytes C3 A9 31, C3 raises seen to 1, A9 is passed over, and 31 starts a second character, so
    // the cut falls at index 2 and the two-byte character stays whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Exact matches are tried first; what is left is then sorted into guesses of the code and plain
// misses. The target is compared byte for byte without percent-decoding, so the download name has
// to be usable in a URL as it stands.
Route find_route(std::string_view target, const std::string& code, const ServedFile& file, Request& request) {
  if (target.empty() || target.front() != '/') return Route::NotFound;
  const std::string base = "/" + code;
  if (target == base || target == base + "/") return Route::Page;
  if (target == base + "/" + file.download_name) return Route::File;
  if (const std::string installed = base + "/installed/"; target.starts_with(installed)) {
    const auto rest = target.substr(installed.size());
    constexpr std::string_view kQuery = "?sha256=";
    // The length test comes first and keeps the substr calls within range: 16 id digits, 8
    // characters of "?sha256=" and 64 hash digits make exactly 88. Upper-case hex is not accepted.
    if (rest.size() == 16 + kQuery.size() + 64 && all_of(rest.substr(0, 16), is_lower_hex) &&
        rest.substr(16, kQuery.size()) == kQuery && all_of(rest.substr(16 + kQuery.size()), is_lower_hex)) {
      request.install_id = std::string(rest.substr(0, 16));
      request.install_sha256 = std::string(rest.substr(16 + kQuery.size()));
      return Route::Installed;
    }
  }
  const auto after = target.substr(1);
  const auto segment_end = after.find_first_of("#/?");
  const auto segment = after.substr(0, segment_end);
  // A path of the installed form that did not match above, whether its code is wrong or its report
  // malformed, is a plain miss and never counts as a guess.
  if (segment_end != std::string_view::npos && after[segment_end] == '/' &&
      after.substr(segment_end + 1).starts_with("installed")) {
    return Route::NotFound;
  }
  // Only an all-digit first segment that differs from the code counts as a guess. If the code were
  // 5678, "/1234/x" would count, while "/favicon.ico" and "/5678/x" would not.
  if (!segment.empty() && segment != code && all_of(segment, is_digit)) return Route::WrongCode;
  return Route::NotFound;
}

Request parse_request(std::string_view head, const std::string& code, const ServedFile& file) {
  Request request;
  std::vector<std::string_view> lines;
  // Pushes a line before testing for the end, so lines[0] exists even for empty input. The empty
  // lines left by the closing blank line hold no colon and are skipped below.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::vector<std::string_view> parts;
  // Splits at each single space, so a doubled space yields an empty part; "GET  /x HTTP/1.1" has
  // four parts and is invalid.
  for (std::size_t start = 0;;) {
    const auto end = lines[0].find(' ', start);
    parts.push_back(lines[0].substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  const bool valid = parts.size() == 3 && (parts[0] == "GET" || parts[0] == "HEAD") &&
                     (parts[2] == "HTTP/1.1" || parts[2] == "HTTP/1.0");
  // When a header is repeated, the last one within the limit wins.
  for (std::size_t i = 1; i < lines.size() && i <= kHeaderLines; ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(lines[i].substr(0, colon)));
    std::ranges::transform(name, name.begin(), [](char c) { return ascii_lower(c); });
    auto value = first_characters(trim(lines[i].substr(colon + 1)), kValueCharacters);
    if (name == "user-agent") request.user_agent = std::move(value);
    else if (name == "range") request.range = std::move(value);
    else if (name == "if-range") request.if_range = std::move(value);
  }
  // A malformed request line keeps the default NotFound route: it gets a 404 and is not counted as
  // a guess.
  if (!valid) return request;
  request.head_only = parts[0] == "HEAD";
  request.route = find_route(parts[1], code, file, request);
  return request;
}

// Sets one socket time-out; false when the system refuses it.
bool set_timeout(int fd, int option, std::chrono::microseconds wait) {
  timeval value{};
  // timeval wants whole seconds and a remainder below one million: 1500000 microseconds become 1
  // and 500000.
  value.tv_sec = static_cast<time_t>(wait.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
  return setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// The request head up to and including its blank line; none when the client is slow, sends too
// much, hangs up or the share closes first.
std::optional<std::string> read_head(int fd, const ShareCounters& counters) {
  const auto deadline = Clock::now() + kHeadDeadline;
  std::string received;
  std::array<char, kReadChunk> chunk{};
  for (;;) {
    // Searches everything received so far, because the four end bytes may be split between two
    // reads.
    if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
      if (end + 4 > kHeadLimit) return std::nullopt;
      // Cuts off what arrived after the blank line; a request body or a second request is dropped.
      received.resize(end + 4);
      return received;
    }
    if (received.size() > kHeadLimit) return std::nullopt;
    const auto now = Clock::now();
    if (now >= deadline || counters.closed.load()) return std::nullopt;
    const auto wait = std::min<Clock::duration>(deadline - now, kReadWait);
    // The floor of one millisecond matters: a remainder under a microsecond would be truncated to
    // zero, and a zero SO_RCVTIMEO means waiting without limit.
    if (!set_timeout(fd, SO_RCVTIMEO,
                     std::max(std::chrono::duration_cast<std::chrono::microseconds>(wait), std::chrono::microseconds(1000)))) {
      return std::nullopt;
    }
    const auto got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got > 0) {
      received.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      // EAGAIN only says that this wait ran out, so the loop goes round and tests the deadline and
      // the closed flag again. Other errors, apart from an interruption, end the read.
      return std::nullopt;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::nullopt;
    }
  }
}

// send may take only part of the bytes, so the loop carries on with the rest. MSG_NOSIGNAL turns a
// vanished client into an error return instead of a SIGPIPE. A send that runs into the socket's
// write time-out also ends as false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Copies exactly `length` bytes of `path` from `start` to the socket; false on any failure.
bool send_file_part(int fd, const std::filesystem::path& path, std::uint64_t start, std::uint64_t length) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  auto offset = static_cast<off_t>(start);
  bool whole = true;
  while (length > 0) {
    // One sendfile call moves at most about 2 GiB on Linux, so larger files need several rounds
    // anyway; steps of at most 1 GiB stay below that.
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1U << 30));
    // sendfile advances offset itself, so only the remaining length is adjusted here.
    const auto sent = sendfile(fd, file, &offset, step);
    if (sent < 0 && errno == EINTR) continue;
    // Zero means the file ended before length bytes were sent, for example because it was
    // shortened meanwhile. The promised Content-Length can then no longer be met, so this counts
    // as a failure.
    if (sent <= 0) {
      whole = false;
      break;
    }
    length -= static_cast<std::uint64_t>(sent);
  }
  close(file);
  return whole;
}

std::string download_page_link() {
  return cat("https://", settings::kPublicWatchHost, "/Zorvex/get/");
}

std::string page_body(const std::string& code, const ServedFile& file, DeviceKind device) {
  const auto info = kind_info(file.kind);
  std::string body;
  // This branch returns early, so an unsuitable device gets no download button and no checksum.
  if (!compatible(file.kind, device)) {
    body = cat("<h1>This is Zorvex for ", info.name, "</h1><p>It won't run on ", device_phrase(device),
               ", so it isn't offered here.</p>");
    if (device == DeviceKind::Apple) {
      body += "<p>Zorvex isn't available for iPhone, iPad or Mac yet.</p>";
    } else {
      const auto link = download_page_link();
      // The visible text leaves out the scheme and the last slash, while the href keeps both. It
      // is a view into link, so link has to outlive it.
      auto shown = std::string_view(link).substr(std::string_view("https://").size());
      if (shown.ends_with('/')) shown.remove_suffix(1);
      body += cat("<p>When you're online, get the right version for this device at <a href=\"", escape_html(link),
                  "\">", escape_html(shown), "</a>.</p>");
    }
    return body;
  }
  body = "<h1>Get Zorvex</h1><p>A free TV app, shared from a device nearby. No internet needed for this download.</p>";
  // A 64-bit Android file gets the warning even on an Android device, because the User-Agent test
  // does not tell 32-bit from 64-bit.
  if (device == DeviceKind::Other || file.kind == FileKind::Android64) {
    body += "<p class=\"warn\">This page can't tell what kind of device this is. Download it only if it matches the "
            "line below.</p>";
  }
  body += cat("<p>", escape_html(info.description), "</p>");
  // The attribute is in double quotes, which escape_html covers; in single quotes an apostrophe in
  // a value would end it.
  body += cat("<a class=\"button\" href=\"/", escape_html(code), "/", escape_html(file.download_name),
              "\" download>Download Zorvex (", mebibytes(file.size), " MB)</a>");
  body += cat("<p>", escape_html(file.hint), "</p><p>Then open Zorvex, and you're ready to rock.</p>");
  body += cat("<p class=\"check\">To check the file: SHA-256 <code>", escape_html(file.sha256), "</code>");
  if (file.signer_fingerprint) {
    body += cat("<br>Signed by Zorvex's official key <code>", escape_html(*file.signer_fingerprint), "</code>");
  }
  body += "</p><p>This download is available for a few minutes only.</p>";
  return body;
}

std::string fill_template(const std::string& body) {
  std::string page(kPageTemplate);
  constexpr std::string_view kSlot = "{{BODY}}";
  // The search resumes behind the inserted body, so slot text inside the body is neither replaced
  // nor able to keep the loop going.
  for (auto at = page.find(kSlot); at != std::string::npos; at = page.find(kSlot, at + body.size())) {
    page.replace(at, kSlot.size(), body);
  }
  return page;
}

// The quoted hash must stay the same text as the tag built in answer_file, since If-Range is
// compared with that one. The file name is inserted as it is and must hold no double quote or line
// break.
std::string file_header_lines(const ServedFile& file) {
  return cat("Accept-Ranges: bytes\r\nETag: \"", file.sha256, "\"\r\nContent-Disposition: attachment; filename=\"",
             file.download_name, "\"\r\n");
}

void answer_file(int fd, const Request& request, const ServedFile& file, ShareCounters& counters) {
  const auto tag = "\"" + file.sha256 + "\"";
  const auto range = choose_file_range(file.size, request.range, request.if_range, tag);
  if (range.status == 416) {
    write_all(fd, build_response_head("416 Range Not Satisfiable", file.content_type, 0,
                                      cat("Content-Range: bytes */", file.size, "\r\n") + file_header_lines(file)));
    return;
  }
  // The end is inclusive, so bytes 0 to 99 are 100 bytes. An empty file has start and end 0 and
  // would come out as one byte without the special case.
  const std::uint64_t length = file.size == 0 ? 0 : range.end - range.start + 1;
  std::string extra = file_header_lines(file);
  if (range.status == 206) {
    extra = cat("Content-Range: bytes ", range.start, "-", range.end, "/", file.size, "\r\n") + extra;
  }
  if (!write_all(fd, build_response_head(range.status == 206 ? "206 Partial Content" : "200 OK", file.content_type,
                                         length, extra))) {
    return;
  }
  if (request.head_only) return;
  // Starts and ends are counted separately. A download that breaks off and resumes from byte 500
  // raises downloads once, with the part from byte 0, and completed once, with the part that
  // reaches the last byte. HEAD requests have already returned and count as neither.
  if (range.start == 0) counters.downloads.fetch_add(1);
  if (!send_file_part(fd, file.path, range.start, length)) return;
  // Testing for an empty file first avoids the unsigned wrap of size - 1.
  if (file.size == 0 || range.end == file.size - 1) counters.completed.fetch_add(1);
}

void answer_installed(int fd, const Request& request, const ServedFile& file, ShareCounters& counters) {
  {
    // The install id works once: a match clears it under the same lock, so a repeated report gets
    // a 404 and two concurrent ones cannot both succeed. The inner block releases this lock before
    // check_in is locked, so the two are not held together here.
    auto slot = counters.install_id.lock();
    if (!slot || !**slot || ***slot != request.install_id) {
      write_all(fd, build_response_head("404 Not Found", "text/plain", 0, ""));
      return;
    }
    (*slot)->reset();
  }
  if (auto result = counters.check_in.lock()) {
    **result = request.install_sha256 == file.sha256 ? CheckIn::Same : CheckIn::Different;
  }
  write_all(fd, build_response_head("204 No Content", "text/plain", 0, ""));
}

void answer_page(int fd, const Request& request, const std::string& code, const ServedFile& file,
                 ShareCounters& counters, const std::string& peer, DeviceKind device) {
  if (auto visitors = counters.visitors.lock()) {
    // At kTrackedAddresses entries the collection stops growing, which bounds its memory; the page
    // is still served to later visitors. HEAD requests are recorded as well.
    if ((*visitors)->size() < kTrackedAddresses) (*visitors)->insert(peer);
  }
  const auto page = fill_template(page_body(code, file, device));
  // The length is that of the full page for HEAD too, so both methods answer with the same head.
  const auto head = build_response_head("200 OK", "text/html; charset=utf-8", page.size(), kPageSecurity);
  if (request.head_only) {
    write_all(fd, head);
  } else {
    write_all(fd, head + page);
  }
}

void answer(int fd, const Request& request, const std::string& code, const ServedFile& file, ShareCounters& counters,
            const std::string& peer) {
  const auto device = device_kind_from_user_agent(request.user_agent.value_or(""));
  switch (request.route) {
    case Route::WrongCode:
      // The guess is recorded before the 404 is written, so it counts even if the client hangs up.
      record_failed_guess(counters, peer);
      [[fallthrough]];
    case Route::NotFound:
      write_all(fd, build_response_head("404 Not Found", "text/plain", 0, ""));
      return;
    case Route::Installed:
      return answer_installed(fd, request, file, counters);
    case Route::File:
      // Tested again here because a direct link to the file bypasses the page.
      if (!compatible(file.kind, device)) {
        const auto head = build_response_head("403 Forbidden", "text/plain; charset=utf-8", kWrongDevice.size(), "");
        write_all(fd, request.head_only ? head : head + std::string(kWrongDevice));
        return;
      }
      return answer_file(fd, request, file, counters);
    case Route::Page:
      return answer_page(fd, request, code, file, counters, peer, device);
  }
}

// Ends the connection so the answer is not cut off by a reset: no more writes (the client sees
// the end at once), then whatever the client has already sent is read away before the close.
void finish(int fd) {
  shutdown(fd, SHUT_WR);
  std::array<char, kReadChunk> sink{};
  // MSG_DONTWAIT keeps this from blocking, and 16 rounds of 1024 bytes limit it to 16 KiB, so a
  // client that keeps sending cannot hold the connection open.
  for (int i = 0; i < 16 && recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

}  // namespace

DeviceKind device_kind_from_user_agent(std::string_view user_agent) {
  const auto text = user_agent.substr(0, std::min<std::size_t>(user_agent.size(), 512));
  const auto has = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
  if (has("Android")) return DeviceKind::Android;
  // Browsers on an iPad may present themselves as "Macintosh"; phones, tablets and Macs share one
  // class, so that does not change the result.
  if (has("iPhone") || has("iPad") || has("iPod") || has("Macintosh") || has("Mac OS X")) return DeviceKind::Apple;
  if (has("Windows NT")) return DeviceKind::Windows;
  return DeviceKind::Other;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Each input character is handled once and the output is not scanned again, so "<" becomes
    // "&lt;" and its ampersand is not escaped a second time.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  // The largest 19-digit number, 9999999999999999999, is below 2^64 - 1, so the value cannot
  // overflow. The digit test also refuses signs and inner spaces.
  if (text.empty() || text.size() > 19 || !all_of(text, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `extra` is either empty or complete header lines, each with its own line end; the final line end
// here then forms the blank line.
std::string build_response_head(std::string_view status, std::string_view type, std::uint64_t length,
                                std::string_view extra) {
  return cat(kFileHead, status, "\r\nContent-Type: ", type, "\r\nContent-Length: ", length,
             "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
             "Connection: close\r\n",
             extra, "\r\n");
}

FileRange choose_file_range(std::uint64_t size, const std::optional<std::string>& range,
                            const std::optional<std::string>& if_range, std::string_view entity_tag) {
  const FileRange whole{200, 0, size == 0 ? 0 : size - 1};
  // A range that is absent, in another unit or made of several parts is ignored, and the whole
  // file is sent with status 200.
  if (!range || range->size() < 6 || !range->starts_with("bytes=") || range->find(',') != std::string::npos) return whole;
  // If-Range asks for a part only if the file is unchanged. The comparison is exact, so an old tag
  // or a date gets the whole file, and a client does not join parts of two different files.
  if (if_range && *if_range != entity_tag) return whole;
  const auto spec = trim(std::string_view(*range).substr(6));
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const FileRange refused{416, 0, 0};
  if (size == 0) return refused;
  const auto first = spec.substr(0, dash);
  const auto second = spec.substr(dash + 1);
  if (!first.empty()) {
    const auto from = parse_range_number(first);
    if (!from) return whole;
    // With size 1000, "900-" gives 900 to 999, while "1000-" starts past the last byte and is
    // refused.
    if (second.empty()) return *from < size ? FileRange{206, *from, size - 1} : refused;
    const auto to = parse_range_number(second);
    if (!to || *from > *to) return whole;
    // An end beyond the file is cut back: with size 1000, "900-5000" gives 900 to 999. A reversed
    // pair such as "5-2" was already treated as no range.
    return *from < size ? FileRange{206, *from, std::min(*to, size - 1)} : refused;
  }
  // Without a first number the second counts bytes from the end: with size 1000, "-200" gives 800
  // to 999. "-0", a lone "-" and an unreadable number are refused.
  const auto last = parse_range_number(second);
  if (!last || *last == 0) return refused;
  // Handled apart because size - *last would wrap below zero; "-5000" of 1000 bytes gives the
  // whole file, still as a 206.
  if (*last >= size) return FileRange{206, 0, size - 1};
  return FileRange{206, size - *last, size - 1};
}

// Every path closes fd exactly once, so the caller must not use or close it afterwards. When the
// time-out cannot be set or no complete head arrives, the connection is closed without an answer.
void serve_nearby_connection(int fd, const std::string& code, const ServedFile& file, ShareCounters& counters,
                             const std::string& peer) {
  // Set before any write, so a client that stops reading cannot block a send for good.
  if (!set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(kWriteTimeoutSeconds))) {
    close(fd);
    return;
  }
  const auto head = read_head(fd, counters);
  if (!head) {
    close(fd);
    return;
  }
  answer(fd, parse_request(*head, code, file), code, file, counters, peer);
  finish(fd);
}

}  // namespace zorvex::sharing::nearby_download
