// Reading a small file whole: the path must name a regular file (a symbolic link at the path
// itself is refused) of at most a given size. Blocking file work.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zorvex {

enum class BoundedReadFailure : std::uint8_t {
  Missing,     // nothing at the path
  NotRegular,  // a symbolic link, a directory, a device or a pipe
  TooLarge,    // more than the limit, also when the file grew past it while being read
  ReadFailed,  // the metadata, the open or a read failed otherwise
};

// The file's bytes. The checks run on the opened file, so a file swapped in between cannot slip
// past them, and one byte more than the limit is read to tell a file that grew meanwhile.
std::expected<std::string, BoundedReadFailure> read_bounded_file(const std::filesystem::path& path,
                                                                 std::uintmax_t limit);

}  // namespace zorvex
