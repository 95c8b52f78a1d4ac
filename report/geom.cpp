#include "report/geom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvane/run/run.hpp"

namespace report {
namespace {

double cross(pt o, pt a, pt b) {
  return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

double segment_distance(pt a, pt b, pt p) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0.0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / len2 : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

}  // namespace

std::vector<pt> hull(const double* x, const double* y, std::int32_t n) {
  std::vector<pt> p(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) p[i] = {x[i], y[i]};
  std::sort(p.begin(), p.end(), [](pt a, pt b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  p.erase(std::unique(p.begin(), p.end(), [](pt a, pt b) { return a.x == b.x && a.y == b.y; }),
          p.end());
  if (p.size() < 3) return p;
  std::vector<pt> h(2 * p.size());
  std::size_t k = 0;
  for (const pt& q : p) {  // lower chain
    while (k >= 2 && cross(h[k - 2], h[k - 1], q) <= 0.0) --k;
    h[k++] = q;
  }
  for (std::size_t i = p.size() - 1, lower = k + 1; i-- > 0;) {  // upper chain
    while (k >= lower && cross(h[k - 2], h[k - 1], p[i]) <= 0.0) --k;
    h[k++] = p[i];
  }
  h.resize(k - 1);  // the last point is the first again
  return h;
}

bool inside(const std::vector<pt>& h, pt p) {
  if (h.size() < 3) return false;
  for (std::size_t i = 0; i < h.size(); ++i)
    if (cross(h[i], h[(i + 1) % h.size()], p) < 0.0) return false;
  return true;
}

double hull_distance(const std::vector<pt>& h, pt p) {
  if (h.empty()) return std::numeric_limits<double>::infinity();
  if (inside(h, p)) return 0.0;
  if (h.size() == 1) return std::hypot(p.x - h[0].x, p.y - h[0].y);
  double d = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < h.size(); ++i)
    d = std::min(d, segment_distance(h[i], h[(i + 1) % h.size()], p));
  return d;
}

double spacing(const double* x, const double* y, std::int32_t n) {
  if (n < 2) return 0.0;
  std::vector<double> nearest(static_cast<std::size_t>(n), std::numeric_limits<double>::infinity());
  // Each station against all others, on the engine's threads; a pair's
  // square is the same bits either way round, and the least of them does not
  // depend on the order they come in.
  run::in_shares(n, n, [&](std::int32_t i0, std::int32_t i1) {
    for (std::int32_t i = i0; i < i1; ++i)
      for (std::int32_t j = 0; j < n; ++j) {
        if (j == i) continue;
        const double dx = x[i] - x[j], dy = y[i] - y[j];
        const double d2 = dx * dx + dy * dy;  // squared: the root once, at the end
        nearest[i] = std::min(nearest[i], d2);
      }
  });
  auto mid = nearest.begin() + n / 2;
  std::nth_element(nearest.begin(), mid, nearest.end());
  return std::sqrt(*mid);
}

}  // namespace report
