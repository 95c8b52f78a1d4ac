#include "report/map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "report/png.hpp"

namespace report {
namespace {

constexpr double feet_per_mile = 5280.0;
constexpr int plot_size = 640;   // the longer side of the plot area, pixels
constexpr int margin_left = 74;  // room for the northing labels
constexpr int margin_top = 70;
constexpr int margin_right = 190;  // room for the colour scale
constexpr int margin_bottom = 84;  // room for the easting labels and the scale bar
const char* const font = "DejaVu Sans, Arial, sans-serif";

// A round length near `target`: 1, 2 or 5 times a power of ten.
double round_length(double target) {
  const double p = std::pow(10.0, std::floor(std::log10(target)));
  for (double m : {5.0, 2.0, 1.0})
    if (m * p <= target) return m * p;
  return p;
}

// A line of text at (x, y) that fits in `room` pixels: at its font size when
// it fits, else at a smaller one down to 10 px, else squeezed to the room. A
// glyph of the font is taken as 0.65 of the size wide, more than the widest
// common ones, so that a line taken to fit does.
void fitted_text(svg& s, double x, double y, double size, const char* fill, std::string_view text,
                 double room) {
  constexpr double em = 0.65, smallest = 10.0;
  const double n = static_cast<double>(std::max<std::size_t>(text.size(), 1));
  const double fit = std::floor(room / (em * n));
  if (fit >= size || fit >= smallest) {
    s.text({{"x", fmt(x)},
            {"y", fmt(y)},
            {"font-family", font},
            {"font-size", fmt(std::min(size, fit))},
            {"fill", fill}},
           text);
    return;
  }
  s.text({{"x", fmt(x)},
          {"y", fmt(y)},
          {"font-family", font},
          {"font-size", fmt(smallest)},
          {"fill", fill},
          {"textLength", fmt(room)},
          {"lengthAdjust", "spacingAndGlyphs"}},
         text);
}

// Ticks at the multiples of a round step inside [a, b], about five of them.
std::vector<double> ticks(double a, double b) {
  std::vector<double> t;
  if (!(b > a)) return t;
  const double step = round_length((b - a) / 4.0);
  for (double v = std::ceil(a / step) * step; v <= b; v += step) t.push_back(v);
  return t;
}

}  // namespace

double skewness(const double* v, std::int32_t n) {
  double s = 0.0;
  std::int32_t m = 0;
  for (std::int32_t i = 0; i < n; ++i)
    if (std::isfinite(v[i])) s += v[i], ++m;
  if (m < 3) return 0.0;
  const double mean = s / m;
  double m2 = 0.0, m3 = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    const double d = v[i] - mean;
    m2 += d * d;
    m3 += d * d * d;
  }
  m2 /= m, m3 /= m;
  return m2 > 0.0 ? m3 / std::pow(m2, 1.5) : 0.0;
}

rgb map_frame::colour(double v) const {
  if (breaks.empty()) return viridis(hi > lo ? (v - lo) / (hi - lo) : 0.5);
  const auto k = std::upper_bound(breaks.begin(), breaks.end(), v) - breaks.begin();
  return viridis((static_cast<double>(k) + 0.5) / static_cast<double>(breaks.size() + 1));
}

rgb viridis(double t) {
  // The published viridis scale at ten equal steps from 0 to 1.
  static constexpr rgb anchor[] = {{0x44, 0x01, 0x54}, {0x48, 0x28, 0x78}, {0x3e, 0x4a, 0x89},
                                   {0x31, 0x68, 0x8e}, {0x26, 0x82, 0x8e}, {0x1f, 0x9e, 0x89},
                                   {0x35, 0xb7, 0x79}, {0x6d, 0xcd, 0x59}, {0xb4, 0xde, 0x2c},
                                   {0xfd, 0xe7, 0x25}};
  constexpr int last = static_cast<int>(std::size(anchor)) - 1;
  if (!(t > 0.0)) t = 0.0;  // also NaN
  if (t > 1.0) t = 1.0;
  const double s = t * last;
  const int k = std::min(static_cast<int>(s), last - 1);
  const double f = s - k;
  // a + (b - a) f lies between a and b, so it is not negative: its nearest
  // integer, halves away from zero as lround takes them, from its integer
  // part and the exact fraction left.
  auto mix = [f](unsigned char a, unsigned char b) {
    const double v = a + (b - a) * f;
    const int whole = static_cast<int>(v);
    return static_cast<unsigned char>(v - whole >= 0.5 ? whole + 1 : whole);
  };
  return {mix(anchor[k].r, anchor[k + 1].r), mix(anchor[k].g, anchor[k + 1].g),
          mix(anchor[k].b, anchor[k + 1].b)};
}

