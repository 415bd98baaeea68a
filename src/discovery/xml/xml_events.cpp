#include "discovery/xml/xml_events.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/cancellable_sort.h"
#include "common/json/utf8.h"

namespace zorvex::discovery::xml {
namespace {

using Text = const xmlChar*;

std::string_view view(Text text) { return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text); }
std::string_view view(Text begin, Text end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One read: the handler, the text and what the callbacks learned.
struct Session {
  XmlHandler& handler;
  // The stream's first bytes (enough for the XML declaration).
  std::string_view text;
  xmlParserCtxtPtr context = nullptr;
  std::size_t depth = 0;
  bool root_closed = false;
  bool document_started = false;
  bool comment_hyphens = false;
  bool halted = false;
  std::optional<XmlFault> fault;
  XmlEnd end = XmlEnd::finished;
  // Scratch reused from element to element.
  std::string element_name;
  std::vector<XmlAttribute> attributes;
  std::vector<std::string> storage;
};

Session& session_of(void* user) { return *static_cast<Session*>(user); }

void halt(Session& s, std::optional<XmlFault> fault, XmlEnd end) {
  if (s.halted) return;
  s.halted = true;
  s.fault = fault;
  s.end = end;
  xmlStopParser(s.context);
}

// Before every event.
bool proceed(Session& s) {
  if (s.halted) return false;
  if (s.handler.cancelled()) {
    halt(s, std::nullopt, XmlEnd::cancelled);
    return false;
  }
  return true;
}

void follow(Session& s, bool go_on) {
  if (!go_on) halt(s, std::nullopt, XmlEnd::stopped);
}

bool starts_with_declaration(std::string_view text) {
  return text.starts_with("<?xml") && text.size() > 5 && is_xml_space(text[5]);
}

// The encoding pseudo-attribute of a declaration the parser already accepted.
std::optional<std::string_view> declared_encoding(std::string_view declaration) {
  const std::size_t key = declaration.find("encoding");
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t quote = declaration.find_first_of("\"'", key);
  if (quote == std::string_view::npos) return std::nullopt;
  const std::size_t close = declaration.find(declaration[quote], quote + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return declaration.substr(quote + 1, close - quote - 1);
}

// A streamed text's refusals are not told apart beyond the version.
XmlFault fault_of(const xmlError& error) {
  return error.code == XML_ERR_UNKNOWN_VERSION ? XmlFault::version_unsupported : XmlFault::malformed;
}

void on_error(void*, xmlErrorPtr error) {
  if (error == nullptr || error->ctxt == nullptr) return;
  auto* context = static_cast<xmlParserCtxtPtr>(error->ctxt);
  if (context->_private == nullptr) return;
  Session& s = *static_cast<Session*>(context->_private);
  // Namespaces are not part of XML 1.0 well-formedness, and warnings refuse nothing.
  if (s.halted || error->domain != XML_FROM_PARSER || error->level == XML_ERR_WARNING) return;
  if (error->code == XML_ERR_HYPHEN_IN_COMMENT) {
    s.comment_hyphens = true;
    return;
  }
  halt(s, fault_of(*error), XmlEnd::stopped);
}

void on_start_document(void* user) {
  Session& s = session_of(user);
  s.document_started = true;
  if (!proceed(s) || !starts_with_declaration(s.text)) return;
  const std::string_view declaration = s.text.substr(0, s.text.find("?>"));
  follow(s, s.handler.declaration(view(s.context->version), declared_encoding(declaration)));
}

void on_internal_subset(void* user, Text name, Text, Text) {
  Session& s = session_of(user);
  if (!proceed(s)) return;
  // The parser reports the DOCTYPE with its cursor on the "[" of an internal subset.
  const xmlParserInputPtr input = s.context->input;
  const bool subset = input != nullptr && input->cur != nullptr && input->cur < input->end && *input->cur == '[';
  const bool go_on = s.handler.doctype(view(name), subset);
  // The subset is never given to the parser.
  if (subset && go_on) halt(s, XmlFault::malformed, XmlEnd::stopped);
  follow(s, go_on);
}

xmlEntityPtr on_get_entity(void*, Text name) { return xmlGetPredefinedEntity(name); }

std::string_view qualified(std::string& scratch, Text prefix, Text local) {
  if (prefix == nullptr) return view(local);
  scratch.assign(view(prefix)).append(":").append(view(local));
  return scratch;
}

// Without entity substitution the parser keeps an ampersand of a value as "&#38;".
std::string_view decoded_value(std::string& scratch, std::string_view raw) {
  if (raw.find("&#38;") == std::string_view::npos) return raw;
  scratch.clear();
  for (std::size_t at = 0; at < raw.size();) {
    if (raw.compare(at, 5, "&#38;") == 0) {
      scratch.push_back('&');
      at += 5;
    } else {
      scratch.push_back(raw[at++]);
    }
  }
  return scratch;
}

void on_start_element(void* user, Text local, Text prefix, Text, int namespace_count, Text* namespaces,
                      int attribute_count, int, Text* attributes) {
  Session& s = session_of(user);
  if (!proceed(s)) return;
  const std::size_t count = static_cast<std::size_t>(namespace_count) + static_cast<std::size_t>(attribute_count);
  if (s.storage.size() < 2 * count) s.storage.resize(2 * count);
  s.attributes.clear();
  std::size_t slot = 0;
  for (int i = 0; i < namespace_count; ++i, slot += 2) {
    Text ns_prefix = namespaces[2 * i];
    std::string& name = s.storage[slot];
    name.assign("xmlns");
    if (ns_prefix != nullptr) name.append(":").append(view(ns_prefix));
    s.attributes.push_back({name, decoded_value(s.storage[slot + 1], view(namespaces[2 * i + 1]))});
  }
  for (int i = 0; i < attribute_count; ++i, slot += 2) {
    Text* attribute = attributes + 5 * i;
    const std::string_view name = qualified(s.storage[slot], attribute[1], attribute[0]);
    s.attributes.push_back({name, decoded_value(s.storage[slot + 1], view(attribute[3], attribute[4]))});
  }
  ++s.depth;
  // The parser reports a start with its cursor on the "/>" of an empty-element tag.
  const xmlParserInputPtr input = s.context->input;
  const bool self_closing = input != nullptr && input->cur != nullptr && input->cur + 1 < input->end &&
                            input->cur[0] == '/' && input->cur[1] == '>';
  follow(s, s.handler.start(qualified(s.element_name, prefix, local), s.attributes, self_closing));
}

void on_end_element(void* user, Text local, Text prefix, Text) {
  Session& s = session_of(user);
  if (!proceed(s)) return;
  if (s.depth > 0 && --s.depth == 0) s.root_closed = true;
  follow(s, s.handler.end(qualified(s.element_name, prefix, local)));
}

void on_characters(void* user, Text characters, int length) {
  Session& s = session_of(user);
  if (!proceed(s)) return;
  follow(s, s.handler.text(view(characters, characters + length)));
}

void on_comment(void* user, Text) {
  Session& s = session_of(user);
  // Doubled hyphens inside a comment refuse nothing; the parser's recovery left the document
  // marked as faulty, which would make it drop the references that follow.
  if (s.comment_hyphens && !s.halted) {
    s.context->wellFormed = 1;
    s.comment_hyphens = false;
  }
  proceed(s);
}

void on_instruction(void* user, Text, Text) { proceed(session_of(user)); }

// A streamed source keeps its first bytes for the declaration's encoding.
struct StreamSource {
  XmlSource& source;
  Session& session;
  std::string head;
  bool failed = false;
};

constexpr std::size_t kStreamHeadBytes = 1024;

int close_source(void*) { return 0; }

int read_stream(void* context, char* buffer, int length) {
  StreamSource& stream = *static_cast<StreamSource*>(context);
  if (stream.failed) return -1;
  const auto count = stream.source.read(buffer, static_cast<std::size_t>(std::max(length, 0)));
  if (!count) {
    stream.failed = true;
    return -1;
  }
  if (stream.head.size() < kStreamHeadBytes) {
    stream.head.append(buffer, std::min(*count, kStreamHeadBytes - stream.head.size()));
    stream.session.text = stream.head;
  }
  return static_cast<int>(*count);
}

xmlSAXHandler make_handler() {
  xmlSAXHandler handler;
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startDocument = on_start_document;
  handler.internalSubset = on_internal_subset;
  handler.getEntity = on_get_entity;
  handler.startElementNs = on_start_element;
  handler.endElementNs = on_end_element;
  handler.characters = on_characters;
  handler.ignorableWhitespace = on_characters;
  handler.cdataBlock = on_characters;
  handler.comment = on_comment;
  handler.processingInstruction = on_instruction;
  handler.serror = on_error;
  return handler;
}

}  // namespace

namespace {

const xmlSAXHandler& sax_handler() {
  static std::once_flag initialized;
  std::call_once(initialized, [] { xmlInitParser(); });
  static const xmlSAXHandler kHandler = make_handler();
  return kHandler;
}

std::expected<XmlEnd, XmlFault> run_parser(Session& session, StreamSource& stream) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return std::unexpected(XmlFault::malformed);
  std::memcpy(parser->sax, &sax_handler(), sizeof(xmlSAXHandler));
  parser->userData = &session;
  parser->_private = &session;
  session.context = parser;
  // Recovery only keeps the parser going past doubled hyphens in comments; every other fault
  // halts it from the error callback.
  xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_RECOVER);
  xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateIO(read_stream, close_source, &stream, XML_CHAR_ENCODING_NONE);
  xmlParserInputPtr input = buffer == nullptr ? nullptr : xmlNewIOInputStream(parser, buffer, XML_CHAR_ENCODING_NONE);
  if (input == nullptr) {
    if (buffer != nullptr) xmlFreeParserInputBuffer(buffer);
    xmlFreeParserCtxt(parser);
    return std::unexpected(XmlFault::malformed);
  }
  inputPush(parser, input);
  xmlParseDocument(parser);
  const bool well_formed = parser->wellFormed != 0;
  xmlFreeParserCtxt(parser);
  // A failed source also shows as a parser error; the source's failure is the reason.
  if (stream.failed) return std::unexpected(XmlFault::source);
  if (session.fault) return std::unexpected(*session.fault);
  if (session.halted) return session.end;
  if (!well_formed || !session.root_closed) return std::unexpected(XmlFault::malformed);
  return XmlEnd::finished;
}

}  // namespace

