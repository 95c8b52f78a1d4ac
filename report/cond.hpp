// The conditioning of the kriging system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane/run/run.hpp"

namespace report {

// The one-line verdict on a reciprocal condition number, and whether it is
// serious enough to doubt the estimates; cause, when not empty, says why.
struct verdict {
  std::string text;
  bool serious;
};
[[nodiscard]] verdict judge(double rc, std::string_view cause = {});

// Whether rc is low enough for the verdict to look for a cause.
[[nodiscard]] bool needs_cause(double rc);

// What the numbers say makes the system of stations s ill-conditioned: the
// stations far from the drift origin against their spread (rc_centred, the
// reciprocal condition number with the origin at their centre, NaN when not
// measured), a pair far closer together than the rest, or a line. Empty
// when rc needs no cause.
[[nodiscard]] std::string conditioning_cause(const run::stations& s, double rc, double rc_centred);

}  // namespace report
