#include "guide/xmltv_reader.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/cancellable_sort.h"
#include "common/huge_pages.h"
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

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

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

// Every channel id the document names, in a channel element or in a programme, numbered in order
// of first sight, with what the end of the parse needs per id. One hash of the id and, mostly, one
// probe per lookup in a flat table, instead of a node and a copy of the id per channel; the ids
// themselves stay in the records that hold them.
// The bytes of an id of up to 16 bytes, zero-padded (no XML text holds a NUL), with its size;
// longer ids only note that they are long.
struct ShortId {
  static constexpr std::uint8_t kLong = 0xFF;
  std::uint64_t words[2] = {0, 0};
  std::uint8_t size = kLong;

  static ShortId of(std::string_view id) {
    ShortId short_id;
    if (id.size() <= sizeof short_id.words) {
      if (!id.empty()) std::memcpy(short_id.words, id.data(), id.size());
      short_id.size = static_cast<std::uint8_t>(id.size());
    }
    return short_id;
  }
  friend bool operator==(const ShortId&, const ShortId&) = default;
};

class ChannelIds {
 public:
  struct Entry {
    std::uint32_t channel = kNone;        // the channel element's index, once one declared the id
    std::uint32_t first_program = kNone;  // the programme that named the id first, if one came first
    std::uint32_t last_program = kNone;   // the latest programme on the id, in document order
    bool unsorted = false;                // a programme on the id sorts before the one read before it
    std::int64_t last_start_ms = 0;       // the latest programme's start
    ShortId short_id;                     // the id itself when short, so most lookups read no record
  };

  void reserve(std::size_t ids) {
    entries_.reserve(ids);
    while ((ids + 1) * 2 > buckets_.size()) grow();
  }
  std::size_t size() const { return entries_.size(); }
  Entry& operator[](std::uint32_t number) { return entries_[number]; }
  const Entry& operator[](std::uint32_t number) const { return entries_[number]; }

  static std::uint32_t hash_of(std::string_view id) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(id));
  }

  // Asks for what a lookup of the hash reads first (its bucket), and once that has come, second
  // (the entry the bucket names), so lookups run ahead of their use.
  void prefetch_bucket(std::uint32_t hash) const {
    if (!buckets_.empty()) __builtin_prefetch(&buckets_[hash & (buckets_.size() - 1)]);
  }
  void prefetch_entry(std::uint32_t hash) const {
    if (buckets_.empty()) return;
    const Bucket& bucket = buckets_[hash & (buckets_.size() - 1)];
    if (bucket.number != kNone) __builtin_prefetch(&entries_[bucket.number]);
  }

  // The id's number, and whether it was given now (the caller then says where the id is kept).
  // `hash` is the id's `hash_of`; `id_of` answers the id of an entry whose id is long.
  template <class IdOf>
  std::pair<std::uint32_t, bool> intern(std::string_view id, std::uint32_t hash, const IdOf& id_of) {
    if ((entries_.size() + 1) * 2 > buckets_.size()) grow();
    const ShortId short_id = ShortId::of(id);
    const std::size_t mask = buckets_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Bucket& bucket = buckets_[at];
      if (bucket.number == kNone) {
        bucket = {hash, static_cast<std::uint32_t>(entries_.size())};
        entries_.emplace_back().short_id = short_id;
        return {bucket.number, true};
      }
      if (bucket.hash != hash) continue;
      const Entry& entry = entries_[bucket.number];
      if (entry.short_id == short_id && (short_id.size != ShortId::kLong || id_of(entry) == id))
        return {bucket.number, false};
    }
  }

 private:
  struct Bucket {
    std::uint32_t hash = 0;
    std::uint32_t number = kNone;
  };

  // At most half full, so probes stay short.
  void grow() {
    std::vector<Bucket> old = std::exchange(buckets_, std::vector<Bucket>(std::max<std::size_t>(64, buckets_.size() * 2)));
    const std::size_t mask = buckets_.size() - 1;
    for (const Bucket& bucket : old) {
      if (bucket.number == kNone) continue;
      std::size_t at = bucket.hash & mask;
      while (buckets_[at].number != kNone) at = (at + 1) & mask;
      buckets_[at] = bucket;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Bucket> buckets_;
};

enum class TextField : std::uint8_t { none, display_name, title, desc, category };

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
  void reserve_for(std::string_view text);
  std::expected<void, std::string> on_start(std::string_view name);
  std::expected<void, std::string> begin_channel();
  std::expected<void, std::string> begin_program();
  std::expected<void, std::string> begin_field(std::string_view name);
  std::expected<void, std::string> on_end(std::string_view name);
  std::expected<void, std::string> finish_field();
  std::expected<void, std::string> finish_channel();
  std::expected<void, std::string> finish_program();
  void note_program_order(std::uint32_t index, std::uint32_t id);
  std::expected<void, std::string> append(std::string_view piece);
  std::optional<std::string_view> attribute(std::string_view name) const;
  std::pair<std::uint32_t, bool> intern(std::string_view id, std::uint32_t hash);
  std::expected<void, std::string> number_programs();
  std::expected<std::vector<std::uint32_t>, std::string> id_ranks();
  std::expected<std::vector<std::uint32_t>, std::string> program_order(const std::vector<std::uint32_t>& ranks);

  const GuideParseLimits& limits_;
  const std::atomic<bool>& cancel_;
  xmltv::DetectedEncoding encoding_;
  std::string refusal_;
  std::size_t open_ = 0;  // elements open; the parser already matches every end tag to its start
  bool root_started_ = false;
  bool root_closed_ = false;
  bool doctype_seen_ = false;
  std::uint64_t channel_count_ = 0;
  // Channels in document order of their first element; ids in order of first sight.
  std::vector<ParsedChannel> channels_;
  ChannelIds ids_;
  // The programmes in document order, each built in place, and the number of each one's id.
  std::vector<ParsedProgram> programs_;
  std::vector<std::uint32_t> program_ids_;
  std::optional<ParsedChannel> channel_;
  bool in_program_ = false;  // programs_.back() is being read
  bool titled_ = false;
  // The open text field; its buffer keeps its room from field to field.
  TextField field_ = TextField::none;
  std::optional<std::string> field_language_;
  std::string field_buffer_;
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

// Room for every programme and channel the text can hold (up to the limits), so no record moves
// while the lists grow.
void GuideBuilder::reserve_for(std::string_view text) {
  std::uint64_t programmes = 0, channels = 0;
  for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
    const std::string_view tag = text.substr(at + 1, 9);
    if (tag == "programme") {
      ++programmes;
    } else if (tag.starts_with("channel")) {
      ++channels;
    }
  }
  programs_.reserve(std::min(programmes, limits_.max_programs));
  advise_huge_pages(programs_.data(), programs_.capacity() * sizeof(ParsedProgram));
  program_ids_.reserve(programs_.capacity());
  const auto most_channels = std::min(channels, limits_.max_channels);
  channels_.reserve(most_channels);
  ids_.reserve(most_channels);
}

