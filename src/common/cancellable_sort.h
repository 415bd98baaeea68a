// Sorting that a cancel can cut short: std::sort or std::stable_sort whose comparison asks
// `cancelled` every 65,536 calls and, once it says so, leaves the sort by an exception of its
// own, caught here. For sorts of outside input large enough to outlast a prompt cancel.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zorvex {

enum class SortKind { unstable, stable };

// True when sorted; false when cancelled (the range then holds its elements in some order).
template <class Iterator, class Less, class Cancelled>
bool sort_unless_cancelled(Iterator first, Iterator last, Less less, Cancelled cancelled,
                           SortKind kind = SortKind::unstable) {
  struct Stop {};
  std::size_t calls = 0;
  const auto checked = [&](const auto& a, const auto& b) {
    if (++calls % 65'536 == 0 && cancelled()) throw Stop{};
    return less(a, b);
  };
  try {
    if (kind == SortKind::stable) {
      std::stable_sort(first, last, checked);
    } else {
      std::sort(first, last, checked);
    }
  } catch (const Stop&) {
    return false;
  }
  return true;
}

}  // namespace zorvex
