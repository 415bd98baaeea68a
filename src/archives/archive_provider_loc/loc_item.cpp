/*
 * Reads a Library of Congress item document into a ProviderItem: texts, release year, rights and
 * the list of media variants. parse_loc_item first checks that the document names the requested
 * item, then collect_loc_resources walks the resources and their nested file trees into one flat
 * candidate list. fill_loc_descriptions gathers the descriptive fields from the item and its inner
 * record, and merge_loc_variants groups the candidates by asset and address. Sizes, codecs and
 * dimensions go through consensus, which drops a value its sources disagree on. Breaking a
 * structural rule or a limit fails the whole item, whereas an unusable optional value is left
 * absent.
 */
#include <cmath>
#include <map>

#include <boost/json/value.hpp>

#include "archives/archive_provider_contract/provider_text.h"
#include "archives/archive_value_rules/archive_value_rules.h"
#include "archives/archive_provider_loc/loc_provider.h"
#include "archives/archive_provider_net/provider_hosts.h"
#include "common/json/utf8.h"
#include "discovery/url.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

constexpr std::size_t kLocListLimit = 256;
constexpr std::size_t kLocTextLimit = 65536;
constexpr std::size_t kLocResourceLimit = 256;
// Shared by all resources of an item, because their candidates go into one list; walk_loc_files
// also applies it to each single array.
constexpr std::size_t kLocCandidateLimit = 2048;
// The tree under "files" starts at depth 0 and each array element or child node adds one, so depth
// 12 is still read and 13 fails.
constexpr int kLocFileDepthLimit = 12;

std::unexpected<Error> loc_item_invalid() { return fail("archive-loc-response-invalid"); }
std::unexpected<Error> loc_field_limit() { return fail("archive-loc-field-limit"); }

// Folds A to Z alone, so the result does not depend on the locale. The size test comes first
// because std::equal reads as many characters of b as a has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool any_equal_ignoring_case(const std::vector<std::string>& texts, std::string_view wanted) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return equals_ignoring_ascii_case(t, wanted); });
}

Result<std::vector<std::string>> loc_text_list(const bj::value* value) {
  return collapsed_text_list(value, "archive-loc-field-limit");
}

// XML's Char production: what a character reference may name.
bool xml_character(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Takes the name between "&" and ";": "#65" and "#x41" both give 65, while "#X41" is refused
// because the marker must be a lower-case x. At most 8 digits are read, and 8 hexadecimal digits
// just fill 32 bits, so value cannot wrap before the range test.
std::optional<std::uint32_t> character_reference(std::string_view name) {
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  const bool hex = name[1] == 'x';
  const auto digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(digit);
  }
  if (!xml_character(value)) return std::nullopt;
  return value;
}

// The predefined entities and character references decoded, or absent when any reference is
// not one of them.
std::optional<std::string> decode_xml_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass, so decoded output is not decoded again: "&amp;lt;" becomes "&lt;" and not "<".
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '&') {
      out.push_back(text[at]);
      continue;
    }
    const auto end = text.find(';', at);
    // A bare ampersand without a later semicolon also counts as undecodable, and
    // loc_clean_html_text then falls back to the undecoded text.
    if (end == std::string_view::npos) return std::nullopt;
    const auto name = text.substr(at + 1, end - at - 1);
    if (name == "lt") {
      out.push_back('<');
    } else if (name == "gt") {
      out.push_back('>');
    } else if (name == "amp") {
      out.push_back('&');
    } else if (name == "apos") {
      out.push_back('\'');
    } else if (name == "quot") {
      out.push_back('"');
    } else if (const auto code = character_reference(name)) {
      json::append_utf8(out, static_cast<char32_t>(*code));
    } else {
      return std::nullopt;
    }
    at = end;
  }
  return out;
}

