// The empirical semivariogram, the test of whether a line suits it, and the
// finding that says so, on planted fields of known variogram.
#include "report/variogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "report/checks.hpp"
#include "report/geom.hpp"

namespace {

constexpr double pi = 3.14159265358979323846;

struct field {
  std::vector<double> x, y, z;
};

// Stations at random over a square of 100000 ft, on a plane of drift.
field stations(std::mt19937_64& rng, int n) {
  std::uniform_real_distribution<double> u(0.0, 100000.0);
  field f;
  for (int i = 0; i < n; ++i) {
    f.x.push_back(600000.0 + u(rng)), f.y.push_back(1500000.0 + u(rng));
    f.z.push_back(0.002 * f.x.back() - 0.001 * f.y.back());
  }
  return f;
}

// A field whose variogram is linear: Brownian motions along many directions
// (turning bands), each with variance 1 per foot along its line.
void add_linear(std::mt19937_64& rng, field& f) {
  constexpr int lines = 64;
  constexpr double step = 50.0;
  std::normal_distribution<double> g(0.0, std::sqrt(step));
  for (int k = 0; k < lines; ++k) {
    const double t = pi * (k + 0.5) / lines, c = std::cos(t), s = std::sin(t);
    std::vector<double> walk(static_cast<std::size_t>(400000.0 / step) + 2, 0.0);
    for (std::size_t i = 1; i < walk.size(); ++i) walk[i] = walk[i - 1] + g(rng);
    for (std::size_t i = 0; i < f.z.size(); ++i) {
      const double u = (f.x[i] - 600000.0) * c + (f.y[i] - 1500000.0) * s + 150000.0;
      f.z[i] += walk[static_cast<std::size_t>(u / step)] / std::sqrt(double(lines));
    }
  }
}

// A field with a sill: bumps 3000 ft across, so no two stations farther
// apart than a few of them are correlated.
void add_sill(std::mt19937_64& rng, field& f) {
  std::uniform_real_distribution<double> u(-10000.0, 110000.0);
  std::normal_distribution<double> g(0.0, 10.0);
  for (int k = 0; k < 1500; ++k) {
    const double cx = 600000.0 + u(rng), cy = 1500000.0 + u(rng), a = g(rng);
    for (std::size_t i = 0; i < f.z.size(); ++i) {
      const double dx = f.x[i] - cx, dy = f.y[i] - cy;
      f.z[i] += a * std::exp(-(dx * dx + dy * dy) / (3000.0 * 3000.0));
    }
  }
}

TEST(variogram, a_planted_sill_is_told_from_a_linear_variogram) {
  const struct {
    const char* name;
    void (*add)(std::mt19937_64&, field&);
    bool suits;
  } rows[] = {{"linear", add_linear, true}, {"sill", add_sill, false}};
  for (const auto& row : rows) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
      std::mt19937_64 rng(seed);
      field f = stations(rng, 300);
      row.add(rng, f);
      const report::semivariogram v =
          report::empirical_variogram(f.x.data(), f.y.data(), f.z.data(), 300);
      const double rise = report::variogram_rise(v);
      EXPECT_EQ(rise >= report::sill_rise, row.suits) << row.name << " " << seed << " " << rise;
      // The drift's plane is taken off, or the sill would rise with it.
      EXPECT_TRUE(row.suits ? rise > 0.45 : rise < 0.15) << row.name << " " << seed << " " << rise;
    }
  }
}

TEST(variogram, classes_count_every_pair_within_a_third_of_the_largest_distance) {
  // Stations on a line at 0, 1, 2, 3, 6 ft: the largest distance is 6, the
  // two classes reach 2 (1 ft each), and the pairs within it are 1 ft apart
  // three times (in the class from 1 to 2, its end included) and 2 ft twice.
  const double x[] = {0.0, 1.0, 2.0, 3.0, 6.0}, y[] = {0.0, 0.0, 0.0, 0.0, 0.0},
               z[] = {0.0, 1.0, 0.0, 1.0, 0.0};
  const report::semivariogram v = report::empirical_variogram(x, y, z, 5, 2);
  ASSERT_EQ(v.pairs.size(), 2u);
  EXPECT_EQ(v.reach, 2.0);
  EXPECT_EQ(v.pairs[0], 0);
  EXPECT_EQ(v.pairs[1], 5);
  EXPECT_EQ(v.h[1], 7.0 / 5.0);
  // A NaN response leaves its station out: 0, 2, 3, 6 reach 2 with 2-3 and 0-2.
  const double zn[] = {0.0, NAN, 0.0, 1.0, 0.0};
  const report::semivariogram w = report::empirical_variogram(x, y, zn, 5, 2);
  EXPECT_EQ(w.reach, 2.0);
  EXPECT_EQ(w.pairs[0] + w.pairs[1], 2);
}

