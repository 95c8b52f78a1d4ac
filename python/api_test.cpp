// The entries of the Python module against the engine and the program: the
// same bits, the engine's stops found before it would end the run, and the
// tool run in-process with what it writes taken.
#include "python/api.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

namespace {

using run::idr;
using run::x0;
using run::y0;

struct points {
  std::vector<double> x, y, z;
};

// Section centroids on a jittered one-mile grid about the drift origin.
points stations(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  points p;
  const int side = static_cast<int>(std::ceil(std::sqrt(n)));
  for (int i = 0; i < n; ++i) {
    p.x.push_back(x0 + (i % side - side / 2) * 5280.0 + 1500.0 * u(g));
    p.y.push_back(y0 + (i / side - side / 2) * 5280.0 + 1500.0 * u(g));
    p.z.push_back(50.0 + 0.001 * (p.x.back() - x0) + 10.0 * u(g));
  }
  return p;
}

points targets(int m, const points& s, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_int_distribution<std::size_t> pick(0, s.x.size() - 1);
  std::uniform_real_distribution<double> u(-3000.0, 3000.0);
  points t;
  for (int k = 0; k < m; ++k) {
    const std::size_t i = pick(g);
    // Every seventh target exactly at a station.
    t.x.push_back(s.x[i] + (k % 7 == 0 ? 0.0 : u(g)));
    t.y.push_back(s.y[i] + (k % 7 == 0 ? 0.0 : u(g)));
  }
  return t;
}

// The inverse of the stations' system, as the program leaves it.
std::vector<double> inverse(const points& s) {
  const auto n = static_cast<std::int32_t>(s.x.size());
  const std::size_t nd = static_cast<std::size_t>(n) + 3;
  std::vector<double> a(nd * nd), ainv(nd * nd);
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), a.data(), ainv.data(), n, idr);
  return ainv;
}

TEST(Entries, KrigeAndWeightsGiveTheEnginesBitsOnEveryThreadCount) {
  const points s = stations(120, 3);
  const points t = targets(2500, s, 4);  // more than one block of evalblock's callers
  const auto n = static_cast<std::int32_t>(s.x.size());
  const std::vector<double> ainv = inverse(s);
  std::vector<double> want(t.x.size()), wwant(t.x.size() * s.x.size());
  std::vector<double> sol(s.x.size() + 3);
  for (std::size_t k = 0; k < t.x.size(); ++k) {
    want[k] = krige::evalkrige(ainv.data(), x0, y0, s.x.data(), s.y.data(), s.z.data(), t.x[k],
                               t.y[k], n, idr);
    krige::krigweights(ainv.data(), x0, y0, s.x.data(), s.y.data(), t.x[k], t.y[k], sol.data(), n,
                       idr);
    std::copy_n(sol.begin(), n, wwant.begin() + static_cast<std::ptrdiff_t>(k * n));
  }
  for (int threads : {1, 3, 0}) {
    api::set_threads(threads);
    std::vector<double> est(t.x.size()), w(wwant.size());
    const api::system_note note = api::krige(s.x, s.y, s.z, t.x, t.y, est);
    EXPECT_TRUE(note.warning.empty()) << note.warning;
    EXPECT_GT(note.rcond, run::rcond_floor);
    support::expect_same_bits(est, want, "krige, threads " + std::to_string(threads));
    (void)api::weights(s.x, s.y, t.x, t.y, w);
    support::expect_same_bits(w, wwant, "weights, threads " + std::to_string(threads));
  }
  api::set_threads(0);
}

// Every column of apply is the estimate from the weights, for shapes that
// fill the kernel's tiles, leave parts of them, or have no full tile at all.
TEST(Entries, ApplyIsTheEstimateOfEachColumn) {
  const points s = stations(37, 5);
  const std::size_t n = s.x.size();
  for (int m : {1, 3, 4, 5, 11, 400}) {
    const points t = targets(m, s, 6);
    std::vector<double> w(m * n);
    (void)api::weights(s.x, s.y, t.x, t.y, w);
    for (std::size_t k : {1, 7, 8, 9, 17, 64}) {
      std::mt19937_64 g(k);
      std::normal_distribution<double> d(0.0, 100.0);
      std::vector<double> z(n * k), col(n), want(m * k), got(m * k);
      for (double& v : z) v = d(g);
      z[0] = std::numeric_limits<double>::quiet_NaN();  // stays in its own column
      for (std::size_t c = 0; c < k; ++c) {
        for (std::size_t i = 0; i < n; ++i) col[i] = z[i * k + c];
        for (int q = 0; q < m; ++q)
          want[q * k + c] = krige::estimate(col.data(), w.data() + q * n, static_cast<int>(n));
      }
      api::apply(w, m, n, z, k, got);
      support::expect_same_bits(got, want, "m " + std::to_string(m) + ", k " + std::to_string(k),
                                true);
    }
  }
}