// Searching resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, since an empty text is found at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every "<...>" (line breaks included) replaced by one space, scanning left to right.
std::string remove_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '<') {
      const auto close = text.find('>', at + 1);
      // Without a later ">" the "<" is kept as plain text, as in "a < b".
      if (close != std::string_view::npos) {
        out.push_back(' ');
        at = close;
        continue;
      }
    }
    out.push_back(text[at]);
  }
  return out;
}

std::optional<int> digits_value(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) value = value * 10 + (c - '0');
  return value;
}

// The month is tested before it indexes kDays. February gains a day in leap years: 1900 is
// divisible by 100 but not by 400 and has 28, 2000 has 29.
bool valid_calendar_date(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

Result<std::string> loc_content_type(const bj::value& item, const bj::value* inner) {
  auto genres = loc_text_union({json_member(&item, "genre"), json_member(inner, "genre")});
  if (!genres) return std::unexpected(genres.error());
  // Short films are tested first, so an item listed under both genres counts as short.
  if (any_equal_ignoring_case(*genres, "short films")) return std::string("short");
  if (any_equal_ignoring_case(*genres, "feature films")) return std::string("movie");
  return std::string("unknown");
}

std::optional<std::string> whole_number_text(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* u = value->if_uint64()) return std::to_string(*u);
  if (const auto* i = value->if_int64(); i && *i >= 0) return std::to_string(*i);
  return std::nullopt;
}

// --- Resources and file trees ---

template <class T>
std::optional<T> consensus(const std::vector<std::optional<T>>& values) {
  // Absent entries abstain and present ones must be equal: {none, 640, 640} agrees on 640, {640,
  // 720} on nothing. An empty list gives none too, so callers cannot tell a conflict from a lack
  // of data.
  std::optional<T> agreed;
  for (const auto& value : values) {
    if (!value) continue;
    if (agreed && !(*agreed == *value)) return std::nullopt;
    agreed = value;
  }
  return agreed;
}

