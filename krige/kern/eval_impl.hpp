// The block estimate for one instruction set: every vector lane carries one
// target point through exactly the scalar sequence of evalkrige. Included by a
// kernel file inside its own namespace, after simd.hpp; it includes nothing
// itself, so that nothing compiled for one instruction set is shared with
// another file.
//
// Layout: the right-hand sides of a block of `tile` targets are stored row by
// row, b(p) of lane l at rhs[(p-1)*tile + l]. A panel of `panel` stations keeps
// their weights for the block in registers while the pass over p streams the
// panel's columns of the inverse and the block's right-hand sides; then the
// weights go into the estimates, station by station in ascending order.

// rows (vectors of targets per block) and panel (stations whose weights stay
// in registers) are set by the kernel file.
inline constexpr int tile = rows * width;  // targets per block
// chunk_blocks (blocks that share one panel's columns) is set by the kernel file.

// Right-hand sides of one block. Lanes past the last target repeat it, so they
// compute on values that raise no flag the real targets do not raise.
inline void fill_block(const evaljob& job, int t0, int t1, double* rhs) {
  double xs[tile], ys[tile];
  for (int l = 0; l < tile; ++l) {
    const int t = t0 + l < t1 ? t0 + l : t1 - 1;
    xs[l] = job.xp[t];
    ys[l] = job.yp[t];
  }
  const int n = job.n;
  for (int r = 0; r < rows; ++r) {
    const vd xp = load(xs + r * width);
    const vd yp = load(ys + r * width);
    double* out = rhs + r * width;
    for (int i = 0; i < n; ++i) {
      const vd dx = xp - splat(job.x[i]);
      const vd dy = yp - splat(job.y[i]);
      store(out + i * tile, vsqrt(dx * dx + dy * dy));
    }
    store(out + n * tile, splat(1.0));
    for (int k = 1; k <= job.idr; ++k) {
      store(out + (n + 2 * k - 1) * tile, vipow(xp - splat(job.x0), k));
      store(out + (n + 2 * k) * tile, vipow(yp - splat(job.y0), k));
    }
  }
}

// Weights of stations (columns) j0 .. j0+S-1, 0-based, for one block: each
// lane's w = w + ainv(p, j) * b(p) over p ascending, from w = 0.
template <int S>
inline void panel_sums(const evaljob& job, int j0, const double* rhs, vd (&w)[S][rows]) {
  const int nd = job.nd;
  const double* col[S];
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s) col[s] = job.ainv + static_cast<long>(j0 + s) * nd;
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s)
#pragma GCC unroll 4
    for (int r = 0; r < rows; ++r) w[s][r] = vd{};
  for (int p = 0; p < nd; ++p) {
    vd b[rows];
#pragma GCC unroll 4
    for (int r = 0; r < rows; ++r) b[r] = load(rhs + p * tile + r * width);
#pragma GCC unroll 16
    for (int s = 0; s < S; ++s) {
      const vd a = splat(col[s][p]);
#pragma GCC unroll 4
      for (int r = 0; r < rows; ++r) w[s][r] = w[s][r] + a * b[r];
    }
  }
}

// The weights of stations j0 .. j0+S-1 for one block, then their terms of the
// estimates, in ascending station order.
template <int S>
inline void panel_block(const evaljob& job, int j0, const double* rhs, double* est) {
  vd w[S][rows];
  panel_sums<S>(job, j0, rhs, w);
  vd e[rows];
#pragma GCC unroll 4
  for (int r = 0; r < rows; ++r) e[r] = load(est + r * width);
#pragma GCC unroll 16
  for (int s = 0; s < S; ++s) {
    const vd c = splat(job.rsp[j0 + s]);
#pragma GCC unroll 4
    for (int r = 0; r < rows; ++r) e[r] = e[r] + c * w[s][r];
  }
#pragma GCC unroll 4
  for (int r = 0; r < rows; ++r) store(est + r * width, e[r]);
}

template <int S>
inline void panel_chunk(const evaljob& job, int j0, int blocks, const double* rhs, double* est) {
  for (int b = 0; b < blocks; ++b)
    panel_block<S>(job, j0, rhs + static_cast<long>(b) * job.nd * tile, est + b * tile);
}

// The last panel, S stations or fewer, narrower than `panel` when the station
// count leaves a rest of s.
template <int S>
inline void rest_chunk(const evaljob& job, int j0, int s, int blocks, const double* rhs,
                       double* est) {
  if constexpr (S > 0) {
    if (s == S)
      panel_chunk<S>(job, j0, blocks, rhs, est);
    else
      rest_chunk<S - 1>(job, j0, s, blocks, rhs, est);
  }
}

// Estimates of targets k0 .. k1-1; rhs holds room for chunk_blocks blocks of
// right-hand sides (nd * tile doubles each) and est for chunk_blocks * tile.
inline void eval_range(const evaljob& job, int k0, int k1, double* rhs, double* est) {
  const long block_size = static_cast<long>(job.nd) * tile;
  for (int c0 = k0; c0 < k1; c0 += chunk_blocks * tile) {
    const int c1 = c0 + chunk_blocks * tile < k1 ? c0 + chunk_blocks * tile : k1;
    const int blocks = (c1 - c0 + tile - 1) / tile;
    for (int b = 0; b < blocks; ++b) {
      fill_block(job, c0 + b * tile, c1, rhs + b * block_size);
      for (int l = 0; l < tile; ++l) est[b * tile + l] = 0.0;
    }
    int j0 = 0;
    for (; j0 + panel <= job.n; j0 += panel) panel_chunk<panel>(job, j0, blocks, rhs, est);
    if (j0 < job.n) rest_chunk<panel - 1>(job, j0, job.n - j0, blocks, rhs, est);
    for (int t = c0; t < c1; ++t) job.est[t] = est[t - c0];
  }
}

// The full solutions, columns j0 .. j0+S-1, of the block's targets t0 .. t1-1
// into job.w (nd entries per target).
template <int S>
inline void panel_solution(const evaljob& job, int j0, int t0, int t1, const double* rhs) {
  vd w[S][rows];
  panel_sums<S>(job, j0, rhs, w);
  for (int s = 0; s < S; ++s) {
    double lanes[tile];
    for (int r = 0; r < rows; ++r) store(lanes + r * width, w[s][r]);
    for (int t = t0; t < t1; ++t) job.w[static_cast<long>(t) * job.nd + j0 + s] = lanes[t - t0];
  }
}

template <int S>
inline void rest_solution(const evaljob& job, int j0, int s, int t0, int t1, const double* rhs) {
  if constexpr (S > 0) {
    if (s == S)
      panel_solution<S>(job, j0, t0, t1, rhs);
    else
      rest_solution<S - 1>(job, j0, s, t0, t1, rhs);
  }
}

// Solutions of targets k0 .. k1-1; rhs holds room for one block.
inline void solution_range(const evaljob& job, int k0, int k1, double* rhs) {
  for (int t0 = k0; t0 < k1; t0 += tile) {
    const int t1 = t0 + tile < k1 ? t0 + tile : k1;
    fill_block(job, t0, t1, rhs);
    int j0 = 0;
    for (; j0 + panel <= job.nd; j0 += panel) panel_solution<panel>(job, j0, t0, t1, rhs);
    if (j0 < job.nd) rest_solution<panel - 1>(job, j0, job.nd - j0, t0, t1, rhs);
  }
}
