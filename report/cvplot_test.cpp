// The cross-validation picture: its colours, the stations it circles and
// the histogram against the standard normal.
#include "report/cvplot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(diverging, runs_blue_through_white_to_red_and_greys_what_is_missing) {
  const struct {
    double t;
    const char* want;
  } rows[] = {{-1.0, "#2166ac"}, {-7.0, "#2166ac"}, {0.0, "#f7f7f7"},
              {1.0, "#b2182b"},  {9.0, "#b2182b"},  {NAN, "#999999"}};
  for (const auto& r : rows) EXPECT_EQ(report::hex(report::diverging(r.t)), r.want) << r.t;
  // Equal departures either way are equally far from white.
  const report::rgb a = report::diverging(-0.5), b = report::diverging(0.5);
  EXPECT_LT(a.r, 0xf7);
  EXPECT_LT(b.b, 0xf7);
}

TEST(crossval_svg, circles_the_ten_worst_and_bins_every_finite_ratio) {
  std::vector<double> x, y, r;
  report::cv_picture p;
  for (int i = 0; i < 40; ++i) {
    x.push_back(600000.0 + 5280.0 * (i % 8)), y.push_back(1570000.0 + 5280.0 * (i / 8));
    r.push_back(i == 3 ? NAN : 0.1 * (i - 20));  // the worst: -2.0, 1.9, -1.9, 1.8, ...
    p.label.push_back(std::to_string(i + 1) + " S" + std::to_string(i + 1));
  }
  r[7] = -9.0;  // beyond the histogram's classes
  p.x = x.data(), p.y = y.data(), p.ratio = r.data(), p.n = 40;
  const std::vector<std::int32_t> w = report::worst(r.data(), 40);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[0], 7);
  for (std::size_t k = 1; k < w.size(); ++k) EXPECT_GE(std::fabs(r[w[k - 1]]), std::fabs(r[w[k]]));
  for (std::int32_t i : w) EXPECT_NE(i, 3);
  const std::string doc = report::crossval_svg(p);
  EXPECT_EQ(count(doc, "r=\"8\""), 10u);
  EXPECT_NE(doc.find(">stn 8 S8  -9<"), std::string::npos);
  EXPECT_NE(doc.find("std_ratio of 39 stations"), std::string::npos);
  EXPECT_NE(doc.find(">1 below -4, 0 above 4<"), std::string::npos);
  EXPECT_NE(doc.find("id=\"normal\""), std::string::npos);
  // The station that could not be left out is grey.
  EXPECT_EQ(count(doc, "fill=\"#999999\""), 1u);
}

}  // namespace
