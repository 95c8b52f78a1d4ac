// Cross-validation from the inverse against brute force: each station
// removed and kriged again from the others, with its own system solved.
#include "report/crossval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "tolvane/krige/krige.hpp"

namespace {

constexpr double x0 = 595870.0, y0 = 1568450.0;
constexpr std::int32_t idr = 1;

struct system {
  std::vector<double> x, y, z, a, ainv;
  std::int32_t n = 0, nd = 0;
};

// Stations on a jittered one-mile grid with a trend and a bump in the response.
system make(std::int32_t n, unsigned seed) {
  system s;
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  s.n = n;
  s.nd = n + 2 * idr + 1;
  for (std::int32_t i = 0; i < n; ++i) {
    const double x = x0 + (i % 7 - 3) * 5280.0 + 1500.0 * u(g);
    const double y = y0 + (i / 7 - 3) * 5280.0 + 1500.0 * u(g);
    s.x.push_back(x);
    s.y.push_back(y);
    s.z.push_back(50.0 + 0.001 * (x - x0) + 30.0 * std::exp(-std::pow((y - y0) / 9000.0, 2)) +
                  5.0 * u(g));
  }
  s.a.resize(static_cast<std::size_t>(s.nd) * s.nd);
  s.ainv.resize(s.a.size());
  krige::krigmatinv(x0, y0, s.x.data(), s.y.data(), s.a.data(), s.ainv.data(), n, idr);
  return s;
}

// The whole solution of the system of stations x, y at (xp, yp), solved directly.
std::vector<double> solve(const std::vector<double>& x, const std::vector<double>& y, double xp,
                          double yp) {
  const std::int32_t n = static_cast<std::int32_t>(x.size()), nd = n + 2 * idr + 1;
  std::vector<double> a(static_cast<std::size_t>(nd) * nd), b(nd);
  krige::krigmat(x0, y0, x.data(), y.data(), a.data(), n, idr);
  krige::krigrhs(x0, y0, x.data(), y.data(), xp, yp, b.data(), n, 1);
  krige::lusolv(a.data(), b.data(), nd);
  return b;
}

// The estimation variance from its definition, 2 w'g - w'Gw (gamma(0) = 0),
// which needs no multiplier.
double variance_by_definition(const std::vector<double>& x, const std::vector<double>& y,
                              const std::vector<double>& w, double xp, double yp) {
  double s = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s += 2.0 * w[i] * std::hypot(xp - x[i], yp - y[i]);
    for (std::size_t j = 0; j < x.size(); ++j)
      s -= w[i] * w[j] * std::hypot(x[i] - x[j], y[i] - y[j]);
  }
  return s;
}

TEST(crossval, matches_removing_each_station_and_kriging_it_again) {
  for (std::int32_t n : {6, 28, 49}) {
    const system s = make(n, 11u + static_cast<unsigned>(n));
    std::vector<report::loo> r(n);
    report::crossval(s.ainv.data(), s.z.data(), n, s.nd, r.data());
    for (std::int32_t i = 0; i < n; ++i) {
      std::vector<double> x, y, z;
      for (std::int32_t j = 0; j < n; ++j)
        if (j != i) x.push_back(s.x[j]), y.push_back(s.y[j]), z.push_back(s.z[j]);
      const double est =
          krige::pointkrige(s.x[i], s.y[i], x0, y0, x.data(), y.data(), z.data(), n - 1, idr);
      ASSERT_TRUE(r[i].ok) << "n " << n << " station " << i;
      EXPECT_NEAR(r[i].estimate, est, 1e-9 * std::fabs(est)) << "n " << n << " station " << i;
      // The variance of the reduced system, from its solution and by definition.
      const std::vector<double> w = solve(x, y, s.x[i], s.y[i]);
      const double v = variance_by_definition(x, y, w, s.x[i], s.y[i]);
      EXPECT_GT(v, 0.0);
      EXPECT_NEAR(r[i].var_unit, v, 1e-9 * v) << "n " << n << " station " << i;
    }
  }
}

TEST(crossval, too_few_stations_for_the_drift_give_no_result) {
  // Three stations: without one of them the drift's three terms cannot be fitted.
  const system s = make(3, 5u);
  std::vector<report::loo> r(3);
  report::crossval(s.ainv.data(), s.z.data(), 3, s.nd, r.data());
  for (const report::loo& x : r) EXPECT_FALSE(x.ok);
  EXPECT_EQ(report::calibrate(r.data(), 3), 0.0);
}

