// channel_logos: logos for up to 32 catalog channels as data URLs. One batch runs at a time in
// the process, within 25 seconds; each channel's provider id picks a row of the public logo
// list (kept in memory and in "directory.json"), and its image comes from the on-disk cache or
// the network (catalog/channel_logo_cache.h, catalog/channel_logo_fetch.h).
//
// The batch runs as one job on the blocking pool. A watcher polls the request's admission every
// 50 ms and stops the fetch in flight when it refuses (cancelled id, closing, storage lost);
// every lock wait polls the admission at the same pace.
#include <boost/json.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalog/channel_logo.h"
#include "catalog/channel_logo_cache.h"
#include "catalog/channel_logo_fetch.h"
#include "commands/catalog/catalog_commands.h"
#include "commands/catalog/catalog_network.h"
#include "commands/frame/request_frame.h"
#include "common/command_arguments.h"
#include "database/storage_job_frame.h"

namespace zorvex::catalog_commands {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using catalog::LogoDirectory;

// Bounds how late a cancellation is noticed, both by the watcher and in a lock wait.
constexpr auto kTick = std::chrono::milliseconds(50);
// Counted from the end of the first catalog lookup, so time spent queueing behind another batch
// does not use it up.
constexpr auto kBatchTime = std::chrono::seconds(25);
// Applies only when an older logo list is at hand, so that a slow list server leaves time for the
// images.
constexpr auto kFallbackFetchTime = std::chrono::seconds(8);
constexpr auto kFreshValidity = std::chrono::seconds(86400);
constexpr auto kFallbackValidity = std::chrono::seconds(3600);
// 8 MiB of image bytes before encoding; as base64 the same images take about a third more, some
// 11.2 million characters.
constexpr std::uint64_t kBatchByteLimit = 8388608;

struct LogoRequest {
  std::uint8_t schema_version = 0;
  std::vector<std::string> channel_ids;
  std::string expected_revision;
};

struct ChannelLogosArguments {
  LogoRequest request;
  std::string request_id;
};

// Width and height come from checking the image bytes themselves. byte_length is the size before
// base64, so data_url is longer than it says.
struct ChannelLogoImage {
  std::string channel_id;
  std::string provider_id;
  std::string mime_type;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t byte_length = 0;
  std::string data_url;
};

// The images follow the order of the attempted ids and may be fewer. A requested channel that is
// missing from the attempted ids was not reached before time ran out, which lets a caller tell it
// from one without a logo.
struct ChannelLogosResponse {
  std::uint32_t schema_version = 1;
  std::string catalog_revision;
  std::vector<std::string> attempted_channel_ids;
  std::vector<ChannelLogoImage> images;
};

}  // namespace
}  // namespace zorvex::catalog_commands

namespace zorvex::record {
using zorvex::catalog_commands::ChannelLogoImage;
using zorvex::catalog_commands::ChannelLogosArguments;
using zorvex::catalog_commands::ChannelLogosResponse;
using zorvex::catalog_commands::LogoRequest;
// These descriptions tie the members to their JSON names. They stand before channel_logos because
// read_arguments needs the specialisations when it is instantiated there.
template <>
struct RecordInfo<LogoRequest> {
  static constexpr std::string_view name = "Request";
  static constexpr auto members =
      std::make_tuple(field("schemaVersion", &LogoRequest::schema_version),
                      field("channelIds", &LogoRequest::channel_ids),
                      field("expectedRevision", &LogoRequest::expected_revision));
};
template <>
struct RecordInfo<ChannelLogosArguments> {
  static constexpr std::string_view name = "ChannelLogosArguments";
  static constexpr auto members = std::make_tuple(field("request", &ChannelLogosArguments::request),
                                                  field("requestId", &ChannelLogosArguments::request_id));
};
template <>
struct RecordInfo<ChannelLogoImage> {
  static constexpr std::string_view name = "ChannelLogoImage";
  static constexpr auto members = std::make_tuple(
      field("channelId", &ChannelLogoImage::channel_id), field("providerId", &ChannelLogoImage::provider_id),
      field("mimeType", &ChannelLogoImage::mime_type), field("width", &ChannelLogoImage::width),
      field("height", &ChannelLogoImage::height), field("byteLength", &ChannelLogoImage::byte_length),
      field("dataUrl", &ChannelLogoImage::data_url));
};
template <>
struct RecordInfo<ChannelLogosResponse> {
  static constexpr std::string_view name = "ChannelLogosResponse";
  static constexpr auto members = std::make_tuple(
      field("schemaVersion", &ChannelLogosResponse::schema_version),
      field("catalogRevision", &ChannelLogosResponse::catalog_revision),
      field("attemptedChannelIds", &ChannelLogosResponse::attempted_channel_ids),
      field("images", &ChannelLogosResponse::images));
};
}  // namespace zorvex::record

