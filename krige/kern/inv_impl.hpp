// Columns of the inverse for one instruction set: each column exactly what
// lubksb leaves for its unit vector. Included by a kernel file inside its own
// namespace, after simd.hpp and after the file has set inv_vecs and
// inv_rows; it includes nothing itself, so that nothing compiled for one
// instruction set is shared with another file.
//
// A group of up to inv_vecs * width columns is solved at once, one column per
// vector lane, in a buffer that holds row i of every lane together:
// y(i) of lane l at buf[i*lanes + l]. The vectors of a group are independent
// chains, so their subtractions overlap while each lane runs its own sums in
// ascending order.
//
// Forward sums. Lane l begins at its start f(l): rows above it stay 0, row
// f(l) is 1, and row i below it is 0 - sum of L(i, j)*y(j) over j = f(l) ..
// i-1. The vectors run every lane from the group's first start f0. For
// j < f(l) lane l has y(j) = +0, so when L(i, j) is finite the extra term is
// a zero subtracted from a sum that is still +0, which leaves +0: the lane
// gets its own sum exactly, and no flag is raised, since the lane of f0 reads
// every such L(i, j) itself. Where an L(i, j) of those columns is infinite or
// NaN the extra term would not vanish, and the group's forward sums run lane
// by lane instead.
//
// Back substitution has no ragged start: every lane runs over every row.
// Indices here are 0-based.

// Whether L's multipliers below the diagonal in columns j0 .. j1-1 are all
// finite. Read from the bits, so that the test raises no flag.
inline bool inv_finite(const double* lu, int n, int j0, int j1) {
  constexpr unsigned long long exponent = 0x7ff0000000000000ULL;
  for (int j = j0; j < j1; ++j) {
    const double* c = lu + static_cast<long>(j) * n;
    // The whole column without an early exit, so that the test runs in vectors.
    unsigned long long bad = 0;
    for (int i = j + 1; i < n; ++i) {
      unsigned long long b;
      __builtin_memcpy(&b, c + i, sizeof b);
      bad |= static_cast<unsigned long long>((b & exponent) == exponent);
    }
    if (bad != 0) return false;
  }
  return true;
}

// Vectors of a group that one pass of the forward sums carries: inv_rows
// rows of them stay in registers.
template <int V>
inline constexpr int inv_chunk = V % 4 == 0   ? 4
                                 : V % 3 == 0 ? 3
                                 : V % 2 == 0 ? 2
                                              : 1;

// Rows i .. i+M-1 of the forward sums, for the vectors c0 .. c0+C-1 of the
// group. The rows share the pass over j = f0 .. i-1; then each row, in
// order, takes its terms of the rows before it among them (j = i .. its own
// - 1), once those are complete.
template <int V, int C, int M>
inline void inv_forward_rows(const double* lut, int n, const int* f, int i, int c0, double* buf) {
  constexpr int lanes = V * width;
  const int f0 = f[0];
  const double* l[M];
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r) l[r] = lut + static_cast<long>(i + r) * n;
  vd s[M][C];
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r)
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) s[r][c] = vd{};
  for (int j = f0; j < i; ++j) {
    const double* y = buf + static_cast<long>(j) * lanes + c0 * width;
    vd yc[C];
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) yc[c] = load(y + c * width);
#pragma GCC unroll 4
    for (int r = 0; r < M; ++r) {
      const vd u = splat(l[r][j]);
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) s[r][c] = s[r][c] - u * yc[c];
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < M; ++r) {
    double* yr = buf + static_cast<long>(i + r) * lanes + c0 * width;
#pragma GCC unroll 4
    for (int q = 0; q < r; ++q) {
      const vd u = splat(l[r][i + q]);
      const double* y = buf + static_cast<long>(i + q) * lanes + c0 * width;
#pragma GCC unroll 4
      for (int c = 0; c < C; ++c) s[r][c] = s[r][c] - u * load(y + c * width);
    }
#pragma GCC unroll 4
    for (int c = 0; c < C; ++c) store(yr + c * width, s[r][c]);
    // A lane whose one lands on this row holds 1 there, whatever the sum gave (it is +0).
    for (int q = 0; q < C * width; ++q)
      if (f[c0 * width + q] == i + r) yr[q] = 1.0;
  }
}

