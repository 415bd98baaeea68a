// Advice to the kernel that a large buffer, written once front to back and then read out of order,
// is better served by huge pages: far fewer page faults while it fills and TLB misses while it is
// read at random (a guide at the caps holds some 80 MB of records and reorders them all). Only the
// whole huge pages inside the buffer are advised; where the kernel keeps huge pages for advised
// memory only, or has none, the call changes nothing else. Advice only: a failure is ignored.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace zorvex {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

inline void advise_huge_pages(const void* data, std::size_t bytes) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(std::uintptr_t{kHugePageBytes} - 1);
  const std::uintptr_t last = (begin + bytes) & ~(std::uintptr_t{kHugePageBytes} - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace zorvex
