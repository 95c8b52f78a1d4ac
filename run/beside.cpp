// Work on a thread beside the caller's, and the engine's threads meanwhile.
#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <utility>

#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace run {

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
  // The thread says the work done under the lock, and lets go of it last.
  std::unique_lock<std::mutex> lock(m_);
  over_.wait(lock, [this] { return done(); });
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
