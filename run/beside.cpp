// Work on a thread beside the caller's, and the engine's threads meanwhile.
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <utility>

#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"
#include "tolvane/textio/textio.hpp"

namespace run {

beside::beside(std::function<void()> work) : work_(std::move(work)) {
  pthread_attr_t attr;
  started_ = krige::room_for_a_thread(stack_bytes) && ::pthread_attr_init(&attr) == 0;
  if (started_) {
    started_ = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
               ::pthread_create(&thread_, &attr, &beside::body, this) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started_) run();
}

textio::fp_flags beside::join() {
  wait();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return flags_;
}

void* beside::body(void* self) {
  static_cast<beside*>(self)->run();
  return nullptr;
}

void beside::wait() {
  if (started_) ::pthread_join(thread_, nullptr);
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
  done_.store(true, std::memory_order_release);
}

void threads_beside::adjust() const {
  int busy = 0;
  for (const beside* b : sides_) busy += b->done() ? 0 : 1;
  krige::use_threads(std::max(1, all_ - busy));
}

}  // namespace run
