// Fixtures of the download store tests: a store directory in a scratch data directory, download
// sources and finished downloads with their managed files, raw access to a store file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archives/archive_download_store/download_store.h"
#include "archives/archive_download_store/snapshot/store_files.h"
#include "common/hex.h"
#include "common/sha256.h"
#include "database/test_support.h"

namespace zorvex::archives::archive_download_store::testing {

namespace fs = std::filesystem;
using database::testing::ScratchDirectory;

inline std::string digest_of(std::string_view text) { return lower_hex(sha256(text)); }

inline std::string download_ref(int n) { return digest_of("download " + std::to_string(n)); }

// A film of item "item<n>" with a provider SHA-1 unless `sha1` is false.
inline DownloadSource source_for(int n, std::string size = "4", bool sha1 = true) {
  const std::string item = "item" + std::to_string(n);
  return DownloadSource{
      .file_ref = archive_file_reference(item, "film.mp4"),
      .title_ref = archive_title_reference(item),
      .title = "Film " + std::to_string(n),
      .file_title = "film.mp4",
      .item_id = item,
      .file_name = "film.mp4",
      .size_bytes = std::move(size),
      .provider_sha1 = sha1 ? std::optional<std::string>(std::string(40, 'a')) : std::nullopt,
  };
}

inline FinishedDownload finished_for(int n, const DownloadSource& source) {
  const std::string ref = download_ref(n);
  return FinishedDownload{
      .download_ref = ref,
      .managed_name = ref + ".mp4",
      .size_bytes = source.size_bytes,
      .local_sha256 = digest_of("file " + std::to_string(n)),
      .completed_ms = 1'700'000'000'000,
      .provider_sha1_verified = source.provider_sha1.has_value(),
  };
}

inline Saved saved_for(int n) {
  const auto source = source_for(n);
  return make_download_entry(source, finished_for(n, source));
}

inline LocalBookmark bookmark_for(int n) {
  LocalBookmark bookmark{.identity = {},
                         .item_id = "item" + std::to_string(n),
                         .file_name = "film.mp4",
                         .size_bytes = "4",
                         .local_sha256 = digest_of("file " + std::to_string(n)),
                         .position = Position{static_cast<std::uint64_t>(n), std::nullopt, false, 1'700'000'000'000}};
  bookmark.identity =
      local_bookmark_identity(bookmark.item_id, bookmark.file_name, bookmark.size_bytes, bookmark.local_sha256);
  return bookmark;
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The store directory of a fresh data directory, created with both files.
inline fs::path make_store(const ScratchDirectory& scratch) {
  const fs::path directory = scratch.path() / kDownloadStoreDirectory;
  auto opened = open_download_store_with_backup(directory, true, {});
  EXPECT_TRUE(opened.has_value() && opened->has_value()) << (opened ? "absent" : opened.error().code);
  return directory;
}

// Records download `n` with its managed file of `size` bytes in place.
inline CompletionResult add_download(const fs::path& directory, int n, std::string size = "4") {
  const auto source = source_for(n, size);
  const auto finished = finished_for(n, source);
  write_bytes(directory / finished.managed_name, std::string(std::stoul(size), 'x'));
  auto completed = complete_download_entry(directory, source, finished, {});
  EXPECT_TRUE(completed.has_value()) << completed.error().code;
  return completed.value_or(CompletionResult{});
}

// A deep read of one store file.
inline Result<DownloadStoreState> read_store_file(const fs::path& file) {
  auto connection = open_download_store(file, false);
  if (!connection) return std::unexpected(connection.error());
  return read_download_store(*connection, true);
}

inline std::string code_of(const Error& error) { return error.code; }

// Replaces the store's content through the write transaction, from the state it holds now.
template <class Change>
Result<DownloadStoreState> rewrite_state(const fs::path& directory, Change change) {
  auto state = with_download_store(directory);
  if (!state) return state;
  const auto revision = state->revision;
  const auto bookmark_revision = state->bookmark_revision;
  change(*state);
  return write_download_records(directory, std::move(*state), revision, bookmark_revision, {});
}

}  // namespace zorvex::archives::archive_download_store::testing
