// Cross-validation from the inverse against brute force: each station
// removed and kriged again from the others, with its own system solved.
#include "report/crossval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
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
  std::vector<double> w(s.nd), b(s.nd);
  auto unit_var = [&](double xp, double yp) {
    krige::krigweights(s.ainv.data(), x0, y0, s.x.data(), s.y.data(), xp, yp, w.data(), s.n, idr);
    krige::krigrhs(x0, y0, s.x.data(), s.y.data(), xp, yp, b.data(), s.n, 1);
    return report::unit_variance(b.data(), w.data(), s.nd);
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

}  // namespace
