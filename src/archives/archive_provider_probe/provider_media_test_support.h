// Test-only: provider media files made by ffmpeg at test time, and the reply of a media host to
// a single-range request of one of them.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zorvex::archives::testing {

// One second of a test picture with a 440 Hz tone at 64x48, encoded by the ffmpeg output
// `arguments` (codecs, flags and format); empty when ffmpeg fails.
inline std::string generated_media(const std::string& name, const std::string& arguments) {
  const auto path =
      std::filesystem::temp_directory_path() / ("provider_media_" + std::to_string(::getpid()) + "_" + name);
  const std::string command =
      "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 "
      "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -pix_fmt yuv420p " +
      arguments + " '" + path.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

// The 206 answer to `range` ("bytes=first-last", the last clamped to the end) over `media`.
inline std::string media_range_reply(const std::string& media, const std::string& range,
                                     const std::string& media_type = "video/mp4") {
  unsigned long long first = 0, last = 0;
  std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last);
  last = std::min<unsigned long long>(last, media.size() - 1);
  const std::string body = media.substr(first, last - first + 1);
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
         "/" + std::to_string(media.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nContent-Type: " + media_type + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace zorvex::archives::testing
