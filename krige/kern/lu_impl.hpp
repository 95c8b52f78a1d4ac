// The LU factorisation for one instruction set: ludcmp's factors, pivots,
// scales and result, bit for bit. Included by a kernel file inside its own
// namespace, after simd.hpp and after the file has set lu_rows and lu_panel;
// it includes nothing itself, so that nothing compiled for one instruction set
// is shared with another file.
//
// Crout's method forms every element as one running sum: a(i, j) minus the
// terms a(i, k)*a(k, j) for k = 1 .. min(i, j) - 1 in ascending k. Here the
// same sums are formed left-looking: column j takes the term of column k for
// k ascending, for all its rows below k at once, so the work runs down columns
// in vectors while each element still sees its terms in Crout's order and is
// rounded after each of them. A panel of lu_panel columns takes the terms of
// the finished columns to its left together, so each loaded column of L serves
// the whole panel; then the panel's columns are finished one by one, each
// taking the terms of the panel's columns before it once those are pivoted.
//
// Row interchanges only move values: a partial sum moves with its row and
// stays what the row's sum has been so far, so the interchanges of a panel
// may reach the columns outside it after the panel, column by column, in the
// order they were found. Columns to the right are not read before, columns to
// the left not again until then.
//
// Indices here are 0-based: a(i, j) is a[i + j*n].

// The tiny pivot: 1.0e-20 as a single-precision constant, widened.
inline constexpr double lu_zeropiv = static_cast<double>(1.0e-20f);

inline bool lu_counts(double x) {
  // Whether |x| can become a row's largest value: neither zero nor NaN. Read
  // from the bits, so that no comparison raises a flag.
  unsigned long long b;
  __builtin_memcpy(&b, &x, sizeof b);
  b &= 0x7fffffffffffffffULL;
  return b != 0 && b <= 0x7ff0000000000000ULL;
}

// The first row (0-based) whose largest absolute value is zero, or n.
inline int lu_zero_row(const double* a, int n) {
  constexpr int rb = 64;
  for (int i0 = 0; i0 < n; i0 += rb) {
    const int m = n - i0 < rb ? n - i0 : rb;
    bool seen[rb] = {};
    for (long j = 0; j < n; ++j) {
      const double* col = a + j * n + i0;
      for (int r = 0; r < m; ++r) seen[r] = seen[r] || lu_counts(col[r]);
    }
    for (int r = 0; r < m; ++r)
      if (!seen[r]) return i0 + r;
  }
  return n;
}

// rowscale(i) = 1 / (largest |a(i, j)|) for the rows before the first zero
// row, which is where ludcmp stops; rows from there on are not read, so no
// comparison of theirs raises a flag that ludcmp would not raise.
inline bool lu_scales(const double* a, int n, double* rowscale) {
  const int z = lu_zero_row(a, n);
  constexpr int rb = 8;
  for (int i0 = 0; i0 < z; i0 += rb) {
    const int m = z - i0 < rb ? z - i0 : rb;
    double big[rb] = {};
    for (long j = 0; j < n; ++j) {
      const double* col = a + j * n + i0;
      for (int r = 0; r < m; ++r) {
        const double t = __builtin_fabs(col[r]);
        if (t > big[r]) big[r] = t;
      }
    }
    // A compiler may divide the whole block at once: the rows past the last
    // divide 1 by 1 then, not by 0.
    for (int r = m; r < rb; ++r) big[r] = 1.0;
    for (int r = 0; r < m; ++r) rowscale[i0 + r] = 1.0 / big[r];
  }
  return z == n;
}

// Rows i0 .. i0 + R*width - 1 of the panel columns j0 .. j0+P-1 take the terms
// of columns k = 0 .. kend-1, in ascending k; kend <= i0, so every a(i, k)
// read is a finished multiplier of L.
template <int R, int P>
inline void lu_gemm(double* a, int n, int i0, int j0, int kend) {
  double* c[P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) c[p] = a + static_cast<long>(j0 + p) * n;
  vd s[R][P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) s[r][p] = load(c[p] + i0 + r * width);
  const double* l = a + i0;
  for (int k = 0; k < kend; ++k, l += n) {
    vd lk[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) lk[r] = load(l + r * width);
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      const vd u = splat(c[p][k]);
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) s[r][p] = s[r][p] - lk[r] * u;
    }
  }
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) store(c[p] + i0 + r * width, s[r][p]);
}

// The rest of the terms of rows i0 .. i1-1 from the finished columns left of
// the panel: row i takes k = i0 .. min(i, j0) - 1, after lu_gemm gave it the
// terms before i0. Row k is complete when it serves the rows below it.
template <int P>
inline void lu_tri(double* a, int n, int i0, int i1, int j0) {
  for (int k = i0; k < i1 - 1 && k < j0; ++k) {
    const double* l = a + static_cast<long>(k) * n;
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      double* c = a + static_cast<long>(j0 + p) * n;
      const double u = c[k];
      for (int i = k + 1; i < i1; ++i) c[i] = c[i] - l[i] * u;
    }
  }
}

