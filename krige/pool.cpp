#include "krige/internal/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tolvane/textio/textio.hpp"

namespace krige::detail {
namespace {

struct pool {
  std::mutex m;
  std::condition_variable start, done;
  unsigned long generation = 0;
  int parts = 0;
  int pending = 0;
  textio::fp_flags flags = 0;
  void (*body)(void*, int) = nullptr;
  void* ctx = nullptr;

  explicit pool(int nworkers) {
    for (int w = 1; w <= nworkers; ++w) std::thread([this, w] { serve(w); }).detach();
  }

  void serve(int part) {
    unsigned long seen = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(m);
      start.wait(lock, [&] { return generation != seen; });
      seen = generation;
      if (part >= parts) continue;
      lock.unlock();
      (void)textio::take_fp_flags();
      body(ctx, part);
      const unsigned f = textio::take_fp_flags();
      lock.lock();
      flags |= f;
      if (--pending == 0) done.notify_one();
    }
  }
};

int chosen = 0;          // 0: from the affinity mask
pool* shared = nullptr;  // workers live until the process ends
int shared_workers = 0;

int affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// A child of fork has only the thread that forked: it starts a pool of its own.
void forget_pool() {
  shared = nullptr;
  shared_workers = 0;
}

pool& workers(int n) {
  if (shared == nullptr || shared_workers < n) {
    static bool registered = false;
    if (!registered) {
      pthread_atfork(nullptr, nullptr, forget_pool);
      registered = true;
    }
    // A larger pool replaces a smaller one; the old workers sleep on.
    shared = new pool(n);
    shared_workers = n;
  }
  return *shared;
}

}  // namespace

int threads() {
  static const int cpus = affinity_cpus();
  return chosen > 0 ? chosen : cpus;
}

void set_threads(int n) {
  chosen = std::max(0, n);
}

int parts_for(double work, double grain) {
  const double most = work / grain;
  if (most < 2.0) return 1;
  return static_cast<int>(std::min<double>(threads(), most));
}

void fanout(int parts, void (*body)(void*, int), void* ctx) {
  if (parts <= 1) {
    body(ctx, 0);
    return;
  }
  pool& p = workers(parts - 1);
  {
    std::lock_guard<std::mutex> lock(p.m);
    p.parts = parts;
    p.pending = parts - 1;
    p.flags = 0;
    p.body = body;
    p.ctx = ctx;
    ++p.generation;
  }
  p.start.notify_all();
  body(ctx, 0);
  std::unique_lock<std::mutex> lock(p.m);
  p.done.wait(lock, [&] { return p.pending == 0; });
  textio::merge_fp_flags(p.flags);
}

}  // namespace krige::detail
