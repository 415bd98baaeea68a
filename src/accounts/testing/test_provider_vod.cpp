// The test provider's on-demand side: film and series categories, the films or series of one
// category, a film's details and a series with its seasons and episodes, generated from the
// settings. Panels mix number and text forms of ids and numbers, so the replies do too.
#include <boost/json.hpp>

#include <array>
#include <optional>
#include <vector>

#include "accounts/testing/test_provider.h"

namespace zorvex::accounts::testing {
namespace {

namespace bj = boost::json;

// Answers on-demand requests with JSON computed from the counts in the settings, so a given title
// number gives the same reply each time. vod_endpoint turns a request's action into an endpoint,
// and vod_reply picks the generator for an endpoint once requested_id has reduced the request's id
// to a number in range or 0. File paths take a second route: file_path splits them, and the
// TestProvider methods built on it test the shape, compare the login and name the file. Nothing is
// stored between calls.
constexpr std::array<std::string_view, 5> kFilmGenres = {"Drama", "Comedy", "Thriller", "Documentary", "Animation"};

// Title n (from 1) of `count` lies in category n % categories + 1.
std::size_t category_of(std::size_t title, std::size_t categories) { return title % categories + 1; }

// The id of a request's pair `key` when it names a title of 1 to `count`; 0 otherwise.
std::size_t requested_id(const std::map<std::string, std::string>& query, const std::string& key, std::size_t count) {
  // Digits only, nine at the most: 999999999 fits even a 32-bit unsigned long, so std::stoul below
  // cannot throw. "007" reads as 7. "0", a missing pair and a number above `count` end as 0, which
  // the generators treat as no title.
  const auto found = query.find(key);
  if (found == query.end() || found->second.empty() || found->second.size() > 9 ||
      found->second.find_first_not_of("0123456789") != std::string::npos) {
    return 0;
  }
  const std::size_t id = std::stoul(found->second);
  return id <= count ? id : 0;
}

// Every third id is text: 3 becomes "3" while 4 stays the number 4, so a reader of the lists has
// to take both forms.
bj::value mixed_id(std::size_t id) { return id % 3 == 0 ? bj::value(std::to_string(id)) : bj::value(id); }

// Ids count from 1 and go out as text, in step with category_of, which yields 1 to `count`. A
// count of 0 gives "[]".
std::string categories_of(std::string_view label, std::size_t count) {
  bj::array categories;
  for (std::size_t index = 1; index <= count; ++index) {
    categories.push_back(bj::object{{"category_id", std::to_string(index)},
                                    {"category_name", std::string(label) + " " + std::to_string(index)},
                                    {"parent_id", 0}});
  }
  return bj::serialize(categories);
}

std::string films_of(const TestProviderSettings& settings, std::size_t category) {
  bj::array films;
  for (std::size_t film = 1; film <= settings.films; ++film) {
    // With 3 categories, film 7 lies in 7 % 3 + 1 = 2. No film lies in category 0, so an absent or
    // unknown category_id yields an empty list.
    if (category_of(film, settings.film_categories) != category) continue;
    // The forms vary with the number: film 4 is rated 7.5 as a number and film 13 "3" as text, and
    // even films give "MKV" in capitals where film_info gives "mkv". The year repeats every 30
    // films, so film 31 is dated 1991 like film 1.
    films.push_back(bj::object{{"num", film},
                               {"name", "Film " + std::to_string(film)},
                               {"stream_type", "movie"},
                               {"stream_id", mixed_id(film)},
                               {"stream_icon", "https://img.provider.example/film/" + std::to_string(film) + ".jpg"},
                               {"rating", film % 4 == 0 ? bj::value(7.5) : bj::value(std::to_string(film % 10))},
                               {"added", "1700000000"},
                               {"category_id", std::to_string(category)},
                               {"container_extension", film % 2 == 0 ? "MKV" : "mp4"},
                               {"releaseDate", std::to_string(1990 + film % 30) + "-05-01"}});
  }
  return bj::serialize(films);
}

std::string film_info(std::size_t film) {
  // For an unknown film both members are empty arrays, not objects, so a reader must test their
  // kind before it looks up a field.
  if (film == 0) return R"({"info":[],"movie_data":[]})";
  const std::string number = std::to_string(film);
  // The plot has blanks at both ends and a blank line inside, which gives a reader white space to
  // tidy. The date's key is "releasedate" here but "releaseDate" in the list.
  bj::object info{{"name", "Film " + number},
                  {"plot", "  The story of\n\nfilm " + number + ".  "},
                  {"genre", std::string(kFilmGenres[film % kFilmGenres.size()])},
                  {"director", "Director " + number},
                  {"cast", "Actor A, Actor B"},
                  {"releasedate", std::to_string(1990 + film % 30) + "-05-01"},
                  {"duration_secs", "5400"},
                  {"duration", "01:30:00"},
                  {"backdrop_path", bj::array{"https://img.provider.example/backdrop/" + number + ".jpg"}}};
  bj::object data{{"stream_id", film},
                  {"name", "Film " + number},
                  {"container_extension", film % 2 == 0 ? "mkv" : "mp4"}};
  return bj::serialize(bj::object{{"info", std::move(info)}, {"movie_data", std::move(data)}});
}

std::string series_of(const TestProviderSettings& settings, std::size_t category) {
  bj::array list;
  for (std::size_t series = 1; series <= settings.series; ++series) {
    // The same rule as for films, with the series' own category count; category 0 again matches
    // nothing.
    if (category_of(series, settings.series_categories) != category) continue;
    list.push_back(bj::object{{"num", series},
                              {"name", "Series " + std::to_string(series)},
                              {"series_id", mixed_id(series)},
                              {"cover", "https://img.provider.example/series/" + std::to_string(series) + ".jpg"},
                              {"rating", "8"},
                              {"releaseDate", std::to_string(2000 + series % 20) + "-01-01"},
                              {"category_id", std::to_string(category)}});
  }
  return bj::serialize(list);
}

// Episode ids are unique across the provider: series, season and episode in one number.
std::string episode_id(std::size_t series, std::size_t season, std::size_t episode) {
  // Series 2, season 3, episode 4 gives 203004. The parts stay apart while episodes number below
  // 1000 and seasons below 100.
  return std::to_string(series * 100000 + season * 1000 + episode);
}

std::string series_info_of(const TestProviderSettings& settings, std::size_t series) {
  if (series == 0) return R"({"seasons":[],"info":[],"episodes":[]})";
  const std::string number = std::to_string(series);
  // `seasons` is a list, while `episodes` is an object keyed by the season number as text. One
  // loop fills both, so they name the same seasons.
  bj::object episodes;
  bj::array seasons;
  for (std::size_t season = 1; season <= settings.seasons; ++season) {
    bj::array group;
    for (std::size_t episode = 1; episode <= settings.episodes; ++episode) {
      // Odd episode numbers go out as text and even ones as numbers.
      group.push_back(bj::object{
          {"id", episode_id(series, season, episode)},
          {"episode_num", episode % 2 == 0 ? bj::value(episode) : bj::value(std::to_string(episode))},
          {"title", "Series " + number + " S" + std::to_string(season) + "E" + std::to_string(episode)},
          {"container_extension", "mp4"},
          {"season", season},
          {"info", bj::object{{"duration_secs", 2700}}}});
    }
    seasons.push_back(bj::object{{"season_number", season}, {"name", "Season " + std::to_string(season)}});
    episodes[std::to_string(season)] = std::move(group);
  }
  bj::object info{{"name", "Series " + number},
                  {"plot", "A series in " + std::to_string(settings.seasons) + " seasons."},
                  {"genre", "Drama"},
                  {"cast", "Actor C"},
                  {"releaseDate", std::to_string(2000 + series % 20) + "-01-01"},
                  {"episode_run_time", "45"},
                  {"backdrop_path", bj::array{"https://img.provider.example/backdrop/s" + number + ".jpg"}}};
  return bj::serialize(
      bj::object{{"seasons", std::move(seasons)}, {"info", std::move(info)}, {"episodes", std::move(episodes)}});
}

// The login is held percent-decoded, the kind and the file name as they stood in the path. The
// strings are copies, so the value may outlive the path.
struct FilePath {
  std::string kind;  // "movie" or "series"
  std::string username;
  std::string password;
  std::string file;
};

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // An escape needs two characters after the "%": "a%40b" becomes "a@b", while a "%4" at the end
    // is copied as it stands.
    if (text[at] == '%' && at + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
      at += 2;
    } else {
      out += text[at];
    }
  }
  return out;
}

