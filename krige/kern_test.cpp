// Every kernel path against the reference loops, bit for bit, on random
// systems of many sizes, for several thread counts.
#include "krige/internal/kern.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/support.hpp"
#include "tolvane/krige/krige.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;

using dvec = std::vector<double>;
using ivec = std::vector<std::int32_t>;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Zeros of both signs, subnormals, non-finite and extreme values, which the
// kernels' inputs are salted with.
constexpr double odd[] = {0.0, -0.0, 4.9e-324, -2.2e-308, inf, -inf, nan, 1e300, -1e-300};

// A path and one of its tunings (-1: the path's one table, the reference's).
struct kernel_variant {
  krige::path path;
  int tuning;
};

// Every tuning of every fast path the CPU runs, not only the one start-up
// chooses for it.
std::vector<kernel_variant> fast_paths() {
  std::vector<kernel_variant> out;
  for (krige::path p : {krige::path::portable, krige::path::avx2, krige::path::avx512})
    for (int i = 0; i < krige::detail::tunings_of(p).count; ++i) out.push_back({p, i});
  return out;
}

// The reference loops, then fast_paths().
std::vector<kernel_variant> all_paths() {
  std::vector<kernel_variant> out = fast_paths();
  out.insert(out.begin(), kernel_variant{krige::path::reference, -1});
  return out;
}

bool use(const kernel_variant& v) {
  return v.tuning < 0 ? krige::use_path(v.path) : krige::detail::use_tuning(v.path, v.tuning);
}

std::string name(const kernel_variant& v) {
  std::string s = krige::path_name(v.path);
  if (v.tuning >= 0) s = s + " " + krige::detail::tunings_of(v.path).list[v.tuning].name;
  return s;
}

std::vector<int> thread_counts() {
  krige::use_threads(0);
  const int all = krige::thread_count();
  std::vector<int> out{1, 2, 3};
  if (all > 3) out.push_back(all);
  return out;
}

// Restores the engine's default path and threads after each test.
class Kernels : public ::testing::Test {
 protected:
  void TearDown() override {
    krige::use_path(best_);
    krige::use_threads(0);
  }
  krige::path best_ = krige::current_path();
};

using support::expect_same_bits;

struct system {
  int n = 0, idr = 1, nd = 0;
  dvec x, y, rsp, a, ainv;
};

// Stations scattered around the drift origin over `spread` feet; the inverse
// comes from the reference path.
system random_system(int n, int idr, double spread, std::mt19937_64& gen) {
  system s;
  s.n = n;
  s.idr = idr;
  s.nd = n + 2 * idr + 1;
  std::uniform_real_distribution<double> d(-spread, spread);
  std::uniform_real_distribution<double> r(-50.0, 150.0);
  for (int i = 0; i < n; ++i) {
    s.x.push_back(x0 + d(gen));
    s.y.push_back(y0 + d(gen));
    s.rsp.push_back(r(gen));
  }
  s.a.resize(std::size_t(s.nd) * s.nd);
  s.ainv.resize(s.a.size());
  krige::use_path(krige::path::reference);
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), s.a.data(), s.ainv.data(), n, idr);
  return s;
}

// Targets spread like the stations, some exactly at stations.
void random_targets(const system& s, int m, double spread, std::mt19937_64& gen, dvec& xp,
                    dvec& yp) {
  std::uniform_real_distribution<double> d(-spread, spread);
  xp.clear();
  yp.clear();
  for (int k = 0; k < m; ++k) {
    if (s.n > 0 && k % 7 == 3) {
      xp.push_back(s.x[k % s.n]);
      yp.push_back(s.y[k % s.n]);
    } else {
      xp.push_back(x0 + d(gen));
      yp.push_back(y0 + d(gen));
    }
  }
}

dvec reference_estimates(const system& s, const dvec& xp, const dvec& yp) {
  dvec want;
  for (std::size_t k = 0; k < xp.size(); ++k)
    want.push_back(krige::evalkrige(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), s.rsp.data(),
                                    xp[k], yp[k], s.n, s.idr));
  return want;
}

// The sticky flags a computation raises, the denormal-operand flag included.
unsigned flags_of(const std::function<void()>& work) {
  support::clear_fp_flags();
  work();
  unsigned f = static_cast<unsigned>(std::fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT));
#if defined(__x86_64__) || defined(__i386__)
  if ((_mm_getcsr() & 0x2u) != 0) f |= 0x10000u;
#endif
  return f;
}

dvec block_estimates(const system& s, const dvec& xp, const dvec& yp) {
  dvec got(xp.size(), -1.0);
  krige::evalblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), s.rsp.data(), xp.data(),
                   yp.data(), got.data(), static_cast<std::int32_t>(xp.size()), s.n, s.idr);
  return got;
}