// What would end the run inside the engine is thrown before it; where the
// engine is called, it does not stop.
TEST(Entries, TheEnginesStopsAreFoundBeforeIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct stop_case {
    const char* what;
    std::vector<double> x, y;
    const char* error;  // nullptr: no error
  };
  const std::vector<stop_case> cases = {
      {"no station", {}, {}, "no stations"},
      {"all on x = x0", {x0, x0, x0}, {1.0, 2.0, 3.0}, "no station lies off"},
      {"all on y = y0", {1.0, 2.0, 3.0}, {y0, y0, y0}, "no station lies off"},
      {"x NaN or x0", {nan, x0, nan}, {1.0, 2.0, 3.0}, "no station lies off"},
      {"one off each line", {x0, 5.0, x0}, {1.0, 2.0, y0}, nullptr},
      {"NaN but not alone", {nan, 5.0}, {1.0, 2.0}, nullptr},
      {"one station", {7.0}, {9.0}, nullptr},
      {"Inf", {std::numeric_limits<double>::infinity(), 5.0}, {1.0, 2.0}, nullptr},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.error != nullptr) {
      try {
        (void)api::rcond(c.x, c.y);
        ADD_FAILURE() << "no error";
      } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      // The engine would have stopped.
      const auto n = static_cast<std::int32_t>(c.x.size());
      std::vector<double> a(static_cast<std::size_t>(n + 3) * (n + 3)), ainv(a.size());
      EXPECT_EXIT(krige::krigmatinv(x0, y0, c.x.data(), c.y.data(), a.data(), ainv.data(), n, idr),
                  testing::ExitedWithCode(1), "");
    } else {
      EXPECT_NO_THROW((void)api::rcond(c.x, c.y));
    }
  }

  // Stations 2, 5 and 9 (from 1) at one place: the engine meets 5 and 2 first.
  points s = stations(12, 8);
  s.x[4] = s.x[8] = s.x[1];
  s.y[4] = s.y[8] = s.y[1];
  try {
    std::vector<double> est(1);
    (void)api::krige(s.x, s.y, s.z, {&s.x[0], 1}, {&s.y[0], 1}, est);
    ADD_FAILURE() << "no error";
  } catch (const api::repeated_point& e) {
    EXPECT_EQ(e.i, 4);
    EXPECT_EQ(e.j, 1);
    EXPECT_NE(std::string(e.what()).find("stations 1 and 4"), std::string::npos) << e.what();
  }

  const points many = stations(run::max_stations + 1, 9);
  EXPECT_THROW((void)api::rcond(many.x, many.y), std::invalid_argument);
  const points most = stations(run::max_stations, 9);
  EXPECT_NO_THROW((void)api::rcond(most.x, most.y));
  std::vector<double> est(2);
  EXPECT_THROW((void)api::krige(s.x, s.y, s.z, s.x, {s.y.data(), 2}, est), std::invalid_argument);
}

// The variance from its definition (gamma(0) = 0), with the weights solved directly.
TEST(Entries, VarianceIsTwoWgLessWGw) {
  const points s = stations(40, 10);
  const points t = targets(50, s, 11);
  std::vector<double> var(t.x.size());
  (void)api::variance(s.x, s.y, t.x, t.y, var);
  const std::size_t n = s.x.size(), nd = n + 3;
  for (std::size_t k = 0; k < t.x.size(); ++k) {
    std::vector<double> a(nd * nd), b(nd);
    krige::krigmat(x0, y0, s.x.data(), s.y.data(), a.data(), static_cast<int>(n), idr);
    krige::krigrhs(x0, y0, s.x.data(), s.y.data(), t.x[k], t.y[k], b.data(), static_cast<int>(n),
                   idr);
    const std::vector<double> g(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    krige::lusolv(a.data(), b.data(), static_cast<int>(nd));
    double want = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      want += 2.0 * b[i] * g[i];
      for (std::size_t j = 0; j < n; ++j)
        want -= b[i] * b[j] * std::hypot(s.x[i] - s.x[j], s.y[i] - s.y[j]);
    }
    EXPECT_NEAR(var[k], want, 1e-7 * 5280.0) << "target " << k;
    if (k % 7 == 0) {
      EXPECT_NEAR(var[k], 0.0, 1e-6) << "target " << k << " at a station";
    } else {
      EXPECT_GT(var[k], 0.0) << "target " << k;
    }
  }
}