// "[/panel]/<movie|series>/<user>/<password>/<id>.<ext>", the login percent-decoded.
std::optional<FilePath> file_path(std::string_view path) {
  // Six of the seven characters go, so the path still starts with the "/" the loop below looks
  // for.
  if (path.starts_with("/panel/")) path.remove_prefix(6);
  std::vector<std::string_view> segments;
  // Each round takes one "/" and the text up to the next, so "/movie/u/p/7.mkv" gives four
  // segments. A slash at the end adds an empty fifth, and a path without a leading slash gives
  // none; both are refused.
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  if (segments.size() != 4 || (segments[0] != "movie" && segments[0] != "series")) return std::nullopt;
  // Decoding comes after the split, so a "%2F" inside a password becomes a slash without making a
  // further segment.
  return FilePath{std::string(segments[0]), percent_decoded(segments[1]), percent_decoded(segments[2]),
                  std::string(segments[3])};
}

}  // namespace

bool TestProvider::is_vod_file_path(std::string_view path) { return file_path(path).has_value(); }

// The settings are compared with the decoded login. A path of another shape counts as an unknown
// login.
bool TestProvider::vod_file_login_known(std::string_view path) const {
  const auto file = file_path(path);
  return file && file->username == settings_.username && file->password == settings_.password;
}

