/*
 * Decides which directory holds the program's data and stores the user's choice in a small JSON
 * bookmark. locate_data_directory puts the environment variable first, then a saved bookmark, and
 * falls back to resolve_data_directory only when no bookmark exists; a damaged or unreadable one
 * is an error, so the program does not silently start in another directory. The bookmark's file
 * name is a hash of the program's path, and the same key is stored inside it and compared on
 * reading. write_storage_bookmark and read_bookmark share the format and the size limit, so they
 * must change together.
 */
#include "database/data_directory.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fstream>
#include <string>
#include <system_error>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/connections.h"
#include "database/sqlite.h"

namespace zorvex::database {
namespace {

namespace fs = std::filesystem;

// Applied on reading and on writing, so a bookmark that was written is never too large to be read
// back.
constexpr std::size_t kBookmarkByteLimit = 20000;
constexpr std::size_t kLocationByteLimit = 16384;

bool is_absolute_text(std::string_view text) { return !text.empty() && text.front() == '/'; }

// Full Unicode lower-case mapping (final sigma included) of UTF-8 text.
std::optional<std::string> lower_case(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 never has fewer bytes than UTF-16 has units (one to three bytes give one unit, four give
  // two), so the input length plus a terminator is enough.
  std::u16string wide(text.size() + 1, u'\0');
  int32_t length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // Lower-casing can lengthen text: U+0130 becomes "i" plus a combining dot. Should the room still
  // not suffice, ICU reports a failure status and the result is nullopt.
  std::u16string lowered(static_cast<std::size_t>(length) * 3 + 1, u'\0');
  const int32_t lowered_length =
      u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), length, "",
                   &status);
  if (U_FAILURE(status)) return std::nullopt;
  // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two
  // units.
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Looking at single bytes works because in valid UTF-8 values below 0x80 occur only as ASCII
    // characters.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are C2 80 .. C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // C2 85 (U+0085) is refused, while C2 A0, the no-break space, passes.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The bookmark document, strictly: exactly the three members, each once, of the right type.
std::optional<std::pair<std::string, std::string>> parse_bookmark(std::string_view text) {
  std::error_code error;
  boost::json::parse_options options;
  // With an error_code argument, malformed JSON is reported through `error` instead of an
  // exception.
  const boost::json::value parsed = boost::json::parse(text, error, {}, options);
  if (error || !parsed.is_object()) return std::nullopt;
  const auto& object = parsed.get_object();
  if (object.size() != 3) return std::nullopt;  // an unknown or repeated member
  const auto* version = object.if_contains("schemaVersion");
  const auto* key = object.if_contains("executableKey");
  const auto* directory = object.if_contains("directory");
  if (!version || !key || !directory || !key->is_string() || !directory->is_string()) {
    return std::nullopt;
  }
  // The number may be held as a signed or an unsigned integer, so both are accepted. 1.0 is parsed
  // as a double and is refused.
  const bool version_one = (version->is_int64() && version->get_int64() == 1) ||
                           (version->is_uint64() && version->get_uint64() == 1);
  if (!version_one) return std::nullopt;
  // Copies are returned because the parsed document is destroyed with this function.
  return std::pair{std::string(key->get_string()), std::string(directory->get_string())};
}

// Counts duplicate members the parser would fold: the object must hold exactly three keys as
// written, so the text is checked for three key occurrences as well.
bool has_three_members(std::string_view text) {
  // Each member has one colon outside strings, so a document that repeats "schemaVersion" counts
  // four even though the parser keeps three members. The colon in a directory such as "/a:b" is
  // inside a string and is not counted. This only works after parse_bookmark has accepted the
  // text, since nested objects would add colons of their own.
  std::size_t colons = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string.
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') in_string = false;
    } else if (text[i] == '"') {
      in_string = true;
    } else if (text[i] == ':') {
      ++colons;
    }
  }
  return colons == 3;
}

