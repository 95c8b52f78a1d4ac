#include "tolvane/run/run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <system_error>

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

}  // namespace
