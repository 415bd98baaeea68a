/*
 * Checks provider records field by field and derives the identifiers and digests that refer to
 * them. A record passes through its date claims, then its texts and limits, then its source
 * address, then its variants one at a time, and the first failure ends the run with its error
 * code. Address rules come from the address policy, which is asked about an item only after that
 * item's id has passed. Dates are checked by arithmetic on day numbers, without a time library.
 * The functions keep no state between calls; the set that finds duplicate variants lives for one
 * validation.
 */
#include "archives/archive_provider_contract/provider_contract.h"

#include <array>
#include <charconv>
#include <cmath>
#include <set>
#include <utility>

#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_provider_net/provider_address_policy.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace {

constexpr std::uint64_t kSizeLimit = 68719476736;  // 64 GiB
constexpr double kDurationLimit = 604800;          // seven days
constexpr std::uint32_t kDimensionLimit = 32768;

// Plain range comparisons keep the answer independent of the locale and well defined for negative
// char values, unlike std::isalnum.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

Result<void> metadata_invalid() { return fail("public-archive-metadata-invalid"); }

// An absent member passes; a present one must meet the same text rule as a required member.
bool optional_text_ok(const std::optional<std::string>& text, std::size_t limit) {
  return !text || valid_contract_text(*text, limit);
}

// An empty list passes. The limits are 32 entries and 256 for each entry.
bool text_list_ok(const std::vector<std::string>& list) {
  if (list.size() > 32) return false;
  return std::all_of(list.begin(), list.end(), [](const std::string& entry) { return valid_contract_text(entry, 256); });
}

// Digits at `text[at..at+count)` as a number; absent when any is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    // The bound is tested for each character, so a text that ends early gives an absent result
    // instead of a read past its end.
    if (i >= text.size() || !ascii_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of the counted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down to
  // their 400-year block.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The day within a year that starts on 1 March. The fraction yields the days before each month:
  // April is month 1 and gives (153 + 2) / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 has year 1969 after the shift, so era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, keeping only the year. Day 0 gives era 4, doe 135080, yoe 369
// and month 1, so 369 + 1600 + 1 = 1970.
std::int64_t year_of_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; otherwise the last days of a
  // block would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// The month must already be within 1 to 12, because it indexes the table. 2000 is a leap year,
// 1900 is not.
unsigned days_in_month(int year, int month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<std::size_t>(month - 1)];
}

// A false result has two meanings: with `policy_error` filled in, the address policy refused the
// target; with it untouched, a contract rule was broken. `seen` holds views into the item's own
// strings, so the item must outlive the set.
bool variant_ok(ProviderId provider, const ProviderItem& item, const ProviderVariant& variant,
                std::set<std::pair<std::string_view, std::string_view>>& seen, Error& policy_error) {
  if (!valid_contract_text(variant.asset_id, 1024) || !valid_contract_text(variant.variant_id, 1024)) return false;
  // The pair must be unique within the item; the same variant id may recur under another asset id.
  if (!seen.emplace(variant.asset_id, variant.variant_id).second) return false;
  if (!valid_contract_text(variant.file_name, 1024) || contains_text(variant.file_name, "://")) return false;
  if (variant.title && contains_text(*variant.title, "://")) return false;
  if (!valid_contract_text(variant.target_url, 4096) || !optional_text_ok(variant.title, 512)) return false;
  for (const auto* text : {&variant.mime_type, &variant.video_codec, &variant.audio_codec,
                           &variant.representation_role, &variant.content_role}) {
    if (!optional_text_ok(*text, 128)) return false;
  }
  if (!optional_text_ok(variant.original_variant_id, 1024)) return false;
  if (variant.size_bytes) {
    std::uint64_t size = 0;
    const auto& text = *variant.size_bytes;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    // Converting the number back to text admits one spelling for each size: "007" parses as 7 but
    // prints as "7" and is refused. Trailing characters and values too large for 64 bits fail
    // earlier in the condition.
    if (ec != std::errc{} || end != text.data() + text.size() || size < 1 || size > kSizeLimit ||
        std::to_string(size) != text) {
      return false;
    }
  }
  if (variant.sha1 && (variant.sha1->size() != 40 || !std::all_of(variant.sha1->begin(), variant.sha1->end(), [](char c) {
                         return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       }))) {
    return false;
  }
  // The finite test is needed for NaN, which compares false against both bounds and would
  // otherwise pass.
  if (variant.duration_seconds &&
      (!std::isfinite(*variant.duration_seconds) || *variant.duration_seconds <= 0 ||
       *variant.duration_seconds > kDurationLimit)) {
    return false;
  }
  for (const auto& dimension : {variant.width, variant.height}) {
    if (dimension && (*dimension < 1 || *dimension > kDimensionLimit)) return false;
  }
  // Comes last, so a variant that is also malformed elsewhere answers with the general metadata
  // code and not a policy code.
  if (auto media = check_provider_media_url(provider, item.item_id, variant.target_url); !media) {
    policy_error = media.error();
    return false;
  }
  return true;
}

