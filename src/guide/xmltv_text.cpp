/*
 * Turns guide bytes into checked UTF-8 and then into XML events, attribute lists and trimmed text.
 * prepare_guide_text comes first: it settles the encoding, converts UTF-16 and refuses characters
 * XML does not allow, so the later steps work on valid text. XmlPullReader then moves its cursor
 * at_ through the text, one event per call, and read_attributes splits the list that a tag event
 * carries. The reader judges each piece by itself; which elements are open and where a declaration
 * or DOCTYPE may stand is left to its caller. Preparation fails with a sentence, the reader with a
 * ReaderError.
 */
#include "guide/xmltv_text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "catalog/text_folding.h"
#include "common/json/utf8.h"
#include "discovery/xml/xml_events.h"

namespace zorvex::guide::xmltv {
namespace {

// Characters handled between two looks at the cancellation flag.
constexpr std::size_t kCancelStride = 4096;
// The same number as kGuideMaxAttributeBytes in xmltv_reader.h, so the two must change together.
// It counts bytes after references are resolved.
constexpr std::size_t kAttributeLimit = 16'384;
// Above U+10FFFF, so no decoded character can equal it.
constexpr char32_t kBadCodePoint = 0xFFFFFFFF;

using Event = std::expected<XmlEvent, ReaderError>;

std::unexpected<std::string> sentence(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<ReaderError> malformed() { return std::unexpected(ReaderError::malformed); }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Surrogates need no test here, because decode_utf8 has refused them.
bool is_xml_char(char32_t c) {
  return c >= 0x20 ? (c != 0xFFFE && c != 0xFFFF) : (c == 0x09 || c == 0x0A || c == 0x0D);
}

unsigned char byte_at(std::string_view text, std::size_t at) { return static_cast<unsigned char>(text[at]); }

// Decodes one UTF-8 sequence at `at` and moves past it; kBadCodePoint for an invalid one
// (overlong forms, surrogates and values above U+10FFFF included).
char32_t decode_utf8(std::string_view text, std::size_t& at) {
  const unsigned char lead = byte_at(text, at);
  if (lead < 0x80) {
    ++at;
    return lead;
  }
  const std::size_t length = json::utf8_sequence_length(text, at);
  // at stays where it is, so a caller that loops must stop on kBadCodePoint.
  if (length == 0) return kBadCodePoint;
  // The mask drops the length bits of the lead byte: 1F, 0F or 07 for 2, 3 or 4 bytes. E2 98 BA
  // gives 2, then 0x98, then 0x263A.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (byte_at(text, at + i) & 0x3F);
  at += length;
  return c;
}

// skip is the size of the byte order mark to drop. Without a mark, UTF-16 is recognized by "<?"
// alone; any other start is taken as UTF-8, where the zero bytes of ASCII in UTF-16 are then
// refused as invalid characters.
DetectedEncoding detect(std::string_view bytes, std::size_t& skip) {
  const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  skip = 0;
  if (bytes.size() >= 2 && starts("\xFF\xFE")) return skip = 2, DetectedEncoding{"utf-16le", true};
  if (bytes.size() >= 2 && starts("\xFE\xFF")) return skip = 2, DetectedEncoding{"utf-16be", true};
  // The lengths are given because the patterns hold zero bytes, at which a plain literal would
  // end.
  if (bytes.size() >= 4 && starts(std::string_view("<\0?\0", 4))) return DetectedEncoding{"utf-16le", true};
  if (bytes.size() >= 4 && starts(std::string_view("\0<\0?", 4))) return DetectedEncoding{"utf-16be", true};
  if (starts("\xEF\xBB\xBF")) skip = 3;
  return DetectedEncoding{};
}

std::expected<std::string, std::string> convert_utf16(std::string_view bytes, bool little_endian,
                                                      std::uint64_t max_bytes, const std::atomic<bool>& cancel) {
  if (bytes.size() % 2 != 0) return sentence("Guide UTF-16 is incomplete.");
  const auto unit = [&](std::size_t index) -> char32_t {
    const auto a = byte_at(bytes, 2 * index), b = byte_at(bytes, 2 * index + 1);
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  const std::size_t units = bytes.size() / 2;
  std::string out;
  // Enough for ASCII, which halves in size. Characters from U+0800 to U+FFFF take three bytes for
  // two, so the string may still grow.
  out.reserve(std::min<std::size_t>(bytes.size(), max_bytes));
  std::size_t characters = 0;
  for (std::size_t i = 0; i < units; ++characters) {
    // The count is 0 on the first turn, so a flag that is already set stops the work before
    // anything is converted.
    if (characters % kCancelStride == 0 && cancel.load(std::memory_order_relaxed))
      return sentence("Guide parsing was cancelled.");
    char32_t c = unit(i++);
    // i is already past the first unit. The test against units keeps a high surrogate at the very
    // end from reading beyond the text; it falls to the refusal below.
    if (c >= 0xD800 && c <= 0xDBFF && i < units && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
      // Ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i++) - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return sentence("Guide UTF-16 contains an invalid surrogate.");
    }
    json::append_utf8(out, c);
    // Tested after each character, so the output passes the limit by four bytes at most before it
    // is given up.
    if (out.size() > max_bytes) return sentence("Guide exceeds the expanded XML byte limit.");
  }
  return out;
}

// True when all eight bytes are printable ASCII (U+0020 to U+007F).
bool printable_ascii_word(std::string_view text, std::size_t at) {
  std::uint64_t word = 0;
  // Copied because the text need not be aligned. The caller makes sure that eight bytes are left;
  // their order in the word does not change the answer.
  std::memcpy(&word, text.data() + at, sizeof word);
  constexpr std::uint64_t kHigh = 0x8080808080808080u, kSpaces = 0x2020202020202020u;
  // With the high bits clear, subtracting 0x20 sets the high bit of a byte below a space: 0x0A
  // becomes 0xEA, while 0x41 becomes 0x21. A borrow can disturb a higher byte only after a lower
  // one has already failed.
  return (word & kHigh) == 0 && ((word - kSpaces) & ~word & kHigh) == 0;
}

// Valid UTF-8 first (an invalid sequence anywhere wins), then only XML characters. Printable
// ASCII, most of any guide, is taken eight bytes at a time.
std::expected<void, std::string> check_characters(std::string_view text, const std::atomic<bool>& cancel) {
  // Remembered rather than returned at once, so that invalid UTF-8 further on still decides the
  // sentence.
  bool foreign = false;
  for (std::size_t at = 0; at < text.size();) {
    if (cancel.load(std::memory_order_relaxed)) return sentence("Guide parsing was cancelled.");
    for (std::size_t characters = 0; characters < kCancelStride && at < text.size();) {
      // The length test comes first, since printable_ascii_word reads eight bytes whatever is
      // left.
      if (at + 8 <= text.size() && printable_ascii_word(text, at)) {
        at += 8;
        characters += 8;
        continue;
      }
      ++characters;
      const unsigned char lead = byte_at(text, at);
      if (lead >= 0x20 && lead < 0x80) {
        ++at;
        continue;
      }
      const char32_t c = decode_utf8(text, at);
      if (c == kBadCodePoint) return sentence("Guide UTF-8 is invalid or its encoding is unsupported.");
      foreign = foreign || !is_xml_char(c);
    }
  }
  if (foreign) return sentence("Guide contains invalid XML characters.");
  return {};
}

// The XML Name at `at` (moving past it); empty when none starts there.
std::string_view read_name(std::string_view text, std::size_t& at) {
  const std::size_t length = discovery::xml::xml_name_length(text, at);
  const std::string_view name = text.substr(at, length);
  at += length;
  return name;
}

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_xml_space(text[at])) ++at;
}

// Judges the form alone: "nbsp" passes here and is refused later as unsupported, while "#", "#x"
// and "#X41" are malformed. "#x" must be tried before "#", whose digits would not admit the x.
bool valid_reference_name(std::string_view name) {
  if (name.starts_with("#x")) {
    return name.size() > 2 && std::all_of(name.begin() + 2, name.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
  }
  if (name.starts_with('#'))
    return name.size() > 1 && std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; });
  std::size_t at = 0;
  return read_name(name, at).size() == name.size() && !name.empty();
}

// The reference starting at the "&" at `at`: its name, moving past the ";". Empty: malformed.
std::string_view reference_at(std::string_view text, std::size_t& at) {
  // The nearest semicolon may belong to ordinary text: in "a & b;" the name would be " b", which
  // fails the check below.
  const std::size_t semicolon = text.find(';', at + 1);
  if (semicolon == std::string_view::npos) return {};
  const std::string_view name = text.substr(at + 1, semicolon - at - 1);
  if (!valid_reference_name(name)) return {};
  at = semicolon + 1;
  return name;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

// max_bytes is applied during conversion alone, so a caller must hold UTF-8 input to its limit by
// itself. UTF-8 input is not copied, so bytes must outlive the result.
std::expected<PreparedText, std::string> prepare_guide_text(std::string_view bytes, std::uint64_t max_bytes,
                                                            const std::atomic<bool>& cancel) {
  PreparedText prepared;
  std::size_t skip = 0;
  prepared.encoding = detect(bytes, skip);
  const std::string_view body = bytes.substr(skip);
  if (prepared.encoding.utf16) {
    // The label decides the byte order, so this spelling must stay the one detect writes.
    auto converted = convert_utf16(body, prepared.encoding.label == "utf-16le", max_bytes, cancel);
    if (!converted) return std::unexpected(std::move(converted.error()));
    prepared.converted_ = std::move(*converted);
  } else {
    prepared.borrowed_ = body;
  }
  if (auto checked = check_characters(prepared.text(), cancel); !checked)
    return std::unexpected(std::move(checked.error()));
  return prepared;
}

namespace {

// Goes by the lead byte and expects valid UTF-8; its callers cut the length to what is left of the
// text.
std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// ASCII is decided here: the space, and tab to carriage return. For longer characters the
// catalog's trimming decides: white space is what it trims to nothing.
bool white_space_character(std::string_view character) {
  if (character.size() == 1) return character[0] == ' ' || (character[0] >= '\t' && character[0] <= '\r');
  return catalog::trim_white_space(character).empty();
}

}  // namespace

std::string_view trim_guide_text(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = std::min(sequence_length(byte_at(text, begin)), text.size() - begin);
    if (!white_space_character(text.substr(begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte, so that a character is
    // removed whole: C2 A0 at the end goes as one.
    std::size_t lead = end - 1;
    while (lead > begin && (byte_at(text, lead) & 0xC0) == 0x80) --lead;
    if (!white_space_character(text.substr(lead, end - lead))) break;
    end = lead;
  }
  return text.substr(begin, end - begin);
}

std::string collapse_guide_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = std::min(sequence_length(byte_at(text, at)), text.size() - at);
    const std::string_view character = text.substr(at, length);
    at += length;
    if (white_space_character(character)) {
      // Stays false while nothing is written, which drops leading white space; trailing white
      // space leaves it set but unwritten. "  a   b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += character;
  }
  return out;
}

bool all_xml_characters(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = decode_utf8(text, at);
    if (c == kBadCodePoint || !is_xml_char(c)) return false;
  }
  return true;
}

// A resolved character is not necessarily one XML allows: "#1" gives U+0001, which the user of the
// result must test for, as normalize_value does with all_xml_characters.
std::optional<ResolvedReference> resolve_reference(std::string_view name) {
  const auto character = discovery::xml::resolve_xml_reference(name);
  if (!character) return std::nullopt;
  std::string encoded;
  json::append_utf8(encoded, *character);
  ResolvedReference resolved;
  std::copy(encoded.begin(), encoded.end(), resolved.bytes);
  resolved.size = encoded.size();
  return resolved;
}

Event XmlPullReader::next() {
  // A default event marks the end of the text, and further calls give it again.
  if (at_ >= text_.size()) return XmlEvent{};
  if (text_[at_] == '<') return markup();
  if (text_[at_] == '&') return reference();
  const std::size_t start = at_;
  // A run ends at a reference, so one field can arrive as several events. The run holds no "<" or
  // "&", so "]]>" cannot be split between two of them.
  at_ = std::min(text_.find_first_of("<&", at_), text_.size());
  XmlEvent event{.kind = XmlEvent::Kind::text, .text = text_.substr(start, at_ - start)};
  if (event.text.find("]]>") != std::string_view::npos) return malformed();
  return event;
}

Event XmlPullReader::reference() {
  const std::string_view name = reference_at(text_, at_);
  if (name.empty()) return malformed();  // a bare ampersand
  return XmlEvent{.kind = XmlEvent::Kind::reference, .name = name};
}

Event XmlPullReader::markup() {
  const std::string_view rest = text_.substr(at_);
  if (rest.starts_with("</")) return end_tag();
  if (rest.starts_with("<!")) return bang();
  if (rest.starts_with("<?")) return instruction();
  return tag();
}

Event XmlPullReader::tag() {
  std::size_t at = at_ + 1;
  const std::string_view name = read_name(text_, at);
  if (name.empty() || at >= text_.size()) return malformed();
  // Refuses a name that runs straight into another character, such as an equals sign or a quote.
  if (!is_xml_space(text_[at]) && text_[at] != '/' && text_[at] != '>') return malformed();
  const std::size_t list_start = at;
  char quote = 0;
  for (; at < text_.size(); ++at) {
    const char c = text_[at];
    // A ">" inside quotes does not end the tag. A "<" inside quotes passes here and is refused by
    // normalize_value.
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      return malformed();
    } else if (c == '>') {
      break;
    }
  }
  if (at >= text_.size()) return malformed();
  // The slash counts only directly before the ">": a tag ending in b="x/" has a quote there and is
  // a start tag. The slash is then left out of the list, which read_attributes would refuse.
  const bool empty = at > list_start && text_[at - 1] == '/';
  XmlEvent event{.kind = empty ? XmlEvent::Kind::empty : XmlEvent::Kind::start,
                 .name = name,
                 .attributes = text_.substr(list_start, at - list_start - (empty ? 1 : 0))};
  at_ = at + 1;
  return event;
}

Event XmlPullReader::end_tag() {
  std::size_t at = at_ + 2;
  const std::string_view name = read_name(text_, at);
  if (name.empty()) return malformed();
  skip_space(text_, at);
  if (at >= text_.size() || text_[at] != '>') return malformed();
  at_ = at + 1;
  return XmlEvent{.kind = XmlEvent::Kind::end, .name = name};
}

Event XmlPullReader::bang() {
  const std::string_view rest = text_.substr(at_);
  const auto until = [&](std::string_view open, std::string_view close, XmlEvent::Kind kind) -> Event {
    // The search starts behind the opening, so the hyphens that open a comment cannot serve as
    // part of its close.
    const std::size_t end = rest.find(close, open.size());
    if (end == std::string_view::npos) return malformed();
    at_ += end + close.size();
    return XmlEvent{.kind = kind, .text = rest.substr(open.size(), end - open.size())};
  };
  if (rest.starts_with("<!--")) return until("<!--", "-->", XmlEvent::Kind::ignored);
  if (rest.starts_with("<![CDATA[")) return until("<![CDATA[", "]]>", XmlEvent::Kind::cdata);
  constexpr std::string_view kDoctype = "<!DOCTYPE";
  if (!rest.starts_with(kDoctype) || rest.size() <= kDoctype.size() || !is_xml_space(rest[kDoctype.size()]))
    return malformed();
  // Its end: the first ">" outside quotes and outside an internal subset, which the reader
  // then refuses; nothing inside is interpreted.
  char quote = 0;
  // Counts open brackets, so that the ">" of a declaration inside the subset does not end the
  // DOCTYPE. With one ENTITY declaration in brackets the depth is 1 at its ">" and 0 at the last
  // one.
  int subset = 0;
  for (std::size_t at = kDoctype.size(); at < rest.size(); ++at) {
    const char c = rest[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++subset;
    } else if (c == ']') {
      --subset;
    } else if (c == '>' && subset <= 0) {
      at_ += at + 1;
      return XmlEvent{.kind = XmlEvent::Kind::doctype, .text = rest.substr(kDoctype.size(), at - kDoctype.size())};
    }
  }
  return malformed();
}

Event XmlPullReader::instruction() {
  std::size_t at = at_ + 2;
  const std::string_view target = read_name(text_, at);
  const std::size_t end = text_.find("?>", at);
  if (target.empty() || end == std::string_view::npos) return malformed();
  // The target must end at white space or at the close itself.
  if (at != end && !is_xml_space(text_[at])) return malformed();
  const std::string_view content = text_.substr(at, end - at);
  at_ = end + 2;
  // Exact lower case is asked for; other spellings of the target fall to the refusal below.
  if (target == "xml") return XmlEvent{.kind = XmlEvent::Kind::declaration, .text = content};
  if (equal_ignoring_ascii_case(target, "xml")) return malformed();  // a reserved target
  return XmlEvent{.kind = XmlEvent::Kind::instruction, .text = content};
}

namespace {

// One quoted value at `at` (moving past its closing quote); absent when the quote is missing.
std::optional<std::string_view> quoted_value(std::string_view text, std::size_t& at) {
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
  // Looks for the kind of quote that opened the value, so the other kind may stand inside.
  const std::size_t close = text.find(text[at], at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(at + 1, close - at - 1);
  at = close + 1;
  return value;
}

// `name` `=` quoted value, white space around the "=" allowed.
bool name_and_value(std::string_view text, std::size_t& at, std::string_view& name, std::string_view& value) {
  name = read_name(text, at);
  if (name.empty()) return false;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '=') return false;
  ++at;
  skip_space(text, at);
  const auto quoted = quoted_value(text, at);
  if (!quoted) return false;
  value = *quoted;
  return true;
}

std::expected<void, ReaderError> normalize_value(std::string_view raw, std::string& out) {
  out.clear();
  bool referenced = false;
  for (std::size_t at = 0; at < raw.size();) {
    const char c = raw[at];
    if (c == '<') return malformed();
    if (c == '&') {
      const std::size_t semicolon = raw.find(';', at + 1);
      if (semicolon == std::string_view::npos) return malformed();
      const auto resolved = resolve_reference(raw.substr(at + 1, semicolon - at - 1));
      if (!resolved) return std::unexpected(ReaderError::attribute_entity);
      // Appended as it is, past the white-space step below, so a line feed written as a reference
      // stays a line feed.
      out.append(resolved->view());
      referenced = true;
      at = semicolon + 1;
      continue;
    }
    const std::size_t run_end = std::min(raw.find_first_of("<&\t\n\r", at), raw.size());
    if (run_end == at) {
      out.push_back(' ');
      ++at;
      continue;
    }
    out.append(raw.substr(at, run_end - at));
    at = run_end;
  }
  // Literal characters passed the document's scan; only references can bring in others.
  if (out.size() > kAttributeLimit || (referenced && !all_xml_characters(out)))
    return std::unexpected(ReaderError::attribute_limit);
  return {};
}

bool repeated_name(const std::vector<Attribute>& attributes, std::size_t count) {
  // A tag's few attributes need no allocation: the check compares short lists pair by pair.
  std::array<std::string_view, 8> few;
  std::vector<std::string_view> many;
  if (count > few.size()) many.resize(count);
  // The length is count and not the size of attributes, whose later entries are left over from
  // earlier tags.
  const std::span<std::string_view> names = count > few.size() ? std::span(many) : std::span(few.data(), count);
  for (std::size_t i = 0; i < count; ++i) names[i] = attributes[i].name;
  return discovery::xml::names_repeat(names, [] { return false; }).value_or(false);
}

}  // namespace

// out is reused from tag to tag: its first count entries belong to this tag and later ones hold
// old values, so their strings can be filled again without a new allocation. After an error the
// entries are incomplete and must not be used.
std::expected<void, ReaderError> read_attributes(std::string_view raw, std::vector<Attribute>& out,
                                                 std::size_t& count) {
  count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t before = at;
    skip_space(raw, at);
    // Repeats are looked for once, after the last attribute, so a fault in a value is reported
    // ahead of a repeated name.
    if (at >= raw.size()) return repeated_name(out, count) ? malformed() : std::expected<void, ReaderError>();
    // Catches a="1"b="2", where no white space was skipped between the two.
    if (at == before) return malformed();  // attributes are separated by white space
    std::string_view name, value;
    if (!name_and_value(raw, at, name, value)) return malformed();
    if (out.size() <= count) out.emplace_back();
    out[count].name = name;
    out[count].raw = value;
    if (auto normalized = normalize_value(value, out[count].value); !normalized) return normalized;
    ++count;
  }
}

}  // namespace zorvex::guide::xmltv
