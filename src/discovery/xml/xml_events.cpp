#include "discovery/xml/xml_events.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
  // The whole text, or for a stream its first bytes (enough for the XML declaration).
  std::string_view text;
  bool streamed = false;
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

std::size_t offset_of(const Session& s) {
  const xmlParserInputPtr input = s.context->input;
  if (input == nullptr || input->cur == nullptr || input->base == nullptr) return s.text.size();
  return static_cast<std::size_t>(input->consumed) + static_cast<std::size_t>(input->cur - input->base);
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

// Which pseudo-attribute of the declaration a quoting fault at `at` belongs to.
XmlFault declaration_fault(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const auto last = [&](std::string_view word) {
    const std::size_t found = before.rfind(word);
    return found == std::string_view::npos ? -1 : static_cast<long>(found);
  };
  const long version = last("version"), encoding = last("encoding"), standalone = last("standalone");
  if (encoding > version && encoding > standalone) return XmlFault::encoding_invalid;
  if (standalone > version) return XmlFault::malformed;
  return XmlFault::version_invalid;
}

// A fault where no element is open: what stands at the place the parser stopped.
std::optional<XmlFault> outside_root_fault(const Session& s, std::size_t at) {
  at = std::min(at, s.text.size());
  while (at < s.text.size() && is_xml_space(s.text[at])) ++at;
  if (at > 0 && at < s.text.size() && s.text[at] != '<' && s.text[at - 1] == '<') --at;
  const std::string_view rest = s.text.substr(at);
  if (rest.empty()) return s.root_closed ? std::nullopt : std::optional(XmlFault::incomplete);
  if (rest.starts_with("<!DOCTYPE")) return XmlFault::doctype_misplaced;
  if (rest.starts_with("<![CDATA[")) return XmlFault::cdata_outside_root;
  if (rest.starts_with("</")) return XmlFault::closing;
  if (starts_with_declaration(rest)) return XmlFault::declaration_misplaced;
  if (rest.starts_with("<")) return s.root_closed ? std::optional(XmlFault::second_root) : std::nullopt;
  if (rest.starts_with("&")) return XmlFault::entity_outside_root;
  return XmlFault::text_outside_root;
}

bool scalar_value(int value) { return value >= 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF); }

XmlFault fault_of(const Session& s, const xmlError& error) {
  if (s.streamed) return error.code == XML_ERR_UNKNOWN_VERSION ? XmlFault::version_unsupported : XmlFault::malformed;
  const std::size_t at = offset_of(s);
  const bool in_attribute = s.context->instate == XML_PARSER_ATTRIBUTE_VALUE;
  switch (error.code) {
    case XML_ERR_LT_IN_ATTRIBUTE:
    case XML_ERR_ATTRIBUTE_NOT_STARTED:
    case XML_ERR_ATTRIBUTE_NOT_FINISHED:
    case XML_ERR_ATTRIBUTE_WITHOUT_VALUE:
    case XML_ERR_ATTRIBUTE_REDEFINED:
      return XmlFault::attributes;
    case XML_ERR_TAG_NAME_MISMATCH:
      return XmlFault::closing;
    case XML_ERR_RESERVED_XML_NAME:
      return XmlFault::declaration_misplaced;
    case XML_ERR_UNKNOWN_VERSION:
      return XmlFault::version_unsupported;
    case XML_ERR_VERSION_MISSING:
      return XmlFault::version_invalid;
    case XML_ERR_ENCODING_NAME:
      return XmlFault::encoding_invalid;
    case XML_ERR_STRING_NOT_STARTED:
    case XML_ERR_STRING_NOT_CLOSED:
      if (!s.document_started && starts_with_declaration(s.text)) return declaration_fault(s.text, at);
      break;
    case XML_ERR_INVALID_CHAR:
      // The text holds only XML characters, so this is a character reference.
      if (in_attribute) return scalar_value(error.int1) ? XmlFault::attribute_character : XmlFault::attribute_entity;
      return scalar_value(error.int1) ? XmlFault::entity_character : XmlFault::entity;
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY:
      return in_attribute ? XmlFault::attribute_entity : XmlFault::entity;
    case XML_ERR_TAG_NOT_FINISHED:
      if (at >= s.text.size()) return XmlFault::incomplete;
      break;
    default:
      break;
  }
  if (s.depth == 0) {
    if (const auto outside = outside_root_fault(s, at)) return *outside;
  }
  return XmlFault::malformed;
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
  halt(s, fault_of(s, *error), XmlEnd::stopped);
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

// The parser pulls the text through its own sliding buffer, as it reads a file.
struct Source {
  std::string_view text;
  std::size_t at = 0;
};

int read_source(void* context, char* buffer, int length) {
  Source& source = *static_cast<Source*>(context);
  const std::size_t count = std::min(static_cast<std::size_t>(std::max(length, 0)), source.text.size() - source.at);
  std::memcpy(buffer, source.text.data() + source.at, count);
  source.at += count;
  return static_cast<int>(count);
}

int close_source(void*) { return 0; }

// A streamed source keeps its first bytes for the declaration's encoding.
struct StreamSource {
  XmlSource& source;
  Session& session;
  std::string head;
  bool failed = false;
};

constexpr std::size_t kStreamHeadBytes = 1024;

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

// Parses what `read` and `context` pull into the parser; `stream` is set for a streamed source.
std::expected<XmlEnd, XmlFault> run_parser(Session& session, xmlInputReadCallback read, void* context,
                                           const StreamSource* stream) {
  xmlParserCtxtPtr parser = xmlNewParserCtxt();
  if (parser == nullptr) return std::unexpected(XmlFault::malformed);
  std::memcpy(parser->sax, &sax_handler(), sizeof(xmlSAXHandler));
  parser->userData = &session;
  parser->_private = &session;
  session.context = parser;
  // Recovery only keeps the parser going past doubled hyphens in comments; every other fault
  // halts it from the error callback.
  xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_RECOVER);
  xmlParserInputBufferPtr buffer = xmlParserInputBufferCreateIO(read, close_source, context, XML_CHAR_ENCODING_NONE);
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
  if (stream != nullptr && stream->failed) return std::unexpected(XmlFault::source);
  if (session.fault) return std::unexpected(*session.fault);
  if (session.halted) return session.end;
  if (!well_formed || !session.root_closed) return std::unexpected(XmlFault::malformed);
  return XmlEnd::finished;
}

}  // namespace

std::expected<XmlEnd, XmlFault> read_xml(std::string_view text, XmlHandler& handler) {
  Session session{.handler = handler, .text = text};
  if (handler.cancelled()) return XmlEnd::cancelled;
  if (text.empty()) return std::unexpected(XmlFault::incomplete);
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(XmlFault::malformed);
  Source source{text};
  return run_parser(session, read_source, &source, nullptr);
}

std::expected<XmlEnd, XmlFault> read_xml_stream(XmlSource& source, XmlHandler& handler) {
  Session session{.handler = handler, .streamed = true};
  if (handler.cancelled()) return XmlEnd::cancelled;
  StreamSource stream{.source = source, .session = session};
  return run_parser(session, read_stream, &stream, &stream);
}

}  // namespace zorvex::discovery::xml