Result<void> check_date_claims(const ProviderItem& item) {
  if (!item.date_claims) return {};
  const auto& claims = *item.date_claims;
  // The version is tested before the members, so a claim of another schema gets its own code even
  // when its provider or date would fail too.
  if (claims.schema_version != 1) return fail("public-archive-metadata-version-unsupported");
  const auto& created = claims.provider_created;
  // Only a NASA item may carry a claim, and only with the exact field and provenance that
  // provider_created_claim writes.
  if (item.provider != ProviderId::nasa || created.field != "date_created" ||
      created.provenance != "provider-search-record" || !valid_provider_date(created.value)) {
    return metadata_invalid();
  }
  return {};
}

Result<void> check_item_texts(const ProviderItem& item) {
  if (!valid_provider_item_id(item.provider, item.item_id)) return metadata_invalid();
  if (!valid_contract_text(item.title, 512) || contains_text(item.title, "://")) return metadata_invalid();
  if (!valid_contract_text(item.source_url, 4096) || !valid_contract_text(item.metadata_url, 4096)) {
    return metadata_invalid();
  }
  if (!optional_text_ok(item.description, 4096) || !optional_text_ok(item.rights, 4096) ||
      !optional_text_ok(item.attribution, 4096)) {
    return metadata_invalid();
  }
  // Normalization serves only as a test here; its result is dropped and the item keeps its own
  // spelling.
  if (item.license_url && (!valid_contract_text(*item.license_url, 4096) || !normalize_license_url(*item.license_url))) {
    return metadata_invalid();
  }
  if (!optional_text_ok(item.revision, 1024)) return metadata_invalid();
  static constexpr std::array<std::string_view, 4> kContentTypes{"unknown", "movie", "short", "tv"};
  if (std::find(kContentTypes.begin(), kContentTypes.end(), item.content_type) == kContentTypes.end()) {
    return metadata_invalid();
  }
  if (item.release_year && (*item.release_year < 1888 || *item.release_year > 2100)) return metadata_invalid();
  if (!text_list_ok(item.subjects) || !text_list_ok(item.creators) || !text_list_ok(item.languages)) {
    return metadata_invalid();
  }
  // Bounds the variant loop in validate_provider_search_record, which runs after this check.
  if (item.variants.size() > 1000) return metadata_invalid();
  return {};
}

}  // namespace

bool valid_provider_item_id(ProviderId provider, std::string_view id) {
  switch (provider) {
    case ProviderId::loc:
      // Dots are allowed but not in first place, so ".." is refused.
      return valid_contract_text(id, 256) && ascii_alnum(id.front()) &&
             std::all_of(id.begin(), id.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
    case ProviderId::nasa:
      // White space at either end, the two dot names and URL delimiters are refused, because
      // nasa_item_url turns the id into one path segment.
      return valid_contract_text(id, 512) && discovery::trim_white_space(id) == id && id != "." && id != ".." &&
             id.find_first_of("#%/?\\") == std::string_view::npos;
    case ProviderId::commons:
      // Compared as text, so 20 digits need not fit an integer. Refusing a leading zero leaves one
      // spelling for each number: "12345" passes, "012" and "0" do not.
      return !id.empty() && id.size() <= 20 && id.front() != '0' && std::all_of(id.begin(), id.end(), ascii_digit);
  }
  return false;
}

bool valid_provider_date(std::string_view text) {
  if (!valid_contract_text(text, 64)) return false;
  // The shape: YYYY-MM-DDTHH:MM:SS, seconds below 60, an optional fraction, "Z" or +HH:MM.
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2);
  const auto hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  // The length test guarantees that index 19, read next, exists. The calendar ranges wait until
  // the whole shape is known to be right.
  if (text.size() < 20 || !year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':' || *second > 59) {
    return false;
  }
  std::size_t at = 19;
  if (text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && ascii_digit(text[at])) ++at;
    if (at == start || at - start > 9) return false;
  }
  int offset_minutes = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const auto offset_hour = digits_at(text, at + 1, 2), offset_minute = digits_at(text, at + 4, 2);
    if (!offset_hour || !offset_minute || at + 3 >= text.size() || text[at + 3] != ':' || *offset_hour > 23 ||
        *offset_minute > 59) {
      return false;
    }
    // The offset is subtracted later, so a positive one moves the instant back: 20:17+02:00
    // becomes 18:17 UTC.
    offset_minutes = (*offset_hour * 60 + *offset_minute) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at != text.size()) return false;
  // The month range must be tested before days_in_month uses the month as an index.
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month) ||
      *hour > 23 || *minute > 59) {
    return false;
  }
  const std::int64_t local_minutes =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 1440 + *hour * 60 + *minute;
  const std::int64_t utc_minutes = local_minutes - offset_minutes;
  // Rounds down for instants before 1970: minute -1 belongs to day -1, where plain division would
  // give day 0.
  const std::int64_t utc_days = utc_minutes >= 0 ? utc_minutes / 1440 : (utc_minutes - 1439) / 1440;
  const auto utc_year = year_of_days(utc_days);
  // The year is judged after the offset is applied: 0001-01-01T00:00:00+00:01 falls in year 0 and
  // is refused.
  return utc_year >= 1 && utc_year <= 9999;
}