// The panel columns j0 .. j0+P-1 take every term of the columns left of j0:
// row i gets k = 0 .. min(i, j0) - 1, in ascending k.
template <int P>
inline void lu_left(double* a, int n, int j0) {
  constexpr int h = lu_rows * width;
  int i0 = 0;
  for (; i0 + h <= n; i0 += h) {
    lu_gemm<lu_rows, P>(a, n, i0, j0, i0 < j0 ? i0 : j0);
    lu_tri<P>(a, n, i0, i0 + h, j0);
  }
  for (; i0 + width <= n; i0 += width) {
    lu_gemm<1, P>(a, n, i0, j0, i0 < j0 ? i0 : j0);
    lu_tri<P>(a, n, i0, i0 + width, j0);
  }
  // The last rows, fewer than a vector, one by one.
  for (; i0 < n; ++i0) {
    const int kend = i0 < j0 ? i0 : j0;
    for (int p = 0; p < P; ++p) {
      double* c = a + static_cast<long>(j0 + p) * n;
      double s = c[i0];
      for (int k = 0; k < kend; ++k) s = s - a[i0 + static_cast<long>(k) * n] * c[k];
      c[i0] = s;
    }
  }
}

// Column j takes the terms of the panel's columns j0 .. j-1, which are
// finished and pivoted: the rows inside the panel above j first (row i up to
// k = i-1, the rows it needs are complete before they serve), then the rows
// from j down, every k in ascending order.
inline void lu_inner(double* a, int n, int j0, int j) {
  double* c = a + static_cast<long>(j) * n;
  for (int k = j0; k < j - 1; ++k) {
    const double* l = a + static_cast<long>(k) * n;
    const double u = c[k];
    for (int i = k + 1; i < j; ++i) c[i] = c[i] - l[i] * u;
  }
  if (j == j0) return;
  int i = j;
  for (; i + width <= n; i += width) {
    vd s = load(c + i);
    for (int k = j0; k < j; ++k) s = s - load(a + static_cast<long>(k) * n + i) * splat(c[k]);
    store(c + i, s);
  }
  for (; i < n; ++i) {
    double s = c[i];
    for (int k = j0; k < j; ++k) s = s - a[static_cast<long>(k) * n + i] * c[k];
    c[i] = s;
  }
}

// Pivot of the finished column j among rows j .. n-1 on scaled values, the
// interchange inside the panel j0 .. j1-1, and the division by the pivot.
inline void lu_pivot(double* a, int n, int j0, int j1, int j, std::int32_t* ipiv,
                     double* rowscale) {
  double* c = a + static_cast<long>(j) * n;
  int imax = j;
  double big = 0.0;
  for (int i = j; i < n; ++i) {
    const double t = rowscale[i] * __builtin_fabs(c[i]);
    // Strict: among equal scaled values the lowest row wins; all zero keeps the diagonal.
    if (t > big) {
      big = t;
      imax = i;
    }
  }
  if (imax != j) {
    for (int q = j0; q < j1; ++q) {
      double* cq = a + static_cast<long>(q) * n;
      const double t = cq[imax];
      cq[imax] = cq[j];
      cq[j] = t;
    }
    // Row j's scale is never read again, so only the row moved down takes it.
    rowscale[imax] = rowscale[j];
  }
  ipiv[j] = imax + 1;
  if (j == n - 1) return;
  if (c[j] == 0.0) c[j] = lu_zeropiv;
  const double r = 1.0 / c[j];
  const vd rv = splat(r);
  int i = j + 1;
  for (; i + width <= n; i += width) store(c + i, load(c + i) * rv);
  for (; i < n; ++i) c[i] = c[i] * r;
}

// The interchanges of steps j0 .. j1-1, in order, in column q.
inline void lu_swap_column(double* a, int n, int q, int j0, int j1, const std::int32_t* ipiv) {
  double* c = a + static_cast<long>(q) * n;
  for (int j = j0; j < j1; ++j) {
    const int p = ipiv[j] - 1;
    if (p != j) {
      const double t = c[p];
      c[p] = c[j];
      c[j] = t;
    }
  }
}

// ludcmp: the same factors, pivots, scales and result. Precondition: n >= 1.
inline bool lu_factor(double* a, int n, std::int32_t* ipiv, double* rowscale) {
  if (!lu_scales(a, n, rowscale)) return false;
  for (int j0 = 0; j0 < n;) {
    // Whole panels, then the last columns one at a time.
    const int j1 = n - j0 >= lu_panel ? j0 + lu_panel : j0 + 1;
    if (j1 - j0 == lu_panel)
      lu_left<lu_panel>(a, n, j0);
    else
      lu_left<1>(a, n, j0);
    for (int j = j0; j < j1; ++j) {
      lu_inner(a, n, j0, j);
      lu_pivot(a, n, j0, j1, j, ipiv, rowscale);
    }
    for (int q = 0; q < j0; ++q) lu_swap_column(a, n, q, j0, j1, ipiv);
    for (int q = j1; q < n; ++q) lu_swap_column(a, n, q, j0, j1, ipiv);
    j0 = j1;
  }
  double& last = a[static_cast<long>(n - 1) * n + (n - 1)];
  if (last == 0.0) last = lu_zeropiv;
  return true;
}
