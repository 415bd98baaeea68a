// Strict XML events over libxml2's SAX parser, for the guide readers of outside documents (the
// guide's own and the account guide's). A whole text must already be checked UTF-8 holding only
// XML characters (guide/xmltv_text.h); a streamed one is checked by the parser itself. The parser
// reads a text in place (no copy), never loads a DTD or anything from the network, expands nothing
// but the five predefined entities and character references, and is stopped at a DOCTYPE before
// any internal subset is read, so entity declarations never reach it. Each handler call returns
// false to stop reading (the handler keeps its own reason); `cancelled` is polled before every
// event, comments and processing instructions included. Shared by the guide and the account guide readers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace zorvex::discovery::xml {

struct XmlAttribute {
  std::string_view name;   // as written, prefix included
  std::string_view value;  // references resolved, normalized as XML 1.0 does for CDATA values
};

class XmlHandler {
 public:
  // The XML declaration, when the text opens with one: its version and encoding as written.
  virtual bool declaration(std::string_view version, std::optional<std::string_view> encoding) = 0;
  // A DOCTYPE in the prolog; `internal_subset` when a "[" follows its name and identifiers.
  virtual bool doctype(std::string_view name, bool internal_subset) = 0;
  // An empty-element tag comes as a start, with `self_closing` set, and an end.
  virtual bool start(std::string_view name, std::span<const XmlAttribute> attributes, bool self_closing) = 0;
  virtual bool end(std::string_view name) = 0;
  // Character data inside the root, in pieces, untrimmed; references come resolved.
  virtual bool text(std::string_view piece) = 0;
  virtual bool cancelled() const = 0;

 protected:
  ~XmlHandler() = default;
};

// Why the parser refused the text, as far as the guide's sentences tell them apart.
enum class XmlFault : std::uint8_t {
  malformed,
  attributes,           // an attribute list without quotes, with a repeated name, "<" in a value
  attribute_entity,     // an unknown entity, or a reference to no character, in an attribute value
  attribute_character,  // a character reference to a non-XML character in an attribute value
  entity,               // an unknown entity, or a reference to no character, in content
  entity_character,     // a character reference to a non-XML character in content
  closing,              // an end tag that closes nothing open or another element
  declaration_misplaced,
  version_invalid,      // a declaration whose version cannot be read
  version_unsupported,  // a version other than 1.x
  encoding_invalid,     // a declaration whose encoding cannot be read
  doctype_misplaced,    // a DOCTYPE after another one or after the root
  second_root,          // an element after the root closed
  text_outside_root,
  entity_outside_root,
  cdata_outside_root,
  incomplete,           // the text ended before the root, or inside it
  source,               // a streamed source failed (it keeps its own reason)
};

enum class XmlEnd : std::uint8_t { finished, stopped, cancelled };

// Reads the whole text. `finished` once the root closed and only comments, instructions and
// white space follow; `stopped` when the handler returned false; `cancelled` when it said so.
std::expected<XmlEnd, XmlFault> read_xml(std::string_view text, XmlHandler& handler);

// A stream of bytes pulled by the parser: fills `buffer` with up to `size` bytes and answers how
// many (0 at the end), or nothing when it failed.
class XmlSource {
 public:
  virtual std::optional<std::size_t> read(char* buffer, std::size_t size) = 0;

 protected:
  ~XmlSource() = default;
};

// The same reading over a stream of any length, held in a sliding window. The parser checks
// UTF-8 and XML characters itself; its refusals are not told apart as finely as for a whole
// text (most come as `malformed`), and a failed source is `source`.
std::expected<XmlEnd, XmlFault> read_xml_stream(XmlSource& source, XmlHandler& handler);

}  // namespace zorvex::discovery::xml