std::pair<std::uint32_t, bool> GuideBuilder::intern(std::string_view id, std::uint32_t hash) {
  return ids_.intern(id, hash, [this](const ChannelIds::Entry& entry) -> std::string_view {
    return entry.channel != kNone ? channels_[entry.channel].id : programs_[entry.first_program].channel_id;
  });
}

std::expected<void, std::string> GuideBuilder::run(std::string_view text) {
  reserve_for(text);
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
                            (in_program_ && (name == "title" || name == "desc" || name == "category")))) {
    dispatched = begin_field(name);
  } else if (field_ != TextField::none) {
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
  // Built where it stays; a parse that fails drops the list whole.
  ParsedProgram& program = programs_.emplace_back();
  program.channel_id = *channel;
  program.start_ms = *start_ms;
  program.stop_ms = stop_ms;
  in_program_ = true;
  titled_ = false;
  return {};
}

std::expected<void, std::string> GuideBuilder::begin_field(std::string_view name) {
  field_ = name == "display-name" ? TextField::display_name
           : name == "title"      ? TextField::title
           : name == "desc"       ? TextField::desc
                                  : TextField::category;
  field_buffer_.clear();
  field_language_.reset();
  if (field_ == TextField::category) {
    if (const auto lang = attribute("lang")) field_language_.emplace(*lang);
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::on_end(std::string_view name) {
  if (open_ == 0) return refuse("Guide XML closing element is invalid.");
  --open_;
  if (field_ != TextField::none && open_ == 2) {
    if (auto finished = finish_field(); !finished) return finished;
  }
  if (open_ == 1 && name == "channel" && channel_) return finish_channel();
  if (open_ == 1 && name == "programme" && in_program_) return finish_program();
  if (open_ == 0 && name == "tv") root_closed_ = true;
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_field() {
  const TextField field = std::exchange(field_, TextField::none);
  const std::string_view text = xmltv::trim_guide_text(field_buffer_);
  if (field == TextField::display_name) {
    if (channel_->names.size() >= kGuideMaxDisplayNames) return refuse("Guide channel exceeds its display-name limit.");
    if (text.empty() || text.size() > kGuideMaxDisplayNameBytes)
      return refuse("Guide display name is empty or too long.");
    channel_->names.emplace_back(text);
    return {};
  }
  ParsedProgram& program = programs_.back();
  if (field == TextField::desc) {
    if (!program.description) program.description.emplace(text);
  } else if (field == TextField::title) {
    if (text.empty() || text.size() > kGuideMaxTitleBytes) return refuse("Guide title is empty or too long.");
    if (!titled_) {
      program.title = std::string(text);  // sized exactly, as assigning would not be
      titled_ = true;
    }
  } else {
    const auto language = field_language_ ? std::optional<std::string_view>(*field_language_) : std::nullopt;
    auto added = check_guide_category(program.categories, text, language);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_channel() {
  ParsedChannel channel = std::move(*channel_);
  channel_.reset();
  if (channel.names.empty()) return refuse("Guide channel display name is missing.");
  ChannelIds::Entry& entry = ids_[intern(channel.id, ChannelIds::hash_of(channel.id)).first];
  if (entry.channel == kNone) {
    entry.channel = static_cast<std::uint32_t>(channels_.size());
    channels_.push_back(std::move(channel));
  } else if (channels_[entry.channel] != channel) {
    return refuse("Guide repeats a channel ID with conflicting metadata.");
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::finish_program() {
  in_program_ = false;
  ParsedProgram& program = programs_.back();
  if (!program.categories.empty()) {
    auto categories = normalize_guide_categories(program.categories);
    if (!categories) return std::unexpected(std::move(categories.error()));
    program.categories = std::move(*categories);
  }
  if (!titled_) return refuse("Guide program title is missing.");
  return {};
}

// Keeps, per id, whether its programmes came in their sorted order, so the end sorts only the
// channels whose programmes did not. The start alone mostly tells.
void GuideBuilder::note_program_order(std::uint32_t index, std::uint32_t id) {
  ChannelIds::Entry& entry = ids_[id];
  const ParsedProgram& program = programs_[index];
  if (entry.last_program != kNone && !entry.unsorted) {
    entry.unsorted = program.start_ms < entry.last_start_ms ||
                     (program.start_ms == entry.last_start_ms &&
                      program_before_on_channel(program, programs_[entry.last_program]));
  }
  entry.last_program = index;
  entry.last_start_ms = program.start_ms;
}

// Each programme's id number, in document order once the document ended (an id a programme names
// first gets its number then, as during the parse). The lookups jump across the id table, so each
// asks ahead for what a later one reads.
std::expected<void, std::string> GuideBuilder::number_programs() {
  constexpr std::size_t kBucketsAhead = 16, kEntriesAhead = 8;
  const std::size_t count = programs_.size();
  program_ids_.resize(count);
  const auto hash_ahead = [&](std::size_t i) {
    if (i < count) {
      program_ids_[i] = ChannelIds::hash_of(programs_[i].channel_id);
      ids_.prefetch_bucket(program_ids_[i]);
    }
  };
  for (std::size_t i = 0; i < std::min(count, kBucketsAhead); ++i) hash_ahead(i);
  std::uint32_t id = kNone;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % kFinalCheckStride == 0 && is_cancelled(cancel_)) return refuse(kCancelled);
    hash_ahead(i + kBucketsAhead);
    if (i + kEntriesAhead < count) ids_.prefetch_entry(program_ids_[i + kEntriesAhead]);
    // Guides mostly list a channel's programmes together: the previous programme's id then serves.
    const std::string_view channel = programs_[i].channel_id;
    if (i == 0 || programs_[i - 1].channel_id != channel) {
      const auto [number, fresh] = intern(channel, program_ids_[i]);
      if (fresh) ids_[number].first_program = static_cast<std::uint32_t>(i);
      id = number;
    }
    program_ids_[i] = id;
    note_program_order(static_cast<std::uint32_t>(i), id);
  }
  return {};
}

std::expected<void, std::string> GuideBuilder::append(std::string_view piece) {
  if (field_ != TextField::none) {
    if (field_buffer_.size() + piece.size() > kGuideMaxFieldBytes) return refuse("Guide text exceeds its field limit.");
    field_buffer_.append(piece);
  }
  return {};
}

std::uint64_t id_head(std::string_view id) {
  std::uint64_t head = 0;
  for (std::size_t i = 0; i < 8; ++i) head = head << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  return head;
}

// The cache lines of the record that the next move reads, asked for a move ahead: the cycles
// jump across the whole list, so each read would otherwise wait for memory.
template <class Record>
void prefetch_record(const Record& record) {
  const auto* bytes = reinterpret_cast<const char*>(&record);
  for (std::size_t line = 0; line < sizeof(Record); line += 64) __builtin_prefetch(bytes + line);
}

// Moves each record once, along the cycles of the permutation `order` (the index of the record
// each position takes), so no second array of records is needed. False when cancelled meanwhile
// (the records are then in some order).
template <class Record>
bool move_into_order(std::vector<Record>& records, std::vector<std::uint32_t>& order, const std::atomic<bool>& cancel) {
  std::size_t moves = 0;
  for (std::uint32_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    Record held = std::move(records[start]);
    std::uint32_t at = start;
    for (;;) {
      if (++moves % kFinalCheckStride == 0 && is_cancelled(cancel)) return false;
      const std::uint32_t from = order[at];
      order[at] = at;
      if (from == start) {
        records[at] = std::move(held);
        break;
      }
      if (order[from] != start) prefetch_record(records[order[from]]);
      records[at] = std::move(records[from]);
      at = from;
    }
  }
  return !is_cancelled(cancel);
}

// The rank in id order of each id's channel (kNone for an id no channel element declared), with
// the channels moved into id order.
std::expected<std::vector<std::uint32_t>, std::string> GuideBuilder::id_ranks() {
  const auto cancelled = [&] { return is_cancelled(cancel_); };
  // Sorted by the ids' first eight bytes, as a big-endian number zero-padded (bytewise order,
  // a shorter id first, since no id holds a NUL), and by the whole ids where those are equal.
  struct Keyed {
    std::uint64_t head;
    std::uint32_t channel;
  };
  std::vector<Keyed> keyed(channels_.size());
  for (std::uint32_t i = 0; i < channels_.size(); ++i) keyed[i] = {id_head(channels_[i].id), i};
  if (!sort_unless_cancelled(keyed.begin(), keyed.end(),
                             [&](const Keyed& a, const Keyed& b) {
                               if (a.head != b.head) return a.head < b.head;
                               return channels_[a.channel].id < channels_[b.channel].id;
                             },
                             cancelled))
    return refuse(kCancelled);
  std::vector<std::uint32_t> order(channels_.size());
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) order[rank] = keyed[rank].channel;
  std::vector<std::uint32_t> channel_rank(channels_.size());
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) channel_rank[order[rank]] = rank;
  std::vector<std::uint32_t> ranks(ids_.size(), kNone);
  for (std::uint32_t id = 0; id < ids_.size(); ++id) {
    if (ids_[id].channel != kNone) ranks[id] = channel_rank[ids_[id].channel];
  }
  if (!move_into_order(channels_, order, cancel_)) return refuse(kCancelled);
  return ranks;
}

// The programmes' sorted order: grouped by channel rank in document order (a counting sort, which
// is stable), then each channel whose programmes came out of order sorted on its own.
std::expected<std::vector<std::uint32_t>, std::string> GuideBuilder::program_order(
    const std::vector<std::uint32_t>& ranks) {
  // Each programme's id becomes its channel's rank: the check that the channel exists and the
  // grouping key at once.
  std::vector<std::uint32_t> ends(channels_.size(), 0);
  for (std::size_t i = 0; i < programs_.size(); ++i) {
    if (i % kFinalCheckStride == 0 && is_cancelled(cancel_)) return refuse(kCancelled);
    const std::uint32_t rank = ranks[program_ids_[i]];
    if (rank == kNone) return refuse("Guide program refers to an unknown channel ID.");
    program_ids_[i] = rank;
    ++ends[rank];
  }
  std::partial_sum(ends.begin(), ends.end(), ends.begin());
  std::vector<std::uint32_t> order(programs_.size());
  for (std::size_t i = programs_.size(); i-- > 0;) {
    if (i % kFinalCheckStride == 0 && is_cancelled(cancel_)) return refuse(kCancelled);
    order[--ends[program_ids_[i]]] = static_cast<std::uint32_t>(i);
  }
  // `ends` now holds where each rank's programmes begin.
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    return program_before_on_channel(programs_[a], programs_[b]);
  };
  const auto cancelled = [&] { return is_cancelled(cancel_); };
  for (std::uint32_t id = 0; id < ids_.size(); ++id) {
    if (!ids_[id].unsorted) continue;
    const std::uint32_t rank = ranks[id];
    const auto first = order.begin() + ends[rank];
    const auto last = rank + 1 < ends.size() ? order.begin() + ends[rank + 1] : order.end();
    if (!sort_unless_cancelled(first, last, before, cancelled, SortKind::stable) || cancelled())
      return refuse(kCancelled);
  }
  return order;
}

std::expected<ParsedGuide, std::string> GuideBuilder::finish() {
  if (!root_started_ || !root_closed_ || open_ != 0) return refuse("Guide XML root is missing or incomplete.");
  if (auto numbered = number_programs(); !numbered) return std::unexpected(std::move(numbered.error()));
  auto ranks = id_ranks();
  if (!ranks) return std::unexpected(std::move(ranks.error()));
  auto order = program_order(*ranks);
  if (!order) return std::unexpected(std::move(order.error()));
  if (!move_into_order(programs_, *order, cancel_) || is_cancelled(cancel_)) return refuse(kCancelled);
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
