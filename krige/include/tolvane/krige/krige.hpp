// Kriging engine: universal kriging with a linear variogram, the unbiasedness
// constraint and a polynomial drift in x and y about a fixed origin.
//
// Matrices are square, stored column by column with leading dimension equal to
// their order; arrays are passed as pointers to their first element (index 1 of
// the design). Every fatal condition ends the run inside the engine.
#pragma once

#include <cstdint>

namespace krige {

// Capacity of each matrix of the kriging matrix store of the tool.
inline constexpr int store_order = 757;

// Fills the nd x nd kriging matrix, nd = n + 2*idr + 1; ends the run on a repeated point.
void krigmat(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
             std::int32_t idr);

// Crout LU factorisation with implicit pivoting, in place. False when a row is entirely zero.
[[nodiscard]] bool ludcmp(double* a, std::int32_t n, std::int32_t* ipiv, double* rowscale);

// Solves with the factors of ludcmp; b is the right-hand side in, the solution out.
void lubksb(const double* a, std::int32_t n, const std::int32_t* ipiv, double* b);

// Builds the kriging matrix of the stations into a, leaves its LU factors there
// and its inverse in ainv.
void krigmatinv(double x0, double y0, const double* x, const double* y, double* a, double* ainv,
                std::int32_t n, std::int32_t idr);

// The kriged value at (xp, yp) from the inverse left by krigmatinv.
[[nodiscard]] double evalkrige(const double* ainv, double x0, double y0, const double* x,
                               const double* y, const double* rspstn, double xp, double yp,
                               std::int32_t n, std::int32_t idr);

// The kriged value at (xp, yp) by building and solving the point's own system.
[[nodiscard]] double pointkrige(double xp, double yp, double x0, double y0, const double* x,
                                const double* y, const double* rspstn, std::int32_t n,
                                std::int32_t idr);

// Solves a x = b in place (a becomes its LU factors); a singular system ends the run.
void lusolv(double* a, double* b, std::int32_t n);

}  // namespace krige
