/*
 * Turns the public logo list into a table by channel name, picks one logo from it for a provider
 * id, and keeps images in a bounded cache directory. Text is read into LogoRow first and
 * usable_logo then filters each row into a Logo, so a row that breaks a rule costs only itself,
 * while one that cannot be read costs the list. The same character rules serve list rows, provider
 * ids and addresses. The cache functions share no state in memory: an image is found by the hash
 * of its address, and reading or writing a file refuses a path with a link.
 */
#include "catalog/channel_logo_cache.h"


#include <algorithm>
#include <fstream>
#include <tuple>

#include "discovery/image_check.h"
#include "common/atomic_file.h"
#include "common/hex.h"
#include "common/json/utf8.h"
#include "common/record.h"
#include "common/sha256.h"
#include "database/connections.h"
#include "discovery/url.h"

namespace zorvex::catalog {
namespace {

// One row of the public logo list as it reads, before the rules of a usable logo; members the
// list has beyond these are skipped.
struct LogoRow {
  std::string channel;
  std::optional<std::string> feed;
  bool in_use = false;
  // A number past 32 bits fails the read and with it the whole list, while 4294967295 reads and
  // only drops its own row in usable_logo.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Optional so that a null or left-off format drops one row in usable_logo and does not refuse
  // the list.
  std::optional<std::string> format;
  std::string url;
  std::vector<std::string> tags;
};

}  // namespace
}  // namespace zorvex::catalog

namespace zorvex::record {

// Object form, or the array of the eight in this order (feed and format there, null allowed;
// tags may be left off).
template <>
struct RecordInfo<catalog::LogoRow> {
  using R = catalog::LogoRow;
  static constexpr std::string_view name = "Logo";
  static constexpr auto members =
      std::make_tuple(field("channel", &R::channel), field("feed", &R::feed), field("in_use", &R::in_use),
                      field("width", &R::width), field("height", &R::height), field("format", &R::format),
                      field("url", &R::url), field("tags", &R::tags, Presence::Defaulted));
  static constexpr UnknownKeys unknown_keys = UnknownKeys::Skip;
};

}  // namespace zorvex::record

namespace zorvex::catalog {
namespace {

namespace fs = std::filesystem;

// Rows past the 32nd accepted one are dropped however good they are, so find_channel_logo never
// weighs them.
constexpr std::size_t kRowsPerChannel = 32;
// Also the longest provider id, in bytes, that the catalog lookup returns.
constexpr std::size_t kMaxChannelBytes = 1024;
constexpr std::size_t kMaxFeedBytes = 256;
constexpr std::size_t kMaxTags = 32;
constexpr std::size_t kMaxTagBytes = 64;
// Sides and area are limited separately: 2048 by 128 is 262144 pixels and passes, 2048 by 129 does
// not.
constexpr std::uint32_t kMaxSide = 2048;

bool is_space_or_control(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// False also for bytes that are not UTF-8 (a provider id comes from the catalog as stored).
bool free_of_space_and_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      if (is_space_or_control(lead)) return false;
      ++at;
      continue;
    }
    const std::size_t length = zorvex::json::utf8_sequence_length(text, at);
    // Zero means that no valid sequence starts here; without this exit the position could stay
    // where it is for good.
    if (length == 0) return false;
    // The mask keeps the payload bits of the lead byte. For the no-break space, bytes C2 A0, the
    // length is 2 and the mask 0x1F, so C2 gives 2, and 2 << 6 | 0x20 is 0xA0, which is refused.
    char32_t c = lead & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) c = c << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    if (is_space_or_control(c)) return false;
    at += length;
  }
  return true;
}

bool is_name(std::string_view text, std::size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && free_of_space_and_control(text);
}

bool fits_side(std::uint32_t pixels) { return pixels >= 1 && pixels <= kMaxSide; }

// A row is usable only when all of these hold; a row that reads but breaks one is dropped.
std::optional<Logo> usable_logo(LogoRow& row) {
  if (!is_name(row.channel, kMaxChannelBytes) || (row.feed && !is_name(*row.feed, kMaxFeedBytes)) || !row.in_use) {
    return std::nullopt;
  }
  if (!row.format || (*row.format != "JPEG" && *row.format != "PNG")) return std::nullopt;
  if (!fits_side(row.width) || !fits_side(row.height) ||
      std::uint64_t{row.width} * row.height > kLogoPixelLimit) {
    return std::nullopt;
  }
  if (row.tags.size() > kMaxTags ||
      std::any_of(row.tags.begin(), row.tags.end(), [](const std::string& tag) { return tag.size() > kMaxTagBytes; })) {
    return std::nullopt;
  }
  // Only the verdict is used. The logo keeps the address as the list spells it, and that spelling
  // is what find_channel_logo compares on a tie.
  if (!check_logo_destination(row.url)) return std::nullopt;
  return Logo{std::move(row.channel), std::move(row.feed), std::move(row.tags), row.width, row.height,
              std::move(*row.format), std::move(row.url)};
}

