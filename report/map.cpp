#include "report/map.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace report {
namespace {

constexpr double feet_per_mile = 5280.0;
constexpr int plot_size = 640;  // the longer side of the plot area, pixels
constexpr int margin_left = 30;
constexpr int margin_top = 70;
constexpr int margin_right = 150;  // room for the colour bar
constexpr int margin_bottom = 60;  // room for the scale bar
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

}  // namespace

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
  auto mix = [f](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(std::lround(a + (b - a) * f));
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
  for (std::int32_t i = 0; i < d.ns; ++i) take(d.sx[i], d.sy[i]), value(d.srsp[i]);
  for (std::int32_t k = 0; k < d.nt; ++k) take(d.tx[k], d.ty[k]), value(d.test[k]);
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
  svg s(f.width, f.height);
  s.add("rect", {{"width", "100%"}, {"height", "100%"}, {"fill", "#ffffff"}});
  const double room = f.width - margin_left - 10;
  fitted_text(s, margin_left, 28, 18, "#000000", d.title, room);
  fitted_text(s, margin_left, 50, 12, "#444444", d.subtitle, room);
  s.add("rect", {{"x", fmt(f.left)},
                 {"y", fmt(f.top)},
                 {"width", fmt(plot_w)},
                 {"height", fmt(plot_h)},
                 {"fill", "none"},
                 {"stroke", "#bbbbbb"}});

  // Targets, those outside the hull faded; then the hull; then the stations on top.
  s.open("g", {{"id", "targets"}});
  for (std::int32_t k = 0; k < d.nt; ++k) {
    if (!std::isfinite(d.tx[k]) || !std::isfinite(d.ty[k])) continue;
    s.add("circle", {{"cx", fmt(f.px(d.tx[k]))},
                     {"cy", fmt(f.py(d.ty[k]))},
                     {"r", "3"},
                     {"fill", hex(f.colour(d.test[k]))},
                     {"fill-opacity", d.tinside[k] ? "1" : "0.3"}});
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
    s.add("circle", {{"cx", fmt(f.px(d.sx[i]))},
                     {"cy", fmt(f.py(d.sy[i]))},
                     {"r", "5"},
                     {"fill", hex(f.colour(d.srsp[i]))}});
  s.close("g");

  // Colour bar: 64 bands from the lowest value at the bottom to the highest at the top.
  const double bar_x = f.left + plot_w + 30, bar_top = f.top + 20, bar_h = 240, bar_w = 18;
  constexpr int bands = 64;
  s.open("g", {{"id", "colourbar"}});
  for (int k = 0; k < bands; ++k) {
    const double t = (k + 0.5) / bands;
    s.add("rect", {{"x", fmt(bar_x)},
                   {"y", fmt(bar_top + bar_h * (1.0 - (k + 1.0) / bands))},
                   {"width", fmt(bar_w)},
                   {"height", fmt(bar_h / bands + 0.5)},
                   {"fill", hex(viridis(t))}});
  }
  s.add("rect", {{"x", fmt(bar_x)},
                 {"y", fmt(bar_top)},
                 {"width", fmt(bar_w)},
                 {"height", fmt(bar_h)},
                 {"fill", "none"},
                 {"stroke", "#333333"}});
  for (int k = 0; k <= 4; ++k) {
    const double v = f.lo + (f.hi - f.lo) * k / 4.0;
    const double y = bar_top + bar_h * (1.0 - k / 4.0);
    s.add("line", {{"x1", fmt(bar_x + bar_w)},
                   {"y1", fmt(y)},
                   {"x2", fmt(bar_x + bar_w + 5)},
                   {"y2", fmt(y)},
                   {"stroke", "#333333"}});
    s.text({{"x", fmt(bar_x + bar_w + 8)},
            {"y", fmt(y + 4)},
            {"font-family", font},
            {"font-size", "11"}},
           fmt(v, std::fabs(f.hi - f.lo) >= 10 ? 0 : 2));
  }
  s.text({{"x", fmt(bar_x)}, {"y", fmt(bar_top - 8)}, {"font-family", font}, {"font-size", "12"}},
         "response");
  s.close("g");

  // Scale bar of a round number of miles, about a quarter of the plot's width.
  const double miles = round_length(plot_w / 4.0 / f.scale / feet_per_mile);
  const double len = miles * feet_per_mile * f.scale;
  const double sb_y = f.top + plot_h + 30;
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
