/*
 * Keeps a list of failed addresses in one JSON file, read strictly and rewritten whole.
 * `read_live` and `record` both run inside `locked` and get the stored list through `load`, which
 * checks the file itself before `parse_discovery_unavailable` checks its content. Callers' entries
 * and stored ones pass the same `unavailable_entry_valid`, so a rule tightened there also makes
 * existing files invalid. Expiry is judged against the caller's `now_ms`; reading only hides
 * expired entries, and the next recording removes them from the file.
 */
#include "discovery/discovery_unavailable.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <exception>
#include <fstream>
#include <set>

#include "common/atomic_file.h"
#include "discovery/address_policy.h"
#include "discovery/text_scan.h"

namespace zorvex::discovery {

namespace {

namespace bj = boost::json;

// Compared exactly, case included. Dropping a reason from this list makes each stored file that
// uses it invalid as a whole, and the next `record` then starts from an empty list.
constexpr std::array<std::string_view, 4> kReasons = {"placeholder-host", "dns-failure", "http-404",
                                                      "http-410"};

// Boost.JSON keeps one value of a repeated key; the stored document must not have any, so a
// first pass only looks for repeated keys in each object.
struct RepeatedKeyFinder {
  // The handler must declare these limits; -1 converts to the largest size, so none of them stops
  // the parse.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // A stack with one key set for each object still open, the innermost last. "location" may
  // therefore appear in every entry without counting as repeated.
  std::vector<std::set<std::string, std::less<>>> objects;
  // Gathers the pieces of the current key, since the parser may deliver a key in several parts.
  std::string key;
  bool repeated = false;

