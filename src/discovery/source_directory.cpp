/*
 * Answers GitHub API requests for repositories, searches, readmes, contents and trees with parsed
 * JSON, from memory or from the network. An address must first match a fixed set of path and query
 * shapes. A fresh cache entry then answers without a request, while an older one lends its
 * validator to a conditional request; if the service fails, an entry that is not too old can still
 * answer. A network body is stored once it has parsed. The cache may be shared between threads: a
 * mutex guards its entries and byte total, and bodies are handed out as shared pointers that
 * survive eviction.
 */
#include "discovery/source_directory.h"

#include <boost/json/parse.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "discovery/address_policy.h"
#include "discovery/discovery_fetch.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {
namespace {

using Clock = DirectoryCache::Clock;
using std::chrono::milliseconds;

constexpr std::size_t kValidatorLimit = 1024;
constexpr std::uint64_t kLargestRepositoryId = 9007199254740991ULL;  // 2^53 - 1

DirectoryError error_of(std::string code) { return DirectoryError{std::move(code)}; }
std::unexpected<DirectoryError> refused() { return std::unexpected(error_of("endpoint-refused")); }

// Differs from `visible` in admitting a tab. Both accept an empty text, so a caller that needs
// content tests for it separately.
bool visible_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}
bool visible(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Includes 0x80 to 0x9F, which UTF-8 writes in two bytes, so text has to be decoded into code
// points before this test.
bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// True when no code point of the (valid UTF-8) text is a control, white space or in `banned`.
bool free_of(std::string_view text, std::string_view banned) {
  while (!text.empty()) {
    if (white_space_length(text) > 0) return false;
    const auto [c, length] = next_code_point(text);
    if (is_control(c) || c == U' ') return false;
    // The range check protects the cast: U+0123 cut to one byte would be 0x23, "#", and be refused
    // by mistake.
    if (c < 0x80 && banned.find(static_cast<char>(c)) != std::string_view::npos) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Unlike `free_of` it lets spaces through, which search terms need. The text must be valid UTF-8;
// `form_decode` sees to that.
bool no_controls(std::string_view text) {
  while (!text.empty()) {
    const auto [c, length] = next_code_point(text);
    if (is_control(c)) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The plus signs are replaced before the escapes are decoded, so an escaped plus survives:
// "a+b%2Bc" becomes "a b+c".
std::optional<std::string> form_decode(std::string_view text) {
  std::string plus_free(text);
  std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
  return percent_decode_segment(plus_free);
}

// Gives at least one piece, an empty one for an empty text. Empty pieces are kept, so "a//b" gives
// three and the checks that follow can refuse the middle one. The pieces are views into the
// caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The shape of a path decides which query keys it may carry. `reference` stands for readme and
// contents, which both take "ref".
enum class Shape { repository, search, reference, tree };

// The character set has no percent sign, so an owner cannot contain escapes. The segment check
// adds the refusal of an empty name and the limit of 100 bytes.
bool valid_owner(std::string_view owner) {
  return std::all_of(owner.begin(), owner.end(),
                     [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '_' || c == '-';
                     }) &&
         check_directory_segment(owner, 100, false);
}

// Works on raw segments that are still percent-encoded and returns nothing for a path outside the
// known shapes. A numeric repository must be written without a leading zero and be at most 2^53 -
// 1, so 9007199254740992 is refused.
std::optional<Shape> path_shape(const std::vector<std::string_view>& s) {
  if (s.size() == 2 && s[0] == "repositories") {
    const bool digits = !s[1].empty() && s[1][0] != '0' &&
                        std::all_of(s[1].begin(), s[1].end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || !parse_bounded_count(s[1], kLargestRepositoryId)) return std::nullopt;
    return Shape::repository;
  }
  if (s.size() == 2 && s[0] == "search" && s[1] == "repositories") return Shape::search;
  if (s.size() < 3 || s[0] != "repos" || !valid_owner(s[1]) || !check_directory_segment(s[2], 100, false)) {
    return std::nullopt;
  }
  if (s.size() == 3) return Shape::repository;
  if (s.size() == 4 && s[3] == "readme") return Shape::reference;
  if (s.size() >= 6 && s[3] == "git" && s[4] == "trees") {
    std::string tree(s[5]);
    // A tree name may contain slashes, so the remaining segments are joined again and judged as
    // one: "feature/x" arrives as two segments, and the 256-byte limit covers the whole name.
    for (std::size_t i = 6; i < s.size(); ++i) (tree += '/') += s[i];
    return check_directory_segment(tree, 256, true) ? std::optional(Shape::tree) : std::nullopt;
  }
  if (s.size() >= 5 && s[3] == "contents") {
    // Here the 256 bytes apply to each segment separately, and an escaped slash inside one is
    // refused.
    for (std::size_t i = 4; i < s.size(); ++i) {
      if (!check_directory_segment(s[i], 256, false)) return std::nullopt;
    }
    return Shape::reference;
  }
  return std::nullopt;
}

// Gets the decoded key and value, so the limits count decoded bytes. A key that does not belong to
// the shape is refused, not ignored; for `repository` that means any key.
bool valid_query_value(Shape shape, std::string_view key, std::string_view value) {
  static constexpr std::array kSorts = {"stars", "forks", "updated", "help-wanted-issues"};
  switch (shape) {
    case Shape::search:
      if (key == "q") return !trim_white_space(value).empty() && value.size() <= 512;
      if (key == "sort") return std::find(kSorts.begin(), kSorts.end(), value) != kSorts.end();
      if (key == "order") return value == "asc" || value == "desc";
      if (key == "per_page") return parse_bounded_count(value, 100).has_value();
      if (key == "page") return parse_bounded_count(value, 1000).has_value();
      return false;
    case Shape::reference: return key == "ref" && !value.empty() && value.size() <= 256;
    case Shape::tree: return key == "recursive" && value == "1";
    case Shape::repository: return false;
  }
  return false;
}

bool valid_query(Shape shape, std::string_view query) {
  // A question mark with nothing after it is refused. Decoding the whole query up front rejects
  // broken escapes before it is split.
  if (query.empty() || !percent_decode_segment(query)) return false;
  std::vector<std::string> keys;
  for (const auto pair : split(query, '&')) {
    if (pair.empty()) continue;
    const auto equals = pair.find('=');
    const auto key = form_decode(pair.substr(0, equals));
    const auto value = form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!key || !value) return false;
    // Keys are compared after decoding, so "q=a&%71=b" counts as a repeated "q" and is refused.
    if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return false;
    if (!no_controls(*value) || !valid_query_value(shape, *key, *value)) return false;
    keys.push_back(*key);
  }
  return shape != Shape::search || std::find(keys.begin(), keys.end(), "q") != keys.end();
}

}  // namespace

std::optional<std::string> percent_decode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more bytes: "%41" passes with i + 2 = 2 below the size of 3, while "%4"
    // at the end of the text does not.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Checked on the finished text because one character may be spread over several escapes:
  // "%C3%A9" is valid, "%C3" alone is not.
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Judges the decoded text, so escapes hide nothing: "%2e%2e" is refused as "..", and "%2F" as a
// slash where slashes are not allowed. The limit counts decoded bytes as well.
bool check_directory_segment(std::string_view text, std::size_t limit, bool slashes_allowed) {
  const auto decoded = percent_decode_segment(text);
  if (!decoded || decoded->empty() || decoded->size() > limit) return false;
  if (*decoded == "." || *decoded == "..") return false;
  if (slashes_allowed) {
    // A leading, trailing or doubled slash produces an empty piece and is refused here; dot pieces
    // are refused at any depth.
    for (const auto piece : split(*decoded, '/')) {
      if (piece.empty() || piece == "." || piece == "..") return false;
    }
  }
  return free_of(*decoded, slashes_allowed ? "#?\\" : "#?\\/");
}

// Accepts one spelling per number: no sign, no space and no leading zero, so "0" and "007" both
// give nothing. A number too large for 64 bits is reported by `from_chars` as an error and does
// not wrap into the permitted range.
std::optional<std::uint64_t> parse_bounded_count(std::string_view text, std::uint64_t maximum) {
  if (text.empty() || text[0] == '0') return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > maximum) return std::nullopt;
  return value;
}

// Two views of the address have to agree: its raw text, which must start with `api_base`, and its
// parsed parts. The base must not be empty and has to end in a slash, because the path is cut from
// the raw text starting at that last character.
std::expected<void, DirectoryError> check_directory_request_url(std::string_view url, std::string_view api_base) {
  if (url.size() < api_base.size() || url.size() > kAddressLimit || !url.starts_with(api_base)) return refused();
  if (!is_valid_utf8(url) || !free_of(url, "\\")) return refused();
  const auto base = parse_url(api_base);
  const auto parsed = parse_url(url);
  if (!base || !parsed || !base->host || !parsed->host) return refused();
  // A prefix match says nothing about what follows the host, so port, credentials and fragment are
  // ruled out on the parsed address. The base has to be https as well, since the address begins
  // with it.
  if (parsed->scheme != "https" || parsed->host->text != base->host->text || parsed->port ||
      !parsed->username.empty() || !parsed->password.empty() || parsed->fragment) {
    return refused();
  }
  const auto rest = url.substr(api_base.size() - 1);
  const auto question = rest.find('?');
  const auto raw_path = rest.substr(0, question);
  // Refuses a path that the parser would rewrite, so the path checked below is the one the request
  // uses. The comparison also requires a base whose own path is just "/".
  if (raw_path != parsed->path || raw_path.ends_with('/')) return refused();
  const auto shape = path_shape(split(raw_path.substr(1), '/'));
  if (!shape) return refused();
  if (question == std::string_view::npos) {
    if (*shape == Shape::search) return refused();  // "q" is required
    return {};
  }
  if (!valid_query(*shape, rest.substr(question + 1))) return refused();
  return {};
}

std::expected<void, DirectoryError> classify_directory_status(std::uint16_t status,
                                                              std::optional<std::string_view> retry_after,
                                                              std::optional<std::string_view> remaining,
                                                              std::optional<std::string_view> reset) {
  // Other 2xx codes are not accepted: a 204 becomes "http-unavailable".
  if (status == 200) return {};
  DirectoryError error;
  if (status == 403) {
    // A 403 has two meanings, told apart by the remaining quota: "0" makes it a rate limit, while
    // "12" or a missing header makes it "http-forbidden".
    error.code = remaining && trim_white_space(*remaining) == "0" ? "http-rate-limited" : "http-forbidden";
  } else {
    error.code = status == 429 ? "http-rate-limited" : "http-unavailable";
  }
  error.http_status = status;
  // An unusable header value is left out and the error itself stands. A tab is refused here
  // although `plain_header` lets it through.
  if (retry_after && !retry_after->empty() && retry_after->size() <= 128 && visible(*retry_after)) {
    error.retry_after = std::string(*retry_after);
  }
  if (error.code == "http-rate-limited" && reset && !reset->empty() && reset->size() <= 12 &&
      std::all_of(reset->begin(), reset->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error.rate_limit_reset = std::string(*reset);
  }
  return std::unexpected(std::move(error));
}

// A body of exactly the limit passes. UTF-8 is checked before parsing so that it gets its own
// code, and a document whose top level is a bare value such as 42 or null counts as invalid.
std::expected<boost::json::value, DirectoryError> parse_directory_json(std::string_view body) {
  if (body.size() > kDirectoryBodyLimit) return std::unexpected(error_of("body-too-large"));
  if (!is_valid_utf8(body)) return std::unexpected(error_of("body-invalid-utf8"));
  boost::system::error_code failure;
  auto value = boost::json::parse(body, failure);
  if (failure || !(value.is_object() || value.is_array())) return std::unexpected(error_of("body-invalid-json"));
  return value;
}

// A function-local static is initialised once even when several threads arrive together.
DirectoryCache& DirectoryCache::shared() {
  static DirectoryCache cache;
  return cache;
}

// Three outcomes: nothing for an unknown address, the body alone while the entry is fresh, and the
// validator alone, if it has one, once the entry is older.
DirectoryCache::Lookup DirectoryCache::lookup(std::string_view url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(url);
  if (found == entries_.end()) return {};
  // A caller may have read the clock before another thread stored the entry; the maximum turns
  // that negative age into zero. Fractions of a second are dropped.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - found->second.at, Clock::duration{}));
  if (age < kFresh) return {found->second.body, std::nullopt};
  return {nullptr, found->second.validator};
}

std::shared_ptr<const std::string> DirectoryCache::revalidate(std::string_view url, std::string_view validator,
                                                              Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(url);
  // Another thread may have replaced the entry while the request was under way. A 304 vouches only
  // for the body whose validator was sent, so a different or missing validator gives null.
  if (found == entries_.end() || found->second.validator != validator) return nullptr;
  // Makes the entry fresh again and also moves it away from eviction, which goes by the same time.
  found->second.at = now;
  return found->second.body;
}

std::shared_ptr<const std::string> DirectoryCache::stale(std::string_view url, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(url);
  if (found == entries_.end()) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::max(now - found->second.at, Clock::duration{}));
  return age <= kStale ? found->second.body : nullptr;
}

void DirectoryCache::store(std::string_view url, std::optional<std::string> etag, std::string body,
                           Clock::time_point now) {
  // An oversized address or body is skipped silently; the caller already has its document and
  // loses nothing but the caching.
  if (url.size() > kAddressLimit || body.size() > kDirectoryBodyLimit) return;
  std::lock_guard lock(mutex_);
  if (const auto found = entries_.find(url); found != entries_.end()) {
    // The old entry is taken out before room is measured, so its bytes are not counted twice. The
    // subtraction must precede the erase, which invalidates `found`.
    bytes_ -= found->first.size() + found->second.body->size();
    entries_.erase(found);
  }
  // Measured before `body` is moved into the entry below, because the total is raised by this
  // number afterwards.
  const std::size_t size = url.size() + body.size();
  // Removes the entry with the oldest time until one slot and enough bytes are free. With
  // `kEntries` present one removal leaves `kEntries` - 1, and the new entry fills the last slot.
  // The loop also ends when the cache is empty.
  while (!entries_.empty() && (entries_.size() > kEntries - 1 || bytes_ + size > kBytes)) {
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.at < oldest->second.at) oldest = it;
    }
    bytes_ -= oldest->first.size() + oldest->second.body->size();
    entries_.erase(oldest);
  }
  // An unusable validator costs only the conditional request: the body is still stored and answers
  // while fresh. A kept one can go into a request header unchanged.
  if (etag && (etag->empty() || etag->size() > kValidatorLimit || !visible(*etag))) etag.reset();
  entries_.emplace(std::string(url), Entry{std::make_shared<const std::string>(std::move(body)), std::move(etag), now});
  bytes_ += size;
}

