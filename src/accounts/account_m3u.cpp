/*
 * Reads a playlist into a catalog of channels in one pass over its lines and a short second pass
 * over the result. An entry line is parsed and kept pending until an address line takes it; the
 * two together make a channel, whose identity decides whether it is new or a further address of
 * one already held. Entries that cannot be used are counted as skipped, while a bad header, an
 * oversized line, a full catalog or a failed progress check ends the reading. The second pass has
 * to wait for the last line, because only then is it known which guide ids belong to a single
 * channel.
 */
#include "accounts/account_m3u.h"

// Must stand before the include: it makes the plain pcre2 names mean the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>

#include "accounts/account_address_policy.h"
#include "common/ascii_case.h"
#include "discovery/text_scan.h"

namespace zorvex::accounts {
namespace {

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using Pattern = std::unique_ptr<pcre2_code, CodeFree>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

// Anchored, with Unicode classes (\s, \w and \d in the Unicode sense).
Pattern compile_pattern(std::string_view pattern) {
  // Required by the call but not read: a pattern that does not compile gives a null pointer, which
  // the callers test.
  int error = 0;
  PCRE2_SIZE offset = 0;
  return Pattern(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED, &error, &offset, nullptr));
}

const pcre2_code* attribute_pattern() {
  // Compiled once, at first use, and shared by later calls. In ` tvg-id="a b" n=5` the first match
  // has group 1 tvg-id and group 2 a b; the second has group 1 n and group 3 5.
  static const Pattern pattern = compile_pattern(R"re(\s+([\w-]+)=(?:"([^"]*)"|([^\s"]+)))re");
  return pattern.get();
}

// The length of the match at the start of `text`, with its groups; absent without a match.
struct Match {
  std::size_t length = 0;
  std::array<std::optional<std::string_view>, 4> groups;
};
std::optional<Match> match_at_start(const pcre2_code* pattern, std::string_view text) {
  MatchData data(pcre2_match_data_create_from_pattern(pattern, nullptr));
  if (!data) return std::nullopt;
  // The whole playlist was checked as UTF-8 already.
  const int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, PCRE2_NO_UTF_CHECK,
                                data.get(), nullptr);
  // Negative means no match or a matching error; both are treated as no match.
  if (found <= 0) return std::nullopt;
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  Match match;
  match.length = offsets[1];
  // The result is one more than the highest group that took part. A quoted attribute value gives
  // 3, so group 3 is left absent without reading its offsets.
  for (std::size_t group = 0; group < match.groups.size() && group < static_cast<std::size_t>(found); ++group) {
    // A group skipped before a later one is unset: an unquoted value gives 4, with group 2 unset.
    if (offsets[2 * group] != PCRE2_UNSET) {
      match.groups[group] = text.substr(offsets[2 * group], offsets[2 * group + 1] - offsets[2 * group]);
    }
  }
  return match;
}

// A control character other than tab.
bool line_control_character(std::string_view line) {
  // Tests the pieces between tabs, so a tab never reaches the character test: for "a", tab, "b" it
  // sees "a" and then "b".
  for (;;) {
    const auto tab = line.find('\t');
    if (has_control_character(line.substr(0, tab))) return true;
    if (tab == std::string_view::npos) return false;
    line.remove_prefix(tab + 1);
  }
}

// The pending "#EXTINF" entry between its line and its address line.
struct PendingEntry {
  // An invalid entry stays pending like a valid one, so that it is counted once, with its address
  // line or when another entry line or the end of the text follows.
  enum class State : std::uint8_t { none, invalid, valid };
  State state = State::none;
  std::string title;
  std::map<std::string, std::string> attributes;
};

// The first comma outside double quotes (each quote toggles), or npos.
std::size_t entry_comma(std::string_view text) {
  // In `-1 group-title="News, UK",One` the comma after News is passed over and the one before One
  // is found. An unclosed quote hides the commas after it, which makes the entry invalid.
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ',' && !quoted) return i;
  }
  return std::string_view::npos;
}

PendingEntry read_entry_line(std::string_view text, const pcre2_code* duration, const SecretFragments& fragments) {
  // Starts as invalid, so each early return below hands back a refused entry.
  PendingEntry entry{PendingEntry::State::invalid, {}, {}};
  const auto comma = entry_comma(text);
  if (comma == std::string_view::npos) return entry;
  const auto head = discovery::trim_white_space(text.substr(0, comma));
  const auto matched = match_at_start(duration, head);
  if (!matched) return entry;
  // The attribute pattern needs leading white space, so a duration with text stuck to it, such as
  // "-1x", is refused here.
  auto attributes = parse_playlist_attributes(head.substr(matched->length));
  auto title = validate_display_text(fragments, text.substr(comma + 1), kDisplayTextBytes, false);
  if (!attributes || !title) return entry;
  return PendingEntry{PendingEntry::State::valid, std::move(*title), std::move(*attributes)};
}

// Names must be given in lower case, as the parser stores them. The view points into the entry.
std::optional<std::string_view> attribute(const PendingEntry& entry, const char* name) {
  const auto found = entry.attributes.find(name);
  if (found == entry.attributes.end()) return std::nullopt;
  return found->second;
}

// The state of one reading.
struct PlaylistReading {
  const PlaylistInput& input;
  PlaylistCatalog catalog;
  // From channel identity to position in catalog.channels; a position stays right when the vector
  // grows, where a pointer would not.
  std::unordered_map<std::string, std::size_t> index;
  // How often a guide id was taken, less the lines that merged into a held channel.
  std::unordered_map<std::string, std::size_t> guide_id_counts;
};

std::string channel_identity(std::string_view account_id, const std::optional<std::string>& tvg_id,
                             std::string_view name, std::string_view category) {
  if (tvg_id) {
    const std::array<std::string_view, 3> parts{*tvg_id, name, category};
    return playlist_channel_identity(account_id, kPlaylistProviderIdentity, parts);
  }
  const std::array<std::string_view, 2> parts{name, category};
  return playlist_channel_identity(account_id, kPlaylistMetadataIdentity, parts);
}

// An address line after a valid entry. Errors end the reading; a refused entry is counted.
Result<void> take_address_line(PlaylistReading& reading, PendingEntry entry, std::string_view line) {
  // Tested before the address, so with a full catalog any further valid entry ends the reading,
  // even one that would only have been merged.
  if (reading.catalog.channels.size() == kPlaylistChannelLimit) return fail("account-catalog-too-large");
  const auto& fragments = reading.input.fragments;
  auto address = check_account_address(line, reading.input.origin);
  if (!address) {
    ++reading.catalog.skipped;
    return {};
  }
  AcquiredChannel channel;
  channel.url = SensitiveString(address->href());
  channel.name = std::move(entry.title);
  // A blank tvg-id is treated like a missing one; otherwise unrelated channels would share an
  // empty guide id.
  if (const auto tvg = attribute(entry, "tvg-id"); tvg && !discovery::trim_white_space(*tvg).empty()) {
    channel.provider_id = optional_display_text(fragments, *tvg);
  }
  if (channel.provider_id) {
    channel.epg_id = channel.provider_id;
    ++reading.guide_id_counts[*channel.provider_id];
  }
  channel.category = fallback_category(fragments, attribute(entry, "group-title").value_or(""));
  channel.id = channel_identity(reading.input.account_id, channel.provider_id, channel.name, channel.category);
  // Copied because channel is moved away in the next call, and the count may have to be lowered
  // after it.
  const auto tvg_id = channel.provider_id;
  auto identity = check_playlist_identity(reading.catalog.channels, reading.index, std::move(channel));
  if (!identity) {
    ++reading.catalog.skipped;  // its guide id count stays raised
  } else if (*identity == PlaylistIdentity::merged && tvg_id) {
    // Two lines with the same guide id, name and category but different addresses raise the count
    // to 2 and bring it back to 1, so their one channel still counts as unique.
    --reading.guide_id_counts[*tvg_id];
  }
  return {};
}

// Header: "#EXTM3U", then white space and its attributes; its guide address.
Result<std::optional<SensitiveString>> read_header(std::string_view first_line, std::string_view origin) {
  const auto header = discovery::trim_white_space(first_line);
  if (header.size() < 7 || !header.starts_with("#EXTM3U")) return fail("account-playlist-invalid", "header");
  if (header.size() == 7) return std::optional<SensitiveString>{};
  // Refuses a longer word that merely begins like the header, such as "#EXTM3U8".
  if (header[7] != ' ' && header[7] != '\t') return fail("account-playlist-invalid", "header");
  if (header.size() > kPlaylistLineLimit) return fail("account-playlist-line-too-large", "header");
  // Cut at 7, not 8, to keep the white space that the attribute pattern needs before the first
  // name.
  return find_playlist_guide_url(header.substr(7), origin);
}

// A tvg-id carried by one channel only identifies that channel by itself.
Result<void> shorten_unique_identities(PlaylistReading& reading, database::RequestAdmission& context,
                                       AccountClock::time_point deadline) {
  // The index keeps the longer identities, so no channel may be merged after this step. Two
  // channels named differently under one guide id give a count of 2, and both keep their long
  // identity.
  for (auto& channel : reading.catalog.channels) {
    if (auto going_on = check_account_progress(context, deadline); !going_on) return going_on;
    if (!channel.provider_id) continue;
    const auto count = reading.guide_id_counts.find(*channel.provider_id);
    if (count == reading.guide_id_counts.end() || count->second != 1) continue;
    const std::array<std::string_view, 1> parts{*channel.provider_id};
    channel.id = playlist_channel_identity(reading.input.account_id, kPlaylistProviderIdentity, parts);
  }
  return {};
}

}  // namespace

Result<std::map<std::string, std::string>> parse_playlist_attributes(std::string_view text) {
  const pcre2_code* pattern = attribute_pattern();
  if (pattern == nullptr) return fail("account-playlist-invalid", "attribute pattern");
  std::map<std::string, std::string> attributes;
  // Trailing white space has to end the loop, since the pattern wants a name after it. Anything
  // else that does not match fails the whole text.
  while (!discovery::trim_white_space(text).empty()) {
    const auto matched = match_at_start(pattern, text);
    if (!matched) return fail("account-playlist-invalid", "attribute");
    const auto value = matched->groups[2] ? matched->groups[2] : matched->groups[3];
    // Lower-casing comes before the insert, so "TVG-ID" next to "tvg-id" is refused as a repeat
    // instead of one silently winning.
    if (!attributes.emplace(ascii_lowered(*matched->groups[1]), std::string(value.value_or(""))).second) {
      return fail("account-playlist-invalid", "repeated attribute");
    }
    text.remove_prefix(matched->length);
  }
  return attributes;
}

Result<std::optional<SensitiveString>> find_playlist_guide_url(std::string_view header_rest, std::string_view origin) {
  auto attributes = parse_playlist_attributes(header_rest);
  if (!attributes) return std::unexpected(attributes.error());
  const auto first = attributes->find("x-tvg-url");
  const auto second = attributes->find("url-tvg");
  // Both names together are refused even when their values are equal.
  if (first != attributes->end() && second != attributes->end()) return fail("account-guide-reference-ambiguous");
  const auto found = first != attributes->end() ? first : second;
  if (found == attributes->end()) return std::optional<SensitiveString>{};
  // Any comma counts as a list, including one that is part of a single address.
  if (found->second.find(',') != std::string::npos) return fail("account-guide-reference-ambiguous", "a list");
  auto address = check_account_address(found->second, origin);
  if (!address) return std::unexpected(address.error());
  return std::optional<SensitiveString>(SensitiveString(address->href()));
}

// Adds a channel under a new identity, or keeps only its address as an alternate of the held
// channel; the later name and category are dropped. A failure leaves both containers unchanged.
Result<PlaylistIdentity> check_playlist_identity(std::vector<AcquiredChannel>& channels,
                                                 std::unordered_map<std::string, std::size_t>& index,
                                                 AcquiredChannel channel) {
  const auto found = index.find(channel.id);
  if (found == index.end()) {
    // The current size is the position the channel takes in the push that follows, so the two
    // lines must stay in this order.
    index.emplace(channel.id, channels.size());
    channels.push_back(std::move(channel));
    return PlaylistIdentity::added;
  }
  auto& held = channels[found->second];
  if (held.url == channel.url) return PlaylistIdentity::merged;
  for (const auto& alternate : held.alternates) {
    if (alternate == channel.url) return PlaylistIdentity::merged;
  }
  if (held.alternates.size() >= kPlaylistChannelAlternates) return fail("account-playlist-identity-ambiguous");
  held.alternates.push_back(std::move(channel.url));
  return PlaylistIdentity::merged;
}

Result<PlaylistCatalog> parse_m3u_playlist(const PlaylistInput& input, database::RequestAdmission& context,
                                           AccountClock::time_point deadline) {
  // Must come before any matching, because the matcher is told to skip its own UTF-8 check and its
  // behaviour on invalid text is undefined.
  if (!discovery::is_valid_utf8(input.bytes)) return fail("account-playlist-encoding-invalid");
  std::string_view text = discovery::skip_byte_order_marks(input.bytes);
  // Cuts one line off the front of text, without its line feed and one carriage return before it.
  // A last line without a line feed leaves text empty.
  const auto next_line = [&text]() {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  if (text.empty()) return fail("account-playlist-invalid", "no header");
  auto guide = read_header(next_line(), input.origin);
  if (!guide) return std::unexpected(guide.error());
  const Pattern duration = compile_pattern(R"(-?\d+(?:\.\d+)?)");
  if (!duration) return fail("account-playlist-invalid", "duration pattern");
  PlaylistReading reading{input, {}, {}, {}};
  reading.catalog.guide_url = std::move(*guide);
  PendingEntry pending;
  bool more = !text.empty();
  while (more) {
    // Asked before the line is cut off. Text ending in a line feed gives one more, empty line,
    // which is passed over.
    more = text.find('\n') != std::string_view::npos;
    const auto raw = next_line();
    if (auto going_on = check_account_progress(context, deadline); !going_on) return std::unexpected(going_on.error());
    const auto line = discovery::trim_white_space(raw);
    // The limit applies to the trimmed line and to comments as well, and breaking it ends the
    // whole reading, not just the entry.
    if (line.size() > kPlaylistLineLimit || line_control_character(line))
      return fail("account-playlist-line-too-large");
    if (line.empty()) continue;
    if (line.starts_with("#EXTINF:")) {
      // The earlier entry never got an address line, so it is counted before being replaced.
      if (pending.state != PendingEntry::State::none) ++reading.catalog.skipped;
      pending = read_entry_line(line.substr(8), duration.get(), input.fragments);
      continue;
    }
    // Other directives leave the pending entry alone, so they may stand between an entry and its
    // address.
    if (line.front() == '#') continue;
    PendingEntry entry = std::move(pending);
    // Needed after the move, which leaves the old state in place; without it the next bare address
    // would be taken with an emptied entry.
    pending = PendingEntry{};
    if (entry.state != PendingEntry::State::valid) {
      ++reading.catalog.skipped;
      continue;
    }
    if (auto taken = take_address_line(reading, std::move(entry), line); !taken) return std::unexpected(taken.error());
  }
  if (reading.catalog.channels.empty()) return fail("account-playlist-entry-invalid");
  // An entry at the very end has no address line left to take it.
  if (pending.state != PendingEntry::State::none) ++reading.catalog.skipped;
  if (auto shortened = shorten_unique_identities(reading, context, deadline); !shortened) {
    return std::unexpected(shortened.error());
  }
  return std::move(reading.catalog);
}

}  // namespace zorvex::accounts
