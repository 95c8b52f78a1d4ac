// Reciprocal condition number in the 1-norm from LU factors: Hager's
// estimate of the norm of the inverse as refined by Higham, which needs a few
// solves with the factors and their transpose and no second factorisation.
#include "krige/internal/rcond.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "krige/internal/mat.hpp"
#include "krige/internal/pool.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace krige {
namespace {

using detail::ccolmat;
using detail::civec;
using detail::vec;

// Rows i = first .. n of a forward substitution of each of the K vectors b[k]:
// b(i) := finish(i, s), s = b(i) minus the terms t(i, j)*b(j) for j = 1 ..
// i-1 in ascending j. A row's chain of subtractions waits on each step, so
// four rows of every vector go side by side: they take the terms of the rows
// before them together, each in its own chain, then, in order, those of their
// own earlier rows once those are done. Each row's sum keeps its order.
template <int K, class Term, class Finish>
void forward_rows(const vec (&b)[K], int first, int n, Term t, Finish finish) {
  int i = first;
  for (; i + 3 <= n; i += 4) {
    double s[K][4];
    for (int k = 0; k < K; ++k)
      for (int r = 0; r < 4; ++r) s[k][r] = b[k](i + r);
    for (int j = 1; j < i; ++j) {
      const double t0 = t(i, j), t1 = t(i + 1, j), t2 = t(i + 2, j), t3 = t(i + 3, j);
      for (int k = 0; k < K; ++k) {
        const double bj = b[k](j);
        s[k][0] -= t0 * bj;
        s[k][1] -= t1 * bj;
        s[k][2] -= t2 * bj;
        s[k][3] -= t3 * bj;
      }
    }
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < K; ++k) {
        for (int q = 0; q < r; ++q) s[k][r] -= t(i + r, i + q) * b[k](i + q);
        b[k](i + r) = finish(i + r, s[k][r]);
      }
  }
  for (; i <= n; ++i)
    for (int k = 0; k < K; ++k) {
      double s = b[k](i);
      for (int j = 1; j < i; ++j) s -= t(i, j) * b[k](j);
      b[k](i) = finish(i, s);
    }
}

// The factors of ludcmp: P A = L U, with the interchanges of ipiv applied in
// order, and the matrix seen through the scale D as D A D (D = 1 without one).
// lut, when given, holds the same factors row by row, lut[(i-1)*n + j-1] =
// lu(i, j), so that the solve's rows run over contiguous memory.
struct factors {
  ccolmat lu;
  const double* lut;
  civec ipiv;
  const double* scale;
  int n;

  // b[k] := (D A D)^-1 b[k] = D^-1 A^-1 D^-1 b[k] for each of the K vectors,
  // side by side, each in the order of a solve of its own.
  template <int K>
  void solve(const vec (&b)[K]) const {
    if (lut != nullptr)
      solve_by(b, [this](int i, int j) { return lut[std::ptrdiff_t(i - 1) * n + (j - 1)]; });
    else
      solve_by(b, [this](int i, int j) { return lu(i, j); });
  }
  void solve(vec b) const { solve<1>({b}); }
  template <int K, class At>
  void solve_by(const vec (&b)[K], At at) const {
    for (int k = 0; k < K; ++k) {
      unscale(b[k]);
      for (int i = 1; i <= n; ++i) std::swap(b[k](i), b[k](ipiv(i)));
    }
    forward_rows(b, 2, n, at, [](int, double s) { return s; });
    // Each row's first term is the row just done: one row at a time, the
    // vectors' chains side by side.
    for (int i = n; i >= 1; --i) {
      double s[K];
      for (int k = 0; k < K; ++k) s[k] = b[k](i);
      for (int j = i + 1; j <= n; ++j) {
        const double t = at(i, j);
        for (int k = 0; k < K; ++k) s[k] -= t * b[k](j);
      }
      const double d = at(i, i);
      for (int k = 0; k < K; ++k) b[k](i) = s[k] / d;
    }
    for (int k = 0; k < K; ++k) unscale(b[k]);
  }

  // b := (D A D)^-T b, from A^T = U^T L^T P.
  void solve_transposed(vec b) const {
    unscale(b);
    forward_rows<1>(
        {b}, 1, n, [this](int i, int j) { return lu(j, i); },
        [this](int i, double s) { return s / lu(i, i); });
    for (int i = n - 1; i >= 1; --i) {
      double s = b(i);
      for (int j = i + 1; j <= n; ++j) s -= lu(j, i) * b(j);
      b(i) = s;
    }
    for (int i = n; i >= 1; --i) std::swap(b(i), b(ipiv(i)));
    unscale(b);
  }

