/*
 * Keeps a user's favorite stations, areas and sites in one JSON file, and checks the document by
 * the same rules on the way in and on the way out. Reading takes the store lock, loads the file
 * and validates it; a missing file counts as an empty document. Saving validates and sizes the
 * document before taking the lock, then sets a damaged old file aside and replaces the file
 * through a temporary one. A refused caller document and a damaged stored file have different
 * error codes, and saving relies on the latter to decide when to keep a copy.
 */
#include "catalog/local_favorites.h"

#include <fstream>
#include <set>
#include <string_view>
#include <system_error>

#include "catalog/text_folding.h"
#include "common/json/utf8.h"
#include "common/atomic_file.h"
#include "discovery/url.h"

namespace zorvex::catalog::local_favorites {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxAddressBytes = 2048;
// Inclusive: 20000 is accepted, 20001 is not.
constexpr std::uint32_t kMaxDistanceKm = 20000;

// Counted in Unicode scalar values: every text here came through the JSON reader.
bool is_short_text(std::string_view text, std::size_t max_characters) {
  // Empty text passes; fields that need content go through is_label.
  return json::utf8_character_count(text) <= max_characters && !has_control_character(text);
}

// Counted on the untrimmed text; only spaces is no label.
bool is_label(std::string_view text, std::size_t max_characters) {
  // Trimming serves this test only, and the text is stored with its spaces. With a limit of 120,
  // 118 letters and 3 spaces make 121 and are refused.
  return is_short_text(text, max_characters) && !trim_white_space(text).empty();
}

// Three digits starting 2 to 9 (a telephone area code), or five digits (a postal code).
bool is_area_code(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // "212" and "01234" pass, "112" does not. The size is tested before text[0] is read, so empty
  // text is refused without being indexed.
  return (text.size() == 3 && text[0] >= '2') || text.size() == 5;
}

bool is_web_address(std::string_view text, bool allow_http) {
  if (text.size() > kMaxAddressBytes) return false;
  auto url = discovery::parse_url(text);
  if (!url) return false;
  const bool scheme = url->scheme == "https" || (allow_http && url->scheme == "http");
  // An address carrying a user name or password is refused, so neither ends up in the stored file.
  return scheme && url->host && url->username.empty() && url->password.empty();
}

// The website must be https, unlike radio addresses. A call sign may be absent, but a blank one is
// refused.
bool valid_tv(const FavoriteTv& tv) {
  return is_label(tv.name, 120) && (!tv.call_sign || is_label(*tv.call_sign, 32)) &&
         is_web_address(tv.website, false) && is_label(tv.place, 120) && tv.distance_km <= kMaxDistanceKm;
}

// Codec and area may be empty. The area here is free text, not the digit code that the station
// itself carries.
bool valid_radio(const FavoriteRadio& radio) {
  return is_label(radio.id, 64) && is_label(radio.name, 120) && is_web_address(radio.stream, true) &&
         is_short_text(radio.codec, 32) && (!radio.homepage || is_web_address(*radio.homepage, true)) &&
         is_short_text(radio.area, 120);
}

bool valid_station(const FavoriteStation& station) {
  // Equal has_value() results mean both or neither, so exactly one of the two gets past this line.
  // The dereferences below and in station_key depend on that.
  if (!is_area_code(station.area) || station.tv.has_value() == station.radio.has_value()) return false;
  return station.tv ? valid_tv(*station.tv) : valid_radio(*station.radio);
}

// The prefix keeps a TV website and a radio id from colliding. Two TV entries with the same
// website are duplicates even if their names or areas differ.
std::string station_key(const FavoriteStation& station) {
  return station.tv ? "tv:" + station.tv->website : "radio:" + station.radio->id;
}

// True when every key that `key_of` gives is new.
template <class Item, class KeyOf>
bool unique_keys(const std::vector<Item>& items, KeyOf key_of) {
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!seen.insert(key_of(item)).second) return false;
  }
  return true;
}

