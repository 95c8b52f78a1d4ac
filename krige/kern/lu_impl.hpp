// The LU factorisation for one instruction set: ludcmp's factors, pivots,
// scales and result, bit for bit. Included by a kernel file inside its own
// namespace, after simd.hpp and after the file has set lu_rows, lu_panel and
// lu_block_cols; it includes nothing itself, so that nothing compiled for one
// instruction set is shared with another file. Its threads are the engine's,
// through parts_for and fanout.
//
// Crout's method forms every element as one running sum: a(i, j) minus the
// terms a(i, k)*a(k, j) for k = 1 .. min(i, j) - 1 in ascending k. Here the
// same sums are formed by columns: column j takes the term of column k for k
// ascending, for all its rows below k at once, so the work runs down columns
// in vectors while each element still sees its terms in Crout's order and is
// rounded after each of them.
//
// Columns go in blocks of lu_block_cols, factored one after the other. Once
// a block is factored, every column right of it takes the block's terms, the
// rows of L at hand serving a panel of lu_panel columns at a time; those
// panels are independent, so they are shared among the engine's threads.
// Inside a block, its panels take the terms of the block's earlier panels
// (each loaded column of L serving the whole panel), and each panel's columns
// are finished one by one, taking the terms of the panel's earlier columns
// once those are pivoted. Every element thus sees the terms of the blocks
// left of its own, block by block, then of its block's earlier panels, then
// of its panel's earlier columns: ascending.
//
// Row interchanges only move values: a partial sum moves with its row and
// stays what the row's sum has been so far. The interchanges found in a
// block are applied across the block at once, and reach each column right of
// it before that column takes the block's terms, so that its rows line up
// with the rows of L; the columns left of it, which no later step reads,
// take them once the factorisation is done, column by column, in the order
// they were found.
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

// The rows' first pass, shared among parts by rows: a part takes the rows of
// its own blocks across every column. The most parts such a pass makes.
inline constexpr int lu_scan_parts = 64;

struct lu_scan {
  const double* a;
  double* rowscale;
  int n;
  int parts;
  int rows;                 // the rows the parts read
  int z;                    // the first zero row, or n
  int zero[lu_scan_parts];  // per part: the first zero row among its rows, or n
};

// Rows r0 .. r1-1 (whole blocks of lu_scan_block rows but the last) of part p.
inline constexpr int lu_scan_block = 64;
inline void lu_scan_rows(const lu_scan& s, int part, int& r0, int& r1) {
  const int blocks = (s.rows + lu_scan_block - 1) / lu_scan_block;
  r0 = static_cast<int>(static_cast<long>(blocks) * part / s.parts) * lu_scan_block;
  r1 = static_cast<int>(static_cast<long>(blocks) * (part + 1) / s.parts) * lu_scan_block;
  if (r1 > s.rows) r1 = s.rows;
}

// The first row of part p's rows whose largest absolute value is zero.
inline void lu_zero_part(void* ctx, int part) {
  lu_scan& s = *static_cast<lu_scan*>(ctx);
  int r0 = 0, r1 = 0;
  lu_scan_rows(s, part, r0, r1);
  s.zero[part] = s.n;
  for (int i0 = r0; i0 < r1; i0 += lu_scan_block) {
    const int m = r1 - i0 < lu_scan_block ? r1 - i0 : lu_scan_block;
    bool seen[lu_scan_block] = {};
    for (long j = 0; j < s.n; ++j) {
      const double* col = s.a + j * s.n + i0;
      for (int r = 0; r < m; ++r) seen[r] = seen[r] || lu_counts(col[r]);
    }
    for (int r = 0; r < m; ++r)
      if (!seen[r]) {
        s.zero[part] = i0 + r;
        return;
      }
  }
}

