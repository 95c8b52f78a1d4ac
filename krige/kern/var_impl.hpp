// The kriging variances of many points for one instruction set. Every lane
// holds one point; a block is var_cols rows i of g by var_vecs vectors of
// points, and it adds the stations j < i in ascending order into s_i, then
// folds its rows into the point's sum of w_i s_i in ascending i, so each
// lane's sums are the reference's whatever the tiling. The weights of a
// group of var_tiles tiles are laid side by side once, and every block of
// rows of g serves the whole group while it is in cache. Included by a kernel file inside its own
// namespace, after simd.hpp and its tuning constants (var_cols, var_vecs,
// var_tiles); it includes nothing itself.

inline constexpr int var_lanes = var_vecs * width;       // points of a tile
inline constexpr int var_group = var_tiles * var_lanes;  // points laid side by side

// Rows i0 .. i0+R-1 of the lower triangle for the tile whose weights are wt
// (wt[j*var_lanes + l], point l of the tile), added into the tile's sums s.
template <int R>
inline void var_block(const double* g, long n, const double* wt, long i0, double* s) {
  const double* gr[R];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r) gr[r] = g + (i0 + r) * n;
  vd acc[R][var_vecs];
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < var_vecs; ++v) acc[r][v] = splat(0.0);
  for (long j = 0; j < i0; ++j) {
    vd wv[var_vecs];
#pragma GCC unroll 4
    for (int v = 0; v < var_vecs; ++v) wv[v] = load(wt + j * var_lanes + v * width);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const vd a = splat(gr[r][j]);
#pragma GCC unroll 4
      for (int v = 0; v < var_vecs; ++v) acc[r][v] = acc[r][v] + a * wv[v];
    }
  }
  // The block's own triangle: row i0+r takes the stations i0 .. i0+r-1.
#pragma GCC unroll 8
  for (int c = 0; c + 1 < R; ++c) {
    vd wv[var_vecs];
#pragma GCC unroll 4
    for (int v = 0; v < var_vecs; ++v) wv[v] = load(wt + (i0 + c) * var_lanes + v * width);
#pragma GCC unroll 8
    for (int r = c + 1; r < R; ++r) {
      const vd a = splat(gr[r][i0 + c]);
#pragma GCC unroll 4
      for (int v = 0; v < var_vecs; ++v) acc[r][v] = acc[r][v] + a * wv[v];
    }
  }
  vd sum[var_vecs];
#pragma GCC unroll 4
  for (int v = 0; v < var_vecs; ++v) sum[v] = load(s + v * width);
#pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int v = 0; v < var_vecs; ++v)
      sum[v] = sum[v] + load(wt + (i0 + r) * var_lanes + v * width) * acc[r][v];
#pragma GCC unroll 4
  for (int v = 0; v < var_vecs; ++v) store(s + v * width, sum[v]);
}

std::size_t var_space(std::int32_t n) {
  return static_cast<std::size_t>(var_group) * (static_cast<std::size_t>(n) + 1);
}

// Points k0 .. k1-1, a group at a time. space: the group's weights side by
// side, tile by tile, then its w'Gw sums.
void var_range(const varjob& job, std::int32_t k0, std::int32_t k1, double* space) {
  const long n = job.n;
  double* const wt = space;
  double* const s = space + var_group * n;
  for (long p0 = k0; p0 < k1; p0 += var_group) {
    const long count = k1 - p0 < var_group ? k1 - p0 : var_group;
    const long tiles = (count + var_lanes - 1) / var_lanes;
    // Lanes past the last point repeat its weights, so that they raise no
    // floating-point flag the point does not; their sums are not used.
    for (long t = 0; t < tiles; ++t)
      for (long l = 0; l < var_lanes; ++l) {
        const long p = t * var_lanes + l < count ? t * var_lanes + l : count - 1;
        const double* w = job.w + (p0 + p) * job.ldw;
        double* out = wt + t * var_lanes * n + l;
        for (long j = 0; j < n; ++j) out[j * var_lanes] = w[j];
      }
    for (long p = 0; p < tiles * var_lanes; ++p) s[p] = 0.0;
    long i0 = 0;
    for (; i0 + var_cols <= n; i0 += var_cols)
      for (long t = 0; t < tiles; ++t)
        var_block<var_cols>(job.g, n, wt + t * var_lanes * n, i0, s + t * var_lanes);
    for (; i0 < n; ++i0)
      for (long t = 0; t < tiles; ++t)
        var_block<1>(job.g, n, wt + t * var_lanes * n, i0, s + t * var_lanes);
    // w'b costs n a point: one lane at a time, in ascending i.
    for (long p = 0; p < count; ++p) {
      const double* w = job.w + (p0 + p) * job.ldw;
      const double* b = job.b + (p0 + p) * job.ldb;
      double wg = 0.0;
      for (long i = 0; i < n; ++i) wg = wg + w[i] * b[i];
      job.var[p0 + p] = 2.0 * (wg - s[p]);
    }
  }
}
