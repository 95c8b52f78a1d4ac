// Work on a thread beside the caller's, and the engine's threads meanwhile.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace run {
namespace {

// How long a caller polls for the end of the work before it sleeps.
constexpr std::chrono::microseconds join_poll{2000};

// Polls ready() for up to join_poll, true as soon as it holds. On one CPU
// polling would only keep the CPU from the thread it waits for; on more, that
// thread may still be waiting for the caller's CPU (a new thread often starts
// on its parent's), so the caller yields it every few microseconds.
template <class Ready>
bool poll(Ready ready) {
  if (krige::thread_count() < 2) return ready();
  const auto until = std::chrono::steady_clock::now() + join_poll;
  for (unsigned i = 0;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 63) {
      if (std::chrono::steady_clock::now() > until) return false;
      (void)sched_yield();
    }
  }
}

}  // namespace

beside::beside(std::function<void()> work) : work_(std::move(work)) {
  started_ = krige::run_beside(&beside::work, &beside::then, this);
  if (!started_) {
    run();
    done_.store(true, std::memory_order_release);
  }
}

void beside::work(void* self) {
  static_cast<beside*>(self)->run();
}

void beside::then(void* self) {
  beside& b = *static_cast<beside*>(self);
  const std::lock_guard<std::mutex> lock(b.m_);
  b.done_.store(true, std::memory_order_release);
  b.over_.notify_all();
}

textio::fp_flags beside::join() {
  wait();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return flags_;
}

void beside::wait() {
  if (!started_) return;
  const auto over = [this] { return done(); };
  (void)poll(over);
  // Taken even once the work is seen done: the thread lets go of it last.
  std::unique_lock<std::mutex> lock(m_);
  over_.wait(lock, over);
  started_ = false;
}

void beside::run() {
  const textio::fp_flags before = textio::take_fp_flags();
  try {
    work_();
  } catch (...) {
    thrown_ = std::current_exception();
  }
  flags_ = textio::take_fp_flags();
  textio::merge_fp_flags(before);  // in place, the caller's own flags stay
}

void threads_beside::adjust() const {
  int busy = 0;
  for (const beside* b : sides_) busy += b->done() ? 0 : 1;
  krige::use_threads(std::max(1, all_ - busy));
}

}  // namespace run
