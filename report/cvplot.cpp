/*
 * Turns the standardized errors of a cross-validation into one SVG text, with a map of the
 * stations on the left and a histogram on the right. The finite coordinates first fix a single
 * scale, and the map is placed through it. The same colour function fills the station circles and
 * the scale bar under the map, so the two agree. The ranking of the largest errors supplies both
 * the rings on the map and the list under the histogram. Nothing is kept between calls.
 */
#include "report/cvplot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace report {
namespace {

const char* const font = "DejaVu Sans, Arial, sans-serif";
constexpr double pi = 3.14159265358979323846;

}  // namespace

// Mixes each channel linearly from the middle colour to one end by |t|. At t = -0.5 red goes from
// 247 halfway to 33, giving 140. NaN must be caught first, because clamp would pass it through to
// lround.
rgb diverging(double t) {
  if (std::isnan(t)) return {0x99, 0x99, 0x99};
  t = std::clamp(t, -1.0, 1.0);
  // From blue (#2166ac) through near-white (#f7f7f7) to red (#b2182b).
  const rgb lo{0x21, 0x66, 0xac}, mid{0xf7, 0xf7, 0xf7}, hi{0xb2, 0x18, 0x2b};
  const rgb& end = t < 0.0 ? lo : hi;
  const double f = std::fabs(t);
  auto mix = [f](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(std::lround(a + (b - a) * f));
  };
  return {mix(mid.r, end.r), mix(mid.g, end.g), mix(mid.b, end.b)};
}

// Returns zero-based indices. Non-finite ratios are dropped before sorting because NaN would break
// the ordering the sort relies on; equal magnitudes stay in station order.
std::vector<std::int32_t> worst(const double* ratio, std::int32_t n) {
  std::vector<std::int32_t> k;
  for (std::int32_t i = 0; i < n; ++i)
    if (std::isfinite(ratio[i])) k.push_back(i);
  std::stable_sort(k.begin(), k.end(), [ratio](std::int32_t a, std::int32_t b) {
    return std::fabs(ratio[a]) > std::fabs(ratio[b]);
  });
  if (k.size() > static_cast<std::size_t>(worst_labelled)) k.resize(worst_labelled);
  return k;
}