TEST_F(Kernels, BlockEstimatesMatchEvalkrigeOnEveryPath) {
  std::mt19937_64 gen(5);
  const std::vector<int> sizes = {1, 2, 5, 6, 7, 8, 9, 13, 17, 40, 63, 101, 255, 750};
  const std::vector<int> threads = thread_counts();
  for (int n : sizes) {
    for (int idr : {0, 1, 2}) {
      const system s = random_system(n, idr, 30000.0, gen);
      dvec xp, yp;
      random_targets(s, n > 300 ? 300 : 1 + (n * 13) % 97, 35000.0, gen, xp, yp);
      const dvec want = reference_estimates(s, xp, yp);
      for (const kernel_variant& p : fast_paths()) {
        ASSERT_TRUE(use(p));
        for (int t : threads) {
          krige::use_threads(t);
          expect_same_bits(block_estimates(s, xp, yp), want,
                           name(p) + " n=" + std::to_string(n) + " idr=" + std::to_string(idr) +
                               " threads=" + std::to_string(t));
        }
      }
    }
  }
}

// What weightsblock and unitvariances say of their rows (nd values each) as
// their threads make them.
struct rows_seen {
  const dvec* got;
  const dvec* want;
  int nd;
  std::vector<std::atomic<int>> times;  // how often each row was said made
  std::atomic<int> early;               // rows said made before they were whole
  bool nan_matches_nan = false;
  std::atomic<int> ranges{0};  // calls of the hook

  static void note(void* ctx, std::int32_t k0, std::int32_t k1) {
    rows_seen& r = *static_cast<rows_seen*>(ctx);
    r.ranges.fetch_add(1);
    for (std::int32_t k = k0; k < k1; ++k) {
      r.times[std::size_t(k)].fetch_add(1);
      for (std::size_t at = std::size_t(k) * r.nd; at < std::size_t(k + 1) * r.nd; ++at) {
        const double g = (*r.got)[at], w = (*r.want)[at];
        if (std::memcmp(&g, &w, sizeof g) != 0 &&
            !(r.nan_matches_nan && std::isnan(g) && std::isnan(w))) {
          r.early.fetch_add(1);
          break;
        }
      }
    }
  }

  void expect_each_row_once(const std::string& what) const {
    for (std::size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(times[k].load(), 1) << what << " row " << k;
    EXPECT_EQ(early.load(), 0) << what;
  }
};

TEST_F(Kernels, BlockSolutionsMatchKrigweightsOnEveryPath) {
  std::mt19937_64 gen(6);
  for (int n : {1, 4, 7, 9, 30, 101, 750}) {
    for (int idr : {0, 1}) {
      const system s = random_system(n, idr, 30000.0, gen);
      dvec xp, yp;
      random_targets(s, n > 300 ? 70 : 1 + (n * 11) % 45, 35000.0, gen, xp, yp);
      const int m = static_cast<int>(xp.size());
      dvec want(std::size_t(m) * s.nd);
      for (int k = 0; k < m; ++k)
        krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp[k], yp[k],
                           &want[std::size_t(k) * s.nd], n, idr);
      for (const kernel_variant& p : fast_paths()) {
        ASSERT_TRUE(use(p));
        for (int t : thread_counts()) {
          krige::use_threads(t);
          dvec got(want.size(), -1.0);
          // Every row is said made once, and only once it is whole.
          rows_seen seen{&got, &want, s.nd, std::vector<std::atomic<int>>(std::size_t(m)), {}};
          krige::weightsblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(),
                              got.data(), m, n, idr, {rows_seen::note, &seen});
          const std::string what = name(p) + " n=" + std::to_string(n) +
                                   " idr=" + std::to_string(idr) + " threads=" + std::to_string(t);
          expect_same_bits(got, want, what);
          seen.expect_each_row_once(what);
        }
      }
    }
  }
}

// A block of the tools' size on every thread count: its rows come in few
// ranges (tolvane-factors keeps a checksum of each, up to 64), and still
// once each.
TEST_F(Kernels, ABlockOfSolutionsIsSaidMadeInFewRanges) {
  std::mt19937_64 gen(10);
  const system s = random_system(750, 1, 30000.0, gen);
  dvec xp, yp;
  random_targets(s, 1024, 35000.0, gen, xp, yp);
  const int m = static_cast<int>(xp.size());
  dvec want(std::size_t(m) * s.nd);
  for (int k = 0; k < m; ++k)
    krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp[k], yp[k],
                       &want[std::size_t(k) * s.nd], s.n, 1);
  for (const kernel_variant& p : fast_paths()) {
    ASSERT_TRUE(use(p));
    for (int t : {1, 2, 3, 8, 0}) {
      krige::use_threads(t);
      dvec got(want.size(), -1.0);
      rows_seen seen{&got, &want, s.nd, std::vector<std::atomic<int>>(std::size_t(m)), {}};
      krige::weightsblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(),
                          got.data(), m, s.n, 1, {rows_seen::note, &seen});
      const std::string what = name(p) + " threads=" + std::to_string(t);
      expect_same_bits(got, want, what);
      seen.expect_each_row_once(what);
      EXPECT_LE(seen.ranges.load(), 48) << what;
    }
  }
}