std::expected<XmlEnd, XmlFault> read_xml_stream(XmlSource& source, XmlHandler& handler) {
  Session session{.handler = handler};
  if (handler.cancelled()) return XmlEnd::cancelled;
  StreamSource stream{.source = source, .session = session};
  return run_parser(session, stream);
}

// ---- Whole texts: our own tokenizer ------------------------------------------------------------

namespace {

constexpr std::size_t kScanBytes = std::size_t{1} << 16;  // of a long token between two flag checks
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

class TextReader {
 public:
  TextReader(std::string_view text, XmlHandler& handler) : text_(text), handler_(handler) {}

  std::expected<XmlEnd, XmlFault> run() {
    bool going = true;
    if (starts_with_declaration(text_)) going = proceed() && declaration();
    while (going && at_ < text_.size()) {
      going = proceed();
      if (!going) break;
      const char c = text_[at_];
      going = c == '<' ? markup() : c == '&' ? reference() : characters();
    }
    if (fault_) return std::unexpected(*fault_);
    if (!going) return end_;
    if (!root_closed_) return std::unexpected(XmlFault::incomplete);
    return XmlEnd::finished;
  }

 private:
  bool fail(XmlFault fault) {
    fault_ = fault;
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

  bool more(std::size_t at) const { return at < text_.size(); }
  bool skip_space(std::size_t& at) const {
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
      if (c == ']' && text_.substr(at, 3) == "]]>") return fail(XmlFault::malformed);
      carriage_return = carriage_return || c == '\r';
    }
    // A line end split by the piece limit stays whole.
    if (at == limit && at < text_.size() && text_[at - 1] == '\r' && text_[at] == '\n') ++at;
    at_ = at;
    const std::string_view run = text_.substr(start, at - start);
    return carriage_return ? deliver(run) : follow(handler_.text(run));
  }

