#include "report/surface.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "report/dots.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/run/run.hpp"

namespace report {

static_assert(run::idr == 1, "the right-hand sides hold the drift rows of a plane");

// In a loop the compiler runs on vectors: this file is built without errno
// from roots, which are the same correctly rounded ones.
void right_hand_side(const double* x, const double* y, std::int32_t n, double xp, double yp,
                     double* b) {
  for (std::int32_t h = 0; h < n; ++h) {
    const double dx = xp - x[h], dy = yp - y[h];
    b[h] = std::sqrt(dx * dx + dy * dy);
  }
  b[n] = 1.0, b[n + 1] = xp - run::x0, b[n + 2] = yp - run::y0;
}

raster grid_over(const std::vector<pt>& hull, int cells, bool shares) {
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
  run::in_shares(
      r.ny, double(r.nx) * hull.size(),
      [&](std::int32_t row0, std::int32_t row1) {
        for (int row = row0; row < row1; ++row)
          for (int c = 0; c < r.nx; ++c)
            r.in[c + static_cast<std::size_t>(row) * r.nx] =
                inside(hull, {r.cx(c), r.cy(row)}) ? 1 : 0;
      },
      shares);
  return r;
}

namespace {

// Parts of `work` multiply-adds or roots on the engine's threads, a few tens
// of thousands each.
int parts_of(double work) {
  return std::clamp(static_cast<int>(work / 5.0e4), 1, krige::thread_count());
}

// The stations by the square of a coarse grid they lie in, so that those
// near a point are found among the nine squares around it: a square's side
// is more than the distance that makes a station near, so no near station
// lies two squares off.
struct near_index {
  double x0 = 0.0, y0 = 0.0, side = 1.0;
  int nx = 1, ny = 1;
  std::vector<int> start;  // the stations of square q: ids[start[q] .. start[q+1])
  std::vector<int> ids;    // in ascending order within a square

