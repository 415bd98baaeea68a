// A database file in a directory of its own under the system's temporary directory, created
// fresh for one benchmark run and removed with it.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/sqlite.h"

namespace zorvex::bench {

class ScratchDatabase {
 public:
  // `name` names the directory (the process id is added), `file` the database file in it.
  ScratchDatabase(std::string_view name, std::string_view file)
      : path_(std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    auto opened = database::Connection::open(path_ / file, database::Connection::Mode::Create);
    if (!opened) throw std::runtime_error(opened.error().message);
    connection_.emplace(std::move(*opened));
  }
  ~ScratchDatabase() {
    connection_.reset();
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  database::Connection& db() { return *connection_; }

 private:
  std::filesystem::path path_;
  std::optional<database::Connection> connection_;
};

}  // namespace zorvex::bench
