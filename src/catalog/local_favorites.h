// Local favourites: the user's local television and radio stations, saved area codes and
// bookmarked web sites, kept in one small JSON file "local-favorites-v1.json" in the data
// directory (not in the database). This header holds the document's records, its validation
// and the store that reads and replaces the file.
//
// Thread safety: every read and save of one Store takes the store lock, so a read never sees a
// half-written file and two saves never interleave. Both operations block on file I/O: run them
// on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/poisonable.h"
#include "common/record.h"
#include "discovery/local_streams.h"

namespace zorvex::catalog::local_favorites {

inline constexpr const char* kFileName = "local-favorites-v1.json";
// The copy a save makes of a stored file that could not be read, before replacing it.
inline constexpr const char* kUnreadableFileName = "local-favorites-v1.unreadable.json";
// Bounds both the stored file and the encoding of a document to save.
inline constexpr std::size_t kFileLimit = 262144;

inline constexpr std::size_t kMaxStations = 200;
inline constexpr std::size_t kMaxAreas = 50;
inline constexpr std::size_t kMaxSites = 100;

// The station records of the local streams scan, saved as they were found.
using FavoriteTv = discovery::FavoriteTv;
using FavoriteRadio = discovery::FavoriteRadio;

// Exactly one of tv and radio is set in a valid station.
struct FavoriteStation {
  std::string area;
  std::optional<FavoriteTv> tv;
  std::optional<FavoriteRadio> radio;
};

struct FavoriteArea {
  std::string area;
  std::string label;
};

struct FavoriteSite {
  std::string url;
  std::string title;
};

// The document. Its written form is stored on disk: keep the member order and names.
struct Favorites {
  std::uint32_t schema_version = 1;
  std::vector<FavoriteStation> stations;
  std::vector<FavoriteArea> areas;
  std::vector<FavoriteSite> sites;  // may be absent when read: empty
};

// Checks every member rule, the list bounds and the uniqueness of station keys ("tv:" +
// website, "radio:" + id), area codes and site addresses. Error: "local-favorites-invalid".
Result<void> validate_local_favorites(const Favorites& favorites);

// The file's path is fixed at creation; nothing is read until the first operation.
class Store {
 public:
  explicit Store(std::filesystem::path path)
      : path_(std::move(path)), lock_("local-favorites-lock") {}
  const std::filesystem::path& path() const { return path_; }

  // The stored document, or the empty one when there is no file (nothing is created). Errors:
  // "local-favorites-lock", "local-favorites-read-failed" (the file is there but cannot be
  // looked at or read), "local-favorites-file-invalid" (a directory, a link, over the size
  // limit, not a document, or a document breaking a rule).
  Result<Favorites> read();

  // Validates and encodes `favorites`, then replaces the file atomically; a stored file that
  // reads as "local-favorites-file-invalid" is first copied to kUnreadableFileName beside it.
  // A failed save leaves the stored file as it was and no temporary file behind. Success: the
  // saved document. Errors: "local-favorites-invalid", "local-favorites-capacity" (encoding over
  // kFileLimit bytes; checked before anything is touched), "local-favorites-lock",
  // "local-favorites-path-invalid", "local-favorites-write-failed".
  Result<Favorites> save(Favorites favorites);

 private:
  struct Unit {};
  std::filesystem::path path_;
  Poisonable<Unit> lock_;  // held for each whole read or save
};

}  // namespace zorvex::catalog::local_favorites

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::local_favorites::FavoriteStation> {
  using T = zorvex::catalog::local_favorites::FavoriteStation;
  static constexpr std::string_view name = "FavoriteStation";
  static constexpr auto members =
      std::make_tuple(field("area", &T::area), field("tv", &T::tv, Presence::Optional, Absent::Null),
                      field("radio", &T::radio, Presence::Optional, Absent::Null));
};

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::local_favorites::FavoriteArea> {
  using T = zorvex::catalog::local_favorites::FavoriteArea;
  static constexpr std::string_view name = "FavoriteArea";
  static constexpr auto members = std::make_tuple(field("area", &T::area), field("label", &T::label));
};

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::local_favorites::FavoriteSite> {
  using T = zorvex::catalog::local_favorites::FavoriteSite;
  static constexpr std::string_view name = "FavoriteSite";
  static constexpr auto members = std::make_tuple(field("url", &T::url), field("title", &T::title));
};

template <>
struct zorvex::record::RecordInfo<zorvex::catalog::local_favorites::Favorites> {
  using T = zorvex::catalog::local_favorites::Favorites;
  static constexpr std::string_view name = "Favorites";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &T::schema_version), field("stations", &T::stations),
                      field("areas", &T::areas), field("sites", &T::sites, Presence::Defaulted));
};
