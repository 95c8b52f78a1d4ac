// The conditioning of the kriging system.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// The one-line verdict on a reciprocal condition number, and whether it is
// serious enough to doubt the estimates.
struct verdict {
  std::string text;
  bool serious;
};
[[nodiscard]] verdict judge(double rc);

}  // namespace report
