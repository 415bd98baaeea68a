#include "platform/station_page.h"

#include <boost/json.hpp>

#include <cmath>
#include <map>
#include <utility>

namespace zorvex::platform::station_page {
namespace {

namespace bj = boost::json;

constexpr double kMaxPixels = 16384;
constexpr std::size_t kMaxUrlBytes = 4096;
constexpr std::size_t kMaxStatusUrl = 2048;
constexpr std::size_t kMaxTitle = 160;

constexpr std::pair<std::string_view, Action> kActions[] = {
    {"open", Action::Open},     {"place", Action::Place}, {"enter", Action::Enter}, {"back", Action::Back},
    {"forward", Action::Forward}, {"status", Action::Status}, {"play", Action::Play}, {"mute", Action::Mute},
    {"video", Action::Video},   {"page", Action::Page},   {"show", Action::Show},   {"hide", Action::Hide},
    {"close", Action::Close}};

Result<void> invalid() { return fail("web-page-invalid"); }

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
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string_view piece = text.substr(i, length);
    i += length;
    const bool c0 = lead < 0x20 || lead == 0x7F;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    const bool c1 = length == 2 && lead == 0xC2 && piece.size() == 2 && static_cast<unsigned char>(piece[1]) <= 0x9F;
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
  request.rect = {rounded(box[0]), rounded(box[1]), rounded(box[2]), rounded(box[3])};
  return request;
}

Result<std::string> run(Surface* surface, const Request& request) {
  const bool page = surface != nullptr && surface->exists();
  switch (request.action) {
    case Action::Open: {
      if (surface == nullptr) return fail("web-page-unavailable");
      if (auto opened = surface->open(request.url, request.rect); !opened) return std::unexpected(opened.error());
      surface->focus();
      return flag("opened", true);
    }
    case Action::Place:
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
        auto moved = surface->history(request.action == Action::Back);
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
        auto ran = surface->video_only(request.action == Action::Video);
        if (!ran) return std::unexpected(ran.error());
      }
      return flag("videoOnly", request.action == Action::Video);
    case Action::Play:
    case Action::Mute:
      if (page) {
        if (auto sent = surface->remote(request.action == Action::Play ? "play" : "mute"); !sent) {
          return std::unexpected(sent.error());
        }
      }
      return flag("sent", page);
    case Action::Close:
      if (page) surface->close();
      return flag("closed", true);
    case Action::Status: {
      if (!page) return answer({{"open", false}});
      const PageStatus status = surface->status();
      return answer({{"open", true}, {"url", bj::value(clean(status.url, kMaxStatusUrl, false))},
                     {"title", bj::value(clean(status.title, kMaxTitle))}});
    }
  }
  return fail("web-page-invalid");
}

}  // namespace zorvex::platform::station_page