bool valid_document(const Favorites& favorites) {
  if (favorites.schema_version != 1 || favorites.stations.size() > kMaxStations ||
      favorites.areas.size() > kMaxAreas || favorites.sites.size() > kMaxSites) {
    return false;
  }
  for (const auto& site : favorites.sites) {
    if (!is_web_address(site.url, false) || !is_label(site.title, 160)) return false;
  }
  if (!unique_keys(favorites.sites, [](const FavoriteSite& site) { return site.url; })) return false;
  for (const auto& station : favorites.stations) {
    if (!valid_station(station)) return false;
  }
  for (const auto& area : favorites.areas) {
    if (!is_area_code(area.area) || !is_label(area.label, 160)) return false;
  }
  // Must follow the station loop: station_key dereferences the radio whenever there is no TV,
  // which only valid_station guarantees.
  return unique_keys(favorites.stations, station_key) &&
         unique_keys(favorites.areas, [](const FavoriteArea& area) { return area.area; });
}

Favorites empty_document() { return Favorites{}; }

// The stored file as read under the store lock: the empty document when there is none.
Result<Favorites> load_file(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // Tested before `error`, which may also be set for a missing file. Since symlink_status does not
  // follow links, a symbolic link is refused below as not regular.
  if (status.type() == fs::file_type::not_found) return empty_document();
  if (error) return fail("local-favorites-read-failed", path.string() + ": " + error.message());
  if (status.type() != fs::file_type::regular) return fail("local-favorites-file-invalid", path.string());
  const auto size = fs::file_size(path, error);
  if (error) return fail("local-favorites-read-failed", path.string() + ": " + error.message());
  if (size > kFileLimit) return fail("local-favorites-file-invalid", path.string() + ": too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("local-favorites-read-failed", path.string());
  // One byte more than the limit, so a file of exactly the limit can be told from a longer one.
  std::string bytes(kFileLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early sets the fail bit on every file within the limit, so only bad() signals
  // a real read error.
  if (in.bad()) return fail("local-favorites-read-failed", path.string());
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // The file may have grown since its size was taken.
  if (bytes.size() > kFileLimit) return fail("local-favorites-file-invalid", path.string() + ": too large");
  auto document = record::read_text<Favorites>(bytes);
  if (!document) return fail("local-favorites-file-invalid", document.error().message);
  if (!valid_document(*document)) return fail("local-favorites-file-invalid", path.string());
  return std::move(*document);
}

// The temporary file is made in the target's own directory, so the move stays within one
// directory. Writing and syncing come before the move, so a failure in either leaves the old file
// in place. Failures share one code but keep their context.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  const auto written = [&](const Result<void>& step) -> Result<void> {
    if (step) return step;
    return fail("local-favorites-write-failed", step.error().context);
  };
  auto file = TemporaryFile::create(path.parent_path());
  if (!file) return written(std::unexpected(file.error()));
  if (auto step = written(file->write(bytes)); !step) return step;
  if (auto step = written(file->sync()); !step) return step;
  return written(file->move_over(path));
}

}  // namespace

Result<void> validate_local_favorites(const Favorites& favorites) {
  if (!valid_document(favorites)) return fail("local-favorites-invalid");
  return {};
}

// The guard lives until the return, so the lock covers the whole load.
Result<Favorites> Store::read() {
  auto guard = lock_.lock();
  if (!guard) return std::unexpected(guard.error());
  return load_file(path_);
}

Result<Favorites> Store::save(Favorites favorites) {
  if (auto valid = validate_local_favorites(favorites); !valid) return std::unexpected(valid.error());
  const std::string text = record::write_text(favorites);
  // The same limit as in load_file, so a saved file is not too large to be read back.
  if (text.size() > kFileLimit) return fail("local-favorites-capacity");
  auto guard = lock_.lock();
  if (!guard) return std::unexpected(guard.error());
  const fs::path directory = path_.parent_path();
  // A bare file name has no parent path, and both the temporary file and the kept copy need a
  // directory.
  if (directory.empty()) return fail("local-favorites-path-invalid", path_.string());
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("local-favorites-write-failed", directory.string() + ": " + error.message());
  // An unreadable file is kept aside rather than lost: it may be all the user had.
  if (auto stored = load_file(path_); !stored && stored.error().code == "local-favorites-file-invalid") {
    // A later damaged file overwrites the earlier copy, so only the latest is kept. If copying
    // fails, the save stops before the original is replaced.
    fs::copy_file(path_, directory / kUnreadableFileName, fs::copy_options::overwrite_existing, error);
    if (error) return fail("local-favorites-write-failed", path_.string() + ": " + error.message());
  }
  if (auto written = write_file(path_, text); !written) return std::unexpected(written.error());
  return favorites;
}

}  // namespace zorvex::catalog::local_favorites
