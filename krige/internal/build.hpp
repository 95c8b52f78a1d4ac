// The kriging matrix and its transpose for the fast paths, in
// krige/kern/build.cpp: loops that the compiler vectorises at -O3.
#pragma once

#include <cstdint>

namespace krige::detail {

// The matrix of krigmat, bit for bit, built faster; ends the run on a
// repeated point as krigmat does.
void build_matrix(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
                  std::int32_t idr);

// t = the n x n column-major a row by row.
void transpose(const double* a, std::int32_t n, double* t);

}  // namespace krige::detail
