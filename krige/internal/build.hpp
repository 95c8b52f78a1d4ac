// The kriging matrix and its transpose for the fast paths, in
// krige/kern/build.cpp: loops that the compiler vectorises at -O3.
#pragma once

#include <cstdint>

namespace krige::detail {

// The matrix of krigmat, bit for bit, built faster; ends the run on a
// repeated point as krigmat does.
void build_matrix(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
                  std::int32_t idr);

// Rows r0 .. r1-1 of t = the n x n column-major a row by row; disjoint rows
// may be written at the same time.
void transpose(const double* a, std::int32_t n, double* t, std::int32_t r0, std::int32_t r1);

}  // namespace krige::detail