// One pass of solutions and variances: the solutions krigweights gives, the
// variances unitvariances gives from them and from the right-hand sides that
// the first hook fills, each row said made once by each hook, and only once
// it is whole (the right-hand sides are not there before the first hook).
TEST_F(Kernels, SolutionsAndVariancesInOnePassAreThoseOfTheTwoCalls) {
  std::mt19937_64 gen(9);
  for (int n : {1, 9, 101, 750}) {
    const system s = random_system(n, 1, 30000.0, gen);
    dvec xp, yp;
    random_targets(s, n > 300 ? 150 : 1 + (n * 7) % 41, 35000.0, gen, xp, yp);
    const int m = static_cast<int>(xp.size());
    dvec g(std::size_t(n) * n), want_w(std::size_t(m) * s.nd), want_b(want_w.size()), want_v(m);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        g[std::size_t(i) * n + j] = std::hypot(s.x[i] - s.x[j], s.y[i] - s.y[j]);
    for (int k = 0; k < m; ++k) {
      krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp[k], yp[k],
                         &want_w[std::size_t(k) * s.nd], n, 1);
      krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp[k], yp[k], &want_b[std::size_t(k) * s.nd],
                     n, 1);
    }
    krige::use_path(krige::path::reference);
    krige::unitvariances(g.data(), want_w.data(), s.nd, want_b.data(), s.nd, want_v.data(), m, n);
    struct filling {
      rows_seen seen;
      const system* s;
      const dvec *xp, *yp;
      dvec* b;
      static void fill(void* ctx, std::int32_t k0, std::int32_t k1) {
        filling& f = *static_cast<filling*>(ctx);
        rows_seen::note(&f.seen, k0, k1);
        for (std::int32_t k = k0; k < k1; ++k)
          krige::krigrhs(x0, y0, f.s->x.data(), f.s->y.data(), (*f.xp)[k], (*f.yp)[k],
                         f.b->data() + std::size_t(k) * f.s->nd, f.s->n, 1);
      }
    };
    for (const kernel_variant& p : fast_paths()) {
      ASSERT_TRUE(use(p));
      for (int t : thread_counts()) {
        krige::use_threads(t);
        dvec w(want_w.size(), -1.0), b(want_b.size(), NAN), v(m, -1.0);
        filling f{{&w, &want_w, s.nd, std::vector<std::atomic<int>>(std::size_t(m)), {}},
                  &s,
                  &xp,
                  &yp,
                  &b};
        rows_seen varied{&v, &want_v, 1, std::vector<std::atomic<int>>(std::size_t(m)), {}};
        krige::weightsvariances(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(),
                                w.data(), m, n, 1, g.data(), b.data(), s.nd, v.data(),
                                {filling::fill, &f}, {rows_seen::note, &varied});
        const std::string what =
            name(p) + " n=" + std::to_string(n) + " threads=" + std::to_string(t);
        expect_same_bits(w, want_w, what + " solutions");
        expect_same_bits(v, want_v, what + " variances");
        f.seen.expect_each_row_once(what + " solved");
        varied.expect_each_row_once(what + " varied");
      }
    }
  }
}

TEST_F(Kernels, KrigweightsAtAStationAreOneThereAndSumToOne) {
  // The weights are those evalkrige sums: at a station the weight is one there
  // and zero elsewhere, up to rounding, and their sum is one.
  std::mt19937_64 gen(7);
  const system s = random_system(25, 1, 20000.0, gen);
  dvec w(s.nd);
  krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), s.x[4], s.y[4], w.data(), s.n,
                     s.idr);
  double sum = 0.0;
  for (int j = 0; j < s.n; ++j) {
    EXPECT_NEAR(w[j], j == 4 ? 1.0 : 0.0, 1e-9) << j;
    sum += w[j];
  }
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

TEST_F(Kernels, WorkersHandBackTheFlagsOfTheirShare) {
  // A denormal station response, an overflowing target, infinite responses: the flags after the
  // block estimate are those of the scalar loop, whichever thread raised them, and lanes that
  // repeat a target to fill a block raise nothing new.
  std::mt19937_64 gen(8);
  system s = random_system(200, 1, 20000.0, gen);
  struct variant {
    const char* what;
    double xp, yp, rsp0, rsp1;
  };
  const variant variants[] = {
      {"clean", x0 + 100.0, y0 - 300.0, 1.0, 2.0},
      {"denormal response", x0 + 100.0, y0 - 300.0, 5e-324, 2.0},
      {"overflowing coordinate", 1e300, -1e300, 1.0, 2.0},
      {"infinite responses of both signs", x0, y0, inf, -inf},
  };
  for (const variant& v : variants) {
    s.rsp[0] = v.rsp0;
    s.rsp[1] = v.rsp1;
    for (int m : {1, 5, 1001}) {  // the last one is shared among threads
      dvec xp, yp;
      random_targets(s, m, 20000.0, gen, xp, yp);
      xp[m - 1] = v.xp;  // the odd target last, where the block's rest lanes repeat it
      yp[m - 1] = v.yp;
      const unsigned want = flags_of([&] { reference_estimates(s, xp, yp); });
      EXPECT_EQ(want == 0, v.rsp0 == 1.0 && v.xp == x0 + 100.0) << v.what;  // the case is real
      for (const kernel_variant& p : fast_paths()) {
        ASSERT_TRUE(use(p));
        for (int t : thread_counts()) {
          krige::use_threads(t);
          EXPECT_EQ(flags_of([&] { block_estimates(s, xp, yp); }), want)
              << v.what << " m=" << m << " " << name(p) << " threads=" << t;
        }
      }
    }
  }
}