  // The reference at `at` (on its "&"), moving past its ";". Nothing when it is not one.
  std::optional<std::string_view> reference_name(std::size_t& at) const {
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
      if (end == at + 1) return std::nullopt;
    }
    if (!more(end) || text_[end] != ';') return std::nullopt;
    const std::string_view name = text_.substr(at + 1, end - at - 1);
    at = end + 1;
    return name;
  }

  bool reference() {
    if (depth_ == 0) return fail(XmlFault::entity_outside_root);
    const auto name = reference_name(at_);
    if (!name) return fail(XmlFault::malformed);
    const auto resolved = resolve_xml_reference(*name);
    if (!resolved) return fail(XmlFault::entity);
    if (!is_xml_character(*resolved)) return fail(XmlFault::entity_character);
    std::string bytes;
    json::append_utf8(bytes, *resolved);
    return follow(handler_.text(bytes));
  }

  bool markup() {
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
    const std::size_t end = find_checked("-->", at_ + 4);
    if (end == std::string_view::npos) return end_ == XmlEnd::cancelled ? false : fail(XmlFault::malformed);
    at_ = end + 3;
    return true;
  }

  bool cdata() {
    if (depth_ == 0) return fail(XmlFault::cdata_outside_root);
    const std::size_t start = at_ + 9;
    const std::size_t end = find_checked("]]>", start);
    if (end == std::string_view::npos) return end_ == XmlEnd::cancelled ? false : fail(XmlFault::malformed);
    at_ = end + 3;
    // Delivered in pieces, the flag looked at between them.
    for (std::size_t from = start; from < end;) {
      std::size_t to = std::min(end, from + kScanBytes);
      if (to < end && text_[to - 1] == '\r') ++to;  // a line end stays whole
      if (!deliver(text_.substr(from, to - from))) return false;
      from = to;
      if (from < end && !proceed()) return false;
    }
    return true;
  }

