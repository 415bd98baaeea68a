/*
 * Turns typed text into show and person suggestions through up to three GET requests, sent one
 * after another to a TV series service. lookup_series_identity drives the flow: it validates the
 * text, vets the host's addresses once, hands them to the HTTP client, then passes each fetched
 * JSON answer to the choose_* function that reads it. The credits request needs the id found in
 * the person answer, so it comes last. A failure at any step ends the lookup with that step's
 * error. Lookups share one rate gate: a 429 closes it, and each fetch consults it before sending.
 */
#include "catalog/series_identity.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <utility>

#include "catalog/record_validation.h"
#include "catalog/text_folding.h"
#include "common/json/utf8.h"
#include "catalog/vetted_resolver.h"
#include "discovery/http_client.h"
#include "discovery/local_streams.h"
#include "discovery/url.h"

namespace zorvex::catalog {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxQueryBytes = 128;
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxNetworkBytes = 128;
constexpr std::size_t kMaxShows = 5;
constexpr std::size_t kMaxPersonShows = 12;
// This limit and the next reject a longer answer whole, whereas the two show limits above only
// shorten the resulting list.
constexpr std::size_t kMaxSearchResults = 50;
constexpr std::size_t kMaxCastCredits = 2000;
constexpr std::size_t kMaxAddresses = 64;
constexpr double kShowScore = 0.5;
constexpr double kPersonScore = 0.85;


// A text of at most `limit` bytes, not blank, without control characters.
const bj::string* usable_text(const bj::value* value, std::size_t limit) {
  const auto* text = value ? value->if_string() : nullptr;
  // The limit is measured before trimming, so surrounding white space counts toward it. The text
  // is returned untrimmed, and callers trim it where they need to.
  if (!text || text->size() > limit || has_control_character(*text) || trim_white_space(*text).empty()) {
    return nullptr;
  }
  return text;
}

// The parser stores 0.9 as a double but 1 as an integer, so all three numeric kinds are accepted;
// otherwise a score written as 1 would be dropped.
std::optional<double> number(const bj::value* value) {
  if (!value) return std::nullopt;
  if (const auto* d = value->if_double()) return *d;
  if (const auto* i = value->if_int64()) return static_cast<double>(*i);
  if (const auto* u = value->if_uint64()) return static_cast<double>(*u);
  return std::nullopt;
}

// "2014-06-24" and "2014" give 2014; anything else, or a year outside 1900..2100, none.
std::optional<std::int32_t> year_of(const bj::value* value) {
  const auto* text = value ? value->if_string() : nullptr;
  // The length tests come first so that index 4 is read only when it exists. "20145" fails on its
  // fifth character, while whatever follows a dash there is not checked.
  if (!text || text->size() < 4 || (text->size() > 4 && (*text)[4] != '-')) return std::nullopt;
  std::int32_t year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*text)[i];
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  if (year < 1900 || year > 2100) return std::nullopt;
  return year;
}

// The returned pointer refers into `answer`, which must outlive its use.
Result<const bj::array*> bounded_array(const bj::value& answer, std::size_t limit) {
  const auto* array = answer.if_array();
  if (!array || array->size() > limit) return fail("series-response-invalid");
  return array;
}

// Host and path are parsed together, and the query is attached afterwards as given, so the caller
// must supply it already encoded.
Result<discovery::Url> request_url(std::string_view host, std::string_view path, std::optional<std::string> query) {
  auto url = discovery::parse_url("https://" + std::string(host) + std::string(path));
  if (!url) return fail("series-url-invalid", std::string(host) + std::string(path));
  if (query) url->query = std::move(*query);
  return url;
}

Result<std::vector<discovery::IpAddress>> resolve_series_host(std::string_view host,
                                                              const discovery::NetworkAccess& access) {
  auto addresses = vet_public_host(access, host, kMaxAddresses);
  if (addresses) return std::move(*addresses);
  if (addresses.error() == Vetting::Refused) return fail("series-destination-refused", std::string(host));
  return fail("series-network-unavailable", std::string(host));
}