  void unscale(vec b) const {
    if (scale == nullptr) return;
    for (int i = 1; i <= n; ++i) b(i) = b(i) / scale[i - 1];
  }
};

double sum_abs(const double* v, int n) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += std::fabs(v[i]);
  return s;
}

// The largest |v(i)|, the lowest i among equals.
int argmax_abs(const double* v, int n) {
  int best = 0;
  for (int i = 1; i < n; ++i)
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  return best + 1;
}

// Sign vector of v, with +1 for zero; true when it equals sgn already.
bool signs(const double* v, int n, double* sgn) {
  bool same = true;
  for (int i = 0; i < n; ++i) {
    const double s = v[i] >= 0.0 ? 1.0 : -1.0;
    if (s != sgn[i]) same = false;
    sgn[i] = s;
  }
  return same;
}

// Estimate of the 1-norm of B^-1 for B = D A D: a lower bound that is exact
// in most cases and rarely off by more than a factor of 3. x, sgn and alt: n
// each.
double inverse_norm(const factors& f, double* x, double* sgn, double* alt) {
  const int n = f.n;
  const int max_steps = 5;
  for (int i = 0; i < n; ++i) {
    x[i] = 1.0 / n;
    sgn[i] = 0.0;
  }
  if (n == 1) {
    f.solve(vec{x});
    return std::fabs(x[0]);
  }
  // An alternating test vector catches the matrices that fool the search. It
  // owes nothing to the search, so it is solved beside the search's first
  // vector.
  for (int i = 1; i <= n; ++i)
    alt[i - 1] = (i % 2 == 1 ? 1.0 : -1.0) * (1.0 + double(i - 1) / double(n - 1));
  f.solve<2>({vec{x}, vec{alt}});
  double est = sum_abs(x, n);
  signs(x, n, sgn);
  std::copy(sgn, sgn + n, x);
  f.solve_transposed(vec{x});
  int j = argmax_abs(x, n);
  for (int step = 2;; ++step) {
    std::fill(x, x + n, 0.0);
    x[j - 1] = 1.0;
    f.solve(vec{x});
    const double last = est;
    est = sum_abs(x, n);
    // Repeated signs, or no growth: the search has converged.
    if (signs(x, n, sgn) || est <= last) break;
    std::copy(sgn, sgn + n, x);
    f.solve_transposed(vec{x});
    const int jlast = j;
    j = argmax_abs(x, n);
    if (std::fabs(x[jlast - 1]) == std::fabs(x[j - 1]) || step >= max_steps) break;
  }
  const double a = 2.0 * sum_abs(alt, n) / (3.0 * n);
  return a > est ? a : est;
}

}  // namespace

namespace {

// Parts of a pass over the n columns of a, each worth a thread's start.
int column_parts(std::int32_t n) {
  return std::clamp(n / 64, 1, detail::threads());
}

// Columns a part of such a pass takes at a time: the parts take them as they
// go, so that a thread the system keeps waiting holds up the pass by no more
// than these.
constexpr int column_group = 16;

struct column_sums {
  const double* a;
  const double* scale;
  int n, parts;
  std::vector<double> big;  // per part: its largest column sum
  std::vector<char> nan;    // per part: a column sum was NaN
  detail::pieces cols{n, column_group};
};

// The columns a part takes, four at a time, four chains side by side, each
// summed down its column in order.
void column_sums_part(void* ctx, int part) {
  column_sums& c = *static_cast<column_sums*>(ctx);
  const ccolmat m{c.a, c.n};
  const double* const d = c.scale;
  double big = 0.0;
  bool nan = false;
  const auto take = [&](double s) {
    if (std::isnan(s)) nan = true;
    if (s > big) big = s;
  };
  // |a(i, j)|, scaled as D a D when there is a scale.
  const auto term = [&](int i, int j) {
    const double t = std::fabs(m(i, j));
    return d == nullptr ? t : d[i - 1] * t * d[j - 1];
  };
  for (int j0; (j0 = c.cols.take()) >= 0;) {
    const int j1 = c.cols.end(j0);
    int j = j0 + 1;
    for (; j + 3 <= j1; j += 4) {
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      for (int i = 1; i <= c.n; ++i) {
        s0 += term(i, j);
        s1 += term(i, j + 1);
        s2 += term(i, j + 2);
        s3 += term(i, j + 3);
      }
      take(s0);
      take(s1);
      take(s2);
      take(s3);
    }
    for (; j <= j1; ++j) {
      double s = 0.0;
      for (int i = 1; i <= c.n; ++i) s += term(i, j);
      take(s);
    }
  }
  c.big[std::size_t(part)] = big;
  c.nan[std::size_t(part)] = nan ? 1 : 0;
}

}  // namespace

