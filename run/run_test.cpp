#include "tolvane/run/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tolvane/krige/krige.hpp"

namespace {

[[noreturn]] void throws_bad_alloc(int, char**) {
  throw std::bad_alloc();
}
[[noreturn]] void throws_named_bad_alloc(int, char**) {
  throw krige::no_memory("the inversion's scratch", 9'200'000);
}
[[noreturn]] void throws_system_error(int, char**) {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "cannot start a thread");
}

// Whatever escapes a run ends it with status 1 and one line naming the program.
TEST(Guarded, AnExceptionEndsTheRunWithStatusOneAndOneLine) {
  char prog[] = "p";
  char* argv[] = {prog, nullptr};
  EXPECT_EXIT(run::guarded("tolvane", throws_bad_alloc, 1, argv), testing::ExitedWithCode(1),
              "^tolvane: error: not enough memory\n$");
  EXPECT_EXIT(
      run::guarded("tolvane-report", throws_named_bad_alloc, 1, argv), testing::ExitedWithCode(1),
      "^tolvane-report: error: not enough memory for the inversion's scratch \\(9.2 MB\\)\n$");
  EXPECT_EXIT(run::guarded("tolvane", throws_system_error, 1, argv), testing::ExitedWithCode(1),
              "^tolvane: error: cannot start a thread: Resource temporarily unavailable\n$");
}

// A store is zero, writable to its last byte, on a huge page's boundary, and
// apart from the next one; one the address space cannot hold is bad_alloc.
TEST(BigStore, HoldsItsBytesOnAHugePagesBoundary) {
  constexpr std::size_t huge = std::size_t{2} << 20;
  for (const std::size_t bytes :
       {std::size_t{1}, std::size_t{4096}, huge - 8, huge + 8, std::size_t{9'200'000}}) {
    const run::big_store a(bytes), b(bytes);
    auto* pa = reinterpret_cast<unsigned char*>(a.doubles());
    auto* pb = reinterpret_cast<unsigned char*>(b.doubles());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(pa) % huge, 0u) << bytes;
    EXPECT_TRUE(pa + bytes <= pb || pb + bytes <= pa) << bytes;
    EXPECT_EQ(pa[0] | pa[bytes / 2] | pa[bytes - 1], 0) << bytes;
    if (bytes >= huge) a.use_huge_pages();
    pa[bytes - 1] = 1;  // the last byte is mapped
    pb[0] = 2;
    EXPECT_EQ(pa[bytes - 1], 1) << bytes;
  }
  EXPECT_EQ(run::fresh_doubles(3).get()[2], 0.0);
  EXPECT_THROW(run::big_store(std::size_t{1} << 62), std::bad_alloc);
}

// Work beside the caller, block after block as a run gives it: each on a
// thread other than the caller's, the same thread again once it is free, the
// caller's flags left as they were, the work's flags and what it threw handed
// on by join(), and the thread still serving after a throw.
TEST(Beside, KeptThreadsServeOneWorkAfterAnother) {
  // The kernel's thread ids, which a new thread does not take over from an
  // ended one as its pthread_t may.
  const pid_t caller = ::gettid();
  std::set<pid_t> ran_on;
  (void)textio::take_fp_flags();
  for (int k = 0; k < 50; ++k) {
    pid_t id = 0;
    volatile double zero = 0.0;
    run::beside b([&] {
      id = ::gettid();
      if (k % 5 == 4) throw std::runtime_error("work " + std::to_string(k));
      if (k % 5 == 3) zero = zero / zero;
    });
    if (k % 5 == 4) {
      EXPECT_THROW(b.join(), std::runtime_error) << k;
    } else {
      const textio::fp_flags f = b.join();
      EXPECT_EQ((f & FE_INVALID) != 0, k % 5 == 3) << k;
      EXPECT_TRUE(b.done());
    }
    EXPECT_NE(id, caller);
    ran_on.insert(id);
  }
  EXPECT_EQ(textio::take_fp_flags() & FE_INVALID, 0u);
  EXPECT_EQ(ran_on.size(), 1u);
}

// Works beside at the same time each have a thread: three that wait for each
// other all finish. Work destroyed unjoined is waited for.
TEST(Beside, WorksAtTheSameTimeRunSideBySide) {
  std::atomic<int> arrived{0};
  const auto meet = [&] {
    arrived.fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (arrived.load() < 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  };
  std::atomic<bool> late_done{false};
  {
    std::optional<run::beside> a, b, c;
    a.emplace(meet);
    b.emplace(meet);
    c.emplace(meet);
    (void)a->join();
    (void)b->join();
    (void)c->join();
    EXPECT_EQ(arrived.load(), 3);
    run::beside late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      late_done = true;
    });
  }
  EXPECT_TRUE(late_done.load());
}

}  // namespace
