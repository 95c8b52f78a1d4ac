// The sticky floating-point flags: the guard that puts them back, and the
// hand-over of a worker's flags to the caller.
#include <gtest/gtest.h>

#include <cfenv>
#include <limits>

#include "tests/support/support.hpp"
#include "tolvane/textio/textio.hpp"

namespace {

using textio::fp_flags;

// Work that raises the invalid flag and, on x86, the denormal-operand flag.
void raise_invalid_and_denormal() {
  volatile double tiny = std::numeric_limits<double>::denorm_min();
  volatile double zero = 0.0;
  volatile double r = tiny * 3.0;
  r = zero / zero;
  (void)r;
}

TEST(FpFlags, TheGuardPutsBackTheFlagsAndLeavesTheControlBits) {
  support::clear_fp_flags();
  std::feraiseexcept(FE_DIVBYZERO);
  {
    const textio::keep_fp_flags keep;
    raise_invalid_and_denormal();
    EXPECT_EQ(textio::raised_fp_flags() & (FE_INVALID | textio::fp_denormal),
              FE_INVALID | textio::fp_denormal);
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  }
  EXPECT_EQ(textio::raised_fp_flags(), fp_flags{FE_DIVBYZERO});
  // A rounding mode set inside is the work's to keep: only status bits go back.
  volatile double one = 1.0, bit = 1e-30;
  EXPECT_GT(one + bit, 1.0);
  std::fesetround(FE_TONEAREST);

  support::clear_fp_flags();
  std::feraiseexcept(FE_DIVBYZERO);
  {
    textio::keep_fp_flags keep;
    raise_invalid_and_denormal();
    keep.let_stand();
  }
  EXPECT_EQ(textio::raised_fp_flags(), FE_DIVBYZERO | FE_INVALID | textio::fp_denormal);

  // Flags that long double arithmetic raises (the x87 unit, on x86) go back too.
  support::clear_fp_flags();
  {
    const textio::keep_fp_flags keep;
    volatile long double zero = 0.0L;
    volatile long double r = 1.0L / zero;
    (void)r;
    EXPECT_EQ(textio::raised_fp_flags(), fp_flags{FE_DIVBYZERO});
  }
  EXPECT_EQ(textio::raised_fp_flags(), 0u);
  support::clear_fp_flags();
}

TEST(FpFlags, TakenFlagsAreClearedAndMergeRaisesThemAgain) {
  support::clear_fp_flags();
  std::feraiseexcept(FE_OVERFLOW | FE_INEXACT);
  raise_invalid_and_denormal();
  const fp_flags want = FE_OVERFLOW | FE_INEXACT | FE_INVALID | textio::fp_denormal;
  const fp_flags got = textio::take_fp_flags();
  EXPECT_EQ(got, want);
  EXPECT_EQ(textio::raised_fp_flags(), 0u);
  std::feraiseexcept(FE_UNDERFLOW);
  textio::merge_fp_flags(got);
  EXPECT_EQ(textio::raised_fp_flags(), want | FE_UNDERFLOW);
  support::clear_fp_flags();
}

}  // namespace
