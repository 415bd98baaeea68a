/*
 * Checks requests for a web page shown on a Surface and carries them out. check_request turns raw
 * arguments into a Request, and run sends it on: opening replaces the current page, status answers
 * through a callback, and the other actions go to act_on_page. Each opening draws a new token,
 * writes it into the page's remote script and keeps it in a process-wide slot, from which play and
 * mute take it to address that page. Answers are small JSON objects with a schema version;
 * failures are error codes or the surface's own error.
 */
#include "platform/station_page.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <utility>

#include "common/hex.h"
#include "platform/station_page_scripts/station_page_scripts.h"

namespace zorvex::platform::station_page {
namespace {

namespace bj = boost::json;

// Bounds the box and the viewport, which also keeps every rounded value well inside int32.
constexpr double kMaxPixels = 16384;
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr std::size_t kMaxStatusUrl = 2048;
constexpr std::size_t kMaxTitle = 160;
constexpr std::size_t kTokenBytes = 16;
constexpr std::string_view kTokenPlaceholder = "__ZORV_TOKEN__";

// The remote token of the page opened last; held only to copy or replace it.
struct TokenSlot {
  std::mutex mutex;
  std::string token;
};

TokenSlot& token_slot() {
  static TokenSlot slot;
  return slot;
}

// `from` must not be empty, or the search would match at the same place forever. Inserted text is
// not searched again, so a `to` that contains `from` does not loop.
std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t next = text.find(from, at);
    // With no further match, next - at is larger than what is left, and substr cuts it to the rest
    // of the text.
    out += text.substr(at, next - at);
    if (next == std::string_view::npos) return out;
    out += to;
    at = next + from.size();
  }
}

// Names match exactly, case included. Each must appear once, because the loop in check_request
// runs to the end and a later match would win.
constexpr std::pair<std::string_view, Action> kActions[] = {
    {"open", Action::Open},     {"place", Action::Place}, {"enter", Action::Enter}, {"back", Action::Back},
    {"forward", Action::Forward}, {"status", Action::Status}, {"play", Action::Play}, {"mute", Action::Mute},
    {"video", Action::Video},   {"page", Action::Page},   {"show", Action::Show},   {"hide", Action::Hide},
    {"close", Action::Close}};

// Callers whose Result has another value type take error() from this and wrap it again.
Result<void> invalid() { return fail("web-page-invalid"); }

// Halves go away from zero, so 10.5 becomes 11. The value must already be finite and in range.
std::int32_t rounded(double value) { return static_cast<std::int32_t>(std::lround(value)); }

// The result object, its members in alphabetical order.
std::string answer(std::map<std::string, bj::value> members) {
  members.emplace("schemaVersion", 1);
  bj::object object;
  for (auto& [key, value] : members) object.emplace(key, std::move(value));
  return bj::serialize(object);
}

std::string flag(std::string_view member, bool value) { return answer({{std::string(member), value}}); }

// At most `limit` characters (code points) stay; with `strip`, control characters go first.
std::string clean(std::string_view text, std::size_t limit, bool strip = true) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit;) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 sequence tells its length, so the cut never falls inside a
    // well-formed character.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Shorter than `length` when the text ends in mid-character, hence the size check before
    // piece[1] is read below.
    const std::string_view piece = text.substr(i, length);
    i += length;
    const bool c0 = lead < 0x20 || lead == 0x7F;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    const bool c1 = length == 2 && lead == 0xC2 && piece.size() == 2 && static_cast<unsigned char>(piece[1]) <= 0x9F;
    // Skipped before counting, so removed characters do not use up the limit: "a", tab, "b" with a
    // limit of 2 gives "ab".
    if (strip && (c0 || c1)) continue;
    out += piece;
    ++count;
  }
  return out;
}


}  // namespace

