#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "tolvane/krige/krige.hpp"

namespace {

using dvec = std::vector<double>;
using ivec = std::vector<std::int32_t>;

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;

// The exact reciprocal condition number of a (n x n, column-major) from its
// explicit inverse; with a scale d, that of D a D.
double exact_rcond(const dvec& a, int n, const dvec& d = {}) {
  dvec lu = a, rs(n), inv(std::size_t(n) * n);
  ivec piv(n);
  EXPECT_TRUE(krige::ludcmp(lu.data(), n, piv.data(), rs.data()));
  for (int q = 0; q < n; ++q) {
    dvec b(n, 0.0);
    b[q] = 1.0;
    krige::lubksb(lu.data(), n, piv.data(), b.data());
    for (int p = 0; p < n; ++p) inv[p + std::size_t(q) * n] = b[p];
  }
  if (d.empty()) return 1.0 / (krige::norm1(a.data(), n) * krige::norm1(inv.data(), n));
  dvec dinv(n);
  for (int i = 0; i < n; ++i) dinv[i] = 1.0 / d[i];
  return 1.0 / (krige::norm1(a.data(), n, d.data()) * krige::norm1(inv.data(), n, dinv.data()));
}

// Factors and the estimate of a.
double estimate(const dvec& a, int n, const dvec& d = {}) {
  dvec lu = a, rs(n);
  ivec piv(n);
  EXPECT_TRUE(krige::ludcmp(lu.data(), n, piv.data(), rs.data()));
  const double* s = d.empty() ? nullptr : d.data();
  return krige::rcond(lu.data(), piv.data(), n, krige::norm1(a.data(), n, s), s);
}

// The estimate of the inverse's norm is a lower bound, so the estimate of the
// reciprocal is at least the exact value; it is rarely more than 3 times it.
void expect_close(double est, double exact, const char* what) {
  EXPECT_GE(est, exact * (1 - 1e-10)) << what;
  EXPECT_LE(est, 3.0 * exact) << what;
}

// The norm and the scale in their plain order, one column after another.
double plain_norm1(const dvec& a, int n, const double* d) {
  double big = 0.0;
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
      double t = std::fabs(a[std::size_t(j) * n + i]);
      if (d != nullptr) t = d[i] * t * d[j];
      s += t;
    }
    if (std::isnan(s)) return std::numeric_limits<double>::quiet_NaN();
    if (s > big) big = s;
  }
  return big;
}

dvec plain_scale(const dvec& a, int n) {
  dvec d(n, 1.0), big(n);
  for (int pass = 0; pass < 8; ++pass) {
    std::fill(big.begin(), big.end(), 0.0);
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double t = d[i] * std::fabs(a[std::size_t(j) * n + i]) * d[j];
        big[i] = t > big[i] ? t : big[i];
      }
    for (int i = 0; i < n; ++i)
      if (big[i] > 0.0 && std::isfinite(big[i])) d[i] = d[i] / std::sqrt(big[i]);
  }
  for (double& v : d) {
    int e = 0;
    std::frexp(v, &e);
    v = std::ldexp(1.0, e - 1);
  }
  return d;
}

