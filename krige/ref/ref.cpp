// Kriging engine: the literal reference kernels and the entries that are theirs alone.
//
// Every loop runs in the stated index order and every sum is a running double,
// rounded after each multiply and each add or subtract. The build forbids
// contraction into fused multiply-adds; faster variants must match these
// results bit for bit.
#include <cmath>
#include <cstddef>
#include <utility>

#include "krige/internal/kern.hpp"
#include "krige/internal/mat.hpp"
#include "krige/internal/sites.hpp"
#include "tolvane/krige/krige.hpp"
#include "tolvane/textio/textio.hpp"
#include "tolvane/utl/utl.hpp"

namespace krige {
namespace {

using detail::ccolmat;
using detail::civec;
using detail::colmat;
using detail::cvec;
using detail::ipow;
using detail::ivec;
using detail::max_order;
using detail::order;
using detail::vec;
using detail::zeropiv;

// Two stations at one place: the edited console line, then the end of the run.
[[noreturn]] void repeated_point(int i, int j) {
  textio::write_edited(textio::console, "(2(1x,a,i5))",
                       {textio::txt("KRIGMAT: Repeated point: I="), textio::num(i),
                        textio::txt(" J="), textio::num(j)},
                       sites::repeated_point);
  textio::end_run(textio::exit_status::error_stop);
}

// Right-hand side of the kriging system for the target point (xp, yp), in the
// row layout of krigmat: distances to the stations, 1, then the drift terms.
void fill_rhs(vec b, double xp, double yp, double x0, double y0, cvec x, cvec y, int n, int idr) {
  for (int i = 1; i <= n; ++i) {
    const double dx = xp - x(i);
    const double dy = yp - y(i);
    b(i) = std::sqrt(dx * dx + dy * dy);
  }
  b(n + 1) = 1.0;
  for (int k = 1; k <= idr; ++k) {
    b(n + 2 * k) = ipow(xp - x0, k);
    b(n + 2 * k + 1) = ipow(yp - y0, k);
  }
}

// Implicit scaling: vv(i) = 1 / (largest absolute value in row i) for each row
// of the n x n matrix a in turn. False at the first row that is entirely zero.
bool row_scales(ccolmat a, int n, vec vv) {
  for (int i = 1; i <= n; ++i) {
    double big = 0.0;
    for (int j = 1; j <= n; ++j) {
      const double t = std::fabs(a(i, j));
      if (t > big) big = t;
    }
    if (big == 0.0) return false;
    vv(i) = 1.0 / big;
  }
  return true;
}

// Crout step for column j: the upper part, then the lower part with the search
// for the pivot row on scaled values. Returns the pivot row.
int crout_column(colmat a, cvec rowscale, int n, int j) {
  for (int i = 1; i <= j - 1; ++i) {
    double s = a(i, j);
    for (int k = 1; k <= i - 1; ++k) s = s - a(i, k) * a(k, j);
    a(i, j) = s;
  }
  int imax = j;
  double big = 0.0;
  for (int i = j; i <= n; ++i) {
    double s = a(i, j);
    for (int k = 1; k <= j - 1; ++k) s = s - a(i, k) * a(k, j);
    a(i, j) = s;
    const double t = rowscale(i) * std::fabs(s);
    // Strict: among equal scaled values the lowest row wins; all zero keeps the diagonal.
    if (t > big) {
      big = t;
      imax = i;
    }
  }
  return imax;
}

// Interchanges rows r and s of the n x n matrix a across all columns.
void swap_rows(colmat a, int n, int r, int s) {
  for (int k = 1; k <= n; ++k) std::swap(a(r, k), a(s, k));
}

// Divides the part of column j below the diagonal by the pivot.
void scale_below(colmat a, int n, int j) {
  const double r = 1.0 / a(j, j);
  for (int i = j + 1; i <= n; ++i) a(i, j) = a(i, j) * r;
}

}  // namespace

void krigmat(double x0, double y0, const double* x, const double* y, double* a, std::int32_t n,
             std::int32_t idr) {
  const int nd = static_cast<int>(order(n, idr));
  const colmat m{a, nd};
  const cvec xs{x};
  const cvec ys{y};
  for (int i = 1; i <= n; ++i) {
    m(i, i) = 0.0;
    m(n + 1, i) = 1.0;
    m(i, n + 1) = 1.0;
    for (int j = 1; j <= i - 1; ++j) {
      const double dx = xs(i) - xs(j);
      const double dy = ys(i) - ys(j);
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d == 0.0) repeated_point(i, j);
      m(i, j) = d;
      m(j, i) = m(i, j);
    }
  }
  for (int k = 1; k <= idr; ++k) {
    for (int i = 1; i <= n; ++i) {
      const double px = ipow(xs(i) - x0, k);
      const double py = ipow(ys(i) - y0, k);
      m(i, n + 2 * k) = px;
      m(n + 2 * k, i) = px;
      m(i, n + 2 * k + 1) = py;
      m(n + 2 * k + 1, i) = py;
    }
  }
  for (int q = n + 1; q <= nd; ++q) {
    for (int p = n + 1; p <= nd; ++p) m(p, q) = 0.0;
  }
}

