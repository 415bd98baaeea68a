/*
 * Turns a JSON reply that holds one markup fragment per day into an XMLTV document, and builds the
 * request for that reply. comet_schedule_days picks eight days from the current New York time; the
 * request and the conversion both use it, so they agree only while now_ms gives the same days. For
 * each day FragmentReader collects the show blocks, then turns their clock labels into instants
 * that must rise strictly. The conversion merges the days by start instant, takes a show's stop
 * from the next start in its day, and writes the result in time order. An error in one day fails
 * the whole conversion.
 */
#include "guide/comet_schedule.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <regex>

#include "common/json/reader.h"
#include "common/settings.h"
#include "guide/builtin_guide.h"
#include "guide/official_schedule.h"
#include "guide/xmltv_text.h"

namespace zorvex::guide {
namespace {

using namespace std::chrono;
using xmltv::XmlEvent;

constexpr std::size_t kCometDays = 8;
// The test in on_start lets 32 elements be open at once; with 32 open even a br is refused.
constexpr std::size_t kCometMaxOpen = 31;
constexpr std::size_t kCometMaxShows = 128;
// In bytes of raw text, before white space is collapsed; it covers the heading too.
constexpr std::size_t kCometFieldLimit = 8'192;
constexpr std::size_t kCometTitleLimit = 1'024;
constexpr std::size_t kCometMaxProgrammes = 1'024;
constexpr minutes kNoon{12 * 60};

constexpr std::array<std::string_view, 9> kCometElements = {"a",  "h1",  "h2",    "br",    "em",
                                                            "div", "img", "small", "strong"};

// The field words, in the order of a block's counts.
enum Field : std::size_t { kTime, kTitle, kEpisode, kDescription, kFieldCount };
// Must stay in the order of the enumeration, whose values index this array as well as a show's
// texts and counts.
constexpr std::array<std::string_view, kFieldCount> kFieldWords = {"time", "title", "episode-title", "description"};

// Compares whole words separated by white space, so the class episode-title does not count as
// title.
bool has_word(std::string_view class_value, std::string_view word) {
  std::size_t at = 0;
  while (at < class_value.size()) {
    while (at < class_value.size() && (class_value[at] == ' ' || (class_value[at] >= '\t' && class_value[at] <= '\r'))) ++at;
    std::size_t end = at;
    while (end < class_value.size() && class_value[end] != ' ' && !(class_value[end] >= '\t' && class_value[end] <= '\r'))
      ++end;
    if (end > at && class_value.substr(at, end - at) == word) return true;
    at = end;
  }
  return false;
}

// Ampersands are not among the allowed characters, so a raw value that passes holds no entity and
// can be compared without decoding. An empty value passes.
bool valid_class(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
  });
}

struct OpenElement {
  std::string_view name;
  std::string_view class_value;
};

struct CometShow {
  std::array<std::string, kFieldCount> texts;
  std::array<int, kFieldCount> counts{};
};

std::string_view month_name(unsigned month) {
  static constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",
                                                               "May",     "June",     "July",      "August",
                                                               "September", "October", "November", "December"};
  return kMonths[month - 1];
}

// "%B %-d, %Y".
std::string heading_of(year_month_day day) {
  return std::string(month_name(static_cast<unsigned>(day.month()))) + " " +
         std::to_string(static_cast<unsigned>(day.day())) + ", " + std::to_string(static_cast<int>(day.year()));
}

// Zero padding makes the text order the date order, as in 2025-06-05 before 2025-06-12; the
// comparison with the sorted reply map depends on it.
std::string day_text(year_month_day day) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// Works on one fragment per object, since the collected state is never cleared. The calls go read,
// then complete_for, then entries; complete_for has to pass before the shows can be taken as those
// of the day. The cancel flag is held by reference and must outlive the reader.
class FragmentReader {
 public:
  explicit FragmentReader(const std::atomic<bool>& cancel) : cancel_(cancel) {}
  Result<void> read(std::string_view fragment);
  // The end of input: nothing left open and a heading naming `day`.
  bool complete_for(year_month_day day) const {
    return stack_.empty() && !show_ && heading_seen_ && collapse_white_space(heading_) == heading_of(day);
  }
  Result<std::vector<CometEntry>> entries(year_month_day day) const;

 private:
  Result<void> on_start(const XmlEvent& event);
  Result<void> on_end(std::string_view name);
  Result<void> append(std::string_view piece);
  // Looks at all open elements, so text inside a nested strong still belongs to the field around
  // it.
  bool open_has(std::string_view word) const {
    return std::any_of(stack_.begin(), stack_.end(), [&](const OpenElement& e) { return has_word(e.class_value, word); });
  }