// Every double bit for bit, except that any NaN matches any NaN.
void expect_same_numbers(const dvec& got, const dvec& want, const std::string& what) {
  expect_same_bits(got, want, what, true);
}

// Factors, pivots, scales and result of one LU kernel; the pivots and scales
// start as values no kernel writes, so that what it leaves alone shows.
struct factors {
  bool ok = false;
  dvec a, scale;
  ivec ipiv;
};

factors factorise(bool (*lu)(double*, std::int32_t, std::int32_t*, double*), const dvec& m) {
  const int n = static_cast<int>(std::sqrt(double(m.size())));
  factors f{false, m, dvec(n, -3.0), ivec(n, -7)};
  f.ok = lu(f.a.data(), n, f.ipiv.data(), f.scale.data());
  return f;
}

void expect_same_factors(const factors& got, const factors& want, const std::string& what) {
  EXPECT_EQ(got.ok, want.ok) << what;
  EXPECT_EQ(got.ipiv, want.ipiv) << what;
  expect_same_numbers(got.a, want.a, what + " factors");
  expect_same_numbers(got.scale, want.scale, what + " rowscale");
}

// Column-major storage of a square matrix given row by row.
dvec colmajor(const std::vector<dvec>& rows) {
  const std::size_t n = rows.size();
  dvec a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a[i + j * n] = rows[i][j];
  return a;
}

// A random n x n matrix; with `small` its entries are integers -3 .. 3, whose
// elimination meets exact zeros.
dvec random_matrix(int n, bool small, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  std::uniform_int_distribution<int> k(-3, 3);
  dvec a(std::size_t(n) * n);
  for (double& v : a) v = small ? k(gen) : d(gen);
  return a;
}

struct lu_case {
  std::string name;
  dvec a;
};

// Matrices that reach every branch of the factorisation: ties and exact zeros
// in the pivot search, zero rows, rows and columns repeated, non-finite
// entries, overflow inside the sums, and orders that leave partial panels and
// partial vectors.
std::vector<lu_case> lu_cases() {
  std::mt19937_64 gen(11);
  std::vector<lu_case> out = {
      {"tie", colmajor({{1, 0}, {1, 1}})},
      {"zero pivot", colmajor({{0, 1}, {0, 1}})},
      {"last pivot zero", colmajor({{1, 2}, {2, 4}})},
      {"one by one", {3.0}},
      {"zero row", colmajor({{1, 2, 3}, {0, 0, 0}, {4, 5, 6}})},
      {"zero and NaN row", colmajor({{1, 2, 3}, {nan, -0.0, nan}, {4, 5, 6}})},
      {"zero column", colmajor({{0, 1, 2}, {0, 3, 4}, {0, 5, 7}})},
  };
  // The larger orders take many steps, each shared among threads.
  for (int n : {2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 70, 131, 330, 520}) {
    const std::string size = " n=" + std::to_string(n);
    out.push_back({"random" + size, random_matrix(n, false, gen)});
    out.push_back({"integers" + size, random_matrix(n, true, gen)});
    // The leading block zero: the first pivots come from below, some exactly zero.
    dvec lead = random_matrix(n, true, gen);
    for (int j = 0; j < (n + 1) / 2; ++j)
      for (int i = 0; i < (n + 1) / 2; ++i) lead[i + std::size_t(j) * n] = 0.0;
    out.push_back({"zero leading block" + size, lead});
    // Rows equal to others and a column twice another: exact zeros late in the elimination.
    dvec rep = random_matrix(n, true, gen);
    for (int j = 0; j < n; ++j) {
      for (int i = 2; i < n; i += 3) rep[i + std::size_t(j) * n] = rep[i / 3 + std::size_t(j) * n];
    }
    if (n > 3)
      for (int i = 0; i < n; ++i)
        rep[i + std::size_t(n - 2) * n] = 2.0 * rep[i + std::size_t(1) * n];
    out.push_back({"repeated rows" + size, rep});
    dvec last = random_matrix(n, false, gen);
    for (int j = 0; j < n; ++j) last[n - 1 + std::size_t(j) * n] = 0.0;
    out.push_back({"last row zero" + size, last});
    dvec odd = random_matrix(n, false, gen);
    odd[std::size_t(n) * n / 3] = nan;
    odd[std::size_t(n) * n / 2 + 1] = inf;
    odd[std::size_t(n) * n - 1] = -inf;
    out.push_back({"NaN and infinite" + size, odd});
    dvec big = random_matrix(n, false, gen);
    for (std::size_t k = 0; k < big.size(); k += 5) big[k] *= 1e300;
    out.push_back({"overflow" + size, big});
    dvec tiny = random_matrix(n, false, gen);
    for (std::size_t k = 0; k < tiny.size(); k += 3) tiny[k] *= 1e-310;
    out.push_back({"subnormal" + size, tiny});
  }
  return out;
}

