#include "krige/internal/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "tolvane/textio/textio.hpp"

namespace krige::detail {
namespace {

// A worker's stack. The kernels' frames take a few kilobytes and the static
// thread-local storage (tens of kilobytes) comes out of the same mapping;
// the 8 MB default would put a parallel run over a memory limit that one
// thread meets easily.
constexpr std::size_t worker_stack = std::size_t{1} << 20;

// What a worker must leave of the address space for the rest of the run. A
// worker only makes the work faster, while what the run allocates after the
// work fans out (its output, the report's files) it cannot do without: under
// a memory limit, threads that took the last of it would turn a run that fits
// into one that stops.
constexpr std::size_t headroom = std::size_t{16} << 20;

bool room_for_a_worker() {
  const std::size_t bytes = worker_stack + headroom;
  void* probe =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

thread_starter starter = nullptr;  // nullptr: pthread_create

// The workers, started as calls need them and kept until the process ends.
// Worker w (1, 2, ...) and the caller (0) each run every runners-th part of a
// call from their own number on, so a call with more parts than threads
// still does every part, each part whole on one thread.
struct pool {
  std::mutex m;
  std::condition_variable start, done;
  unsigned long generation = 0;
  int parts = 0;
  int runners = 1;  // the caller and the workers 1 .. runners-1 take part
  int pending = 0;  // workers of the call not yet done
  textio::fp_flags flags = 0;
  void (*body)(void*, int) = nullptr;
  void* ctx = nullptr;
  // Changed by the calling thread alone, between calls.
  int started = 0;
  bool full = false;  // a start has failed: the pool stays as it is

  void run_parts(int first) const {
    for (int part = first; part < parts; part += runners) body(ctx, part);
  }

  void serve(int w, unsigned long seen) {
    for (;;) {
      std::unique_lock<std::mutex> lock(m);
      start.wait(lock, [&] { return generation != seen; });
      seen = generation;
      if (w >= runners) continue;
      lock.unlock();
      (void)textio::take_fp_flags();
      run_parts(w);
      const textio::fp_flags f = textio::take_fp_flags();
      lock.lock();
      flags |= f;
      if (--pending == 0) done.notify_one();
    }
  }
};

// What a new worker needs to know: its number and the last call it must not
// take part in, since it may begin to run only after later calls started.
// It is the worker's for good: a worker never allocates nor frees, since its
// first free would give it an arena of the heap of its own, 64 MB of address
// space under a limit.
struct seat {
  pool* p;
  int w;
  unsigned long seen;
};

void* worker_main(void* arg) {
  const seat& s = *static_cast<const seat*>(arg);
  s.p->serve(s.w, s.seen);
  return nullptr;
}

// Starts one more worker; false when the system has no thread (or no memory
// for one) to give.
bool start_worker(pool& p) {
  if (!room_for_a_worker()) return false;
  seat* s = new (std::nothrow) seat{&p, p.started + 1, p.generation};
  if (s == nullptr) return false;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete s;
    return false;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A system that refuses the size starts the worker with its default stack.
  (void)pthread_attr_setstacksize(&attr, worker_stack);
  pthread_t t;
  const int rc = (starter != nullptr ? starter : pthread_create)(&t, &attr, worker_main, s);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete s;
    return false;
  }
  ++p.started;
  return true;
}

int threads_chosen = 0;  // 0: from the affinity mask
pool* shared = nullptr;

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A child of fork has only the thread that forked: it starts a pool of its own.
void forget_pool() {
  shared = nullptr;
}

// The pool with up to n workers, as many as the system lets it start; null
// when there is none and no memory to make one.
pool* workers(int n) {
  if (shared == nullptr) {
    static bool registered = false;
    if (!registered) {
      pthread_atfork(nullptr, nullptr, forget_pool);
      registered = true;
    }
    shared = new (std::nothrow) pool;
    if (shared == nullptr) return nullptr;
  }
  while (shared->started < n && !shared->full)
    if (!start_worker(*shared)) shared->full = true;
  return shared;
}

}  // namespace

int threads() {
  static const int cpus = affinity_cpus();
  return threads_chosen > 0 ? threads_chosen : cpus;
}

void set_threads(int n) {
  threads_chosen = std::max(0, n);
}

void set_thread_starter(thread_starter s) {
  starter = s;
}

int parts_for(double work, double grain) {
  const double most = work / grain;
  if (most < 2.0) return 1;
  const int want = static_cast<int>(std::min<double>(threads(), most));
  // Once the system has refused a thread, no more parts than threads to run
  // them: each part takes its own scratch. Till then the caller takes its
  // scratch before fanout starts the workers, the one that a call needs
  // before the ones that only make it faster.
  if (shared != nullptr && shared->full) return std::min(want, shared->started + 1);
  return want;
}

void fanout(int parts, void (*body)(void*, int), void* ctx) {
  pool* p = parts > 1 ? workers(parts - 1) : nullptr;
  if (p == nullptr || p->started == 0) {
    for (int part = 0; part < parts; ++part) body(ctx, part);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(p->m);
    p->parts = parts;
    p->runners = std::min(parts, p->started + 1);
    p->pending = p->runners - 1;
    p->flags = 0;
    p->body = body;
    p->ctx = ctx;
    ++p->generation;
  }
  p->start.notify_all();
  p->run_parts(0);
  std::unique_lock<std::mutex> lock(p->m);
  p->done.wait(lock, [&] { return p->pending == 0; });
  textio::merge_fp_flags(p->flags);
}

}  // namespace krige::detail
