// The report's fast forms of the engine's sums against the orders they
// stand for, bit for bit: the surfaces' fused dot products against dot at
// every length a tail of the pairs can take, the cells' sums of the engine
// against dot, and the right-hand sides against krigrhs.
#include "report/dots.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "report/surface.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

namespace {

// Entries of widely spread sizes and both signs, so that any other order of
// the adds rounds differently somewhere.
std::vector<double> entries(std::mt19937_64& rng, std::int32_t n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> e(-30, 30);
  std::vector<double> v(static_cast<std::size_t>(n) + 1);
  for (double& d : v) d = std::ldexp(u(rng), e(rng));
  return v;
}

std::uint64_t bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

TEST(dots, give_the_bits_of_dot_for_every_length) {
  std::mt19937_64 rng(11);
  bool order_shows = false;  // some case where a plain running sum differs
  for (const std::int32_t n : {0, 1, 2, 3, 4, 5, 8, 9, 63, 750, 751}) {
    const std::vector<double> g = entries(rng, n);
    std::vector<double> w[4];
    const double* wp[4];
    for (int u = 0; u < 4; ++u) w[u] = entries(rng, n), wp[u] = w[u].data();
    double d4[4] = {-1.0, -1.0, -1.0, -1.0};
    report::dots4(g.data(), wp, n, d4);
    for (int u = 0; u < 4; ++u) {
      const double want = report::dot(g.data(), wp[u], n);
      EXPECT_EQ(bits(d4[u]), bits(want)) << n << " " << u;
      double plain = 0.0;
      for (std::int32_t h = 0; h < n; ++h) plain += g[h] * w[u][h];
      order_shows = order_shows || bits(plain) != bits(want);
    }
  }
  EXPECT_TRUE(order_shows) << "the entries round alike in any order: the test shows nothing";
}

// The engine's sums of the cells are dot's over the cells' right-hand sides,
// as the surfaces take them.
TEST(dots, the_engines_cell_sums_are_dots_over_the_right_hand_sides) {
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::int32_t n : {1, 2, 17, 750}) {
    const std::int32_t nd = n + 2 * run::idr + 1;
    std::vector<double> x(n), y(n);
    for (std::int32_t i = 0; i < n; ++i)
      x[i] = run::x0 + 4.0e5 * u(rng), y[i] = run::y0 + 4.0e5 * u(rng);
    const std::vector<double> dual = entries(rng, nd);
    std::vector<double> w[4];
    const double* wp[4];
    for (int v = 0; v < 4; ++v) w[v] = entries(rng, nd), wp[v] = w[v].data();
    constexpr int m = 13;
    double xp[m], yp[m], est[m], gw[4 * m];
    for (int k = 0; k < m; ++k) xp[k] = run::x0 + 1.0e5 * u(rng), yp[k] = run::y0 + 1.0e5 * u(rng);
    xp[4] = x[0], yp[4] = y[0];
    krige::cellsums(dual.data(), wp, run::x0, run::y0, x.data(), y.data(), xp, yp, est, gw, m, n,
                    run::idr);
    std::vector<double> b(nd);
    for (int k = 0; k < m; ++k) {
      report::right_hand_side(x.data(), y.data(), n, xp[k], yp[k], b.data());
      EXPECT_EQ(bits(est[k]), bits(report::dot(dual.data(), b.data(), nd))) << n << " " << k;
      for (int v = 0; v < 4; ++v)
        EXPECT_EQ(bits(gw[4 * k + v]), bits(report::dot(b.data(), wp[v], n))) << n << " " << k;
    }
  }
}

TEST(right_hand_side, gives_the_bits_of_krigrhs) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::int32_t n : {1, 2, 7, 750}) {
    std::vector<double> x(n), y(n);
    for (std::int32_t i = 0; i < n; ++i)
      x[i] = run::x0 + 4.0e5 * u(rng), y[i] = run::y0 + 4.0e5 * u(rng);
    // Points at random, far off, and on a station, where the distance is 0.
    const double pts[][2] = {
        {run::x0 + 1.0e5 * u(rng), run::y0 + 1.0e5 * u(rng)}, {-3.0e7, 9.0e8}, {x[0], y[0]}};
    for (const auto& p : pts) {
      std::vector<double> want(n + 3, -1.0), got(n + 3, -2.0);
      krige::krigrhs(run::x0, run::y0, x.data(), y.data(), p[0], p[1], want.data(), n, run::idr);
      report::right_hand_side(x.data(), y.data(), n, p[0], p[1], got.data());
      for (std::int32_t h = 0; h < n + 3; ++h)
        ASSERT_EQ(bits(got[h]), bits(want[h])) << n << " " << h;
    }
  }
}

}  // namespace
