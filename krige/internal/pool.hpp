// A small pool of worker threads for the engine's independent work. What
// each piece of a call's work computes is fixed by the caller before the work
// starts, whichever part and thread takes it, so results cannot depend on
// the number of threads.
#pragma once

#include <pthread.h>

namespace krige::detail {

// Threads a call may use: the CPUs the process may run on, unless a test chose.
int threads();
void set_threads(int n);

// Runs body(ctx, part) for part = 0 .. parts-1, part 0 on the calling thread,
// the others on whichever of the threads is free first, and returns when
// every part is done. Workers are started as needed, up to threads(); when
// the system gives fewer than the parts need (a thread or memory limit), the
// threads there are run the rest, down to the calling thread alone, each part
// whole on one thread. The floating-point exception flags raised in the
// workers are merged into the caller's, as if the caller had done all the
// work. A body must not end the run or throw.
void fanout(int parts, void (*body)(void* ctx, int part), void* ctx);

// Items 0 .. count-1 that the parts of a call take `piece` at a time as they
// go, rather than in fixed shares, so that a thread the system keeps waiting
// holds up the call by no more than a piece. Plain data and a builtin, so
// that the kernel files, each built for its own instruction set, can use it.
struct pieces {
  int count;
  int piece;
  int next = 0;  // the first item no part has taken, taken atomically

  // The first item of the next piece, or -1 when none is left.
  int take() {
    const int first = __atomic_fetch_add(&next, piece, __ATOMIC_RELAXED);
    return first < count ? first : -1;
  }
  // The end of the piece that begins at first.
  [[nodiscard]] int end(int first) const { return count - first > piece ? first + piece : count; }
};

// Parts worth making for `work` units when one part should have at least
// `grain` of them: 1 for small work, never more than threads(), nor, once the
// system has refused a thread, than the threads the pool has.
int parts_for(double work, double grain);

// Test seam: how a worker thread is started, pthread_create's contract;
// nullptr restores pthread_create. Workers already started stay.
using thread_starter = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
void set_thread_starter(thread_starter s);

}  // namespace krige::detail