  const std::atomic<bool>& cancel_;
  std::vector<OpenElement> stack_;
  std::string heading_;
  bool heading_seen_ = false;
  std::optional<CometShow> show_;
  std::vector<CometShow> shows_;
  std::vector<xmltv::Attribute> attributes_;
  std::size_t attribute_count_ = 0;
};

Result<void> FragmentReader::read(std::string_view fragment) {
  xmltv::XmlPullReader reader(fragment);
  for (;;) {
    if (cancel_.load(std::memory_order_relaxed)) return fail("canceled");
    auto event = reader.next();
    if (!event) return fail("comet-invalid-fragment");
    Result<void> step;
    switch (event->kind) {
      case XmlEvent::Kind::end_of_input:
        return {};
      case XmlEvent::Kind::start:
      case XmlEvent::Kind::empty:
        step = on_start(*event);
        break;
      case XmlEvent::Kind::end:
        step = on_end(event->name);
        break;
      case XmlEvent::Kind::text:
        step = append(event->text);
        break;
      case XmlEvent::Kind::reference: {
        // XML does not predefine nbsp, so it is handled before the general lookup and becomes a
        // plain space, which collapsing later merges with its neighbours.
        if (event->name == "nbsp") {
          step = append(" ");
          break;
        }
        const auto resolved = xmltv::resolve_reference(event->name);
        if (!resolved) return fail("comet-unsupported-entity");
        step = append(resolved->view());
        break;
      }
      case XmlEvent::Kind::ignored:
        break;
      case XmlEvent::Kind::cdata:
      case XmlEvent::Kind::declaration:
      case XmlEvent::Kind::instruction:
      case XmlEvent::Kind::doctype:
        return fail("comet-unsupported-fragment");
    }
    if (!step) return step;
  }
}

Result<void> FragmentReader::on_start(const XmlEvent& event) {
  const std::string_view name = event.name;
  if (std::find(kCometElements.begin(), kCometElements.end(), name) == kCometElements.end() ||
      stack_.size() > kCometMaxOpen)
    return fail("comet-unsupported-fragment");
  if (!xmltv::read_attributes(event.attributes, attributes_, attribute_count_)) return fail("comet-invalid-attribute");
  std::string_view class_value;
  for (std::size_t i = 0; i < attribute_count_; ++i) {
    if (attributes_[i].name != "class") continue;
    if (!valid_class(attributes_[i].raw)) return fail("comet-invalid-class");
    class_value = attributes_[i].raw;
  }
  if (has_word(class_value, "single-show")) {
    if (name != "div" || show_) return fail("comet-nested-programme");
    show_.emplace();
  }
  if (has_word(class_value, "print-heading")) {
    if (heading_seen_ || show_) return fail("comet-invalid-heading");
    heading_seen_ = true;
  } else if (show_) {
    for (std::size_t field = 0; field < kFieldCount; ++field) {
      // The count rises only if the word matches. A second element with the same word is refused,
      // so two titles are never joined into one text.
      if (has_word(class_value, kFieldWords[field]) && ++show_->counts[field] >= 2)
        return fail("comet-duplicate-field");
    }
  }
  // br and img have no end tag in HTML, so on the stack they would block the next end tag.
  if (name != "br" && name != "img") stack_.push_back({name, class_value});
  return {};
}

// End tags must mirror the start tags exactly. The element is popped first, so what decides about
// the added space is whether a time element is still open around it; 8:00 and PM in neighbouring
// elements of the time block thus read 8:00 PM.
Result<void> FragmentReader::on_end(std::string_view name) {
  if (stack_.empty() || stack_.back().name != name) return fail("comet-invalid-close");
  const OpenElement closed = stack_.back();
  stack_.pop_back();
  if (has_word(closed.class_value, "single-show")) {
    if (!show_) return fail("comet-invalid-programme");
    if (show_->counts[kTime] != 1 || show_->counts[kTitle] != 1) return fail("comet-missing-field");
    if (shows_.size() >= kCometMaxShows) return fail("comet-programme-limit");
    shows_.push_back(std::move(*show_));
    // Moving out of an optional leaves it engaged, so without the reset the next show would look
    // nested.
    show_.reset();
    return {};
  }
  // Neighbouring elements inside the time block stay apart.
  if (show_ && !stack_.empty() && open_has("time")) return append(" ");
  return {};
}

