// Strict XML events for the guide readers of outside documents (the guide's own and the account
// guide's), from our own tokenizer, in time linear in the input whatever its tags hold (an
// attribute list of any length, namespace declarations included, is checked for repeated names by
// sorting, never pair by pair). A whole text (`read_xml`) must already be checked UTF-8 holding
// only XML characters (guide/xmltv_text.h) and is read in place; a streamed one
// (`read_xml_stream`) is read through a sliding window whose new bytes are checked the same way as
// they arrive. Neither loads a DTD or anything from the network, expands anything but the five
// predefined entities and character references, or reads an internal subset: a DOCTYPE is
// reported before it and the reading stops there. Each handler call returns false to stop reading
// (the handler keeps its own reason); `cancelled` is polled before every event, comments and
// processing instructions included, and inside long ones (every 64 KiB of a comment, a text or a
// section, every 256 attributes of a tag, every 256 KiB a stream's window grows by).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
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
  attributes,           // an attribute list without quotes or "=", with a repeated name, "<" or a bare "&" in a value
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

// The length of the XML Name (XML 1.0, fifth edition) that starts at `text[at]`; 0 when none does.
std::size_t xml_name_length(std::string_view text, std::size_t at);

// Whether a name occurs twice among `names`: up to eight are compared pair by pair, more are
// sorted, so any number of names costs n log n comparisons. Nothing once `cancelled`, asked
// every 65,536 comparisons, says so.
std::optional<bool> names_repeat(std::span<std::string_view> names, const std::function<bool()>& cancelled);

// What a reference (the name between "&" and ";") stands for: one of lt, gt, amp, apos, quot, or
// a decimal ("#65") or hexadecimal ("#x41") character reference to a Unicode scalar value (which
// need not be an XML character). Nothing for any other name or number.
std::optional<char32_t> resolve_xml_reference(std::string_view name);

// A stream of bytes pulled by the parser: fills `buffer` with up to `size` bytes and answers how
// many (0 at the end), or nothing when it failed.
class XmlSource {
 public:
  virtual std::optional<std::size_t> read(char* buffer, std::size_t size) = 0;

 protected:
  ~XmlSource() = default;
};

struct XmlStreamOptions {
  // A character reference to a non-XML character (such as "&#1;") is delivered as that character,
  // for a handler that judges it itself, instead of refusing the text.
  bool non_xml_references = false;
};

// The same reading over a stream of any length, held in a sliding window: memory stays bounded by
// the longest tag, declaration or DOCTYPE (at most 64 MiB each, else `malformed`), with comments,
// sections, instructions and character data taken in pieces. A UTF-8 byte-order mark at the start
// is passed over; invalid UTF-8 or a non-XML character is `malformed`, a failed source `source`.
std::expected<XmlEnd, XmlFault> read_xml_stream(XmlSource& source, XmlHandler& handler,
                                                const XmlStreamOptions& options = {});

}  // namespace zorvex::discovery::xml
