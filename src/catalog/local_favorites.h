// The local favourites store: the file "local-favorites-v1.json" in the data directory and the
// lock that serialises its reads and saves. Nothing is read when it is created.
#pragma once

#include <filesystem>
#include <mutex>
#include <utility>

namespace zorvex::catalog::local_favorites {

inline constexpr const char* kFileName = "local-favorites-v1.json";

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }
  std::mutex& lock() { return mutex_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
};

}  // namespace zorvex::catalog::local_favorites
