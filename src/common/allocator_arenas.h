// How the process's allocator spreads its memory over threads. The core runs its storage work on
// pool threads, and a catalog query, a commit or a capture can each use tens of MiB for a moment.
// With an arena per thread, every thread that once did such work keeps its arena's high-water
// mark resident for good, and the arenas of threads other than the first are never trimmed at
// their top; the process then held several of those working sets at once, long after each had
// ended. One arena makes the threads reuse each other's free memory and lets the idle trim give it
// all back.
#pragma once

namespace zorvex {

// Call once, at start-up, before other threads allocate.
void use_one_allocator_arena();

}  // namespace zorvex
