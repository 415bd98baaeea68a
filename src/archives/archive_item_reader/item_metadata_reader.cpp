/*
 * Reads an item's metadata document in one pass that stops at the first refusal or error. The
 * order is fixed: the error envelope, the refusals, the title and descriptive fields, the file
 * count, the artwork, the file entries, then classification and the search text. Small readers
 * pull single values out of the JSON and answer nullopt both for a missing value and for one that
 * breaks its rule; their caller decides whether that drops the field or fails the item. The file
 * entries are read one by one into a shared walk, whose names detect duplicates and whose
 * identities decide a last refusal. The functions keep no state between calls.
 */
#include "archives/archive_item_reader/item_metadata_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <boost/json/value.hpp>

#include "archives/archive_value_rules/archive_value_rules.h"
#include "archives/archive_classification/content_classification.h"
#include "archives/archive_ia_client/ia_client.h"
#include "discovery/text_scan.h"

namespace zorvex::archives {

namespace bj = boost::json;

namespace {

// Text limits count bytes, not characters. Going over a limit has two outcomes: the title, list,
// language, file count, file name and file size limits fail the whole item, while description,
// rights, original, file title, duration and year limits only drop the value.
constexpr std::size_t kItemTitleLimit = 512;
constexpr std::size_t kListValueLimit = 2048;
constexpr std::size_t kListElementLimit = 1000;
constexpr std::size_t kJoinedListLimit = 16383;  // before the value's leading line feed
constexpr std::size_t kItemLanguageLimit = 16;
constexpr std::size_t kItemLanguageBytes = 128;
constexpr std::size_t kItemDescriptionLimit = 4096;
constexpr std::size_t kRightsLimit = 2048;
constexpr std::size_t kWholeFileLimit = 1000;
constexpr std::size_t kPageFileLimit = 64;
constexpr std::size_t kFileNameLimit = 1024;
constexpr std::size_t kOriginalLimit = 1024;
constexpr std::size_t kFileTitleLimit = 512;
constexpr std::uint64_t kFileSizeLimit = 68719476736;  // 64 GiB
constexpr double kDurationLimit = 604800;               // a week
constexpr std::int64_t kFirstFilmYear = 1888;
constexpr std::int64_t kLastYear = 2100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A member of another type counts as absent, so a size given as the JSON number 123 reads the same
// as no size. Comparing the result with a text is false when the member is absent.
std::optional<std::string> member_text(const bj::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// A JSON integer that is not negative.
std::optional<std::uint64_t> non_negative_integer(const bj::value& value) {
  // Boost.JSON keeps an integer as either signed or unsigned, so both kinds are tried. A double
  // such as 5.0 is refused even though it is integral.
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// Digits only, without sign or spaces. Leading zeros are accepted here, which lets the minutes of
// "1:02:03" read as 2; values above 18446744073709551615 give nullopt instead of wrapping.
std::optional<std::uint64_t> unsigned_digits(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, is_digit)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return std::nullopt;
  }
  return value;
}

std::optional<double> decimal_seconds(std::string_view text) {
  // The character check comes before from_chars because that would also take a minus sign, "inf"
  // or "nan". At least one digit is needed, so "." fails while ".5" reads as 0.5.
  if (text.empty() || !std::ranges::any_of(text, is_digit) || std::ranges::count(text, '.') > 1 ||
      !std::ranges::all_of(text, [](char c) { return is_digit(c) || c == '.'; })) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "m:s" or "h:m:s": seconds below 60, minutes at most 59 under hours.
std::optional<double> clock_seconds(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto colon = text.find(':');
    parts.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  // Example: "1:02:03.5" splits into three parts; 2 minutes give 120, 1 hour adds 3600, and 3.5
  // seconds make 3723.5. An empty part, as in "1::3", fails in the digit readers.
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  const auto seconds = decimal_seconds(parts.back());
  const auto minutes = unsigned_digits(parts[parts.size() - 2]);
  if (!seconds || *seconds < 0 || *seconds >= 60 || !minutes) return std::nullopt;
  std::uint64_t whole = 0;
  if (__builtin_mul_overflow(*minutes, 60, &whole)) return std::nullopt;
  // Only the three-part form caps the minutes, so "90:00" is 5400 seconds while "1:90:00" is
  // refused.
  if (parts.size() == 3) {
    const auto hours = unsigned_digits(parts[0]);
    std::uint64_t hour_seconds = 0;
    if (*minutes > 59 || !hours || __builtin_mul_overflow(*hours, 3600, &hour_seconds) ||
        __builtin_add_overflow(whole, hour_seconds, &whole)) {
      return std::nullopt;
    }
  }
  return *seconds + static_cast<double>(whole);
}

std::optional<std::int64_t> year_of(const bj::value& value) {
  std::string text;
  if (value.is_string()) {
    text = std::string(value.get_string());
  } else if (const auto number = non_negative_integer(value)) {
    text = std::to_string(*number);
  } else {
    return std::nullopt;
  }
  // The length test must come first, since begin() + 4 would run past a shorter text. "1994" and
  // "1994-05-01" give 1994; "19940501" is refused because its fifth character is not a hyphen.
  if (text.size() < 4 || !std::all_of(text.begin(), text.begin() + 4, is_digit)) return std::nullopt;
  if (text.size() != 4 && text[4] != '-') return std::nullopt;
  // Cannot throw: the four characters are known to be digits.
  const std::int64_t year = std::stoll(text.substr(0, 4));
  if (year < kFirstFilmYear || year > kLastYear) return std::nullopt;
  return year;
}

// The character set leaves out ':', '/', '@' and upper case, so a port, a path or user information
// cannot come along with the host name.
bool valid_server_host(std::string_view host) {
  return host.size() >= 12 && host.size() <= 253 && host.starts_with(kIaStorageHostPrefix) &&
         host.ends_with(kIaStorageDomainSuffix) && std::ranges::all_of(host, [](char c) {
           return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-';
         });
}

// 1 to 19 digits, no leading zero, 1 to 64 GiB.
bool valid_file_size(std::string_view text) {
  // "0" passes this shape test and falls to the range test below; "007" is refused here. The
  // record keeps the text itself, so a size has only one accepted spelling.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) return false;
  const auto value = unsigned_digits(text);
  return value && *value >= 1 && *value <= kFileSizeLimit;
}

// Splits the joined text that read_metadata_text_list returns: "eng\nfre" becomes two languages.
// Blank lines are left out, so they do not count towards the language limit.
std::vector<std::string> language_lines(std::string_view joined) {
  std::vector<std::string> languages;
  while (!joined.empty()) {
    const auto cut = joined.find('\n');
    const auto line = discovery::trim_white_space(joined.substr(0, cut));
    if (!line.empty()) languages.emplace_back(line);
    if (cut == std::string_view::npos) break;
    joined.remove_prefix(cut + 1);
  }
  return languages;
}

// The descriptive fields of the metadata, as the search document holds them.
Result<SearchMetadata> read_descriptive_fields(const bj::object& metadata, std::string title) {
  SearchMetadata fields;
  fields.title = std::move(title);
  auto language = read_metadata_text_list(metadata, "language");
  if (!language) return std::unexpected(language.error());
  fields.languages = language_lines(*language);
  if (fields.languages.size() > kItemLanguageLimit || any_language_invalid(fields.languages)) {
    return fail("archive-search-metadata-limit");
  }
  // A list that breaks its rule fails the whole item, unlike the description below, which becomes
  // empty when it is too long or otherwise unfit. It is not shortened to fit.
  for (auto [key, target] : {std::pair{"series", &fields.series}, std::pair{"subject", &fields.subjects},
                             std::pair{"collection", &fields.collections}}) {
    auto list = read_metadata_text_list(metadata, key);
    if (!list) return std::unexpected(list.error());
    *target = std::move(*list);
  }
  fields.description = read_bounded_text(metadata, "description", kItemDescriptionLimit).value_or("");
  auto type = read_metadata_text_list(metadata, "type");
  if (!type) return std::unexpected(type.error());
  fields.provider_type = std::move(*type);
  return fields;
}

Result<void> check_file_count(const bj::object& document, const bj::array& files, bool whole) {
  if (files.size() > (whole ? kWholeFileLimit : kPageFileLimit)) return fail("archive-file-limit");
  if (!whole) return {};
  // Catches a cut-off list: 999 entries with a "files_count" of 1000 fail. A count that is not a
  // non-negative integer is ignored. For a page the comparison is skipped, as its files are only
  // part of the item's list.
  if (const auto* count = document.if_contains("files_count")) {
    if (const auto listed = non_negative_integer(*count); listed && *listed != files.size()) {
      return fail("archive-file-limit");
    }
  }
  return {};
}

// What the entries of one document build up together. Names cover skipped files too, so duplicates
// are caught across the whole list; identities come only from eligible files and hold each
// original once.
struct FileWalk {
  std::vector<std::string> listed_names;
  std::vector<ItemFile> files;
  std::set<std::string> identities;
};

Result<void> file_invalid() { return fail("archive-file-invalid"); }

// One entry of "files": its name always joins the listed names; an eligible file becomes a
// record.
Result<void> read_file_entry(const bj::value& entry, std::uint64_t position, const ItemReadRequest& request,
                             FileWalk& walk) {
  // An entry that is not an object is read as an empty one, so it fails at the name check like an
  // entry without a name.
  static const bj::object kEmpty;
  const auto& file = entry.is_object() ? entry.get_object() : kEmpty;
  auto name = read_bounded_text(file, "name", kFileNameLimit);
  // One unfit or repeated name fails the whole item, even when the file itself would have been
  // skipped. The linear search stays small because check_file_count has already bounded the list
  // to 1000 entries, or 64 for a page.
  if (!name || !accept_item_file_name(*name) || std::ranges::find(walk.listed_names, *name) != walk.listed_names.end()) {
    return file_invalid();
  }
  walk.listed_names.push_back(*name);
  const auto format = member_text(file, "format");
  // Stands before the size check on purpose: an ineligible or private file may lack a valid size
  // without failing the item.
  if (!format || !is_eligible_file_format(*format) || json_flag(file.if_contains("private"))) return {};
  ItemFile record;
  // From here on the name lives in the record; the moved-from local must not be read again.
  record.name = std::move(*name);
  const auto size = member_text(file, "size");
  if (!size || !valid_file_size(*size)) return file_invalid();
  record.size = *size;
  record.sha1 = provider_sha1_of(member_text(file, "sha1"));
  record.original_identity =
      file_original_identity(read_original_name(member_text(file, "original")), file, record.name);
  if (record.original_identity) walk.identities.insert(*record.original_identity);
  record.file_title = read_bounded_text(file, "title", kFileTitleLimit);
  record.duration_seconds = read_file_duration(file);
  if (request.item_progress) {
    // Added in 64 bits so that the sum cannot wrap before it is compared with the 32-bit limit. A
    // page starting at 64 gives its entry at position 3 the index 67; skipped entries still take
    // up an index.
    const std::uint64_t index = std::uint64_t{request.start_index} + position;
    if (index > UINT32_MAX) return fail("archive-file-limit");
    record.provider_index = static_cast<std::uint32_t>(index);
  }
  walk.files.push_back(std::move(record));
  return {};
}

// Steps 2 and 3 of the reading: the item must be an unrestricted movie item of the asked id,
// in the asked popularity year.
std::optional<ItemRefusal> refusal_of(const bj::object* metadata, const ItemReadRequest& request,
                                      const std::optional<std::int64_t>& year) {
  if (metadata == nullptr) return ItemRefusal::rejected;
  const auto identifier = member_text(*metadata, "identifier");
  // An absent identifier or media type compares unequal, so it is rejected as well. This test
  // precedes the year test, so an unacceptable item is reported as rejected whatever its year.
  if (identifier != request.item_id || member_text(*metadata, "mediatype") != "movies" ||
      json_flag(metadata->if_contains("access-restricted-item"))) {
    return ItemRefusal::rejected;
  }
  // An item without a readable year also counts as a mismatch when a year was asked for.
  if (request.curation_year && year != request.curation_year) return ItemRefusal::year_mismatch;
  return std::nullopt;
}

}  // namespace

Result<ItemAvailability> read_archive_error_envelope(const bj::value& document) {
  const auto* object = document.if_object();
  const auto* errcode = object ? object->if_contains("errcode") : nullptr;
  const bool has_error = object && object->contains("error");
  if (errcode == nullptr && !has_error) return ItemAvailability::available;
  // An "errcode" that is not a non-negative integer, such as the text "104", leaves the code
  // empty. It then matches neither case below and ends as unavailable.
  const auto code = errcode ? non_negative_integer(*errcode) : std::nullopt;
  // Tested before the "error" member is considered, so a deleted item is recognised with or
  // without an error text.
  if (code == 104u) return ItemAvailability::deleted;
  if (code == 0u && !has_error) return ItemAvailability::available;
  return fail("archive-metadata-unavailable");
}

std::optional<Artwork> find_item_artwork_file(std::string_view item_id, const bj::array& files) {
  for (const auto& entry : files) {
    const auto* file = entry.if_object();
    if (file == nullptr) continue;
    const auto name = member_text(*file, "name");
    const auto size = member_text(*file, "size");
    const bool jpeg = name == "__ia_thumb.jpg";
    if (!(jpeg || name == "__ia_thumb.png") || member_text(*file, "format") != "Item Tile" ||
        json_flag(file->if_contains("private")) || !size) {
      continue;
    }
    Artwork candidate{std::string(item_id), *name, *size, jpeg ? "image/jpeg" : "image/png",
                      member_text(*file, "sha1")};
    // A candidate that fails the rules does not end the search; a later thumbnail may still be
    // taken.
    if (valid_artwork(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<std::string> read_metadata_text_list(const bj::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  if (member == nullptr || member->is_null()) return std::string();
  std::vector<const bj::value*> values;
  if (member->is_string()) {
    values.push_back(member);
  } else if (member->is_array() && member->get_array().size() <= kListElementLimit) {
    // Pointers avoid copying the values; they stay valid because the caller's object is not
    // changed here.
    for (const auto& element : member->get_array()) values.push_back(&element);
  } else {
    return fail("archive-search-metadata-invalid");
  }
  std::string joined;
  for (const auto* value : values) {
    if (!value->is_string()) return fail("archive-search-metadata-invalid");
    const std::string_view text = value->get_string();
    if (is_blank_text(text)) continue;
    // Checked before appending, without the line feed about to be added: 16000 bytes joined plus a
    // value of 383 just fits.
    if (text.size() > kListValueLimit || has_archive_control(text) || joined.size() + text.size() > kJoinedListLimit) {
      return fail("archive-search-metadata-limit");
    }
    joined.push_back('\n');
    joined += text;
  }
  // The trim removes the leading line feed: ["War", " ", "Noir"] joins as "\nWar\nNoir" and
  // returns as "War\nNoir".
  return std::string(discovery::trim_white_space(joined));
}

// Nullopt does not tell a missing text from an unfit one. The title and file name readings turn it
// into an error, the optional fields into an absent value.
std::optional<std::string> read_bounded_text(const bj::object& object, std::string_view key, std::size_t limit) {
  auto text = member_text(object, key);
  if (!text || text->size() > limit || is_blank_text(*text) || has_archive_control(*text)) return std::nullopt;
  return text;
}

std::optional<std::int64_t> read_item_year(const bj::object& metadata) {
  for (const auto* key : {"year", "date"}) {
    const auto* value = metadata.if_contains(key);
    if (value == nullptr) continue;
    // An unreadable "year" does not end the search, so "date" can still supply the year.
    if (const auto year = year_of(*value)) return year;
  }
  return std::nullopt;
}

std::vector<std::string> read_item_servers(const bj::object& document) {
  std::vector<std::string> servers;
  // The key order sets the order of the hosts in the record. A host that fails the check is left
  // out without an error.
  for (const auto* key : {"d1", "d2", "server"}) {
    auto host = member_text(document, key);
    if (host && valid_server_host(*host) && std::ranges::find(servers, *host) == servers.end()) {
      servers.push_back(std::move(*host));
    }
  }
  return servers;
}

std::optional<double> read_file_duration(const bj::object& file) {
  const auto* length = file.if_contains("length");
  if (length == nullptr) return std::nullopt;
  std::optional<double> seconds;
  if (length->is_number()) {
    seconds = length->to_number<double>();
  } else if (length->is_string()) {
    const auto text = discovery::trim_white_space(std::string_view(length->get_string()));
    const bool allowed = std::ranges::all_of(text, [](char c) { return is_digit(c) || c == '.' || c == ':'; });
    if (text.empty() || text.size() > 32 || !allowed) return std::nullopt;
    // A colon selects the clock form: "1:52:30" gives 6750 seconds, while "6750" is read as plain
    // seconds.
    seconds = text.find(':') == std::string_view::npos ? decimal_seconds(text) : clock_seconds(text);
  }
  // Shared by numbers and texts, so "0:00" and a numeric 0 both mean no duration rather than a
  // length of zero.
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > kDurationLimit) return std::nullopt;
  return seconds;
}

bool is_json_true(const bj::value* value) { return json_flag(value); }

std::optional<std::string> read_original_name(const std::optional<std::string>& text) {
  if (!text || text->size() > kOriginalLimit || is_blank_text(*text) || has_archive_control(*text) ||
      text->find("://") != std::string::npos) {
    return std::nullopt;
  }
  return text;
}

// The whole text is dropped when it contains "://"; the rest of it is not kept.
std::optional<std::string> drop_text_with_scheme(std::optional<std::string> text) {
  if (text && text->find("://") != std::string::npos) return std::nullopt;
  return text;
}

// Names the recording a file comes from. A file with original "a.mkv" and the file "a.mkv" whose
// source is "original" share one identity, so they count as one recording. Without either hint the
// file has none.
std::optional<std::string> file_original_identity(const std::optional<std::string>& original, const bj::object& file,
                                                  std::string_view name) {
  if (original) return original;
  if (member_text(file, "source") == "original") return std::string(name);
  return std::nullopt;
}

bool any_language_invalid(const std::vector<std::string>& languages) {
  return std::ranges::any_of(languages, [](const std::string& language) {
    return language.size() > kItemLanguageBytes || is_blank_text(language) || has_archive_control(language);
  });
}

Result<ItemOutcome> parse_archive_item_metadata(const ItemReadRequest& request, bj::value document) {
  auto availability = read_archive_error_envelope(document);
  if (!availability) return std::unexpected(availability.error());
  if (*availability == ItemAvailability::deleted) return ItemRefusal::deleted;
  static const bj::object kNoObject;
  // Refers into the document, which this function owns by value, so the pointers and references
  // taken below stay valid until it returns.
  const auto& top = document.is_object() ? document.get_object() : kNoObject;
  const auto* metadata_value = top.if_contains("metadata");
  const auto* metadata = metadata_value ? metadata_value->if_object() : nullptr;
  const auto year = metadata ? read_item_year(*metadata) : std::nullopt;
  // Comes before the field checks so that an unwanted item ends as a refusal and not as an error
  // about its title or files. It also refuses a missing metadata object, which makes the
  // dereferences below valid.
  if (const auto refusal = refusal_of(metadata, request, year)) return *refusal;

  auto title = read_bounded_text(*metadata, "title", kItemTitleLimit);
  if (!title) return fail("archive-title-invalid");
  // The title is copied here because the record takes the original further down.
  auto fields = read_descriptive_fields(*metadata, *title);
  if (!fields) return std::unexpected(fields.error());

  const auto* files_value = top.if_contains("files");
  if (files_value == nullptr || !files_value->is_array()) return fail("archive-files-invalid");
  const auto& files = files_value->get_array();
  const bool whole = !request.item_progress;
  // Must run before the walk, whose duplicate search relies on a bounded list.
  if (auto counted = check_file_count(top, files, whole); !counted) return std::unexpected(counted.error());
  // Set before the fields are classified and written out. Only this document's files are searched,
  // so a page without the thumbnail yields no artwork.
  fields->artwork = find_item_artwork_file(request.item_id, files);
  FileWalk walk;
  for (std::size_t position = 0; position < files.size(); ++position) {
    if (auto read = read_file_entry(files[position], position, request, walk); !read) {
      return std::unexpected(read.error());
    }
  }

  const auto content_type = classify_archive_kind(*fields);
  // A TV item of the popularity selection is one recording shown under several names unless its
  // files come from at least two distinct originals.
  if (request.curation_year && whole && content_type == ContentType::tv && walk.identities.size() < 2) {
    return ItemRefusal::rejected;
  }
  auto search_text = write_search_metadata_json(*fields);
  if (!search_text) return std::unexpected(search_text.error());

  ItemRecord item;
  item.release_year = year;
  item.item_progress = request.item_progress;
  item.item_id = request.item_id;
  item.search_text = std::move(*search_text);
  item.title = std::move(*title);
  item.servers = read_item_servers(top);
  item.listed_names = std::move(walk.listed_names);
  item.files = std::move(walk.files);
  item.rights = drop_text_with_scheme(read_bounded_text(*metadata, "rights", kRightsLimit));
  item.kind = content_type == ContentType::tv ? "tv" : "movie";
  item.downloads = request.downloads;
  return item;
}

}  // namespace zorvex::archives
