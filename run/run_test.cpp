#include "tolvane/run/run.hpp"

#include <gtest/gtest.h>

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

}  // namespace
