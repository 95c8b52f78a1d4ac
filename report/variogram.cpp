/*
 * Takes the plane of drift off scattered stations, bins the half squared differences of the
 * residuals by pair distance, measures how those values rise, and draws them as an SVG chart. The
 * semivariogram made by the first step is the input of the other two, which don't depend on each
 * other. A class without pairs holds zeros, so its count has to be looked at before its distance
 * or value is used. Input that yields no classes leaves the struct empty with reach 0; the rise is
 * then NaN and the chart still gets its frame, axes and key.
 */
#include "report/variogram.hpp"

#include <algorithm>
#include <cmath>

#include "report/svg.hpp"

namespace report {
namespace {

const char* const font = "DejaVu Sans, Arial, sans-serif";

// A round step near a quarter of `span`: 1, 2 or 5 times a power of ten.
double round_step(double span) {
  // Rounding down leaves at least four steps in the span: 10000 gives a target of 2500, p = 1000
  // and a step of 2000. The span must be positive, since a step of 0 would keep the axis loops
  // from ending.
  const double target = span / 4.0;
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= target) return m * p;
  // Reached when rounding in log10 or pow puts p just above the target.
  return p;
}

}  // namespace

semivariogram empirical_variogram(const double* x, const double* y, const double* z, std::int32_t n,
                                  int bins) {
  semivariogram v;
  std::vector<double> px, py, r;
  for (std::int32_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i]) && std::isfinite(z[i]))
      px.push_back(x[i]), py.push_back(y[i]), r.push_back(z[i]);
  const std::size_t m = r.size();
  // A plane passes exactly through three stations not on one line, which would leave no residuals
  // to compare.
  if (m < 4 || bins < 1) return v;
  // The least-squares plane z = a + b (x - cx) + c (y - cy), by the normal equations.
  double cx = 0.0, cy = 0.0, cz = 0.0;
  for (std::size_t i = 0; i < m; ++i) cx += px[i], cy += py[i], cz += r[i];
  cx /= m, cy /= m, cz /= m;
  double sxx = 0.0, sxy = 0.0, syy = 0.0, sxz = 0.0, syz = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double dx = px[i] - cx, dy = py[i] - cy, dz = r[i] - cz;
    sxx += dx * dx, sxy += dx * dy, syy += dy * dy, sxz += dx * dz, syz += dy * dz;
  }
  // The determinant is 0 for stations along a line such as y = 0. No single plane fits best there,
  // so both slopes stay 0 and only the mean is taken off.
  const double det = sxx * syy - sxy * sxy;
  const double b = det != 0.0 ? (sxz * syy - syz * sxy) / det : 0.0;
  const double c = det != 0.0 ? (syz * sxx - sxz * sxy) / det : 0.0;
  for (std::size_t i = 0; i < m; ++i) r[i] -= cz + b * (px[i] - cx) + c * (py[i] - cy);

  // Distances by hypot. hypot is slow, so the squares of the distances, a
  // rounding or two from the same value, tell first which pairs can matter:
  // only those within far more than that of the greatest, or of the reach,
  // are measured.
  const auto square = [&](std::size_t i, std::size_t j) {
    const double dx = px[i] - px[j], dy = py[i] - py[j];
    return dx * dx + dy * dy;
  };
  double most = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const double q = square(i, j);
      most = q > most ? q : most;
    }
  // The small margin keeps a pair whose square was rounded down. If the squares overflow to
  // infinity, the limit is infinite too, and each overflowed pair is measured by hypot.
  const double least_most = most * (1.0 - 1e-9);
  double far = 0.0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (square(i, j) >= least_most) far = std::max(far, std::hypot(px[i] - px[j], py[i] - py[j]));
  // Zero when all stations share one place.
  if (!(far > 0.0)) return v;
  // Beyond a third of the largest distance the plane taken off pulls the
  // values down, and few independent pairs are left.
  v.reach = far / 3.0;
  // Slightly wide on purpose: the exact test against the reach comes after hypot. An overflow to
  // infinity just skips no pair.
  const double beyond = v.reach * (1.0 + 1e-9) * (v.reach * (1.0 + 1e-9));
  v.h.assign(bins, 0.0), v.gamma.assign(bins, 0.0), v.pairs.assign(bins, 0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      if (square(i, j) > beyond) continue;
      const double h = std::hypot(px[i] - px[j], py[i] - py[j]);
      // Pairs at the same place have no distance to be classed by.
      if (!(h > 0.0) || h > v.reach) continue;
      // A class includes its lower end, and the last one its upper end too. With reach 2 and two
      // classes, h = 1 gives class 1, and h = 2 gives 2, cut to 1.
      const int k = std::min(bins - 1, static_cast<int>(h / v.reach * bins));
      const double d = r[i] - r[j];
      v.h[k] += h, v.gamma[k] += 0.5 * d * d, ++v.pairs[k];
    }
  for (int k = 0; k < bins; ++k)
    if (v.pairs[k] > 0) v.h[k] /= v.pairs[k], v.gamma[k] /= v.pairs[k];
  return v;
}

