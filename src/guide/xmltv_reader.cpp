#include "guide/xmltv_reader.h"

#include <algorithm>
#include <unordered_map>
#include <numeric>
#include <span>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancellable_sort.h"
#include "guide/guide_categories.h"
#include "discovery/xml/xml_events.h"
#include "guide/xmltv_text.h"
#include "discovery/xml/xmltv_time.h"

namespace zorvex::guide {
namespace {

namespace xml = discovery::xml;
using discovery::xml::parse_xmltv_timestamp;
using xml::XmlAttribute;
using xml::XmlEnd;
using xml::XmlFault;

constexpr std::string_view kCancelled = "Guide parsing was cancelled.";
constexpr std::size_t kFinalCheckStride = 4096;

std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

bool blank(std::string_view text) { return xmltv::trim_guide_text(text).empty(); }

bool is_cancelled(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

std::string_view sentence_of(XmlFault fault) {
  switch (fault) {
    case XmlFault::malformed:
    case XmlFault::source:  // the whole text is never streamed
      return "Guide XML is malformed.";
    case XmlFault::attributes: return "Guide XML attributes are malformed.";
    case XmlFault::attribute_entity: return "Guide attribute entity is unsupported.";
    case XmlFault::attribute_character: return "Guide attribute exceeds limits or contains invalid characters.";
    case XmlFault::entity: return "Guide entity is unsupported.";
    case XmlFault::entity_character: return "Guide entity contains an invalid XML character.";
    case XmlFault::closing: return "Guide XML closing element is invalid.";
    case XmlFault::declaration_misplaced: return "Guide XML declaration is misplaced.";
    case XmlFault::version_invalid: return "Guide XML version is invalid.";
    case XmlFault::version_unsupported: return "Guide requires XML version 1.0.";
    case XmlFault::encoding_invalid: return "Guide encoding declaration is invalid.";
    case XmlFault::doctype_misplaced: return "Guide entity declarations and internal DTD subsets are refused.";
    case XmlFault::second_root: return "Guide requires one XMLTV tv root.";
    case XmlFault::text_outside_root: return "Guide text appears outside its root.";
    case XmlFault::entity_outside_root: return "Guide entity appears outside its root.";
    case XmlFault::cdata_outside_root: return "Guide CDATA appears outside its root.";
    case XmlFault::incomplete: return "Guide XML root is missing or incomplete.";
  }
  return "Guide XML is malformed.";
}

struct OpenField {
  std::string_view element;  // "display-name", "title", "desc" or "category"
  std::optional<std::string> language;
  std::string buffer;
};

struct ProgramInProgress {
  ParsedProgram program;
  bool titled = false;
};

// What one parse has opened so far and what it has produced; fed by the XML events.
class GuideBuilder final : public xml::XmlHandler {
 public:
  GuideBuilder(const GuideParseLimits& limits, const std::atomic<bool>& cancel, xmltv::DetectedEncoding encoding)
      : limits_(limits), cancel_(cancel), encoding_(encoding) {}

  std::expected<void, std::string> run(std::string_view text);
  std::expected<ParsedGuide, std::string> finish();

  bool declaration(std::string_view version, std::optional<std::string_view> encoding) override;
  bool doctype(std::string_view name, bool internal_subset) override;
  bool start(std::string_view name, std::span<const XmlAttribute> attributes, bool self_closing) override;
  bool end(std::string_view name) override;
  bool text(std::string_view piece) override { return keep(append(piece)); }
  bool cancelled() const override { return guide::is_cancelled(cancel_); }

 private:
  bool keep(std::expected<void, std::string> step);
  std::expected<void, std::string> on_start(std::string_view name);
  std::expected<void, std::string> begin_channel();
  std::expected<void, std::string> begin_program();
  std::expected<void, std::string> on_end(std::string_view name);
  std::expected<void, std::string> finish_field();
  std::expected<void, std::string> finish_channel();
  std::expected<void, std::string> finish_program();
  std::expected<void, std::string> append(std::string_view piece);
  std::optional<std::string_view> attribute(std::string_view name) const;

  const GuideParseLimits& limits_;
  const std::atomic<bool>& cancel_;
  xmltv::DetectedEncoding encoding_;
  std::string refusal_;
  std::size_t open_ = 0;  // elements open; the parser already matches every end tag to its start
  bool root_started_ = false;
  bool root_closed_ = false;
  bool doctype_seen_ = false;
  std::uint64_t channel_count_ = 0;
  // Channels in document order of their first element, and the index of each id there; ranks
  // in id order replace the indices once the document ended.
  std::vector<ParsedChannel> channels_;
  std::unordered_map<std::string, std::uint32_t> channel_index_;
  std::vector<ParsedProgram> programs_;
  std::optional<ParsedChannel> channel_;
  std::optional<ProgramInProgress> program_;
  std::optional<OpenField> field_;
  // The attributes read, of the element being started.
  std::pair<std::string_view, std::optional<std::string_view>> attributes_[5] = {
      {"id", {}}, {"channel", {}}, {"start", {}}, {"stop", {}}, {"lang", {}}};
};

bool GuideBuilder::keep(std::expected<void, std::string> step) {
  if (step) return true;
  refusal_ = std::move(step.error());
  return false;
}

std::optional<std::string_view> GuideBuilder::attribute(std::string_view name) const {
  for (const auto& [wanted, value] : attributes_) {
    if (wanted == name) return value;
  }
  return std::nullopt;
}

std::expected<void, std::string> GuideBuilder::run(std::string_view text) {
  // Room for every programme the text can hold (up to the limit), so the list never moves its
  // records while it grows.
  std::size_t starts = 0;
  for (std::size_t at = text.find("<programme"); at != std::string_view::npos && starts < limits_.max_programs;
       at = text.find("<programme", at + 10))
    ++starts;
  programs_.reserve(starts);
  auto ended = xml::read_xml(text, *this);
  if (!ended) return refuse(sentence_of(ended.error()));
  switch (*ended) {
    case XmlEnd::cancelled: return refuse(kCancelled);
    case XmlEnd::stopped: return std::unexpected(std::move(refusal_));
    case XmlEnd::finished: return {};
  }
  return {};
}

bool GuideBuilder::declaration(std::string_view version, std::optional<std::string_view> declared) {
  if (version != "1.0") return keep(refuse("Guide requires XML version 1.0."));
  if (declared) {
    std::string label(*declared);
    std::transform(label.begin(), label.end(), label.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    const bool agrees = label == encoding_.label || (encoding_.utf16 && label == "utf-16");
    if (!agrees) return keep(refuse("Guide encoding is unsupported or disagrees with its bytes."));
  }
  return true;
}

bool GuideBuilder::doctype(std::string_view name, bool internal_subset) {
  if (root_started_ || doctype_seen_ || internal_subset || name != "tv")
    return keep(refuse("Guide entity declarations and internal DTD subsets are refused."));
  doctype_seen_ = true;
  return true;
}

bool GuideBuilder::start(std::string_view name, std::span<const XmlAttribute> attributes, bool) {
  // One pass over any number of attributes, looking at the flag as it goes; the few that are
  // read are kept by name.
  for (auto& [wanted, value] : attributes_) value.reset();
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i % kFinalCheckStride == kFinalCheckStride - 1 && is_cancelled(cancel_)) return keep(refuse(kCancelled));
    const XmlAttribute& read = attributes[i];
    if (read.value.size() > kGuideMaxAttributeBytes)
      return keep(refuse("Guide attribute exceeds limits or contains invalid characters."));
    for (auto& [wanted, value] : attributes_) {
      if (read.name == wanted && !value) value = read.value;
    }
  }
  return keep(on_start(name));
}

bool GuideBuilder::end(std::string_view name) { return keep(on_end(name)); }

std::expected<void, std::string> GuideBuilder::on_start(std::string_view name) {
  if (open_ == 0) {
    if (name != "tv" || root_started_) return refuse("Guide requires one XMLTV tv root.");
    root_started_ = true;
  }
  std::expected<void, std::string> dispatched;
  if (open_ == 1 && name == "channel") {
    dispatched = begin_channel();
  } else if (open_ == 1 && name == "programme") {
    dispatched = begin_program();
  } else if (open_ == 2 && ((channel_ && name == "display-name") ||
                                   (program_ && (name == "title" || name == "desc" || name == "category")))) {
    field_.emplace();
    field_->element = name == "display-name" ? "display-name" : name == "title" ? "title" : name == "desc" ? "desc" : "category";
    if (name == "category") {
      if (const auto lang = attribute("lang")) field_->language = std::string(*lang);
    }
  } else if (field_) {
    return refuse("Guide text fields must contain text, not nested elements.");
  }
  if (!dispatched) return dispatched;
  if (open_ >= kGuideMaxOpenElements) return refuse("Guide XML nesting exceeds its limit.");
  ++open_;
  return {};
}

std::expected<void, std::string> GuideBuilder::begin_channel() {
  if (++channel_count_ > limits_.max_channels) return refuse("Guide exceeds its channel limit.");
  const auto id = attribute("id");
  if (!id || blank(*id)) return refuse("Guide channel ID is missing.");
  channel_.emplace();
  channel_->id = *id;
  return {};
}

std::expected<void, std::string> GuideBuilder::begin_program() {
  if (programs_.size() >= limits_.max_programs) return refuse("Guide exceeds its program limit.");
  const auto channel = attribute("channel");
  if (!channel || blank(*channel)) return refuse("Guide program channel is missing.");
  const auto start = attribute("start");
  if (!start) return refuse("Guide program start is missing.");
  auto start_ms = parse_xmltv_timestamp(*start);
  if (!start_ms) return std::unexpected(std::move(start_ms.error()));
  std::optional<std::int64_t> stop_ms;
  if (const auto stop = attribute("stop")) {
    auto parsed = parse_xmltv_timestamp(*stop);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (*parsed <= *start_ms) return refuse("Guide program end must follow its start.");
    stop_ms = *parsed;
  }
  program_.emplace();
  program_->program.channel_id = *channel;
  program_->program.start_ms = *start_ms;
  program_->program.stop_ms = stop_ms;
  return {};
}

std::expected<void, std::string> GuideBuilder::on_end(std::string_view name) {
  if (open_ == 0) return refuse("Guide XML closing element is invalid.");
  --open_;
  if (field_ && open_ == 2 && field_->element == name) {
    if (auto finished = finish_field(); !finished) return finished;
  }
  if (open_ == 1 && name == "channel" && channel_) return finish_channel();
  if (open_ == 1 && name == "programme" && program_) return finish_program();
  if (open_ == 0 && name == "tv") root_closed_ = true;
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_field() {
  OpenField field = std::move(*field_);
  field_.reset();
  const std::string_view text = xmltv::trim_guide_text(field.buffer);
  if (field.element == "desc") {
    if (!program_->program.description) program_->program.description = std::string(text);
  } else if (field.element == "title") {
    if (text.empty() || text.size() > kGuideMaxTitleBytes) return refuse("Guide title is empty or too long.");
    if (!program_->titled) {
      program_->program.title = std::string(text);
      program_->titled = true;
    }
  } else if (field.element == "category") {
    const auto language = field.language ? std::optional<std::string_view>(*field.language) : std::nullopt;
    auto added = check_guide_category(program_->program.categories, text, language);
    if (!added) return std::unexpected(std::move(added.error()));
  } else {
    if (channel_->names.size() >= kGuideMaxDisplayNames) return refuse("Guide channel exceeds its display-name limit.");
    if (text.empty() || text.size() > kGuideMaxDisplayNameBytes)
      return refuse("Guide display name is empty or too long.");
    channel_->names.emplace_back(text);
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_channel() {
  ParsedChannel channel = std::move(*channel_);
  channel_.reset();
  if (channel.names.empty()) return refuse("Guide channel display name is missing.");
  const auto found = channel_index_.find(channel.id);
  if (found == channel_index_.end()) {
    channel_index_.emplace(channel.id, static_cast<std::uint32_t>(channels_.size()));
    channels_.push_back(std::move(channel));
  } else if (channels_[found->second] != channel) {
    return refuse("Guide repeats a channel ID with conflicting metadata.");
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_program() {
  ProgramInProgress program = std::move(*program_);
  program_.reset();
  auto categories = normalize_guide_categories(program.program.categories);
  if (!categories) return std::unexpected(std::move(categories.error()));
  program.program.categories = std::move(*categories);
  if (!program.titled) return refuse("Guide program title is missing.");
  programs_.push_back(std::move(program.program));
  return {};
}

std::expected<void, std::string> GuideBuilder::append(std::string_view piece) {
  if (field_) {
    if (field_->buffer.size() + piece.size() > kGuideMaxFieldBytes) return refuse("Guide text exceeds its field limit.");
    field_->buffer.append(piece);
  }
  return {};
}

// Bytewise, absent first.
int compare_optional(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return static_cast<int>(a.has_value()) - static_cast<int>(b.has_value());
  return a->compare(*b);
}

int compare_categories(const std::vector<GuideCategory>& a, const std::vector<GuideCategory>& b) {
  if (a.empty() && b.empty()) return 0;
  const auto left = sorted_guide_categories(a);
  const auto right = sorted_guide_categories(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (int c = left[i].text.compare(right[i].text); c != 0) return c;
    if (int c = compare_optional(left[i].language, right[i].language); c != 0) return c;
  }
  return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
}

// After the channel, which the caller compares by rank.
bool program_before_on_channel(const ParsedProgram& a, const ParsedProgram& b) {
  if (a.start_ms != b.start_ms) return a.start_ms < b.start_ms;
  if (a.stop_ms != b.stop_ms) return !a.stop_ms || (b.stop_ms && *a.stop_ms < *b.stop_ms);
  if (int c = a.title.compare(b.title); c != 0) return c < 0;
  if (int c = compare_optional(a.description, b.description); c != 0) return c < 0;
  // Computed only for programmes equal in everything else, which are rare.
  return compare_categories(a.categories, b.categories) < 0;
}

// Sorts indices rather than the large programme records, then moves each record once, along the
// cycles of the permutation, so no second array of records is needed. False when cancelled
// meanwhile (the records are then in some order).
bool sort_programs(std::vector<ParsedProgram>& programs, const std::vector<std::uint32_t>& channel_ranks,
                   const std::atomic<bool>& cancel) {
  std::vector<std::uint32_t> order(programs.size());
  std::iota(order.begin(), order.end(), 0u);
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    if (channel_ranks[a] != channel_ranks[b]) return channel_ranks[a] < channel_ranks[b];
    return program_before_on_channel(programs[a], programs[b]);
  };
  if (!sort_unless_cancelled(order.begin(), order.end(), before, [&] { return is_cancelled(cancel); }, SortKind::stable))
    return false;
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (start % kFinalCheckStride == 0 && is_cancelled(cancel)) return false;
    if (order[start] == start) continue;
    ParsedProgram held = std::move(programs[start]);
    std::uint32_t at = start;
    for (;;) {
      const std::uint32_t from = order[at];
      order[at] = at;
      if (from == start) {
        programs[at] = std::move(held);
        break;
      }
      programs[at] = std::move(programs[from]);
      at = from;
    }
  }
  return true;
}

std::expected<ParsedGuide, std::string> GuideBuilder::finish() {
  if (!root_started_ || !root_closed_ || open_ != 0) return refuse("Guide XML root is missing or incomplete.");
  const auto cancelled = [&] { return is_cancelled(cancel_); };
  if (!sort_unless_cancelled(channels_.begin(), channels_.end(),
                             [](const ParsedChannel& a, const ParsedChannel& b) { return a.id < b.id; }, cancelled))
    return refuse(kCancelled);
  for (std::uint32_t rank = 0; rank < channels_.size(); ++rank) channel_index_[channels_[rank].id] = rank;
  // Each programme's channel as its rank in id order: the check that it exists and the first
  // key of the sort at once.
  std::vector<std::uint32_t> ranks(programs_.size());
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    if (i % kFinalCheckStride == 0 && is_cancelled(cancel_)) return refuse(kCancelled);
    const auto found = channel_index_.find(programs_[i].channel_id);
    if (found == channel_index_.end()) return refuse("Guide program refers to an unknown channel ID.");
    ranks[i] = found->second;
  }
  if (!sort_programs(programs_, ranks, cancel_) || is_cancelled(cancel_)) return refuse(kCancelled);
  ParsedGuide guide;
  guide.channels = std::move(channels_);
  guide.programs = std::move(programs_);
  return guide;
}

}  // namespace

std::expected<ParsedGuide, std::string> parse_xmltv_guide(std::string_view text, const GuideParseLimits& limits,
                                                          const std::atomic<bool>& cancel) {
  if (is_cancelled(cancel)) return refuse(kCancelled);
  if (text.size() > limits.max_xml_bytes) return refuse("Guide exceeds the expanded XML byte limit.");
  auto prepared = xmltv::prepare_guide_text(text, limits.max_xml_bytes, cancel);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  GuideBuilder builder(limits, cancel, prepared->encoding);
  if (auto ran = builder.run(prepared->text()); !ran) return std::unexpected(std::move(ran.error()));
  return builder.finish();
}

}  // namespace zorvex::guide