std::optional<ProviderDateClaims> provider_created_claim(std::string_view date) {
  if (!valid_provider_date(date)) return std::nullopt;
  return ProviderDateClaims{1, {"date_created", std::string(date), "provider-search-record"}};
}

Result<void> validate_provider_search_record(const ProviderItem& item) {
  if (auto claims = check_date_claims(item); !claims) return claims;
  if (auto texts = check_item_texts(item); !texts) return texts;
  // Needs the item id that check_item_texts has just accepted.
  if (auto source = check_provider_source_url(item.provider, item.item_id, item.source_url); !source) {
    return std::unexpected(source.error());
  }
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& variant : item.variants) {
    // Fresh for each variant, since an empty code is what selects the general metadata error
    // below.
    Error policy_error;
    if (!variant_ok(item.provider, item, variant, seen, policy_error)) {
      return std::unexpected(policy_error.code.empty() ? Error{"public-archive-metadata-invalid"} : policy_error);
    }
  }
  return {};
}

Result<std::string> nasa_item_url(std::string_view item_id) {
  if (!valid_provider_item_id(ProviderId::nasa, item_id)) return fail("archive-nasa-item-id-invalid");
  // The URL Standard's path percent-encode set, and "/" and "%" so the id stays one segment.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : item_id) {
    // Without the unsigned cast, a byte above 0x7F could be negative and index outside the digit
    // table. A space becomes %20, and a two-byte UTF-8 character becomes two escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || std::string_view("\"#<>?`{}/%").find(c) != std::string_view::npos) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 15];
    } else {
      encoded += c;
    }
  }
  // Through the URL parser, so the segment is spelled as every parsed NASA address spells it.
  auto url = discovery::parse_url("https://" + std::string(kNasaApiHost) + "/" + encoded);
  // The parsed path must be a slash and one non-empty segment; the return below drops that slash.
  if (!url || url->path.size() < 2 || url->path.find('/', 1) != std::string::npos) {
    return fail("archive-nasa-item-id-invalid");
  }
  return url->path.substr(1);
}

std::string reference_digest(std::span<const std::string_view> parts) {
  Sha256 digest;
  for (const auto part : parts) {
    std::array<std::uint8_t, 8> length{};
    auto size = static_cast<std::uint64_t>(part.size());
    // Fills from the last byte backward to get big-endian order: 300 ends in the bytes 01 2C. The
    // length prefix keeps part boundaries distinct, so "ab", "c" and "a", "bc" give different
    // digests.
    for (int i = 7; i >= 0; --i) {
      length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size & 0xFF);
      size >>= 8;
    }
    digest.add(length.data(), length.size());
    digest.add(part);
  }
  return lower_hex(digest.finish());
}

// The leading tag keeps item keys apart from file keys. Changing the tag, the provider spelling or
// the order of the parts changes every key.
std::string provider_item_document_key(ProviderId provider, std::string_view item_id) {
  const std::array<std::string_view, 3> parts{"public-archive-item-v1", provider_spelling(provider), item_id};
  return reference_digest(parts);
}

// Uses both the asset id and the variant id, the same pair that must be unique within an item.
std::string provider_file_document_key(ProviderId provider, std::string_view item_id, std::string_view asset_id,
                                       std::string_view variant_id) {
  const std::array<std::string_view, 5> parts{"public-archive-file-v1", provider_spelling(provider), item_id, asset_id,
                                              variant_id};
  return reference_digest(parts);
}

bool has_backslash(std::string_view text) { return text.find('\\') != std::string_view::npos; }

}  // namespace zorvex::archives
