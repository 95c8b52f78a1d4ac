// The maps of a report: a surface kriged on a raster over the stations' hull,
// targets coloured by estimate, stations as outlined dots in the same
// colours, the hull, a colour scale, coordinate ticks in feet, a scale bar in
// miles and a north arrow, drawn with the SVG writer. The document has a
// viewBox and no fixed size, so it scales to the window or page it is in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "report/geom.hpp"
#include "report/surface.hpp"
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
  const double* srsp = nullptr;  // none: the stations are drawn as small white dots
  std::int32_t ns = 0;
  const double* tx = nullptr;
  const double* ty = nullptr;
  const double* test = nullptr;
  const bool* tinside = nullptr;
  std::int32_t nt = 0;
  std::vector<pt> hull;
  std::string legend = "response";  // the colour scale's title
  // The surface: a value per cell of grid (NaN where there is none).
  const raster* grid = nullptr;
  const double* cells = nullptr;
  // Quantile classes of the station values when those are skewed; else a
  // continuous scale from the lowest value to the highest.
  bool classes_when_skewed = true;
};

// The skewness of the finite values (the third standardised moment); 0 with
// fewer than three of them or none spread.
[[nodiscard]] double skewness(const double* v, std::int32_t n);
// Values whose skewness is beyond this, either way, are shown in quantile classes.
inline constexpr double skewed = 1.0;
inline constexpr int quantile_classes = 7;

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
  // Quantile classes: the values between them, lowest first; empty for the
  // continuous scale.
  std::vector<double> breaks;
  double skew = 0.0;
  double px(double x) const { return left + (x - x_min) * scale; }
  double py(double y) const { return top + (y_max - y) * scale; }
  // The colour of a value.
  rgb colour(double v) const;
};

map_frame frame_of(const map_data& d);

// The whole document.
std::string map_svg(const map_data& d);

}  // namespace report
