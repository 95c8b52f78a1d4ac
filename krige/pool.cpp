#include "krige/internal/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>

#include "tolvane/krige/krige.hpp"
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
constexpr std::size_t headroom = std::size_t{24} << 20;

thread_starter starter = nullptr;  // nullptr: pthread_create

// How long a worker that has finished its parts, or the caller that waits
// for theirs, keeps polling before it sleeps: an engine call often follows
// another within microseconds (the steps of the factorisation do), and a
// sleeping thread takes tens of microseconds to wake.
constexpr std::chrono::microseconds spin_time{100};

// Polls ready() until it holds, true, or until spin_time has passed, false.
template <class Ready>
bool spin(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + spin_time;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 63 && std::chrono::steady_clock::now() > until) return false;
  }
}

// The workers, started as calls need them and kept until the process ends.
// The caller runs part 0 of a call, and then it and the workers take the
// parts left one at a time, whichever thread is free first, so that a thread
// the system keeps waiting delays no more than the part it holds; each part
// runs whole on one thread.
//
// A call is one word: its number, its parts and the next part to take.
// Taking a part advances the word, so a thread that takes one knows the call
// it belongs to, and the call (its body, its context) stays as it is until
// every part it took is done. A thread about to sleep says so under the
// mutex, so that a new call, or the end of the caller's, always wakes it.
struct pool {
  static constexpr int field_bits = 20;  // parts and the next part
  static constexpr std::uint64_t field = (std::uint64_t{1} << field_bits) - 1;
  static constexpr int most_parts = static_cast<int>(field);

  std::mutex m;
  std::condition_variable start, done;
  // Each on a cache line of its own: the waiting threads poll them.
  alignas(64) std::atomic<std::uint64_t> call{0};  // number << 40 | parts << 20 | next
  alignas(64) std::atomic<int> finished{0};        // parts of the call done
  alignas(64) std::atomic<textio::fp_flags> flags{0};
  alignas(64) int sleepers = 0;      // workers waiting on start, under m
  std::atomic<bool> retired{false};  // the workers end once they see it
  struct seat* seats = nullptr;      // of the workers started, a list
  pool* next_retired = nullptr;
  void (*body)(void*, int) = nullptr;
  void* ctx = nullptr;
  // Changed by the calling thread alone, between calls.
  int started = 0;
  bool full = false;  // a start has failed: the pool stays as it is

  static std::uint64_t number(std::uint64_t c) { return c >> (2 * field_bits); }
  static int parts_of(std::uint64_t c) { return static_cast<int>((c >> field_bits) & field); }
  static int next_of(std::uint64_t c) { return static_cast<int>(c & field); }

  // Takes the next part of the call in c, which is brought up to date: the
  // part, or -1 when that call has none left.
  int take(std::uint64_t& c) {
    while (next_of(c) < parts_of(c))
      if (call.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire))
        return next_of(c);
    return -1;
  }

  // A worker's part of the call c: its flags go to the caller, and the part
  // that completes the call wakes the caller if it sleeps (it checks under
  // the mutex).
  void run_part(std::uint64_t c, int part) {
    (void)textio::take_fp_flags();
    body(ctx, part);
    flags.fetch_or(textio::take_fp_flags(), std::memory_order_relaxed);
    if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == parts_of(c)) {
      std::lock_guard<std::mutex> lock(m);
      done.notify_one();
    }
  }

  void serve(std::uint64_t c) {
    for (;;) {
      const int part = take(c);
      if (part >= 0) {
        run_part(c, part);
        c = call.load(std::memory_order_acquire);
        continue;
      }
      // Nothing left of this call: wait for the next, or for the end.
      if (retired.load(std::memory_order_acquire)) return;
      const std::uint64_t seen = number(c);
      const auto later = [&] {
        c = call.load(std::memory_order_acquire);
        return number(c) != seen || retired.load(std::memory_order_acquire);
      };
      if (spin(later)) continue;
      std::unique_lock<std::mutex> lock(m);
      ++sleepers;
      start.wait(lock, later);
      --sleepers;
    }
  }

  void run(int parts, void (*f)(void*, int), void* context) {
    body = f;
    ctx = context;
    flags.store(0, std::memory_order_relaxed);
    finished.store(0, std::memory_order_relaxed);
    const std::uint64_t n = number(call.load(std::memory_order_relaxed)) + 1;
    // Part 0 is the caller's already.
    std::uint64_t c =
        n << (2 * field_bits) | static_cast<std::uint64_t>(parts) << field_bits | std::uint64_t{1};
    call.store(c, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(m);
      if (sleepers > 0) start.notify_all();
    }
    // The caller's own parts raise their flags on the caller.
    int mine = 0;
    for (int part = 0; part >= 0; part = take(c)) {
      body(ctx, part);
      ++mine;
    }
    // The thread whose part makes the count whole wakes the caller.
    if (finished.fetch_add(mine, std::memory_order_acq_rel) + mine != parts) {
      const auto all_done = [&] { return finished.load(std::memory_order_acquire) == parts; };
      if (!spin(all_done)) {
        std::unique_lock<std::mutex> lock(m);
        done.wait(lock, all_done);
      }
    }
    textio::merge_fp_flags(flags.load(std::memory_order_relaxed));
  }
};

// What a new worker needs to know: the call word as it stood when the worker
// was started; the worker may begin to run only after later calls started.
// It is the worker's for good: a worker never allocates nor frees, since its
// first free would give it an arena of the heap of its own, 64 MB of address
// space under a limit.
struct seat {
  pool* p;
  std::uint64_t seen;
  seat* next;  // the pool's list
};

void* worker_main(void* arg) {
  const seat& s = *static_cast<const seat*>(arg);
  s.p->serve(s.seen);
  return nullptr;
}