// Shared among threads, the norms and the scale are those of the plain order
// bit for bit: a kriging matrix, a dense one of mixed magnitudes, and ones
// holding an infinity or a NaN in a late column.
TEST(Rcond, NormsAndScaleAreThoseOfThePlainOrderOnAnyThreads) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  struct matrix {
    std::string name;
    int n;
    dvec a;
  };
  std::vector<matrix> cases;
  {
    const int n = 600;
    dvec x(n), y(n);
    for (int i = 0; i < n; ++i) {
      x[i] = x0 + 30000.0 * u(gen);
      y[i] = y0 + 30000.0 * u(gen);
    }
    dvec a(std::size_t(n + 3) * (n + 3));
    krige::krigmat(x0, y0, x.data(), y.data(), a.data(), n, 1);
    cases.push_back({"kriging", n + 3, a});
  }
  dvec dense(std::size_t(517) * 517);
  for (double& v : dense) v = u(gen) * std::ldexp(1.0, static_cast<int>(40 * u(gen)));
  cases.push_back({"dense", 517, dense});
  dense[std::size_t(500) * 517 + 3] = std::numeric_limits<double>::infinity();
  cases.push_back({"infinite", 517, dense});
  dense[std::size_t(400) * 517 + 9] = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"nan", 517, dense});
  for (const matrix& c : cases) {
    const dvec want_d = plain_scale(c.a, c.n);
    const double want = plain_norm1(c.a, c.n, nullptr);
    const double want_scaled = plain_norm1(c.a, c.n, want_d.data());
    for (int t : {1, 2, 3, 0}) {
      krige::use_threads(t);
      const std::string what = c.name + " threads=" + std::to_string(t);
      dvec d(c.n, -1.0);
      krige::equilibrate(c.a.data(), c.n, d.data());
      for (int i = 0; i < c.n; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(d[i]), std::bit_cast<std::uint64_t>(want_d[i]))
            << what << " scale " << i;
      const double got = krige::norm1(c.a.data(), c.n);
      const double got_scaled = krige::norm1(c.a.data(), c.n, d.data());
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << what;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got_scaled), std::bit_cast<std::uint64_t>(want_scaled))
          << what << " scaled";
    }
  }
  krige::use_threads(0);
}

TEST(Rcond, SmallCasesAreExact) {
  // Identity, a diagonal, a 2 x 2 whose inverse norm the first step finds.
  EXPECT_EQ(estimate({1, 0, 0, 1}, 2), 1.0);
  EXPECT_DOUBLE_EQ(estimate({1, 0, 0, 1e-10}, 2), 1e-10);
  EXPECT_DOUBLE_EQ(estimate({4.0}, 1), 1.0);
  // rows (1, 2), (3, 4): |A|_1 = 6, A^-1 = (-2, 1; 1.5, -0.5), |A^-1|_1 = 3.5
  EXPECT_DOUBLE_EQ(estimate({1, 3, 2, 4}, 2), 1.0 / 21.0);
}

TEST(Rcond, SingularAndNonFiniteMatrices) {
  // rows (1, 2), (2, 4): the zero pivot is replaced, the estimate is tiny.
  EXPECT_LT(estimate({1, 2, 2, 4}, 2), 1e-19);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const dvec lu = {1, 0, 0, 1};
  const ivec piv = {1, 2};
  EXPECT_EQ(krige::rcond(lu.data(), piv.data(), 2, inf), 0.0);
  EXPECT_EQ(krige::rcond(lu.data(), piv.data(), 2, nan), 0.0);
  EXPECT_EQ(krige::rcond(lu.data(), piv.data(), 2, 0.0), 0.0);
  EXPECT_TRUE(std::isnan(krige::norm1(dvec{1, nan, 0, 1}.data(), 2)));
  // Factors whose inverse overflows.
  const dvec tiny = {1e-300, 0, 0, 1e-300};
  EXPECT_EQ(krige::rcond(tiny.data(), piv.data(), 2, 1e300), 0.0);
}

TEST(Rcond, RandomDenseSystemsAgreeWithTheExplicitInverse) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {2, 3, 5, 8, 17, 40, 101}) {
    for (int rep = 0; rep < 20; ++rep) {
      dvec a(std::size_t(n) * n);
      for (double& v : a) v = u(gen);
      // Some systems graded over many orders of magnitude, by rows and columns.
      if (rep % 2 == 1)
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) a[i + std::size_t(j) * n] *= std::pow(10.0, (i + 2 * j) % 9);
      expect_close(estimate(a, n), exact_rcond(a, n), "dense");
    }
  }
}

struct sites {
  dvec x, y;
};

sites scattered(int n, std::uint64_t seed, double spread, double offset) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-spread, spread);
  sites s;
  for (int i = 0; i < n; ++i) {
    s.x.push_back(x0 + offset + u(gen));
    s.y.push_back(y0 - offset + u(gen));
  }
  return s;
}

dvec kriging_matrix(const sites& s) {
  const int n = static_cast<int>(s.x.size());
  dvec a(std::size_t(n + 3) * (n + 3));
  krige::krigmat(x0, y0, s.x.data(), s.y.data(), a.data(), n, 1);
  return a;
}