double variogram_rise(const semivariogram& v) {
  // The pair-weighted mean distance and value of the classes in each third.
  double h[3] = {}, g[3] = {};
  std::int64_t np[3] = {};
  for (std::size_t k = 0; k < v.h.size(); ++k) {
    if (v.pairs[k] == 0) continue;
    // A class goes whole into the third where its mean distance lies; min keeps a mean equal to
    // the reach in the last third.
    const int third = std::min(2, static_cast<int>(3.0 * v.h[k] / v.reach));
    // Multiplying by the count turns the class means back into sums, so each pair weighs the same.
    h[third] += v.h[k] * v.pairs[k], g[third] += v.gamma[k] * v.pairs[k], np[third] += v.pairs[k];
  }
  if (np[0] < min_pairs || np[1] < min_pairs) return NAN;
  const double ha = h[0] / np[0], hb = h[1] / np[1], ga = g[0] / np[0], gb = g[1] / np[1];
  // Both are divisors below: the near level itself, and the growth in distance.
  if (!(ga > 0.0) || !(hb > ha)) return NAN;
  // Mean distances 1 and 3 with values 2 and 6 give (4 / 2) / (2 / 1) = 1; values 2 and 2 give 0.
  return ((gb - ga) / ga) / ((hb - ha) / ha);
}