namespace zorvex::catalog_commands {
namespace {

// Three bytes become four characters, with "=" for bytes the input lacks. "Ma" is 77 and 97, so
// the group is 0x4D6100; its first three six-bit parts are 19, 22 and 4, giving "TWE=".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes past the end count as zero, so the last group needs no special case. The cast matters
    // where char is signed: a byte such as 0xFF would otherwise spread its sign bit over the whole
    // group.
    const auto at = [&](std::size_t k) -> std::uint32_t {
      return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
    };
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += i + 1 < bytes.size() ? kAlphabet[group >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

// Takes a lock while polling the admission (and the deadline, when given) every tick.
template <class Lock>
Result<std::unique_lock<Lock>> take_polling(Lock& lock, const database::InterruptCheck& admit,
                                            std::optional<Clock::time_point> deadline) {
  // Admission and deadline are tested before each try, so a refused or late caller fails even when
  // the lock is free. A free lock is otherwise taken at once; the tick is only the longest wait
  // between two tests.
  for (;;) {
    if (auto admitted = admit(); !admitted) return std::unexpected(admitted.error());
    if (deadline && Clock::now() >= *deadline) return fail("channel-logo-timeout");
    std::unique_lock held(lock, std::defer_lock);
    // Ownership moves into the result, so the lock is held for as long as the caller keeps that
    // result.
    if (held.try_lock_for(kTick)) return held;
  }
}

// Stops `stopper` within a tick of the admission refusing; ends with the batch.
class AdmissionWatcher {
 public:
  // The stop source is kept by reference and must outlive the watcher. The admission is called
  // from this thread while the batch calls it from its own, so the check has to bear concurrent
  // use.
  AdmissionWatcher(database::InterruptCheck admit, std::stop_source& stopper)
      : thread_([this, admit = std::move(admit), &stopper](std::stop_token done) {
          std::unique_lock lock(mutex_);
          // The predicate is constantly false, so the wait never ends the loop by itself; the two
          // returns do. Waiting with the stop token lets the destructor wake the thread at once
          // instead of after the rest of a tick.
          while (!wake_.wait_for(lock, done, kTick, [] { return false; })) {
            if (done.stop_requested()) return;
            if (!admit()) {
              stopper.request_stop();
              return;
            }
          }
        }) {}

 private:
  // Guards no data; the condition variable needs a lock to wait with.
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// The logo list of the last batch, for the data directory it was loaded for.
struct DirectoryEntry {
  // One entry for the whole process: a batch for another data directory replaces it. The age runs
  // on the steady clock, so changes of the system time do not affect it.
  fs::path data_directory;
  std::shared_ptr<const LogoDirectory> directory;
  Clock::time_point loaded_at;
  Clock::duration validity;
};

// Locks are taken batch lock first, then this one.
struct LogoState {
  std::timed_mutex batch_lock;
  std::timed_mutex directory_lock;
  std::optional<DirectoryEntry> entry;  // guarded by directory_lock
};

// Created on first use and shared by all batches; the language makes that first construction
// thread-safe.
LogoState& logo_state() {
  static LogoState state;
  return state;
}

struct DiskDirectory {
  std::shared_ptr<const LogoDirectory> directory;
  bool fresh = false;
};

// A missing cache directory, an unreadable file and a list that does not parse all give nothing,
// and the caller then downloads. A readable but old list is still returned, marked not fresh, to
// serve as the fallback.
std::optional<DiskDirectory> read_directory_file(const fs::path& data_directory) {
  auto cache = catalog::channel_logo_cache_dir(data_directory);
  if (!cache) return std::nullopt;
  const fs::path path = *cache / catalog::kLogoDirectoryFileName;
  auto text = catalog::read_logo_cache_file(path, catalog::kLogoDirectoryByteLimit);
  if (!text) return std::nullopt;
  auto parsed = catalog::parse_logo_directory(*text);
  if (!parsed) return std::nullopt;
  std::error_code error;
  const auto modified = fs::last_write_time(path, error);
  const auto age = fs::file_time_type::clock::now() - modified;
  // A file 23 hours old is fresh, one of exactly 24 hours is not. A modification time in the
  // future gives a negative age and also counts as not fresh, or a wrong clock could keep a list
  // in use far too long.
  const bool fresh = !error && age >= fs::file_time_type::duration::zero() && age < kFreshValidity;
  return DiskDirectory{std::make_shared<const LogoDirectory>(std::move(*parsed)), fresh};
}

class LogoBatch {
 public:
  // Both references must outlive the batch. The watcher starts here, so a cancellation is noticed
  // even while the batch still waits for its turn.
  LogoBatch(database::RequestAdmission& admission, const CatalogNetwork& network)
      : admission_(admission), network_(network), watcher_(admit_, stopper_) {}

  Result<ChannelLogosResponse> run(const LogoRequest& request) {
    // This wait has no deadline: a queued batch stays until it gets the lock or its admission
    // refuses.
    auto batch = take_polling(logo_state().batch_lock, admit_, std::nullopt);
    if (!batch) return std::unexpected(batch.error());
    auto first = lookup(request, std::nullopt);
    if (!first) return std::unexpected(first.error());
    // Set only now, since the queueing and the first lookup are over; the list and the images
    // share what follows.
    deadline_ = Clock::now() + kBatchTime;
    auto directory = resolve_directory(first->value.data_directory);
    if (!directory) return std::unexpected(directory.error());
    ChannelLogosResponse response;
    response.catalog_revision = request.expected_revision;
    std::uint64_t total = 0;
    for (const auto& entry : first->value.entries) {
      if (auto admitted = admit_(); !admitted) return std::unexpected(admitted.error());
      // Running out of time is not an error at this point. If it happens after 20 of 32 channels,
      // the answer holds those 20 as attempted together with the images found, while a refused
      // admission discards everything.
      if (Clock::now() >= deadline_) break;
      // Recorded before the lookup of the logo, so a channel with no provider id or a failed image
      // still counts as attempted.
      response.attempted_channel_ids.push_back(entry.channel_id);
      if (!entry.provider_id) continue;
      auto image = channel_image(**directory, first->value.data_directory, entry.channel_id, *entry.provider_id);
      if (!image) continue;
      total += image->byte_length;
      // A total of exactly 8388608 bytes passes; one byte more fails the whole batch, including
      // the images already collected.
      if (total > kBatchByteLimit) return fail("channel-logo-batch-limit");
      response.images.push_back(std::move(*image));
    }
    // channel_image turns a refusal into a missing image, so one that came during the last channel
    // is noticed here.
    if (auto admitted = admit_(); !admitted) return std::unexpected(admitted.error());
    // The catalog was not held during the downloads. Looking it up again with the same expected
    // revision and the first lookup's generation makes the answer fail if either has moved on; the
    // value itself is not needed.
    if (auto second = lookup(request, first->generation); !second) return std::unexpected(second.error());
    return response;
  }

 private:
  Result<void> in_time() const {
    if (auto admitted = admit_(); !admitted) return admitted;
    if (Clock::now() >= deadline_) return fail("channel-logo-timeout");
    return {};
  }

  Result<database::Generational<catalog::ChannelLogoLookup>> lookup(const LogoRequest& request,
                                                                    std::optional<std::uint64_t> captured) {
    return database::run_work_context_job<catalog::ChannelLogoLookup>(
        admission_, captured, true, [&](const database::ReadyStorage& ready, const database::InterruptCheck& admit) {
          return catalog::lookup_channel_logo_provider(ready, request.channel_ids, request.expected_revision, admit);
        });
  }

  // Three things can end a fetch: its deadline, the admission callback, and the stop token the
  // watcher triggers.
  Result<catalog::LogoResource> fetch(std::string_view address, std::size_t limit, catalog::LogoFetchMode mode,
                                      Clock::time_point deadline) const {
    return catalog::fetch_logo_resource(
        network_.access, {address, limit, mode, deadline, [this] { return admit_(); }, stopper_.get_token()});
  }

  // The downloaded list, parsed, with its copy written to the cache (best effort).
  Result<std::shared_ptr<const LogoDirectory>> download_directory(const fs::path& data_directory,
                                                                 Clock::time_point deadline) const {
    auto list = fetch(network_.logo_list_address, catalog::kLogoDirectoryByteLimit,
                      catalog::LogoFetchMode::Directory, deadline);
    if (!list) return std::unexpected(list.error());
    // Parsed before it is written, so a broken download cannot overwrite a usable copy on disk.
    auto parsed = catalog::parse_logo_directory(list->bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (auto checked = in_time(); !checked) return std::unexpected(checked.error());
    if (auto cache = catalog::channel_logo_cache_dir(data_directory)) {
      (void)catalog::write_cached_logo(*cache / catalog::kLogoDirectoryFileName, list->bytes);
    }
    return std::make_shared<const LogoDirectory>(std::move(*parsed));
  }

  Result<std::shared_ptr<const LogoDirectory>> resolve_directory(const fs::path& data_directory) {
    auto& state = logo_state();
    // Held until the function returns, download included, because the entry is read at the start
    // and replaced at the end.
    auto held = take_polling(state.directory_lock, admit_, deadline_);
    if (!held) return std::unexpected(held.error());
    const bool same_directory = state.entry && state.entry->data_directory == data_directory;
    if (same_directory && Clock::now() - state.entry->loaded_at < state.entry->validity) {
      return state.entry->directory;
    }
    auto disk = read_directory_file(data_directory);
    if (auto checked = in_time(); !checked) return std::unexpected(checked.error());
    std::shared_ptr<const LogoDirectory> chosen;
    Clock::duration validity = kFreshValidity;
    if (disk && disk->fresh) {
      chosen = disk->directory;
    } else {
      // The disk copy is preferred even when it is old; the expired list in memory is used only if
      // it belongs to the same data directory.
      std::shared_ptr<const LogoDirectory> fallback =
          disk ? disk->directory : same_directory ? state.entry->directory : nullptr;
      // With 20 seconds left the download gets 8, which leaves 12 for the images; with 5 left it
      // gets 5. Without a fallback nothing can be answered, so the download may use all the
      // remaining time.
      const auto fetch_deadline = fallback ? std::min(Clock::now() + kFallbackFetchTime, deadline_) : deadline_;
      auto downloaded = download_directory(data_directory, fetch_deadline);
      // Tested before the download's result: a fetch stopped by cancellation also fails, and must
      // not put the old list in place for an hour.
      if (auto checked = in_time(); !checked) return std::unexpected(checked.error());
      if (downloaded) {
        chosen = std::move(*downloaded);
      } else if (fallback) {
        // Tried again in an hour rather than on every batch.
        chosen = std::move(fallback);
        validity = kFallbackValidity;
      } else {
        // The entry stays as it was, so the next batch tries the download again.
        return std::unexpected(downloaded.error());
      }
    }
    // The validity counts from this moment, not from the file's own time.
    state.entry = DirectoryEntry{data_directory, chosen, Clock::now(), validity};
    return chosen;
  }

  // One channel's image, or nothing: every failure here concerns this channel alone.
  std::optional<ChannelLogoImage> channel_image(const LogoDirectory& directory, const fs::path& data_directory,
                                                const std::string& channel_id, const std::string& provider_id) const {
    const auto logo = catalog::find_channel_logo(directory, provider_id);
    if (!logo) return std::nullopt;
    const std::string media_type(catalog::logo_media_type(*logo));
    auto cache = catalog::channel_logo_cache_dir(data_directory);
    std::optional<std::string> bytes;
    std::optional<catalog::ImageSize> size;
    if (cache) {
      bytes = catalog::read_logo_cache_file(*cache / catalog::logo_image_file_name(logo->url),
                                            catalog::kLogoImageByteLimit);
    }
    if (bytes) {
      if (!in_time()) return std::nullopt;
      // A cached copy that fails the check leaves the size empty. The image is then fetched as if
      // there were no copy, and the new bytes are stored under the same address.
      if (auto checked = catalog::check_logo_image(*bytes, media_type)) size = *checked;
    }
    if (!size) {
      auto fetched = fetch(logo->url, catalog::kLogoImageByteLimit, catalog::LogoFetchMode::Image, deadline_);
      // The data URL states the media type derived from the list, so an image served as another
      // type is dropped.
      if (!fetched || fetched->media_type != media_type) return std::nullopt;
      auto checked = catalog::check_logo_image(fetched->bytes, media_type);
      if (!checked || !in_time()) return std::nullopt;
      size = *checked;
      bytes = std::move(fetched->bytes);
      // Stored only after the check. A failed write is ignored, since the bytes are in hand and
      // the cache merely saves a later fetch.
      if (cache) (void)catalog::store_cached_logo(*cache, logo->url, *bytes);
    }
    return ChannelLogoImage{channel_id, provider_id, media_type, size->width, size->height, bytes->size(),
                            "data:" + media_type + ";base64," + base64(*bytes)};
  }

  database::RequestAdmission& admission_;
  const CatalogNetwork& network_;
  // Captures this object, so a batch must stay where it was built. It is declared before the
  // watcher, whose construction copies it.
  const database::InterruptCheck admit_ = [this] { return database::admit_request(admission_); };
  std::stop_source stopper_;
  // Until run sets it, in_time can fail only through the admission.
  Clock::time_point deadline_ = Clock::time_point::max();
  AdmissionWatcher watcher_;  // last: stops before the rest goes
};

}  // namespace

void channel_logos(shell::App& app, shell::CommandCall& call) {
  auto args = record::read_arguments<ChannelLogosArguments>(call.name, call.args.get());
  if (!args) return shell::reject(std::move(call.resolver), args.error());
  if (args->request.schema_version != 1) return std::move(call.resolver).reject("channel-logo-request-invalid");
  // The job owns the network settings through a shared pointer, which keeps them alive while the
  // batch refers to them from the worker thread.
  command_frame::run_request(
      app, call, {.request_id = args->request_id, .worker_failed = "scan-manifest-worker-failed"},
      [network = catalog_network(app), request = std::move(args->request)](const command_frame::RequestScope& scope) {
        return LogoBatch(*scope.admission, *network).run(request);
      });
}

}  // namespace zorvex::catalog_commands