// Precondition: n >= 1.
bool ludcmp(double* a, std::int32_t n, std::int32_t* ipiv, double* rowscale) {
  const colmat m{a, n};
  const ivec piv{ipiv};
  const vec vv{rowscale};
  if (!row_scales(ccolmat{a, n}, n, vv)) return false;
  for (int j = 1; j <= n; ++j) {
    const int imax = crout_column(m, cvec{rowscale}, n, j);
    if (imax != j) {
      swap_rows(m, n, imax, j);
      // Row j's scale is never read again, so only the row moved down takes it.
      vv(imax) = vv(j);
    }
    piv(j) = imax;
    if (j < n) {
      if (m(j, j) == 0.0) m(j, j) = zeropiv;
      scale_below(m, n, j);
    }
  }
  if (m(n, n) == 0.0) m(n, n) = zeropiv;
  return true;
}

void lubksb(const double* a, std::int32_t n, const std::int32_t* ipiv, double* b) {
  const ccolmat m{a, n};
  const civec piv{ipiv};
  const vec bb{b};
  // Forward substitution with the interchanges; the sums skip the leading zeros of b.
  int first = 0;
  for (int i = 1; i <= n; ++i) {
    const int p = piv(i);
    double s = bb(p);
    bb(p) = bb(i);
    if (first != 0) {
      for (int j = first; j <= i - 1; ++j) s = s - m(i, j) * bb(j);
    } else if (s != 0.0) {
      first = i;
    }
    bb(i) = s;
  }
  for (int i = n; i >= 1; --i) {
    double s = bb(i);
    for (int j = i + 1; j <= n; ++j) s = s - m(i, j) * bb(j);
    bb(i) = s / m(i, i);
  }
}

namespace {

// Weights of the stations for the right-hand side b, each formed from column j
// of the inverse, and the estimate they give, in the stated order.
double weigh(ccolmat inv, cvec b, cvec rsp, int n, int nd) {
  double estimate = 0.0;
  for (int j = 1; j <= n; ++j) {
    double w = 0.0;
    for (int p = 1; p <= nd; ++p) w = w + inv(p, j) * b(p);
    estimate = estimate + rsp(j) * w;
  }
  return estimate;
}

}  // namespace

double evalkrige(const double* ainv, double x0, double y0, const double* x, const double* y,
                 const double* rspstn, double xp, double yp, std::int32_t n, std::int32_t idr) {
  // The right-hand side on the caller's stack, so that estimates may run
  // side by side; a thread-local buffer would be cleared for every thread
  // the run starts.
  double rhs[max_eval_order];
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  const int nd = static_cast<int>(order(n, idr));
  const vec b{rhs};
  fill_rhs(b, xp, yp, x0, y0, cvec{x}, cvec{y}, n, idr);
  return weigh(ccolmat{ainv, nd}, cvec{rhs}, cvec{rspstn}, n, nd);
}

void krigrhs(double x0, double y0, const double* x, const double* y, double xp, double yp,
             double* b, std::int32_t n, std::int32_t idr) {
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  fill_rhs(vec{b}, xp, yp, x0, y0, cvec{x}, cvec{y}, n, idr);
}

double estimate(const double* rspstn, const double* w, std::int32_t n) {
  const cvec rsp{rspstn}, ww{w};
  double est = 0.0;
  for (int j = 1; j <= n; ++j) est = est + rsp(j) * ww(j);
  return est;
}

void krigweights(const double* ainv, double x0, double y0, const double* x, const double* y,
                 double xp, double yp, double* w, std::int32_t n, std::int32_t idr) {
  double rhs[max_eval_order];
  if (order(n, idr) > max_eval_order) utl::error("N too large in EVALKRIGE");
  const int nd = static_cast<int>(order(n, idr));
  const vec b{rhs};
  fill_rhs(b, xp, yp, x0, y0, cvec{x}, cvec{y}, n, idr);
  const ccolmat inv{ainv, nd};
  for (int j = 1; j <= nd; ++j) {
    double s = 0.0;
    for (int p = 1; p <= nd; ++p) s = s + inv(p, j) * b(p);
    w[j - 1] = s;
  }
}

double pointkrige(double xp, double yp, double x0, double y0, const double* x, const double* y,
                  const double* rspstn, std::int32_t n, std::int32_t idr) {
  // Reserved once for the run; only the leading nd*nd elements are touched.
  // One work matrix, so calls must not overlap; the rest is the caller's.
  static double work[std::size_t{max_order} * max_order];
  double rhs[max_order];
  if (order(n, idr) > max_order) utl::error("POINTKRIGE too many points");
  const int nd = static_cast<int>(order(n, idr));
  krigmat(x0, y0, x, y, work, n, idr);
  const vec b{rhs};
  fill_rhs(b, xp, yp, x0, y0, cvec{x}, cvec{y}, n, idr);
  lusolv(work, rhs, nd);
  const cvec rsp{rspstn};
  double estimate = 0.0;
  for (int i = 1; i <= n; ++i) estimate = estimate + b(i) * rsp(i);
  return estimate;
}