// The estimate in its plain order: each substitution one row at a time,
// each row's sum in ascending j. lu is column-major and 0-based here.
double plain_rcond(const dvec& lu, const ivec& piv, int n, double anorm, const double* d) {
  const auto at = [&](int i, int j) { return lu[std::size_t(j - 1) * n + (i - 1)]; };
  const auto unscale = [&](dvec& b) {
    if (d != nullptr)
      for (int i = 0; i < n; ++i) b[i] = b[i] / d[i];
  };
  const auto solve = [&](dvec& b) {
    unscale(b);
    for (int i = 1; i <= n; ++i) std::swap(b[i - 1], b[piv[i - 1] - 1]);
    for (int i = 2; i <= n; ++i) {
      double s = b[i - 1];
      for (int j = 1; j < i; ++j) s -= at(i, j) * b[j - 1];
      b[i - 1] = s;
    }
    for (int i = n; i >= 1; --i) {
      double s = b[i - 1];
      for (int j = i + 1; j <= n; ++j) s -= at(i, j) * b[j - 1];
      b[i - 1] = s / at(i, i);
    }
    unscale(b);
  };
  const auto solve_t = [&](dvec& b) {
    unscale(b);
    for (int i = 1; i <= n; ++i) {
      double s = b[i - 1];
      for (int j = 1; j < i; ++j) s -= at(j, i) * b[j - 1];
      b[i - 1] = s / at(i, i);
    }
    for (int i = n - 1; i >= 1; --i) {
      double s = b[i - 1];
      for (int j = i + 1; j <= n; ++j) s -= at(j, i) * b[j - 1];
      b[i - 1] = s;
    }
    for (int i = n; i >= 1; --i) std::swap(b[i - 1], b[piv[i - 1] - 1]);
    unscale(b);
  };
  const auto sum_abs = [](const dvec& v) {
    double s = 0.0;
    for (double t : v) s += std::fabs(t);
    return s;
  };
  const auto argmax = [](const dvec& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
    return best;
  };
  const auto signs = [](const dvec& v, dvec& sgn) {
    bool same = true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double t = v[i] >= 0.0 ? 1.0 : -1.0;
      same = same && t == sgn[i];
      sgn[i] = t;
    }
    return same;
  };
  if (n < 1 || !(anorm > 0.0) || !std::isfinite(anorm)) return 0.0;
  dvec x(n, 1.0 / n), sgn(n, 0.0);
  solve(x);
  double est = std::fabs(x[0]);
  if (n > 1) {
    est = sum_abs(x);
    signs(x, sgn);
    x = sgn;
    solve_t(x);
    std::size_t j = argmax(x);
    for (int step = 2;; ++step) {
      std::fill(x.begin(), x.end(), 0.0);
      x[j] = 1.0;
      solve(x);
      const double last = est;
      est = sum_abs(x);
      if (signs(x, sgn) || est <= last) break;
      x = sgn;
      solve_t(x);
      const std::size_t jlast = j;
      j = argmax(x);
      if (std::fabs(x[jlast]) == std::fabs(x[j]) || step >= 5) break;
    }
    for (int i = 1; i <= n; ++i)
      x[i - 1] = (i % 2 == 1 ? 1.0 : -1.0) * (1.0 + double(i - 1) / double(n - 1));
    solve(x);
    const double alt = 2.0 * sum_abs(x) / (3.0 * n);
    est = alt > est ? alt : est;
  }
  if (!std::isfinite(est)) return 0.0;
  const double r = (1.0 / est) / anorm;
  return std::isfinite(r) ? r : 0.0;
}