TEST_F(Kernels, LuMatchesLudcmpOnEveryPathAndThreadCount) {
  const std::vector<int> threads = thread_counts();
  for (const lu_case& c : lu_cases()) {
    factors want;
    [[maybe_unused]] const unsigned want_flags =
        flags_of([&] { want = factorise(krige::ludcmp, c.a); });
    for (const kernel_variant& p : fast_paths()) {
      ASSERT_TRUE(use(p));
      unsigned one_thread = 0;
      for (int t : threads) {
        krige::use_threads(t);
        const std::string what = name(p) + " " + c.name + " threads=" + std::to_string(t);
        factors got;
        const unsigned raised = flags_of([&] { got = factorise(krige::detail::active().lu, c.a); });
        // The flags raised on the workers reach the caller: the same on any
        // thread count, and ludcmp's. Clang's default floating-point model
        // may compare quietly where it vectorises, so there only the first.
        if (t == 1) one_thread = raised;
        EXPECT_EQ(raised, one_thread) << what;
#if !defined(__clang__)
        EXPECT_EQ(raised, want_flags) << what;
#endif
        expect_same_factors(got, want, what);
      }
    }
  }
}

struct inv_case {
  std::string name;
  int n, idr;
  double x0, y0, spread;
  int odd = 0;  // stations given a NaN, an infinite and a huge coordinate
};

// Kriging systems of many orders, around the usual origin and, for huge and
// tiny coordinates, around 0; the largest once.
std::vector<inv_case> inv_cases() {
  std::vector<inv_case> out;
  for (int n : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 250, 501, 750})
    out.push_back({"n=" + std::to_string(n), n, 1, x0, y0, 30000.0});
  for (int n : {1, 4, 29, 60}) {
    const std::string size = " n=" + std::to_string(n);
    out.push_back({"ordinary" + size, n, 0, x0, y0, 30000.0});
    out.push_back({"quadratic drift" + size, n, 2, x0, y0, 30000.0});
    out.push_back({"huge" + size, n, 1, 0.0, 0.0, 1e150});
    out.push_back({"overflowing" + size, n, 1, 0.0, 0.0, 1e155});
    out.push_back({"tiny" + size, n, 1, 0.0, 0.0, 1e-150});
    out.push_back({"subnormal" + size, n, 1, 0.0, 0.0, 1e-155});
    if (n > 3) out.push_back({"non-finite" + size, n, 1, x0, y0, 30000.0, 3});
  }
  return out;
}

struct inv_result {
  dvec a, ainv;
};

struct coords {
  dvec x, y;
};

coords inv_stations(const inv_case& c) {
  std::mt19937_64 gen(std::hash<std::string>{}(c.name));
  std::uniform_real_distribution<double> d(-c.spread, c.spread);
  coords s;
  for (int i = 0; i < c.n; ++i) {
    s.x.push_back(c.x0 + d(gen));
    s.y.push_back(c.y0 + d(gen));
  }
  if (c.odd > 0) {
    s.x[1] = nan;
    s.y[c.n / 2] = inf;
    s.x[c.n - 1] = 1e200;
  }
  return s;
}

inv_result invert(const inv_case& c, const coords& s) {
  const std::size_t nd = std::size_t(c.n) + 2 * c.idr + 1;
  inv_result r{dvec(nd * nd, -1.0), dvec(nd * nd, -2.0)};
  krige::krigmatinv(c.x0, c.y0, s.x.data(), s.y.data(), r.a.data(), r.ainv.data(), c.n, c.idr);
  return r;
}

TEST_F(Kernels, KrigmatinvMatchesTheReferenceOnEveryPathAndThreadCount) {
  const std::vector<int> threads = thread_counts();
  for (const inv_case& c : inv_cases()) {
    const coords s = inv_stations(c);
    krige::use_path(krige::path::reference);
    const inv_result want = invert(c, s);
    // The factors through the kernel table as well: pivots and scales.
    dvec m(want.a.size());
    krige::krigmat(c.x0, c.y0, s.x.data(), s.y.data(), m.data(), c.n, c.idr);
    const factors fwant = factorise(krige::ludcmp, m);
    for (const kernel_variant& p : fast_paths()) {
      ASSERT_TRUE(use(p));
      const std::string what = name(p) + " " + c.name;
      expect_same_factors(factorise(krige::detail::active().lu, m), fwant, what);
      // The largest system on every thread count would be slow; once on all threads.
      for (int t : c.n > 300 ? std::vector<int>{threads.back()} : threads) {
        krige::use_threads(t);
        const inv_result got = invert(c, s);
        expect_same_numbers(got.a, want.a, what + " threads=" + std::to_string(t) + " factors");
        expect_same_numbers(got.ainv, want.ainv,
                            what + " threads=" + std::to_string(t) + " inverse");
      }
    }
  }
}