// x, y and ratio must hold n entries, and label one for each station that can be ranked. Later SVG
// elements paint over earlier ones, so the order of the blocks matters.
std::string crossval_svg(const cv_picture& p) {
  constexpr int width = 1000, map_left = 20, map_top = 70, map_size = 500;
  constexpr int hist_left = 620, hist_top = 110, hist_w = 340, hist_h = 300;
  // The map, north up, the stations' extent with a margin.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  for (std::int32_t i = 0; i < p.n; ++i) {
    if (!std::isfinite(p.x[i]) || !std::isfinite(p.y[i])) continue;
    x0 = std::min(x0, p.x[i]), x1 = std::max(x1, p.x[i]);
    y0 = std::min(y0, p.y[i]), y1 = std::max(y1, p.y[i]);
  }
  // With no finite station the bounds are still infinite and crossed; they collapse to a point at
  // 0.
  if (!(x1 >= x0)) x0 = x1 = y0 = y1 = 0.0;
  // The floor of 5280 gives a pad of at least 264, so the scale stays finite even when all
  // stations coincide.
  const double pad = 0.05 * std::max({x1 - x0, y1 - y0, 5280.0});
  x0 -= pad, x1 += pad, y0 -= pad, y1 += pad;
  const double scale = map_size / std::max(x1 - x0, y1 - y0);
  auto px = [&](double x) { return map_left + (x - x0) * scale; };
  // SVG's y grows downwards, so northings are measured from the top edge y1.
  auto py = [&](double y) { return map_top + (y1 - y) * scale; };
  const double map_h = (y1 - y0) * scale;
  // The map is at most 500 high and 70 + 500 + 60 = 630, so with these constants the 640 floor
  // sets the height.
  const int height = static_cast<int>(std::max(map_top + map_h + 60.0, 640.0));
  svg s(width, height, svg::fluid);
  s.add("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  s.text({{"x", "10"}, {"y", "28"}, {"font-family", font}, {"font-size", "18"}}, p.title);
  s.text(
      {{"x", "10"}, {"y", "50"}, {"font-family", font}, {"font-size", "12"}, {"fill", "#444444"}},
      p.subtitle);
  s.add("rect", {{"x", fmt(map_left)},
                 {"y", fmt(map_top)},
                 {"width", fmt((x1 - x0) * scale)},
                 {"height", fmt((y1 - y0) * scale)},
                 {"fill", "none"},
                 {"stroke", "#bbbbbb"}});
  if (p.hull.size() >= 2) {
    std::string points;
    for (const pt& q : p.hull) points += fmt(px(q.x)) + "," + fmt(py(q.y)) + " ";
    points.pop_back();
    s.add(
        "polygon",
        {{"points", points}, {"fill", "none"}, {"stroke", "#999999"}, {"stroke-dasharray", "6 4"}});
  }
  s.open("g", {{"id", "stations"}, {"stroke", "#333333"}, {"stroke-width", "1"}});
  // A ratio of 1.5 gives t = 0.5, half way to red; a NaN ratio stays NaN through the division and
  // comes out grey.
  for (std::int32_t i = 0; i < p.n; ++i)
    s.add("circle", {{"cx", fmt(px(p.x[i]))},
                     {"cy", fmt(py(p.y[i]))},
                     {"r", "5"},
                     {"fill", hex(diverging(p.ratio[i] / ratio_span))}});
  s.close("g");
  s.open("g", {{"id", "worst"}, {"font-family", font}, {"font-size", "11"}});
  const std::vector<std::int32_t> bad = worst(p.ratio, p.n);
  for (std::int32_t i : bad) {
    s.add("circle", {{"cx", fmt(px(p.x[i]))},
                     {"cy", fmt(py(p.y[i]))},
                     {"r", "8"},
                     {"fill", "none"},
                     {"stroke", "#000000"},
                     {"stroke-width", "1.5"}});
    s.text({{"x", fmt(px(p.x[i]) + 9)}, {"y", fmt(py(p.y[i]) - 5)}}, std::to_string(i + 1));
  }
  // And listed, with their labels, under the histogram.
  s.text({{"x", "620"}, {"y", "470"}, {"font-size", "12"}}, "largest |std_ratio|:");
  // Two columns of five: k = 7 lands at x 800, y 488 + 15 * 2 = 518. Raising worst_labelled above
  // 10 would overprint the second column.
  for (std::size_t k = 0; k < bad.size(); ++k) {
    const std::int32_t i = bad[k];
    s.text({{"x", k < 5 ? "620" : "800"}, {"y", fmt(488.0 + 15.0 * static_cast<double>(k % 5))}},
           "stn " + p.label[static_cast<std::size_t>(i)] + "  " + fmt(p.ratio[i], 2));
  }
  s.close("g");
  // The scale under the map.
  s.open("g", {{"id", "scale"}, {"font-family", font}, {"font-size", "11"}});
  const double sy = map_top + map_h + 16;
  // Sixty swatches at a step of 4 span 240, and the extra 0.5 of width overlaps the seams. The
  // tick labels, 40 apart from -3 to 3, match this only while ratio_span is 3.
  for (int k = 0; k < 60; ++k)
    s.add("rect", {{"x", fmt(map_left + 100 + 4.0 * k)},
                   {"y", fmt(sy)},
                   {"width", "4.5"},
                   {"height", "10"},
                   {"fill", hex(diverging((k + 0.5) / 30.0 - 1.0))}});
  for (int k = -3; k <= 3; ++k)
    s.text({{"x", fmt(map_left + 100 + 40.0 * (k + 3))},
            {"y", fmt(sy + 24)},
            {"text-anchor", "middle"}},
           std::to_string(k));
  s.text({{"x", fmt(map_left)}, {"y", fmt(sy + 9)}}, "std_ratio");
  s.close("g");

  // The histogram of the ratios in classes of 0.5, with n times the
  // standard normal density over a class.
  constexpr double lo = -4.0, hi = 4.0, w = 0.5;
  constexpr int classes = 16;
  int count[classes] = {};
  int below = 0, above = 0, used = 0;
  // Classes are closed below and open above: -4 falls in class 0, 4 counts as above, and -0.3
  // gives 3.7 / 0.5 = 7.4, class 7. The min catches a ratio just under 4 whose difference from lo
  // rounds up to 8.
  for (std::int32_t i = 0; i < p.n; ++i) {
    const double r = p.ratio[i];
    if (!std::isfinite(r)) continue;
    ++used;
    if (r < lo)
      ++below;
    else if (r >= hi)
      ++above;
    else
      ++count[std::min(classes - 1, static_cast<int>((r - lo) / w))];
  }
  auto normal = [](double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * pi); };
  // The axis must hold both the curve's peak, about 0.2 * used, and the tallest bar, plus a tenth.
  // With no finite ratio it becomes 1, which avoids dividing by zero.
  double top = used * w * normal(0.0);
  for (int c : count) top = std::max(top, double(c));
  top = top > 0.0 ? 1.1 * top : 1.0;
  auto hx = [&](double z) { return hist_left + hist_w * (z - lo) / (hi - lo); };
  auto hy = [&](double c) { return hist_top + hist_h * (1.0 - c / top); };
  s.open("g", {{"id", "histogram"}, {"font-family", font}, {"font-size", "11"}});
  s.text({{"x", fmt(hist_left)}, {"y", fmt(hist_top - 20)}, {"font-size", "13"}},
         "std_ratio of " + std::to_string(used) + " stations against the standard normal");
  for (int k = 0; k < classes; ++k)
    s.add("rect", {{"x", fmt(hx(lo + k * w) + 0.5)},
                   {"y", fmt(hy(count[k]))},
                   {"width", fmt(hist_w * w / (hi - lo) - 1.0)},
                   {"height", fmt(hist_h * count[k] / top)},
                   {"fill", "#8fb3d9"}});
  std::string curve;
  for (int k = 0; k <= 160; ++k) {
    const double z = lo + (hi - lo) * k / 160.0;
    curve += fmt(hx(z)) + "," + fmt(hy(used * w * normal(z))) + " ";
  }
  curve.pop_back();
  s.add("polyline", {{"id", "normal"},
                     {"points", curve},
                     {"fill", "none"},
                     {"stroke", "#d95f02"},
                     {"stroke-width", "2"}});
  s.add("line", {{"x1", fmt(hist_left)},
                 {"y1", fmt(hist_top + hist_h)},
                 {"x2", fmt(hist_left + hist_w)},
                 {"y2", fmt(hist_top + hist_h)},
                 {"stroke", "#333333"}});
  for (int z = -4; z <= 4; ++z)
    s.text({{"x", fmt(hx(z))}, {"y", fmt(hist_top + hist_h + 16)}, {"text-anchor", "middle"}},
           std::to_string(z));
  // Ratios outside the classes have no bar but do count in used, and so in the curve's height.
  if (below + above > 0)
    s.text({{"x", fmt(hist_left)}, {"y", fmt(hist_top + hist_h + 36)}},
           std::to_string(below) + " below -4, " + std::to_string(above) + " above 4");
  s.close("g");
  return s.finish();
}

}  // namespace report
