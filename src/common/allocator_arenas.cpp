/*
 * Limits malloc to one arena where M_ARENA_MAX exists; elsewhere does nothing.
 */
#include "common/allocator_arenas.h"

#include <malloc.h>

namespace zorvex {

void use_one_allocator_arena() {
#ifdef M_ARENA_MAX
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

}  // namespace zorvex