Result<Request> check_request(std::string_view action, const std::optional<std::string>& url,
                              const std::optional<std::array<double, 4>>& rect,
                              const std::optional<std::array<double, 2>>& viewport) {
  const std::array<double, 4> box = rect.value_or(std::array<double, 4>{});
  for (const double value : box) {
    if (!std::isfinite(value) || value < 0 || value > kMaxPixels) return std::unexpected(invalid().error());
  }
  if (viewport) {
    for (const double value : *viewport) {
      // Written as a negated range so that NaN, which fails every comparison, is refused as well.
      if (!(value >= 1 && value <= kMaxPixels)) return std::unexpected(invalid().error());
    }
  }
  Request request;
  bool known = false;
  for (const auto& [name, value] : kActions) {
    if (name == action) {
      request.action = value;
      known = true;
    }
  }
  if (!known) return std::unexpected(invalid().error());
  request.url = url.value_or("");
  if (request.url.size() > kMaxUrlBytes) return std::unexpected(invalid().error());
  if (request.action == Action::Open && (request.url.size() < 8 || !request.url.starts_with("https://"))) {
    return std::unexpected(invalid().error());
  }
  // Rounding comes after the range check. It also decides what act_on_page sees: a width of 0.5
  // becomes 1 and can be placed, 0.4 becomes 0 and cannot.
  request.rect = {rounded(box[0]), rounded(box[1]), rounded(box[2]), rounded(box[3])};
  return request;
}

std::vector<shell::PageScript> page_scripts(std::string_view token) {
  // The ad style code waits for DOMContentLoaded, when the document has been parsed, and runs once
  // per document.
  const std::string ad_style = "document.addEventListener('DOMContentLoaded', () => {\n" +
                               std::string(ad_style_script()) + "\n}, { once: true });\n";
  // Only the remote agent receives the token; it must be the one later stored in the slot, or play
  // and mute would carry a different one.
  return {{replaced_all(remote_agent_script(), kTokenPlaceholder, token), true},
          {std::string(fullscreen_refusal_script()), true},
          {std::string(viewer_lock_script()), true},
          {ad_style, false}};
}

// One host per line, trimmed; blank lines and lines starting with '#' are dropped. " ads.example "
// followed by "# note" gives just "ads.example".
std::vector<std::string> read_blocked_hosts(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  std::vector<std::string> hosts;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Then npos + 1 would wrap to 0 and read the same line again
    // without end, so the text is emptied instead.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(kSpace);
    if (first == std::string_view::npos) continue;
    // At least one character is not a space here, so find_last_not_of always finds a position.
    line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);
    if (!line.starts_with('#')) hosts.emplace_back(line);
  }
  return hosts;
}

// Builds a WebKit content-blocker list with one rule per host. For "ads.example" the pattern ends
// in ([^/]*\.)?ads\.example[:/]: it matches that host and "x.ads.example", but not
// "badads.example", because the optional part must end in a dot, nor "ads.example.org", because a
// colon or slash must follow.
std::string blocking_rules(const std::vector<std::string>& hosts) {
  bj::array rules;
  for (const std::string& host : hosts) {
    // Any scheme, then the host itself or a subdomain, ending where the port or path begins.
    std::string pattern = "^[a-z][a-z0-9+.-]*://([^/]*\\.)?";
    for (const char c : host) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      // Escapes everything but letters, digits and hyphens; a bare dot would match any character.
      if (!plain) pattern += '\\';
      pattern += c;
    }
    pattern += "[:/]";
    rules.push_back(bj::object{{"trigger", bj::object{{"url-filter", pattern}, {"url-filter-is-case-sensitive", false}}},
                               {"action", bj::object{{"type", "block"}}}});
  }
  return bj::serialize(rules);
}

std::string remote_statement(std::string_view token, std::string_view command) {
  bj::object message;
  message.emplace("zorvRemote", token);
  // The '*' target in the statement below delivers the message whatever origin the page has moved
  // to.
  message.emplace("cmd", command);
  // JSON text is a valid script expression, so the token cannot break out of the statement.
  return "window.postMessage(" + bj::serialize(message) + ", '*');";
}

// Returns a copy, so the lock is not held while the caller runs a script with it.
std::string current_token() {
  TokenSlot& slot = token_slot();
  std::lock_guard lock(slot.mutex);
  return slot.token;
}