  near_index(const double* x, const double* y, std::int32_t n, double near) {
    x0 = *std::min_element(x, x + n), y0 = *std::min_element(y, y + n);
    const double x1 = *std::max_element(x, x + n), y1 = *std::max_element(y, y + n);
    side = 1.01 * near;
    // At most 1024 squares a side: the last takes in what lies beyond.
    nx = clamped(std::floor((x1 - x0) / side), 1024) + 1;
    ny = clamped(std::floor((y1 - y0) / side), 1024) + 1;
    start.assign(static_cast<std::size_t>(nx) * ny + 1, 0);
    std::vector<int> square(n);
    for (std::int32_t h = 0; h < n; ++h) ++start[(square[h] = at(x[h], y[h])) + 1];
    for (std::size_t q = 1; q < start.size(); ++q) start[q] += start[q - 1];
    ids.resize(n);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (std::int32_t h = 0; h < n; ++h) ids[fill[square[h]]++] = h;
  }
  // The square's column or row of a coordinate, the nearest one outside
  // them, and the first for a coordinate that is not a number.
  static int clamped(double t, int count) {
    return !(t >= 0.0) ? 0 : t >= count - 1 ? count - 1 : static_cast<int>(t);
  }
  [[nodiscard]] int column(double x) const { return clamped(std::floor((x - x0) / side), nx); }
  [[nodiscard]] int row(double y) const { return clamped(std::floor((y - y0) / side), ny); }
  [[nodiscard]] int at(double x, double y) const { return column(x) + row(y) * nx; }
  // Calls f(h) for every station h of the nine squares around (x, y).
  template <class F>
  void around(double x, double y, F&& f) const {
    const int c = column(x), r = row(y);
    for (int j = std::max(0, r - 1); j <= std::min(ny - 1, r + 1); ++j)
      for (int q = std::max(0, c - 1) + j * nx; q <= std::min(nx - 1, c + 1) + j * nx; ++q)
        for (int k = start[q]; k < start[q + 1]; ++k) f(ids[k]);
  }
};

// The surfaces between the lattice nodes. With the bilinear weights p_c of
// the four nodes around a cell and b^ = sum p_c b(c), the cell's right-hand
// side is b = b^ + e, where e is zero in the drift rows (a plane is
// bilinear) and in a station's row the error of the bilinear form of the
// distance to it: small but where the station is near. So, w(c) = B b(c)
// the node's solution and M(c, d) = b(c)'w(d),
//   b'Bb = sum p_c p_d M(c, d) + 2 e'(sum p_c w(c)) + e'Be,
// where e'(sum p_c w(c)) = sum p_c g'w(c) - sum p_c p_d N(c, d), g the
// distances from the cell and N(c, d) the station rows' part of M(c, d).
// e'Be keeps the stations near the cell, where e is large, and drops what
// the others add, the second order of their small errors. The estimate is
// the dual form c'b.
struct band_ctx {
  const raster* r;
  double* var;  // the raster's surfaces, written cell by cell
  double* est;
  const double* ainv;
  const double* dual;  // the dual coefficients, nd
  const double *x, *y;
  const double* b;            // the nodes' right-hand sides, nd apart, by slot
  const double* w;            // and their solutions
  const int* slot;            // the slot of node i + j*ni, rows j0 .. j1, or -1
  const int* squares;         // the squares of the band that hold a cell inside the hull
  const int* first;           // the cells of square k: cells[first[k] .. first[k+1])
  const int* cells;           // the cells of the band inside the hull, square by square
  int squares_count;          // of the band
  std::atomic<int>* next;     // the first square no part has taken yet
  double* space;              // 3 nd a part
  double near;                // a station within this of a cell is near it
  const near_index* ni_near;  // the stations by square of the side `near` or more
  std::int32_t n, nd;
  int ni, j0;
};

// The short form b'[w; mu] of the whole solution w at (xp, yp); b as
// right_hand_side forms it.
double short_form(const double* w, const double* x, const double* y, std::int32_t n, double xp,
                  double yp) {
  double v = 0.0;
  for (std::int32_t h = 0; h < n; ++h) {
    const double dx = xp - x[h], dy = yp - y[h];
    v += std::sqrt(dx * dx + dy * dy) * w[h];
  }
  v += 1.0 * w[n];
  v += (xp - run::x0) * w[n + 1];
  v += (yp - run::y0) * w[n + 2];
  return v;
}

// A band's points, on the thread of the engine that has just made their
// solutions: points 0 .. nodes-1 are the lattice's nodes, whose right-hand
// sides it forms; the rest are cells kriged whole, whose variance it takes
// from the short form into var[slot[k - nodes]].
struct points_ctx {
  const double *x, *y, *xp, *yp;
  double* b;        // the nodes' right-hand sides, nd apart
  const double* w;  // every point's solution, nd apart
  const std::int32_t* slot;
  double* var;
  std::int32_t nodes, n, nd;
};

void points_solved(void* ctx, std::int32_t k0, std::int32_t k1) {
  const points_ctx& s = *static_cast<const points_ctx*>(ctx);
  for (std::int32_t k = k0; k < k1; ++k) {
    if (k < s.nodes)
      right_hand_side(s.x, s.y, s.n, s.xp[k], s.yp[k], s.b + static_cast<std::ptrdiff_t>(k) * s.nd);
    else
      s.var[s.slot[k - s.nodes]] =
          short_form(s.w + static_cast<std::ptrdiff_t>(k) * s.nd, s.x, s.y, s.n, s.xp[k], s.yp[k]);
  }
}

// The four nodes of square q (i + (j - j0)*ni): their right-hand sides and solutions.
void corners(const band_ctx& s, int q, const double* bc[4], const double* wc[4]) {
  const int at[4] = {q, q + 1, q + s.ni, q + s.ni + 1};
  for (int t = 0; t < 4; ++t) {
    bc[t] = s.b + static_cast<std::ptrdiff_t>(s.slot[at[t]]) * s.nd;
    wc[t] = s.w + static_cast<std::ptrdiff_t>(s.slot[at[t]]) * s.nd;
  }
}

// M and N of a square from its corners' right-hand sides bc and solutions
// wc, 32 values: M(c, d) = b(c)'w(d) over all nd rows at 4c + d, then N(c, d),
// its station rows alone, at 16 + 4c + d.
void square_sums(const band_ctx& s, const double* const bc[4], const double* const wc[4],
                 double mn[32]) {
  for (int t = 0; t < 4; ++t) {
    double d[4];
    dots4(bc[t], wc, s.n, d);
    for (int u = 0; u < 4; ++u) {
      mn[16 + 4 * t + u] = d[u];
      for (std::int32_t h = s.n; h < s.nd; ++h) d[u] += bc[t][h] * wc[u][h];
      mn[4 * t + u] = d[u];
    }
  }
}

// A share of the squares, each with its cells, while its nodes' sums are at hand.
void squares_part(void* ctx, int part) {
  const band_ctx& s = *static_cast<const band_ctx*>(ctx);
  const raster& r = *s.r;
  const std::int32_t n = s.n, nd = s.nd;
  // The near stations of a cell, their distances and their errors e.
  double* const space = s.space + static_cast<std::ptrdiff_t>(part) * 3 * nd;
  int* const close = reinterpret_cast<int*>(space);
  double* const g = space + (n + 1) / 2;
  double* const e = g + n;
  constexpr double step = lattice_step;
  constexpr int most = lattice_step * lattice_step;  // the cells of a square
  // A few squares at a time, taken as a part is free: their work varies
  // with the stations near them.
  constexpr int grab = 4;
  for (int sqk0 = s.next->fetch_add(grab); sqk0 < s.squares_count; sqk0 = s.next->fetch_add(grab))
    for (int sqk = sqk0; sqk < std::min(sqk0 + grab, s.squares_count); ++sqk) {
      const double* bc[4];
      const double* wc[4];
      corners(s, s.squares[sqk], bc, wc);
      double mn[32];
      square_sums(s, bc, wc, mn);
      // The sums of the square's cells, side by side on the engine's vectors.
      const int q0 = s.first[sqk], cells = s.first[sqk + 1] - q0;
      double cxp[most], cyp[most], cest[most], cgw[4 * most];
      for (int q = 0; q < cells; ++q) {
        const int k = s.cells[q0 + q];
        cxp[q] = r.cx(k % r.nx), cyp[q] = r.cy(k / r.nx);
      }
      krige::cellsums(s.dual, wc, run::x0, run::y0, s.x, s.y, cxp, cyp, cest, cgw, cells, n,
                      run::idr);
      for (int q = 0; q < cells; ++q) {
        const int k = s.cells[q0 + q];
        const int c = k % r.nx, row = k / r.nx;
        const double xp = cxp[q], yp = cyp[q];
        const double fx = (c % lattice_step) / step, fy = (row % lattice_step) / step;
        const double p[4] = {(1.0 - fx) * (1.0 - fy), fx * (1.0 - fy), (1.0 - fx) * fy, fx * fy};
        const double* const gw = cgw + 4 * q;
        s.est[k] = cest[q];

        double v = 0.0, lin = 0.0;
        for (int t = 0; t < 4; ++t) {
          if (p[t] == 0.0) continue;
          lin += p[t] * gw[t];
          for (int u = 0; u < 4; ++u) {
            if (p[u] == 0.0) continue;
            v += p[t] * p[u] * mn[4 * t + u];
            lin -= p[t] * p[u] * mn[16 + 4 * t + u];
          }
        }
        v += 2.0 * lin;
        // The near stations in ascending order, from those of the index's
        // squares around the cell.
        int nclose = 0;
        s.ni_near->around(xp, yp, [&](int h) {
          const double dx = xp - s.x[h], dy = yp - s.y[h];
          const double gh = std::sqrt(dx * dx + dy * dy);  // as right_hand_side has it
          if (!(gh < s.near)) return;
          int at = nclose++;
          for (; at > 0 && close[at - 1] > h; --at) close[at] = close[at - 1], g[at] = g[at - 1];
          close[at] = h, g[at] = gh;
        });
        for (int a = 0; a < nclose; ++a) {
          const int h = close[a];
          e[a] = g[a] - (p[0] * bc[0][h] + p[1] * bc[1][h] + p[2] * bc[2][h] + p[3] * bc[3][h]);
        }
        for (int a = 0; a < nclose; ++a) {
          const double* col = s.ainv + static_cast<std::ptrdiff_t>(close[a]) * nd;
          double be = 0.0;
          for (int z = 0; z < nclose; ++z) be += col[close[z]] * e[z];
          v += e[a] * be;
        }
        s.var[k] = v;  // distinct cells: the shares write apart
      }
    }
}

}  // namespace

// The plan of a raster: what krige_raster does with it is written there.
struct raster_plan::data {
  std::vector<std::size_t> at;        // the cells inside the hull, in order
  std::vector<std::size_t> whole_at;  // the cells that hold a station, in station order
  std::vector<unsigned char> taken;   // by cell: one of whole_at
  int ni = 0;                         // the lattice's nodes west to east
  struct band {
    int j0 = 0;                    // its nodes are those of rows j0 .. j0 + rows of squares
    std::vector<int> slot;         // the point of node i + (j - j0)*ni, or -1
    std::vector<int> squares;      // the band's squares that hold a cell inside the hull
    std::vector<int> first;        // the cells of square k: cells[first[k] .. first[k+1])
    std::vector<int> cells;        // the band's cells inside the hull, square by square
    std::vector<double> xp, yp;    // its points: its nodes, then its cells that hold a station
    std::int32_t nodes = 0;        // how many of them are nodes
    std::vector<std::int32_t> to;  // the place in whole_at of point nodes + q
  };
  std::vector<band> bands;  // those that hold a cell inside the hull
  std::size_t most_points = 0;
  double near = 0.0;
  std::optional<near_index> index;
};

raster_plan::raster_plan(const raster& r, const double* x, const double* y, std::int32_t n)
    : d_(std::make_unique<data>()) {
  data& d = *d_;
  for (std::size_t k = 0; k < r.in.size(); ++k)
    if (r.in[k]) d.at.push_back(k);
  if (d.at.empty() || n < 1) return;
  // The picture's scale runs from the least variance to the greatest, so the
  // cells that may hold either are kriged whole, as the nodes are: the cell
  // that holds a station, where the variance is least, beside the nodes of
  // its band, and at the end every cell within 1 % of the greatest.
  d.taken.assign(r.in.size(), 0);
  for (std::int32_t i = 0; i < n; ++i) {
    const double u = std::floor((x[i] - r.x_min) / r.cell),
                 t = std::floor((r.y_max - y[i]) / r.cell);
    if (!(u >= 0.0 && u < r.nx && t >= 0.0 && t < r.ny)) continue;
    const std::size_t k = static_cast<std::size_t>(u) + static_cast<std::size_t>(t) * r.nx;
    if (r.in[k] && !d.taken[k]) d.taken[k] = 1, d.whole_at.push_back(k);
  }

  // The nodes of the lattice that a cell inside the hull lies between, a
  // band of rows at a time with the band's cells that hold a station.
  const int ni = (r.nx - 1) / lattice_step + 2, nj = (r.ny - 1) / lattice_step + 2;
  d.ni = ni;
  std::vector<unsigned char> need(static_cast<std::size_t>(ni) * nj, 0);
  for (std::size_t k : d.at) {
    const std::size_t q = (k % r.nx) / lattice_step + (k / r.nx) / lattice_step * ni;
    need[q] = 2;
    need[q + 1] = std::max<unsigned char>(need[q + 1], 1);
    need[q + ni] = std::max<unsigned char>(need[q + ni], 1);
    need[q + ni + 1] = std::max<unsigned char>(need[q + ni + 1], 1);
  }
  const int rows = std::max(1, 512 / ni);  // rows of squares a band
  const int bands = (nj - 2) / rows + 1;
  // The cells that hold a station by band: band b's are whole_at[of_band[q]]
  // for q = band_first[b] .. band_first[b+1]-1, in station order.
  std::vector<std::int32_t> band_first(static_cast<std::size_t>(bands) + 1, 0), of_band;
  {
    const auto band_of = [&](std::size_t k) {
      return static_cast<int>(k / r.nx) / lattice_step / rows;
    };
    for (std::size_t k : d.whole_at) ++band_first[band_of(k) + 1];
    for (int b = 0; b < bands; ++b) band_first[b + 1] += band_first[b];
    of_band.resize(d.whole_at.size());
    std::vector<std::int32_t> fill(band_first.begin(), band_first.end() - 1);
    for (std::size_t q = 0; q < d.whole_at.size(); ++q)
      of_band[fill[band_of(d.whole_at[q])]++] = static_cast<std::int32_t>(q);
  }
  std::size_t next = 0;  // the first cell of the band in at
  for (int j0 = 0, b = 0; j0 < nj - 1; j0 += rows, ++b) {
    const int j1 = std::min(nj - 1, j0 + rows);  // nodes of rows j0 .. j1
    data::band bd;
    bd.j0 = j0;
    bd.slot.assign(static_cast<std::size_t>(j1 - j0 + 1) * ni, -1);
    // Each square's place among the band's squares, by its node i + (j - j0)*ni.
    std::vector<int> square_at(static_cast<std::size_t>(j1 - j0) * ni, -1);
    for (int j = j0; j <= j1; ++j)
      for (int i = 0; i < ni; ++i) {
        const std::size_t q = i + static_cast<std::size_t>(j) * ni;
        if (!need[q]) continue;
        if (need[q] == 2 && j < j1) {
          square_at[i + static_cast<std::size_t>(j - j0) * ni] =
              static_cast<int>(bd.squares.size());
          bd.squares.push_back(i + (j - j0) * ni);
        }
        bd.slot[i + static_cast<std::size_t>(j - j0) * ni] = static_cast<int>(bd.xp.size());
        bd.xp.push_back(r.cx(i * lattice_step));
        bd.yp.push_back(r.cy(j * lattice_step));
      }
    bd.nodes = static_cast<std::int32_t>(bd.xp.size());
    for (std::int32_t q = band_first[b]; q < band_first[b + 1]; ++q) {
      const std::size_t k = d.whole_at[of_band[q]];
      bd.xp.push_back(r.cx(static_cast<int>(k % r.nx)));
      bd.yp.push_back(r.cy(static_cast<int>(k / r.nx)));
      bd.to.push_back(of_band[q]);
    }
    std::vector<int> band_cells;
    for (; next < d.at.size() && static_cast<int>(d.at[next] / r.nx) / lattice_step < j1; ++next)
      band_cells.push_back(static_cast<int>(d.at[next]));
    if (band_cells.empty()) continue;
    // The band's cells square by square.
    const auto nsq = static_cast<int>(bd.squares.size());
    bd.first.assign(static_cast<std::size_t>(nsq) + 1, 0);
    std::vector<int> of(band_cells.size());
    for (std::size_t q = 0; q < band_cells.size(); ++q) {
      const int c = band_cells[q] % r.nx, row = band_cells[q] / r.nx;
      of[q] = square_at[c / lattice_step + static_cast<std::size_t>(row / lattice_step - j0) * ni];
      ++bd.first[of[q] + 1];
    }
    for (int k = 0; k < nsq; ++k) bd.first[k + 1] += bd.first[k];
    bd.cells.resize(band_cells.size());
    std::vector<int> fill(bd.first.begin(), bd.first.end() - 1);
    for (std::size_t q = 0; q < band_cells.size(); ++q) bd.cells[fill[of[q]]++] = band_cells[q];
    d.most_points = std::max(d.most_points, bd.xp.size());
    d.bands.push_back(std::move(bd));
  }
  d.near = 4.0 * lattice_step * r.cell;
  d.index.emplace(x, y, n, d.near);
}

raster_plan::~raster_plan() = default;
raster_plan::raster_plan(raster_plan&&) noexcept = default;
raster_plan& raster_plan::operator=(raster_plan&&) noexcept = default;

void krige_raster(raster& r, const double* ainv, const double* x, const double* y,
                  const double* rsp, std::int32_t n, const std::function<void()>& estimated) {
  krige_raster(r, raster_plan(r, x, y, n), ainv, x, y, rsp, n, estimated);
}

void krige_raster(raster& r, const raster_plan& plan, const double* ainv, const double* x,
                  const double* y, const double* rsp, std::int32_t n,
                  const std::function<void()>& estimated,
                  const std::function<void()>& before_band) {
  const raster_plan::data& d = plan.get();
  if (d.at.empty() || n < 1) return;
  const std::int32_t nd = n + 2 * run::idr + 1;

  // The solution w = B b(x) of a cell gives z'w = (B [z; 0])'b(x), as B is
  // symmetric: the dual coefficients once, then nd a cell.
  std::vector<double> dual(nd);
  run::in_shares(nd, n, [&](std::int32_t k0, std::int32_t k1) {
    for (std::int32_t k = k0; k < k1; ++k) {
      const double* col = ainv + static_cast<std::ptrdiff_t>(k) * nd;
      double s = 0.0;
      for (std::int32_t p = 0; p < n; ++p) s += col[p] * rsp[p];
      dual[k] = s;
    }
  });

  // The variances of the cells kriged whole go into the surface once every
  // cell has its own, which finds the greatest.
  std::vector<double> whole_var(d.whole_at.size());
  // The points' right-hand sides and solutions, room for the most points a
  // band has. Fresh pages, huge ones where the room is large: the shares
  // that fill them touch them first, on the engine's threads.
  std::size_t room = d.most_points * nd;
  auto nb = run::fresh_doubles(room);
  auto nw = run::fresh_doubles(room);
  std::vector<double> space;  // 3 nd a part of the squares' shares
  // Each band's nodes and its cells that hold a station, then its squares
  // and cells on as many threads as their work is worth, a square's sums
  // worth some three cells.
  for (const raster_plan::data::band& bd : d.bands) {
    if (before_band) before_band();
    const auto nsq = static_cast<int>(bd.squares.size());
    const double work = 3.0 * nsq + static_cast<double>(bd.cells.size());
    const int parts = parts_of(8.0 * work * nd);
    space.resize(std::max(space.size(), static_cast<std::size_t>(parts) * 3 * nd));
    std::atomic<int> next{0};
    const auto points = static_cast<std::int32_t>(bd.xp.size());
    points_ctx pc{x,
                  y,
                  bd.xp.data(),
                  bd.yp.data(),
                  nb.get(),
                  nw.get(),
                  bd.to.data(),
                  whole_var.data(),
                  bd.nodes,
                  n,
                  nd};
    krige::weightsblock(ainv, run::x0, run::y0, x, y, bd.xp.data(), bd.yp.data(), nw.get(), points,
                        n, run::idr, {points_solved, &pc});
    band_ctx v{};
    v.r = &r, v.var = r.var.data(), v.est = r.est.data(), v.ainv = ainv, v.dual = dual.data();
    v.x = x, v.y = y, v.b = nb.get(), v.w = nw.get(), v.slot = bd.slot.data();
    v.squares = bd.squares.data(), v.first = bd.first.data(), v.cells = bd.cells.data();
    v.squares_count = nsq, v.next = &next, v.space = space.data();
    v.near = d.near;
    v.ni_near = &*d.index;
    v.n = n, v.nd = nd, v.ni = d.ni, v.j0 = bd.j0;
    krige::share(parts, squares_part, &v);
  }

  if (estimated) estimated();

  // Every cell within 1 % of the greatest (far more than the error of a cell
  // between nodes) kriged whole as well.
  double most = -INFINITY;
  for (std::size_t k : d.at)
    if (std::isfinite(r.var[k])) most = std::max(most, r.var[k]);
  std::vector<std::size_t> top_at;
  std::vector<double> xp, yp;
  for (std::size_t k : d.at)
    if (!d.taken[k] && r.var[k] >= most - 0.01 * std::fabs(most)) {
      top_at.push_back(k);
      xp.push_back(r.cx(static_cast<int>(k % r.nx)));
      yp.push_back(r.cy(static_cast<int>(k / r.nx)));
    }
  const auto whole = static_cast<std::int32_t>(xp.size());
  std::vector<double> top_var(top_at.size());
  std::vector<std::int32_t> to(static_cast<std::size_t>(whole));
  std::iota(to.begin(), to.end(), 0);
  // In chunks of as many points as the bands had room for, at least 256, so
  // that the solutions' room does not grow past what the bands took.
  nb = {};
  const auto chunk = std::max<std::int32_t>(256, static_cast<std::int32_t>(room / nd));
  if (whole > 0 && static_cast<std::size_t>(std::min(whole, chunk)) * nd > room) {
    nw = {};
    room = static_cast<std::size_t>(std::min(whole, chunk)) * nd;
    nw = run::fresh_doubles(room);
  }
  for (std::int32_t k0 = 0; k0 < whole; k0 += chunk) {
    const std::int32_t m = std::min(chunk, whole - k0);
    points_ctx pc{
        x, y, xp.data() + k0, yp.data() + k0, nullptr, nw.get(), to.data() + k0, top_var.data(), 0,
        n, nd};
    krige::weightsblock(ainv, run::x0, run::y0, x, y, xp.data() + k0, yp.data() + k0, nw.get(), m,
                        n, run::idr, {points_solved, &pc});
  }
  for (std::size_t q = 0; q < d.whole_at.size(); ++q) r.var[d.whole_at[q]] = whole_var[q];
  for (std::size_t q = 0; q < top_at.size(); ++q) r.var[top_at[q]] = top_var[q];
}

}  // namespace report
