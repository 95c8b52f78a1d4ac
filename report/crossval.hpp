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

// The cross-validation of the stations and the kriging variance of a point
// are the run library's.
using run::calibrate;
using run::crossval;
using run::loo;
using run::station_variogram;
using run::unit_variance;
using run::unit_variances;

}  // namespace report
