// The surfaces' fused dot products against dot, the order they stand for,
// bit for bit, at every length a tail of the pairs can take.
#include "report/dots.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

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
    for (const std::int32_t extra : {0, 1, 2, 3}) {
      const std::int32_t nd = n + extra;
      const std::vector<double> g = entries(rng, nd), dual = entries(rng, nd);
      std::vector<double> w[4];
      const double* wp[4];
      for (int u = 0; u < 4; ++u) w[u] = entries(rng, nd), wp[u] = w[u].data();

      double est = -1.0, gw[4] = {-1.0, -1.0, -1.0, -1.0}, d4[4] = {-1.0, -1.0, -1.0, -1.0};
      report::cell_dots(g.data(), dual.data(), wp, n, nd, est, gw);
      report::dots4(g.data(), wp, n, d4);
      EXPECT_EQ(bits(est), bits(report::dot(dual.data(), g.data(), nd))) << n << " " << nd;
      for (int u = 0; u < 4; ++u) {
        const double want = report::dot(g.data(), wp[u], n);
        EXPECT_EQ(bits(gw[u]), bits(want)) << n << " " << nd << " " << u;
        EXPECT_EQ(bits(d4[u]), bits(want)) << n << " " << u;
        double plain = 0.0;
        for (std::int32_t h = 0; h < n; ++h) plain += g[h] * w[u][h];
        order_shows = order_shows || bits(plain) != bits(want);
      }
    }
  }
  EXPECT_TRUE(order_shows) << "the entries round alike in any order: the test shows nothing";
}

}  // namespace