TEST_F(Kernels, KrigmatinvRaisesTheFlagsOfTheReference) {
  const std::vector<int> threads = thread_counts();
  const std::vector<inv_case> cases = {
      {"normal", 200, 1, x0, y0, 30000.0},
      {"overflowing", 90, 1, 0.0, 0.0, 1e155},
      {"subnormal", 40, 1, 0.0, 0.0, 1e-155},
      {"non-finite", 70, 1, x0, y0, 30000.0, 3},
  };
  for (const inv_case& c : cases) {
    const coords s = inv_stations(c);
    krige::use_path(krige::path::reference);
    const unsigned want = flags_of([&] { invert(c, s); });
    EXPECT_EQ(want == 0, c.name == "normal") << c.name;  // the case is real
    for (const kernel_variant& p : fast_paths()) {
      ASSERT_TRUE(use(p));
      for (int t : {1, threads.back()}) {
        krige::use_threads(t);
        EXPECT_EQ(flags_of([&] { invert(c, s); }), want)
            << name(p) << " " << c.name << " threads=" << t;
      }
    }
  }
}

// Factors with a unit-triangular L and no interchanges, so that column q's
// forward sums start at row q: L random with a NaN and an infinity at
// `bad`, U finite with a diagonal away from zero.
struct plain_factors {
  int n;
  dvec lu, lut;
  ivec ipiv;
};

plain_factors factors_with(int n, const std::vector<std::pair<int, int>>& bad, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  plain_factors f{n, dvec(std::size_t(n) * n), dvec(std::size_t(n) * n), ivec(n)};
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i) f.lu[i + std::size_t(j) * n] = i == j ? 1.5 + d(gen) : d(gen);
  for (std::size_t k = 0; k < bad.size(); ++k)
    f.lu[bad[k].first + std::size_t(bad[k].second) * n] = k % 2 == 0 ? nan : -inf;
  for (int i = 0; i < n; ++i) {
    f.ipiv[i] = i + 1;
    for (int j = 0; j < n; ++j) f.lut[std::size_t(i) * n + j] = f.lu[i + std::size_t(j) * n];
  }
  return f;
}

// Columns first .. n (1-based) of the inverse by one path's inv, with its
// flags; the columns of the inverse outside them stay -2.
std::pair<dvec, unsigned> solve_columns(const krige::detail::kernels& k, const plain_factors& f,
                                        int first) {
  ivec cols;
  for (int q = first; q <= f.n; ++q) cols.push_back(q);
  dvec ainv(f.lu.size(), -2.0);
  // Scratch aligned to 64 bytes, as the engine gives it.
  dvec space(k.inv_space(f.n) + 8);
  double* aligned = space.data();
  while (reinterpret_cast<std::uintptr_t>(aligned) % 64 != 0) ++aligned;
  const unsigned raised = flags_of([&] {
    k.inv(f.lu.data(), f.lut.data(), f.n, f.ipiv.data(), cols.data(), cols.data(),
          static_cast<std::int32_t>(cols.size()), ainv.data(), aligned);
  });
  return {ainv, raised};
}

// A NaN or infinite multiplier in a column where other columns of the same
// group have not started: those columns must come out as lubksb leaves them,
// untouched by it, with no flag of its own.
TEST_F(Kernels, InvMatchesLubksbAroundNonFiniteMultipliers) {
  struct inv_direct {
    int n, first;
    std::vector<std::pair<int, int>> bad;  // 0-based (row, column) in L
  };
  const std::vector<inv_direct> cases = {
      {5, 1, {{3, 1}}},
      {12, 3, {{9, 4}, {11, 5}}},
      {40, 1, {{20, 2}, {39, 6}}},
      {70, 17, {{50, 18}, {60, 30}}},
      {70, 1, {{69, 68}}},
  };
  for (const inv_direct& c : cases) {
    const plain_factors f = factors_with(c.n, c.bad, 40u + c.n);
    const auto want = solve_columns(krige::detail::ref_table, f, c.first);
    for (const kernel_variant& p : fast_paths()) {
      ASSERT_TRUE(use(p));
      const std::string what =
          name(p) + " n=" + std::to_string(c.n) + " from " + std::to_string(c.first);
      const auto got = solve_columns(krige::detail::active(), f, c.first);
      expect_same_numbers(got.first, want.first, what);
      EXPECT_EQ(got.second, want.second) << what;
    }
  }
}

}  // namespace