TEST(crossval, calibrated_slope_makes_standardized_errors_unit_and_scales_with_the_data) {
  const system s = make(35, 3u);
  std::vector<report::loo> r(35), r3(35);
  report::crossval(s.ainv.data(), s.z.data(), 35, s.nd, r.data());
  const double slope = report::calibrate(r.data(), 35);
  double msse = 0.0;
  for (const report::loo& x : r) msse += x.error * x.error / (slope * x.var_unit);
  EXPECT_NEAR(msse / 35, 1.0, 1e-12);
  // Three times the responses: the same weights, errors three times larger,
  // nine times the slope.
  std::vector<double> z3(s.z);
  for (double& v : z3) v *= 3.0;
  report::crossval(s.ainv.data(), z3.data(), 35, s.nd, r3.data());
  EXPECT_NEAR(report::calibrate(r3.data(), 35), 9.0 * slope, 1e-9 * slope);
}

TEST(estimate, from_the_weights_of_many_points_is_evalkrige_bit_for_bit) {
  const system s = make(49, 21u);
  std::mt19937_64 g(9);
  std::uniform_real_distribution<double> u(-40000.0, 40000.0);
  constexpr int m = 300;
  std::vector<double> xp(m), yp(m), est(m), w(static_cast<std::size_t>(m) * s.nd);
  for (int k = 0; k < m; ++k) xp[k] = x0 + u(g), yp[k] = y0 + u(g);
  xp[7] = s.x[3], yp[7] = s.y[3];  // at a station
  krige::weightsblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp.data(), yp.data(), w.data(),
                      m, s.n, idr);
  krige::evalblock(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), s.z.data(), xp.data(), yp.data(),
                   est.data(), m, s.n, idr);
  for (int k = 0; k < m; ++k)
    EXPECT_EQ(krige::estimate(s.z.data(), w.data() + static_cast<std::ptrdiff_t>(k) * s.nd, s.n),
              est[k])
        << k;
}

TEST(crossval, target_variance_is_zero_at_a_station_and_grows_away_from_them) {
  const system s = make(30, 8u);
  std::vector<double> w(s.nd), b(s.nd), g(static_cast<std::size_t>(s.n) * s.n), gw(s.n);
  report::station_variogram(s.x.data(), s.y.data(), s.n, g.data());
  auto unit_var = [&](double xp, double yp) {
    krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp, yp, w.data(), s.n, idr);
    krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp, yp, b.data(), s.n, 1);
    return report::unit_variance(g.data(), b.data(), w.data(), s.n, gw.data());
  };
  for (std::int32_t i : {0, 13, 29}) EXPECT_NEAR(unit_var(s.x[i], s.y[i]), 0.0, 1e-6);
  // Along a line from a station out of the cloud, the variance rises.
  double last = 0.0;
  for (double d : {500.0, 2000.0, 10000.0, 40000.0, 100000.0}) {
    const double v = unit_var(s.x[0] - d, s.y[0] - d);
    EXPECT_GT(v, last) << d;
    last = v;
  }
  // Against the definition, at a point between the stations.
  const double xp = x0 + 1234.0, yp = y0 - 2345.0;
  const double v = unit_var(xp, yp);
  const std::vector<double> ws(w.begin(), w.begin() + s.n);
  const double def = variance_by_definition(s.x, s.y, ws, xp, yp);
  EXPECT_NEAR(v, def, 1e-9 * def);
}

// The whole solution of the kriging system at (xp, yp) in long double, by
// elimination with partial pivoting, and from it the variance b'[w; mu].
long double reference_variance(const std::vector<double>& x, const std::vector<double>& y,
                               double xp, double yp) {
  using ld = long double;
  const std::size_t n = x.size(), nd = n + 3;
  std::vector<ld> a(nd * nd, 0.0L), b(nd, 0.0L);
  auto at = [&](std::size_t i, std::size_t j) -> ld& { return a[i * nd + j]; };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const ld dx = ld(x[i]) - ld(x[j]), dy = ld(y[i]) - ld(y[j]);
      at(i, j) = std::sqrt(dx * dx + dy * dy);
    }
    const ld drift[3] = {1.0L, ld(x[i]) - ld(x0), ld(y[i]) - ld(y0)};
    for (std::size_t k = 0; k < 3; ++k) at(i, n + k) = at(n + k, i) = drift[k];
    const ld dx = ld(xp) - ld(x[i]), dy = ld(yp) - ld(y[i]);
    b[i] = std::sqrt(dx * dx + dy * dy);
  }
  b[n] = 1.0L, b[n + 1] = ld(xp) - ld(x0), b[n + 2] = ld(yp) - ld(y0);
  const std::vector<ld> rhs = b;
  for (std::size_t c = 0; c < nd; ++c) {
    std::size_t p = c;
    for (std::size_t r = c + 1; r < nd; ++r)
      if (std::fabs(at(r, c)) > std::fabs(at(p, c))) p = r;
    for (std::size_t j = 0; j < nd; ++j) std::swap(at(c, j), at(p, j));
    std::swap(b[c], b[p]);
    for (std::size_t r = c + 1; r < nd; ++r) {
      const ld f = at(r, c) / at(c, c);
      for (std::size_t j = c; j < nd; ++j) at(r, j) -= f * at(c, j);
      b[r] -= f * b[c];
    }
  }
  for (std::size_t c = nd; c-- > 0;) {
    for (std::size_t j = c + 1; j < nd; ++j) b[c] -= at(c, j) * b[j];
    b[c] /= at(c, c);
  }
  ld v = 0.0L;
  for (std::size_t i = 0; i < nd; ++i) v += rhs[i] * b[i];
  return v;
}

