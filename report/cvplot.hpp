// The picture of the cross-validation: the stations coloured by their
// standardized leave-one-out error on a diverging scale, the worst ten
// labelled, and the histogram of those errors against the standard normal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/geom.hpp"
#include "report/svg.hpp"

namespace report {

// Blue below 0, white at 0, red above, at t in [-1, 1] (clamped; NaN grey).
rgb diverging(double t);

// The standardized errors beyond this either way take the scale's end colours.
inline constexpr double ratio_span = 3.0;
inline constexpr int worst_labelled = 10;

struct cv_picture {
  std::string title, subtitle;
  const double* x = nullptr;
  const double* y = nullptr;
  const double* ratio = nullptr;   // NaN where the station could not be left out
  std::vector<std::string> label;  // per station: its number and TRS label
  std::int32_t n = 0;
  std::vector<pt> hull;
};

// The stations of the worst_labelled largest |ratio|, largest first.
std::vector<std::int32_t> worst(const double* ratio, std::int32_t n);

std::string crossval_svg(const cv_picture& p);

}  // namespace report