Result<void> FragmentReader::append(std::string_view piece) {
  std::string* target = nullptr;
  if (!show_) {
    if (open_has("print-heading")) target = &heading_;
  } else {
    // The first match in this order wins: text in an episode-title element inside the title block
    // goes to the episode, not the title. Text outside these fields is dropped.
    for (const Field field : {kEpisode, kTitle, kDescription, kTime}) {
      if (open_has(kFieldWords[field])) {
        target = &show_->texts[field];
        break;
      }
    }
  }
  if (target == nullptr) return {};
  if (target->size() + piece.size() > kCometFieldLimit) return fail("comet-field-limit");
  target->append(piece);
  return {};
}

// Clock labels carry no date, so the date comes from their order. For 5 June, 11:00 PM and then
// 12:30 AM are 1,380 and 30 minutes; the fall from afternoon to morning moves to 6 June. That may
// happen once, and after it a label at noon or later is an error.
Result<std::vector<CometEntry>> FragmentReader::entries(year_month_day day) const {
  std::vector<CometEntry> entries;
  year_month_day current = day;
  bool rolled_over = false;
  std::optional<minutes> previous;
  for (const auto& show : shows_) {
    if (cancel_.load(std::memory_order_relaxed)) return fail("canceled");
    auto clock = parse_comet_clock_label(collapse_white_space(show.texts[kTime]));
    if (!clock) return std::unexpected(clock.error());
    if (rolled_over && *clock >= kNoon) return fail("comet-clock-order");
    if (previous && *clock <= *previous) {
      // A label that repeats or falls back in another way is an error, so 3:00 PM followed by 1:00
      // PM is refused, not moved to the next day.
      if (rolled_over || *clock >= kNoon || *previous < kNoon || *clock == *previous) return fail("comet-clock-order");
      auto next = schedule_days(current, 1, 2, "comet-invalid-date");
      if (!next) return std::unexpected(next.error());
      current = next->front();
      rolled_over = true;
    }
    const auto local = new_york_instant(current, *clock);
    // At a daylight saving change a local time can occur twice or not at all, and then no single
    // instant is right.
    if (local.kind != LocalTimeKind::unique) return fail("comet-ambiguous-or-nonexistent-local-time");
    if (!entries.empty() && entries.back().start_ms >= local.instant_ms) return fail("comet-clock-order");
    const std::string title = collapse_white_space(show.texts[kTitle]);
    const std::string episode = collapse_white_space(show.texts[kEpisode]);
    // Title and episode are limited separately, in bytes, so the joined title can reach 2,053:
    // twice 1,024 and five for the dash with its spaces.
    if (title.empty() || title.size() > kCometTitleLimit || episode.size() > kCometTitleLimit)
      return fail("comet-invalid-title");
    entries.push_back({episode.empty() ? title : title + " \u2014 " + episode,
                       collapse_white_space(show.texts[kDescription]), local.instant_ms});
    previous = *clock;
  }
  return entries;
}

// The html member's days and fragments, a day named twice keeping its later fragment.
std::optional<std::map<std::string, std::string>> read_comet_envelope(std::string_view reply) {
  // Accepts one shape, an object whose sole member html maps day texts to strings. A further key,
  // a second html or a value of another kind gives nothing, and so does an object without html.
  try {
    json::TextSource source(reply);
    if (source.peek() != json::Kind::Object) return std::nullopt;
    source.begin_object();
    std::optional<std::map<std::string, std::string>> html;
    std::string_view key;
    for (bool first = true; source.next_key(first, key); first = false) {
      if (key != "html" || html || source.peek() != json::Kind::Object) return std::nullopt;
      html.emplace();
      source.begin_object();
      for (bool inner = true; source.next_key(inner, key); inner = false) {
        std::string day(key);
        if (source.peek() != json::Kind::String) return std::nullopt;
        (*html)[std::move(day)] = std::string(source.read_string());
      }
    }
    source.finish();
    return html;
  } catch (const json::ReadFailure&) {
    return std::nullopt;
  }
}

struct CometProgramme {
  std::optional<std::int64_t> stop_ms;
  std::string title;
  std::string description;
  friend bool operator==(const CometProgramme&, const CometProgramme&) = default;
};

}  // namespace

std::string collapse_white_space(std::string_view text) { return xmltv::collapse_guide_white_space(text); }

Result<std::vector<year_month_day>> comet_schedule_days(std::int64_t now_ms) {
  const auto local = new_york_time(now_ms);
  if (!local) return fail("comet-invalid-clock");
  // The schedule's day begins at noon. At 9:00 on 5 June the days are 4 to 11 June; from 12:00 on
  // they are 5 to 12 June.
  auto first = local->time_of_day >= kNoon ? schedule_days(local->date, 0, 1, "comet-invalid-clock")
                                           : schedule_days(year_month_day{sys_days(local->date) - days(1)}, 0, 1,
                                                           "comet-invalid-clock");
  if (!first) return std::unexpected(first.error());
  return schedule_days(first->front(), 0, kCometDays, "comet-invalid-clock");
}

