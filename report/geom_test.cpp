// The stations' hull and spacing.
#include "report/geom.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using report::pt;

// Twice the signed area of the triangle o, a, b: positive when b lies left of the line from o to
// a, zero when all three are collinear. (0,0), (10,0), (10,10) give 100.
double turn(pt o, pt a, pt b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

TEST(hull, square_with_inner_and_edge_points_has_its_four_corners_counter_clockwise) {
  // Corners, a point on each edge, a repeated corner and inner points.
  const std::vector<double> x = {0, 10, 10, 0, 5, 10, 5, 0, 3, 7, 10, 4};
  const std::vector<double> y = {0, 0, 10, 10, 0, 5, 10, 5, 3, 8, 10, 6};
  const std::vector<pt> h = report::hull(x.data(), y.data(), static_cast<std::int32_t>(x.size()));
  ASSERT_EQ(h.size(), 4u);
  const pt want[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(h[k].x, want[k].x) << k;
    EXPECT_EQ(h[k].y, want[k].y) << k;
  }
  // Beyond an edge the distance is perpendicular, 13 - 10 = 3; (-3, -4) is nearest to the corner
  // (0, 0), hence 5.
  struct {
    pt p;
    bool in;
    double dist;
  } cases[] = {{{5, 5}, true, 0.0},   {{0, 5}, true, 0.0},    {{10, 10}, true, 0.0},
               {{13, 5}, false, 3.0}, {{-3, -4}, false, 5.0}, {{5, 12}, false, 2.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(report::inside(h, c.p), c.in) << c.p.x << "," << c.p.y;
    EXPECT_DOUBLE_EQ(report::hull_distance(h, c.p), c.dist) << c.p.x << "," << c.p.y;
  }
}

TEST(hull, random_points_lie_inside_a_convex_hull_of_their_own) {
  std::mt19937_64 g(4);
  std::normal_distribution<double> u(0.0, 1000.0);
  for (int n : {3, 10, 200}) {
    std::vector<double> x(n), y(n);
    for (int i = 0; i < n; ++i) x[i] = u(g), y[i] = u(g);
    const std::vector<pt> h = report::hull(x.data(), y.data(), n);
    ASSERT_GE(h.size(), 3u);
    // The indices wrap round, so the turns at the closing corners are tested too.
    for (std::size_t k = 0; k < h.size(); ++k) {
      // Strict left turns only, and every corner one of the points.
      EXPECT_GT(turn(h[k], h[(k + 1) % h.size()], h[(k + 2) % h.size()]), 0.0);
      bool found = false;
      // Exact equality holds only if hull copies its corners from the input.
      for (int i = 0; i < n; ++i) found = found || (x[i] == h[k].x && y[i] == h[k].y);
      EXPECT_TRUE(found);
    }
    for (int i = 0; i < n; ++i) EXPECT_TRUE(report::inside(h, {x[i], y[i]})) << i;
  }
}

TEST(hull, points_on_one_line_hold_no_area) {
  const std::vector<double> x = {0, 1, 2, 3}, y = {0, 2, 4, 6};
  const std::vector<pt> h = report::hull(x.data(), y.data(), 4);
  // Only the ends (0, 0) and (3, 6) remain.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_FALSE(report::inside(h, {1, 2}));
  // (4, 8) lies past the end (3, 6) by (1, 2).
  EXPECT_DOUBLE_EQ(report::hull_distance(h, {4, 8}), std::hypot(1.0, 2.0));
  const double one = 5.0;
  // The same 5.0 serves as x and y.
  EXPECT_EQ(report::hull(&one, &one, 1).size(), 1u);
  EXPECT_TRUE(std::isinf(report::hull_distance(report::hull(nullptr, nullptr, 0), {0, 0})));
}

TEST(spacing, is_the_median_distance_to_the_nearest_station) {
  // A 3 x 3 grid of one mile, one station pulled 100 ft towards its neighbour.
  std::vector<double> x, y;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) x.push_back(c * 5280.0), y.push_back(r * 5280.0);
  // Moves the middle station of the bottom row to x = 5180. It and station 0 are now 5180 from
  // their nearest neighbour, while the other seven still have one at 5280, so the median stays
  // 5280 where a mean would drop.
  x[1] -= 100.0;
  EXPECT_DOUBLE_EQ(report::spacing(x.data(), y.data(), 9), 5280.0);
  EXPECT_EQ(report::spacing(x.data(), y.data(), 1), 0.0);
}

}  // namespace
