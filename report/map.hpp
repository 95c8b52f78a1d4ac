// The map of a report: targets coloured by estimate, stations as outlined
// dots in the same colours, the stations' hull, a colour bar, a scale bar in
// miles and a north arrow, drawn with the SVG writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/geom.hpp"
#include "report/svg.hpp"

namespace report {

// The viridis colour scale at t in [0, 1] (clamped), interpolated between
// anchor colours of the published scale.
rgb viridis(double t);

// What the map shows. Coordinates in feet, north up.
struct map_data {
  std::string title;     // first line of the title
  std::string subtitle;  // second line: files and date
  const double* sx = nullptr;
  const double* sy = nullptr;
  const double* srsp = nullptr;
  std::int32_t ns = 0;
  const double* tx = nullptr;
  const double* ty = nullptr;
  const double* test = nullptr;
  const bool* tinside = nullptr;
  std::int32_t nt = 0;
  std::vector<pt> hull;
};

// Where the map puts things: the page size, the value range of the colours
// and the mapping from feet to pixels.
struct map_frame {
  int width = 0;
  int height = 0;
  double lo = 0.0;     // value at the bottom of the colour bar
  double hi = 1.0;     // at its top
  double scale = 1.0;  // pixels per foot
  double x_min = 0.0;  // feet at the left edge of the plot area
  double y_max = 0.0;  // feet at its top edge
  double left = 0.0;   // pixel of the plot area's left and top edges
  double top = 0.0;
  double px(double x) const { return left + (x - x_min) * scale; }
  double py(double y) const { return top + (y_max - y) * scale; }
  // The colour of a value.
  rgb colour(double v) const { return viridis(hi > lo ? (v - lo) / (hi - lo) : 0.5); }
};

map_frame frame_of(const map_data& d);

// The whole document.
std::string map_svg(const map_data& d);

}  // namespace report