  // Returning true lets the parser go on; the callbacks for values have nothing to record.
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  // Receives the last piece of a key. For {"atMs":1,"atMs":2} the second insert finds the key
  // present and sets `repeated`. The key must be cleared afterwards, or the next one would be
  // appended to it.
  bool on_key(bj::string_view part, std::size_t, bj::error_code&) {
    key.append(part.data(), part.size());
    if (!objects.back().insert(key).second) repeated = true;
    key.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Also true for text that is not one complete JSON document, so the result means "reject", not
// strictly "repeated". The `false` argument says that no more input follows, which turns a cut-off
// document into an error.
bool has_repeated_key(std::string_view text) {
  bj::basic_parser<RepeatedKeyFinder> parser(bj::parse_options{});
  bj::error_code error;
  const auto consumed = parser.write_some(false, text.data(), text.size(), error);
  return error || consumed != text.size() || parser.handler().repeated;
}

// Equal counts plus every key present means no extra key, provided `keys` itself has no
// duplicates. Callers rely on it before `at`, which throws for a missing key.
bool has_exactly_keys(const bj::object& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view key) {
    return object.contains(bj::string_view(key.data(), key.size()));
  });
}

// Boost.JSON stores a parsed integer as signed when it fits and as unsigned only above that range,
// so both kinds are accepted. -1 and 1.0 give nothing.
std::optional<std::uint64_t> as_u64(const bj::value& value) {
  if (value.is_uint64()) return value.get_uint64();
  if (value.is_int64() && value.get_int64() >= 0)
    return static_cast<std::uint64_t>(value.get_int64());
  return std::nullopt;
}

// The key check comes first because `at` throws on a missing key, and an exception here would
// leave the store broken for good instead of reporting a damaged file.
std::optional<UnavailableEntry> entry_of(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  if (!has_exactly_keys(object, {"location", "reason", "atMs"})) return std::nullopt;
  const auto at_ms = as_u64(object.at("atMs"));
  if (!object.at("location").is_string() || !object.at("reason").is_string() || !at_ms) {
    return std::nullopt;
  }
  UnavailableEntry entry{std::string(object.at("location").get_string()),
                         std::string(object.at("reason").get_string()), *at_ms};
  if (!unavailable_entry_valid(entry)) return std::nullopt;
  return entry;
}

// No control character, space or other white space anywhere in the address.
bool location_characters_allowed(std::string_view location) {
  for (std::size_t i = 0; i < location.size(); ++i) {
    const auto byte = static_cast<unsigned char>(location[i]);
    // Up to 0x20 are the ASCII controls and the space; 0x7f is delete.
    if (byte <= 0x20 || byte == 0x7f) return false;
    // Tested from each byte onwards, so white space of several bytes is found at its first byte,
    // such as E3 80 80 for U+3000.
    const auto rest = location.substr(i);
    if (white_space_length(rest) > 0) return false;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (byte == 0xc2 && rest.size() > 1 && static_cast<unsigned char>(rest[1]) <= 0x9f)
      return false;
  }
  return true;
}

Result<std::vector<UnavailableEntry>> load(const std::filesystem::path& path) {
  std::error_code error;
  // Does not follow links, so a symbolic link at this path is refused below as not a regular file.
  const auto status = std::filesystem::symlink_status(path, error);
  if (error && status.type() != std::filesystem::file_type::not_found) {
    return fail("discovery-unavailable-read-failed", path.string());
  }
  if (status.type() == std::filesystem::file_type::not_found)
    return std::vector<UnavailableEntry>{};
  if (status.type() != std::filesystem::file_type::regular) {
    return fail("discovery-unavailable-file-invalid", "not a regular file");
  }
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail("discovery-unavailable-read-failed", path.string());
  if (size > kDiscoveryUnavailableBytes)
    return fail("discovery-unavailable-file-invalid", "too large");
  std::ifstream in(path, std::ios::binary);
  // Bounds the read whatever the file's size is by now. A shorter file ends the read early, which
  // sets the end and fail bits but not `bad`; `gcount` then gives the real length.
  std::string text(kDiscoveryUnavailableBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return fail("discovery-unavailable-read-failed", path.string());
  text.resize(static_cast<std::size_t>(in.gcount()));
  return parse_discovery_unavailable(text);
}

}  // namespace

bool unavailable_entry_valid(const UnavailableEntry& entry) {
  // The length is checked first, which bounds the work of the character scan and the address
  // parser.
  if (entry.location.size() > kAddressLimit || !location_characters_allowed(entry.location)) {
    return false;
  }
  const auto url = parse_url(entry.location);
  if (!url || !url_scheme_allowed(*url, true)) return false;
  return std::find(kReasons.begin(), kReasons.end(), entry.reason) != kReasons.end();
}

bool unavailable_entry_live(const UnavailableEntry& entry, std::uint64_t now_ms) {
  // The first comparison protects the unsigned subtraction: an entry stamped after `now_ms` would
  // wrap round to a huge age. An age of 2591999999 ms is still live, 2592000000 is not.
  return entry.at_ms <= now_ms && now_ms - entry.at_ms <= kDiscoveryUnavailableLifeMs;
}

Result<std::vector<UnavailableEntry>> parse_discovery_unavailable(std::string_view text) {
  const auto invalid = [] { return fail("discovery-unavailable-file-invalid"); };
  // Has to run on the raw text, because the parse below keeps only one value of a repeated key and
  // the repetition would be lost.
  if (has_repeated_key(text)) return invalid();
  bj::error_code error;
  const auto document = bj::parse(bj::string_view(text.data(), text.size()), error);
  if (error || !document.is_object()) return invalid();
  const auto& root = document.get_object();
  // The order matters: `at` is reached only once both keys are known to exist. A version that is
  // no unsigned integer gives an empty optional, which also differs from 1.
  if (!has_exactly_keys(root, {"schemaVersion", "entries"}) ||
      as_u64(root.at("schemaVersion")) != 1u || !root.at("entries").is_array() ||
      root.at("entries").get_array().size() > kDiscoveryUnavailableEntries) {
    return invalid();
  }
  std::vector<UnavailableEntry> entries;
  for (const auto& value : root.at("entries").get_array()) {
    auto entry = entry_of(value);
    // One bad entry rejects the whole document; nothing is skipped silently.
    if (!entry) return invalid();
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Keys are written in the order they are added, so the text is the same for the same entries. The
// version must match the one `parse_discovery_unavailable` accepts.
std::string encode_discovery_unavailable(const std::vector<UnavailableEntry>& entries) {
  bj::array list;
  for (const auto& entry : entries) {
    bj::object object;
    object["location"] = entry.location;
    object["reason"] = entry.reason;
    object["atMs"] = entry.at_ms;
    list.push_back(std::move(object));
  }
  bj::object document;
  document["schemaVersion"] = 1;
  document["entries"] = std::move(list);
  return bj::serialize(document);
}

Result<std::uint64_t> discovery_unavailable_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into an enormous
  // time.
  if (ms < 0) return fail("discovery-unavailable-clock");
  return static_cast<std::uint64_t>(ms);
}

DiscoveryUnavailableStore::DiscoveryUnavailableStore(std::filesystem::path data_directory)
    : path_(std::move(data_directory) / kDiscoveryUnavailableFile) {}

// `Work` must return a `Result`, as `fail` has to convert to the same type. The mutex is not
// recursive, so work must not call `read_live` or `record`. An error returned by work leaves the
// store usable; only an exception marks it broken.
template <class Work>
auto DiscoveryUnavailableStore::locked(Work work) -> decltype(work()) {
  std::lock_guard lock(mutex_);
  if (broken_) return fail("discovery-unavailable-lock");
  try {
    return work();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

Result<std::vector<UnavailableEntry>> DiscoveryUnavailableStore::read_live(std::uint64_t now_ms) {
  return locked([&]() -> Result<std::vector<UnavailableEntry>> {
    auto entries = load(path_);
    if (!entries) return entries;
    std::erase_if(*entries,
                  [&](const auto& entry) { return !unavailable_entry_live(entry, now_ms); });
    return entries;
  });
}

Result<std::size_t> DiscoveryUnavailableStore::record(const std::vector<UnavailableEntry>& input,
                                                      std::uint64_t now_ms) {
  if (input.size() > kDiscoveryUnavailableEntries) return fail("discovery-unavailable-limit");
  std::vector<UnavailableEntry> fresh;
  for (const auto& entry : input) {
    // The caller's `at_ms` is ignored. Everything is checked before the lock is taken, so one
    // invalid entry refuses the whole call with the file untouched.
    fresh.push_back({entry.location, entry.reason, now_ms});
    if (!unavailable_entry_valid(fresh.back())) return fail("discovery-unavailable-input-invalid");
  }
  return locked([&]() -> Result<std::size_t> {
    // A damaged stored list is not an error here: the write below replaces it.
    auto entries = load(path_).value_or(std::vector<UnavailableEntry>{});
    // Locations are compared byte by byte: the same address in another letter case counts as a
    // different one.
    std::erase_if(entries, [&](const UnavailableEntry& stored) {
      return !unavailable_entry_live(stored, now_ms) ||
             std::any_of(fresh.begin(), fresh.end(),
                         [&](const auto& entry) { return entry.location == stored.location; });
    });
    entries.insert(entries.end(), fresh.begin(), fresh.end());
    // Live stored entries are never newer than `now_ms` and the fresh ones were appended, so a
    // stable sort leaves the fresh ones last. The cut below takes from the front: 500 stored and
    // 500 fresh make 1000, and the 500 stored go.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.at_ms < b.at_ms; });
    if (entries.size() > kDiscoveryUnavailableEntries) {
      entries.erase(entries.begin(),
                    entries.end() - static_cast<std::ptrdiff_t>(kDiscoveryUnavailableEntries));
    }
    // With an empty data directory the path is a bare file name and there is no directory to
    // create.
    if (!path_.has_parent_path()) return fail("discovery-unavailable-path-invalid");
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    if (error) return fail("discovery-unavailable-write-failed", error.message());
    const std::string text = encode_discovery_unavailable(entries);
    // 500 entries can exceed the limit, since 32 addresses of 16384 bytes already fill 524288.
    // Checking before the write keeps the old file and never stores one that `load` would refuse
    // for its size.
    if (text.size() > kDiscoveryUnavailableBytes) return fail("discovery-unavailable-capacity");
    if (auto written = replace_file_atomically(path_, text); !written) {
      return fail("discovery-unavailable-write-failed", written.error().context);
    }
    // Counts the whole list as written, older entries included.
    return entries.size();
  });
}

}  // namespace zorvex::discovery
