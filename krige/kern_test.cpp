// Every kernel path against the reference loops, bit for bit, on random
// systems of many sizes, for several thread counts.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tolvane/krige/krige.hpp"
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace {

constexpr double x0 = 595870.0;
constexpr double y0 = 1568450.0;

using dvec = std::vector<double>;

std::vector<krige::path> fast_paths() {
  std::vector<krige::path> out;
  for (krige::path p : {krige::path::portable, krige::path::avx2, krige::path::avx512})
    if (krige::supported(p)) out.push_back(p);
  return out;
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

void expect_same_bits(const dvec& got, const dvec& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (std::bit_cast<std::uint64_t>(got[k]) != std::bit_cast<std::uint64_t>(want[k])) {
      ADD_FAILURE() << what << ": element " << k << " is " << got[k] << ", reference " << want[k];
      return;
    }
  }
}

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
  std::feclearexcept(FE_ALL_EXCEPT);
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() & ~0x3fu);
#endif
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
      for (krige::path p : fast_paths()) {
        ASSERT_TRUE(krige::use_path(p));
        for (int t : threads) {
          krige::use_threads(t);
          expect_same_bits(block_estimates(s, xp, yp), want,
                           std::string(krige::path_name(p)) + " n=" + std::to_string(n) +
                               " idr=" + std::to_string(idr) + " threads=" + std::to_string(t));
        }
      }
    }
  }
}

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
      for (krige::path p : fast_paths()) {
        ASSERT_TRUE(krige::use_path(p));
        for (int t : thread_counts()) {
          krige::use_threads(t);
          dvec got(want.size(), -1.0);
          krige::weightsblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(),
                              got.data(), m, n, idr);
          expect_same_bits(got, want,
                           std::string(krige::path_name(p)) + " n=" + std::to_string(n) +
                               " idr=" + std::to_string(idr) + " threads=" + std::to_string(t));
        }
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
  constexpr double inf = std::numeric_limits<double>::infinity();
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
      for (krige::path p : fast_paths()) {
        ASSERT_TRUE(krige::use_path(p));
        for (int t : thread_counts()) {
          krige::use_threads(t);
          EXPECT_EQ(flags_of([&] { block_estimates(s, xp, yp); }), want)
              << v.what << " m=" << m << " " << krige::path_name(p) << " threads=" << t;
        }
      }
    }
  }
}

}  // namespace