map_frame frame_of(const map_data& d) {
  map_frame f;
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  double lo = x0, hi = -x0;
  auto take = [&](double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  };
  auto value = [&](double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  };
  for (std::int32_t i = 0; i < d.ns; ++i) {
    take(d.sx[i], d.sy[i]);
    if (d.srsp) value(d.srsp[i]);
  }
  // Targets outside the hull take the colour of the nearer end of the scale
  // when they lie beyond it: a far extrapolation would squeeze the colours
  // of the whole surface into a few.
  for (std::int32_t k = 0; k < d.nt; ++k) {
    take(d.tx[k], d.ty[k]);
    if (d.tinside[k] || !d.grid) value(d.test[k]);
  }
  if (d.grid && d.cells)
    for (std::size_t k = 0; k < d.grid->in.size(); ++k) value(d.cells[k]);
  if (d.srsp && d.classes_when_skewed) {
    f.skew = skewness(d.srsp, d.ns);
    if (std::fabs(f.skew) > skewed) {
      std::vector<double> v;
      for (std::int32_t i = 0; i < d.ns; ++i)
        if (std::isfinite(d.srsp[i])) v.push_back(d.srsp[i]);
      std::sort(v.begin(), v.end());
      for (int k = 1; k < quantile_classes; ++k) {
        const double q = v[(v.size() - 1) * static_cast<std::size_t>(k) / quantile_classes];
        if (f.breaks.empty() || q > f.breaks.back()) f.breaks.push_back(q);
      }
    }
  }
  if (!(x1 >= x0)) x0 = x1 = y0 = y1 = 0.0;
  if (!(hi >= lo)) lo = hi = 0.0;
  if (hi == lo) lo -= 0.5, hi += 0.5;
  f.lo = lo;
  f.hi = hi;
  // A margin of 3 % on each side keeps the dots at the edge inside the plot.
  double w = x1 - x0, h = y1 - y0;
  double pad = 0.03 * std::max({w, h, feet_per_mile});
  x0 -= pad, x1 += pad, y0 -= pad, y1 += pad;
  w = x1 - x0, h = y1 - y0;
  f.scale = plot_size / std::max(w, h);
  f.x_min = x0;
  f.y_max = y1;
  f.left = margin_left;
  f.top = margin_top;
  f.width = margin_left + static_cast<int>(std::ceil(w * f.scale)) + margin_right;
  f.height = margin_top + static_cast<int>(std::ceil(h * f.scale)) + margin_bottom;
  return f;
}

