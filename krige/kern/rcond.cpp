// Reciprocal condition number in the 1-norm from LU factors: Hager's
// estimate of the norm of the inverse as refined by Higham, which needs a few
// solves with the factors and their transpose and no second factorisation.
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "krige/internal/mat.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"

namespace krige {
namespace {

using detail::ccolmat;
using detail::civec;
using detail::vec;

// The factors of ludcmp: P A = L U, with the interchanges of ipiv applied in
// order, and the matrix seen through the scale D as D A D (D = 1 without one).
struct factors {
  ccolmat lu;
  civec ipiv;
  const double* scale;
  int n;

  // b := (D A D)^-1 b = D^-1 A^-1 D^-1 b.
  void solve(vec b) const {
    unscale(b);
    for (int i = 1; i <= n; ++i) std::swap(b(i), b(ipiv(i)));
    for (int i = 2; i <= n; ++i) {
      double s = b(i);
      for (int j = 1; j < i; ++j) s -= lu(i, j) * b(j);
      b(i) = s;
    }
    for (int i = n; i >= 1; --i) {
      double s = b(i);
      for (int j = i + 1; j <= n; ++j) s -= lu(i, j) * b(j);
      b(i) = s / lu(i, i);
    }
    unscale(b);
  }

  // b := (D A D)^-T b, from A^T = U^T L^T P.
  void solve_transposed(vec b) const {
    unscale(b);
    for (int i = 1; i <= n; ++i) {
      double s = b(i);
      for (int j = 1; j < i; ++j) s -= lu(j, i) * b(j);
      b(i) = s / lu(i, i);
    }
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

double sum_abs(const std::vector<double>& v) {
  double s = 0.0;
  for (double t : v) s += std::fabs(t);
  return s;
}

// The largest |v(i)|, the lowest i among equals.
int argmax_abs(const std::vector<double>& v) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(v.size()); ++i)
    if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
  return best + 1;
}

// Sign vector of v, with +1 for zero; true when it equals sgn already.
bool signs(const std::vector<double>& v, std::vector<double>& sgn) {
  bool same = true;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double s = v[i] >= 0.0 ? 1.0 : -1.0;
    if (s != sgn[i]) same = false;
    sgn[i] = s;
  }
  return same;
}

// Estimate of the 1-norm of B^-1 for B = D A D: a lower bound that is exact
// in most cases and rarely off by more than a factor of 3.
double inverse_norm(const factors& f) {
  const int n = f.n;
  const int max_steps = 5;
  std::vector<double> x(n, 1.0 / n);
  std::vector<double> sgn(n, 0.0);
  f.solve(vec{x.data()});
  if (n == 1) return std::fabs(x[0]);
  double est = sum_abs(x);
  signs(x, sgn);
  x = sgn;
  f.solve_transposed(vec{x.data()});
  int j = argmax_abs(x);
  for (int step = 2;; ++step) {
    x.assign(n, 0.0);
    x[j - 1] = 1.0;
    f.solve(vec{x.data()});
    const double last = est;
    est = sum_abs(x);
    // Repeated signs, or no growth: the search has converged.
    if (signs(x, sgn) || est <= last) break;
    x = sgn;
    f.solve_transposed(vec{x.data()});
    const int jlast = j;
    j = argmax_abs(x);
    if (std::fabs(x[jlast - 1]) == std::fabs(x[j - 1]) || step >= max_steps) break;
  }
  // An alternating test vector catches the matrices that fool the search.
  for (int i = 1; i <= n; ++i)
    x[i - 1] = (i % 2 == 1 ? 1.0 : -1.0) * (1.0 + double(i - 1) / double(n - 1));
  f.solve(vec{x.data()});
  const double alt = 2.0 * sum_abs(x) / (3.0 * n);
  return alt > est ? alt : est;
}

}  // namespace

double norm1(const double* a, std::int32_t n, const double* scale) {
  const textio::keep_fp_flags keep;
  const ccolmat m{a, n};
  double big = 0.0;
  for (int j = 1; j <= n; ++j) {
    double s = 0.0;
    for (int i = 1; i <= n; ++i) {
      double t = std::fabs(m(i, j));
      if (scale != nullptr) t = scale[i - 1] * t * scale[j - 1];
      s += t;
    }
    // A matrix holding a NaN has no norm worth trusting.
    if (std::isnan(s)) return std::numeric_limits<double>::quiet_NaN();
    if (s > big) big = s;
  }
  return big;
}

void equilibrate(const double* a, std::int32_t n, double* scale) {
  const textio::keep_fp_flags keep;
  const ccolmat m{a, n};
  for (int i = 0; i < n; ++i) scale[i] = 1.0;
  // Ruiz's iteration: each pass divides by the square root of the largest
  // scaled magnitude of the row; eight passes settle the kriging matrices.
  std::vector<double> big(static_cast<std::size_t>(n));
  for (int pass = 0; pass < 8; ++pass) {
    for (int i = 1; i <= n; ++i) big[i - 1] = 0.0;
    // Down each column, so that the loop runs over contiguous elements and
    // the largest value is a select the compiler can vectorise.
    for (int j = 1; j <= n; ++j) {
      const double sj = scale[j - 1];
      const double* col = &m(1, j);
      double* b = big.data();
      for (int i = 0; i < n; ++i) {
        const double t = scale[i] * std::fabs(col[i]) * sj;
        b[i] = t > b[i] ? t : b[i];
      }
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
  const textio::keep_fp_flags keep;
  if (n < 1 || !(anorm > 0.0) || !std::isfinite(anorm)) return 0.0;
  const double inorm = inverse_norm(factors{ccolmat{lu, n}, civec{ipiv}, scale, n});
  if (!std::isfinite(inorm)) return 0.0;
  const double r = (1.0 / inorm) / anorm;
  return std::isfinite(r) ? r : 0.0;
}

}  // namespace krige