// Weights of m targets applied to k sets: every (target, set) is the sum that
// estimate forms for that set's responses and that target's weights, on every
// path and thread count, for tile and vector rests of targets and sets, and
// around zeros of both signs, subnormals and non-finite values.
TEST_F(Kernels, ApplyMatchesEstimateOnEveryPath) {
  std::mt19937_64 gen(15);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  struct shape {
    int m, n, k;
  };
  for (const shape sh :
       {shape{1, 1, 1}, shape{5, 3, 2}, shape{7, 17, 9}, shape{13, 40, 33}, shape{6, 9, 16},
        shape{25, 101, 7}, shape{301, 750, 1}, shape{97, 750, 130}, shape{3, 0, 5}}) {
    const int ldw = sh.n + 3;  // the station part of whole solutions
    dvec w(std::size_t(sh.m) * ldw), z(std::size_t(sh.n) * sh.k);
    for (double& v : w) v = d(gen);
    for (double& v : z) v = 200.0 * d(gen);
    for (std::size_t i = 0; i < w.size(); i += 37) w[i] = odd[(i / 37) % 9];
    for (std::size_t i = 5; i < z.size(); i += 41) z[i] = odd[(i / 41 + 4) % 9];
    dvec want(std::size_t(sh.m) * sh.k), col(static_cast<std::size_t>(sh.n));
    for (int s = 0; s < sh.k; ++s) {
      for (int j = 0; j < sh.n; ++j) col[j] = z[std::size_t(j) * sh.k + s];
      for (int t = 0; t < sh.m; ++t)
        want[std::size_t(t) * sh.k + s] =
            krige::estimate(col.data(), &w[std::size_t(t) * ldw], sh.n);
    }
    for (const kernel_variant& p : all_paths()) {
      ASSERT_TRUE(use(p));
      for (int t : thread_counts()) {
        krige::use_threads(t);
        dvec got(want.size(), -1.0);
        krige::applyweights(w.data(), ldw, z.data(), sh.k, got.data(), sh.m, sh.n);
        expect_same_bits(got, want,
                         name(p) + " m=" + std::to_string(sh.m) + " n=" + std::to_string(sh.n) +
                             " k=" + std::to_string(sh.k) + " threads=" + std::to_string(t),
                         true);
      }
    }
  }
}

// The variances 2 (w'b - w's), s the lower triangle of g times w, in their
// straightforward order, point by point.
dvec straightforward_variances(const dvec& g, const dvec& w, int ldw, const dvec& b, int ldb, int m,
                               int n) {
  dvec out(static_cast<std::size_t>(m)), s(static_cast<std::size_t>(n));
  for (int k = 0; k < m; ++k) {
    const double* wk = &w[std::size_t(k) * ldw];
    const double* bk = &b[std::size_t(k) * ldb];
    for (int i = 0; i < n; ++i) {
      s[i] = 0.0;
      for (int j = 0; j < i; ++j) s[i] += g[std::size_t(i) * n + j] * wk[j];
    }
    double wg = 0.0, ws = 0.0;
    for (int i = 0; i < n; ++i) {
      wg += wk[i] * bk[i];
      ws += wk[i] * s[i];
    }
    out[k] = 2.0 * (wg - ws);
  }
  return out;
}

// unitvariances gives each point the bits of the straightforward order on
// every path and thread count: one point, batches that are not a multiple of
// any tile, one, three and hundreds of stations, a g that is not symmetric
// (so rows and columns are not confused), points whose weights are all -0
// (a sum that started from its first product would keep the sign), and,
// in some shapes, zeros, subnormals and non-finite values among the inputs
// (which leave most variances not numbers, so the others have none).
TEST_F(Kernels, VariancesMatchTheStraightforwardOrderOnEveryPath) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  struct shape {
    int m, n;
    bool odd_inputs;
  };
  for (const shape sh :
       {shape{1, 1, true}, shape{1, 3, true}, shape{3, 1, true}, shape{37, 3, true},
        shape{61, 17, true}, shape{100, 1, true}, shape{2, 0, true}, shape{37, 3, false},
        shape{61, 17, false}, shape{131, 301, false}, shape{75, 750, false}}) {
    const int ldw = sh.n + 3, ldb = sh.n + 5;  // the station parts of whole solutions
    dvec g(std::size_t(sh.n) * sh.n), w(std::size_t(sh.m) * ldw), b(std::size_t(sh.m) * ldb);
    for (double& v : g) v = 5000.0 * (1.0 + d(gen));
    for (double& v : w) v = d(gen);
    for (double& v : b) v = 5000.0 * (1.0 + d(gen));
    if (sh.odd_inputs) {
      for (std::size_t i = 3; i < g.size(); i += 61) g[i] = odd[(i / 61) % 9];
      for (std::size_t i = 0; i < w.size(); i += 43) w[i] = odd[(i / 43 + 2) % 9];
      for (std::size_t i = 7; i < b.size(); i += 47) b[i] = odd[(i / 47 + 5) % 9];
    }
    if (sh.m > 2)
      for (int j = 0; j < sh.n; ++j) w[std::size_t(sh.m - 2) * ldw + j] = -0.0;
    const dvec want = straightforward_variances(g, w, ldw, b, ldb, sh.m, sh.n);
    for (const kernel_variant& p : all_paths()) {
      ASSERT_TRUE(use(p));
      for (int t : thread_counts()) {
        krige::use_threads(t);
        dvec got(want.size(), -1.0);
        // Every variance is said made once, and only once it is there.
        rows_seen seen{&got, &want, 1, std::vector<std::atomic<int>>(std::size_t(sh.m)), {}, true};
        krige::unitvariances(g.data(), w.data(), ldw, b.data(), ldb, got.data(), sh.m, sh.n,
                             {rows_seen::note, &seen});
        const std::string what = name(p) + " m=" + std::to_string(sh.m) +
                                 " n=" + std::to_string(sh.n) + " threads=" + std::to_string(t);
        expect_same_bits(got, want, what, true);
        seen.expect_each_row_once(what);
      }
    }
  }
}