// One fetcher serves all requests of a lookup, so they share the client with its vetted addresses
// and the same stop token.
class SeriesFetcher {
 public:
  SeriesFetcher(discovery::HttpClient client, std::stop_token stop) : client_(std::move(client)), stop_(stop) {}

  Result<bj::value> fetch(const discovery::Url& url) const {
    // Checked for each request rather than once per lookup, so a 429 received by another lookup
    // also stops this one between its own requests.
    if (SeriesRateGate::shared().closed(SeriesRateGate::Clock::now())) return fail("series-rate-limited");
    if (stop_.stop_requested()) return fail("series-canceled");
    auto response = client_.get(url, {{"Accept", "application/json"}, {"User-Agent", std::string(kSeriesUserAgent)}},
                                stop_);
    if (!response) return transport_failure(response.error(), url);
    const std::uint16_t status = response->status();
    // A 200 counts only when the response's address is the one requested; otherwise it falls
    // through to the refusal at the end.
    if (status == 200 && response->url().href() == url.href()) return read_body(*response);
    // "Not found" becomes an empty array, which the choose functions read as no results, so a
    // matched person without credits still appears, with an empty show list.
    if (status == 404) return bj::value(bj::array());
    if (status == 429) {
      SeriesRateGate::shared().close_until(SeriesRateGate::Clock::now() +
                                           series_retry_after(response->header("Retry-After")));
      return fail("series-rate-limited");
    }
    return fail("series-response-refused", url.href() + ": " + std::to_string(status));
  }

 private:
  Result<bj::value> transport_failure(const discovery::HttpError& error, const discovery::Url& url) const {
    // Tested first so that a transport error arriving after a stop request is reported as a
    // cancellation, not as a network failure.
    if (error.canceled || stop_.stop_requested()) return fail("series-canceled");
    // Redirects are never followed: the client refuses them, and so does the lookup.
    if (error.error.redirect_refused) return fail("series-response-refused", url.href());
    return fail("series-network-unavailable", url.href() + ": " + error.error.detail);
  }

  Result<bj::value> read_body(discovery::HttpResponse& response) const {
    // Rejects an oversized body before reading it. A missing length counts as 0 here and is left
    // to the running check in the loop.
    if (response.content_length().value_or(0) > kSeriesResponseLimit) return fail("series-response-limit");
    std::string body;
    for (;;) {
      if (stop_.stop_requested()) return fail("series-canceled");
      auto piece = response.read_chunk();
      if (!piece) {
        if (piece.error().canceled || stop_.stop_requested()) return fail("series-canceled");
        return fail("series-network-unavailable", piece.error().error.detail);
      }
      if (!*piece) break;
      // Comparing with the remaining room cannot wrap, because the body never grows past the
      // limit. With 1048000 bytes held, 576 more fit and a piece of 577 fails.
      if ((*piece)->size() > kSeriesResponseLimit - body.size()) return fail("series-response-limit");
      body += **piece;
    }
    auto value = record::read_text<bj::value>(body);
    if (!value) return fail("series-response-invalid", value.error().message);
    return std::move(*value);
  }

  discovery::HttpClient client_;
  std::stop_token stop_;
};

}  // namespace

Result<std::string> validate_series_query(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // The minimum counts characters and the maximum counts bytes: a single "é" is two bytes but one
  // character, so it is refused.
  if (zorvex::json::utf8_character_count(trimmed) < 2 || trimmed.size() > kMaxQueryBytes ||
      has_control_character(trimmed) || trimmed.find("://") != std::string_view::npos) {
    return fail("series-query-invalid");
  }
  return std::string(trimmed);
}

std::string series_name_key(std::string_view text) { return normalize_spacing(nfkc_normalize(text)); }

