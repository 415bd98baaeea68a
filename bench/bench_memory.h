// The process's resident memory as the memory benchmarks read it, from /proc/self/status.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace zorvex::bench {

// One line of /proc/self/status in MiB ("VmRSS", "VmHWM"); -1 when it is not there.
inline double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// Starts VmHWM again from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace zorvex::bench