// The cross-validation's variance is calibrated: the mean squared
// standardized error is 1; the estimate is that of the other stations.
TEST(Entries, CrossvalIsCalibratedLeaveOneOut) {
  const points s = stations(30, 12);
  const std::size_t n = s.x.size();
  std::vector<double> est(n), err(n), var(n);
  (void)api::crossval(s.x, s.y, s.z, est, err, var);
  double mean = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mean += err[i] * err[i] / var[i];
    EXPECT_EQ(est[i], s.z[i] - err[i]);
    std::vector<double> x, y, z;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) x.push_back(s.x[j]), y.push_back(s.y[j]), z.push_back(s.z[j]);
    const double want = krige::pointkrige(s.x[i], s.y[i], x0, y0, x.data(), y.data(), z.data(),
                                          static_cast<int>(n - 1), idr);
    EXPECT_NEAR(est[i], want, 1e-9 * std::fabs(want)) << "station " << i;
  }
  EXPECT_NEAR(mean / n, 1.0, 1e-12);
}

class Files : public support::temp_dir_test {};

TEST_F(Files, ReadsTakeTheRecordsAndTheWarningsOfTheProgram) {
  support::spit(path("s.txt"), "h\n1 2 3 A\n4,,6,B\n7 8 x C\n");
  const api::records s = api::read_stations(path("s.txt"));
  EXPECT_EQ(s.x, (std::vector<double>{1, 4}));
  EXPECT_EQ(s.y, (std::vector<double>{2, 2}));  // the empty item keeps the value before
  EXPECT_EQ(s.label, (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(s.warnings.size(), 2u);
  EXPECT_EQ(s.warnings[0], "tolvane: warning: " + path("s.txt") +
                               ": record 3 (line 4) cannot be read: Bad real number in item 3 of "
                               "list input");
  EXPECT_NE(s.warnings[1].find("record 2 (line 3) gives no value for y"), std::string::npos);

  support::spit(path("t.txt"), "head\n1 2 0 p\n3 4 2 q\n5 6 3 r\n");
  const api::records t = api::read_targets(path("t.txt"), 2);
  EXPECT_EQ(t.istn, (std::vector<std::int32_t>{0, 2}));
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_NE(t.warnings[0].find("names station 3, outside 0 ... 2"), std::string::npos);

  EXPECT_THROW(api::read_stations(path("none.txt")), api::open_error);
  support::spit(path("empty.txt"), "");
  try {
    (void)api::read_stations(path("empty.txt"));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("At line 63 of file tolvane"), std::string::npos)
        << e.what();
  }
  // The channels are free again: the next read opens them.
  EXPECT_EQ(api::read_stations(path("s.txt")).x.size(), 2u);
}

TEST_F(Files, TheToolRunsInProcessAsTheProgramDoes) {
  const std::string src = std::getenv("TOLVANE_SRC");
  const std::string st = src + "/examples/stations.txt", tg = src + "/examples/targets.txt";
  const support::result want =
      support::run_program(std::getenv("TOLVANE_BIN"), {st, tg, path("want.csv")});
  // The output file's name is in the console lines: the same name for both.
  const api::run_result got = api::run_tool(st, tg, path("got.csv"));
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(support::slurp(path("got.csv")), support::slurp(path("want.csv")));
  std::string out = want.out;
  out.replace(out.find("want.csv"), 8, "got.csv");
  EXPECT_EQ(got.out, out);
  EXPECT_TRUE(got.err.empty());

  // An error stop ends the run, not the process.
  const api::run_result stop = api::run_tool(path("none.txt"), tg, path("x.csv"));
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.out.find("Error opening file"), std::string::npos);
  ASSERT_EQ(stop.err.size(), 1u);
  EXPECT_NE(stop.err[0].find("cannot open"), std::string::npos);
}

}  // namespace