// The substitutions take several rows side by side; every row's sum keeps
// its order, so the estimate is the plain order's, bit for bit, whatever the
// count of rows left over: dense systems of mixed magnitudes and kriging
// systems, plain and equilibrated.
TEST(Rcond, TheEstimateIsThatOfThePlainOrder) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 64, 101, 303}) {
    for (int kind = 0; kind < 3; ++kind) {
      dvec a;
      int nd = n;
      if (kind < 2) {
        a.resize(std::size_t(n) * n);
        for (double& v : a) v = u(gen) * (kind == 1 ? std::ldexp(1.0, int(30 * u(gen))) : 1.0);
      } else {
        a = kriging_matrix(scattered(n, 40 + n, 30000.0, 1e6));
        nd = n + 3;
      }
      dvec d(nd);
      krige::equilibrate(a.data(), nd, d.data());
      const double* const scales[] = {nullptr, d.data()};
      for (const double* scale : scales) {
        dvec lu = a, rs(nd);
        ivec piv(nd);
        ASSERT_TRUE(krige::ludcmp(lu.data(), nd, piv.data(), rs.data()));
        const double anorm = krige::norm1(a.data(), nd, scale);
        const double got = krige::rcond(lu.data(), piv.data(), nd, anorm, scale);
        const double want = plain_rcond(lu, piv, nd, anorm, scale);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << "n=" << nd << " kind " << kind << (scale ? " equilibrated" : "");
      }
    }
  }
}

TEST(Rcond, KrigingSystemsPlainAndEquilibrated) {
  for (int n : {3, 10, 60, 200}) {
    for (double offset : {0.0, 2e6}) {
      const sites s = scattered(n, 5 + n, 30000.0, offset);
      const dvec a = kriging_matrix(s);
      const int nd = n + 3;
      dvec d(nd);
      krige::equilibrate(a.data(), nd, d.data());
      expect_close(estimate(a, nd), exact_rcond(a, nd), "plain");
      expect_close(estimate(a, nd, d), exact_rcond(a, nd, d), "equilibrated");
      // The scale is a set of powers of two that brings every row near 1.
      for (int i = 0; i < nd; ++i) {
        int e = 0;
        EXPECT_EQ(std::frexp(d[i], &e), 0.5);
        double big = 0.0;
        for (int j = 0; j < nd; ++j)
          big = std::max(big, d[i] * std::fabs(a[i + std::size_t(j) * nd]) * d[j]);
        EXPECT_GT(big, 0.125);
        EXPECT_LE(big, 2.0);
      }
    }
  }
}

TEST(Krigmatinv, InfoGivesNormsScaleAndPivotsAndChangesNothingElse) {
  const sites s = scattered(30, 3, 20000.0, 0.0);
  const int n = 30, nd = 33;
  dvec a1(std::size_t(nd) * nd), inv1(a1.size()), a2(a1.size()), inv2(a1.size());
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a1.data(), inv1.data(), n, 1);
  static krige::luinfo info;
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a2.data(), inv2.data(), n, 1, &info);
  for (std::size_t k = 0; k < a1.size(); ++k) {
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a1[k]), std::bit_cast<std::uint64_t>(a2[k]));
    ASSERT_EQ(std::bit_cast<std::uint64_t>(inv1[k]), std::bit_cast<std::uint64_t>(inv2[k]));
  }
  const dvec m = kriging_matrix(s);
  dvec lu = m, rs(nd), d(nd);
  ivec piv(nd);
  ASSERT_TRUE(krige::ludcmp(lu.data(), nd, piv.data(), rs.data()));
  krige::equilibrate(m.data(), nd, d.data());
  EXPECT_EQ(info.anorm, krige::norm1(m.data(), nd));
  EXPECT_EQ(info.eqnorm, krige::norm1(m.data(), nd, d.data()));
  for (int i = 0; i < nd; ++i) {
    EXPECT_EQ(info.ipiv[i], piv[i]) << i;
    EXPECT_EQ(info.scale[i], d[i]) << i;
  }
  expect_close(krige::rcond(a2.data(), info.ipiv, nd, info.eqnorm, info.scale),
               exact_rcond(m, nd, d), "from krigmatinv");
}