double norm1(const double* a, std::int32_t n, const double* scale) {
  const textio::keep_fp_flags keep;
  column_sums c{a, scale, n, column_parts(n), {}, {}};
  c.big.assign(std::size_t(c.parts), 0.0);
  c.nan.assign(std::size_t(c.parts), 0);
  detail::fanout(c.parts, column_sums_part, &c);
  double big = 0.0;
  for (int p = 0; p < c.parts; ++p) {
    // A matrix holding a NaN has no norm worth trusting.
    if (c.nan[std::size_t(p)] != 0) return std::numeric_limits<double>::quiet_NaN();
    if (c.big[std::size_t(p)] > big) big = c.big[std::size_t(p)];
  }
  return big;
}

namespace {

struct row_bigs {
  const double* a;
  const double* scale;
  int n, parts;
  std::vector<double> big;               // per part: n largest scaled magnitudes of the rows
  detail::pieces cols{n, column_group};  // of this pass
};

// The largest scaled magnitude of each row over the columns a part takes,
// down each column, so that the loop runs over contiguous elements and the
// largest value is a select the compiler can vectorise.
void row_bigs_part(void* ctx, int part) {
  row_bigs& r = *static_cast<row_bigs*>(ctx);
  const ccolmat m{r.a, r.n};
  const double* const scale = r.scale;
  double* const b = r.big.data() + std::size_t(part) * r.n;
  for (int i = 0; i < r.n; ++i) b[i] = 0.0;
  for (int j0; (j0 = r.cols.take()) >= 0;) {
    for (int j = j0 + 1; j <= r.cols.end(j0); ++j) {
      const double sj = scale[j - 1];
      const double* col = &m(1, j);
      for (int i = 0; i < r.n; ++i) {
        const double t = scale[i] * std::fabs(col[i]) * sj;
        b[i] = t > b[i] ? t : b[i];
      }
    }
  }
}

}  // namespace

void equilibrate(const double* a, std::int32_t n, double* scale) {
  const textio::keep_fp_flags keep;
  for (int i = 0; i < n; ++i) scale[i] = 1.0;
  // Ruiz's iteration: each pass divides by the square root of the largest
  // scaled magnitude of the row; eight passes settle the kriging matrices.
  // The parts' largest values are joined in column order by the same select.
  row_bigs r{a, scale, n, column_parts(n), {}};
  r.big.resize(std::size_t(r.parts) * n);
  for (int pass = 0; pass < 8; ++pass) {
    r.cols.next = 0;
    detail::fanout(r.parts, row_bigs_part, &r);
    double* const big = r.big.data();
    for (int p = 1; p < r.parts; ++p) {
      const double* b = r.big.data() + std::size_t(p) * n;
      for (int i = 0; i < n; ++i) big[i] = b[i] > big[i] ? b[i] : big[i];
    }
    for (int i = 0; i < n; ++i)
      if (big[i] > 0.0 && std::isfinite(big[i])) scale[i] = scale[i] / std::sqrt(big[i]);
  }
  // Powers of two, so that D a D holds the same digits as a.
  for (int i = 0; i < n; ++i) {
    int e = 0;
    std::frexp(scale[i], &e);
    scale[i] = std::ldexp(1.0, e - 1);
  }
}

double rcond(const double* lu, const std::int32_t* ipiv, std::int32_t n, double anorm,
             const double* scale) {
  std::vector<double> space(detail::rcond_space(n));
  return detail::rcond_in(lu, ipiv, n, anorm, scale, space.data());
}

namespace detail {

double rcond_in(const double* lu, const std::int32_t* ipiv, std::int32_t n, double anorm,
                const double* scale, double* space, const double* lut) {
  const textio::keep_fp_flags keep;
  if (n < 1 || !(anorm > 0.0) || !std::isfinite(anorm)) return 0.0;
  const double inorm = inverse_norm(factors{ccolmat{lu, n}, lut, civec{ipiv}, scale, n}, space,
                                    space + n, space + 2 * n);
  if (!std::isfinite(inorm)) return 0.0;
  const double r = (1.0 / inorm) / anorm;
  return std::isfinite(r) ? r : 0.0;
}

}  // namespace detail

}  // namespace krige
