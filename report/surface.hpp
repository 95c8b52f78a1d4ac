// The surfaces of the pictures: the estimate and its kriging variance on a
// raster of square cells over the stations' hull, kriged from the stored
// inverse for the centre of every cell inside the hull.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The right-hand side of the kriging system at (xp, yp) for the n stations
// (x, y), b[0 .. n+3), bit for bit what krige::krigrhs gives about the drift
// origin (run::x0, run::y0) with run::idr.
void right_hand_side(const double* x, const double* y, std::int32_t n, double xp, double yp,
                     double* b);

// The cells over the hull's bounding box, `cells` along its longer side,
// with those whose centre lies inside the hull marked. No cells for a hull
// of fewer than three corners. With shares false, on the calling thread
// alone (the engine's threads may be another caller's).
raster grid_over(const std::vector<pt>& hull, int cells, bool shares = true);

// Kriges the cells inside the hull from the inverse B left by krigmatinv.
// The estimate of a cell is the dual form c'b, c = B [z; 0] formed once and
// b the cell's right-hand side: nd a cell, and the value tolvane would give
// at the cell's centre to within rounding. The variance is the short form
// b'Bb = b'[w; mu], which costs nd^2 a point: it is kriged so at the nodes
// of a lattice on every lattice_step-th cell each way, and a cell between
// nodes takes it from theirs and from the distances to the stations near it
// (about 12 nd a cell), good to far more digits than a picture shows. Both
// on the engine's threads. estimated, when given, is called on the calling
// thread once every estimate is in r.est, before the last variances.
inline constexpr int lattice_step = 4;

// What the kriging of a raster needs of the raster and the stations alone:
// its cells inside the hull, the lattice's nodes by band of rows, the cells
// that hold a station. Made on the calling thread alone, with no call of the
// engine, so that it can be made beside the engine's other work.
class raster_plan {
 public:
  raster_plan(const raster& r, const double* x, const double* y, std::int32_t n);
  ~raster_plan();
  raster_plan(raster_plan&&) noexcept;
  raster_plan& operator=(raster_plan&&) noexcept;
  struct data;
  [[nodiscard]] const data& get() const { return *d_; }

 private:
  std::unique_ptr<data> d_;
};

// Kriges r's surfaces by the plan made for r and for the same stations.
// before_band, when given, is called on the calling thread before each band
// of the lattice goes to the engine.
void krige_raster(raster& r, const raster_plan& plan, const double* ainv, const double* x,
                  const double* y, const double* rsp, std::int32_t n,
                  const std::function<void()>& estimated = nullptr,
                  const std::function<void()>& before_band = nullptr);
// The same with a plan of its own.
void krige_raster(raster& r, const double* ainv, const double* x, const double* y,
                  const double* rsp, std::int32_t n,
                  const std::function<void()>& estimated = nullptr);

}  // namespace report
