// The readers of the provider's on-demand replies (account_vod.h). Panels send loose JSON: ids
// and numbers as numbers or texts, dates in several members, images that may be plain http or
// carry the login. Each field passes its own rule or is left out; only a title or an episode
// without a usable id or name, a repeated category and a season group that is not a list are
// skipped and counted.
#include <boost/json.hpp>

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "accounts/account_vod.h"
#include "accounts/provider_json.h"
#include "discovery/media_extension.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::accounts {
namespace {

namespace bj = boost::json;

// Upper bound for the durations read below; a longer one is left out, not shortened.
constexpr std::uint32_t kDayInSeconds = 86400;

// The top-level list of a list reply; null and an object (a panel's refusal) are no entries.
Result<bj::array> parse_vod_array(std::string_view body, std::size_t maximum) {
  // Shared by the category and title readers, so both treat a refusal as a successful empty answer
  // and only other non-list values as an error.
  auto reply = parse_provider_json(body);
  if (!reply) return fail("account-vod-invalid", "not JSON");
  if (reply->is_null() || reply->is_object()) return bj::array(reply->storage());
  if (!reply->is_array()) return fail("account-vod-invalid", "not a list");
  // Counted before any element is read, so an oversized list builds nothing.
  if (reply->get_array().size() > maximum) return fail("account-vod-too-large");
  // Moves the elements out of the reply instead of copying up to `maximum` of them.
  return std::move(reply->get_array());
}

// Absent text and text the rule refuses both give nothing, so callers need a single test.
std::optional<std::string> display_text(const std::optional<std::string>& text, const SecretFragments& fragments,
                                        std::size_t max_bytes = kDisplayTextBytes) {
  if (!text) return std::nullopt;
  auto kept = validate_display_text(fragments, *text, max_bytes, false);
  if (!kept) return std::nullopt;
  return std::move(*kept);
}

// An absolute https address with a host and no login, of at most 2048 bytes as sent and free of
// the fragments; its normalised form.
std::optional<std::string> image_address(const std::optional<std::string>& text, const SecretFragments& fragments) {
  // Size and fragments are tested on the text as sent, before any parsing.
  if (!text || text->size() > kVodImageBytes || contains_secret_fragment(fragments, *text)) return std::nullopt;
  auto url = discovery::parse_url(*text);
  if (!url || url->scheme != "https" || !url->host || !url->username.empty() || !url->password.empty()) {
    return std::nullopt;
  }
  return url->href();
}

// The first of `keys` that gives a text decides, whether or not that text makes an image.
std::optional<std::string> vod_field_image(const bj::value& value, std::initializer_list<std::string_view> keys,
                                           const SecretFragments& fragments) {
  // With a plain http address under the first key and an https one under the second, the result is
  // empty: the second is not tried.
  for (const std::string_view key : keys) {
    if (auto text = vod_field_text(value, key)) return image_address(text, fragments);
  }
  return std::nullopt;
}

// Words joined by one space, then the display text rule with `max_bytes`.
std::optional<std::string> vod_field_prose(const bj::value& value, std::string_view key, std::size_t max_bytes,
                                           const SecretFragments& fragments) {
  const auto text = vod_field_text(value, key);
  if (!text) return std::nullopt;
  std::string joined;
  std::string_view rest = discovery::trim_white_space(*text);
  // `rest` begins with a word on every pass, since white space was trimmed before the loop and
  // again at its end. Each pass therefore takes at least one code point and the loop ends.
  // Stepping by code points keeps multi-byte characters whole. "A  b", a line break and "c" become
  // "A b c".
  while (!rest.empty()) {
    // One word: code points up to the next white space.
    std::size_t end = 0;
    while (end < rest.size() && discovery::white_space_length(rest.substr(end)) == 0) {
      end += discovery::next_code_point(rest.substr(end)).second;
    }
    if (!joined.empty()) joined += ' ';
    joined.append(rest.substr(0, end));
    rest = discovery::trim_leading_white_space(rest.substr(end));
  }
  if (joined.empty()) return std::nullopt;
  // The limit is applied to the joined text, so runs of white space in the reply do not count
  // towards it.
  return display_text(joined, fragments, max_bytes);
}

// Tests only the first four bytes, so a full date passes; a caller that wants nothing but a year
// must check the length too.
bool four_digits(std::string_view text) {
  return text.size() >= 4 && text.substr(0, 4).find_first_not_of("0123456789") == std::string_view::npos;
}

// An unsigned decimal (one leading "+" allowed) at most `bound`.
std::optional<std::uint64_t> bounded_decimal(const std::optional<std::string>& text, std::uint64_t bound) {
  // A number above `bound` gives nothing rather than the bound. Callers rely on this when they
  // narrow the result to 32 bits.
  if (!text) return std::nullopt;
  const auto number = discovery::parse_decimal_u64(*text);
  if (!number || *number > bound) return std::nullopt;
  return number;
}

// A "year" text decides alone: "2019-2021" gives no year, and the release date is not consulted.
// Without a "year", a release date of "2019-05-01" gives "2019".
std::optional<std::string> title_year(const bj::value& element) {
  if (const auto year = vod_field_text(element, "year")) {
    if (year->size() == 4 && four_digits(*year)) return year;
    return std::nullopt;
  }
  const auto released = vod_field_text(element, "releaseDate");
  if (released && four_digits(*released)) return released->substr(0, 4);
  return std::nullopt;
}

std::optional<std::string> title_rating(const bj::value& element) {
  auto rating = vod_field_text(element, "rating");
  // The rating is kept as sent, never converted to a number: "7.5" passes, "8/10" does not.
  if (!rating || rating->empty() || rating->size() > 8 || *rating == "0" ||
      rating->find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  return rating;
}

// Only the id and the name can reject a title. The fields after them are optional, and a bad one
// just stays empty.
std::optional<VodItem> read_title(const bj::value& element, bool series, const SecretFragments& fragments) {
  auto id = vod_field_text(element, series ? "series_id" : "stream_id");
  if (!id || !is_vod_id(*id)) return std::nullopt;
  auto name = display_text(vod_field_text(element, "name"), fragments);
  if (!name) return std::nullopt;
  VodItem item{std::move(*id), std::move(*name)};
  item.year = title_year(element);
  item.rating = title_rating(element);
  item.poster = vod_field_image(element, {"stream_icon", "cover"}, fragments);
  // A series has no file of its own, only its episodes do, so its extension stays empty.
  if (!series) item.extension = discovery::normalize_media_extension(vod_field_text(element, "container_extension"));
  return item;
}

std::optional<std::string> details_backdrop(const bj::value& info, const SecretFragments& fragments) {
  const auto* field = provider_member(info, "backdrop_path");
  if (field == nullptr) return std::nullopt;
  // Points into `info`, without a copy. Of a list only the first element is considered, even if a
  // later one would make a usable image.
  const bj::value* chosen = nullptr;
  if (field->is_array() && !field->get_array().empty()) chosen = &field->get_array().front();
  if (field->is_string()) chosen = field;
  if (chosen == nullptr) return std::nullopt;
  return image_address(provider_value_text(*chosen), fragments);
}

std::optional<std::uint32_t> details_duration(const bj::value& info, bool series) {
  if (series) {
    // Minutes; 1440 of them are a day.
    const auto minutes = bounded_decimal(vod_field_text(info, "episode_run_time"), kDayInSeconds / 60);
    if (!minutes || *minutes == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*minutes * 60);
  }
  const auto seconds = bounded_decimal(vod_field_text(info, "duration_secs"), kDayInSeconds);
  // Zero is left out here, while read_episode keeps a zero duration.
  if (!seconds || *seconds == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*seconds);
}

// The first release member that gives a text decides.
std::optional<std::string> details_year(const bj::value& info) {
  // A text that does not start with four digits ends the search, even if a later key holds a
  // proper date.
  for (const std::string_view key : {"releasedate", "releaseDate", "release_date"}) {
    if (const auto text = vod_field_text(info, key)) {
      if (four_digits(*text)) return text->substr(0, 4);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Unlike the image and year readers, this one moves on to the second key when the first is absent
// and also when its text is refused.
std::optional<std::string> prose_or(const bj::value& info, std::string_view first, std::string_view second,
                                    std::size_t max_bytes, const SecretFragments& fragments) {
  if (auto text = vod_field_prose(info, first, max_bytes, fragments)) return text;
  return vod_field_prose(info, second, max_bytes, fragments);
}

// `episodes` points into the parsed reply, so a group must not outlive it. `key` is the season
// used for episodes that name none.
struct SeasonGroup {
  std::string key;
  const bj::value* episodes;
};

// Object members in ascending byte order of their names, or list elements numbered from 1.
std::vector<SeasonGroup> season_groups(const bj::value& reply) {
  std::vector<SeasonGroup> groups;
  const auto* field = provider_member(reply, "episodes");
  if (field == nullptr) return groups;
  if (const auto* object = field->if_object()) {
    for (const auto& member : *object) groups.push_back({std::string(member.key()), &member.value()});
    // Byte order puts "10" before "2". That decides only the order of reading; parse_series_info
    // sorts the episodes by number afterwards.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const SeasonGroup& a, const SeasonGroup& b) { return a.key < b.key; });
  } else if (const auto* list = field->if_array()) {
    for (std::size_t index = 0; index < list->size(); ++index) {
      groups.push_back({std::to_string(index + 1), &(*list)[index]});
    }
  }
  // An "episodes" member that is neither an object nor a list gives no groups and so an empty
  // answer, not an error.
  return groups;
}

std::optional<SeriesEpisode> read_episode(const bj::value& element, std::string_view group_key,
                                          const SecretFragments& fragments) {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  auto id = vod_field_text(element, "id");
  if (!id || !is_vod_id(*id)) return std::nullopt;
  auto season_text = vod_field_text(element, "season");
  // The group key stands in only for an absent season. In group "3", an episode without a season
  // gets 3, while one whose season is "x" is rejected.
  const auto season = bounded_decimal(season_text ? season_text : std::string(group_key), kU32);
  const auto episode = bounded_decimal(vod_field_text(element, "episode_num"), kU32);
  auto title = display_text(vod_field_text(element, "title"), fragments);
  // The episode number has no fallback, so an episode without a readable one is rejected as well.
  if (!season || !episode || !title) return std::nullopt;
  SeriesEpisode out{std::move(*id), static_cast<std::uint32_t>(*season), static_cast<std::uint32_t>(*episode),
                    std::move(*title)};
  out.extension = discovery::normalize_media_extension(vod_field_text(element, "container_extension"));
  if (const auto* info = provider_member(element, "info")) {
    // Tested without a zero check, so "0" is stored as 0. A duration above a day leaves the field
    // empty and the episode stays.
    if (const auto seconds = bounded_decimal(vod_field_text(*info, "duration_secs"), kDayInSeconds)) {
      out.duration_seconds = static_cast<std::uint32_t>(*seconds);
    }
  }
  return out;
}

}  // namespace

Result<ParsedVodCategories> parse_vod_categories(std::string_view body, const SecretFragments& fragments) {
  auto list = parse_vod_array(body, kVodCategoryLimit);
  if (!list) return std::unexpected(list.error());
  ParsedVodCategories parsed;
  std::unordered_set<std::string> taken;
  for (const auto& element : *list) {
    auto id = vod_field_text(element, "category_id");
    auto name = display_text(vod_field_text(element, "category_name"), fragments);
    // The id is claimed last, once the entry is known to be usable, so a nameless entry does not
    // block a later one with the same id. For id 5 without a name, then 5 "A", then 5 "B", the
    // result is "A" and two skipped.
    if (!id || !is_vod_id(*id) || !name || !taken.insert(*id).second) {
      ++parsed.skipped;
      continue;
    }
    parsed.categories.push_back({std::move(*id), std::move(*name)});
  }
  return parsed;
}

Result<ParsedVodItems> parse_vod_stream_entry(std::string_view body, bool series, const SecretFragments& fragments) {
  auto list = parse_vod_array(body, kVodTitleLimit);
  if (!list) return std::unexpected(list.error());
  ParsedVodItems parsed;
  // The list has already passed the title limit, so this reserves at most 20,000 entries.
  parsed.items.reserve(list->size());
  for (const auto& element : *list) {
    // Repeated ids are kept here, unlike in the category reader.
    if (auto item = read_title(element, series, fragments)) {
      parsed.items.push_back(std::move(*item));
    } else {
      ++parsed.skipped;
    }
  }
  return parsed;
}

Result<VodDetails> parse_vod_info(std::string_view body, bool series, const SecretFragments& fragments) {
  const auto reply = parse_provider_json(body);
  if (!reply) return fail("account-vod-invalid", "not JSON");
  const auto* info = provider_member(*reply, "info");
  // A reply without usable details counts as a success, so the caller gets an empty record instead
  // of an error.
  if (info == nullptr || !info->is_object()) return VodDetails{};
  VodDetails details;
  // Only the plot gets the larger limit; the other prose fields share the ordinary display limit.
  details.plot = prose_or(*info, "plot", "description", kVodProseBytes, fragments);
  details.genre = vod_field_prose(*info, "genre", kDisplayTextBytes, fragments);
  details.director = vod_field_prose(*info, "director", kDisplayTextBytes, fragments);
  details.cast = prose_or(*info, "cast", "actors", kDisplayTextBytes, fragments);
  details.year = details_year(*info);
  details.duration_seconds = details_duration(*info, series);
  details.backdrop = details_backdrop(*info, fragments);
  return details;
}

Result<ParsedSeriesEpisodes> parse_series_info(std::string_view body, const SecretFragments& fragments) {
  const auto reply = parse_provider_json(body);
  if (!reply) return fail("account-vod-invalid", "not JSON");
  ParsedSeriesEpisodes parsed;
  // The groups point into `reply`, which must stay in place until the loop ends.
  for (const SeasonGroup& group : season_groups(*reply)) {
    const auto* list = group.episodes->if_array();
    // A group that is not a list adds one to the count, whatever it holds.
    if (list == nullptr) {
      ++parsed.skipped;
      continue;
    }
    for (const auto& element : *list) {
      // Tested before the element is read, so after 5,000 accepted episodes even an unusable
      // element fails the whole reply. Exactly 5,000 pass, and elements skipped earlier do not use
      // up the limit.
      if (parsed.episodes.size() == kVodEpisodeLimit) return fail("account-vod-too-large");
      if (auto episode = read_episode(element, group.key, fragments)) {
        parsed.episodes.push_back(std::move(*episode));
      } else {
        ++parsed.skipped;
      }
    }
  }
  // Stable, so episodes with the same season and number keep the order in which their groups and
  // elements were read.
  std::stable_sort(parsed.episodes.begin(), parsed.episodes.end(), [](const SeriesEpisode& a, const SeriesEpisode& b) {
    return std::tie(a.season, a.episode) < std::tie(b.season, b.episode);
  });
  return parsed;
}

}  // namespace zorvex::accounts
