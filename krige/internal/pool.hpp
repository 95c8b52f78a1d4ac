// A small pool of worker threads for the engine's independent work. Each call
// hands out a fixed share per part, decided by the caller before the work
// starts, so results cannot depend on the number of threads.
#pragma once

namespace krige::detail {

// Threads a call may use: the CPUs the process may run on, unless a test chose.
int threads();
void set_threads(int n);

// Runs body(ctx, part) for part = 0 .. parts-1 (parts <= threads()), part 0 on
// the calling thread, and returns when every part is done. The floating-point
// exception flags raised in the workers are merged into the caller's, as if
// the caller had done all the work. A body must not end the run.
void fanout(int parts, void (*body)(void* ctx, int part), void* ctx);

// Parts worth making for `work` units when one part should have at least
// `grain` of them: 1 for small work, never more than threads().
int parts_for(double work, double grain);

}  // namespace krige::detail
