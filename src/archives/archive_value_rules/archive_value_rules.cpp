/*
 * Judges and converts single archive values, answering a refused one with false, none or 0, while
 * run_store_closure passes on the error of the check that failed. Narrow rules build on each
 * other: search_download_count reads through json_i64, provider_sha1_of validates before it calls
 * lowercase_sha1_hex, and accept_item_file_name joins accept_archive_text with
 * has_unsafe_path_segment. Range and length tests come before the casts, indexing and decoding
 * that rely on them, so their order matters. The one argument written to is the page set of
 * accept_search_identifier.
 */
#include "archives/archive_value_rules/archive_value_rules.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/ascii_case.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Takes a decoded code point, not a byte: 0x85 can be a legal continuation byte inside a
// character, while U+0085 is a control.
bool is_archive_control(char32_t code_point) {
  return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

bool accept_search_identifier(std::optional<std::string_view> identifier, std::set<std::string>& page) {
  // Must stay first, since the lines below dereference the optional and call front(), which needs
  // a non-empty view.
  if (!identifier || identifier->empty() || identifier->size() > kSearchIdentifierLimit) return false;
  const bool allowed = std::ranges::all_of(
      *identifier, [](char c) { return is_digit(c) || is_ascii_letter(c) || c == '.' || c == '_' || c == '-'; });
  const char first = identifier->front();
  if (!allowed || !(is_digit(first) || is_ascii_letter(first))) return false;
  // A refused identifier never reaches the set; emplace reports false when the same bytes are
  // already there.
  return page.emplace(*identifier).second;
}

bool json_flag(const boost::json::value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->get_bool();
  return value->is_string() && value->get_string() == "true";
}

std::optional<std::int64_t> json_i64(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  // Boost.JSON parses integers above the signed maximum as uint64, and other code may build small
  // ones that way. The bound is tested before the cast, so no value wraps to a negative.
  if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value->get_uint64());
  }
  return std::nullopt;  // doubles (a fraction or an exponent), larger numbers and every other kind
}

std::int64_t search_download_count(const boost::json::value* value) {
  const auto count = json_i64(value);
  return count && *count > 0 ? *count : 0;
}

// Checks neither length nor digits; provider_sha1_of does both before calling.
std::string lowercase_sha1_hex(std::string_view forty) {
  std::string lowered(forty);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::optional<std::string> provider_sha1_of(std::optional<std::string_view> text) {
  if (!text || text->size() != 40 || !std::ranges::all_of(*text, is_hex_digit)) return std::nullopt;
  return lowercase_sha1_hex(*text);
}

std::optional<std::int64_t> parse_year_digits(std::string_view four) {
  if (four.size() != 4) return std::nullopt;
  const bool signed_form = four[0] == '+' || four[0] == '-';
  const std::string_view digits = signed_form ? four.substr(1) : four;
  if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
  std::int64_t value = 0;
  // At most four digits, so no overflow: "-045" accumulates 45 and the sign is applied on return.
  for (const char c : digits) value = value * 10 + (c - '0');
  return four[0] == '-' ? -value : value;
}

bool has_unsafe_path_segment(std::string_view name) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view piece =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    // For "a/" this sets start to 2, the size of the name; substr accepts that position and yields
    // the empty last piece, which is refused.
    start = slash + 1;
  }
}

bool accept_archive_text(std::string_view text, std::size_t limit) {
  if (text.size() > limit || !discovery::is_valid_utf8(text)) return false;
  if (discovery::trim_white_space(text).empty()) return false;
  // Decoding relies on the UTF-8 check above; each round drops one whole character.
  for (std::string_view rest = text; !rest.empty();) {
    const auto [code_point, length] = discovery::next_code_point(rest);
    if (is_archive_control(code_point)) return false;
    rest.remove_prefix(length);
  }
  return true;
}

bool accept_item_file_name(std::string_view name) {
  return accept_archive_text(name, kItemFileNameLimit) && !name.starts_with('/') &&
         name.find('\\') == std::string_view::npos && !has_unsafe_path_segment(name);
}

bool dead_proof_is_fresh(const DeadFileProof& proof, std::optional<std::int64_t> now_ms) {
  if (!now_ms) return false;
  if (proof.observed_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  std::int64_t age = 0;
  // The observed time is not negative here, so only a far negative clock overflows, such as
  // INT64_MIN less 1; the builtin reports it without undefined behaviour.
  if (__builtin_sub_overflow(*now_ms, static_cast<std::int64_t>(proof.observed_ms), &age)) return false;
  return age >= 0 && age <= kDeadProofFreshnessMs;
}

bool artwork_identity_changed(const std::optional<Artwork>& recorded, const std::optional<Artwork>& current) {
  // Artwork's equality is the five members byte for byte, both digests absent counting as equal.
  return recorded && (!current || !(*recorded == *current));
}

bool has_adopt_a_pet(const std::vector<std::string>& words) {
  static constexpr std::array<std::string_view, 3> kPhrase{"adopt", "a", "pet"};
  if (words.size() < kPhrase.size()) return false;
  // Adding to i rather than subtracting from size() avoids unsigned wraparound; five words give
  // starts 0 to 2.
  for (std::size_t i = 0; i + kPhrase.size() <= words.size(); ++i) {
    if (words[i] == kPhrase[0] && words[i + 1] == kPhrase[1] && words[i + 2] == kPhrase[2]) return true;
  }
  return false;
}

Result<void> run_store_closure(const std::function<Result<void>()>& first,
                               const std::function<Result<void>()>& second) {
  // An empty function counts as a passed check; calling it would throw std::bad_function_call.
  if (first) {
    if (auto passed = first(); !passed) return passed;
  }
  return second ? second() : Result<void>{};
}

}  // namespace zorvex::archives