void lusolv(double* a, double* b, std::int32_t n) {
  double scale[max_order];
  if (n > max_order) utl::error("LUSOLV buffer overflow");
  const colmat m{a, n};
  const vec bb{b};
  const vec vv{scale};
  if (!row_scales(ccolmat{a, n}, n, vv)) utl::error("LUSOLV singular");
  for (int j = 1; j <= n; ++j) {
    const int imax = crout_column(m, cvec{scale}, n, j);
    if (imax != j) {
      swap_rows(m, n, imax, j);
      std::swap(bb(imax), bb(j));
      vv(imax) = vv(j);
    }
    if (m(j, j) == 0.0) utl::error("LUSOLV singular");
    scale_below(m, n, j);
  }
  // Forward substitution from row 1; the interchanges are already in b.
  for (int i = 1; i <= n; ++i) {
    for (int k = 1; k <= i - 1; ++k) bb(i) = bb(i) - m(i, k) * bb(k);
  }
  for (int i = n; i >= 1; --i) {
    for (int k = i + 1; k <= n; ++k) bb(i) = bb(i) - m(i, k) * bb(k);
    bb(i) = bb(i) / m(i, i);
  }
}

namespace detail {
namespace {

void ref_inv(const double* lu, const double*, std::int32_t n, const std::int32_t* ipiv,
             const std::int32_t* cols, const std::int32_t*, std::int32_t ncols, double* ainv,
             double*) {
  const colmat inv{ainv, n};
  for (int k = 0; k < ncols; ++k) {
    const int q = cols[k];
    for (int p = 1; p <= n; ++p) inv(p, q) = 0.0;
    inv(q, q) = 1.0;
    lubksb(lu, n, ipiv, &inv(1, q));
  }
}

std::size_t no_space(std::int32_t) {
  return 0;
}

void ref_eval(const evaljob& job, std::int32_t k0, std::int32_t k1, double*) {
  for (int k = k0; k < k1; ++k)
    job.est[k] = evalkrige(job.ainv, job.x0, job.y0, job.x, job.y, job.rsp, job.xp[k], job.yp[k],
                           job.n, job.idr);
}

void ref_solve(const evaljob& job, std::int32_t k0, std::int32_t k1, double*) {
  for (int k = k0; k < k1; ++k)
    krigweights(job.ainv, job.x0, job.y0, job.x, job.y, job.xp[k], job.yp[k],
                job.w + static_cast<std::ptrdiff_t>(k) * job.nd, job.n, job.idr);
}

// Each estimate alone, as estimate sums one set: the responses of the set
// weighted in station order.
void ref_apply(const applyjob& job, std::int32_t t0, std::int32_t t1) {
  for (std::ptrdiff_t t = t0; t < t1; ++t) {
    const double* w = job.w + t * job.ldw;
    for (std::ptrdiff_t s = 0; s < job.k; ++s) {
      double estimate = 0.0;
      for (std::ptrdiff_t j = 0; j < job.n; ++j) estimate = estimate + job.z[j * job.k + s] * w[j];
      job.est[t * job.k + s] = estimate;
    }
  }
}

// Each variance alone: s = the lower triangle of G times w, a row at a time
// in station order, then w'b and w's side by side in station order.
void ref_var(const varjob& job, std::int32_t k0, std::int32_t k1, double* s) {
  const std::ptrdiff_t n = job.n;
  for (std::ptrdiff_t k = k0; k < k1; ++k) {
    const double* w = job.w + k * job.ldw;
    const double* b = job.b + k * job.ldb;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (std::ptrdiff_t j = 0; j < i; ++j) sum = sum + job.g[i * n + j] * w[j];
      s[i] = sum;
    }
    double wg = 0.0, ws = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      wg = wg + w[i] * b[i];
      ws = ws + w[i] * s[i];
    }
    job.var[k] = 2.0 * (wg - ws);
  }
}

std::size_t station_space(std::int32_t n) {
  return static_cast<std::size_t>(n);
}

// The plain loops: each point's right-hand side whole, then each sum's even
// and odd chains side by side.
double even_odd_dot(const double* a, const double* b, int n) {
  double even = 0.0, odd = 0.0;
  int h = 0;
  for (; h + 1 < n; h += 2) even = even + a[h] * b[h], odd = odd + a[h + 1] * b[h + 1];
  if (h < n) even = even + a[h] * b[h];
  return even + odd;
}

void ref_cells(const celljob& job) {
  double b[max_eval_order];
  for (int k = 0; k < job.m; ++k) {
    fill_rhs(vec{b}, job.xp[k], job.yp[k], job.x0, job.y0, cvec{job.x}, cvec{job.y}, job.n,
             job.idr);
    job.est[k] = even_odd_dot(job.dual, b, job.nd);
    for (int u = 0; u < 4; ++u) job.gw[4 * k + u] = even_odd_dot(b, job.w[u], job.n);
  }
}

}  // namespace

const kernels ref_table = {
    path::reference, ludcmp,    ref_inv, no_space, ref_eval,      no_space, 1,
    ref_solve,       ref_apply, 1,       ref_var,  station_space, 1,        ref_cells};

}  // namespace detail
}  // namespace krige
