// The fast paths' kriging matrix and transpose, built with the kernel flags
// so that their loops vectorise; the square root sets no errno.
#include "krige/internal/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "krige/internal/mat.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace krige::detail {

// The kriging matrix of krigmat, built faster: each distance from the same
// operands, dx = x(i) - x(j) and dy = y(i) - y(j) for i > j, but column by
// column so that the compiler vectorises them, and copied above the diagonal
// in tiles. At a repeated point the flags of the attempt are put back and
// krigmat builds the matrix itself, stopping at the pair it always meets first.
void build_matrix(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
                  std::int32_t idr) {
  const int nd = static_cast<int>(order(n, idr));
  bool repeated = false;
  {
    textio::keep_fp_flags attempt;
    for (int j = 0; j < n; ++j) {
      double* col = a + std::size_t(j) * nd;
      const double xj = x[j], yj = y[j];
      for (int i = j + 1; i < n; ++i) {
        const double dx = x[i] - xj;
        const double dy = y[i] - yj;
        col[i] = std::sqrt(dx * dx + dy * dy);
      }
      // Looked for apart, so that the loop above vectorises.
      for (int i = j + 1; i < n; ++i) repeated = repeated || col[i] == 0.0;
    }
    if (!repeated) attempt.let_stand();
  }
  if (repeated) {
    krigmat(x0, y0, x, y, a, n, idr);  // ends the run
    return;
  }
  constexpr int tile = 32;
  for (int j0 = 0; j0 < n; j0 += tile)
    for (int i0 = j0; i0 < n; i0 += tile)
      for (int j = j0; j < std::min(n, j0 + tile); ++j)
        for (int i = std::max(i0, j + 1); i < std::min(n, i0 + tile); ++i)
          a[std::size_t(i) * nd + j] = a[std::size_t(j) * nd + i];
  const colmat m{a, nd};
  for (int i = 1; i <= n; ++i) {
    m(i, i) = 0.0;
    m(n + 1, i) = 1.0;
    m(i, n + 1) = 1.0;
  }
  for (int k = 1; k <= idr; ++k) {
    for (int i = 1; i <= n; ++i) {
      const double px = ipow(x[i - 1] - x0, k);
      const double py = ipow(y[i - 1] - y0, k);
      m(i, n + 2 * k) = px;
      m(n + 2 * k, i) = px;
      m(i, n + 2 * k + 1) = py;
      m(n + 2 * k + 1, i) = py;
    }
  }
  for (int q = n + 1; q <= nd; ++q)
    for (int p = n + 1; p <= nd; ++p) m(p, q) = 0.0;
}

// Rows r0 .. r1-1 of t = the n x n column-major a row by row, in tiles that
// stay in cache.
void transpose(const double* a, std::int32_t n, double* t, std::int32_t r0, std::int32_t r1) {
  constexpr int tile = 32;
  for (int j0 = 0; j0 < n; j0 += tile)
    for (int i0 = r0; i0 < r1; i0 += tile) {
      const int j1 = std::min(n, j0 + tile), i1 = std::min(r1, i0 + tile);
      for (int j = j0; j < j1; ++j)
        for (int i = i0; i < i1; ++i) t[std::size_t(i) * n + j] = a[std::size_t(j) * n + i];
    }
}

}  // namespace krige::detail
