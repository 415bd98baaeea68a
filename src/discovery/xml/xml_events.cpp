#include "discovery/xml/xml_events.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "common/cancellable_sort.h"
#include "common/json/utf8.h"

namespace zorvex::discovery::xml {
namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with_declaration(std::string_view text) {
  return text.starts_with("<?xml") && text.size() > 5 && is_xml_space(text[5]);
}

}  // namespace

// ---- Our own tokenizer, over a whole text or a stream -----------------------------------------

namespace {

constexpr std::size_t kScanBytes = std::size_t{1} << 16;  // of a long token between two flag checks
// A streamed text is read into a window at least this much at a time.
constexpr std::size_t kStreamChunkBytes = std::size_t{1} << 18;
// The longest piece of markup a streamed text may hold (a tag, a declaration, a DOCTYPE, a
// reference): each is read whole, so the window holds at most about twice this. Comments,
// sections, instructions and character data are read in pieces whatever their length.
constexpr std::size_t kStreamTokenBytesMax = std::size_t{64} << 20;
constexpr std::size_t kAttributesBetweenChecks = 256;
constexpr std::size_t kDirectRepeatCheck = 8;  // attribute lists up to this long compare pair by pair

bool is_ascii_name_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '_'; }
bool is_ascii_name_char(unsigned char c) {
  return is_ascii_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool name_start(char32_t c) {
  if (c < 0x80) return is_ascii_name_start(static_cast<unsigned char>(c));
  return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
         (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool name_char(char32_t c) {
  if (c < 0x80) return is_ascii_name_char(static_cast<unsigned char>(c));
  return name_start(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The character at `at` of valid UTF-8 and its length; length 0 for a broken sequence.
char32_t character_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return length = 1, lead;
  length = json::utf8_sequence_length(text, at);
  if (length == 0) return 0;
  char32_t c = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

bool is_xml_character(char32_t c) {
  return c >= 0x20 ? (c <= 0xD7FF || (c >= 0xE000 && c <= 0x10FFFF && c != 0xFFFE && c != 0xFFFF))
                   : (c == 0x09 || c == 0x0A || c == 0x0D);
}

// Bytes that end a run of character data: markup, a reference, the "]" of a "]]>", a carriage
// return (line ends are delivered as single line feeds).
constexpr auto kTextStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'<', '&', ']', '\r'}) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// Bytes that end a plain run of an attribute value: its quotes, markup, a reference, and the
// white space that normalization turns into a space.
constexpr auto kValueStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'"', '\'', '<', '&', '\t', '\n', '\r'}) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

bool pubid_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" \r\n-'()+,./:=?;!*#@$_%").find(c) != std::string_view::npos;
}

bool encoding_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// digits "." digits
bool version_number(std::string_view version) {
  const std::size_t dot = version.find('.');
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return dot != std::string_view::npos && digits(version.substr(0, dot)) && digits(version.substr(dot + 1));
}

// How far `text` from `from` on is UTF-8 holding only XML characters: its length when all of it
// is; less when a character was refused (`refused` set) or, with `cut_allowed`, when it ends in
// the first bytes of a sequence that the next bytes may complete.
std::size_t checked_prefix(std::string_view text, std::size_t from, bool cut_allowed, bool& refused) {
  std::size_t at = from;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte >= 0x20 && byte < 0x80) {
      ++at;
      continue;
    }
    if (byte < 0x80) {
      if (byte != '\t' && byte != '\n' && byte != '\r') break;
      ++at;
      continue;
    }
    const std::size_t length = json::utf8_sequence_length(text, at);
    if (length == 0) {
      const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
      if (cut_allowed && at + needed > text.size() && byte >= 0xC2 && byte <= 0xF4) {
        // Only a sequence cut by the end waits; a broken one is refused now.
        std::string probe(text.substr(at));
        while (probe.size() < needed) {
          // A second byte in the range the lead allows, any other continuation byte.
          probe.push_back(probe.size() > 1 ? '\x80' : byte == 0xE0 ? '\xA0' : byte == 0xF0 ? '\x90' : '\x80');
        }
        if (json::utf8_sequence_length(probe, 0) != 0) return at;
      }
      break;
    }
    // U+FFFE and U+FFFF.
    if (length == 3 && byte == 0xEF && static_cast<unsigned char>(text[at + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[at + 2]) & 0xFE) == 0xBE)
      break;
    at += length;
  }
  refused = at < text.size();
  return at;
}