namespace {

// A dot product as two chains, the even entries and the odd, then together.
double even_odd_dot(const double* a, const double* b, int n) {
  double even = 0.0, odd = 0.0;
  int h = 0;
  for (; h + 1 < n; h += 2) even += a[h] * b[h], odd += a[h + 1] * b[h + 1];
  if (h < n) even += a[h] * b[h];
  return even + odd;
}

// cellsums gives each point the bits of its right-hand side's dot products
// in the even and odd order on every path: odd and even station counts, the
// three drift orders, point counts on both sides of every lane width, a point
// at a station, and a non-finite entry in a solution.
TEST_F(Kernels, CellSumsMatchTheEvenAndOddChainsOnEveryPath) {
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (int n : {1, 2, 3, 16, 17, 301, 750}) {
    for (int idr : {0, 1, 2}) {
      const system s = random_system(n, idr, 30000.0, gen);
      std::vector<dvec> w(4, dvec(s.nd));
      for (dvec& v : w)
        for (double& e : v) e = d(gen);
      if (n > 16) w[2][n / 2] = inf;
      dvec dual(s.nd);
      for (double& e : dual) e = 100.0 * d(gen);
      const double* ws[4] = {w[0].data(), w[1].data(), w[2].data(), w[3].data()};
      for (int m : {1, 7, 8, 9, 16, 23}) {
        dvec xp, yp;
        random_targets(s, m, 35000.0, gen, xp, yp);
        dvec want_est(m), want_gw(4 * std::size_t(m)), b(s.nd);
        for (int k = 0; k < m; ++k) {
          krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp[k], yp[k], b.data(), n, idr);
          want_est[k] = even_odd_dot(dual.data(), b.data(), s.nd);
          for (int u = 0; u < 4; ++u) want_gw[4 * k + u] = even_odd_dot(b.data(), ws[u], n);
        }
        for (const kernel_variant& p : all_paths()) {
          ASSERT_TRUE(use(p));
          dvec est(m, -1.0), gw(4 * std::size_t(m), -1.0);
          krige::cellsums(dual.data(), ws, x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(),
                          est.data(), gw.data(), m, n, idr);
          const std::string what = name(p) + " n=" + std::to_string(n) +
                                   " idr=" + std::to_string(idr) + " m=" + std::to_string(m);
          expect_same_bits(est, want_est, what + " estimates");
          expect_same_bits(gw, want_gw, what + " sums", true);
        }
      }
    }
  }
}

}  // namespace

namespace {

using krige::detail::cpu_kind;
using maker = cpu_kind::maker;

}  // namespace

// The tuning start-up gives each kind of CPU: its maker and family where a
// tuning was measured on it, else the tuning made for the largest L2 it
// holds, else the first. Every path resolves every kind to one of its own.
TEST(Tuning, EachKindOfCpuGetsItsTuning) {
  constexpr long kib = 1024, mib = 1024 * kib;
  struct kind {
    cpu_kind cpu;
    const char* avx512;
  };
  const kind kinds[] = {
      {{maker::intel, 6, 0x8f, 48 * kib, 2 * mib}, "xeon"},
      {{maker::intel, 6, 0x55, 32 * kib, 1 * mib}, "xeon"},     // its maker and family first
      {{maker::amd, 0x1a, 0x02, 48 * kib, 1 * mib}, "zen5"},    // this machine's kind
      {{maker::amd, 0x19, 0x11, 32 * kib, 1 * mib}, "zen5"},    // by its L2
      {{maker::other, 0x18, 0x00, 32 * kib, 4 * mib}, "xeon"},  // the largest L2 it holds
      {{maker::other, 0x18, 0x00, 32 * kib, 1280 * kib}, "zen5"},
      {{maker::other, 0, 0, 0, 512 * kib}, "xeon"},  // none fits: the first
      {{}, "xeon"},
  };
  for (const kind& k : kinds) {
    const auto& t = krige::detail::avx512_tunings;
    EXPECT_STREQ(t.list[krige::detail::tuning_for(k.cpu, t)].name, k.avx512)
        << "family " << k.cpu.family << " L2 " << k.cpu.l2;
    for (const auto* u : {&krige::detail::portable_tunings, &krige::detail::avx2_tunings}) {
      const int i = krige::detail::tuning_for(k.cpu, *u);
      EXPECT_TRUE(i >= 0 && i < u->count) << i;
    }
  }
}

// CPUID read field by field: a known maker's family, model and caches.
TEST(Tuning, ThisCpuIsReadWhole) {
  const cpu_kind c = krige::detail::this_cpu();
#if defined(__x86_64__)
  if (c.vendor == maker::other) GTEST_SKIP() << "neither Intel nor AMD";
  EXPECT_GE(c.family, 6);
  EXPECT_LE(c.family, 0xff + 0xf);
  EXPECT_LT(c.model, 0x100);
  EXPECT_GE(c.l1d, 16 * 1024);
  EXPECT_LE(c.l1d, 1024 * 1024);
  EXPECT_GT(c.l2, c.l1d);
  EXPECT_LE(c.l2, 64L * 1024 * 1024);
#else
  EXPECT_EQ(c.family, 0);
#endif
}