Result<DataDirectoryChoice> read_bookmark(const BookmarkLocation& location) {
  const fs::path file = storage_bookmark_path(location);
  if (auto checked = ensure_no_storage_links(file); !checked) return std::unexpected(checked.error());
  std::error_code error;
  const auto status = fs::symlink_status(file, error);
  // A missing file is kept apart from a failed lookup, because "storage-bookmark-absent" is the
  // one code on which locate_data_directory falls back to the default choice.
  if (error && status.type() != fs::file_type::not_found) return fail("storage-bookmark-unavailable");
  if (status.type() == fs::file_type::not_found) return fail("storage-bookmark-absent");
  if (status.type() != fs::file_type::regular) return fail("storage-bookmark-invalid");
  const auto size = fs::file_size(file, error);
  if (error) return fail("storage-bookmark-unavailable");
  if (size > kBookmarkByteLimit) return fail("storage-bookmark-invalid");
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("storage-bookmark-unavailable");
  // One byte more than allowed, so a file that grew after the size check shows up as 20,001 bytes
  // and is refused below instead of being cut short.
  std::string text(kBookmarkByteLimit + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reading a shorter file ends in eof and fail, which is the normal case here; only bad means a
  // real read error, and gcount tells how much arrived.
  if (in.bad()) return fail("storage-bookmark-unavailable");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kBookmarkByteLimit) return fail("storage-bookmark-invalid");
  const auto bookmark = parse_bookmark(text);
  // The stored key must match the one the file name was made from, so a bookmark copied or renamed
  // from another program path is refused.
  if (!bookmark || !has_three_members(text) || bookmark->first != location.key) {
    return fail("storage-bookmark-invalid");
  }
  // The file can be edited by hand, so its directory passes the same checks as a newly chosen one.
  if (auto normal = normalize_storage_location(bookmark->second); !normal) {
    return std::unexpected(normal.error());
  }
  if (!fs::is_directory(bookmark->second, error)) return fail("storage-choice-directory-unavailable");
  return DataDirectoryChoice{bookmark->second, std::string(kModeExplicit)};
}

Result<DataDirectoryChoice> resolve_or_invalid(const fs::path& app_data, const LaunchFacts& facts) {
  auto resolved = resolve_data_directory(app_data, facts);
  if (!resolved) return fail("storage-directory-invalid");
  return resolved;
}

}  // namespace

Result<DataDirectoryChoice> resolve_data_directory(const fs::path& app_data,
                                                   const LaunchFacts& facts) {
  if (facts.data_dir_variable) {
    // A variable that is set but empty or relative is an error; it does not fall through to the
    // other choices.
    if (!is_absolute_text(*facts.data_dir_variable)) return fail("storage-directory-invalid");
    return DataDirectoryChoice{*facts.data_dir_variable, std::string(kModeExplicit)};
  }
  if (!facts.program) return fail("storage-directory-invalid");
  const fs::path parent = facts.program->parent_path();
  std::error_code error;
  // The parent is empty when the program path is a bare name; without that check the flag would be
  // looked up in the working directory. For "/opt/app/prog" with the flag beside it, the data goes
  // to "/opt/app/data". An error during the lookup counts as no flag.
  if (!parent.empty() && fs::is_regular_file(parent / "vyt-portable.flag", error)) {
    return DataDirectoryChoice{parent / "data", std::string(kModePortable)};
  }
  return DataDirectoryChoice{app_data, std::string(kModeApplicationData)};
}

Result<BookmarkLocation> storage_bookmark_digest(const fs::path& app_data, const fs::path& program) {
  std::string text = program.string();
  if (!is_valid_utf8(text)) return fail("storage-bookmark-unavailable");
  // The key depends on each of these steps: "/Opt/App" becomes "\opt\app" before it is hashed.
  // Changing the replacement, the lower-casing or the hash gives every program path a new key, and
  // bookmarks already saved would no longer be found.
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  const auto lowered = lower_case(text);
  if (!lowered) return fail("storage-bookmark-unavailable");
  return BookmarkLocation{app_data / "storage-choices", lower_hex(sha256(*lowered))};
}