Result<discovery::Url> comet_schedule_request(std::int64_t now_ms) {
  auto url = discovery::parse_url(settings::kCometScheduleEndpoint);
  if (!url) return fail("comet-invalid-url");
  auto days = comet_schedule_days(now_ms);
  if (!days) return std::unexpected(days.error());
  std::string list;
  for (const auto& day : *days) list += (list.empty() ? "" : "%2C") + day_text(day);
  const std::string pairs = "days=" + list + "&timezone=America%2FNew_York";
  // Keeps a query the endpoint already has. The pairs are appended as they are, with comma and
  // slash already encoded.
  url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
  return *url;
}

Result<minutes> parse_comet_clock_label(std::string_view text) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(text.begin(), text.end(), match, comet_clock_pattern())) return fail("comet-invalid-clock-label");
  std::string eastern = match[1].str();
  if (eastern.find(':') == std::string::npos) eastern.insert(eastern.find(' '), ":00");
  // "%I:%M %p": the pattern already holds the hour to 1..12 and the minute to 00..59.
  const int hour = std::stoi(eastern.substr(0, eastern.find(':')));
  const int minute = std::stoi(eastern.substr(eastern.find(':') + 1, 2));
  const bool afternoon = eastern.ends_with("PM");
  // The remainder maps 12 to 0: 12:00 AM gives 0, 12:00 PM gives 720 and 8:30 PM gives 1,230.
  return minutes((hour % 12 + (afternoon ? 12 : 0)) * 60 + minute);
}

Result<std::vector<CometEntry>> parse_comet_fragment(std::string_view fragment, year_month_day day,
                                                     const std::atomic<bool>& cancel) {
  if (fragment.size() > kCometFragmentLimit) return fail("comet-fragment-limit");
  // A blank fragment is a day without entries; it needs no heading.
  if (xmltv::trim_guide_text(fragment).empty()) return std::vector<CometEntry>{};
  FragmentReader reader(cancel);
  if (auto read = reader.read(fragment); !read) return std::unexpected(read.error());
  if (!reader.complete_for(day)) return fail("comet-fragment-day-mismatch");
  return reader.entries(day);
}

Result<std::string> convert_comet_schedule(std::string_view reply, std::int64_t now_ms,
                                           const std::atomic<bool>& cancel) {
  auto days = comet_schedule_days(now_ms);
  if (!days) return std::unexpected(days.error());
  if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
  if (reply.size() > kCometReplyLimit) return fail("comet-response-limit");
  const auto html = read_comet_envelope(reply);
  if (!html) return fail("comet-invalid-json");
  // Both sequences run in date order, so equal sizes and equal pairs prove that the reply has
  // exactly the requested days. The later lookups by day cannot fail after this.
  if (html->size() != days->size()) return fail("comet-response-day-mismatch");
  auto member = html->begin();
  for (const auto& day : *days) {
    if ((member++)->first != day_text(day)) return fail("comet-response-day-mismatch");
  }
  std::map<std::int64_t, CometProgramme> programmes;
  for (const auto& day : *days) {
    if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
    auto entries = parse_comet_fragment(html->at(day_text(day)), day, cancel);
    if (!entries) return std::unexpected(entries.error());
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const auto& entry = (*entries)[i];
      // The last entry of a day has no stop, even if the next day's fragment starts with a show
      // that could end it.
      CometProgramme programme{i + 1 < entries->size() ? std::optional((*entries)[i + 1].start_ms) : std::nullopt,
                               entry.title, entry.description};
      const auto [found, added] = programmes.try_emplace(entry.start_ms, programme);
      // The same start in two days is accepted only if stop and texts agree. A last entry without
      // a stop therefore conflicts with one that has a stop.
      if (!added && found->second != programme) return fail("comet-conflicting-programmes");
    }
  }
  if (programmes.empty() || programmes.size() > kCometMaxProgrammes) return fail("comet-empty-or-excessive-schedule");
  OfficialXmltvWriter writer(kCometSource);
  for (const auto& [start, programme] : programmes) {
    if (auto added = writer.add(cancel, start, programme.stop_ms, programme.title, "", programme.description); !added)
      return std::unexpected(added.error());
  }
  if (cancel.load(std::memory_order_relaxed)) return fail("canceled");
  return std::move(writer).finish();
}

}  // namespace zorvex::guide