// Takes the smaller from the larger, because an unsigned 400 - 512 would wrap instead of giving
// 112.
std::uint32_t distance(std::uint32_t value, std::uint32_t target) {
  return value > target ? value - target : target - value;
}

// Decides what eviction may delete: 64 hex digits and the four bytes of ".img" make 68. The list
// file and names of another shape stay out. Upper-case digits match too, although
// logo_image_file_name writes lower case.
bool is_image_file_name(std::string_view name) {
  if (name.size() != 68 || !name.ends_with(".img")) return false;
  return std::all_of(name.begin(), name.begin() + 64, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

Result<LogoDirectory> parse_logo_directory(std::string_view text) {
  if (text.size() > kLogoDirectoryByteLimit) return fail("channel-logo-directory-limit");
  // One row that does not read (a mistyped, missing or repeated member) refuses the whole list.
  auto rows = record::read_text<std::vector<LogoRow>>(text);
  if (!rows) return fail("channel-logo-directory-invalid", rows.error().message);
  // Counts rows as read, before unusable ones are dropped, so a list with few usable rows can
  // still exceed it.
  if (rows->size() > kLogoDirectoryRowLimit) return fail("channel-logo-directory-limit");
  LogoDirectory directory;
  for (auto& row : *rows) {
    auto logo = usable_logo(row);
    if (!logo) continue;
    // Reached only with a usable row, so a channel in the table has at least one logo.
    auto& list = directory[logo->channel];
    if (list.size() < kRowsPerChannel) list.push_back(std::move(*logo));
  }
  return directory;
}

std::optional<Logo> find_channel_logo(const LogoDirectory& directory, std::string_view provider_id) {
  if (provider_id.size() > kMaxChannelBytes || !free_of_space_and_control(provider_id)) return std::nullopt;
  std::string_view channel = provider_id;
  std::optional<std::string_view> feed;
  if (const auto at = provider_id.find('@'); at != std::string_view::npos) {
    channel = provider_id.substr(0, at);
    feed = provider_id.substr(at + 1);
    // "News.uk@" and "News.uk@HD@2" end here: an @ must be followed by exactly one feed name.
    if (feed->empty() || feed->find('@') != std::string_view::npos) return std::nullopt;
  }
  if (channel.empty()) return std::nullopt;
  const auto found = directory.find(std::string(channel));
  if (found == directory.end()) return std::nullopt;
  const Logo* best = nullptr;
  // False sorts before true, so a row of the asked feed beats one without a feed whatever their
  // sizes. When no feed is asked, the first part is false for every row and the "black" tag
  // decides first.
  const auto key = [&](const Logo& logo) {
    const bool black = std::ranges::find(logo.tags, "black") != logo.tags.end();
    return std::make_tuple(feed && !logo.feed, black, distance(logo.width, 512) + distance(logo.height, 256),
                           std::string_view(logo.url));
  };
  for (const auto& logo : found->second) {
    const bool fits = logo.feed ? feed && *logo.feed == *feed : true;
    // The strict comparison keeps the earlier row when two keys are equal.
    if (fits && (!best || key(logo) < key(*best))) best = &logo;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<std::string> check_logo_destination(std::string_view address) {
  const auto refused = [] { return fail("channel-logo-destination-refused"); };
  if (address.size() < 8 || address.size() > 4096 || !address.starts_with("https://") ||
      !free_of_space_and_control(address)) {
    return refused();
  }
  auto url = discovery::parse_url(address);
  // A written :443 passes because the parser drops the default port, while :8443 stays in
  // url->port and is refused.
  if (!url || url->scheme != "https" || !url->host || url->port || !url->username.empty() ||
      !url->password.empty() || url->fragment) {
    return refused();
  }
  return url->href();
}

std::string_view logo_media_type(const Logo& logo) { return logo.format == "PNG" ? "image/png" : "image/jpeg"; }

Result<ImageSize> check_logo_image(std::string_view bytes, std::string_view media_type) {
  if (bytes.size() > kLogoImageByteLimit) return fail("channel-logo-byte-limit");
  // The size comes from the image bytes, so the width and height given in the list play no part
  // here.
  auto size = discovery::check_artwork_image(bytes, media_type);
  if (!size) return std::unexpected(size.error());
  // Widened before multiplying, since 65536 by 65536 would wrap to 0 in 32 bits and pass.
  if (std::uint64_t{size->width} * size->height > kLogoPixelLimit) return fail("channel-logo-dimensions-refused");
  return ImageSize{size->width, size->height};
}

Result<fs::path> channel_logo_cache_dir(const fs::path& data_directory) {
  if (auto checked = database::ensure_no_storage_links(data_directory); !checked) {
    return std::unexpected(checked.error());
  }
  const fs::path directory = data_directory / kLogoCacheDirectoryName;
  // Checked before creating, because create_directories accepts an existing link to a directory
  // and files could then land outside the data directory.
  if (auto checked = database::ensure_no_storage_links(directory); !checked) return std::unexpected(checked.error());
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return fail("channel-logo-cache", directory.string() + ": " + error.message());
  return directory;
}

std::string logo_image_file_name(std::string_view url) {
  const auto digest = sha256(url);
  return lower_hex(digest) + ".img";
}

std::optional<std::string> read_logo_cache_file(const fs::path& path, std::size_t limit) {
  if (!database::ensure_no_storage_links(path)) return std::nullopt;
  std::error_code error;
  // symlink_status looks at the entry itself, so a link is not taken for the file it points to.
  const auto status = fs::symlink_status(path, error);
  if (error || status.type() != fs::file_type::regular) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  // Asks for one byte more than allowed, because the file can grow after file_size. With a limit
  // of 10, reading 11 bytes shows that it is too long, and the last size check refuses it.
  std::string bytes(limit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end early is normal here and sets the eof and fail bits, so only bad counts as an
  // error.
  if (in.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > limit) return std::nullopt;
  return bytes;
}

Result<void> write_cached_logo(const fs::path& destination, std::string_view bytes) {
  if (auto checked = database::ensure_no_storage_links(destination); !checked) return checked;
  // Created beside the destination so that the move stays within one file system, where a rename
  // can replace the file in one step.
  auto file = TemporaryFile::create(destination.parent_path());
  if (!file) return fail("channel-logo-cache", file.error().context);
  auto written = file->write(bytes);
  // Synced before the move, so that the final name does not point to content still on its way to
  // the disk. Each step runs only if the one before it succeeded.
  if (written) written = file->sync();
  if (written) written = file->move_over(destination);
  if (!written) return fail("channel-logo-cache", written.error().context);
  return {};
}

bool store_cached_logo(const fs::path& cache_directory, std::string_view url, std::string_view bytes) {
  struct Image {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Image> images;
  // Counts every entry, image or not: the 1024th still passes and the 1025th ends the call without
  // a write.
  std::size_t entries = 0;
  std::error_code error;
  for (fs::directory_iterator it(cache_directory, error), end; !error && it != end; it.increment(error)) {
    // A directory this full is someone else's doing: leave it alone.
    if (++entries > kLogoCacheEntryLimit) return false;
    const auto name = it->path().filename().string();
    // Kept apart from error, so a file that vanishes during the listing is skipped and does not
    // cancel the eviction.
    std::error_code entry_error;
    if (!is_image_file_name(name) || !it->is_regular_file(entry_error) || it->is_symlink(entry_error)) continue;
    const auto written = it->last_write_time(entry_error);
    if (!entry_error) images.push_back({written, it->path()});
  }
  // A listing that fails part way evicts nothing; the image is still written.
  if (!error) {
    std::ranges::stable_sort(images, {}, &Image::written);
    // Leaves room for the new image. With 200 images, keep is 127 and indexes 0 to 72, the oldest,
    // are removed. With 127 or fewer the loop stops at once. A failed removal is ignored and the
    // write still follows.
    const std::size_t keep = kLogoCacheImageLimit - 1;
    for (std::size_t i = 0; images.size() - i > keep; ++i) fs::remove(images[i].path, error);
  }
  return write_cached_logo(cache_directory / logo_image_file_name(url), bytes).has_value();
}

}  // namespace zorvex::catalog