fs::path storage_bookmark_path(const BookmarkLocation& location) {
  return location.choices_directory / (location.key + ".json");
}

Result<DataDirectoryChoice> locate_data_directory(const fs::path& app_data,
                                                  const Result<BookmarkLocation>& bookmark,
                                                  const LaunchFacts& facts) {
  // Tested before `bookmark`, so the variable still works when the key could not be made.
  if (facts.data_dir_variable) return resolve_or_invalid(app_data, facts);
  if (!bookmark) return std::unexpected(bookmark.error());
  if (auto checked = ensure_no_storage_links(bookmark->choices_directory); !checked) {
    return std::unexpected(checked.error());
  }
  auto saved = read_bookmark(*bookmark);
  if (!saved && saved.error().code == "storage-bookmark-absent") {
    return resolve_or_invalid(app_data, facts);
  }
  return saved;
}

Result<void> normalize_storage_location(std::string_view text) {
  // The cheap tests come first, and is_valid_utf8 runs before has_control_character, which relies
  // on valid UTF-8.
  if (text.empty() || text.size() > kLocationByteLimit || !is_valid_utf8(text) ||
      has_control_character(text) || !is_absolute_text(text)) {
    return fail("storage-choice-invalid-location");
  }
  for (const auto& part : fs::path(text)) {
    // Compares whole components: "/a/../b" is refused, "/a/..b" is allowed.
    if (part == "..") return fail("storage-choice-invalid-location");
  }
  // A directory that does not exist yet passes, as only existing links are refused; read_bookmark
  // tests for existence itself.
  return ensure_no_storage_links(fs::path(text));
}

Result<void> write_storage_bookmark(const BookmarkLocation& location, std::string_view directory) {
  const fs::path& choices = location.choices_directory;
  // `directory` is stored as given. The folder is checked for links before it is created, so
  // nothing is made behind one, and again afterwards, when all its components exist.
  if (auto checked = ensure_no_storage_links(choices); !checked) return checked;
  std::error_code error;
  fs::create_directories(choices, error);
  if (error) return fail("storage-bookmark-unavailable");
  if (auto checked = ensure_no_storage_links(choices); !checked) return checked;
  const fs::path file = storage_bookmark_path(location);
  if (auto checked = ensure_no_storage_links(file); !checked) return checked;
  boost::json::object document;
  document["schemaVersion"] = 1;
  document["executableKey"] = location.key;
  document["directory"] = directory;
  const std::string text = boost::json::serialize(document);
  // JSON escaping doubles quotes and backslashes, so a location within its own limit can still
  // exceed this one: 16,384 quotes would need 32,768 bytes.
  if (text.size() > kBookmarkByteLimit) return fail("storage-bookmark-invalid");
  if (!replace_file_atomically(file, text)) return fail("storage-bookmark-unavailable");
  return {};
}

std::string_view storage_recovery_category(std::string_view code) {
  const auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto word : words) {
      if (code.find(word) != std::string_view::npos) return true;
    }
    return false;
  };
  // The first match wins, so the order decides for codes holding several of the words.
  // "storage-directory-read-only" is "read-only" although it holds "directory",
  // "storage-choice-invalid-location" is "invalid-location" and not "invalid-data", and
  // "storage-bookmark-invalid" is "invalid-data" and not "unavailable".
  if (code == "sqlite-storage-busy") return "busy";
  if (has({"read-only"})) return "read-only";
  if (has({"link", "location", "local-volume"})) return "invalid-location";
  if (has({"invalid", "corrupt", "integrity", "schema"})) return "invalid-data";
  if (has({"unavailable", "directory", "bookmark"})) return "unavailable";
  return "internal";
}

Result<void> probe_directory_writable(const fs::path& directory) {
  // Creating a real file tests the outcome itself instead of interpreting permission bits.
  // Whatever the reason for a failure, it is reported as read-only.
  auto probe = TemporaryFile::create(directory);
  if (!probe) return fail("storage-directory-read-only");
  return {};  // the probe file is removed when `probe` goes
}

}  // namespace zorvex::database
