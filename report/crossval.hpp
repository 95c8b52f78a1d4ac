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

// The kriging variance at a point for a unit slope, 2 w'g - w'Gw: g the
// variogram from the point to the n stations (the first n entries of its
// right-hand side), w the stations' weights and G the stations' variogram
// matrix (n x n, column by column). It depends on the weights alone, which
// the stored inverse gives far better than the drift's multipliers, whose
// errors the shorter form b'[w; mu] carries in full when the stations lie
// far from the drift origin. gw is scratch for n values.
[[nodiscard]] double unit_variance(const double* g, const double* b, const double* w,
                                   std::int32_t n, double* gw);

// unit_variance of `count` (at most variance_batch) points at once, out[t]
// for point t, each bit for bit what unit_variance gives it: one pass over g
// serves every point, which is what the cost is (g is n x n, the rest n per
// point). wt is scratch for variance_batch * n values.
inline constexpr int variance_batch = 8;
void unit_variances(const double* g, const double* const* b, const double* const* w, std::int32_t n,
                    int count, double* wt, double* out);

// The stations' variogram matrix: the distances between them, as the
// kriging matrix holds them, n x n column by column.
void station_variogram(const double* x, const double* y, std::int32_t n, double* g);

}  // namespace report