std::string map_svg(const map_data& d) {
  const map_frame f = frame_of(d);
  const double plot_w = f.width - margin_left - margin_right;
  const double plot_h = f.height - margin_top - margin_bottom;
  svg s(f.width, f.height, svg::fluid);
  s.add("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  const double room = f.width - 20;
  fitted_text(s, 10, 28, 18, "#000000", d.title, room);
  fitted_text(s, 10, 50, 12, "#444444", d.subtitle, room);

  // The surface: a pixel per cell, none outside the hull.
  if (d.grid && d.cells && d.grid->nx > 0 && d.grid->ny > 0) {
    const raster& g = *d.grid;
    std::vector<unsigned char> px(4 * g.in.size(), 0);
    for (std::size_t k = 0; k < g.in.size(); ++k) {
      if (!g.in[k] || !std::isfinite(d.cells[k])) continue;
      const rgb c = f.colour(d.cells[k]);
      px[4 * k] = c.r, px[4 * k + 1] = c.g, px[4 * k + 2] = c.b, px[4 * k + 3] = 255;
    }
    s.add("image", {{"id", "surface"},
                    {"x", fmt(f.px(g.x_min))},
                    {"y", fmt(f.py(g.y_max))},
                    {"width", fmt(g.nx * g.cell * f.scale)},
                    {"height", fmt(g.ny * g.cell * f.scale)},
                    {"preserveAspectRatio", "none"},
                    {"image-rendering", "pixelated"},
                    {"style", "image-rendering:pixelated"},
                    {"href", "data:image/png;base64," + base64(png_rgba(g.nx, g.ny, px.data()))}});
  }
  s.add("rect", {{"x", fmt(f.left)},
                 {"y", fmt(f.top)},
                 {"width", fmt(plot_w)},
                 {"height", fmt(plot_h)},
                 {"fill", "none"},
                 {"stroke", "#bbbbbb"}});

  // Coordinate ticks in feet: eastings below the plot, northings to its left.
  s.open("g", {{"id", "ticks"}, {"font-family", font}, {"font-size", "10"}, {"fill", "#333333"}});
  for (double v : ticks(f.x_min, f.x_min + plot_w / f.scale)) {
    const double x = f.px(v), y = f.top + plot_h;
    s.add("line", {{"x1", fmt(x)},
                   {"y1", fmt(y)},
                   {"x2", fmt(x)},
                   {"y2", fmt(y + 5)},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(x)}, {"y", fmt(y + 16)}, {"text-anchor", "middle"}}, fmt(v, 0));
  }
  for (double v : ticks(f.y_max - plot_h / f.scale, f.y_max)) {
    const double y = f.py(v);
    s.add("line", {{"x1", fmt(f.left - 5)},
                   {"y1", fmt(y)},
                   {"x2", fmt(f.left)},
                   {"y2", fmt(y)},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(f.left - 7)}, {"y", fmt(y + 3.5)}, {"text-anchor", "end"}}, fmt(v, 0));
  }
  s.text({{"x", fmt(f.left + plot_w)}, {"y", fmt(f.top + plot_h + 30)}, {"text-anchor", "end"}},
         "x, y in feet");
  s.close("g");

  // Targets, those outside the hull faded but outlined; then the hull; then
  // the stations on top.
  s.open("g", {{"id", "targets"}, {"stroke-width", "0.8"}});
  for (std::int32_t k = 0; k < d.nt; ++k) {
    if (!std::isfinite(d.tx[k]) || !std::isfinite(d.ty[k])) continue;
    s.add("circle", {{"cx", number{f.px(d.tx[k])}},
                     {"cy", number{f.py(d.ty[k])}},
                     {"r", "3"},
                     {"fill", hex(f.colour(d.test[k]))},
                     {"stroke", d.tinside[k] ? "#ffffff" : "#555555"},
                     {"fill-opacity", d.tinside[k] ? "1" : "0.5"}});
  }
  s.close("g");
  if (d.hull.size() >= 2) {
    std::string points;
    for (const pt& p : d.hull) points += fmt(f.px(p.x)) + "," + fmt(f.py(p.y)) + " ";
    points.pop_back();
    s.add("polygon", {{"id", "hull"},
                      {"points", points},
                      {"fill", "none"},
                      {"stroke", "#333333"},
                      {"stroke-width", "1.2"},
                      {"stroke-dasharray", "6 4"}});
  }
  s.open("g", {{"id", "stations"}, {"stroke", "#000000"}, {"stroke-width", "1.5"}});
  for (std::int32_t i = 0; i < d.ns; ++i)
    s.add("circle", {{"cx", number{f.px(d.sx[i])}},
                     {"cy", number{f.py(d.sy[i])}},
                     {"r", d.srsp ? "5" : "2.5"},
                     {"fill", d.srsp ? hex(f.colour(d.srsp[i])) : "#ffffff"}});
  s.close("g");

  // The colour scale: 64 bands from the lowest value at the bottom to the
  // highest at the top, or a box per quantile class.
  const double bar_x = f.left + plot_w + 30, bar_top = f.top + 20, bar_h = 240, bar_w = 18;
  s.open("g", {{"id", "colourbar"}});
  auto label = [&](double v, double y) {
    s.add("line", {{"x1", fmt(bar_x + bar_w)},
                   {"y1", fmt(y)},
                   {"x2", fmt(bar_x + bar_w + 5)},
                   {"y2", fmt(y)},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(bar_x + bar_w + 8)},
            {"y", fmt(y + 4)},
            {"font-family", font},
            {"font-size", "11"}},
           fmt_g(v, 4));
  };
  const int bands = f.breaks.empty() ? 64 : static_cast<int>(f.breaks.size()) + 1;
  for (int k = 0; k < bands; ++k) {
    const double t = (k + 0.5) / bands;
    s.add("rect", {{"x", fmt(bar_x)},
                   {"y", fmt(bar_top + bar_h * (1.0 - (k + 1.0) / bands))},
                   {"width", fmt(bar_w)},
                   {"height", fmt(bar_h / bands + (f.breaks.empty() ? 0.5 : 0.0))},
                   {"fill", hex(viridis(t))}});
  }
  s.add("rect", {{"x", fmt(bar_x)},
                 {"y", fmt(bar_top)},
                 {"width", fmt(bar_w)},
                 {"height", fmt(bar_h)},
                 {"fill", "none"},
                 {"stroke", "#333333"}});
  if (f.breaks.empty()) {
    for (int k = 0; k <= 4; ++k)
      label(f.lo + (f.hi - f.lo) * k / 4.0, bar_top + bar_h * (1.0 - k / 4.0));
  } else {
    label(f.lo, bar_top + bar_h);
    for (int k = 0; k < bands - 1; ++k)
      label(f.breaks[k], bar_top + bar_h * (1.0 - (k + 1.0) / bands));
    label(f.hi, bar_top);
  }
  fitted_text(s, bar_x, bar_top - 14, 12, "#000000", d.legend, f.width - bar_x - 4);
  if (!f.breaks.empty()) {
    const double y = bar_top + bar_h + 20;
    fitted_text(s, bar_x, y, 11, "#333333", "quantile classes:", f.width - bar_x - 4);
    fitted_text(s, bar_x, y + 14, 11, "#333333", "the stations' values are skewed",
                f.width - bar_x - 4);
    fitted_text(s, bar_x, y + 28, 11, "#333333", "(skewness " + fmt(f.skew, 2) + ")",
                f.width - bar_x - 4);
  }
  s.close("g");

  // Scale bar of a round number of miles, about a quarter of the plot's width.
  const double miles = round_length(plot_w / 4.0 / f.scale / feet_per_mile);
  const double len = miles * feet_per_mile * f.scale;
  const double sb_y = f.top + plot_h + 46;
  s.open("g", {{"id", "scalebar"}});
  s.add("rect", {{"x", fmt(f.left)},
                 {"y", fmt(sb_y)},
                 {"width", fmt(len)},
                 {"height", "6"},
                 {"fill", "#333333"}});
  s.text({{"x", fmt(f.left + len + 8)},
          {"y", fmt(sb_y + 7)},
          {"font-family", font},
          {"font-size", "12"}},
         fmt(miles, 2) + (miles == 1.0 ? " mile" : " miles"));
  s.close("g");

  // North arrow at the top right of the plot area.
  const double nx = f.left + plot_w - 20, ny = f.top + 12;
  s.open("g", {{"id", "north"}});
  s.add("polygon",
        {{"points", fmt(nx) + "," + fmt(ny) + " " + fmt(nx - 7) + "," + fmt(ny + 22) + " " +
                        fmt(nx) + "," + fmt(ny + 16) + " " + fmt(nx + 7) + "," + fmt(ny + 22)},
         {"fill", "#333333"}});
  s.text({{"x", fmt(nx - 5)}, {"y", fmt(ny + 38)}, {"font-family", font}, {"font-size", "14"}},
         "N");
  s.close("g");
  return s.finish();
}

}  // namespace report