  bool instruction() {
    std::size_t at = at_ + 2;
    const std::string_view target = name_at(at);
    if (target.empty()) return fail(XmlFault::malformed);
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
      return fail(XmlFault::declaration_misplaced);
    if (text_.substr(at, 2) != "?>" && !skip_space(at)) return fail(XmlFault::malformed);
    const std::size_t end = find_checked("?>", at);
    if (end == std::string_view::npos) return end_ == XmlEnd::cancelled ? false : fail(XmlFault::malformed);
    at_ = end + 2;
    return true;
  }

  // A quoted literal at `at`, moving past it.
  std::optional<std::string_view> literal(std::size_t& at) const {
    if (!more(at) || (text_[at] != '"' && text_[at] != '\'')) return std::nullopt;
    const std::size_t close = text_.find(text_[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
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
    std::size_t at = 5;
    skip_space(at);
    if (text_.substr(at, 7) != "version") return fail(XmlFault::version_invalid);
    at += 7;
    const auto version = pseudo_value(at);
    if (!version || !version_number(*version)) return fail(XmlFault::version_invalid);
    std::optional<std::string_view> encoding;
    bool spaced = skip_space(at);
    if (spaced && text_.substr(at, 8) == "encoding") {
      at += 8;
      encoding = pseudo_value(at);
      if (!encoding || !encoding_name(*encoding)) return fail(XmlFault::encoding_invalid);
      spaced = skip_space(at);
    }
    if (spaced && text_.substr(at, 10) == "standalone") {
      at += 10;
      const auto standalone = pseudo_value(at);
      if (!standalone || (*standalone != "yes" && *standalone != "no")) return fail(XmlFault::malformed);
      skip_space(at);
    }
    if (text_.substr(at, 2) != "?>") return fail(XmlFault::malformed);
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
    const std::string_view keyword = text_.substr(at, 6);
    if (spaced && (keyword == "SYSTEM" || keyword == "PUBLIC")) {
      at += 6;
      if (keyword == "PUBLIC") {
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
        if (!is_xml_character(*resolved)) return fail(XmlFault::attribute_character);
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
    if (name.empty()) return fail(XmlFault::malformed);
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
    open_.push_back(name);
    if (!follow(handler_.start(name, attributes_, self_closing))) return false;
    if (!self_closing) return true;
    return proceed() && close_innermost(name);
  }

  bool close_innermost(std::string_view name) {
    open_.pop_back();
    if (--depth_ == 0) root_closed_ = true;
    return follow(handler_.end(name));
  }

  bool end_tag() {
    std::size_t at = at_ + 2;
    const std::string_view name = name_at(at);
    if (name.empty()) return fail(XmlFault::malformed);
    skip_space(at);
    if (!more(at)) return fail(XmlFault::incomplete);
    if (text_[at] != '>') return fail(XmlFault::malformed);
    if (depth_ == 0 || open_.back() != name) return fail(XmlFault::closing);
    at_ = at + 1;
    return close_innermost(name);
  }

  struct Built {
    std::size_t index, offset, size;  // a value built in `scratch_`
  };

  std::string_view text_;
  XmlHandler& handler_;
  std::size_t at_ = 0;
  std::size_t depth_ = 0;
  bool root_closed_ = false;
  std::optional<XmlFault> fault_;
  XmlEnd end_ = XmlEnd::finished;
  std::vector<std::string_view> open_;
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

}  // namespace zorvex::discovery::xml
