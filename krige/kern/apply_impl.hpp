// The weights of many targets applied to many response sets for one
// instruction set. A tile is apply_targets targets by apply_vecs vectors of
// sets; every lane holds one (target, set) estimate and adds the stations in
// ascending order, z(j, s) * w(t, j) after z(j-1, s) * w(t, j-1), so each
// estimate is the reference sum whatever the tiling. Included by a kernel
// file inside its own namespace, after simd.hpp and its tuning constants
// (apply_targets, apply_vecs); it includes nothing itself.

// Targets t0 .. t0+T-1, sets s0 .. s0+V*width-1.
template <int T, int V>
inline void apply_tile(const applyjob& job, long t0, long s0) {
  const long k = job.k;
  const double* w[T];
#pragma GCC unroll 8
  for (int t = 0; t < T; ++t) w[t] = job.w + (t0 + t) * job.ldw;
  vd e[T][V];
#pragma GCC unroll 8
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) e[t][v] = splat(0.0);
  const double* z = job.z + s0;
  for (long j = 0; j < job.n; ++j, z += k) {
    vd zv[V];
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) zv[v] = load(z + v * width);
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
      const vd a = splat(w[t][j]);
#pragma GCC unroll 4
      for (int v = 0; v < V; ++v) e[t][v] = e[t][v] + zv[v] * a;
    }
  }
#pragma GCC unroll 8
  for (int t = 0; t < T; ++t)
#pragma GCC unroll 4
    for (int v = 0; v < V; ++v) store(job.est + (t0 + t) * k + s0 + v * width, e[t][v]);
}

// Sets past the last whole vector, one lane at a time in the same order.
template <int T>
inline void apply_rest(const applyjob& job, long t0, long s0) {
  const long k = job.k;
  for (long s = s0; s < k; ++s) {
    for (int t = 0; t < T; ++t) {
      const double* w = job.w + (t0 + t) * job.ldw;
      double e = 0.0;
      for (long j = 0; j < job.n; ++j) e = e + job.z[j * k + s] * w[j];
      job.est[(t0 + t) * k + s] = e;
    }
  }
}

// All the sets of targets t0 .. t0+T-1: whole tiles, then single vectors, then lanes.
template <int T>
inline void apply_targets_of(const applyjob& job, long t0) {
  long s0 = 0;
  for (; s0 + apply_vecs * width <= job.k; s0 += apply_vecs * width)
    apply_tile<T, apply_vecs>(job, t0, s0);
  for (; s0 + width <= job.k; s0 += width) apply_tile<T, 1>(job, t0, s0);
  apply_rest<T>(job, t0, s0);
}

// Targets t0 .. t1-1: the weights of a group of targets stay in cache while
// every set is applied to them.
inline void apply_range(const applyjob& job, long t0, long t1) {
  for (; t0 + apply_targets <= t1; t0 += apply_targets) apply_targets_of<apply_targets>(job, t0);
  for (; t0 < t1; ++t0) apply_targets_of<1>(job, t0);
}
