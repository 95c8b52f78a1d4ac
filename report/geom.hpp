// Plane geometry of the stations: their convex hull, where a point lies
// against it, and the typical spacing of the stations.
#pragma once

#include <cstdint>
#include <vector>

namespace report {

struct pt {
  double x;
  double y;
};

// The convex hull by Andrew's monotone chain: its corners counter-clockwise,
// starting at the lowest x (then lowest y), without collinear points. Fewer
// than three corners when the points are all on one line.
std::vector<pt> hull(const double* x, const double* y, std::int32_t n);

// True when p lies inside the hull or on its outline. A hull of fewer than
// three corners holds no area, and nothing lies inside it.
[[nodiscard]] bool inside(const std::vector<pt>& h, pt p);

// Distance from p to the hull: 0 inside, else to the nearest point of its
// outline (or of its corners, for a hull of one or two points). Infinite for
// an empty hull.
[[nodiscard]] double hull_distance(const std::vector<pt>& h, pt p);

// The median over the stations of the distance to the nearest other station;
// 0 with fewer than two stations.
[[nodiscard]] double spacing(const double* x, const double* y, std::int32_t n);

}  // namespace report
