// The fast paths' kriging matrix and transpose, built with the kernel flags
// so that their loops vectorise; the square root sets no errno.
#include "krige/internal/build.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "krige/internal/mat.hpp"
#include "krige/internal/pool.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace krige::detail {

namespace {

// The distances of columns bound[p] .. bound[p+1]-1 below the diagonal, then
// the copies above it of the tiles of rows in the same range: the parts
// write disjoint entries, and every copy reads a distance made before.
struct building {
  const double* x;
  const double* y;
  double* a;
  int n, nd, parts;
  std::vector<int> bound;
  std::vector<char> repeated;
};

constexpr int tile = 32;

void distances_part(void* ctx, int part) {
  building& b = *static_cast<building*>(ctx);
  bool repeated = false;
  for (int j = b.bound[part]; j < b.bound[part + 1]; ++j) {
    double* col = b.a + std::size_t(j) * b.nd;
    const double xj = b.x[j], yj = b.y[j];
    for (int i = j + 1; i < b.n; ++i) {
      const double dx = b.x[i] - xj;
      const double dy = b.y[i] - yj;
      col[i] = std::sqrt(dx * dx + dy * dy);
    }
    // Looked for apart, so that the loop above vectorises.
    for (int i = j + 1; i < b.n; ++i) repeated = repeated || col[i] == 0.0;
  }
  b.repeated[std::size_t(part)] = repeated ? 1 : 0;
}

void mirror_part(void* ctx, int part) {
  const building& b = *static_cast<const building*>(ctx);
  double* const a = b.a;
  const int n = b.n;
  const std::size_t nd = std::size_t(b.nd);
  // Whole tiles of rows: a part's bounds rounded to the tile.
  const auto edge = [&](int p) { return p == b.parts ? n : b.bound[p] / tile * tile; };
  for (int j0 = edge(part); j0 < edge(part + 1); j0 += tile)
    for (int i0 = j0; i0 < n; i0 += tile)
      for (int j = j0; j < std::min(n, j0 + tile); ++j)
        for (int i = std::max(i0, j + 1); i < std::min(n, i0 + tile); ++i)
          a[std::size_t(i) * nd + j] = a[std::size_t(j) * nd + i];
}

}  // namespace

// The kriging matrix of krigmat, built faster: each distance from the same
// operands, dx = x(i) - x(j) and dy = y(i) - y(j) for i > j, but column by
// column so that the compiler vectorises them, in shares of the columns, and
// copied above the diagonal in tiles. At a repeated point the flags of the
// attempt are put back and krigmat builds the matrix itself, stopping at the
// pair it always meets first.
void build_matrix(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
                  std::int32_t idr) {
  const int nd = static_cast<int>(order(n, idr));
  building b{x, y, a, n, nd, 1, {}, {}};
  // Parts of about equal area of the lower triangle, each worth a thread's start.
  b.parts = std::clamp(n / 96, 1, threads());
  b.bound.push_back(0);
  const double area = 0.5 * double(n) * n;
  for (int p = 1, j = 0; p < b.parts; ++p) {
    while (j < n && area - 0.5 * double(n - j) * (n - j) < area * p / b.parts) ++j;
    b.bound.push_back(std::max(j, b.bound.back()));
  }
  b.bound.push_back(n);
  b.repeated.assign(std::size_t(b.parts), 0);
  bool repeated = false;
  {
    textio::keep_fp_flags attempt;
    fanout(b.parts, distances_part, &b);
    for (const char r : b.repeated) repeated = repeated || r != 0;
    if (!repeated) attempt.let_stand();
  }
  if (repeated) {
    krigmat(x0, y0, x, y, a, n, idr);  // ends the run
    return;
  }
  fanout(b.parts, mirror_part, &b);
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
// stay in cache. Inside a tile, two rows of two columns at a time where the
// machine has two-lane vectors: the values only move.
void transpose(const double* a, std::int32_t n, double* t, std::int32_t r0, std::int32_t r1) {
  const auto at = [n](int i, int j) { return std::size_t(i) * n + j; };
  for (int i0 = r0; i0 < r1; i0 += tile)
    for (int j0 = 0; j0 < n; j0 += tile) {
      const int j1 = std::min(n, j0 + tile), i1 = std::min(r1, i0 + tile);
      int j = j0;
#if defined(__SSE2__)
      for (; j + 2 <= j1; j += 2) {
        const double* c0 = a + std::size_t(j) * n;
        const double* c1 = c0 + n;
        int i = i0;
        for (; i + 2 <= i1; i += 2) {
          const __m128d p = _mm_loadu_pd(c0 + i), q = _mm_loadu_pd(c1 + i);
          _mm_storeu_pd(t + at(i, j), _mm_unpacklo_pd(p, q));
          _mm_storeu_pd(t + at(i + 1, j), _mm_unpackhi_pd(p, q));
        }
        for (; i < i1; ++i) {
          t[at(i, j)] = c0[i];
          t[at(i, j + 1)] = c1[i];
        }
      }
#endif
      for (; j < j1; ++j)
        for (int i = i0; i < i1; ++i) t[at(i, j)] = a[std::size_t(j) * n + i];
    }
}

}  // namespace krige::detail