// One tokenizer for both readings. A whole text is read in place. A streamed one is read into a
// window refilled from the source: a token the window's end cuts is read again once the window
// has grown (to at least twice what was left unread, so the rereading stays linear in the
// input), and comments, sections, instructions and character data are taken in pieces, a trailing
// "\r", "]" or cut UTF-8 sequence kept back for the next piece. The names of open elements are
// owned, since the window moves.
class TextReader {
 public:
  TextReader(std::string_view text, XmlHandler& handler) : text_(text), handler_(handler) {}
  TextReader(XmlSource& source, XmlHandler& handler, const XmlStreamOptions& options)
      : handler_(handler), source_(&source), eof_(false), options_(options) {}

  std::expected<XmlEnd, XmlFault> run() {
    bool going = true;
    if (source_ != nullptr) {
      // Enough to see a byte-order mark, which is passed over, and the declaration's start.
      while (going && text_.size() < 9 && !eof_) going = refill();
      if (going && text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    }
    bool first = true;
    while (going) {
      if (at_ >= text_.size()) {
        if (eof_) break;
        going = refill();
        continue;
      }
      going = proceed();
      if (!going) break;
      short_ = false;
      need_ = false;
      if (inside_ != Inside::none) {
        going = continue_inside();
      } else if (first && starts_with_declaration(text_.substr(at_))) {
        going = declaration();
      } else {
        const char c = text_[at_];
        going = c == '<' ? markup() : c == '&' ? reference() : characters();
      }
      if (!going && need_) {
        going = refill();
        continue;
      }
      first = false;
    }
    if (fault_) return std::unexpected(*fault_);
    if (!going) return end_;
    if (inside_ != Inside::none) return std::unexpected(XmlFault::malformed);
    if (!root_closed_) return std::unexpected(XmlFault::incomplete);
    return XmlEnd::finished;
  }

 private:
  enum class Inside : std::uint8_t { none, comment, cdata, instruction };

  bool fail(XmlFault fault) {
    // What looked past the window's end is read again with more of the text.
    if (short_) return need_more();
    fault_ = fault;
    return false;
  }
  bool need_more() {
    need_ = true;
    return false;
  }
  bool follow(bool go_on) {
    if (!go_on) end_ = XmlEnd::stopped;
    return go_on;
  }
  bool proceed() {
    if (!handler_.cancelled()) return true;
    end_ = XmlEnd::cancelled;
    return false;
  }

  // Whether `at` is inside the text read so far; past its end, notes that more may follow.
  bool more(std::size_t at) {
    if (at < text_.size()) return true;
    if (!eof_) short_ = true;
    return false;
  }
  // Whether `word` is written at `at`.
  bool has(std::size_t at, std::string_view word) {
    if (at + word.size() > text_.size() && !eof_) short_ = true;
    return text_.substr(std::min(at, text_.size()), word.size()) == word;
  }
  bool skip_space(std::size_t& at) {
    const std::size_t from = at;
    while (more(at) && is_xml_space(text_[at])) ++at;
    return at != from;
  }
  std::string_view name_at(std::size_t& at) const {
    const std::size_t length = xml_name_length(text_, at);
    const std::string_view name = text_.substr(at, length);
    at += length;
    return name;
  }

  // Moves the unread rest of a streamed text to the window's start and reads more after it: up to
  // a chunk or as much as the rest, whichever is more, and at least as much as the rest (which a
  // cut token needs: rereading it stays linear) or a byte.
  bool refill() {
    window_.erase(0, at_);
    at_ = 0;
    // What a long token made the window take is given back once it is read.
    if (window_.capacity() > 4 * kStreamChunkBytes && window_.size() + held_.size() < kStreamChunkBytes) window_.shrink_to_fit();
    if (window_.size() > kStreamTokenBytesMax) return fail_now(XmlFault::malformed);
    const std::size_t kept = window_.size();
    window_.append(held_);
    held_.clear();
    const std::size_t wanted = kept + std::max(kStreamChunkBytes, kept);
    const std::size_t enough = window_.size() + std::max<std::size_t>(kept, 1);  // fresh bytes beyond those held
    while (window_.size() < enough && !eof_) {
      const std::size_t filled = window_.size();
      if (filled > kept + kStreamChunkBytes && !proceed()) return false;
      window_.resize(wanted);
      const auto got = source_->read(window_.data() + filled, wanted - filled);
      window_.resize(filled + got.value_or(0));
      if (!got) return fail_now(XmlFault::source);
      eof_ = *got == 0;
    }
    bool refused = false;
    const std::size_t checked = checked_prefix(window_, kept, !eof_, refused);
    if (refused) return fail_now(XmlFault::malformed);
    held_.assign(window_, checked);
    window_.resize(checked);
    text_ = window_;
    return true;
  }
  bool fail_now(XmlFault fault) {
    short_ = false;
    return fail(fault);
  }

  // `needle` from `from` on, looking at the flag between pieces of the search; npos when absent
  // or cancelled (then `end_` says so).
  std::size_t find_checked(std::string_view needle, std::size_t from) {
    while (from < text_.size()) {
      const std::size_t piece = std::min(text_.size() - from, kScanBytes + needle.size() - 1);
      const std::size_t found = text_.substr(from, piece).find(needle);
      if (found != std::string_view::npos) return from + found;
      from += kScanBytes;
      if (!proceed()) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  // Character data or section content, its line ends as single line feeds.
  bool deliver(std::string_view piece) {
    for (std::size_t cr = piece.find('\r'); cr != std::string_view::npos; cr = piece.find('\r')) {
      if (cr > 0 && !follow(handler_.text(piece.substr(0, cr)))) return false;
      if (!follow(handler_.text("\n"))) return false;
      piece.remove_prefix(cr + 1 < piece.size() && piece[cr + 1] == '\n' ? cr + 2 : cr + 1);
    }
    return piece.empty() || follow(handler_.text(piece));
  }

  // `to` moved back to the start of the character it falls inside.
  std::size_t character_start(std::size_t from, std::size_t to) const {
    while (to > from && to < text_.size() && (static_cast<unsigned char>(text_[to]) & 0xC0) == 0x80) --to;
    return to;
  }

  bool characters() {
    if (depth_ == 0) {
      skip_space(at_);
      if (more(at_) && text_[at_] != '<' && text_[at_] != '&') return fail(XmlFault::text_outside_root);
      return true;
    }
    // One event of at most kScanBytes; a longer run continues in the next.
    const std::size_t start = at_, limit = std::min(text_.size(), at_ + kScanBytes);
    std::size_t at = at_;
    bool carriage_return = false;
    for (; at < limit; ++at) {
      const auto c = static_cast<unsigned char>(text_[at]);
      if (!kTextStops[c]) continue;
      if (c == '<' || c == '&') break;
      if (c == ']') {
        if (has(at, "]]>")) return fail(XmlFault::malformed);
        if (short_) break;  // the "]" waits for what follows it
      }
      carriage_return = carriage_return || c == '\r';
    }
    if (at == text_.size() && !eof_ && at > start && text_[at - 1] == '\r') --at;  // its line feed may follow
    // A line end split by the piece limit stays whole; a character too.
    if (at == limit && at < text_.size() && text_[at - 1] == '\r' && text_[at] == '\n') ++at;
    if (at == limit) at = character_start(start, at);
    if (at == start) return need_more();
    at_ = at;
    const std::string_view run = text_.substr(start, at - start);
    return carriage_return ? deliver(run) : follow(handler_.text(run));
  }

  // The reference at `at` (on its "&"), moving past its ";". Nothing when it is not one.
  std::optional<std::string_view> reference_name(std::size_t& at) {
    std::size_t end = at + 1;
    if (more(end) && text_[end] == '#') {
      ++end;
      const bool hex = more(end) && text_[end] == 'x';
      if (hex) ++end;
      const std::size_t digits = end;
      while (more(end) && (hex ? std::isxdigit(static_cast<unsigned char>(text_[end])) != 0
                               : (text_[end] >= '0' && text_[end] <= '9')))
        ++end;
      if (end == digits) return std::nullopt;
    } else {
      end += xml_name_length(text_, end);
      if (end == at + 1) {
        more(end);
        return std::nullopt;
      }
    }
    if (!more(end) || text_[end] != ';') return std::nullopt;
    const std::string_view name = text_.substr(at + 1, end - at - 1);
    at = end + 1;
    return name;
  }

  // Whether a referenced character may be delivered.
  bool referable(char32_t c) const { return is_xml_character(c) || options_.non_xml_references; }

  bool reference() {
    if (depth_ == 0) return fail(XmlFault::entity_outside_root);
    std::size_t at = at_;
    const auto name = reference_name(at);
    if (!name) return fail(XmlFault::malformed);
    const auto resolved = resolve_xml_reference(*name);
    if (!resolved) return fail(XmlFault::entity);
    if (!referable(*resolved)) return fail(XmlFault::entity_character);
    at_ = at;
    std::string bytes;
    json::append_utf8(bytes, *resolved);
    return follow(handler_.text(bytes));
  }

  bool markup() {
    // Enough of the text to tell the kinds apart.
    if (!eof_ && text_.size() - at_ < 9 && (text_.size() - at_ < 2 || text_[at_ + 1] == '!')) return need_more();
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with("</")) return end_tag();
    if (rest.starts_with("<!--")) return comment();
    if (rest.starts_with("<![CDATA[")) return cdata();
    if (rest.starts_with("<!DOCTYPE")) return doctype();
    if (rest.starts_with("<?")) return instruction();
    if (rest.starts_with("<!")) return fail(XmlFault::malformed);
    return start_tag();
  }

  bool comment() {
    at_ += 4;
    inside_ = Inside::comment;
    return continue_inside();
  }

  bool cdata() {
    if (depth_ == 0) return fail(XmlFault::cdata_outside_root);
    at_ += 9;
    inside_ = Inside::cdata;
    return continue_inside();
  }

  // The rest of a comment, section or instruction, as far as the window holds it.
  bool continue_inside() {
    const std::string_view close = inside_ == Inside::comment ? "-->" : inside_ == Inside::cdata ? "]]>" : "?>";
    const std::size_t end = find_checked(close, at_);
    if (end_ == XmlEnd::cancelled) return false;
    if (end == std::string_view::npos && eof_) return fail(XmlFault::malformed);
    // Without its close, all but what could begin the close is taken now.
    std::size_t to = end != std::string_view::npos ? end : std::max(at_, text_.size() - (close.size() - 1));
    if (inside_ == Inside::cdata) {
      if (end == std::string_view::npos) {
        if (to > at_ && text_[to - 1] == '\r') --to;  // its line feed may follow
        to = character_start(at_, to);
      }
      if (!deliver_section(to)) return false;
    }
    at_ = to;
    if (end == std::string_view::npos) return need_more();
    at_ = end + close.size();
    inside_ = Inside::none;
    return true;
  }

  // A section's content up to `end`, in pieces, the flag looked at between them.
  bool deliver_section(std::size_t end) {
    for (std::size_t from = at_; from < end;) {
      std::size_t to = std::min(end, from + kScanBytes);
      if (to < end && text_[to - 1] == '\r') ++to;  // a line end stays whole
      if (to < end) to = std::max(character_start(from, to), from + 1);
      if (!deliver(text_.substr(from, to - from))) return false;
      from = to;
      if (from < end && !proceed()) return false;
    }
    return true;
  }

  bool instruction() {
    std::size_t at = at_ + 2;
    const std::string_view target = name_at(at);
    if (target.empty()) {
      more(at);
      return fail(XmlFault::malformed);
    }
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
      more(at);  // a longer target may follow
      if (!short_) return fail(XmlFault::declaration_misplaced);
    }
    if (!has(at, "?>") && !skip_space(at)) return fail(XmlFault::malformed);
    if (short_) return need_more();
    at_ = at;
    inside_ = Inside::instruction;
    return continue_inside();
  }

  // A quoted literal at `at`, moving past it.
  std::optional<std::string_view> literal(std::size_t& at) {
    if (!more(at) || (text_[at] != '"' && text_[at] != '\'')) return std::nullopt;
    const std::size_t close = text_.find(text_[at], at + 1);
    if (close == std::string_view::npos) {
      more(text_.size());
      return std::nullopt;
    }
    const std::string_view value = text_.substr(at + 1, close - at - 1);
    at = close + 1;
    return value;
  }

  // The quoted value of a pseudo-attribute whose name ends at `at`, moving past it.
  std::optional<std::string_view> pseudo_value(std::size_t& at) {
    skip_space(at);
    if (!more(at) || text_[at] != '=') return std::nullopt;
    ++at;
    skip_space(at);
    return literal(at);
  }

  bool declaration() {
    std::size_t at = at_ + 5;
    skip_space(at);
    if (!has(at, "version")) return fail(XmlFault::version_invalid);
    at += 7;
    const auto version = pseudo_value(at);
    if (!version || !version_number(*version)) return fail(XmlFault::version_invalid);
    std::optional<std::string_view> encoding;
    bool spaced = skip_space(at);
    if (spaced && has(at, "encoding")) {
      at += 8;
      encoding = pseudo_value(at);
      if (!encoding || !encoding_name(*encoding)) return fail(XmlFault::encoding_invalid);
      spaced = skip_space(at);
    }
    if (spaced && has(at, "standalone")) {
      at += 10;
      const auto standalone = pseudo_value(at);
      if (!standalone || (*standalone != "yes" && *standalone != "no")) return fail(XmlFault::malformed);
      skip_space(at);
    }
    if (!has(at, "?>")) return fail(XmlFault::malformed);
    if (short_) return need_more();
    at_ = at + 2;
    return follow(handler_.declaration(*version, encoding));
  }

  bool doctype() {
    if (depth_ > 0) return fail(XmlFault::malformed);
    if (root_closed_) return fail(XmlFault::doctype_misplaced);
    std::size_t at = at_ + 9;
    if (!skip_space(at)) return fail(XmlFault::malformed);
    const std::string_view name = name_at(at);
    if (name.empty()) return fail(XmlFault::malformed);
    bool spaced = skip_space(at);
    const bool system = spaced && has(at, "SYSTEM");
    const bool is_public = spaced && has(at, "PUBLIC");
    if (system || is_public) {
      at += 6;
      if (is_public) {
        if (!skip_space(at)) return fail(XmlFault::malformed);
        const auto public_id = literal(at);
        if (!public_id || !std::all_of(public_id->begin(), public_id->end(), pubid_char))
          return fail(XmlFault::malformed);
      }
      if (!skip_space(at) || !literal(at)) return fail(XmlFault::malformed);
      skip_space(at);
    }
    const bool subset = more(at) && text_[at] == '[';
    if (!subset && (!more(at) || text_[at] != '>')) return fail(XmlFault::malformed);
    if (short_) return need_more();
    at_ = at + 1;
    const bool go_on = follow(handler_.doctype(name, subset));
    // The subset is never read.
    return go_on && subset ? fail(XmlFault::malformed) : go_on;
  }

  // An attribute value, its quote at `at`, moving past its closing quote.
  bool attribute_value(std::size_t& at, std::size_t index) {
    if (!more(at) || (text_[at] != '"' && text_[at] != '\'')) return fail(XmlFault::attributes);
    const char quote = text_[at++];
    const std::size_t start = at;
    while (more(at) && !kValueStops[static_cast<unsigned char>(text_[at])]) ++at;
    if (more(at) && text_[at] == quote) {
      attributes_[index].value = text_.substr(start, at - start);
      ++at;
      return true;
    }
    // References or white space to normalize: the value is built in the scratch text.
    const std::size_t offset = scratch_.size();
    scratch_.append(text_.substr(start, at - start));
    while (more(at) && text_[at] != quote) {
      const char c = text_[at];
      if (c == '<') return fail(XmlFault::attributes);
      if (c == '&') {
        const auto name = reference_name(at);
        if (!name) return fail(XmlFault::attributes);
        const auto resolved = resolve_xml_reference(*name);
        if (!resolved) return fail(XmlFault::attribute_entity);
        if (!referable(*resolved)) return fail(XmlFault::attribute_character);
        json::append_utf8(scratch_, *resolved);
        continue;
      }
      if (c == '\t' || c == '\n' || c == '\r') {
        scratch_.push_back(' ');
        at += c == '\r' && more(at + 1) && text_[at + 1] == '\n' ? std::size_t{2} : std::size_t{1};
        continue;
      }
      const std::size_t run = at;
      ++at;  // a quote of the other kind
      while (more(at) && !kValueStops[static_cast<unsigned char>(text_[at])]) ++at;
      scratch_.append(text_.substr(run, at - run));
    }
    if (!more(at)) return fail(XmlFault::attributes);
    ++at;
    built_.push_back({index, offset, scratch_.size() - offset});
    return true;
  }

  // Whether the tag's attribute list repeats a name; nothing when cancelled meanwhile.
  std::optional<bool> repeats_a_name() {
    names_.clear();
    for (const XmlAttribute& attribute : attributes_) names_.push_back(attribute.name);
    return names_repeat(names_, [this] { return handler_.cancelled(); });
  }

  bool start_tag() {
    if (depth_ == 0 && root_closed_) return fail(XmlFault::second_root);
    std::size_t at = at_ + 1;
    const std::string_view name = name_at(at);
    if (name.empty()) {
      more(at);
      return fail(XmlFault::malformed);
    }
    attributes_.clear();
    built_.clear();
    scratch_.clear();
    bool self_closing = false;
    for (;;) {
      const bool spaced = skip_space(at);
      if (!more(at)) return fail(XmlFault::incomplete);
      const char c = text_[at];
      if (c == '>') {
        ++at;
        break;
      }
      if (c == '/') {
        if (!more(at + 1) || text_[at + 1] != '>') return fail(more(at + 1) ? XmlFault::malformed : XmlFault::incomplete);
        at += 2;
        self_closing = true;
        break;
      }
      if (!spaced) return fail(XmlFault::malformed);
      const std::string_view attribute = name_at(at);
      if (attribute.empty()) return fail(XmlFault::malformed);
      skip_space(at);
      if (!more(at) || text_[at] != '=') return fail(XmlFault::attributes);
      ++at;
      skip_space(at);
      attributes_.push_back({attribute, {}});
      if (!attribute_value(at, attributes_.size() - 1)) return false;
      if (attributes_.size() % kAttributesBetweenChecks == 0 && !proceed()) return false;
    }
    for (const Built& value : built_) attributes_[value.index].value = std::string_view(scratch_).substr(value.offset, value.size);
    const auto repeats = repeats_a_name();
    if (!repeats) {
      end_ = XmlEnd::cancelled;
      return false;
    }
    if (*repeats) return fail(XmlFault::attributes);
    at_ = at;
    ++depth_;
    open_.push(name);
    if (!follow(handler_.start(name, attributes_, self_closing))) return false;
    if (!self_closing) return true;
    return proceed() && close_innermost(name);
  }

  bool close_innermost(std::string_view name) {
    open_.pop();
    if (--depth_ == 0) root_closed_ = true;
    return follow(handler_.end(name));
  }

  bool end_tag() {
    std::size_t at = at_ + 2;
    const std::string_view name = name_at(at);
    if (name.empty()) {
      more(at);
      return fail(XmlFault::malformed);
    }
    skip_space(at);
    if (!more(at)) return fail(XmlFault::incomplete);
    if (text_[at] != '>') return fail(XmlFault::malformed);
    if (depth_ == 0 || open_.innermost() != name) return fail(XmlFault::closing);
    at_ = at + 1;
    return close_innermost(name);
  }

  struct Built {
    std::size_t index, offset, size;  // a value built in `scratch_`
  };

  // The names of the open elements, innermost last, in one text.
  class OpenNames {
   public:
    void push(std::string_view name) {
      starts_.push_back(names_.size());
      names_.append(name);
    }
    void pop() {
      names_.resize(starts_.back());
      starts_.pop_back();
    }
    std::string_view innermost() const { return std::string_view(names_).substr(starts_.back()); }

   private:
    std::string names_;
    std::vector<std::size_t> starts_;
  };

  std::string_view text_;
  XmlHandler& handler_;
  XmlSource* source_ = nullptr;
  bool eof_ = true;
  XmlStreamOptions options_;
  // A streamed text: the window read so far and the start of a character cut by its end.
  std::string window_;
  std::string held_;
  bool short_ = false;  // the token looked past the window's end
  bool need_ = false;   // and is read again after a refill
  Inside inside_ = Inside::none;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  bool root_closed_ = false;
  std::optional<XmlFault> fault_;
  XmlEnd end_ = XmlEnd::finished;
  OpenNames open_;
  // Scratch of the tag being read, reused from tag to tag.
  std::vector<XmlAttribute> attributes_;
  std::vector<Built> built_;
  std::string scratch_;
  std::vector<std::string_view> names_;
};

}  // namespace

