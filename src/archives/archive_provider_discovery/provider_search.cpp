/*
 * Turns a provider, a query and a continuation text into the address of one search page, and
 * computes the keys, ordering checks and totals that go with a discover step.
 * build_provider_search_url chooses the endpoint, has search_pairs check the continuation and list
 * the parameters, then writes them into the parsed address. The continuation is a page number for
 * loc and nasa but a small JSON document for commons, so the code that reads one branches by
 * provider. Nothing is kept between calls, and refusals come back as error codes.
 */
#include "archives/archive_provider_discovery/provider_search.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_contract.h"
#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "discovery/text_scan.h"
#include "discovery/url.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

constexpr std::size_t kContinuationLimit = 2048;
// Inclusive: an offset of 100000 is still sent, 100001 is refused.
constexpr std::uint64_t kCommonsOffsetLimit = 100000;

std::unexpected<Error> progress_invalid() { return fail("public-archive-progress-invalid"); }

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 above that, so both kinds
// are tested. A negative number, a double such as 4.0 and a string give no value.
std::optional<std::uint64_t> non_negative_integer(const bj::value& value) {
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<bj::value> parse_json_text(std::string_view text) {
  boost::system::error_code ec;
  auto value = bj::parse(text, ec);
  if (ec) return std::nullopt;
  return value;
}

// The "continue" and "gsroffset" pairs of a Commons continuation document, in key order.
Result<QueryPairs> commons_continuation_pairs(const std::string& text) {
  if (text.size() > kContinuationLimit) return progress_invalid();
  const auto document = parse_json_text(text);
  if (!document || !document->is_object() || document->get_object().size() > 2) return progress_invalid();
  const auto& object = document->get_object();
  QueryPairs pairs;
  if (const auto* token = object.if_contains("continue")) {
    if (!token->is_string()) return progress_invalid();
    const std::string value(token->get_string());
    if (!valid_contract_text(value, 128)) return progress_invalid();
    pairs.emplace_back("continue", value);
  }
  if (const auto* offset = object.if_contains("gsroffset")) {
    const auto number = non_negative_integer(*offset);
    if (!number || *number > kCommonsOffsetLimit) return progress_invalid();
    pairs.emplace_back("gsroffset", std::to_string(*number));
  }
  // Each known member added one pair, so fewer pairs than members means an unknown key:
  // {"gsroffset":4,"x":1} gives 1 pair for 2 members and is refused. An empty object passes with
  // no pairs.
  if (pairs.size() != object.size()) return progress_invalid();
  return pairs;
}

// The literal "4" under c, page_size and gsrlimit has to stay equal to kProviderPageSize. For loc
// and nasa the page is sent even on a first request, while commons gets extra pairs just when a
// continuation exists.
Result<QueryPairs> search_pairs(ProviderId provider, std::string_view query,
                                const std::optional<std::string>& continuation) {
  const std::string text(query);
  switch (provider) {
    case ProviderId::loc: {
      auto page = provider_page_number(continuation);
      if (!page) return std::unexpected(page.error());
      return QueryPairs{{"fo", "json"}, {"c", "4"}, {"q", text}, {"sp", *page}};
    }
    case ProviderId::nasa: {
      auto page = provider_page_number(continuation);
      if (!page) return std::unexpected(page.error());
      return QueryPairs{{"q", text}, {"media_type", "video"}, {"page_size", "4"}, {"page", *page}};
    }
    case ProviderId::commons: {
      QueryPairs pairs{{"action", "query"},
                       {"format", "json"},
                       {"formatversion", "2"},
                       {"generator", "search"},
                       {"gsrsearch", "filetype:video " + text},
                       {"gsrnamespace", "6"},
                       {"gsrlimit", "4"},
                       {"prop", "videoinfo"},
                       {"viprop", "timestamp|url|size|mime|sha1|derivatives|extmetadata|mediatype|metadata"},
                       {"vilimit", "1"},
                       {"viextmetadatalanguage", "en"},
                       {"maxlag", "5"}};
      if (continuation) {
        auto more = commons_continuation_pairs(*continuation);
        if (!more) return std::unexpected(more.error());
        pairs.insert(pairs.end(), more->begin(), more->end());
      }
      return pairs;
    }
  }
  return progress_invalid();
}

std::string_view search_endpoint_path(ProviderId provider, std::string_view& host) {
  switch (provider) {
    case ProviderId::loc:
      host = kLocWebHost;
      return "/film-and-videos/";
    case ProviderId::nasa:
      host = kNasaApiHost;
      return "/search";
    case ProviderId::commons:
      host = kCommonsWebHost;
      return "/w/api.php";
  }
  return "/";
}

// Lowering goes through ICU so that letters beyond ASCII are covered, and the root locale keeps
// the result the same on machines with different language settings. Ill-formed UTF-8 becomes
// U+FFFD on the way in.
std::string lower_case_full(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// discovery_scope digests this text, so a changed spelling or order gives existing searches a new
// scope. The defaults yield "None|All|All|false|false"; decade 1960 with english, short_film and
// curated_only yields "Some(1960)|English|Short|true|false".
std::string filter_text(const DiscoveryFilters& filters) {
  // Indexed by the enum's numeric value: both tables must list their names in the order of
  // LanguageMode and ContentType, and a new enumerator needs its entry at the same place.
  static constexpr std::array<std::string_view, 4> kLanguages{"All", "EnglishFirst", "English", "Unlisted"};
  static constexpr std::array<std::string_view, 5> kContent{"All", "Tv", "Movie", "Short", "Unknown"};
  std::string out = filters.decade ? "Some(" + std::to_string(*filters.decade) + ")" : "None";
  out += "|";
  out += kLanguages[static_cast<std::size_t>(filters.language_mode)];
  out += "|";
  out += kContent[static_cast<std::size_t>(filters.content_type)];
  out += filters.curated_only ? "|true" : "|false";
  out += filters.favorites_only ? "|true" : "|false";
  return out;
}

}  // namespace

Result<std::string> build_provider_search_url(ProviderId provider, std::string_view query,
                                              const std::optional<std::string>& continuation) {
  std::string_view host;
  const auto path = search_endpoint_path(provider, host);
  auto url = discovery::parse_url("https://" + std::string(host) + std::string(path));
  if (!url) return fail("public-archive-url-refused");
  auto pairs = search_pairs(provider, query, continuation);
  if (!pairs) return std::unexpected(pairs.error());
  url->query = form_serialize(*pairs);
  return url->href();
}

Result<std::string> provider_page_number(const std::optional<std::string>& continuation) {
  if (!continuation) return std::string("1");
  const std::string& text = *continuation;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  const bool digits_only = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  // from_chars stops at the first non-digit and accepts leading zeros, hence the checks on the end
  // and on the rewritten text: "12a" stops early, and "07" reads as 7, whose text "7" differs. So
  // each page has one accepted spelling.
  if (!digits_only || ec != std::errc{} || end != text.data() + text.size() || value < 1 || value > 25000 ||
      std::to_string(value) != text) {
    return progress_invalid();
  }
  return text;
}

std::optional<std::uint64_t> continuation_position(ProviderId provider, const std::optional<std::string>& continuation) {
  if (provider != ProviderId::commons) {
    if (!continuation) return 1;
    return discovery::parse_decimal_u64(*continuation);
  }
  if (!continuation) return 0;
  const auto document = parse_json_text(*continuation);
  if (!document || !document->is_object()) return std::nullopt;
  const auto* offset = document->get_object().if_contains("gsroffset");
  // A document with just a "continue" token can be sent but has no position, so
  // check_continuation_advance refuses it.
  if (offset == nullptr) return std::nullopt;
  return non_negative_integer(*offset);
}

Result<void> check_continuation_advance(ProviderId provider, const std::optional<std::string>& current,
                                        const std::string& next) {
  const auto p = continuation_position(provider, current);
  const auto q = continuation_position(provider, next);
  // Strictly greater, since an equal position would ask for the same page again. With no current
  // continuation loc and nasa stand at 1, so "2" passes and "1" is refused.
  if (!p || !q || *q <= *p) return progress_invalid();
  return {};
}

std::string archive_query_fields_key(std::string_view query, std::optional<std::int64_t> decade) {
  // Kept in a named local because parts holds views, which must stay valid until the digest is
  // taken. No decade contributes an empty part.
  const std::string decade_text = decade ? std::to_string(*decade) : std::string();
  const std::array<std::string_view, 3> parts{"archive-query-fields-v9", discovery::trim_white_space(query), decade_text};
  return reference_digest(parts);
}

std::string discovery_scope(const DiscoveryFilters& filters) {
  // Lowered before both digests, so "Moon" and "moon" with equal filters share a scope;
  // archive_query_fields_key does not lower its input itself.
  const std::string lowered = lower_case_full(discovery::trim_white_space(filters.query));
  const std::string fields = archive_query_fields_key(lowered, filters.decade);
  const std::string filter = filter_text(filters);
  const std::array<std::string_view, 4> parts{"public-archive-discovery-v2", lowered, fields, filter};
  return reference_digest(parts);
}

Result<PublicArchiveDiscoverResult> validate_discovery_receipt(std::int64_t revision,
                                                               std::span<const ProviderDiscoveryEntry> entries) {
  // Three providers with at most one page of four results each.
  constexpr std::uint64_t kStepLimit = 12;
  PublicArchiveDiscoverResult result;
  for (const auto& entry : entries) {
    // Overflow is tested per addition because a wrapped total could fall back under the limit
    // below.
    if (__builtin_add_overflow(result.examined, entry.examined, &result.examined) ||
        __builtin_add_overflow(result.admitted, entry.admitted, &result.admitted)) {
      return fail("public-archive-receipt-invalid");
    }
    // Stays true once an entry has set it, so one failed, partial or waiting provider is enough.
    result.more = result.more || entry.state == "failed" || entry.state == "partial" || entry.state == "waiting";
  }
  if (result.examined > kStepLimit || result.admitted > kStepLimit) return fail("public-archive-receipt-invalid");
  result.revision = std::to_string(revision);
  result.providers.assign(entries.begin(), entries.end());
  return result;
}

Result<std::string> encode_provider_progress(const Cursor& cursor) { return write_provider_cursor_json(cursor); }

}  // namespace zorvex::archives