// rowscale(i) = 1 / (largest |a(i, j)|) for part p's rows.
inline void lu_scale_part(void* ctx, int part) {
  const lu_scan& s = *static_cast<const lu_scan*>(ctx);
  int r0 = 0, r1 = 0;
  lu_scan_rows(s, part, r0, r1);
  constexpr int rb = 8;
  for (int i0 = r0; i0 < r1; i0 += rb) {
    const int m = r1 - i0 < rb ? r1 - i0 : rb;
    double big[rb] = {};
    for (long j = 0; j < s.n; ++j) {
      const double* col = s.a + j * s.n + i0;
      for (int r = 0; r < m; ++r) {
        const double t = __builtin_fabs(col[r]);
        if (t > big[r]) big[r] = t;
      }
    }
    // A compiler may divide the whole block at once: the rows past the last
    // divide 1 by 1 then, not by 0.
    for (int r = m; r < rb; ++r) big[r] = 1.0;
    const int scaled = s.z - i0 < m ? s.z - i0 : m;
    for (int r = 0; r < scaled; ++r) s.rowscale[i0 + r] = 1.0 / big[r];
  }
}

// Multiply-adds worth a part of their own in one step, some tens of
// microseconds of one core: a step's parts meet at its end, and a part must
// outweigh the wake-up of a thread and the move of its columns into that
// thread's cache. Below about 300 stations the factorisation stays on one.
inline constexpr double lu_grain = 1.0e6;

// Parts for `work` multiply-adds spread over at most `most` shares.
inline int lu_parts(double work, int most) {
  const int p = parts_for(work, lu_grain);
  return p < most ? p : most;
}

// rowscale(i) = 1 / (largest |a(i, j)|) for the rows before the first zero
// row, whose largest value ludcmp also seeks before it stops there; rows
// after it are not read, so the comparisons raise the flags of ludcmp's. A
// pass over the whole matrix reads about as fast as a dozen multiply-adds an
// element.
inline bool lu_scales(const double* a, int n, double* rowscale) {
  lu_scan s{a, rowscale, n, 1, n, n, {}};
  const int blocks = (n + lu_scan_block - 1) / lu_scan_block;
  const int most = blocks < lu_scan_parts ? blocks : lu_scan_parts;
  s.parts = lu_parts(12.0 * n * n, most);
  fanout(s.parts, lu_zero_part, &s);
  for (int p = 0; p < s.parts && s.z == n; ++p) s.z = s.zero[p];
  s.rows = s.z < n ? s.z + 1 : n;
  fanout(s.parts, lu_scale_part, &s);
  return s.z == n;
}

// Rows i0 .. i0 + R*width - 1 of the columns jc .. jc+P-1 take the terms of
// columns k = kb .. kend-1, in ascending k; kend <= i0, so every a(i, k) read
// is a finished multiplier of L.
template <int R, int P>
inline void lu_gemm(double* a, int n, int i0, int jc, int kb, int kend) {
  double* c[P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p) c[p] = a + static_cast<long>(jc + p) * n;
  vd s[R][P];
#pragma GCC unroll 16
  for (int p = 0; p < P; ++p)
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) s[r][p] = load(c[p] + i0 + r * width);
  const double* l = a + static_cast<long>(kb) * n + i0;
  for (int k = kb; k < kend; ++k, l += n) {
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

// The rest of the terms of rows i0 .. i1-1: row i takes k = i0 .. min(i, ke)
// - 1, after lu_gemm gave it the terms before i0. Row k is complete when it
// serves the rows below it.
template <int P>
inline void lu_tri(double* a, int n, int i0, int i1, int jc, int ke) {
  for (int k = i0; k < i1 - 1 && k < ke; ++k) {
    const double* l = a + static_cast<long>(k) * n;
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
      double* c = a + static_cast<long>(jc + p) * n;
      const double u = c[k];
      for (int i = k + 1; i < i1; ++i) c[i] = c[i] - l[i] * u;
    }
  }
}

// Rows i0 .. i0+h-1 of the columns jc .. jc+P-1 take the terms of the
// finished columns kb .. ke-1: row i gets k = kb .. min(i, ke) - 1, in
// ascending k. h is lu_rows*width, width, or less than a vector, when the
// rows go one by one.
template <int P>
inline void lu_block(double* a, int n, int i0, int h, int jc, int kb, int ke) {
  const int kend = i0 < ke ? i0 : ke;
  if (h == lu_rows * width) {
    lu_gemm<lu_rows, P>(a, n, i0, jc, kb, kend);
  } else if (h == width) {
    lu_gemm<1, P>(a, n, i0, jc, kb, kend);
  } else {
    for (int i = i0; i < i0 + h; ++i) {
      const int last = i < ke ? i : ke;
      for (int p = 0; p < P; ++p) {
        double* c = a + static_cast<long>(jc + p) * n;
        double s = c[i];
        for (int k = kb; k < last; ++k) s = s - a[i + static_cast<long>(k) * n] * c[k];
        c[i] = s;
      }
    }
    return;
  }
  lu_tri<P>(a, n, i0, i0 + h, jc, ke);
}