std::string variogram_svg(const semivariogram& v, double slope, std::string_view title,
                          std::string_view subtitle) {
  constexpr int width = 760, height = 500, left = 90, top = 80, pw = 600, ph = 340;
  svg s(width, height, svg::fluid);
  s.add("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  s.text({{"x", "10"}, {"y", "28"}, {"font-family", font}, {"font-size", "18"}}, title);
  s.text(
      {{"x", "10"}, {"y", "50"}, {"font-family", font}, {"font-size", "12"}, {"fill", "#444444"}},
      subtitle);
  const bool line = slope > 0.0 && std::isfinite(slope);
  // The model is highest at the reach, so starting from that value keeps its line inside the
  // frame.
  double gmax = line ? slope * v.reach : 0.0;
  for (std::size_t k = 0; k < v.gamma.size(); ++k)
    if (v.pairs[k] > 0 && std::isfinite(v.gamma[k])) gmax = std::max(gmax, v.gamma[k]);
  const double hmax = v.reach > 0.0 ? v.reach : 1.0;
  if (!(gmax > 0.0)) gmax = 1.0;
  gmax *= 1.1;
  auto X = [&](double h) { return left + pw * h / hmax; };
  // SVG's y grows downward, so the value is flipped: 0 lands at 420, the frame's bottom, and gmax
  // at 80, its top.
  auto Y = [&](double g) { return top + ph * (1.0 - g / gmax); };
  s.add("rect", {{"x", fmt(left)},
                 {"y", fmt(top)},
                 {"width", fmt(pw)},
                 {"height", fmt(ph)},
                 {"fill", "none"},
                 {"stroke", "#bbbbbb"}});
  s.open("g", {{"id", "axes"}, {"font-family", font}, {"font-size", "11"}, {"fill", "#333333"}});
  const double hs = round_step(hmax), gs = round_step(gmax);
  for (double h = 0.0; h <= hmax; h += hs) {
    s.add("line", {{"x1", fmt(X(h))},
                   {"y1", fmt(top + ph)},
                   {"x2", fmt(X(h))},
                   {"y2", fmt(top + ph + 5)},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(X(h))}, {"y", fmt(top + ph + 18)}, {"text-anchor", "middle"}}, fmt_g(h, 6));
  }
  for (double g = 0.0; g <= gmax; g += gs) {
    s.add("line", {{"x1", fmt(left - 5)},
                   {"y1", fmt(Y(g))},
                   {"x2", fmt(left)},
                   {"y2", fmt(Y(g))},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(left - 8)}, {"y", fmt(Y(g) + 4)}, {"text-anchor", "end"}}, fmt_g(g, 4));
  }
  s.text({{"x", fmt(left + pw / 2.0)}, {"y", fmt(top + ph + 38)}, {"text-anchor", "middle"}},
         "distance between stations h, feet");
  s.text({{"x", "14"},
          {"y", fmt(top + ph / 2.0)},
          {"transform", "rotate(-90 14 " + fmt(top + ph / 2.0) + ")"},
          {"text-anchor", "middle"}},
         "semivariance");
  s.close("g");
  if (line)
    s.add("line", {{"id", "model"},
                   {"x1", fmt(X(0.0))},
                   {"y1", fmt(Y(0.0))},
                   {"x2", fmt(X(hmax))},
                   {"y2", fmt(Y(slope * hmax))},
                   {"stroke", "#d95f02"},
                   {"stroke-width", "2"}});
  s.open("g", {{"id", "bins"}, {"font-family", font}, {"font-size", "9"}, {"fill", "#1b6ca8"}});
  for (std::size_t k = 0; k < v.gamma.size(); ++k) {
    // An empty class would otherwise be drawn as a point at the origin.
    if (v.pairs[k] == 0) continue;
    s.add("circle", {{"cx", fmt(X(v.h[k]))}, {"cy", fmt(Y(v.gamma[k]))}, {"r", "5"}});
    s.text({{"x", fmt(X(v.h[k]))},
            {"y", fmt(Y(v.gamma[k]) - 9)},
            {"text-anchor", "middle"},
            {"fill", "#333333"}},
           std::to_string(v.pairs[k]));
  }
  s.close("g");
  s.open("g", {{"id", "key"}, {"font-family", font}, {"font-size", "12"}});
  // The key's circle is drawn even without classes, so the picture holds one circle more than
  // there are filled classes.
  s.add("circle", {{"cx", fmt(left + 14)}, {"cy", fmt(top + 16)}, {"r", "5"}, {"fill", "#1b6ca8"}});
  s.text({{"x", fmt(left + 26)}, {"y", fmt(top + 20)}},
         "stations' residuals from their plane, binned (pair counts above)");
  if (line) {
    s.add("line", {{"x1", fmt(left + 6)},
                   {"y1", fmt(top + 36)},
                   {"x2", fmt(left + 22)},
                   {"y2", fmt(top + 36)},
                   {"stroke", "#d95f02"},
                   {"stroke-width", "2"}});
    s.text(
        {{"x", fmt(left + 26)}, {"y", fmt(top + 40)}},
        "model \xce\xb3(h) = slope \xc2\xb7 h, slope " + fmt_g(slope, 5) + " per ft (calibrated)");
  }
  s.close("g");
  return s.finish();
}

}  // namespace report
