#include "report/surface.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

namespace report {

raster grid_over(const std::vector<pt>& hull, int cells) {
  raster r;
  if (hull.size() < 3 || cells < 1) return r;
  double x0 = hull[0].x, x1 = x0, y0 = hull[0].y, y1 = y0;
  for (const pt& p : hull) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const double side = std::max(x1 - x0, y1 - y0);
  if (!(side > 0.0) || !std::isfinite(side)) return r;
  r.cell = side / cells;
  r.nx = std::max(1, static_cast<int>(std::ceil((x1 - x0) / r.cell)));
  r.ny = std::max(1, static_cast<int>(std::ceil((y1 - y0) / r.cell)));
  r.nx = std::min(r.nx, cells), r.ny = std::min(r.ny, cells);
  r.x_min = x0;
  r.y_max = y1;
  const std::size_t count = static_cast<std::size_t>(r.nx) * static_cast<std::size_t>(r.ny);
  r.in.assign(count, 0);
  r.est.assign(count, NAN);
  r.var.assign(count, NAN);
  for (int row = 0; row < r.ny; ++row)
    for (int c = 0; c < r.nx; ++c)
      r.in[c + static_cast<std::size_t>(row) * r.nx] = inside(hull, {r.cx(c), r.cy(row)}) ? 1 : 0;
  return r;
}

namespace {

struct share_ctx {
  const double* w;
  double* b;  // a right-hand side per part
  const double *x, *y, *xp, *yp;
  const double* rsp;
  double* est;
  double* var;
  std::int32_t m, n, nd;
  int parts;
};

// The estimates and variances of one share of a chunk's points.
void finish_part(void* ctx, int part) {
  const share_ctx& s = *static_cast<const share_ctx*>(ctx);
  for (std::int32_t k = s.m * part / s.parts; k < s.m * (part + 1) / s.parts; ++k) {
    const double* w = s.w + static_cast<std::ptrdiff_t>(k) * s.nd;
    double* const b = s.b + static_cast<std::ptrdiff_t>(part) * s.nd;
    krige::krigrhs(run::x0, run::y0, s.x, s.y, s.xp[k], s.yp[k], b, s.n, run::idr);
    s.est[k] = krige::estimate(s.rsp, w, s.n);
    double v = 0.0;
    for (std::int32_t i = 0; i < s.nd; ++i) v += b[i] * w[i];
    s.var[k] = v;
  }
}

}  // namespace

void krige_raster(raster& r, const double* ainv, const double* x, const double* y,
                  const double* rsp, std::int32_t n) {
  std::vector<double> xp, yp;
  std::vector<std::size_t> at;
  for (std::size_t k = 0; k < r.in.size(); ++k) {
    if (!r.in[k]) continue;
    xp.push_back(r.cx(static_cast<int>(k % r.nx)));
    yp.push_back(r.cy(static_cast<int>(k / r.nx)));
    at.push_back(k);
  }
  if (xp.empty() || n < 1) return;
  const std::int32_t nd = n + 2 * run::idr + 1;
  constexpr std::int32_t chunk = 1024;
  std::vector<double> w(static_cast<std::size_t>(chunk) * nd), est(chunk), var(chunk);
  std::vector<double> b(static_cast<std::size_t>(krige::thread_count()) * nd);
  const auto total = static_cast<std::int32_t>(xp.size());
  for (std::int32_t k0 = 0; k0 < total; k0 += chunk) {
    const std::int32_t m = std::min(chunk, total - k0);
    krige::weightsblock(ainv, run::x0, run::y0, x, y, xp.data() + k0, yp.data() + k0, w.data(), m,
                        n, run::idr);
    share_ctx s{
        w.data(), b.data(), x,  y, xp.data() + k0, yp.data() + k0, rsp, est.data(), var.data(),
        m,        n,        nd, 1};
    s.parts = std::clamp(static_cast<int>(double(m) * nd / 2.0e5), 1, krige::thread_count());
    krige::share(s.parts, finish_part, &s);
    for (std::int32_t k = 0; k < m; ++k) {
      r.est[at[k0 + k]] = est[k];
      r.var[at[k0 + k]] = var[k];
    }
  }
}

}  // namespace report
