// The text under the XMLTV reader (xmltv_reader.h): the encoding of the bytes and their conversion
// to checked UTF-8, trimming and white space. Also a small strict XML 1.0 pull tokenizer for the
// Comet schedule fragments (comet_schedule.h), whose rules judge attribute values as written,
// before references are resolved, which the XML events under the XMLTV reader do not show. The
// tokenizer never expands anything: references come out as events of their own, a DOCTYPE comes
// out as its raw content, and attribute values are decoded only by `read_attributes`, which
// resolves the five predefined entities and character references and nothing else. Every event
// is a view into the text, which must outlive the reader. Internal to the guide module.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::guide::xmltv {

struct DetectedEncoding {
  std::string_view label = "utf-8";  // "utf-8", "utf-16le" or "utf-16be"
  bool utf16 = false;
};

// The document as checked UTF-8: a view of the caller's bytes (after any UTF-8 byte-order
// mark), or for UTF-16 input the converted copy.
class PreparedText {
 public:
  DetectedEncoding encoding;
  std::string_view text() const { return encoding.utf16 ? std::string_view(converted_) : borrowed_; }

 private:
  friend std::expected<PreparedText, std::string> prepare_guide_text(std::string_view, std::uint64_t,
                                                                      const std::atomic<bool>&);
  std::string_view borrowed_;
  std::string converted_;
};

// Detects the encoding, converts UTF-16, and checks that the text is UTF-8 holding only XML
// characters, polling `cancel` every 4,096 characters. Errors: the reader's sentences for
// cancellation, the byte limit, incomplete UTF-16, bad surrogates, invalid UTF-8 and invalid XML
// characters.
std::expected<PreparedText, std::string> prepare_guide_text(std::string_view bytes, std::uint64_t max_bytes,
                                                            const std::atomic<bool>& cancel);

// True when every character of the (valid UTF-8) text is tab, line feed, carriage return or
// from U+0020 up, other than U+FFFE and U+FFFF.
bool all_xml_characters(std::string_view text);

// The text without Unicode white space at either end; for checked UTF-8 only (it steps back
// from the end instead of reading the whole text).
std::string_view trim_guide_text(std::string_view text);
// Split at Unicode white space, empty pieces dropped, joined with single spaces (checked UTF-8).
std::string collapse_guide_white_space(std::string_view text);

// What a reference (the name between "&" and ";") stands for: one of lt, gt, amp, apos, quot,
// or a decimal ("#65") or hexadecimal ("#x41") character reference to a Unicode scalar value.
struct ResolvedReference {
  char bytes[4] = {};
  std::size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};
std::optional<ResolvedReference> resolve_reference(std::string_view name);

enum class ReaderError : std::uint8_t {
  malformed,         // not well-formed XML
  attribute_entity,  // a reference in an attribute value that does not resolve
  attribute_limit,   // a normalized value above 16,384 bytes or holding a non-XML character
};

struct XmlEvent {
  enum class Kind : std::uint8_t {
    end_of_input,
    declaration,  // text: what follows "<?xml" up to "?>"
    doctype,      // text: what follows "<!DOCTYPE" up to its closing ">"
    ignored,      // a comment
    instruction,  // a processing instruction other than the declaration
    start,        // name; attributes: the raw attribute list
    empty,        // an empty-element tag, as one event
    end,          // name
    text,         // text: as written, untrimmed
    cdata,        // text: the section's content
    reference,    // name: between "&" and ";"
  };
  Kind kind = Kind::end_of_input;
  std::string_view name;
  std::string_view text;
  std::string_view attributes;
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view text) : text_(text) {}
  // The next event; after end_of_input, end_of_input again. Error: malformed.
  std::expected<XmlEvent, ReaderError> next();

 private:
  std::expected<XmlEvent, ReaderError> markup();
  std::expected<XmlEvent, ReaderError> reference();
  std::expected<XmlEvent, ReaderError> tag();
  std::expected<XmlEvent, ReaderError> end_tag();
  std::expected<XmlEvent, ReaderError> bang();
  std::expected<XmlEvent, ReaderError> instruction();

  std::string_view text_;
  std::size_t at_ = 0;
};

struct Attribute {
  std::string_view name;
  std::string_view raw;  // the value as written, between its quotes
  std::string value;  // normalized as XML 1.0 prescribes for CDATA attributes
};

// Reads a raw attribute list into `out[0..count)` (reusing the strings already there). Errors:
// malformed (syntax, a missing quote, "<" in a value, a repeated name), attribute_entity,
// attribute_limit.
std::expected<void, ReaderError> read_attributes(std::string_view raw, std::vector<Attribute>& out,
                                                 std::size_t& count);

}  // namespace zorvex::guide::xmltv
