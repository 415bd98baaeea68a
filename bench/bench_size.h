// The size a benchmark runs at: ZORVEX_BENCH_SIZE when it holds a positive number, else the
// benchmark's own full size. The smoke runs registered with CTest set a tiny one, so that every
// program is built and run once without the time a measurement takes.
#pragma once

#include <cstdlib>

namespace zorvex::bench {

inline int bench_size(int full) {
  const char* text = std::getenv("ZORVEX_BENCH_SIZE");
  if (text == nullptr || *text == '\0') return full;
  const long value = std::strtol(text, nullptr, 10);
  return value > 0 ? static_cast<int>(value) : full;
}

}  // namespace zorvex::bench