std::size_t DirectoryCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// The cache holds text, so each cached answer is parsed anew and the caller owns its document. The
// status is 200 whichever way the entry was reached, including after a 304 or a failed request.
// `body` must not be null.
DirectoryOutcome answer_from(const std::shared_ptr<const std::string>& body, std::string cache) {
  auto document = parse_directory_json(*body);
  if (!document) return std::unexpected(std::move(document.error()));
  return DirectoryResult{200, std::move(*document), std::move(cache)};
}

// A failure of the service answered from an entry young enough, when there is one.
DirectoryOutcome cache_state(DirectoryCache& cache, std::string_view url, DirectoryError failure,
                             Clock::time_point now) {
  static constexpr std::array kFallback = {"http-rate-limited", "http-forbidden", "http-unavailable",
                                           "transport-unavailable"};
  // Only failures of the service or the connection may be covered by an old entry; any other code
  // goes straight back to the caller.
  if (std::find(kFallback.begin(), kFallback.end(), failure.code) == kFallback.end()) {
    return std::unexpected(std::move(failure));
  }
  if (const auto body = cache.stale(url, now)) {
    // If the old body does not parse, the original failure is returned, not the parse error.
    if (auto answer = answer_from(body, "stale-cache")) return answer;
  }
  return std::unexpected(std::move(failure));
}

