// How far the kriged values can be trusted: leave-one-out cross-validation of
// the stations from the one stored inverse, the calibration of the linear
// variogram's slope, and the kriging variance of a target point.
//
// The kriging matrix holds the variogram gamma(h) = h (distance), not a
// covariance, with the drift rows after the n station rows; matrices are
// column by column with leading dimension nd, as the engine stores them.
#pragma once

#include <cstdint>

#include "tolvane/run/run.hpp"

namespace report {

// The cross-validation of the stations is the run library's.
using run::calibrate;
using run::crossval;
using run::loo;

// The kriging variance at a point for a unit slope, b'w: b the right-hand side
// of the point (distances to the stations, then the drift terms) and w the
// whole solution of its system (weights, then multipliers), summed in index
// order.
[[nodiscard]] double unit_variance(const double* b, const double* w, std::int32_t nd);

}  // namespace report
