// The XMLTV reader: guide text (UTF-8 or UTF-16, inside a guide job once the input was
// decoded) in, a ParsedGuide or one English sentence out. Strict: the first fault refuses the
// whole document and nothing partial is returned. Bounded and safe with hostile input: the text
// goes through our own XML tokenizer (xml_events.h), in place and in one pass whatever a tag
// holds, which loads no DTD, reaches no network and expands no entity other than the five
// predefined ones and character references; it stops at a DOCTYPE before any internal subset (a
// DOCTYPE naming "tv" without one is the only one let through). Nesting, attribute values, text
// fields, display names, channels and programmes all have limits, and only these: a comment or
// a section may fill the whole 64 MiB. The cancellation flag is polled while converting and
// scanning the text, before every XML event and inside long ones, and during the final check,
// so a cancelled 64 MiB document stops within milliseconds wherever it stands.
//
// Read: `channel` (`id`, its `display-name`s) and `programme` (`channel`, `start`, `stop`, its
// first `title`, first `desc` and its `category`s with `lang`) directly under the `tv` root.
// Everything else is checked for well-formedness and limits and ignored.
//
// Memory: besides the caller's text, one UTF-8 copy for UTF-16 input (none for UTF-8), the
// fields of the result (the programme list sized once from the text), a table of the distinct
// channel ids (about 64 bytes an id, the ids themselves kept in the records), and for the tag
// being read its attribute list (48 bytes an attribute: a hostile tag filling 64 MiB with the
// shortest attributes holds about 650 MiB while it is read). Thread-safe; shares nothing but the
// flag, which it only reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "guide/guide_records.h"

namespace zorvex::guide {

struct GuideParseLimits {
  std::uint64_t max_xml_bytes = 67'108'864;  // the input, and the text after conversion to UTF-8
  std::uint64_t max_channels = 100'000;      // channel elements as they start, repeats included
  std::uint64_t max_programs = 500'000;
};

// What every guide job passes.
inline constexpr GuideParseLimits kGuideJobParseLimits{};

inline constexpr std::size_t kGuideMaxOpenElements = 128;
inline constexpr std::size_t kGuideMaxAttributeBytes = 16'384;
inline constexpr std::size_t kGuideMaxFieldBytes = 65'536;
inline constexpr std::size_t kGuideMaxDisplayNames = 32;
inline constexpr std::size_t kGuideMaxDisplayNameBytes = 512;
inline constexpr std::size_t kGuideMaxTitleBytes = 16'384;

// Success: the channels in ascending byte order of id (one per distinct id), the programmes
// sorted by channel, start, stop (none first), title, description (none first) and canonical
// categories, equal programmes in document order. Every programme's channel is a channel of the
// result; every stop is after its start; titles and display names are trimmed and not empty;
// categories are normalized (guide_categories.h).
// Errors: sentences that begin with "Guide" and end with a full stop, among them "Guide parsing
// was cancelled.", "Guide XML is malformed.", "Guide exceeds the expanded XML byte limit.", the
// timestamp sentences of xmltv_time.h and the category sentences of guide_categories.h.
std::expected<ParsedGuide, std::string> parse_xmltv_guide(std::string_view text, const GuideParseLimits& limits,
                                                          const std::atomic<bool>& cancel);

}  // namespace zorvex::guide