std::optional<SeriesShow> read_series_show(const bj::value& show) {
  const auto* name = usable_text(record_member(show, "name"), kMaxNameBytes);
  if (!name) return std::nullopt;
  SeriesShow out;
  out.name = std::string(trim_white_space(*name));
  // A network's name wins when it is there at all; the web channel stands in only without one.
  const bj::value* network = record_member(show, "network");
  const bj::value* network_name = network ? record_member(*network, "name") : nullptr;
  if (!network_name) {
    const bj::value* channel = record_member(show, "webChannel");
    network_name = channel ? record_member(*channel, "name") : nullptr;
  }
  // A network name that is present but blank or too long leaves the field empty; the web channel
  // is not tried in that case.
  if (const auto* text = usable_text(network_name, kMaxNetworkBytes)) out.network = std::string(*text);
  out.premiered_year = year_of(record_member(show, "premiered"));
  out.ended_year = year_of(record_member(show, "ended"));
  return out;
}

Result<std::vector<SeriesShow>> choose_search_shows(const bj::value& answer) {
  auto array = bounded_array(answer, kMaxSearchResults);
  if (!array) return std::unexpected(array.error());
  std::vector<SeriesShow> shows;
  std::set<std::pair<std::string, std::optional<std::int32_t>>> seen;
  for (const auto& element : **array) {
    const auto score = number(record_member(element, "score"));
    if (!score || *score < kShowScore) continue;
    const bj::value* show_value = record_member(element, "show");
    auto show = show_value ? read_series_show(*show_value) : std::nullopt;
    // The year is part of the key, so a 2005 show and its 2020 namesake both stay, and an undated
    // entry differs from a dated one. Elements with a low score were skipped earlier and do not
    // block a later duplicate.
    if (!show || !seen.emplace(series_name_key(show->name), show->premiered_year).second) continue;
    if (shows.size() < kMaxShows) shows.push_back(std::move(*show));
  }
  return shows;
}

Result<std::optional<SeriesPersonMatch>> choose_person(const bj::value& answer, std::string_view query) {
  auto array = bounded_array(answer, kMaxSearchResults);
  if (!array) return std::unexpected(array.error());
  const std::string wanted = series_name_key(query);
  for (const auto& element : **array) {
    const auto score = number(record_member(element, "score"));
    const bj::value* person = record_member(element, "person");
    if (!score || *score < kPersonScore || !person || !person->is_object()) continue;
    const bj::value* id = record_member(*person, "id");
    std::optional<std::uint64_t> unsigned_id;
    // The parser may hold an integer as signed or unsigned, so both are read. A negative or
    // fractional id leaves this empty and the person is skipped.
    if (id && id->is_uint64()) unsigned_id = id->get_uint64();
    if (id && id->is_int64() && id->get_int64() >= 0) unsigned_id = static_cast<std::uint64_t>(id->get_int64());
    const auto* name = usable_text(record_member(*person, "name"), kMaxNameBytes);
    if (!unsigned_id || !name || series_name_key(*name) != wanted || *unsigned_id == 0) continue;
    // The first match in the answer's order wins, even if a later one has a higher score.
    return SeriesPersonMatch{*unsigned_id, std::string(trim_white_space(*name))};
  }
  // An empty optional is a success meaning nobody matched, which the lookup tells apart from an
  // error.
  return std::optional<SeriesPersonMatch>();
}

Result<std::vector<SeriesShow>> choose_person_shows(const bj::value& answer) {
  auto array = bounded_array(answer, kMaxCastCredits);
  if (!array) return std::unexpected(array.error());
  std::vector<SeriesShow> shows;
  std::set<std::string> seen;
  for (const auto& element : **array) {
    const bj::value* embedded = record_member(element, "_embedded");
    const bj::value* show_value = embedded ? record_member(*embedded, "show") : nullptr;
    auto show = show_value ? read_series_show(*show_value) : std::nullopt;
    // Only the name is compared here, unlike in the show search, so namesakes from different years
    // collapse into the first one listed.
    if (show && seen.insert(series_name_key(show->name)).second) shows.push_back(std::move(*show));
  }
  std::ranges::stable_sort(shows, [](const SeriesShow& a, const SeriesShow& b) {
    if (a.premiered_year != b.premiered_year) {
      // Exactly one year may be missing here, and the dated show goes first: 2010, none, 2004
      // becomes 2004, 2010, none. Two undated shows count as equal years and are ordered by name.
      if (!a.premiered_year || !b.premiered_year) return a.premiered_year.has_value();
      return *a.premiered_year < *b.premiered_year;
    }
    return a.name < b.name;
  });
  // Cutting after the sort keeps the earliest premieres rather than the first credits listed.
  if (shows.size() > kMaxPersonShows) shows.resize(kMaxPersonShows);
  return shows;
}