// Forward sums of the group, vectors over all lanes from row f0.
template <int V>
inline void inv_forward(const double* lut, int n, const int* f, double* buf) {
  constexpr int C = inv_chunk<V>;
  int i = f[0];
  for (; i + inv_rows <= n; i += inv_rows)
    for (int c0 = 0; c0 < V; c0 += C) inv_forward_rows<V, C, inv_rows>(lut, n, f, i, c0, buf);
  for (; i < n; ++i)
    for (int c0 = 0; c0 < V; c0 += C) inv_forward_rows<V, C, 1>(lut, n, f, i, c0, buf);
}

// Forward sums of the group lane by lane, in lubksb's own order.
inline void inv_forward_lanes(const double* lut, int n, const int* f, int lanes, double* buf) {
  for (int l = 0; l < lanes; ++l) {
    for (int i = f[0]; i < f[l]; ++i) buf[static_cast<long>(i) * lanes + l] = 0.0;
    buf[static_cast<long>(f[l]) * lanes + l] = 1.0;
    for (int i = f[l] + 1; i < n; ++i) {
      const double* li = lut + static_cast<long>(i) * n;
      double s = 0.0;
      for (int j = f[l]; j < i; ++j) s = s - li[j] * buf[static_cast<long>(j) * lanes + l];
      buf[static_cast<long>(i) * lanes + l] = s;
    }
  }
}

// Back substitution of the group: row i is s = y(i) - sum of U(i, j)*b(j) over
// j = i+1 .. n-1, then s / U(i, i).
template <int V>
inline void inv_back(const double* lut, int n, double* buf) {
  constexpr int lanes = V * width;
  for (int i = n - 1; i >= 0; --i) {
    const double* li = lut + static_cast<long>(i) * n;
    double* yi = buf + static_cast<long>(i) * lanes;
    vd s[V];
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) s[v] = load(yi + v * width);
    for (int j = i + 1; j < n; ++j) {
      const vd u = splat(li[j]);
      const double* y = buf + static_cast<long>(j) * lanes;
#pragma GCC unroll 8
      for (int v = 0; v < V; ++v) s[v] = s[v] - u * load(y + v * width);
    }
    const vd d = splat(li[i]);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) store(yi + v * width, s[v] / d);
  }
}

// Columns cols[0 .. cnt) with starts start[0 .. cnt) (1-based, ascending),
// cnt <= V * width. Lanes past cnt repeat the last column, so they compute on
// values that raise no flag the real columns do not raise.
template <int V>
inline void inv_group(const double* lu, const double* lut, int n, const std::int32_t* cols,
                      const std::int32_t* start, int cnt, double* ainv, double* buf) {
  constexpr int lanes = V * width;
  int f[lanes];
  for (int l = 0; l < lanes; ++l) f[l] = start[l < cnt ? l : cnt - 1] - 1;
  for (long k = 0; k < static_cast<long>(f[0]) * lanes; ++k) buf[k] = 0.0;
  if (inv_finite(lu, n, f[0], f[lanes - 1]))
    inv_forward<V>(lut, n, f, buf);
  else
    inv_forward_lanes(lut, n, f, lanes, buf);
  inv_back<V>(lut, n, buf);
  // Row by row of the buffer, which then streams from cache a line at a
  // time, into the lanes' columns, whose lines stay in cache as they fill.
  double* out[lanes];
  for (int l = 0; l < cnt; ++l) out[l] = ainv + static_cast<long>(cols[l] - 1) * n;
  for (int p = 0; p < n; ++p) {
    const double* row = buf + static_cast<long>(p) * lanes;
    for (int l = 0; l < cnt; ++l) out[l][p] = row[l];
  }
}

// The group of cnt columns on the fewest vectors that hold it.
template <int V>
inline void inv_pick(const double* lu, const double* lut, int n, const std::int32_t* cols,
                     const std::int32_t* start, int cnt, double* ainv, double* buf) {
  if constexpr (V > 1) {
    if (cnt <= (V - 1) * width) {
      inv_pick<V - 1>(lu, lut, n, cols, start, cnt, ainv, buf);
      return;
    }
  }
  inv_group<V>(lu, lut, n, cols, start, cnt, ainv, buf);
}

inline constexpr int inv_lanes = inv_vecs * width;

// The kernel's inv: the columns in groups of inv_lanes, in their sorted order.
// buf: n * inv_lanes doubles.
inline void inv_columns(const double* lu, const double* lut, int n, const std::int32_t* cols,
                        const std::int32_t* start, int ncols, double* ainv, double* buf) {
  for (int g = 0; g < ncols; g += inv_lanes) {
    const int cnt = ncols - g < inv_lanes ? ncols - g : inv_lanes;
    inv_pick<inv_vecs>(lu, lut, n, cols + g, start + g, cnt, ainv, buf);
  }
}