TEST(crossval, target_variance_keeps_its_digits_far_from_the_drift_origin) {
  // 300 stations 100 ft apart in a local grid, 1.7 million feet from the
  // drift origin: the multipliers of the drift carry the inverse's rounding
  // (b'[w; mu] is off by about 1e-8 here), the weights far less.
  static_assert(sizeof(long double) > sizeof(double), "the reference needs more digits");
  std::mt19937_64 r(77);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  std::vector<double> x, y;
  for (int i = 0; i < 300; ++i) {
    x.push_back((i % 20 + u(r)) * 100.0);
    y.push_back((i / 20 + u(r)) * 100.0);
  }
  const std::int32_t n = 300, nd = n + 2 * idr + 1;
  std::vector<double> a(static_cast<std::size_t>(nd) * nd), ainv(a.size());
  krige::krigmatinv(x0, y0, x.data(), y.data(), a.data(), ainv.data(), n, idr);
  std::vector<double> g(static_cast<std::size_t>(n) * n), gw(n), w(nd), b(nd);
  report::station_variogram(x.data(), y.data(), n, g.data());
  double worst = 0.0;
  for (const auto& [xp, yp] : {std::pair{432.1, 678.9}, std::pair{1550.05, 250.025},
                               std::pair{-300.0, 1600.0}, std::pair{1000.0, 700.0}}) {
    krige::krigweights(ainv.data(), x0, y0, x.data(), y.data(), xp, yp, w.data(), n, idr);
    krige::krigrhs(x0, y0, x.data(), y.data(), xp, yp, b.data(), n, idr);
    const long double ref = reference_variance(x, y, xp, yp);
    const double v = report::unit_variance(g.data(), b.data(), w.data(), n, gw.data());
    worst = std::max(worst, static_cast<double>(std::fabs((v - ref) / ref)));
  }
  EXPECT_LT(worst, 1e-10);
}

// Many points at once give each the bits unit_variance gives it alone, for
// counts on both sides of the kernels' tiles, a station among the points and
// odd station counts.
TEST(crossval, batched_variances_are_unit_variance_bit_for_bit) {
  for (std::int32_t n : {3, 17, 61}) {
    const system s = make(n, 40u + n);
    std::vector<double> g(static_cast<std::size_t>(n) * n), gw(n);
    report::station_variogram(s.x.data(), s.y.data(), n, g.data());
    constexpr int most = 53;
    std::vector<double> w(static_cast<std::size_t>(most) * s.nd), b = w;
    std::mt19937_64 gen(n);
    std::uniform_real_distribution<double> u(-30000.0, 30000.0);
    for (int t = 0; t < most; ++t) {
      const double xp = t == 3 ? s.x[1] : x0 + u(gen), yp = t == 3 ? s.y[1] : y0 + u(gen);
      krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp, yp, &w[t * s.nd], n,
                         idr);
      krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp, yp, &b[t * s.nd], n, idr);
    }
    for (int count : {1, 4, 7, 8, 9, 25, most}) {
      std::vector<double> got(count);
      report::unit_variances(g.data(), w.data(), s.nd, b.data(), s.nd, n, count, got.data());
      for (int t = 0; t < count; ++t) {
        const double want =
            report::unit_variance(g.data(), &b[t * s.nd], &w[t * s.nd], n, gw.data());
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got[t]), std::bit_cast<std::uint64_t>(want))
            << "n " << n << " count " << count << " point " << t;
      }
    }
  }
}

}  // namespace