namespace {

Result<std::string> open_page(Surface* surface, const Request& request) {
  if (surface == nullptr) return fail("web-page-unavailable");
  // The old page goes before the address is parsed and the token drawn, so a failure in either of
  // those steps leaves no page open.
  if (surface->exists()) surface->close();
  if (!boost::urls::parse_uri(request.url)) return fail("web-page-invalid");
  const std::optional<std::string> token = random_lower_hex(kTokenBytes);
  if (!token) return fail("web-page-failed");
  {
    TokenSlot& slot = token_slot();
    std::lock_guard lock(slot.mutex);
    // Stored before the surface opens, so the slot already matches the scripts when the page
    // starts. If opening fails, the new token stays in the slot.
    slot.token = *token;
  }
  // Built by the first opening that gets this far and reused by later ones, since the host list is
  // compiled into rules just once.
  static const std::string rules = blocking_rules(read_blocked_hosts(blocked_hosts_text()));
  if (auto opened = surface->open(request.url, request.rect, page_scripts(*token), rules); !opened) {
    return std::unexpected(opened.error());
  }
  surface->focus();
  return flag("opened", true);
}

// Every action but "open" and "status"; `page` says whether the page exists.
Result<std::string> act_on_page(Surface* surface, bool page, const Request& request) {
  switch (request.action) {
    case Action::Place:
      // A box that rounds to less than one pixel either way is not passed on; the answer still
      // depends only on whether the page exists.
      if (page && request.rect.width >= 1 && request.rect.height >= 1) {
        if (auto placed = surface->place(request.rect); !placed) return std::unexpected(placed.error());
      }
      return flag("placed", page);
    case Action::Enter:
      if (page) surface->focus();
      return flag("entered", page);
    case Action::Back:
    case Action::Forward:
      if (page) {
        // history.back() and history.forward() do nothing at the end of the history, so "moved"
        // means the script was accepted, not that another page was reached.
        auto moved = surface->run_script(request.action == Action::Back ? "history.back();" : "history.forward();");
        if (!moved) return std::unexpected(moved.error());
      }
      return flag("moved", page);
    case Action::Show:
    case Action::Hide:
      if (page) surface->set_visible(request.action == Action::Show);
      return flag("shown", request.action == Action::Show);
    case Action::Video:
    case Action::Page:
      if (page) {
        auto ran = surface->run_script(request.action == Action::Video ? video_only_script() : page_mode_script());
        if (!ran) return std::unexpected(ran.error());
      }
      return flag("videoOnly", request.action == Action::Video);
    case Action::Play:
    case Action::Mute:
      if (page) {
        const std::string statement = remote_statement(current_token(), request.action == Action::Play ? "play" : "mute");
        if (auto sent = surface->run_script(statement); !sent) return std::unexpected(sent.error());
      }
      return flag("sent", page);
    case Action::Close:
      if (page) surface->close();
      return flag("closed", true);
    // run handles these two before it gets here; one that arrives anyway falls through to the
    // error below.
    case Action::Open:
    case Action::Status:
      break;
  }
  return fail("web-page-invalid");
}

}  // namespace

// Calls `done` before returning for every action but status on an existing page, where the
// surface's callback calls it. The null surface is passed on to open_page, which reports it as
// unavailable.
void run(Surface* surface, const Request& request, Done done) {
  const bool page = surface != nullptr && surface->exists();
  if (request.action == Action::Open) return done(open_page(surface, request));
  if (request.action != Action::Status) return done(act_on_page(surface, page, request));
  if (!page) return done(answer({{"open", false}}));
  // The callback owns `done`, so it remains valid after run returns; `mutable` lets the stored
  // object be called as non-const.
  surface->status([done = std::move(done)](PageStatus status) mutable {
    // The address keeps its control characters and is cut to 2048 characters; the title loses them
    // and is cut to 160.
    done(answer({{"open", true}, {"url", bj::value(clean(status.url, kMaxStatusUrl, false))},
                 {"title", bj::value(clean(status.title, kMaxTitle))}}));
  });
}

}  // namespace zorvex::platform::station_page
