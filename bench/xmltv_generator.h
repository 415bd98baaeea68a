// The deterministic XMLTV generator beside the shared data (its path is ZORVEX_XMLTV_GENERATOR),
// run once per benchmark program: the guide text of `channels` channels over `days` days.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zorvex::bench {

inline std::string run_xmltv_generator(int channels, int days) {
  const std::string command = std::string("python3 ") + ZORVEX_XMLTV_GENERATOR + " --channels " +
                              std::to_string(channels) + " --days " + std::to_string(days) + " --seed 7";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("generator");
  std::string text;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("generator failed");
  return text;
}

}  // namespace zorvex::bench
