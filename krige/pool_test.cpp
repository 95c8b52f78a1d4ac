// The engine's threads when the system gives fewer than a call wants: the
// work goes on, on the threads there are, with the same bits.
#include "krige/internal/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "tolvane/krige/krige.hpp"

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;

// Large enough that both entries split their work over eight threads.
constexpr int nstn = 300;
constexpr int idr = 1;
constexpr int nd = nstn + 2 * idr + 1;
constexpr int ntgt = 2000;

struct results {
  std::vector<double> a, ainv, est;
  std::vector<int> runs;  // of each part of a shared call
};

struct inputs {
  std::vector<double> x, y, rsp, xp, yp;
};

inputs random_inputs() {
  std::mt19937_64 gen(14);
  std::uniform_real_distribution<double> d(-30000.0, 30000.0);
  inputs in;
  for (int i = 0; i < nstn; ++i) {
    in.x.push_back(x0 + d(gen));
    in.y.push_back(y0 + d(gen));
    in.rsp.push_back(d(gen) / 300.0);
  }
  for (int k = 0; k < ntgt; ++k) {
    in.xp.push_back(x0 + d(gen));
    in.yp.push_back(y0 + d(gen));
  }
  return in;
}

void count_run(void* ctx, int part) {
  ++(*static_cast<std::vector<int>*>(ctx))[part];
}

results run(const inputs& in) {
  results r{std::vector<double>(std::size_t{nd} * nd), std::vector<double>(std::size_t{nd} * nd),
            std::vector<double>(ntgt), std::vector<int>(8)};
  // More parts than threads: every part still runs, once.
  krige::share(8, count_run, &r.runs);
  krige::krigmatinv(x0, y0, in.x.data(), in.y.data(), r.a.data(), r.ainv.data(), nstn, idr);
  krige::evalblock(r.ainv.data(), x0, y0, in.x.data(), in.y.data(), in.rsp.data(), in.xp.data(),
                   in.yp.data(), r.est.data(), ntgt, nstn, idr);
  return r;
}

bool same_bytes(const std::vector<double>& p, const std::vector<double>& q) {
  return p.size() == q.size() && std::memcmp(p.data(), q.data(), p.size() * sizeof(double)) == 0;
}

// A system that lets `allowed` threads start and refuses the rest.
int allowed = 0;
int attempts = 0;
int limited_start(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  if (attempts++ >= allowed) return EAGAIN;
  return pthread_create(t, attr, fn, arg);
}

enum child_status { same = 0, differs = 1, unexpected_starts = 2 };

TEST(Pool, FewerThreadsThanWantedGiveTheSameBits) {
  krige::use_threads(8);
  const inputs in = random_inputs();
  const results want = run(in);
  ASSERT_EQ(want.runs, std::vector<int>(8, 1));
  for (int limit : {0, 1, 2}) {
    // A child of fork starts a pool of its own, so the limit holds there.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      allowed = limit;
      krige::detail::set_thread_starter(limited_start);
      const results got = run(in);
      // The pool asked for one thread more than it got, once: the first
      // refusal ends its growth.
      if (attempts != limit + 1) ::_exit(unexpected_starts);
      const bool ok = same_bytes(got.a, want.a) && same_bytes(got.ainv, want.ainv) &&
                      same_bytes(got.est, want.est) && got.runs == std::vector<int>(8, 1);
      ::_exit(ok ? same : differs);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "limit " << limit;
    EXPECT_EQ(WEXITSTATUS(status), same) << "limit " << limit << " (1: other bits, 2: "
                                         << "the pool did not ask for the threads it lacked)";
  }
  krige::use_threads(0);
}

int tasks() {
  const std::filesystem::directory_iterator d("/proc/self/task");
  return static_cast<int>(std::distance(d, std::filesystem::directory_iterator{}));
}

// Until the process has `n` threads, or 20 s have passed; its thread count.
int wait_for_tasks(int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (tasks() != n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return tasks();
}

int starts = 0;
int counted_start(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  ++starts;
  return pthread_create(t, attr, fn, arg);
}

void nothing(void*) {}

// Retired threads end, workers and side threads alike, with nothing waiting
// for them; a later call, or work beside, starts threads again.
TEST(Pool, RetiredThreadsEndAndLaterCallsStartAgain) {
  // The threads that earlier tests left end first.
  krige::retire_threads();
  const int alone = wait_for_tasks(1);
  ASSERT_EQ(alone, 1);
  krige::detail::set_thread_starter(counted_start);
  krige::use_threads(4);
  std::vector<int> runs(4);
  krige::share(4, count_run, &runs);
  ASSERT_TRUE(krige::run_beside(nothing, nothing, nullptr));
  // The side thread is back on the free list once `then` has run: give it time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tasks(), alone + 4);
  EXPECT_EQ(starts, 4);
  krige::retire_threads();
  EXPECT_EQ(wait_for_tasks(alone), alone);
  krige::share(4, count_run, &runs);
  EXPECT_EQ(runs, std::vector<int>(4, 2));
  EXPECT_EQ(starts, 7);
  krige::retire_threads();
  EXPECT_EQ(wait_for_tasks(alone), alone);
  krige::detail::set_thread_starter(nullptr);
  krige::use_threads(0);
}

void mark(void* ctx) {
  __atomic_store_n(static_cast<int*>(ctx), 1, __ATOMIC_RELEASE);
}

// A child of fork has none of its parent's side threads, free as they are
// there: work beside in the child starts a thread of its own and is done.
TEST(Pool, AChildOfForkStartsItsOwnSideThreads) {
  int done = 0;
  ASSERT_TRUE(krige::run_beside(nothing, mark, &done));
  while (__atomic_load_n(&done, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child with a signal
    int child_done = 0;
    if (!krige::run_beside(nothing, mark, &child_done)) ::_exit(2);
    while (__atomic_load_n(&child_done, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or died";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  krige::retire_threads();
}

}  // namespace