// The classes by every pair's hypot, as the definition has them: the same
// reach, counts and mean distances, for stations in feet and for stations so
// far apart that the squares of their distances overflow.
TEST(variogram, classes_are_those_of_every_pairs_distance) {
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (const double scale : {30000.0, 1e160}) {
    constexpr int n = 60, bins = 7;
    std::vector<double> x(n), y(n), z(n, 1.0);
    for (int i = 0; i < n; ++i) x[i] = scale * u(gen), y[i] = scale * u(gen);
    double far = 0.0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) far = std::max(far, std::hypot(x[i] - x[j], y[i] - y[j]));
    const double reach = far / 3.0;
    std::vector<double> h(bins, 0.0);
    std::vector<std::int64_t> pairs(bins, 0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        const double d = std::hypot(x[i] - x[j], y[i] - y[j]);
        if (!(d > 0.0) || d > reach) continue;
        const int k = std::min(bins - 1, static_cast<int>(d / reach * bins));
        h[k] += d, ++pairs[k];
      }
    const report::semivariogram v =
        report::empirical_variogram(x.data(), y.data(), z.data(), n, bins);
    EXPECT_EQ(v.reach, reach) << scale;
    for (int k = 0; k < bins; ++k) {
      EXPECT_EQ(v.pairs[k], pairs[k]) << scale << " class " << k;
      if (pairs[k] > 0) {
        EXPECT_EQ(v.h[k], h[k] / pairs[k]) << scale << " class " << k;
      }
    }
  }
}

TEST(variogram, the_finding_is_a_note_when_the_rise_is_below_the_limit_only) {
  auto s = std::make_unique<run::stations>();
  auto t = std::make_unique<report::targets>();
  const std::vector<report::pt> h;
  for (double rise : {double(NAN), 0.9, report::sill_rise, 0.1, -0.3}) {
    report::check_input in{s.get(), t.get(), &h, 0.0, 1e-3};
    in.variogram_rise = rise, in.variogram_reach = 30000.0;
    const std::vector<report::finding> f = report::run_checks(in);
    const bool found = std::any_of(f.begin(), f.end(), [](const report::finding& x) {
      return x.kind == report::kind::variogram_shape && x.lvl == report::level::note &&
             x.text.find("levels off within") != std::string::npos;
    });
    EXPECT_EQ(found, rise < report::sill_rise) << rise;
  }
}

TEST(variogram, the_picture_holds_every_class_its_count_and_the_model) {
  const double x[] = {0.0, 1000.0, 2000.0, 4000.0, 0.0}, y[] = {0.0, 0.0, 0.0, 0.0, 3000.0},
               z[] = {1.0, 2.0, 0.5, 3.0, 2.0};
  const report::semivariogram v = report::empirical_variogram(x, y, z, 5, 4);
  const std::string doc = report::variogram_svg(v, 0.002, "Semivariogram: st.txt", "today");
  std::size_t circles = 0, classes = 0;
  for (std::size_t p = doc.find("<circle"); p != std::string::npos; p = doc.find("<circle", p + 1))
    ++circles;
  for (std::int64_t c : v.pairs) {
    if (c == 0) continue;
    ++classes;
    EXPECT_NE(doc.find(">" + std::to_string(c) + "<"), std::string::npos);
  }
  EXPECT_EQ(circles, classes + 1);  // and one in the key
  EXPECT_NE(doc.find("id=\"model\""), std::string::npos);
  EXPECT_NE(doc.find("slope 0.002 per ft"), std::string::npos);
  // Without a calibrated slope there is no line.
  EXPECT_EQ(report::variogram_svg(v, NAN, "t", "s").find("id=\"model\""), std::string::npos);
}

}  // namespace