std::size_t xml_name_length(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (!(at == start ? is_ascii_name_start(byte) : is_ascii_name_char(byte))) break;
      ++at;
      continue;
    }
    std::size_t length = 0;
    const char32_t c = character_at(text, at, length);
    if (length == 0 || !(at == start ? name_start(c) : name_char(c))) break;
    at += length;
  }
  return at - start;
}

std::optional<bool> names_repeat(std::span<std::string_view> names, const std::function<bool()>& cancelled) {
  if (names.size() <= kDirectRepeatCheck) {
    for (std::size_t i = 1; i < names.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        if (names[i] == names[j]) return true;
      }
    }
    return false;
  }
  if (!sort_unless_cancelled(names.begin(), names.end(), std::less<>(), cancelled)) return std::nullopt;
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

std::optional<char32_t> resolve_xml_reference(std::string_view name) {
  static constexpr std::pair<std::string_view, char32_t> kPredefined[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto& [entity, character] : kPredefined) {
    if (name == entity) return character;
  }
  if (!name.starts_with('#')) return std::nullopt;
  const bool hex = name.starts_with("#x");
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  char32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return value;
}

std::expected<XmlEnd, XmlFault> read_xml(std::string_view text, XmlHandler& handler) {
  if (handler.cancelled()) return XmlEnd::cancelled;
  if (text.empty()) return std::unexpected(XmlFault::incomplete);
  return TextReader(text, handler).run();
}

std::expected<XmlEnd, XmlFault> read_xml_stream(XmlSource& source, XmlHandler& handler, const XmlStreamOptions& options) {
  if (handler.cancelled()) return XmlEnd::cancelled;
  return TextReader(source, handler, options).run();
}

}  // namespace zorvex::discovery::xml