// Height of the row block that starts at row i0.
inline int lu_height(int n, int i0) {
  if (i0 + lu_rows * width <= n) return lu_rows * width;
  if (i0 + width <= n) return width;
  return n - i0;
}

// The columns jc .. jc+P-1 take every term of the finished columns kb .. ke-1.
template <int P>
inline void lu_left(double* a, int n, int jc, int kb, int ke) {
  for (int i0 = kb; i0 < n;) {
    const int h = lu_height(n, i0);
    lu_block<P>(a, n, i0, h, jc, kb, ke);
    i0 += h;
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
  int i = j;
  if (n - j >= 2 * width) {
    // Each lane keeps the first of its rows with its largest scaled value;
    // the lanes' winners then give the largest, the lowest row among equals:
    // the row the plain search finds, each value compared as it compares it.
    using vl = long long __attribute__((vector_size(sizeof(vd))));
    const vl sign = reinterpret_cast<vl>(splat(-0.0));
    vd best = splat(0.0);
    vl row, at;
    for (int l = 0; l < width; ++l) row[l] = at[l] = j + l;
    for (; i + width <= n; i += width) {
      const vd t =
          load(rowscale + i) * reinterpret_cast<vd>(reinterpret_cast<vl>(load(c + i)) & ~sign);
      const vl gt = reinterpret_cast<vl>(t > best);
      best =
          reinterpret_cast<vd>((reinterpret_cast<vl>(t) & gt) | (reinterpret_cast<vl>(best) & ~gt));
      at = (row & gt) | (at & ~gt);
      row += width;
    }
    // A lane that saw nothing above zero holds a row at or after j: it
    // never displaces the diagonal.
    for (int l = 0; l < width; ++l)
      if (best[l] > big || (best[l] == big && at[l] < imax)) {
        big = best[l];
        imax = static_cast<int>(at[l]);
      }
  }
  for (; i < n; ++i) {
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
  i = j + 1;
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

// Block b0 .. b1-1 factored, its columns holding every term of the columns
// left of b0: its panels of lu_panel columns take the terms of the block's
// earlier panels, then are finished column by column; the block's
// interchanges are applied across the block as they are found.
inline void lu_factor_block(double* a, int n, int b0, int b1, std::int32_t* ipiv,
                            double* rowscale) {
  for (int j0 = b0; j0 < b1;) {
    // Whole panels, then the block's last columns one at a time.
    const int j1 = b1 - j0 >= lu_panel ? j0 + lu_panel : j0 + 1;
    if (j0 > b0) {
      if (j1 - j0 == lu_panel)
        lu_left<lu_panel>(a, n, j0, b0, j0);
      else
        lu_left<1>(a, n, j0, b0, j0);
    }
    for (int j = j0; j < j1; ++j) {
      lu_inner(a, n, j0, j);
      lu_pivot(a, n, b0, b1, j, ipiv, rowscale);
    }
    j0 = j1;
  }
}

// The columns q0 .. q1-1, right of the factored block b0 .. b1-1, take its
// interchanges and then its terms, k = b0 .. b1-1, panel by panel.
inline void lu_update(double* a, int n, int q0, int q1, int b0, int b1, const std::int32_t* ipiv) {
  int jc = q0;
  for (; jc < q1; jc += lu_panel) {
    const int je = q1 - jc >= lu_panel ? jc + lu_panel : q1;
    for (int q = jc; q < je; ++q) lu_swap_column(a, n, q, b0, b1, ipiv);
    if (je - jc == lu_panel) {
      lu_left<lu_panel>(a, n, jc, b0, b1);
    } else {
      for (int q = jc; q < je; ++q) lu_left<1>(a, n, q, b0, b1);
    }
  }
}

inline int lu_block_end(int n, int b0) {
  return n - b0 > lu_block_cols ? b0 + lu_block_cols : n;
}

// One step of the factorisation, shared among parts: every column right of
// the factored block b0 .. b1-1 takes the block's interchanges and terms, and
// part 0, which takes the next block b1 .. b2-1 first, factors it as well, so
// that the next step can begin at once. The columns from b2 on go a panel at
// a time to whichever part is free, part 0 too once its block is factored,
// so that a thread the system keeps waiting holds up the step by no more
// than a panel. The parts write disjoint columns and read only the block's,
// which no part writes.
struct lu_step {
  double* a;
  std::int32_t* ipiv;
  double* rowscale;
  int n, b0, b1, b2;
  pieces cols;  // the columns from b2 on, counted from b2, a panel at a time
};

inline void lu_step_part(void* ctx, int part) {
  lu_step& s = *static_cast<lu_step*>(ctx);
  if (part == 0) {
    lu_update(s.a, s.n, s.b1, s.b2, s.b0, s.b1, s.ipiv);
    lu_factor_block(s.a, s.n, s.b1, s.b2, s.ipiv, s.rowscale);
  }
  for (int q; (q = s.cols.take()) >= 0;)
    lu_update(s.a, s.n, s.b2 + q, s.b2 + s.cols.end(q), s.b0, s.b1, s.ipiv);
}

// The columns left of a block take its interchanges only once the whole
// factorisation is done, since no step reads them again: column q takes,
// in order, those of every block after its own.
struct lu_swaps {
  double* a;
  const std::int32_t* ipiv;
  int n, parts;
};

inline void lu_swap_part(void* ctx, int part) {
  const lu_swaps& s = *static_cast<const lu_swaps*>(ctx);
  const int q0 = static_cast<int>(static_cast<long>(s.n) * part / s.parts);
  const int q1 = static_cast<int>(static_cast<long>(s.n) * (part + 1) / s.parts);
  for (int q = q0; q < q1; ++q) {
    const int from = lu_block_end(s.n, q / lu_block_cols * lu_block_cols);
    lu_swap_column(s.a, s.n, q, from, s.n, s.ipiv);
  }
}

// ludcmp: the same factors, pivots, scales and result. Precondition: n >= 1.
// Blocks of lu_block_cols columns are factored one after the other; once a
// block is, the columns right of it take its terms, shared among the
// engine's threads by the work, while the next block is factored beside
// them. Every element still takes its terms in ascending k, the pivot search
// sees the same values and the interchanges come in the same order, so the
// factors are the same bits for any number of threads.
inline bool lu_factor(double* a, int n, std::int32_t* ipiv, double* rowscale) {
  if (!lu_scales(a, n, rowscale)) return false;
  lu_factor_block(a, n, 0, lu_block_end(n, 0), ipiv, rowscale);
  for (int b0 = 0, b1 = lu_block_end(n, 0); b1 < n; b0 = b1, b1 = lu_block_end(n, b1)) {
    const int b2 = lu_block_end(n, b1);
    lu_step s{a, ipiv, rowscale, n, b0, b1, b2, {n - b2, lu_panel}};
    // Part 0's factorisation weighs about as much as the update of twice its
    // block's columns.
    const double per_column = double(n - b0) * (b1 - b0);
    const double part0_work = 3.0 * (b2 - b1) * per_column;
    const int rest = n - b2;
    const double work = part0_work + rest * per_column;
    fanout(lu_parts(work, 1 + (rest + lu_panel - 1) / lu_panel), lu_step_part, &s);
  }
  // A column's interchanges cost about as much as a few dozen multiply-adds
  // an element: each is a load and a store at rows far apart.
  lu_swaps sw{a, ipiv, n, 1};
  sw.parts = lu_parts(32.0 * n * n, n);
  fanout(sw.parts, lu_swap_part, &sw);
  double& last = a[static_cast<long>(n - 1) * n + (n - 1)];
  if (last == 0.0) last = lu_zeropiv;
  return true;
}