// Starts a detached thread running body(arg) on a worker's stack; false when
// the system gives none.
bool start_thread(void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A system that refuses the size starts the thread with its default stack.
  (void)pthread_attr_setstacksize(&attr, worker_stack);
  pthread_t t;
  const int rc = (starter != nullptr ? starter : pthread_create)(&t, &attr, body, arg);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Starts one more worker; false when the system has no thread (or no memory
// for one) to give.
bool start_worker(pool& p) {
  if (!room_for_a_thread(worker_stack)) return false;
  seat* s = new (std::nothrow) seat{&p, p.call.load(std::memory_order_relaxed), p.seats};
  if (s == nullptr) return false;
  if (!start_thread(worker_main, s)) {
    delete s;
    return false;
  }
  p.seats = s;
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

// The CPUs the process may run on, as it started.
int cpus() {
  static const int n = affinity_cpus();
  return n;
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
  return threads_chosen > 0 ? threads_chosen : cpus();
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
  // No more workers than threads: the parts beyond them wait for a free one.
  pool* p =
      parts > 1 && parts <= pool::most_parts ? workers(std::min(parts, threads()) - 1) : nullptr;
  if (p == nullptr || p->started == 0) {
    for (int part = 0; part < parts; ++part) body(ctx, part);
    return;
  }
  p->run(parts, body, ctx);
}

namespace {

// A side thread: it runs one work at a time, then waits on the free list for
// the next. Never destroyed: the process may end while one is on its way back.
struct side {
  std::mutex m;
  std::condition_variable cv;  // a work is given
  void (*work)(void*) = nullptr;
  void (*then)(void*) = nullptr;
  void* ctx = nullptr;
  bool given = false;    // under m
  bool retired = false;  // under m: the thread ends once it sees it
  side* next_free = nullptr;
  struct side_list* home;  // the list it goes back to

  void serve();
};

// The side threads free for work, and what retired threads leave, kept: a
// worker or side thread frees nothing (see seat), and a thread may still be
// on its way out when the process ends.
struct side_list {
  std::mutex m;
  side* free = nullptr;     // under m
  side* retired = nullptr;  // under m
};

// The process's list. A child of fork has none of the threads, and its lock
// may have been held by one of them: it starts a list of its own.
std::atomic<side_list*> sides{nullptr};

void forget_sides() {
  sides.store(nullptr, std::memory_order_relaxed);
}

side_list& side_list_now() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, forget_sides);
    return true;
  }();
  (void)registered;
  side_list* l = sides.load(std::memory_order_acquire);
  if (l != nullptr) return *l;
  auto* made = new side_list;
  if (sides.compare_exchange_strong(l, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *l;
}

pool* retired_pools = nullptr;  // changed by the calling thread alone

void side::serve() {
  for (;;) {
    // Work often follows work within microseconds (a run's blocks), so the
    // thread polls a while before it sleeps; on one CPU it would only keep
    // the CPU from the thread that gives the work.
    const auto called = [this] {
      return __atomic_load_n(&given, __ATOMIC_ACQUIRE) ||
             __atomic_load_n(&retired, __ATOMIC_ACQUIRE);
    };
    if (cpus() > 1) (void)spin(called);
    void (*w)(void*) = nullptr;
    void (*t)(void*) = nullptr;
    void* c = nullptr;
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, called);
      if (!given) return;
      w = work;
      t = then;
      c = ctx;
      __atomic_store_n(&given, false, __ATOMIC_RELAXED);
    }
    w(c);
    // Free before the work's end is said, so that work given next finds it.
    {
      const std::lock_guard<std::mutex> lock(home->m);
      next_free = home->free;
      home->free = this;
    }
    t(c);
  }
}

void* side_main(void* arg) {
  static_cast<side*>(arg)->serve();
  return nullptr;
}

side* take_side() {
  side_list& l = side_list_now();
  {
    const std::lock_guard<std::mutex> lock(l.m);
    if (side* s = l.free) {
      l.free = s->next_free;
      return s;
    }
  }
  if (!room_for_a_thread(worker_stack)) return nullptr;
  auto* s = new (std::nothrow) side;
  if (s == nullptr) return nullptr;
  s->home = &l;
  if (!start_thread(side_main, s)) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace

}  // namespace krige::detail

namespace krige {

void retire_threads() {
  if (detail::shared != nullptr) {
    // A later call starts another pool.
    detail::pool& p = *detail::shared;
    p.retired.store(true, std::memory_order_release);
    {
      const std::lock_guard<std::mutex> lock(p.m);
      p.start.notify_all();
    }
    p.next_retired = detail::retired_pools;
    detail::retired_pools = &p;
    detail::shared = nullptr;
  }
  detail::side_list* l = detail::sides.load(std::memory_order_acquire);
  if (l == nullptr) return;
  const std::lock_guard<std::mutex> lock(l->m);
  while (detail::side* s = l->free) {
    l->free = s->next_free;
    {
      const std::lock_guard<std::mutex> side_lock(s->m);
      __atomic_store_n(&s->retired, true, __ATOMIC_RELEASE);
    }
    s->cv.notify_one();
    s->next_free = l->retired;
    l->retired = s;
  }
}

bool run_beside(void (*work)(void*), void (*then)(void*), void* ctx) {
  detail::side* s = detail::take_side();
  if (s == nullptr) return false;
  {
    const std::lock_guard<std::mutex> lock(s->m);
    s->work = work;
    s->then = then;
    s->ctx = ctx;
    __atomic_store_n(&s->given, true, __ATOMIC_RELEASE);
  }
  s->cv.notify_one();
  return true;
}

bool room_for_a_thread(std::size_t stack_bytes) {
  const std::size_t bytes = stack_bytes + detail::headroom;
  void* probe =
      ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

}  // namespace krige
