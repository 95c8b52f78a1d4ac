// The surfaces of the pictures: the estimate and its kriging variance on a
// raster of square cells over the stations' hull, kriged by the engine from
// the stored inverse at the centre of every cell inside the hull.
#pragma once

#include <cstdint>
#include <vector>

#include "report/geom.hpp"

namespace report {

struct raster {
  int nx = 0;  // cells west to east
  int ny = 0;  // and north to south
  double x_min = 0.0;
  double y_max = 0.0;             // the raster's north-west corner, feet
  double cell = 1.0;              // the side of a cell, feet
  std::vector<unsigned char> in;  // cell c + r*nx lies inside the hull
  std::vector<double> est;        // the estimate there; NaN outside
  std::vector<double> var;        // the kriging variance for a unit slope; NaN outside
  [[nodiscard]] double cx(int c) const { return x_min + (c + 0.5) * cell; }
  [[nodiscard]] double cy(int r) const { return y_max - (r + 0.5) * cell; }
};

// The cells over the hull's bounding box, `cells` along its longer side,
// with those whose centre lies inside the hull marked. No cells for a hull
// of fewer than three corners.
raster grid_over(const std::vector<pt>& hull, int cells);

// Kriges the cells inside the hull from the inverse left by krigmatinv:
// each estimate is the one tolvane would give at the cell's centre, bit for
// bit (the engine's weights, summed as evalkrige sums them), on the
// engine's block kernels and threads. The variance is the short form b'[w; mu]
// of the same solution: good to far more digits than a picture shows.
void krige_raster(raster& r, const double* ainv, const double* x, const double* y,
                  const double* rsp, std::int32_t n);

}  // namespace report