// "/movie/u/p/7.mkv" gives "movie 7.mkv", and a path of another shape an empty text. The login is
// not compared here; vod_file_login_known does that.
std::string TestProvider::vod_file_reply(std::string_view path) {
  const auto file = file_path(path);
  return file ? file->kind + " " + file->file : std::string();
}

std::optional<ProviderEndpoint> vod_endpoint(std::string_view action) {
  static constexpr std::array<std::pair<std::string_view, ProviderEndpoint>, 6> kActions{{
      {"get_vod_categories", ProviderEndpoint::vod_categories},
      {"get_vod_streams", ProviderEndpoint::vod_streams},
      {"get_vod_info", ProviderEndpoint::vod_info},
      {"get_series_categories", ProviderEndpoint::series_categories},
      {"get_series", ProviderEndpoint::series},
      {"get_series_info", ProviderEndpoint::series_info},
  }};
  // The match is exact and case-sensitive.
  for (const auto& [name, endpoint] : kActions) {
    if (name == action) return endpoint;
  }
  return std::nullopt;
}

std::string TestProvider::vod_reply(ProviderEndpoint endpoint, const std::map<std::string, std::string>& query) const {
  switch (endpoint) {
    case ProviderEndpoint::vod_categories:
      return categories_of("Films", settings_.film_categories);
    case ProviderEndpoint::series_categories:
      return categories_of("Series", settings_.series_categories);
    case ProviderEndpoint::vod_streams:
      // The bound passed with each key is the count its generator works from, so an id that comes
      // through names something that exists.
      return films_of(settings_, requested_id(query, "category_id", settings_.film_categories));
    case ProviderEndpoint::series:
      return series_of(settings_, requested_id(query, "category_id", settings_.series_categories));
    case ProviderEndpoint::vod_info:
      return film_info(requested_id(query, "vod_id", settings_.films));
    case ProviderEndpoint::series_info:
      return series_info_of(settings_, requested_id(query, "series_id", settings_.series));
    default:
      return "[]";
  }
}

}  // namespace zorvex::accounts::testing
