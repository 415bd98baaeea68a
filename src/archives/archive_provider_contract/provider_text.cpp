/*
 * Checks and normalises the text that comes from provider answers, records and link queries. The
 * collapsing functions build on each other: a JSON value is narrowed to a string, its white space
 * is collapsed, and a list then drops what came out empty or repeated. The query side works the
 * same way: a raw query is split and decoded into pairs, from which a single canonical page number
 * is picked. No state is kept between calls, and refused input is reported through the return
 * value.
 */
#include "archives/archive_provider_contract/provider_text.h"

#include <unicode/uchar.h>

#include <boost/json/value.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace bj = boost::json;

bool has_control_or_format(std::string_view text) {
  // This check comes first because the loop advances by the length of each decoded code point,
  // which means something only in well-formed UTF-8. Malformed text answers true, so a caller that
  // refuses control characters refuses it too.
  if (!discovery::is_valid_utf8(text)) return true;
  while (!text.empty()) {
    const auto [code_point, length] = discovery::next_code_point(text);
    const auto type = u_charType(static_cast<UChar32>(code_point));
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    text.remove_prefix(length);
  }
  return false;
}

bool valid_contract_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !discovery::trim_white_space(text).empty() && !has_control_or_format(text);
}

std::optional<std::string> collapse_white_space(std::string_view text) {
  text = discovery::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  while (!text.empty()) {
    if (const auto space = discovery::white_space_length(text)) {
      in_space = true;
      text.remove_prefix(space);
      continue;
    }
    // The space is written only once a further character follows, so a run of any length yields
    // one: "a \t b" becomes "a b".
    if (in_space) out.push_back(' ');
    in_space = false;
    out.push_back(text.front());
    text.remove_prefix(1);
  }
  return out;
}

std::optional<std::string> json_text_collapsed(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_string();
  return collapse_white_space(std::string_view(text.data(), text.size()));
}

Result<std::vector<std::string>> collapsed_text_list(const bj::value* value, std::string_view limit_code) {
  constexpr std::size_t kListLimit = 256;
  constexpr std::size_t kTextLimit = 65536;
  std::vector<const bj::value*> sources;
  if (value != nullptr && value->is_string()) {
    sources.push_back(value);
  } else if (value != nullptr && value->is_array()) {
    // The count is taken before blanks and repeats are dropped, so 257 elements fail even if all
    // are equal. The size limit below applies to the collapsed text instead.
    if (value->get_array().size() > kListLimit) return fail(std::string(limit_code));
    for (const auto& element : value->get_array()) sources.push_back(&element);
  }
  std::vector<std::string> list;
  for (const auto* source : sources) {
    auto text = json_text_collapsed(source);
    if (!text) continue;
    if (text->size() > kTextLimit) return fail(std::string(limit_code));
    if (std::find(list.begin(), list.end(), *text) == list.end()) list.push_back(std::move(*text));
  }
  return list;
}

const bj::value* json_member(const bj::value* value, std::string_view key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->get_object().if_contains(key);
}

bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::uint32_t> parse_u32_decimal(std::string_view text) {
  const auto value = discovery::parse_decimal_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < piece.size() && hex_value(piece[i + 1]) >= 0 &&
               hex_value(piece[i + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, a slash. The extra step of two, with the loop's
      // own, passes the whole escape.
      out.push_back(static_cast<char>(hex_value(piece[i + 1]) * 16 + hex_value(piece[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryPairs form_pairs(const std::optional<std::string>& query) {
  QueryPairs pairs;
  if (!query) return pairs;
  std::string_view rest = *query;
  while (true) {
    const auto amp = rest.find('&');
    // Without a further "&", `amp` is npos and the piece is all that remains, so the last pair
    // needs no case of its own.
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      // Splitting happens before decoding, so an escaped "%26" or "%3D" stays part of its name or
      // value. A piece without "=" becomes a name with an empty value.
      pairs.emplace_back(form_decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return pairs;
}

std::string sha256_hex(std::string_view bytes) { return lower_hex(sha256(bytes)); }

std::optional<std::string> canonical_page_pair(const std::optional<std::string>& query, std::string_view page_key) {
  std::optional<std::string> page;
  std::size_t count = 0;
  for (const auto& [name, value] : form_pairs(query)) {
    if (name != page_key) continue;
    ++count;
    page = value;
  }
  // A repeated page key is refused even when the values agree. Past this line `page` holds a
  // value.
  if (count != 1) return std::nullopt;
  const auto number = parse_u32_decimal(*page);
  // Writing the number back and comparing refuses spellings such as "+7" or "007", which the
  // parser reads as 7.
  if (!number || *number < 2 || *number > 100000 || std::to_string(*number) != *page) return std::nullopt;
  return page;
}

}  // namespace zorvex::archives