std::optional<std::uint32_t> loc_count_u32(const bj::value* value) {
  const auto text = loc_count_text(value);
  if (!text) return std::nullopt;
  // Cannot throw: loc_count_text returns digits alone and has checked that they fit 64 bits.
  const auto number = std::stoull(*text);
  if (number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

std::optional<double> valid_duration(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  std::optional<double> number;
  if (value->is_number()) {
    number = value->to_number<double>();
  } else if (value->is_string()) {
    const std::string text(value->get_string());
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text: "12.5" counts, "12.5 s" does not. It also reads "inf"
    // and "nan", which the finite test below drops, together with zero and negative lengths.
    if (!text.empty() && end == text.c_str() + text.size()) number = parsed;
  }
  if (!number || !std::isfinite(*number) || *number <= 0) return std::nullopt;
  return number;
}

// The pointers refer into the document, which must outlive the returned list.
std::vector<const bj::value*> streams_of(const bj::value* object, std::string_view kind) {
  std::vector<const bj::value*> out;
  const auto* streams = json_member(object, "streams");
  if (streams == nullptr || !streams->is_array()) return out;
  for (const auto& stream : streams->get_array()) {
    const auto* type = json_member(&stream, "codec_type");
    if (type != nullptr && type->is_string() && type->get_string() == kind) out.push_back(&stream);
  }
  return out;
}

std::optional<std::string> stream_codec(const std::vector<const bj::value*>& streams) {
  std::vector<std::optional<std::string>> names;
  for (const auto* stream : streams) names.push_back(json_text_collapsed(json_member(stream, "codec_name")));
  return consensus(names);
}

std::optional<std::uint32_t> dimension(const bj::value* object, const std::vector<const bj::value*>& video,
                                       std::string_view key) {
  // The object's own value votes along with those of its video streams, so a stream that says 720
  // under an object that says 640 leaves the dimension absent.
  std::vector<std::optional<std::uint32_t>> values{loc_count_u32(json_member(object, key))};
  for (const auto* stream : video) values.push_back(loc_count_u32(json_member(stream, key)));
  return consensus(values);
}

Result<ProviderVariant> parse_loc_streams(const std::string& asset_id, const std::string& address,
                                          const bj::value* object) {
  auto url = discovery::parse_url(address);
  // The file name is the last path segment, so a path ending in a slash has none and fails the
  // item: "/a/b.mp4" gives "b.mp4", "/a/" is refused.
  if (!url || url->path.empty() || url->path.front() != '/' || url->path.back() == '/') return loc_item_invalid();
  ProviderVariant variant;
  variant.asset_id = asset_id;
  // Derived from the address alone, so candidates with one address share this id even under
  // different assets.
  variant.variant_id = sha256_hex(address);
  variant.file_name = url->path.substr(url->path.rfind('/') + 1);
  variant.target_url = address;
  // Addresses that stand directly on a resource come without an object; just the ids, file name
  // and address are set for them.
  if (object == nullptr) return variant;
  const auto video = streams_of(object, "video");
  const auto audio = streams_of(object, "audio");
  variant.title = json_text_collapsed(json_member(object, "title"));
  if (!variant.title) variant.title = json_text_collapsed(json_member(object, "shortName"));
  variant.mime_type = json_text_collapsed(json_member(object, "mimetype"));
  if (!variant.mime_type) variant.mime_type = json_text_collapsed(json_member(object, "mime_type"));
  // Dropped because it would count as a disagreement with another candidate's "video/mp4" in
  // merge_variant_group and leave the merged variant without a type.
  if (variant.mime_type == "application/x-video") variant.mime_type.reset();
  variant.video_codec = stream_codec(video);
  variant.audio_codec = stream_codec(audio);
  const auto* format = json_member(object, "format");
  // The two sizes must agree when both are present, whereas the duration below is taken from
  // format first and from the object if that one is unusable.
  variant.size_bytes = consensus(std::vector{loc_count_text(json_member(object, "size")),
                                             loc_count_text(json_member(format, "size"))});
  variant.duration_seconds = valid_duration(json_member(format, "duration"));
  if (!variant.duration_seconds) variant.duration_seconds = valid_duration(json_member(object, "duration"));
  variant.width = dimension(object, video, "width");
  variant.height = dimension(object, video, "height");
  return variant;
}

Result<void> add_candidate(std::vector<ProviderVariant>& list, const std::string& asset_id, const bj::value* object,
                           const bj::value* address) {
  const auto text = json_text_collapsed(address);
  if (!text) return {};
  if (list.size() >= kLocCandidateLimit) return fail("archive-loc-file-limit");
  auto variant = parse_loc_streams(asset_id, *text, object);
  if (!variant) return std::unexpected(variant.error());
  list.push_back(std::move(*variant));
  return {};
}

// Recurses depth first, adding an object's own addresses before those of its children. An object
// with both "url" and "download" yields two candidates, and the same address under both ends up as
// one variant after merging. A null is skipped, but a text or number in place of a node fails the
// item.
Result<void> walk_loc_files(const bj::value& value, const std::string& asset_id, int depth,
                            std::vector<ProviderVariant>& list) {
  if (depth > kLocFileDepthLimit) return fail("archive-loc-file-depth-limit");
  if (value.is_null()) return {};
  if (value.is_array()) {
    if (value.get_array().size() > kLocCandidateLimit) return fail("archive-loc-file-limit");
    for (const auto& element : value.get_array()) {
      if (auto walked = walk_loc_files(element, asset_id, depth + 1, list); !walked) return walked;
    }
    return {};
  }
  if (!value.is_object()) return fail("archive-loc-files-invalid");
  for (const auto* key : {"url", "download", "video", "video_stream"}) {
    if (auto added = add_candidate(list, asset_id, &value, json_member(&value, key)); !added) return added;
  }
  for (const auto* key : {"files", "captions", "static"}) {
    if (const auto* child = json_member(&value, key)) {
      if (auto walked = walk_loc_files(*child, asset_id, depth + 1, list); !walked) return walked;
    }
  }
  return {};
}

Result<void> collect_one_resource(const bj::value& resource, std::string_view item_id, LocResources& out) {
  if (!resource.is_object()) return loc_item_invalid();
  std::optional<std::string> asset;
  // The first usable of uuid, url and id names the asset; without one the item's id is used, so
  // such resources share one asset.
  for (const auto* key : {"uuid", "url", "id"}) {
    if (!asset) asset = json_text_collapsed(json_member(&resource, key));
  }
  const std::string asset_id = asset.value_or(std::string(item_id));
  // Kept as a list and not applied here: parse_loc_item judges the flags of all resources
  // together.
  if (const auto* restricted = json_member(&resource, "download_restricted"); restricted && restricted->is_bool()) {
    out.download_flags.push_back(restricted->get_bool());
  }
  // A number under "files" is a file count, not a tree.
  if (const auto* files = json_member(&resource, "files"); files != nullptr && !files->is_number()) {
    if (auto walked = walk_loc_files(*files, asset_id, 0, out.candidates); !walked) return walked;
  }
  // These carry no object, so title, size, codecs and the like are absent. Consensus skips absent
  // values, which lets a file entry with the same asset and address supply them.
  for (const auto* key : {"video", "video_stream", "audio", "audio_stream"}) {
    if (auto added = add_candidate(out.candidates, asset_id, nullptr, json_member(&resource, key)); !added) {
      return added;
    }
  }
  return {};
}

// group must not be empty. The asset, address, file name and variant id come from the first
// candidate and are equal across the group, because the grouping key fixes the first two and the
// address determines the rest. The other fields go through consensus, so sizes 100 and 200 leave
// no size, while 100 and none leave 100.
ProviderVariant merge_variant_group(const std::vector<const ProviderVariant*>& group) {
  ProviderVariant merged = *group.front();
  const auto agree = [&](auto member) {
    std::vector<std::remove_cvref_t<decltype(merged.*member)>> values;
    for (const auto* candidate : group) values.push_back(candidate->*member);
    merged.*member = consensus(values);
  };
  agree(&ProviderVariant::title);
  agree(&ProviderVariant::mime_type);
  agree(&ProviderVariant::video_codec);
  agree(&ProviderVariant::audio_codec);
  agree(&ProviderVariant::size_bytes);
  agree(&ProviderVariant::duration_seconds);
  agree(&ProviderVariant::width);
  agree(&ProviderVariant::height);
  return merged;
}

// Genres are listed among the subjects as well as deciding the content type. On an error out may
// already be partly filled; parse_loc_item then discards it.
Result<void> fill_loc_descriptions(ProviderItem& out, const bj::value& item, const bj::value* inner) {
  auto description = loc_text_joined({json_member(&item, "description"), json_member(&item, "summary"),
                                      json_member(inner, "summary")});
  if (!description) return std::unexpected(description.error());
  out.description = loc_clean_html_text(*description);
  auto subjects = loc_text_union({json_member(&item, "subject"), json_member(&item, "subjects"),
                                  json_member(&item, "genre"), json_member(inner, "genre")});
  if (!subjects) return std::unexpected(subjects.error());
  auto creators = loc_text_union({json_member(&item, "creator"), json_member(&item, "creators"),
                                  json_member(inner, "creator"), json_member(inner, "creators")});
  if (!creators) return std::unexpected(creators.error());
  auto languages = loc_text_union({json_member(&item, "language"), json_member(inner, "language")});
  if (!languages) return std::unexpected(languages.error());
  out.subjects = std::move(*subjects);
  out.creators = std::move(*creators);
  out.languages = std::move(*languages);
  out.release_year = loc_release_year(item);
  auto content_type = loc_content_type(item, inner);
  if (!content_type) return std::unexpected(content_type.error());
  out.content_type = std::move(*content_type);
  auto rights = loc_text_joined({json_member(&item, "rights"), json_member(&item, "rights_advisory"),
                                 json_member(inner, "rights_advisory"), json_member(inner, "rights_information")});
  if (!rights) return std::unexpected(rights.error());
  out.rights = loc_clean_html_text(*rights);
  out.license_url = json_text_collapsed(json_member(&item, "license_url"));
  auto attribution = loc_text_joined({json_member(&item, "attribution"), json_member(inner, "attribution")});
  if (!attribution) return std::unexpected(attribution.error());
  out.attribution = loc_clean_html_text(*attribution);
  if (const auto* restricted = json_member(&item, "access_restricted"); restricted && restricted->is_bool()) {
    out.access_restricted = restricted->get_bool();
  }
  out.revision = whole_number_text(json_member(&item, "_version_"));
  return {};
}

}  // namespace

// Keeps the order of first appearance: {"a","b"} and {"b","c"} give a, b, c. The limit is tested
// after repeats are dropped, so they do not count towards it.
Result<std::vector<std::string>> loc_text_union(std::initializer_list<const bj::value*> values) {
  std::vector<std::string> united;
  for (const auto* value : values) {
    auto list = loc_text_list(value);
    if (!list) return std::unexpected(list.error());
    for (auto& text : *list) {
      if (std::find(united.begin(), united.end(), text) == united.end()) united.push_back(std::move(text));
    }
  }
  if (united.size() > kLocListLimit) return loc_field_limit();
  return united;
}

Result<std::optional<std::string>> loc_text_joined(std::initializer_list<const bj::value*> values) {
  auto united = loc_text_union(values);
  if (!united) return std::unexpected(united.error());
  if (united->empty()) return std::optional<std::string>();
  std::string joined;
  for (const auto& text : *united) {
    if (!joined.empty()) joined.push_back(' ');
    joined += text;
  }
  if (joined.size() > kLocTextLimit) return loc_field_limit();
  return std::optional<std::string>(std::move(joined));
}

// Tags go before references are decoded, so an escaped "&lt;b&gt;" ends as the visible text "<b>"
// and is not removed. "&nbsp;" is replaced up front because decode_xml_references does not know it
// and would give up. A single unknown reference such as "&copy;" leaves the whole text undecoded,
// though still stripped of tags and collapsed.
std::optional<std::string> loc_clean_html_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string spaced = replace_all(remove_tags(*text), "&nbsp;", " ");
  const auto decoded = decode_xml_references(spaced);
  return collapse_white_space(decoded ? *decoded : spaced);
}