// A header with any other byte is treated as absent, so one bad value does not fail the whole
// response.
std::optional<std::string_view> plain_header(const HttpResponse& response, std::string_view name) {
  const auto value = response.header(name);
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  return value;
}

}  // namespace

// The address check comes first, so a refused address touches neither cache nor network. `now` is
// called again after the request and after the body, since each can take seconds and entry ages
// have to reflect the moment of use.
DirectoryOutcome search_source_directory(std::string_view url, DirectoryCache& cache,
                                         const SourceDirectorySettings& settings, std::stop_token stop,
                                         const NetworkAccess& network, Clock::time_point (*now)()) {
  if (auto checked = check_directory_request_url(url, settings.api_base); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const auto looked_up = cache.lookup(url, now());
  if (looked_up.fresh_body) return answer_from(looked_up.fresh_body, "fresh-cache");
  std::vector<HttpHeader> headers{{"Accept", "application/vnd.github+json"}};
  if (looked_up.validator) headers.push_back({"If-None-Match", *looked_up.validator});
  auto response = send_discovery_request({.url = std::string(url),
                                          .headers = std::move(headers),
                                          .total = milliseconds(20000),
                                          .connect = milliseconds(5000),
                                          .read = milliseconds(5000)},
                                         std::move(stop), network);
  // The cause of the failure is not passed on: whatever stopped the request becomes
  // "transport-unavailable", a code that permits an old entry.
  if (!response) return cache_state(cache, url, error_of("transport-unavailable"), now());
  const auto status = response->status();
  // Has to come before the status classification, which would turn a 304 into a failure.
  if (status == 304) {
    if (looked_up.validator) {
      // Null means the entry was evicted or replaced during the request. A 304 brings no body of
      // its own, so there is nothing to answer with.
      if (const auto body = cache.revalidate(url, *looked_up.validator, now())) return answer_from(body, "revalidated");
    }
    return std::unexpected(DirectoryError{"http-unavailable", 304});
  }
  if (auto accepted = classify_directory_status(status, plain_header(*response, "retry-after"),
                                                plain_header(*response, "x-ratelimit-remaining"),
                                                plain_header(*response, "x-ratelimit-reset"));
      !accepted) {
    return cache_state(cache, url, std::move(accepted.error()), now());
  }
  std::optional<std::string> etag;
  if (const auto value = plain_header(*response, "etag")) etag = std::string(*value);
  // Refuses a declared oversize before reading. A missing length counts as 0 here and is caught by
  // the running check in the loop.
  if (response->content_length().value_or(0) > kDirectoryBodyLimit) return std::unexpected(error_of("body-too-large"));
  std::string body;
  for (;;) {
    auto chunk = response->read_chunk();
    if (!chunk) return std::unexpected(error_of("transport-unavailable"));
    if (!*chunk) break;
    // Tested before appending, so `body` never grows past the limit even when one chunk is large.
    if (body.size() + (*chunk)->size() > kDirectoryBodyLimit) return std::unexpected(error_of("body-too-large"));
    body += **chunk;
  }
  // Parsing comes before storing for two reasons: a body that is not valid JSON must not enter the
  // cache, and the store call moves the text away. The parsed document does not refer to that
  // text.
  auto document = parse_directory_json(body);
  if (!document) return std::unexpected(std::move(document.error()));
  cache.store(url, std::move(etag), std::move(body), now());
  return DirectoryResult{200, std::move(*document), "network"};
}

std::string serialize_directory_error(const DirectoryError& error) { return record::write_text(error); }

std::string write_directory_result(const DirectoryResult& result) { return record::write_text(result); }

}  // namespace zorvex::discovery