// The estimate krigmatinv forms into info, beside the inversion when that is
// shared among threads and after it when not: the bits of rcond from the
// factors, on every path and thread count, the run's flags untouched by it;
// the norms and the scale the same on any number.
// Coordinates in degrees give a system badly conditioned and with subnormal
// entries (the estimate's own flags).
TEST(Krigmatinv, InfoHoldsTheEstimateOfItsFactors) {
  struct size_case {
    int n;
    double spread, offset;
  };
  const krige::path best = krige::current_path();
  for (const size_case c : {size_case{12, 25000.0, 0.0}, size_case{400, 30000.0, 0.0},
                            size_case{400, 1e-3, -x0 + 1e-4}}) {
    const sites s = scattered(c.n, 21, c.spread, c.offset);
    const int nd = c.n + 3;
    static krige::luinfo info;
    dvec a(std::size_t(nd) * nd), inv(a.size());
    std::vector<std::uint64_t> first;  // the norms and scale of the first run
    for (krige::path p :
         {krige::path::reference, krige::path::portable, krige::path::avx2, krige::path::avx512}) {
      if (!krige::use_path(p)) continue;
      for (int t : {1, 2, 0}) {
        krige::use_threads(t);
        const std::string what = std::string(krige::path_name(p)) + " n=" + std::to_string(c.n) +
                                 " spread=" + std::to_string(c.spread) +
                                 " threads=" + std::to_string(krige::thread_count());
        std::feclearexcept(FE_ALL_EXCEPT);
        krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), inv.data(), c.n, 1);
        const int without = std::fetestexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        info.rcond = -1.0;
        krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), inv.data(), c.n, 1, &info);
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), without) << what;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(info.rcond),
                  std::bit_cast<std::uint64_t>(
                      krige::rcond(a.data(), info.ipiv, nd, info.eqnorm, info.scale)))
            << what;
        EXPECT_GT(info.rcond, 0.0) << what;
        std::vector<std::uint64_t> bits = {std::bit_cast<std::uint64_t>(info.anorm),
                                           std::bit_cast<std::uint64_t>(info.eqnorm)};
        for (int i = 0; i < nd; ++i) bits.push_back(std::bit_cast<std::uint64_t>(info.scale[i]));
        if (first.empty()) first = bits;
        EXPECT_EQ(bits, first) << what;
      }
    }
  }
  krige::use_threads(0);
  krige::use_path(best);
}

#if defined(__x86_64__) || defined(__i386__)
unsigned status_bits() {
  return _mm_getcsr() & 0x3fu;
}
void set_status_bits(unsigned b) {
  _mm_setcsr((_mm_getcsr() & ~0x3fu) | b);
}
#else
unsigned status_bits() {
  return static_cast<unsigned>(std::fetestexcept(FE_ALL_EXCEPT));
}
void set_status_bits(unsigned b) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(static_cast<int>(b));
}
#endif

TEST(Rcond, FloatingPointFlagsAreLeftAsTheyWere) {
  // A matrix whose norm overflows and whose equilibration and solves are
  // inexact and underflow; the flags before the call must be those after it.
  const double big = 1e308;
  const dvec a = {big, big, 1e-310, big};
  const sites s = scattered(12, 9, 25000.0, 0.0);
  const int nd = 15;
  static krige::luinfo info;
  dvec ka(std::size_t(nd) * nd), kinv(ka.size());
  for (unsigned before : {0u, 0x01u, 0x02u, 0x08u | 0x20u, 0x3fu}) {
    set_status_bits(before);
    const double an = krige::norm1(a.data(), 2);
    dvec d(2);
    krige::equilibrate(a.data(), 2, d.data());
    const ivec piv = {1, 2};
    const dvec lu = {1e-300, 1e300, 1e300, 1e-300};
    const double r = krige::rcond(lu.data(), piv.data(), 2, an, d.data());
    EXPECT_EQ(status_bits(), before) << "norm, scale and estimate";
    EXPECT_TRUE(std::isinf(an));
    EXPECT_EQ(r, 0.0);
    // The norms of krigmatinv's info; the factorisation itself may raise
    // inexact, so only that flag is allowed to appear.
    set_status_bits(before);
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), ka.data(), kinv.data(), 12, 1);
    const unsigned without = status_bits();
    set_status_bits(before);
    krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), ka.data(), kinv.data(), 12, 1, &info);
    (void)krige::rcond(ka.data(), info.ipiv, nd, info.eqnorm, info.scale);
    EXPECT_EQ(status_bits(), without) << "krigmatinv with info";
  }
  set_status_bits(0);
}

}  // namespace