std::chrono::seconds series_retry_after(std::optional<std::string_view> header) {
  constexpr std::chrono::seconds kDefault{10}, kCap{120};
  if (!header) return kDefault;
  for (const char c : *header) {
    // A space is below 0x21, so a date in the header, or a number with a space beside it, gives
    // the default of 10 seconds.
    if (c != '\t' && (c < 0x21 || c > 0x7E)) return kDefault;
  }
  std::string_view digits = *header;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return kDefault;
  // Any number past the cap is the cap, however many digits it has.
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The range error must be tested too, since from_chars leaves the value at 0 on overflow. "500"
  // and a 30-digit number both give 120, while "45" gives 45.
  if (error == std::errc::result_out_of_range || value > static_cast<std::uint64_t>(kCap.count())) return kCap;
  (void)end;
  return std::chrono::seconds(value);
}

SeriesRateGate& SeriesRateGate::shared() {
  static SeriesRateGate gate;
  return gate;
}

bool SeriesRateGate::closed(Clock::time_point now) const {
  const std::lock_guard lock(mutex_);
  // The gate reopens by itself once the deadline is reached; nothing has to clear it.
  return blocked_until_ && *blocked_until_ > now;
}

void SeriesRateGate::close_until(Clock::time_point until) {
  const std::lock_guard lock(mutex_);
  blocked_until_ = until;
}

Result<SeriesLookupReply> lookup_series_identity(std::string_view query, std::string_view host,
                                                 const discovery::NetworkAccess& access, std::stop_token stop) {
  auto trimmed = validate_series_query(query);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto addresses = resolve_series_host(host, access);
  if (!addresses) return std::unexpected(addresses.error());
  // Resolving the host does not receive the stop token, so a stop requested meanwhile is noticed
  // here, before the client is built.
  if (stop.stop_requested()) return fail("series-canceled");
  discovery::HttpClientSettings settings;
  settings.refuse_redirects = true;
  settings.connect_timeout = std::chrono::seconds(5);
  settings.read_timeout = std::chrono::seconds(5);
  settings.total_timeout = std::chrono::seconds(10);
  // The client resolves the host through this table, so it connects to the addresses that were
  // just vetted instead of asking for them again.
  auto pinned = std::make_shared<VettedResolver>();
  pinned->add(std::string(host), std::move(*addresses));
  const SeriesFetcher fetcher(
      discovery::HttpClient(settings, {std::move(pinned), access.route, access.trusted_certificates_pem}), stop);
  const auto fetch = [&](std::string_view path, std::optional<std::string> form) -> Result<bj::value> {
    auto url = request_url(host, path, std::move(form));
    if (!url) return std::unexpected(url.error());
    return fetcher.fetch(*url);
  };

  SeriesLookupReply reply;
  auto show_answer = fetch("/search/shows", "q=" + discovery::form_encode(*trimmed));
  if (!show_answer) return std::unexpected(show_answer.error());
  auto shows = choose_search_shows(*show_answer);
  if (!shows) return std::unexpected(shows.error());
  reply.shows = std::move(*shows);

  auto person_answer = fetch("/search/people", "q=" + discovery::form_encode(*trimmed));
  if (!person_answer) return std::unexpected(person_answer.error());
  auto person = choose_person(*person_answer, *trimmed);
  if (!person) return std::unexpected(person.error());
  // Without a match the credits request is not sent and the reply carries shows alone.
  if (*person) {
    auto credits = fetch("/people/" + std::to_string((*person)->id) + "/castcredits", "embed=show");
    if (!credits) return std::unexpected(credits.error());
    auto person_shows = choose_person_shows(*credits);
    if (!person_shows) return std::unexpected(person_shows.error());
    reply.person = SeriesPerson{std::move((*person)->name), std::move(*person_shows)};
  }
  return reply;
}

}  // namespace zorvex::catalog