// Gives a year just for an item with an inner record that is not listed as a collection. The inner
// date must be a year like "1925" or a full valid date like "1925-07-04"; "1925-07" has 7
// characters and is refused, as is "1925-02-29", since 1925 is no leap year. An unusable date
// gives none and does not fail the item.
std::optional<std::int64_t> loc_release_year(const bj::value& item) {
  const auto* inner = json_member(&item, "item");
  if (inner == nullptr) return std::nullopt;
  const auto formats = loc_text_list(json_member(&item, "original_format"));
  if (!formats || any_equal_ignoring_case(*formats, "collection")) return std::nullopt;
  const auto* date = json_member(inner, "date");
  if (date == nullptr || !date->is_string()) return std::nullopt;
  const std::string_view text = date->get_string();
  if (text.size() != 4 && text.size() != 10) return std::nullopt;
  if (!std::ranges::all_of(text.substr(0, 4), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const auto year = parse_year_digits(text.substr(0, 4));
  if (!year) return std::nullopt;
  if (text.size() == 10) {
    const auto month = digits_value(text.substr(5, 2));
    const auto day = digits_value(text.substr(8, 2));
    if (text[4] != '-' || text[7] != '-' || !month || !day || !valid_calendar_date(static_cast<int>(*year), *month, *day)) {
      return std::nullopt;
    }
  }
  if (*year < 1888 || *year > 2100) return std::nullopt;
  return *year;
}

// Numbers are turned into text first, so both forms pass the same checks. The largest 64-bit
// value, 18446744073709551615, has 20 digits, hence the length bound; the overflow tests catch
// larger numbers of that length. Leading zeros are refused, and zero counts as no value.
std::optional<std::string> loc_count_text(const bj::value* value) {
  std::string text;
  if (value != nullptr && value->is_string()) {
    text = value->get_string();
  } else if (auto number = whole_number_text(value)) {
    text = std::move(*number);
  } else {
    return std::nullopt;
  }
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0') ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  for (const char c : text) {
    if (__builtin_mul_overflow(count, 10u, &count) || __builtin_add_overflow(count, static_cast<unsigned>(c - '0'), &count)) {
      return std::nullopt;
    }
  }
  if (count == 0) return std::nullopt;
  return std::to_string(count);
}

Result<LocResources> collect_loc_resources(const bj::value* resources, std::string_view item_id) {
  LocResources out;
  // Missing or null resources are an empty result, while another type than an array is an error.
  if (resources == nullptr || resources->is_null()) return out;
  if (!resources->is_array()) return loc_item_invalid();
  if (resources->get_array().size() > kLocResourceLimit) return fail("archive-loc-resource-limit");
  for (const auto& resource : resources->get_array()) {
    if (auto collected = collect_one_resource(resource, item_id, out); !collected) {
      return std::unexpected(collected.error());
    }
  }
  return out;
}

// The map sorts groups by asset and then address, so the output order does not depend on the
// document's order. Groups hold pointers into candidates, which must not change until the merge is
// done.
std::vector<ProviderVariant> merge_loc_variants(const std::vector<ProviderVariant>& candidates) {
  std::map<std::pair<std::string, std::string>, std::vector<const ProviderVariant*>> groups;
  for (const auto& candidate : candidates) groups[{candidate.asset_id, candidate.target_url}].push_back(&candidate);
  std::vector<ProviderVariant> merged;
  merged.reserve(groups.size());
  for (const auto& [key, group] : groups) merged.push_back(merge_variant_group(group));
  return merged;
}

Result<ProviderItem> parse_loc_item(std::string_view item_id, const bj::value& document) {
  const auto* item = json_member(&document, "item");
  if (item == nullptr || !item->is_object()) return loc_item_invalid();
  auto address = json_text_collapsed(json_member(item, "id"));
  if (!address) address = json_text_collapsed(json_member(item, "url"));
  if (!address) return loc_item_invalid();
  auto key = loc_item_key(*address);
  if (!key) return std::unexpected(key.error());
  // Keeps the facts of one item from being recorded under another's id.
  if (*key != item_id) return fail("archive-loc-item-mismatch");
  const auto* inner = json_member(item, "item");
  ProviderItem out;
  out.provider = ProviderId::loc;
  out.item_id = std::string(item_id);
  auto title = json_text_collapsed(json_member(item, "title"));
  if (!title) return loc_item_invalid();
  out.title = std::move(*title);
  out.source_url = "https://" + std::string(kLocWebHost) + "/item/" + out.item_id + "/";
  out.metadata_url = out.source_url + "?fo=json";
  auto resources = collect_loc_resources(json_member(&document, "resources"), item_id);
  if (!resources) return std::unexpected(resources.error());
  if (auto described = fill_loc_descriptions(out, *item, inner); !described) return std::unexpected(described.error());
  out.variants = merge_loc_variants(resources->candidates);
  // Without any flag download_allowed is not touched here; otherwise a single true flag denies the
  // whole item, so {false, true} gives false.
  if (!resources->download_flags.empty()) {
    const auto& flags = resources->download_flags;
    out.download_allowed = std::find(flags.begin(), flags.end(), true) == flags.end();
  }
  return out;
}

}  // namespace zorvex::archives
